// What a command class of the simulated module sees: the module's state, the request's
// exchange, and the interface every command class implements.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "corvantis/qErr.h"
#include "sim/module/Wire.h"

namespace modsim {

// Settings the host can change; the module keeps a working, a saved and a factory copy.
struct SystemSettings {
  uint8_t router = 0;
  uint8_t led = 0;
  uint8_t bootSlot = 0;
  uint8_t softwareOffset = 0;  // module address = base address 2 + software offset, from the next restart
  uint8_t powerBehavior = 0;
  uint8_t linkInterface = 0;
  uint8_t ledMaxBrightness = 100;
  uint32_t heartbeatMs = 0;  // 0 = no heartbeats
  uint32_t powerLimitMax = 10000;
  std::vector<uint8_t> name;
  std::vector<uint8_t> powerConfig;  // raw bytes of 32-bit words
};

struct ModuleState {
  uint32_t serialNumber = 0;
  uint8_t model = 0;
  uint8_t address = 2;
  uint32_t version = 0;  // packed version word
  uint32_t build = 0;
  uint32_t protocolFeatures = 0;
  bool inLoader = false;  // running its loader: reports no firmware (version and build 0) and the loader feature bit
  uint32_t hardwareVersion = 1;
  uint32_t identifier[4] = {0, 0, 0, 0};  // option 39, subindex 0 to 3
  uint32_t errors = 0;
  uint8_t routeToMe = 0;
  uint32_t saveCount = 0;
  uint32_t logEventCount = 0;
  SystemSettings current, saved, factory;
  std::chrono::steady_clock::time_point bootTime = std::chrono::steady_clock::now();
};

// Feature-word bit of a module that runs its loader.
constexpr uint32_t kFeatureLoaderRunning = 0x40000000u;

// What the module reports of its firmware: nothing while its loader runs.
inline uint32_t reportedVersion(const ModuleState& s) { return s.inLoader ? 0 : s.version; }
inline uint32_t reportedBuild(const ModuleState& s) { return s.inLoader ? 0 : s.build; }
inline uint32_t reportedFeatures(const ModuleState& s) {
  return s.inLoader ? s.protocolFeatures | kFeatureLoaderRunning : s.protocolFeatures;
}

// One received request, as seen by the command class that handles it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual ModuleState& state() = 0;
  // Connection the request came from; per-connection state (bytes runs) is keyed by it.
  virtual int endpoint() const = 0;
  // Sends a reply packet from the module's address with these data bytes.
  virtual void reply(std::vector<uint8_t> data) = 0;
  // Restarts the module once the replies sent so far are out; its connections stay down for downMs.
  virtual void restart(uint32_t downMs) = 0;
};

class CommandClass;

// Look-up of the classes by command byte (the module queries answer for all of them).
class ClassRegistry {
 public:
  virtual ~ClassRegistry() = default;
  virtual CommandClass* find(uint8_t command) const = 0;
};

class CommandClass {
 public:
  virtual ~CommandClass() = default;
  // Command bytes this class serves.
  virtual std::vector<uint8_t> commands() const = 0;
  virtual void handle(const Packet& request, Exchange& ex) = 0;

  // Answers to the module queries of command 73.
  virtual uint8_t entityCount(uint8_t command) const { (void)command; return 0; }
  virtual uint8_t subClassCount(uint8_t command, uint8_t index) const { (void)command; (void)index; return 0; }
  virtual uint8_t entityGroup(uint8_t command, uint8_t index) const { (void)command; (void)index; return 0; }
  // 0 when the module has this UEI for the access in flags (0x40 get, 0x80 set, 0 any), else an error code.
  virtual uint8_t hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    (void)command; (void)option; (void)index; (void)flags;
    return qErrInvalidEntity;
  }

  // A connection went away: forget what was under way on it.
  virtual void endpointClosed(int endpoint) { (void)endpoint; }
  // The module restarted.
  virtual void restarted(ModuleState& state) { (void)state; }
  // A sync packet was answered (a host is connecting again).
  virtual void synced(Exchange& ex) { (void)ex; }
};

}  // namespace modsim

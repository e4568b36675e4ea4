// The simulated module's packet handling: link-level packets (sync, route control, heartbeat
// replies), then the command classes by command byte.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "sim/module/CommandClass.h"

namespace modsim {

struct Counters {
  uint64_t packetsIn = 0;            // complete packets received, any address
  uint64_t packetsOut = 0;           // packets written to a connection
  uint64_t syncRequests = 0;         // sync packets received (each one answered unless a fault drops it)
  uint64_t routeControls = 0;
  int lastRoute = -1;                // data byte of the last route-control packet
  uint64_t heartbeatsSent = 0;
  uint64_t heartbeatReplies = 0;     // replies carrying (v + 2) mod 256 of a heartbeat sent
  uint64_t heartbeatBadReplies = 0;  // heartbeat-shaped packets that answer nothing sent
  uint64_t requests = 0;             // packets handed to a command class
  uint64_t errorReplies = 0;
  uint64_t ignored = 0;              // other addresses, unknown non-UEI commands, stray packets
  uint64_t framingErrors = 0;        // bytes the raw parser skipped, bad serial frames
  uint64_t repliesDropped = 0;       // dropped by the drop and silent faults
  uint64_t connections = 0;          // TCP clients accepted, pseudo-terminal peers seen
  uint64_t restarts = 0;
  uint64_t discoveryAnswers = 0;
  uint64_t streamSamples = 0;        // stream samples sent by bursts
};

// Where the core's packets go (the simulator's connections).
class Output {
 public:
  virtual ~Output() = default;
  // isReply: an answer to a host packet (subject to the delay, drop and silent faults).
  virtual void send(int endpoint, const Packet& p, bool isReply) = 0;
  virtual void restart(int endpoint, uint32_t downMs) = 0;
};

class ModuleCore : public ClassRegistry {
 public:
  explicit ModuleCore(ModuleState initial);

  void add(std::unique_ptr<CommandClass> cls);
  // Packets for another address go to the forwarder (a router's bus) before they are ignored;
  // it returns true when it took the packet.
  using Forwarder = std::function<bool(int endpoint, const Packet& p, Output& out)>;
  void setForwarder(Forwarder f) { forwarder_ = std::move(f); }
  CommandClass* find(uint8_t command) const override { return byCommand_[command]; }

  void receive(int endpoint, const Packet& p, Output& out);
  // A heartbeat packet (address, 00 v); its reply is expected from now on.
  Packet heartbeat(int endpoint, uint8_t v);
  // An unsolicited stream sample of a 32-bit value (stream type 3): command, option code,
  // specifier 0x40 | index, type, 64-bit timestamp (microseconds since boot), value, trailer 0.
  Packet streamSample(uint8_t command, uint8_t option, uint8_t index, uint32_t value);
  void endpointClosed(int endpoint);
  // Settings back to the saved copy, uptime from zero.
  void restart();

  ModuleState& state() { return state_; }
  Counters& counters() { return counters_; }

 private:
  ModuleState state_;
  Counters counters_;
  std::vector<std::unique_ptr<CommandClass>> classes_;
  std::array<CommandClass*, 256> byCommand_{};
  std::map<int, std::deque<uint8_t>> pendingHeartbeats_;
  Forwarder forwarder_;
};

// Commands whose data are not a UEI payload.
bool isNonUeiCommand(uint8_t command);

// Installs every command class the module has.
void registerCommandClasses(ModuleCore& core);

}  // namespace modsim

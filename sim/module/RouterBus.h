// A router module's I2C bus (command 8) with further modules behind it. Packets the router
// receives for the address of a module on its bus are answered by that module (over the
// router's connection); a two-byte I2C write to an address is the presence test.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/module/CommandClass.h"

namespace modsim {

class ModuleCore;
class Output;

constexpr uint8_t kCmdI2C = 8;

// One module on the router's bus.
struct BusModule {
  uint32_t serialNumber = 0;
  uint8_t address = 4;  // even, 2 to 254, not the router's
  uint8_t model = 12;
  uint32_t version = 0x2F030201;
  uint32_t build = 1200;
};

// Parses "SERIAL:ADDRESS[:MODEL]" (hexadecimal serial number, decimal address and model).
bool parseBusModule(const std::string& text, BusModule& out);

class RouterBus : public CommandClass {
 public:
  explicit RouterBus(const std::vector<BusModule>& modules);
  ~RouterBus() override;

  std::vector<uint8_t> commands() const override { return {kCmdI2C}; }
  void handle(const Packet& request, Exchange& ex) override;
  uint8_t entityCount(uint8_t command) const override { return command == kCmdI2C ? 1 : 0; }

  // Hands a packet for a bus module's address to that module; false when none has it.
  bool forward(int endpoint, const Packet& p, Output& out);
  void endpointClosed(int endpoint) override;
  void restarted(ModuleState& state) override;

  uint64_t forwarded() const { return forwarded_; }
  // The module on the bus at that address, or null.
  ModuleCore* module(uint8_t address) const {
    auto it = modules_.find(address);
    return it == modules_.end() ? nullptr : it->second.get();
  }

 private:
  std::map<uint8_t, std::unique_ptr<ModuleCore>> modules_;  // by address
  std::map<uint8_t, std::vector<uint8_t>> memory_;           // last bytes written, by address
  bool pullup_ = false;
  uint64_t forwarded_ = 0;
};

// Installs the bus in the router's core (command 8 and the forwarding of bus addresses).
void installRouterBus(ModuleCore& router, const std::vector<BusModule>& modules);

}  // namespace modsim

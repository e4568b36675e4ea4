// Stream control (command 93): the host subscribes to and unsubscribes from streamed values
// (a set of option 1 or 2 whose 32-bit value names module, command, option and index) and asks
// whether anything streams (a get of option 1, one status byte). The samples themselves come
// from bursts (ModuleSim::streamBurst) and, for the demo entity, right after a subscription
// (StreamDemo.h).
#pragma once

#include <set>

#include "sim/module/CommandClass.h"

namespace modsim {

constexpr uint8_t kCmdStreamControl = 93;

class StreamControl : public CommandClass {
 public:
  std::vector<uint8_t> commands() const override { return {kCmdStreamControl}; }
  void handle(const Packet& request, Exchange& ex) override;
  uint8_t entityCount(uint8_t command) const override { return command == kCmdStreamControl ? 1 : 0; }
  uint8_t hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const override;
  void restarted(ModuleState&) override { keys_.clear(); }

 private:
  std::set<uint32_t> keys_;  // subscribed (module, command, option, index)
};

}  // namespace modsim

// Module-level queries that bypass the entity model: command 73 (build, UEI presence, class
// counts, entity groups) and the echo command 23.
#pragma once

#include "sim/module/CommandClass.h"

namespace modsim {

constexpr uint8_t kCmdModuleQuery = 73;
constexpr uint8_t kCmdEcho = 23;

class ModuleQueries : public CommandClass {
 public:
  explicit ModuleQueries(const ClassRegistry& registry) : registry_(registry) {}
  std::vector<uint8_t> commands() const override { return {kCmdModuleQuery, kCmdEcho}; }
  void handle(const Packet& request, Exchange& ex) override;

 private:
  const ClassRegistry& registry_;
};

}  // namespace modsim

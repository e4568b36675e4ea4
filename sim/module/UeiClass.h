// Base of the simulated module's UEI command classes: a table of options, each with the value
// kind and the accesses it offers, turned into get, set and call replies, bytes runs in both
// directions and error replies.
#pragma once

#include <functional>
#include <map>
#include <tuple>

#include "sim/module/CommandClass.h"

namespace modsim {

enum class ValueKind { None, U8, U16, U32, Bytes };

struct OptionDef {
  uint8_t option = 0;
  ValueKind kind = ValueKind::None;
  size_t maxBytes = 0;  // Bytes: longest value a set accepts
  // Plain values (U8/U16/U32) travel as uint32_t; a null function means the access is not offered.
  std::function<qErr(Exchange&, uint8_t index, uint32_t& value)> get;
  std::function<qErr(Exchange&, uint8_t index, uint32_t value)> set;
  std::function<qErr(Exchange&, uint8_t index, std::vector<uint8_t>& value)> getBytes;
  std::function<qErr(Exchange&, uint8_t index, const std::vector<uint8_t>& value)> setBytes;
  std::function<qErr(Exchange&, uint8_t index)> call;  // kind None: a set without value
  // A subindexed get: the request carries the subindex as its one value byte.
  std::function<qErr(Exchange&, uint8_t index, uint8_t subindex, uint32_t& value)> getSub;
};

// Data bytes of replies; option is the option byte the reply carries.
std::vector<uint8_t> ueiErrorReply(uint8_t command, uint8_t option, uint8_t index, uint8_t code);

class UeiClass : public CommandClass {
 public:
  UeiClass(uint8_t command, uint8_t entities) : command_(command), entities_(entities) {}

  std::vector<uint8_t> commands() const override { return {command_}; }
  void handle(const Packet& request, Exchange& ex) override;
  uint8_t entityCount(uint8_t command) const override { return command == command_ ? entities_ : 0; }
  uint8_t hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const override;
  void endpointClosed(int endpoint) override;
  void restarted(ModuleState& state) override;

 protected:
  void addOption(OptionDef def);
  uint8_t command() const { return command_; }

 private:
  struct Run {  // bytes value arriving in chunks
    std::vector<uint8_t> data;
    uint8_t expected = 0;
    bool failed = false;
  };
  void handleSetBytes(const OptionDef& def, const Packet& request, Exchange& ex, uint8_t index);
  void sendBytes(Exchange& ex, uint8_t option, uint8_t index, const std::vector<uint8_t>& value);

  uint8_t command_;
  uint8_t entities_;
  std::map<uint8_t, OptionDef> options_;
  std::map<std::tuple<int, uint8_t, uint8_t>, Run> runs_;  // (endpoint, option, index)
};

}  // namespace modsim

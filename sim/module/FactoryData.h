// Factory records (command 94): kinds 0 to 15, each a byte record read and written in chunks
// of 26 bytes; a closing request with the byte count ends a transfer, and the module refuses a
// count that differs from what it moved (or, as a fault, any count).
#pragma once

#include <array>
#include <vector>

#include "sim/module/CommandClass.h"

namespace modsim {

constexpr uint8_t kCmdFactory = 94;

class FactoryData : public CommandClass {
 public:
  FactoryData();
  std::vector<uint8_t> commands() const override { return {kCmdFactory}; }
  void handle(const Packet& request, Exchange& ex) override;
  void endpointClosed(int endpoint) override;

  std::vector<uint8_t> record(uint8_t kind) const { return records_[kind & 0x0F]; }
  void setRecord(uint8_t kind, std::vector<uint8_t> data) { records_[kind & 0x0F] = std::move(data); }
  // The next closing request is refused with qErrIO (a record that fails the module's check).
  void failNextClose() { failClose_ = true; }

 private:
  std::array<std::vector<uint8_t>, 16> records_{};
  int kind_ = -1;       // transfer under way
  bool writing_ = false;
  size_t position_ = 0;
  std::vector<uint8_t> incoming_;
  bool failClose_ = false;
};

}  // namespace modsim

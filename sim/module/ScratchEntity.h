// A scratch-pad entity (command 60) for exercising a host's bytes values: a value of up to
// 3072 bytes to set and get, and two faulty replies (a run with a sequence gap, a run that
// never ends).
#pragma once

#include "sim/module/UeiClass.h"

namespace modsim {

constexpr uint8_t kCmdScratch = 60;
constexpr uint8_t kScratchBytes = 1;      // bytes value, get and set
constexpr uint8_t kScratchGapRun = 2;     // get: chunks 0 and 2 (no 1), 48 bytes announced
constexpr uint8_t kScratchEndlessRun = 3; // get: 130 full chunks, every one with the more bit
constexpr uint8_t kScratchWord = 4;       // u32 value, get and set
constexpr size_t kScratchMaxBytes = 3072;

class ScratchEntity : public UeiClass {
 public:
  ScratchEntity();
  void handle(const Packet& request, Exchange& ex) override;
  void restarted(ModuleState& state) override;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t word_ = 0;
};

}  // namespace modsim

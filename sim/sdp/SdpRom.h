// The boot ROM side of the serial download protocol: commands, a RAM model of the processor's
// tightly coupled and on-chip memories, fuse words, and the answers, independent of the link
// that carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "recovery/SDPReply.h"

namespace sdpsim {

using Region = sdp::RamRegion;
inline const std::vector<Region>& ramRegions() { return sdp::loadableRam(); }

// Status word of a command the ROM refuses (a write outside RAM, a jump to memory never written,
// an unknown command).
constexpr uint32_t kStatusRefused = 0x33CC33CC;
// Fuse words of the unique id, read with READ_REGISTER.
constexpr uint32_t kFuseIdLow = 0x401F4410;
constexpr uint32_t kFuseIdHigh = 0x401F4420;
// Largest READ_REGISTER count answered.
constexpr uint32_t kMaxReadCount = 64 * 1024;

// What the ROM sends back: the HAB mode word, then (unless empty) the payload: a status word
// or register data. Serial links send HAB and payload as raw bytes; HID links send report 3
// and the payload in 64-byte reports 4.
struct Answer {
  uint32_t hab = sdp::kHabOpen;
  std::vector<uint8_t> payload;
};

struct RomCounters {
  uint64_t commands = 0;
  uint64_t writeFiles = 0;
  uint64_t dataBytes = 0;        // WRITE_FILE / DCD data taken into memory
  uint64_t refused = 0;
  uint64_t jumps = 0;
  uint64_t associations = 0;
};

class SdpRom {
 public:
  using AnswerFn = std::function<void(const Answer&)>;
  // Called after a successful JUMP_ADDRESS, with the jump address.
  using JumpFn = std::function<void(uint32_t address)>;

  SdpRom(uint64_t uniqueId, AnswerFn answer, JumpFn jump);

  // A 16-byte command.
  void command(const uint8_t* bytes);
  // Data for the WRITE_FILE or DCD_WRITE under way; bytes past its count are dropped.
  void data(const uint8_t* bytes, size_t n);
  // Bytes of data still expected (0: the next bytes are a command).
  uint32_t dataExpected() const { return remaining_; }
  void countAssociation() { ++counters_.associations; }

  // Memory written so far, for checks: n bytes at address (zeros where nothing was written).
  std::vector<uint8_t> read(uint32_t address, uint32_t n) const;
  const RomCounters& counters() const { return counters_; }
  bool jumped() const { return jumped_; }

 private:
  uint8_t* at(uint32_t address, uint32_t n);
  void status(uint32_t word);

  uint64_t uniqueId_;
  AnswerFn answer_;
  JumpFn jump_;
  std::vector<std::vector<uint8_t>> ram_;
  std::vector<std::vector<bool>> written_;
  uint16_t dataCommand_ = 0;
  uint32_t address_ = 0;
  uint32_t remaining_ = 0;
  uint32_t lastStatus_ = sdp::kStatusAck;
  bool jumped_ = false;
  RomCounters counters_;
};

}  // namespace sdpsim

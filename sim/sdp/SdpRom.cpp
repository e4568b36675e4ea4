/*
 * Models the boot ROM's command handling over a RAM image. The constructor allocates one zeroed
 * byte array and one written-flag array per region from ramRegions(), and at() maps an address
 * range lying wholly inside one region to its bytes. command() decodes a 16-byte command and
 * either answers at once through answer_ or, for WRITE_FILE and DCD_WRITE, records target and
 * count so that later data() calls fill memory and mark it written, the last of them sending the
 * completion status. JUMP_ADDRESS is accepted only where data was written, and then calls jump_.
 */
#include "sim/sdp/SdpRom.h"

#include <algorithm>

namespace sdpsim {

namespace {
// Least significant byte first: 0x33CC33CC is appended as CC 33 CC 33.
void putLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

SdpRom::SdpRom(uint64_t uniqueId, AnswerFn answer, JumpFn jump)
    : uniqueId_(uniqueId), answer_(std::move(answer)), jump_(std::move(jump)) {
  for (const Region& r : ramRegions()) {
    ram_.emplace_back(r.size, 0);
    written_.emplace_back(r.size, false);
  }
}

uint8_t* SdpRom::at(uint32_t address, uint32_t n) {
  const auto& regions = ramRegions();
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    // The sum is widened to 64 bits so it cannot wrap: address 0xFFFFFFF0 with n 0x20 sums past
    // 2^32 and is refused rather than matching.
    if (address >= r.base && uint64_t(address) + n <= uint64_t(r.base) + r.size)
      return ram_[i].data() + (address - r.base);
  }
  return nullptr;
}

std::vector<uint8_t> SdpRom::read(uint32_t address, uint32_t n) const {
  const auto& regions = ramRegions();
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    if (address >= r.base && uint64_t(address) + n <= uint64_t(r.base) + r.size)
      return std::vector<uint8_t>(ram_[i].begin() + (address - r.base), ram_[i].begin() + (address - r.base) + n);
  }
  // Outside every region it returns n zeros instead of failing, the same as memory never written.
  return std::vector<uint8_t>(n, 0);
}

void SdpRom::status(uint32_t word) {
  Answer a;
  putLE32(a.payload, word);
  answer_(a);
}

void SdpRom::command(const uint8_t* bytes) {
  sdp::Command cmd;
  sdp::decodeCommand(bytes, sdp::kCommandSize, cmd);
  ++counters_.commands;
  switch (cmd.type) {
    case sdp::kCmdErrorStatus:
      status(lastStatus_);
      return;
    case sdp::kCmdWriteFile:
    case sdp::kCmdDcdWrite: {
      if (cmd.type == sdp::kCmdWriteFile) ++counters_.writeFiles;
      // The whole range must fit in one region before the data phase starts, so data() only ever
      // copies into checked memory.
      if (at(cmd.address, cmd.count) == nullptr) {
        ++counters_.refused;
        lastStatus_ = kStatusRefused;
        status(kStatusRefused);
        return;
      }
      dataCommand_ = cmd.type;
      address_ = cmd.address;
      remaining_ = cmd.count;
      // A zero count completes at once: data() with no bytes goes straight to the completion
      // status.
      if (remaining_ == 0) data(nullptr, 0);
      return;
    }
    case sdp::kCmdReadRegister: {
      // A larger count is cut to kMaxReadCount before the range check, so 0x20000 is answered with
      // 0x10000 bytes if that range lies in RAM.
      uint32_t n = std::min(cmd.count, kMaxReadCount);
      Answer a;
      if (cmd.address == kFuseIdLow && n == 4) {
        putLE32(a.payload, uint32_t(uniqueId_));
      } else if (cmd.address == kFuseIdHigh && n == 4) {
        putLE32(a.payload, uint32_t(uniqueId_ >> 32));
      } else if (uint8_t* p = at(cmd.address, n)) {
        a.payload.assign(p, p + n);
      } else {
        ++counters_.refused;
        lastStatus_ = kStatusRefused;
        status(kStatusRefused);
        return;
      }
      answer_(a);
      return;
    }
    case sdp::kCmdWriteRegister: {
      uint8_t* p = at(cmd.address, 4);
      if (p == nullptr) {
        ++counters_.refused;
        status(kStatusRefused);
        return;
      }
      for (int i = 0; i < 4; ++i) p[i] = uint8_t(cmd.data >> (8 * i));
      status(sdp::kStatusRegisterWritten);
      return;
    }
    case sdp::kCmdSkipDcdHeader:
      status(sdp::kStatusSkipDcd);
      return;
    case sdp::kCmdJumpAddress: {
      const auto& regions = ramRegions();
      bool loaded = false;
      for (size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        // An address outside every region leaves loaded false; only the byte at the jump address
        // itself is checked.
        if (cmd.address >= r.base && cmd.address - r.base < r.size) loaded = written_[i][cmd.address - r.base];
      }
      if (!loaded) {
        ++counters_.refused;
        lastStatus_ = kStatusRefused;
        status(kStatusRefused);
        return;
      }
      ++counters_.jumps;
      jumped_ = true;
      answer_(Answer{});  // the HAB mode word only; the ROM is gone after it
      if (jump_) jump_(cmd.address);
      return;
    }
    default:
      ++counters_.refused;
      lastStatus_ = kStatusRefused;
      status(kStatusRefused);
      return;
  }
}

void SdpRom::data(const uint8_t* bytes, size_t n) {
  // Returns only when no write was started; a zero-count write has dataCommand_ set and so still
  // reaches the completion below.
  if (remaining_ == 0 && dataCommand_ == 0) return;
  uint32_t take = uint32_t(std::min<size_t>(n, remaining_));
  if (take > 0) {
    std::copy(bytes, bytes + take, at(address_, take));
    const auto& regions = ramRegions();
    for (size_t i = 0; i < regions.size(); ++i) {
      const Region& r = regions[i];
      if (address_ >= r.base && address_ - r.base < r.size)
        std::fill(written_[i].begin() + (address_ - r.base), written_[i].begin() + (address_ - r.base) + take, true);
    }
    address_ += take;
    remaining_ -= take;
    counters_.dataBytes += take;
  }
  if (remaining_ > 0) return;
  // dataCommand_ is cleared before the status goes out; DCD_WRITE finishes with the
  // register-written word and WRITE_FILE with write-complete.
  uint16_t done = dataCommand_;
  dataCommand_ = 0;
  lastStatus_ = sdp::kStatusAck;
  status(done == sdp::kCmdDcdWrite ? sdp::kStatusRegisterWritten : sdp::kStatusWriteComplete);
}

}  // namespace sdpsim

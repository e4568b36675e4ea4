/*
 * Holds the protocol's byte-level rules. A Command maps to and from 16 big-endian bytes, and the
 * little-endian status word is taken out of an answer in the form each transport collects it. A
 * load address with its length is checked against fixed RAM regions.
 */
#include "recovery/SDPReply.h"

#include <algorithm>
#include <cstdio>

#include "base/BigEndian.h"

namespace sdp {

namespace {
void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
}  // namespace

const std::vector<RamRegion>& loadableRam() {
  static const std::vector<RamRegion> regions = {
      {0x00000000, 128 * 1024},
      {0x20000000, 128 * 1024},
      {0x20200000, 512 * 1024},
  };
  return regions;
}

// length includes the 4 address bytes, so a 1028-byte payload places 1024 image bytes.
std::string loaderBlockProblem(const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 4) return "it has no load address";
  const uint32_t address = ReadBigEndian32(payload);
  if (inLoadableRam(address, length - 4)) return std::string();
  char text[128];
  snprintf(text, sizeof text, "%u bytes at 0x%08X lie outside the processor's RAM", length - 4, address);
  return text;
}

// Sums in 64 bits so the end cannot wrap: 0xFFFFFFF0 plus 0x20 stays above every region's end
// instead of becoming 0x10.
bool inLoadableRam(uint32_t address, uint64_t size) {
  for (const RamRegion& r : loadableRam())
    if (address >= r.base && uint64_t(address) + size <= uint64_t(r.base) + r.size) return true;
  return false;
}

// Two type bytes, four address, one format, four count, four data and a closing 0 make 16.
std::vector<uint8_t> encodeCommand(const Command& cmd) {
  std::vector<uint8_t> out;
  out.push_back(uint8_t(cmd.type >> 8));
  out.push_back(uint8_t(cmd.type));
  putBE32(out, cmd.address);
  out.push_back(cmd.format);
  putBE32(out, cmd.count);
  putBE32(out, cmd.data);
  out.push_back(0);
  return out;
}

bool decodeCommand(const uint8_t* bytes, size_t n, Command& cmd) {
  if (bytes == nullptr || n < kCommandSize) return false;
  cmd.type = ReadBigEndian16(bytes);
  cmd.address = ReadBigEndian32(bytes + 2);
  cmd.format = bytes[6];
  cmd.count = ReadBigEndian32(bytes + 7);
  cmd.data = ReadBigEndian32(bytes + 11);
  return true;
}

uint32_t readLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// offset + 6 skips report 3's 5 bytes and report 4's own number byte.
bool hidStatusWord(const std::vector<uint8_t>& in, unsigned offset, uint32_t& value) {
  if (in.size() != kHidAnswerSize || offset > kMaxOffset) return false;
  value |= readLE32(in.data() + offset + 6);
  return true;
}

bool serialStatusWord(const std::vector<uint8_t>& in, unsigned offset, uint32_t& value) {
  if (offset > kMaxOffset || in.size() < (size_t(offset) + 2) * 4) return false;
  value |= readLE32(in.data() + offset + 4);
  return true;
}

size_t hidReportTake(const uint8_t* report, size_t n) {
  if (report == nullptr || n == 0) return 0;
  // A short report 3 gives only what arrived, never bytes that did not.
  return report[0] == kReportHab ? std::min(n, kHabReportSize) : n;
}

}  // namespace sdp

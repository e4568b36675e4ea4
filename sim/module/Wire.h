// Module-side wire handling: packets, the raw byte-stream parser, and the packetized serial
// framing (CRC-8/MAXIM appended, COBS encoded, 0x00 delimiter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace modsim {

constexpr size_t kMaxPacketData = 28;
constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;

struct Packet {
  uint8_t address = 0;
  std::vector<uint8_t> data;  // data[0] is the command byte
};

// address, length, data
std::vector<uint8_t> wireBytes(const Packet& p);
// "02 03 03 49 20", for logs
std::string hexText(const uint8_t* data, size_t n);
inline std::string hexText(const std::vector<uint8_t>& v) { return hexText(v.data(), v.size()); }

void putU16(std::vector<uint8_t>& out, uint16_t v);  // big-endian
void putU32(std::vector<uint8_t>& out, uint32_t v);  // big-endian
uint32_t getU32(const uint8_t* p);                   // big-endian

// Assembles packets from a raw byte stream (address, length 0-28, data; no delimiter).
// A zero address byte is skipped; a length above 28 drops the packet under way and parsing
// starts again with the next byte.
class RawParser {
 public:
  using Sink = std::function<void(const Packet&)>;
  void feed(const uint8_t* data, size_t n, const Sink& sink);
  void reset();
  uint64_t errors() const { return errors_; }

 private:
  int stage_ = 0;  // 0 address, 1 length, 2 data
  Packet cur_;
  size_t want_ = 0;
  uint64_t errors_ = 0;
};

// CRC-8/MAXIM: reflected polynomial 0x8C, initial value 0, no final XOR.
uint8_t crc8(const uint8_t* data, size_t n, uint8_t crc = 0);

// Standard COBS; the encoder adds no delimiter.
std::vector<uint8_t> cobsEncode(const uint8_t* data, size_t n);
// False for a zero byte inside the input or a code that runs past the end.
bool cobsDecode(const uint8_t* data, size_t n, std::vector<uint8_t>& out);

// One packetized serial frame: COBS(wire bytes + CRC-8) followed by 0x00.
std::vector<uint8_t> serialFrame(const std::vector<uint8_t>& wire);

// Collects frames up to each 0x00 and hands out the packets of good ones. A frame is good when
// it decodes, holds at least three bytes, its length byte matches, and the CRC-8 over all but
// the last byte equals the last byte.
class FrameParser {
 public:
  using Sink = std::function<void(const Packet&)>;
  void feed(const uint8_t* data, size_t n, const Sink& sink);
  void reset();
  uint64_t badFrames() const { return bad_; }

 private:
  std::vector<uint8_t> buf_;
  bool overflow_ = false;
  uint64_t bad_ = 0;
};

// Packed firmware version word as modules report it: the current layout (0x2F marker, major,
// minor, patch bytes) for versions from 2.15 on, the legacy layout (major nibble, minor nibble,
// 24-bit patch) below.
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch);

}  // namespace modsim

/*
 * Builds and parses packets in two wire forms: the raw form (address, length, data), read byte by
 * byte by RawParser, and the serial form, which serialFrame makes by appending a CRC-8,
 * COBS-encoding and ending with a zero byte, and which FrameParser undoes and checks. Both parsers
 * keep partial input between feed calls and hand each finished packet to the sink.
 */
#include "sim/module/Wire.h"

#include <cstdio>

namespace modsim {

std::vector<uint8_t> wireBytes(const Packet& p) {
  std::vector<uint8_t> out;
  out.reserve(p.data.size() + 2);
  out.push_back(p.address);
  out.push_back(static_cast<uint8_t>(p.data.size()));
  out.insert(out.end(), p.data.begin(), p.data.end());
  return out;
}

std::string hexText(const uint8_t* data, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    s += b;
  }
  return s;
}

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t getU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void RawParser::reset() {
  stage_ = 0;
  cur_ = Packet{};
  want_ = 0;
}

void RawParser::feed(const uint8_t* data, size_t n, const Sink& sink) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    switch (stage_) {
      case 0:
        // Counted as an error; the next byte is tried as an address again.
        if (b == 0) {
          ++errors_;
          continue;
        }
        cur_.address = b;
        cur_.data.clear();
        stage_ = 1;
        break;
      case 1:
        if (b > kMaxPacketData) {
          ++errors_;
          reset();
          continue;
        }
        want_ = b;
        stage_ = 2;
        break;
      default:
        cur_.data.push_back(b);
        break;
    }
    // Checked after every byte, the length byte included, so a length of 0 completes a packet at
    // once; bytes 02 01 49 give address 2 with data {49}.
    if (stage_ == 2 && cur_.data.size() == want_) {
      Packet p = std::move(cur_);
      // cur_ is moved out and the parser reset before the sink runs, so the next byte is read as a
      // new address.
      reset();
      sink(p);
    }
  }
}

uint8_t crc8(const uint8_t* data, size_t n, uint8_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
  }
  return crc;
}

std::vector<uint8_t> cobsEncode(const uint8_t* data, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n + n / 254 + 2);
  // codeAt marks the placeholder for the current block's code byte, and code is one more than the
  // bytes copied into that block; a zero or 254 data bytes close the block. Example: 11 00 22
  // encodes to 02 11 02 22, an empty input to 01.
  size_t codeAt = out.size();
  out.push_back(0);
  uint8_t code = 1;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == 0) {
      out[codeAt] = code;
      codeAt = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(data[i]);
    if (++code == 0xFF) {
      out[codeAt] = code;
      codeAt = out.size();
      out.push_back(0);
      code = 1;
    }
  }
  out[codeAt] = code;
  return out;
}

bool cobsDecode(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < n) {
    uint8_t code = data[i++];
    if (code == 0) return false;
    size_t len = size_t(code) - 1;
    if (len > n - i) return false;
    for (size_t k = 0; k < len; ++k) {
      if (data[i + k] == 0) return false;
      out.push_back(data[i + k]);
    }
    i += len;
    // Each block but a full 0xFF one stands for a following zero, except at the end, so 02 11 02
    // 22 decodes back to 11 00 22.
    if (code != 0xFF && i < n) out.push_back(0);
  }
  return true;
}

std::vector<uint8_t> serialFrame(const std::vector<uint8_t>& wire) {
  std::vector<uint8_t> raw = wire;
  raw.push_back(crc8(wire.data(), wire.size()));
  std::vector<uint8_t> out = cobsEncode(raw.data(), raw.size());
  out.push_back(0);
  return out;
}

void FrameParser::reset() {
  buf_.clear();
  overflow_ = false;
}

void FrameParser::feed(const uint8_t* data, size_t n, const Sink& sink) {
  // Longest frame: 31 bytes before encoding, 32 after; anything longer is noise.
  constexpr size_t kMaxEncoded = 32;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    if (b != 0) {
      // Bytes beyond 32 are dropped and the frame marked, so it counts as bad when its delimiter
      // arrives.
      if (buf_.size() < kMaxEncoded)
        buf_.push_back(b);
      else
        overflow_ = true;
      continue;
    }
    // Back-to-back delimiters give an empty frame, skipped without counting as bad.
    if (buf_.empty()) continue;
    std::vector<uint8_t> dec;
    // Decoded bytes are address, length, data and CRC, so the size must be the length byte plus
    // three.
    bool good = !overflow_ && cobsDecode(buf_.data(), buf_.size(), dec) && dec.size() > 2 &&
                dec.size() == size_t(dec[1]) + 3 && dec[1] <= kMaxPacketData && dec[0] != 0 &&
                crc8(dec.data(), dec.size() - 1) == dec.back();
    reset();
    if (!good) {
      ++bad_;
      continue;
    }
    Packet p;
    p.address = dec[0];
    p.data.assign(dec.begin() + 2, dec.end() - 1);
    sink(p);
  }
}

uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
  // Example: 3.2.1 packs to 0x2F030201, while 1.4.7 takes the legacy layout and gives 0x14000007.
  if (major > 2 || (major == 2 && minor > 14))
    return 0x2F000000u | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
  return (uint32_t(major & 0xF) << 28) | (uint32_t(minor & 0xF) << 24) | patch;
}

}  // namespace modsim

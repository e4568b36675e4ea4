// CRC-8/MAXIM, table driven.
#include "crc8.h"

#include <array>

namespace {

// Each entry is the CRC of the byte value i after eight reflected shifts; when the low bit is set,
// the shifted value is XORed with 0x8C.
constexpr std::array<uint8_t, 256> sMakeTable() {
  std::array<uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = sMakeTable();

}  // namespace

// The CRC is 8 bits wide, so indexing by crc XOR byte performs the whole update in one lookup.
uint8_t crc8_update(uint8_t crc, uint8_t byte) { return kTable[crc ^ byte]; }

// The CRC starts at 0 and has no final XOR, so n of 0 yields 0.
uint8_t crc8_create(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = crc8_update(crc, data[i]);
  return crc;
}

bool crc8_check(const uint8_t* data, size_t n, uint8_t expected) { return crc8_create(data, n) == expected; }

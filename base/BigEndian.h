// Multi-byte numbers as the modules, the boot ROMs and BIRD files write them: big-endian.
#pragma once

#include <cstdint>

inline uint16_t ReadBigEndian16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

inline uint32_t ReadBigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Chip fingerprint: four 32-bit words, word 0 first; zero before it is read.
#pragma once

#include <cstdint>

struct Fingerprint {
  uint32_t words[4] = {0, 0, 0, 0};
};

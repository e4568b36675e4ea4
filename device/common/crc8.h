// CRC-8/MAXIM (1-Wire): polynomial x^8 + x^5 + x^4 + 1, least significant bit first (0x8C),
// initial value 0, no final XOR; check value 0xA1 over "123456789".
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t crc8_update(uint8_t crc, uint8_t byte);
uint8_t crc8_create(const uint8_t* data, size_t n);
bool crc8_check(const uint8_t* data, size_t n, uint8_t expected);

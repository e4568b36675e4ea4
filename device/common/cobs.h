// Consistent overhead byte stuffing: blocks of at most 254 non-zero bytes, each led by a code
// byte of its length + 1 (0xFF: 254 bytes not followed by a zero). Encoded data hold no zero
// byte; the caller adds the frame delimiter.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest encoded size of n bytes.
constexpr size_t cobs_encoded_max(size_t n) { return n + 1 + n / 254; }

// Encodes n bytes into destination (room for cobs_encoded_max(n)); returns the encoded length.
size_t cobs_encode(const uint8_t* source, size_t n, uint8_t* destination);
// Encodes the first n bytes of buffer in place; buffer has room for cobs_encoded_max(n).
size_t cobs_encode_inplace(uint8_t* buffer, size_t n);
// Decodes n encoded bytes into destination (room for n); returns the decoded length, 0 when a
// code byte points beyond the end or the data hold a zero byte.
size_t cobs_decode(const uint8_t* source, size_t n, uint8_t* destination);
// Decodes in place; the decoded data start at buffer[0].
size_t cobs_decode_inplace(uint8_t* buffer, size_t n);

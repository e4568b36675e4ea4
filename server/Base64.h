// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>

// Decodes `length` characters. Returns a buffer of *outLength bytes plus a terminating 0,
// allocated with malloc (the caller frees it), or null when the length is not a multiple of
// four, a character lies outside the alphabet, padding stands anywhere but in the last two
// places, or memory runs out. An empty text decodes to an empty buffer.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// Encodes `length` bytes into 4 * ceil(length / 3) characters plus a terminating NUL,
// allocated with malloc (the caller frees it); null when memory runs out.
char* base64_encode(const char* data, size_t length, size_t* outLength);

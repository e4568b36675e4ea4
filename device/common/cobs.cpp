// Consistent overhead byte stuffing.
#include "cobs.h"

#include <cstring>

size_t cobs_encode(const uint8_t* source, size_t n, uint8_t* destination) {
  size_t write = 1;
  size_t codeIndex = 0;
  uint8_t code = 1;
  for (size_t read = 0; read < n; ++read) {
    if (source[read] == 0) {
      destination[codeIndex] = code;
      code = 1;
      codeIndex = write++;
      continue;
    }
    destination[write++] = source[read];
    if (++code == 0xFF) {
      destination[codeIndex] = code;
      code = 1;
      codeIndex = write++;
    }
  }
  destination[codeIndex] = code;
  return write;
}

// Moves the input to the end of the room first: the encoder then never writes ahead of the byte
// it reads next, since each output position lags the input by at most the overhead not yet spent.
size_t cobs_encode_inplace(uint8_t* buffer, size_t n) {
  const size_t shift = cobs_encoded_max(n) - n;
  std::memmove(buffer + shift, buffer, n);
  size_t write = 1;
  size_t codeIndex = 0;
  uint8_t code = 1;
  for (size_t read = shift; read < n + shift; ++read) {
    uint8_t byte = buffer[read];
    if (byte == 0) {
      buffer[codeIndex] = code;
      code = 1;
      codeIndex = write++;
      continue;
    }
    buffer[write++] = byte;
    if (++code == 0xFF) {
      buffer[codeIndex] = code;
      code = 1;
      codeIndex = write++;
    }
  }
  buffer[codeIndex] = code;
  return write;
}

// Output never runs ahead of input (a block of code c consumes c bytes and yields at most c), so
// source and destination may be the same buffer.
size_t cobs_decode(const uint8_t* source, size_t n, uint8_t* destination) {
  size_t read = 0;
  size_t write = 0;
  while (read < n) {
    uint8_t code = source[read];
    if (code == 0 || read + code > n) return 0;
    ++read;
    for (uint8_t i = 1; i < code; ++i) {
      uint8_t byte = source[read++];
      if (byte == 0) return 0;
      destination[write++] = byte;
    }
    if (code != 0xFF && read != n) destination[write++] = 0;
  }
  return write;
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t n) { return cobs_decode(buffer, n, buffer); }

/*
 * Converts between bytes and Base64 text in malloc'd, zero-terminated buffers. Decoding looks each
 * character up in a 256-entry table of six-bit values built at compile time from kAlphabet.
 */
#include "server/Base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit values of the alphabet's characters; -1 for anything else ("=" included).
struct SextetTable {
  int8_t value[256];
  // value() zeroes every element first, as a constexpr constructor must, before the loops
  // overwrite them.
  constexpr SextetTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr SextetTable kSextets;

int sextet(unsigned char c) { return kSextets.value[c]; }

}  // namespace

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
  if (length % 4 != 0) return nullptr;
  if (length > 0 && text == nullptr) return nullptr;

  size_t padding = 0;
  // This check also guards text[length - 2], which needs at least 4 characters; a trailing "=="
  // gives padding 2 and a lone trailing "=" gives 1.
  if (length >= 4) {
    if (text[length - 1] == '=') ++padding;
    if (text[length - 2] == '=') {
      if (padding == 0) return nullptr;  // "x=" followed by a data character
      ++padding;
    }
  }
  // Example: 8 characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes.
  const size_t outSize = length / 4 * 3 - padding;

  unsigned char* out = static_cast<unsigned char*>(malloc(outSize + 1));
  if (out == nullptr) return nullptr;

  // Every group but the last holds four alphabet characters.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  const size_t fullGroups = length == 0 ? 0 : length / 4 - 1;
  size_t written = 0;
  // sextet returns -1 for '=' and foreign characters, and ORing in -1 keeps invalid negative from
  // then on. A single test after the loop then catches any bad character.
  int invalid = 0;
  for (size_t g = 0; g < fullGroups; ++g, in += 4) {
    const int a = sextet(in[0]), b = sextet(in[1]), c = sextet(in[2]), d = sextet(in[3]);
    invalid |= a | b | c | d;
    const uint32_t group = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                           (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out[written++] = static_cast<unsigned char>(group >> 16);
    out[written++] = static_cast<unsigned char>(group >> 8);
    out[written++] = static_cast<unsigned char>(group);
  }
  if (invalid < 0) {
    free(out);
    return nullptr;
  }
  if (length > 0) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const unsigned char c = in[j];
      int v = sextet(c);
      if (v < 0) {
        // With padding 1 only j = 3 may be '=', and with 2 also j = 2; such a place then counts as
        // 0.
        if (!(c == '=' && j >= 4 - padding)) {
          free(out);
          return nullptr;
        }
        v = 0;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16), static_cast<unsigned char>(group >> 8),
                                    static_cast<unsigned char>(group)};
    // Stopping at outSize drops the bytes that came only from padding.
    for (size_t k = 0; k < 3 && written < outSize; ++k) out[written++] = bytes[k];
  }
  out[outSize] = 0;
  if (outLength != nullptr) *outLength = outSize;
  return out;
}

char* base64_encode(const char* data, size_t length, size_t* outLength) {
  const size_t outSize = (length + 2) / 3 * 4;
  char* out = static_cast<char*>(malloc(outSize + 1));
  if (out == nullptr) return nullptr;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  size_t o = 0;
  // n runs from 1 to 3; missing bytes count as 0, and their characters become '='. Example: 4
  // bytes give one full group and one with n = 1, 8 characters ending in "==".
  for (size_t i = 0; i < length; i += 3) {
    const size_t n = length - i < 3 ? length - i : 3;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (n > 2) group |= in[i + 2];
    out[o++] = kAlphabet[(group >> 18) & 0x3F];
    out[o++] = kAlphabet[(group >> 12) & 0x3F];
    out[o++] = n > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[o++] = n > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  out[o] = '\0';
  if (outLength != nullptr) *outLength = outSize;
  return out;
}

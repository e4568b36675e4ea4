#include "server/Base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of an alphabet character; -1 for anything else ("=" included).
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
  if (length % 4 != 0) return nullptr;
  if (length > 0 && text == nullptr) return nullptr;

  size_t padding = 0;
  if (length >= 4) {
    if (text[length - 1] == '=') ++padding;
    if (text[length - 2] == '=') {
      if (padding == 0) return nullptr;  // "x=" followed by a data character
      ++padding;
    }
  }
  const size_t outSize = length / 4 * 3 - padding;

  unsigned char* out = static_cast<unsigned char*>(malloc(outSize + 1));
  if (out == nullptr) return nullptr;

  size_t written = 0;
  for (size_t i = 0; i < length; i += 4) {
    const bool last = (i + 4 == length);
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      int v = sextet(c);
      if (v < 0) {
        if (!(c == '=' && last && j >= 4 - padding)) {
          free(out);
          return nullptr;
        }
        v = 0;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16), static_cast<unsigned char>(group >> 8),
                                    static_cast<unsigned char>(group)};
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

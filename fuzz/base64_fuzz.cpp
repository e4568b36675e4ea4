// Base64: decoding arbitrary text never overruns, and encoding round-trips any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t decodedLength = 0;
  unsigned char* decoded = base64_decode(text, size, &decodedLength);
  if (decoded != nullptr) {
    // A whole group of four input characters yields at most three bytes, so 10 characters allow at
    // most 6, and the byte just past the decoded result must be a terminating zero.
    if (decodedLength > size / 4 * 3 || decoded[decodedLength] != 0) abort();
    free(decoded);
  }
  size_t encodedLength = 0;
  char* encoded = base64_encode(text, size, &encodedLength);
  // Each started group of three bytes becomes four characters, and the text must end exactly
  // there: 4 bytes give (4 + 2) / 3 * 4 = 8.
  if (encoded == nullptr || encodedLength != (size + 2) / 3 * 4 || strlen(encoded) != encodedLength) abort();
  unsigned char* back = base64_decode(encoded, encodedLength, &decodedLength);
  if (back == nullptr || decodedLength != size || (size > 0 && memcmp(back, data, size) != 0)) abort();
  free(back);
  free(encoded);
  return 0;
}

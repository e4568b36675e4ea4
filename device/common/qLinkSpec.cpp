/*
 * Allocates, copies, frees and reads heap linkSpec records; callers own what Create and Copy
 * return and release it with Destroy, which nulls their pointer.
 */
#include "corvantis/qLinkSpec.h"

#include <cstdlib>
#include <cstring>

linkSpec* qLinkSpec_Create(linkType type) {
  linkSpec* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
  if (spec == nullptr) return nullptr;
  spec->type = type;
  return spec;
}

linkSpec* qLinkSpec_Copy(linkSpec spec) {
  linkSpec* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, &spec, sizeof(linkSpec));
  return copy;
}

qErr qLinkSpec_Destroy(linkSpec** spec) {
  if (spec == nullptr || *spec == nullptr) return qErrParam;
  std::free(*spec);
  *spec = nullptr;
  return qErrNone;
}

size_t qLinkSpec_GetSerialPortName(const linkSpec* spec, char* buffer, size_t size) {
  size_t length = 0;
  if (spec != nullptr) {
    // The name may fill its array with no terminator, so length is then the array size.
    const void* end = std::memchr(spec->serialPortName, '\0', sizeof(spec->serialPortName));
    length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - spec->serialPortName)
                            : sizeof(spec->serialPortName);
  }
  if (buffer != nullptr && size > 0) {
    const size_t n = length < size - 1 ? length : size - 1;
    if (n > 0) std::memcpy(buffer, spec->serialPortName, n);
    buffer[n] = '\0';
  }
  // Returns the untruncated length, so a result of size or more means buffer got a cut copy.
  return length;
}

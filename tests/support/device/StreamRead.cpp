/*
 * Reads a fixed count of bytes from a stream, one per call, under a deadline.
 */
#include "support/device/StreamRead.h"

#include "device/common/qTime.h"

namespace testsupport {

std::vector<uint8_t> readBytes(qStream* stream, size_t n, int timeoutMs, qErr* error) {
  std::vector<uint8_t> out;
  const uint64_t end = qTime_GetMonotonicMS() + uint64_t(timeoutMs);
  while (out.size() < n && qTime_GetMonotonicMS() < end) {
    uint8_t b;
    qErr err = qStream_Read(stream, &b, 1);
    if (err == qErrNone) {
      out.push_back(b);
    } else if (err != qErrNotReady) {
      if (error) *error = err;
      break;
    }
  }
  return out;
}

}  // namespace testsupport

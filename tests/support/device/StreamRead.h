// Reading a stream in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvantis/qStream.h"

namespace testsupport {

// Reads n bytes from the stream one at a time, for at most timeoutMs; stops early at an error
// other than qErrNotReady, which is stored in *error when given.
std::vector<uint8_t> readBytes(qStream* stream, size_t n, int timeoutMs = 3000, qErr* error = nullptr);

}  // namespace testsupport

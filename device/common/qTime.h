// Millisecond time.
#pragma once

#include <cstdint>

// Wall-clock milliseconds since 1970; 0 when the clock cannot be read.
uint64_t qTime_GetMSTicks();
// Monotonic milliseconds, for measuring intervals.
uint64_t qTime_GetMonotonicMS();
// Sleeps ms milliseconds (monotonic, resumes after signals).
void qTime_MSSleep(uint32_t ms);

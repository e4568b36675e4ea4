// Millisecond time.
#include "qTime.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

uint64_t qTime_GetMSTicks() {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return 0;
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
  return ms == UINT64_MAX ? 0 : ms;
}

uint64_t qTime_GetMonotonicMS() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Sleeps toward one deadline on the monotonic clock in slices of at most 999,999 microseconds,
// so a signal or a wall-clock change neither shortens nor stretches the sleep.
void qTime_MSSleep(uint32_t ms) {
  if (ms == 0) return;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
      return;
    // End of this slice: now + 999,999 us, or the deadline when that comes first.
    struct timespec slice = now;
    slice.tv_nsec += 999999000L;
    if (slice.tv_nsec >= 1000000000L) {
      slice.tv_sec += 1;
      slice.tv_nsec -= 1000000000L;
    }
    if (slice.tv_sec > deadline.tv_sec ||
        (slice.tv_sec == deadline.tv_sec && slice.tv_nsec > deadline.tv_nsec))
      slice = deadline;
    // Interrupted sleeps simply continue toward the same end.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slice, nullptr) == EINTR) {
    }
  }
}

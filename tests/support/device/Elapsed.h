// Time measured by tests, for bounds tied to the code's own constants.
#pragma once

#include <chrono>

namespace testsupport {

// Slack for a lower bound: millisecond clocks read on both sides of a wait.
constexpr long kClockSlackMs = 50;

inline long msSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace testsupport

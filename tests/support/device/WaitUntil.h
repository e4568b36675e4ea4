// Waiting in tests for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Longest wait for an event a test expects: far beyond what even a loaded machine needs, so
// that only a fault ends it.
constexpr int kWaitMs = 10000;

// Polls the predicate until it holds or timeoutMs have passed, sleeping between polls (1 ms at
// first, growing to 20 ms); whether it held. Callers ASSERT or EXPECT on the result.
inline bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return true;
}

}  // namespace testsupport

// Progress of a long operation as the code doing it reports it, and whether it should go on.
// The console display shows it; protocol code knows only this interface.
#pragma once

#include <cstdint>

class Progress {
 public:
  virtual ~Progress() = default;
  // A new named step of the operation begins.
  virtual void phase(const char* /*name*/) {}
  // A transfer has moved done of total bytes.
  virtual void transferred(uint64_t done, uint64_t total) = 0;
  // Still waiting for what label names (one spinner step).
  virtual void waiting(const char* label) = 0;
  // Nothing under way any more: the bar or spinner goes.
  virtual void finished() = 0;
  // False once the operation should stop at its next safe point.
  virtual bool keepGoing() const = 0;
};

// A request to stop at the next safe point, and the signal that made it (0: none).
class StopRequest {
 public:
  virtual ~StopRequest() = default;
  virtual int signalNumber() const = 0;
  bool requested() const { return signalNumber() != 0; }
};

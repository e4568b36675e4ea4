// SIGINT and SIGTERM as a request to stop at the next safe point: the first one is noted, a
// second one ends the process at once (exit code 128 + signal). The handlers are installed for
// the object's lifetime.
#pragma once

#include <csignal>

#include "base/Progress.h"

class SignalStop : public StopRequest {
 public:
  SignalStop();
  ~SignalStop() override;
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  int signalNumber() const override;

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

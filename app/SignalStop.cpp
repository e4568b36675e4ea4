#include "app/SignalStop.h"

#include <unistd.h>

#include <atomic>

namespace {

// A signal handler can reach nothing else. Lock-free, so safe in the handler; atomic, since
// every update job of a run over many modules reads it from its own thread.
std::atomic<int> sReceived{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void sOnSignal(int sig) {
  if (sReceived.load() != 0) _exit(128 + sig);
  sReceived.store(sig);
}

}  // namespace

SignalStop::SignalStop() {
  sReceived.store(0);
  struct sigaction sa {};
  sa.sa_handler = sOnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &oldInt_);
  sigaction(SIGTERM, &sa, &oldTerm_);
}

SignalStop::~SignalStop() {
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
}

int SignalStop::signalNumber() const { return sReceived.load(); }

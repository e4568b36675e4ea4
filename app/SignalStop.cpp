#include "app/SignalStop.h"

#include <unistd.h>

namespace {

// A signal handler can reach nothing else.
volatile sig_atomic_t sReceived = 0;

void sOnSignal(int sig) {
  if (sReceived != 0) _exit(128 + sig);
  sReceived = sig;
}

}  // namespace

SignalStop::SignalStop() {
  sReceived = 0;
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

int SignalStop::signalNumber() const { return sReceived; }

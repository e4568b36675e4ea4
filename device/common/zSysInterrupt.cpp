#include "zSysInterrupt.h"

#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "corvantis/qTrace.h"

namespace {

std::mutex sLock;
bool sRaised = false;  // the interrupt was passed on once (guarded by sLock)

}  // namespace

void zSysInterrupt_keepSystemHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard<std::mutex> guard(sLock);
    // Before the library's first use this stops it from installing its handlers; after it,
    // the handlers it saved are put back.
    zsys_handler_set(nullptr);
  });
}

void zSysInterruptHandler_process() {
  if (zsys_interrupted == 0) return;
  std::lock_guard<std::mutex> guard(sLock);
  if (sRaised) return;
  sRaised = true;
  qTrace(kTraceServer, "interrupt recorded by the messaging library: passing it on\n");
  zsys_handler_reset();
  kill(getpid(), SIGINT);
  zsys_catch_interrupts();
}

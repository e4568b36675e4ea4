// Diagnostic trace of the device library.
#include "corvantis/qTrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qLibraryContext.h"

std::atomic<uint8_t> qCorvantisDebuggingEnable{0};
// Tracing needs both a nonzero enable and a level sharing at least one bit with the call's bits;
// both are read with relaxed loads and no lock.
std::atomic<uint32_t> qCorvantisDebuggingLevel{0};

struct qTraceState {
  std::mutex mutex;  // keeps lines from different threads whole
  qTraceSink sink = nullptr;  // guarded by mutex
};

namespace {
qTraceState& sState() {
  // The state is made on first use and handed out from the library context's trace slot on every
  // later call.
  return qLibraryContext::standard().trace.get([] { return new qTraceState; });
}
}  // namespace

void qTrace_SetSink(qTraceSink sink) {
  qTraceState& state = sState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = sink;
}

bool qTrace_On(uint32_t bits) {
  return qCorvantisDebuggingEnable.load(std::memory_order_relaxed) != 0 &&
         (qCorvantisDebuggingLevel.load(std::memory_order_relaxed) & bits) != 0;
}

void qTrace(uint32_t bits, const char* format, ...) {
  if (!qTrace_On(bits) || format == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  // Output longer than 1023 characters is cut off, and n is then the full untruncated length, so
  // the real length is taken with strlen.
  int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = std::strlen(line);
  // A newline is added only when there is room; a line cut to 1023 characters reaches the sink
  // without one.
  if ((length == 0 || line[length - 1] != '\n') && length + 1 < sizeof(line)) {
    line[length++] = '\n';
    line[length] = 0;
  }
  qTraceState& state = sState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.sink != nullptr) {
    // The sink runs with the mutex held, so a sink must not call qTrace or qTrace_SetSink.
    state.sink(line);
    return;
  }
  std::fputs(line, stdout);
  if (length == 0 || line[length - 1] != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

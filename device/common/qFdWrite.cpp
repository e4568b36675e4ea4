// Bounded writes to a descriptor of a line.
#include "qFdWrite.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrainPollMaxMs = 10;  // longest pause between looks at the output queue

int sMsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Waits for the descriptor to take bytes again: qErrNone writable, qErrTimeout, qErrIO.
qErr sAwaitWritable(int fd, uint32_t stallMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(stallMs);
  for (;;) {
    pollfd p = {fd, POLLOUT, 0};
    int rc = poll(&p, 1, sMsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return qErrIO;
    if (rc == 0) return qErrTimeout;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return qErrIO;
    return qErrNone;
  }
}

}  // namespace

qErr qFd_WriteAll(int fd, const uint8_t* data, size_t n, uint32_t stallMs, size_t maxCalls, size_t* sent) {
  size_t done = 0;
  qErr result = qErrNone;
  for (size_t calls = 0; result == qErrNone && done < n; ++calls) {
    if (maxCalls != 0 && calls >= maxCalls) {
      result = qErrTimeout;
      break;
    }
    ssize_t w = write(fd, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = qErrIO;
      break;
    }
    result = sAwaitWritable(fd, stallMs);
  }
  if (sent != nullptr) *sent = done;
  return result;
}

qErr qFd_DrainTerminal(int fd, uint32_t limitMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) return qErrIO;
    if (queued <= 0) return qErrNone;
    int left = sMsLeft(deadline);
    if (left == 0) return qErrTimeout;
    // Nothing to wait on but time: look again after a short pause.
    poll(nullptr, 0, std::min(left, kDrainPollMaxMs));
  }
}

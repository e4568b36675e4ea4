// cvusb back end over the kernel driver's device node "/dev/corvantis.%08X".
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cvusb.h"
#include "cvusb_backend.h"
#include "qFdWrite.h"

namespace {

bool sUsable(const cvusb* device) { return device->mode == CVUSB_MODE_KERNEL && device->fd.valid(); }

qErr sOpen(cvusb* device, const char* serialText) {
  if (device->mode != CVUSB_MODE_KERNEL) return qErrMode;
  if (device->fd.valid()) return qErrBusy;
  std::snprintf(device->serialText, sizeof device->serialText, "%s", serialText);
  char path[300];
  std::snprintf(path, sizeof path, "/dev/corvantis.%s", device->serialText);
  int fd;
  do {
    fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EBUSY ? qErrBusy : qErrIO;
  device->fd.reset(fd);
  return qErrNone;
}

// The node is non-blocking: a node that takes nothing for kCvusbNodeWriteStallMs ends the write
// with qErrIO, as does a failing one or bytes left after the allowed number of write calls.
qErr sWrite(cvusb* device, const uint8_t* data, size_t n) {
  if (!sUsable(device)) return qErrMode;
  return qFd_WriteAll(device->fd.get(), data, n, kCvusbNodeWriteStallMs, kCvusbNodeWriteMaxCalls, nullptr) == qErrNone
             ? qErrNone
             : qErrIO;
}

// Waits up to the read time-out for the node to become readable, then reads one byte. A node
// that reports a hang-up without delivering a byte has gone away: qErrIO, so that a caller
// polling in a loop does not spin on it.
qErr sGet(cvusb* device, uint8_t* byte) {
  if (!sUsable(device)) return qErrMode;
  pollfd waitFor = {device->fd.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&waitFor, 1, static_cast<int>(kCvusbReadTimeoutMs));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return qErrIO;
  if (ready == 0) return qErrNotReady;
  if (waitFor.revents & POLLNVAL) return qErrIO;
  uint8_t value = 0;
  ssize_t got;
  do {
    got = read(device->fd.get(), &value, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) {
    *byte = value;
    return qErrNone;
  }
  if (got < 0 && errno != EFAULT && errno != EAGAIN) return qErrIO;
  if (waitFor.revents & (POLLHUP | POLLERR)) return qErrIO;
  return qErrNotReady;
}

qErr sClose(cvusb* device) {
  if (device->mode != CVUSB_MODE_KERNEL) return qErrMode;
  if (!device->fd.valid()) return qErrNone;
  int closed = device->fd.reset();
  device->state = CVUSB_CLOSED;
  return closed == 0 ? qErrNone : qErrCancel;
}

void sRelease(cvusb* device) {
  if (device->fd.valid()) sClose(device);
}

}  // namespace

const cvusbBackend kCvusbNodeBackend = {sOpen, sWrite, sGet, sClose, sRelease, nullptr};

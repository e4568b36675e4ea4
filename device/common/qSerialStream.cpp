// Byte streams over a serial port.
#include "qSerialStream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qCobsStream.h"
#include "qTermios.h"

namespace {

constexpr size_t kMaxPortName = 4096;
// How long a get waits for the first byte before it reports qErrNotReady.
constexpr int kReadWaitMs = 10;
// How long a write waits for a port that accepts nothing before it gives up with qErrTimeout.
constexpr int kWriteStallMs = 2000;

struct SerialStream {
  uint32_t baudIndex;
  char portName[kMaxPortName + 1];
  int fd;
  struct termios saved;
  struct termios current;
  uint16_t check;
  // Bytes read from the port and not yet handed out (reader only).
  uint8_t readBuffer[64];
  size_t readPosition;
  size_t readLength;
};

SerialStream* sRecord(void* ref) {
  auto* s = static_cast<SerialStream*>(ref);
  return s != nullptr && s->check == kSerialStreamCheck ? s : nullptr;
}

// Reads what the port holds now into the record's buffer: qErrNone with bytes, qErrNotReady
// with none, qErrIO on failure.
qErr sFill(SerialStream* s) {
  for (;;) {
    ssize_t n = read(s->fd, s->readBuffer, sizeof s->readBuffer);
    if (n > 0) {
      s->readPosition = 0;
      s->readLength = size_t(n);
      return qErrNone;
    }
    if (n == 0 || errno == EAGAIN) return qErrNotReady;
    if (errno != EINTR) return qErrIO;
  }
}

qErr sSerialStreamGet(uint8_t* out, void* ref) {
  SerialStream* s = sRecord(ref);
  if (s == nullptr || out == nullptr) return qErrParam;
  if (s->readPosition >= s->readLength) {
    qErr err = sFill(s);
    if (err == qErrNotReady) {
      // Nothing there: wait a little for data instead of letting the caller spin.
      struct pollfd p = {s->fd, POLLIN, 0};
      int rc;
      do {
        rc = poll(&p, 1, kReadWaitMs);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) return qErrIO;
      if (rc == 0) return qErrNotReady;
      err = sFill(s);
      // Woken without data: the port hung up or failed.
      if (err == qErrNotReady && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return qErrIO;
    }
    if (err != qErrNone) return err;
  }
  *out = s->readBuffer[s->readPosition++];
  return qErrNone;
}

qErr sSerialStreamWrite(const uint8_t* data, size_t n, void* ref) {
  SerialStream* s = sRecord(ref);
  if (s == nullptr || data == nullptr) return qErrParam;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(s->fd, data + done, n - done);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return qErrIO;
    // The port takes nothing now: wait for room, but not for ever.
    struct pollfd p = {s->fd, POLLOUT, 0};
    int rc;
    do {
      rc = poll(&p, 1, kWriteStallMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return qErrIO;
    if (rc == 0) return qErrTimeout;
  }
  // Returns once the bytes have left the port.
  int rc;
  do {
    rc = tcdrain(s->fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? qErrNone : qErrIO;
}

qErr sSerialStreamPut(const uint8_t* byte, void* ref) { return sSerialStreamWrite(byte, 1, ref); }

qErr sSerialStreamDelete(void* ref) {
  SerialStream* s = sRecord(ref);
  if (s == nullptr) return qErrParam;
  qErr err = qTermios_Close(s->fd, s->saved);
  s->fd = -1;
  s->check = 0;
  std::free(s);
  return err;
}

// Checks the arguments and opens the port: a record on success, else the error in *err.
SerialStream* sStreamOpenSerial(const char* portName, uint32_t baudIndex, uint32_t parity,
                                uint32_t dataBits, uint32_t stopBits, qErr* err) {
  *err = qErrResource;
  if (portName == nullptr || std::strlen(portName) > kMaxPortName || dataBits > 1 || stopBits > 1)
    return nullptr;
  auto* s = static_cast<SerialStream*>(std::calloc(1, sizeof(SerialStream)));
  if (s == nullptr) return nullptr;
  s->baudIndex = baudIndex;
  std::strcpy(s->portName, portName);
  s->check = kSerialStreamCheck;
  *err = qTermios_Open(portName, baudIndex, parity, dataBits, stopBits, &s->fd, &s->saved, &s->current);
  // Reads wait with poll() and writes wait for room with a bound, so no call blocks for ever.
  if (*err == qErrNone) {
    const int flags = fcntl(s->fd, F_GETFL);
    if (flags < 0 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      qTermios_Close(s->fd, s->saved);
      *err = qErrIO;
    }
  }
  if (*err != qErrNone) {
    s->check = 0;
    std::free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

qErr qStream_CreateSerial(const char* portName, uint32_t baudIndex, uint32_t parity,
                          uint32_t dataBits, uint32_t stopBits, qStream** stream) {
  if (stream == nullptr) return qErrResource;
  *stream = nullptr;
  qErr err;
  SerialStream* s = sStreamOpenSerial(portName, baudIndex, parity, dataBits, stopBits, &err);
  if (s == nullptr) return err;
  qStream* made = qStream_Create(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite, sSerialStreamDelete, s);
  if (made == nullptr) {
    sSerialStreamDelete(s);
    return qErrResource;
  }
  *stream = made;
  return qErrNone;
}

qErr qStream_CreateSerial_Packetized(const char* portName, uint32_t baudIndex, uint32_t parity,
                                     uint32_t dataBits, uint32_t stopBits, qStream** stream) {
  if (stream == nullptr) return qErrResource;
  *stream = nullptr;
  qErr err;
  SerialStream* s = sStreamOpenSerial(portName, baudIndex, parity, dataBits, stopBits, &err);
  if (s == nullptr) return err;
  err = qStream_CreateCobsEncoding(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite,
                                   sSerialStreamDelete, s, stream);
  if (err != qErrNone) sSerialStreamDelete(s);
  return err;
}

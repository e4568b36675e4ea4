// Byte streams over a serial port.
#include "qSerialStream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qCobsStream.h"
#include "qFdWrite.h"
#include "qTermios.h"

namespace {

constexpr size_t kMaxPortName = 4096;
// How long a get waits for the first byte before it reports qErrNotReady.
constexpr int kReadWaitMs = 10;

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

// Longest time the n bytes may take to leave the port: their time on the line (up to twelve
// bits a byte) and a margin.
uint32_t sDrainLimitMs(uint32_t baudIndex, size_t n) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  if (baudIndex >= sizeof kRates / sizeof kRates[0]) return kSerialDrainMarginMs;
  uint64_t lineMs = uint64_t(n) * 12 * 1000 / kRates[baudIndex];
  return uint32_t(std::min<uint64_t>(lineMs + kSerialDrainMarginMs, UINT32_MAX));
}

// Writes all bytes and returns once they have left the port. The port never blocks the caller
// for long: a line that takes nothing for kSerialWriteStallMs, or does not send what it took
// in its time, gives qErrWrite; a failing port qErrIO.
qErr sSerialStreamWrite(const uint8_t* data, size_t n, void* ref) {
  SerialStream* s = sRecord(ref);
  if (s == nullptr || data == nullptr) return qErrParam;
  qErr err = qFd_WriteAll(s->fd, data, n, kSerialWriteStallMs, 0, nullptr);
  if (err == qErrNone) err = qFd_DrainTerminal(s->fd, sDrainLimitMs(s->baudIndex, n));
  if (err == qErrTimeout) return qErrWrite;
  return err == qErrNone ? qErrNone : qErrIO;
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

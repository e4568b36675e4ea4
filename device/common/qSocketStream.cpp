// Byte stream over a TCP connection.
//
// One reader and one writer may use the stream at once, and either may find the connection
// dropped. Every use of the descriptor (receive, send) and every reconnection happens under
// one lock, so a failure is always seen on the socket in place and repaired in the same
// critical section: the two sides never reconnect twice for one drop, and a descriptor is
// never closed while the other side is using it. Waits for data or for room (poll) happen
// outside the lock.
#include "qSocketStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "qTime.h"

namespace {

constexpr uint64_t kConnectTimeoutMs = kSocketConnectTimeoutMs;
constexpr int kReadWaitMs = 10;     // a get waits this long for data before qErrNotReady
constexpr int kWritePauseMs = kSocketWritePauseMs;
constexpr int kWriteAttempts = kSocketWriteAttempts;
constexpr size_t kReadBlock = 4096;
constexpr uint32_t kConnected = 1;

struct SocketStream {
  uint16_t port;
  struct sockaddr_in peer;
  int fd = -1;          // -1 when closed; guarded by lock
  uint32_t flags = 0;   // bit 0: connected; guarded by lock
  std::atomic<uint16_t> check{0};
  std::mutex lock;
  // Received bytes not yet handed out (reader only).
  uint8_t readBuffer[kReadBlock];
  size_t readPosition = 0;
  size_t readLength = 0;
  bool drained = false;  // the last receive took everything the socket held
};

SocketStream* sRecord(void* ref) {
  auto* s = static_cast<SocketStream*>(ref);
  return s != nullptr && s->check == kSocketStreamCheck ? s : nullptr;
}

bool sConnected(const SocketStream* s) { return (s->flags & kConnected) != 0; }

qErr sSocketStreamConnectErr(int error) {
  switch (error) {
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED: return qErrConnection;
    default: return qErrIO;
  }
}

bool sSetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void sSocketStreamClose(SocketStream* s) {
  s->flags &= ~kConnected;
  if (s->fd >= 0) {
    close(s->fd);
    s->fd = -1;
    qTime_MSSleep(10);
  }
}

// Connects the record's socket, waiting at most 5 s for the connection to complete.
qErr sSocketStreamConnect(SocketStream* s) {
  int fd = s->fd;
  if (!sSetNonBlocking(fd)) return qErrIO;
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&s->peer), sizeof s->peer) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EAGAIN || error == EINTR) {
      const uint64_t start = qTime_GetMonotonicMS();
      error = ETIMEDOUT;
      for (;;) {
        uint64_t elapsed = qTime_GetMonotonicMS() - start;
        if (elapsed >= kConnectTimeoutMs) break;
        struct pollfd p = {fd, POLLOUT, 0};
        int rc = poll(&p, 1, int(kConnectTimeoutMs - elapsed));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
          error = errno;
          break;
        }
        if (rc == 0) break;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        break;
      }
    }
  }
  if (error != 0) {
    sSocketStreamClose(s);
    return sSocketStreamConnectErr(error);
  }
  s->flags |= kConnected;
  return qErrNone;
}

qErr sSocketStreamSetOptions(SocketStream* s) {
  int fd = s->fd;
  if (sConnected(s)) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return qErrIO;
    struct timeval none = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) return qErrIO;
  }
  // Closing resets the connection at once.
  struct linger linger = {1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger) != 0) return qErrIO;
  return sSetNonBlocking(fd) ? qErrNone : qErrIO;
}

// (Re)connects; called with the lock held.
qErr sSocketStreamReset(SocketStream* s) {
  if (sRecord(s) == nullptr) return qErrInitialization;
  sSocketStreamClose(s);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return qErrIO;
  s->fd = fd;
  qErr err = sSocketStreamConnect(s);
  if (err == qErrNone) err = sSocketStreamSetOptions(s);
  if (err != qErrNone) sSocketStreamClose(s);
  return err;
}

bool sDropped(int error) {
  return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE;
}

enum class Receive { kData, kNothing, kError };

// One look at the socket, under the lock. A peer that closed or reset its side is connected
// again, once per get (*reconnected); *err is set for kError.
Receive sReceive(SocketStream* s, bool* reconnected, int* fd, qErr* err) {
  std::lock_guard<std::mutex> guard(s->lock);
  for (;;) {
    if (!sConnected(s)) {
      *err = qErrConnection;
      return Receive::kError;
    }
    *fd = s->fd;
    ssize_t n = recv(s->fd, s->readBuffer, sizeof s->readBuffer, MSG_DONTWAIT);
    if (n > 0) {
      s->readPosition = 0;
      s->readLength = size_t(n);
      s->drained = size_t(n) < sizeof s->readBuffer;
      return Receive::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Receive::kNothing;
    if (n < 0 && !sDropped(errno)) {
      *err = qErrConnection;
      return Receive::kError;
    }
    // Closed (n == 0) or dropped: connect again, then take one more look.
    if (*reconnected) return Receive::kNothing;
    *reconnected = true;
    s->flags &= ~kConnected;
    *err = sSocketStreamReset(s);
    if (*err != qErrNone) return Receive::kError;
  }
}

// Waits up to the read wait for input on fd; false when none came.
bool sAwaitInput(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, kReadWaitMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Makes sure received bytes are in the record's buffer, waiting a little for them.
qErr sSocketStreamFill(SocketStream* s) {
  if (s->readPosition < s->readLength) return qErrNone;
  bool reconnected = false;
  int fd = -1;
  qErr err = qErrNone;
  if (s->drained) {
    // The socket was emptied: a receive now would find nothing, so wait for input first.
    {
      std::lock_guard<std::mutex> guard(s->lock);
      if (!sConnected(s)) return qErrConnection;
      fd = s->fd;
    }
    if (!sAwaitInput(fd)) return qErrNotReady;
    s->drained = false;
  }
  Receive r = sReceive(s, &reconnected, &fd, &err);
  if (r == Receive::kError) return err;
  if (r == Receive::kNothing) {
    // Nothing there (or a fresh connection with nothing yet): wait a little for data
    // instead of letting the caller spin.
    if (reconnected || !sAwaitInput(fd)) return qErrNotReady;
    r = sReceive(s, &reconnected, &fd, &err);
    if (r == Receive::kError) return err;
    if (r == Receive::kNothing) return qErrNotReady;
  }
  return qErrNone;
}

qErr sSocketStreamGet(uint8_t* out, void* ref) {
  SocketStream* s = sRecord(ref);
  if (s == nullptr || out == nullptr) return qErrParam;
  qErr err = sSocketStreamFill(s);
  if (err != qErrNone) return err;
  *out = s->readBuffer[s->readPosition++];
  return qErrNone;
}

qErr sSocketStreamReadSome(uint8_t* out, size_t n, size_t* got, void* ref) {
  SocketStream* s = sRecord(ref);
  if (s == nullptr || out == nullptr || got == nullptr || n == 0) return qErrParam;
  qErr err = sSocketStreamFill(s);
  if (err != qErrNone) return err;
  size_t k = std::min(n, s->readLength - s->readPosition);
  std::memcpy(out, s->readBuffer + s->readPosition, k);
  s->readPosition += k;
  *got = k;
  return qErrNone;
}

enum class Send { kDone, kPartial, kFull, kReconnected, kError };

// One send attempt under the lock; a dropped connection is connected again.
Send sSend(SocketStream* s, const uint8_t* data, size_t n, size_t* sent, int* fd, qErr* err) {
  std::lock_guard<std::mutex> guard(s->lock);
  if (!sConnected(s)) {
    *err = qErrConnection;
    return Send::kError;
  }
  *fd = s->fd;
  ssize_t rc;
  do {
    rc = send(s->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0) {
    *sent = size_t(rc);
    return *sent == n ? Send::kDone : (rc > 0 ? Send::kPartial : Send::kFull);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Send::kFull;
  if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
    s->flags &= ~kConnected;
    *err = sSocketStreamReset(s);
    if (*err != qErrNone) return Send::kError;
    *fd = s->fd;
    return Send::kReconnected;
  }
  *err = qErrIO;
  return Send::kError;
}

qErr sSocketStreamWrite(const uint8_t* data, size_t n, void* ref) {
  SocketStream* s = sRecord(ref);
  if (s == nullptr || data == nullptr) return qErrParam;
  int attempts = 0;
  while (n > 0) {
    if (attempts >= kWriteAttempts) return qErrWrite;
    size_t sent = 0;
    int fd = -1;
    qErr err = qErrNone;
    switch (sSend(s, data, n, &sent, &fd, &err)) {
      case Send::kDone: return qErrNone;
      case Send::kError: return err;
      case Send::kPartial:
        data += sent;
        n -= sent;
        attempts = 1;
        break;
      case Send::kFull:
      case Send::kReconnected: ++attempts; break;
    }
    // Wait for room in the socket buffer, at most one pause.
    struct pollfd p = {fd, POLLOUT, 0};
    int rc;
    do {
      rc = poll(&p, 1, kWritePauseMs);
    } while (rc < 0 && errno == EINTR);
  }
  return qErrNone;
}

qErr sSocketStreamPut(const uint8_t* byte, void* ref) { return sSocketStreamWrite(byte, 1, ref); }

qErr sSocketStreamDelete(void* ref) {
  SocketStream* s = sRecord(ref);
  if (s == nullptr) return qErrIO;
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->check = 0;
  delete s;
  return qErrNone;
}

}  // namespace

qErr qStream_CreateSocket(uint32_t address, uint16_t port, qStream** stream) {
  if (stream == nullptr) return qErrParam;
  *stream = nullptr;
  auto* s = new (std::nothrow) SocketStream;
  if (s == nullptr) return qErrResource;
  s->port = port;
  s->peer = {};
  s->peer.sin_family = AF_INET;
  s->peer.sin_port = htons(port);
  s->peer.sin_addr.s_addr = address;
  s->check = kSocketStreamCheck;
  qErr err;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    err = sSocketStreamReset(s);
  }
  qStream* made = err == qErrNone ? qStream_Create(sSocketStreamGet, sSocketStreamPut,
                                                   sSocketStreamWrite, sSocketStreamDelete, s)
                                  : nullptr;
  if (made == nullptr) {
    sSocketStreamDelete(s);
    return qErrResource;
  }
  qStream_SetReadSome(made, sSocketStreamReadSome);
  *stream = made;
  return qErrNone;
}

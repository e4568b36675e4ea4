// Byte stream over a TCP connection.
//
// One reader and one writer may use the stream at once. Either may find the connection dropped
// and reconnect; reconnection runs under a lock and bumps a generation number, so a side that
// saw a failure on a socket the other side already replaced retries on the new one instead of
// reconnecting twice.
#include "qSocketStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "qTime.h"

namespace {

constexpr uint64_t kConnectTimeoutMs = 5000;
constexpr int kReadWaitMs = 10;     // a get waits this long for data before qErrNotReady
constexpr int kWritePauseMs = 60;   // longest wait for room in the socket buffer per attempt
constexpr int kWriteAttempts = 10;
constexpr size_t kReadBlock = 256;

struct SocketStream {
  uint16_t port;
  struct sockaddr_in peer;
  std::atomic<int> fd{-1};            // -1 when closed
  std::atomic<uint32_t> flags{0};     // bit 0: connected
  std::atomic<uint16_t> check{0};
  std::mutex resetLock;
  std::atomic<uint32_t> generation{0};  // bumped by every reset
  // Received bytes not yet handed out (reader only).
  uint8_t readBuffer[kReadBlock];
  size_t readPosition = 0;
  size_t readLength = 0;
};

constexpr uint32_t kConnected = 1;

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
  int fd = s->fd.exchange(-1);
  if (fd >= 0) {
    close(fd);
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

// (Re)connects. Must be called with resetLock held. The generation changes once the new
// socket is in place (or the attempt failed), before the lock is released.
qErr sSocketStreamResetLocked(SocketStream* s) {
  sSocketStreamClose(s);
  qErr err = qErrIO;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    s->fd = fd;
    err = sSocketStreamConnect(s);
    if (err == qErrNone) err = sSocketStreamSetOptions(s);
    if (err != qErrNone) sSocketStreamClose(s);
  }
  ++s->generation;
  return err;
}

qErr sSocketStreamReset(SocketStream* s) {
  if (sRecord(s) == nullptr) return qErrInitialization;
  std::lock_guard<std::mutex> lock(s->resetLock);
  return sSocketStreamResetLocked(s);
}

// Repairs a connection found broken on the socket of generation seen (read before the
// descriptor was used). When the other side has replaced that socket since, nothing is done.
qErr sReconnect(SocketStream* s, uint32_t seen) {
  std::lock_guard<std::mutex> lock(s->resetLock);
  if (s->generation != seen) return sConnected(s) ? qErrNone : qErrConnection;
  s->flags &= ~kConnected;
  return sSocketStreamResetLocked(s);
}

// Connected, or being connected again by the other side and connected once that finishes.
bool sUsable(SocketStream* s) {
  if (sConnected(s)) return true;
  std::lock_guard<std::mutex> lock(s->resetLock);
  return sConnected(s);
}

bool sDropped(int error) {
  return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE ||
         error == EBADF;
}

// Takes what the socket holds now. qErrNone with bytes; qErrNotReady with none; qErrEOF when the
// peer closed its side; qErrConnection for a dropped connection; qErrIO for other failures.
qErr sReceive(SocketStream* s) {
  for (;;) {
    ssize_t n = recv(s->fd, s->readBuffer, sizeof s->readBuffer, MSG_DONTWAIT);
    if (n > 0) {
      s->readPosition = 0;
      s->readLength = size_t(n);
      return qErrNone;
    }
    if (n == 0) return qErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return qErrNotReady;
    return sDropped(errno) ? qErrConnection : qErrIO;
  }
}

qErr sSocketStreamGet(uint8_t* out, void* ref) {
  SocketStream* s = sRecord(ref);
  if (s == nullptr || out == nullptr) return qErrParam;
  if (s->readPosition < s->readLength) {
    *out = s->readBuffer[s->readPosition++];
    return qErrNone;
  }
  if (!sUsable(s)) return qErrConnection;

  // At most: a first look, a look after waiting for data, and one look after reconnecting.
  bool waited = false, reconnected = false;
  for (;;) {
    uint32_t seen = s->generation;
    qErr err = sReceive(s);
    if (err == qErrNone) break;
    if (err == qErrIO) return qErrConnection;
    if (err == qErrNotReady) {
      if (waited) return qErrNotReady;
      struct pollfd p = {s->fd, POLLIN, 0};
      int rc;
      do {
        rc = poll(&p, 1, kReadWaitMs);
      } while (rc < 0 && errno == EINTR);
      if (rc <= 0) return qErrNotReady;
      waited = true;
      continue;
    }
    // The peer closed or reset the connection: connect again.
    if (reconnected) return qErrNotReady;
    qErr resetErr = sReconnect(s, seen);
    if (resetErr != qErrNone) return resetErr;
    reconnected = true;
    waited = true;  // a fresh connection is looked at once, without waiting
  }
  *out = s->readBuffer[s->readPosition++];
  return qErrNone;
}

qErr sSocketStreamWrite(const uint8_t* data, size_t n, void* ref) {
  SocketStream* s = sRecord(ref);
  if (s == nullptr || data == nullptr) return qErrParam;
  if (!sUsable(s)) return qErrConnection;
  int attempts = 0;
  while (n > 0) {
    if (attempts >= kWriteAttempts) return qErrWrite;
    uint32_t seen = s->generation;
    ssize_t sent = send(s->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == ssize_t(n)) return qErrNone;
    if (sent > 0) {
      data += sent;
      n -= size_t(sent);
      attempts = 1;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++attempts;
    } else if (sent < 0 && sDropped(errno)) {
      qErr err = sReconnect(s, seen);
      if (err != qErrNone) return err;
      ++attempts;
    } else {
      return qErrIO;
    }
    // Wait for room in the socket buffer, at most one pause.
    struct pollfd p = {s->fd, POLLOUT, 0};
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
  int fd = s->fd.exchange(-1);
  if (fd >= 0) close(fd);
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
  s->peer.sin_family = AF_INET;
  s->peer.sin_port = htons(port);
  s->peer.sin_addr.s_addr = address;
  s->check = kSocketStreamCheck;
  if (sSocketStreamReset(s) != qErrNone) {
    sSocketStreamDelete(s);
    return qErrResource;
  }
  qStream* made = qStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite, sSocketStreamDelete, s);
  if (made == nullptr) {
    sSocketStreamDelete(s);
    return qErrResource;
  }
  *stream = made;
  return qErrNone;
}

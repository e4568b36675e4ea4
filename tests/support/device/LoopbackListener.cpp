#include "support/device/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "device/common/qTime.h"

namespace testsupport {

namespace {

// Binding to port 0 lets the kernel pick a free port, read back with getsockname; on any failure
// the socket is closed, -1 is returned and *port is left unset.
int sBoundSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = sBoundSocket(&port_);
  // A failed listen closes the socket, so ok() reports false instead of a bound but non-listening
  // descriptor.
  if (fd_ >= 0 && listen(fd_, backlog) != 0) close();
}

LoopbackListener::~LoopbackListener() { close(); }

int LoopbackListener::accept(int timeoutMs) {
  if (fd_ < 0) return -1;
  struct pollfd p = {fd_, POLLIN, 0};
  int rc;
  do {
    // Retrying on EINTR keeps a signal from ending the wait early; a timeout or a poll error
    // returns -1 without calling accept4.
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RefusingPort::RefusingPort() { fd_ = sBoundSocket(&port_); }

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; a
    // zero-byte send also counts as failure, so the loop cannot spin.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::vector<uint8_t> receiveExactly(int fd, size_t n, int timeoutMs) {
  std::vector<uint8_t> out;
  const uint64_t end = qTime_GetMonotonicMS() + uint64_t(timeoutMs);
  while (out.size() < n) {
    uint64_t now = qTime_GetMonotonicMS();
    if (now >= end) break;
    struct pollfd p = {fd, POLLIN, 0};
    // A poll timeout goes back to the deadline check, which then ends the loop; the caller gets
    // whatever arrived, possibly fewer than n bytes.
    if (poll(&p, 1, int(end - now)) <= 0) continue;
    uint8_t buf[4096];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = recv(fd, buf, want, 0);
    if (got > 0) out.insert(out.end(), buf, buf + got);
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return out;
}

void closeWithReset(int fd) {
  // Lingering on with a zero timeout makes close drop unsent data and send a reset instead of an
  // orderly shutdown.
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace testsupport

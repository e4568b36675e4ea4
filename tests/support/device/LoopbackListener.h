// TCP peers on 127.0.0.1 for transport tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A listening socket on 127.0.0.1 with a port chosen by the system.
class LoopbackListener {
 public:
  // With a backlog of 0 and one connection left unaccepted, further connection attempts get no
  // answer at all (their SYN is dropped), as from a host that never answers.
  explicit LoopbackListener(int backlog = 8);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Waits up to timeoutMs for a connection; its descriptor or -1.
  int accept(int timeoutMs = 5000);
  // Stops listening: later connections to the port are refused.
  void close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections: bound, not listening, for the object's lifetime.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// 127.0.0.1 in network byte order.
uint32_t loopbackAddress();

// Helpers on a connected descriptor.
bool sendAll(int fd, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> receiveExactly(int fd, size_t n, int timeoutMs = 2000);
// Closes with an immediate reset (RST) instead of an orderly close.
void closeWithReset(int fd);

}  // namespace testsupport

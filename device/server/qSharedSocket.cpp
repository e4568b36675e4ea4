/*
 * Lets one thread wait for a shared ZeroMQ socket's input without its lock by polling the socket's
 * descriptor alongside an eventfd. Other threads' use of the socket may swallow the edge, so
 * settle() and wake() bump the eventfd.
 */
#include "qSharedSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// fd_ stays -1 when the socket or its descriptor is unavailable, making ok() false.
qSharedSocket::qSharedSocket(void* socket) : socket_(socket) {
  int fd = -1;
  size_t size = sizeof fd;
  if (socket != nullptr && zmq_getsockopt(socket, ZMQ_FD, &fd, &size) == 0) fd_ = fd;
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

qSharedSocket::~qSharedSocket() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void qSharedSocket::settle() {
  int events = 0;
  size_t size = sizeof events;
  // ZMQ_EVENTS reports input already queued, which the descriptor's edge may no longer show.
  if (zmq_getsockopt(socket_, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN) != 0) wake();
}

void qSharedSocket::wake() {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = write(wakeFd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void qSharedSocket::consumeWake() {
  uint64_t count = 0;
  ssize_t n;
  do {
    n = read(wakeFd_, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

void qSharedSocket::wait(int ms) {
  struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const int rc = poll(fds, 2, ms);  // an interrupt ends the wait: the caller looks at it
  // Reading the eventfd resets its counter to zero, so several wake() calls end just one wait.
  if (rc > 0 && (fds[1].revents & POLLIN) != 0) consumeWake();
}

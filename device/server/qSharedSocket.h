// A ZeroMQ socket that several threads use, one at a time under its lock, while one thread
// waits for its input without holding the lock: the waiter polls the socket's descriptor
// together with a wake-up descriptor. The socket's descriptor only tells that its state may
// have changed, and any use of the socket may take that notice; so every use under the lock
// ends with settle(), which wakes the waiter when input is there.
#pragma once

#include <zmq.h>

#include <atomic>
#include <mutex>

class qSharedSocket {
 public:
  // Shares the raw socket (not owned). ok() is false when its descriptors cannot be had.
  explicit qSharedSocket(void* socket);
  ~qSharedSocket();
  qSharedSocket(const qSharedSocket&) = delete;
  qSharedSocket& operator=(const qSharedSocket&) = delete;

  bool ok() const { return fd_ >= 0 && wakeFd_ >= 0; }
  std::mutex& lock() { return lock_; }
  void* socket() const { return socket_; }  // used with the lock held

  // With the lock held, after using the socket: wakes the waiter when input is waiting.
  void settle();
  // Any thread: makes the waiter's wait return now.
  void wake();
  // The two descriptors to poll for input (the socket's and the wake-up one), for waiters that
  // poll other things as well; call consumeWake() when the wake-up one was ready.
  int fd() const { return fd_; }
  int wakeFd() const { return wakeFd_; }
  void consumeWake();
  // Waits up to ms without the lock until input may be waiting or wake() was called.
  void wait(int ms);

 private:
  void* socket_;
  int fd_ = -1;
  int wakeFd_ = -1;
  std::mutex lock_;
};

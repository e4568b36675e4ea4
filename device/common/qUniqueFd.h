// Owner of a file descriptor: closes it when it is replaced or the owner ends; -1 holds none.
#pragma once

#include <unistd.h>

class qUniqueFd {
 public:
  qUniqueFd() = default;
  explicit qUniqueFd(int fd) : fd_(fd) {}
  ~qUniqueFd() { reset(); }
  qUniqueFd(qUniqueFd&& other) noexcept : fd_(other.release()) {}
  qUniqueFd& operator=(qUniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  qUniqueFd(const qUniqueFd&) = delete;
  qUniqueFd& operator=(const qUniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the owner holds none afterwards.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held and holds fd instead; the result of close, 0 when nothing was held.
  int reset(int fd = -1) {
    int old = fd_;
    fd_ = fd;
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

// Background threads with a start handshake.
#include "qBackgroundThread.h"

#include <future>
#include <system_error>
#include <utility>

qBackgroundThread::~qBackgroundThread() { join(); }

qBackgroundThread& qBackgroundThread::operator=(qBackgroundThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

bool qBackgroundThread::start(std::function<void()> body) {
  if (thread_.joinable() || !body) return false;
  // The thread reports that it runs, then waits until its handle is stored here, so that the
  // body may use this object (isCurrent, join) from its first line.
  std::promise<void> started;
  std::future<void> up = started.get_future();
  std::promise<void> stored;
  std::future<void> handle = stored.get_future();
  try {
    thread_ = std::thread(
        [started = std::move(started), handle = std::move(handle), work = std::move(body)]() mutable {
          started.set_value();
          handle.wait();
          work();
        });
  } catch (const std::system_error&) {
    return false;
  }
  stored.set_value();
  up.wait();
  return true;
}

void qBackgroundThread::join() {
  if (!thread_.joinable()) return;
  if (isCurrent())
    thread_.detach();
  else
    thread_.join();
}

void qBackgroundThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

// A background thread of the device library, started with a handshake: start returns once the
// new thread has begun its work, or reports that no thread could be made. The object owns the
// thread: join waits for its end (also done by the destructor), detach lets it end on its own.
#pragma once

#include <functional>
#include <thread>

class qBackgroundThread {
 public:
  qBackgroundThread() = default;
  ~qBackgroundThread();
  qBackgroundThread(qBackgroundThread&& other) noexcept = default;
  qBackgroundThread& operator=(qBackgroundThread&& other) noexcept;
  qBackgroundThread(const qBackgroundThread&) = delete;
  qBackgroundThread& operator=(const qBackgroundThread&) = delete;

  // Runs body on a new thread; returns true once that thread runs. False when no thread could
  // be made, or this object holds one already.
  bool start(std::function<void()> body);
  // A thread is held (started, not yet joined or let go).
  bool held() const { return thread_.joinable(); }
  // Called from the held thread itself.
  bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
  // Waits for the thread to end. From the thread itself it is let go instead (it cannot wait
  // for its own end). Nothing happens when no thread is held.
  void join();
  // Lets the thread end on its own.
  void detach();

 private:
  std::thread thread_;
};

// Bounded single-producer single-consumer queue without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace Quorvan {

// A ring of `capacity` slots holding at most capacity - 1 elements. Safe for exactly one
// producer thread (push) and one consumer thread (pop). The indexes are sequentially
// consistent, so a consumer that announces it is going to sleep and a producer that pushes
// cannot both miss each other.
template <typename T>
class LocklessQueue_SPSC {
 public:
  explicit LocklessQueue_SPSC(uint16_t capacity)
      : capacity_(capacity < 2 ? uint16_t(2) : capacity), ring_(new T[capacity_]) {}
  LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
  LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

  // False when full.
  bool push(const T& value) { return emplace(T(value)); }
  bool emplace(T&& value) {
    uint16_t head = head_.load(std::memory_order_relaxed);
    uint16_t next = increment(head);
    if (next == tail_.load(std::memory_order_acquire)) return false;
    ring_[next] = std::move(value);
    head_.store(next);
    return true;
  }
  // False when empty.
  bool pop(T& out) {
    uint16_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    tail = increment(tail);
    out = std::move(ring_[tail]);
    ring_[tail] = T();
    tail_.store(tail);
    return true;
  }
  bool empty() const { return tail_.load() == head_.load(); }
  uint16_t capacity() const { return capacity_; }

 private:
  uint16_t increment(uint16_t i) const { return uint16_t(i + 1) == capacity_ ? uint16_t(0) : uint16_t(i + 1); }

  const uint16_t capacity_;
  std::unique_ptr<T[]> ring_;
  std::atomic<uint16_t> head_{0};  // last written
  std::atomic<uint16_t> tail_{0};  // last read
};

}  // namespace Quorvan

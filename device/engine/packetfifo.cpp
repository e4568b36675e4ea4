/*
 * Keeps a registry of packet FIFOs in the standard library context, mapping numeric ids to shared
 * FIFO objects, so a thread already holding one keeps it alive after Destroy removes the id. Each
 * FIFO is a deque of owned packet copies tagged with increasing serial numbers. windowStart
 * follows the oldest queued serial, so a filtered wait can resume after the last serial it
 * examined. Every call looks the FIFO up under the registry mutex, then works under the FIFO's own
 * mutex. Puts, Wake and Destroy notify the condition variable. Exceptions become null, zero or an
 * error code.
 */
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "device/common/qLibraryContext.h"

namespace {

// One queued packet and its serial number in the put order of its FIFO.
class SerialPacket {
 public:
  SerialPacket(int64_t id, qPacketPtr packet) : id_(id), packet_(std::move(packet)) {}
  int64_t getId() const { return id_; }
  const qPacket* getPacket() const { return packet_.get(); }
  // Lets _stealPacketFromFifo reach the owning pointer and release it.
  operator qPacketPtr&() { return packet_; }

 private:
  int64_t id_;
  qPacketPtr packet_;
};

class packetFifo {
 public:
  using Queue = std::deque<SerialPacket>;

  Queue packets;
  std::condition_variable condition;
  std::mutex mutex;
  // Changed only under mutex.
  std::atomic<bool> active{true};
  std::atomic<int64_t> windowStart{0};
  // Serial of the next put; it only grows, so serials in the deque ascend from front to back.
  std::atomic<int64_t> nextId{0};
  uint64_t dropped = 0;  // packets discarded at the bound, in all

  // All below: mutex held.
  void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().getId(); }

  void clearAndSyncWindow() {
    packets.clear();
    syncWindow();
  }

  void eraseAndSyncWindow(Queue::iterator first, Queue::iterator last) {
    packets.erase(first, last);
    syncWindow();
  }

  // First queued packet with a serial number above the given one (serials increase front to back).
  Queue::iterator firstAfter(int64_t serial) {
    // The binary search relies on that ascending order, which appends and order-keeping erases
    // preserve. For serials 3, 5, 8, firstAfter(5) gives the element with serial 8, and
    // firstAfter(2) gives the one with 3.
    return std::upper_bound(packets.begin(), packets.end(), serial,
                            [](int64_t s, const SerialPacket& p) { return s < p.getId(); });
  }
};

using FifoRef = std::shared_ptr<packetFifo>;

}  // namespace

// The FIFOs by id.
struct qPacketFifoRegistry {
  std::mutex gpPacketFifoDictionaryMutex;
  std::map<qPacketFifoId, FifoRef> gpPacketFifoDictionary;
  std::atomic<uint64_t> gpSequentialId{1};
};

namespace {

using Registry = qPacketFifoRegistry;

// The registry of the standard context, made on first use.
Registry& sRegistry() {
  return qLibraryContext::standard().packetFifos.get([] { return new qPacketFifoRegistry; });
}

FifoRef sGetFifo(qPacketFifoId id) {
  Registry& r = sRegistry();
  std::lock_guard<std::mutex> lock(r.gpPacketFifoDictionaryMutex);
  auto it = r.gpPacketFifoDictionary.find(id);
  return it == r.gpPacketFifoDictionary.end() ? nullptr : it->second;
}

// Removing the id under the registry lock means later lookups fail, while the returned reference
// keeps the object alive for the caller.
FifoRef sExtractFifo(qPacketFifoId id) {
  Registry& r = sRegistry();
  std::lock_guard<std::mutex> lock(r.gpPacketFifoDictionaryMutex);
  auto it = r.gpPacketFifoDictionary.find(id);
  if (it == r.gpPacketFifoDictionary.end()) return nullptr;
  FifoRef fifo = std::move(it->second);
  r.gpPacketFifoDictionary.erase(it);
  return fifo;
}

std::chrono::steady_clock::time_point sDeadline(uint32_t timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Hands the element's packet to the caller and removes the element. FIFO mutex held.
qPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Queue::iterator it) {
  // Released before the erase, so destroying the element does not free the packet handed out.
  qPacket* packet = static_cast<qPacketPtr&>(*it).release();
  fifo.eraseAndSyncWindow(it, std::next(it));
  return packet;
}

}  // namespace

qPacketFifoId qPacketFifo_Create() {
  try {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> lock(r.gpPacketFifoDictionaryMutex);
    qPacketFifoId id = 0;
    do {
      // Skips 0, which means no FIFO, and any id still registered if the counter has wrapped.
      id = r.gpSequentialId.fetch_add(1);
    } while (id == 0 || r.gpPacketFifoDictionary.count(id) != 0);
    r.gpPacketFifoDictionary.emplace(id, std::make_shared<packetFifo>());
    return id;
  } catch (...) {
    return 0;
  }
}

qErr qPacketFifo_Destroy(qPacketFifoId* id) {
  if (id == nullptr) return qErrParam;
  try {
    FifoRef fifo = sExtractFifo(*id);
    if (!fifo) return qErrNotFound;
    {
      std::lock_guard<std::mutex> lock(fifo->mutex);
      // Queued packets are freed, waiters see an empty, inactive FIFO and return null.
      fifo->clearAndSyncWindow();
      fifo->active = false;
      fifo->condition.notify_all();
    }
    *id = 0;
    return qErrNone;
  } catch (...) {
    return qErrUnknown;
  }
}

size_t qPacketFifo_GetLength(qPacketFifoId id) {
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->packets.size();
  } catch (...) {
    return 0;
  }
}

qErr qPacketFifo_Put(qPacketFifoId id, const qPacket* packet) { return qPacketFifo_PutAndCount(id, packet, nullptr); }

qErr qPacketFifo_PutAndCount(qPacketFifoId id, const qPacket* packet, size_t* dropped) {
  if (dropped != nullptr) *dropped = 0;
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo || !qVALIDPACKET(packet)) return qErrParam;
    qPacketPtr copy(qPacket_Copy(packet));
    if (!copy) return qErrParam;
    {
      std::lock_guard<std::mutex> lock(fifo->mutex);
      // A Destroy between sGetFifo and this lock leaves the FIFO inactive, so the put is refused
      // rather than queued where nobody can take it.
      if (!fifo->active) return qErrParam;  // destroyed since the lookup
      const int64_t serial = fifo->nextId++;
      try {
        fifo->packets.emplace_back(serial, std::move(copy));
      } catch (...) {
        return qErrResource;
      }
      fifo->syncWindow();
      // With 1000 queued, the next put makes 1001. All 1001 are discarded, dropped grows by 1001,
      // and the call still returns qErrNone.
      if (fifo->packets.size() > kPacketFifoMaxPackets) {
        // Nobody is taking packets: drop the whole backlog rather than block the producer.
        const size_t discarded = fifo->packets.size();
        fifo->dropped += discarded;
        if (dropped != nullptr) *dropped = discarded;
        fifo->clearAndSyncWindow();
        return qErrNone;
      }
    }
    // Waiters are woken after the lock is released, so that they do not wake only to wait for it.
    fifo->condition.notify_all();
    return qErrNone;
  } catch (...) {
    return qErrResource;
  }
}

qPacket* qPacketFifo_Get(qPacketFifoId id) {
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (fifo->packets.empty()) return nullptr;
    return _stealPacketFromFifo(*fifo, fifo->packets.begin());
  } catch (...) {
    return nullptr;
  }
}

qPacket* qPacketFifo_Await(qPacketFifoId id, uint32_t timeoutMs) {
  const auto deadline = sDeadline(timeoutMs);
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    std::unique_lock<std::mutex> lock(fifo->mutex);
    // _waitUntilNotEmpty
    fifo->condition.wait_until(lock, deadline, [&] { return !fifo->packets.empty() || !fifo->active; });
    // Reached on a packet, on Destroy (which emptied the queue) or at the deadline; only the first
    // leaves a packet.
    if (fifo->packets.empty()) return nullptr;
    return _stealPacketFromFifo(*fifo, fifo->packets.begin());
  } catch (...) {
    return nullptr;
  }
}

bool qPacketFifo_AwaitNotEmpty(qPacketFifoId id, uint32_t timeoutMs) {
  const auto deadline = sDeadline(timeoutMs);
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return false;
    std::unique_lock<std::mutex> lock(fifo->mutex);
    fifo->condition.wait_until(lock, deadline, [&] { return !fifo->packets.empty() || !fifo->active; });
    return !fifo->packets.empty();
  } catch (...) {
    return false;
  }
}

qPacket* qPacketFifo_GetFirst(qPacketFifoId id, qPacketFifoFilter filter, const void* ref) {
  if (filter == nullptr) return nullptr;
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it) {
      if (filter(it->getPacket(), ref) != 0) return _stealPacketFromFifo(*fifo, it);
    }
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

qPacket* qPacketFifo_AwaitFirst(qPacketFifoId id, qPacketFifoFilter filter, const void* ref, uint32_t timeoutMs) {
  return qPacketFifo_AwaitFirstOrWake(id, filter, ref, timeoutMs, nullptr, 0, nullptr);
}

qPacket* qPacketFifo_AwaitFirstOrWake(qPacketFifoId id, qPacketFifoFilter filter, const void* ref,
                                      uint32_t timeoutMs, const std::atomic<uint32_t>* wake, uint32_t seen,
                                      int64_t* examined) {
  const auto deadline = sDeadline(timeoutMs);
  if (filter == nullptr) return nullptr;
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    std::unique_lock<std::mutex> lock(fifo->mutex);

    // _waitUntilProcIsSatisfied: every packet is offered to the filter at most once, however
    // often the wait wakes, because lastExamined only grows.
    int64_t lastExamined = std::max(fifo->windowStart - 1, examined != nullptr ? *examined : INT64_MIN);
    bool accepted = false;
    int64_t acceptedId = 0;
    auto satisfied = [&] {
      if (!fifo->active) return true;
      for (auto it = fifo->firstAfter(lastExamined); it != fifo->packets.end(); ++it) {
        lastExamined = it->getId();
        if (filter(it->getPacket(), ref) != 0) {
          accepted = true;
          acceptedId = it->getId();
          return true;
        }
      }
      // A changed wake word ends the wait with no packet, so a waiter can be released through
      // qPacketFifo_Wake.
      return wake != nullptr && wake->load() != seen;
    };
    // No wait at all without a time-out: a timed wait whose deadline has passed may still sleep
    // for the timer's slack.
    if (!satisfied() && timeoutMs != 0) fifo->condition.wait_until(lock, deadline, satisfied);
    if (examined != nullptr) *examined = lastExamined;
    if (!accepted || !fifo->active) return nullptr;
    // The lock has been held since the filter accepted, so the element is still queued.
    auto it = fifo->firstAfter(acceptedId - 1);
    if (it == fifo->packets.end() || it->getId() != acceptedId) return nullptr;
    return _stealPacketFromFifo(*fifo, it);
  } catch (...) {
    return nullptr;
  }
}

void qPacketFifo_Wake(qPacketFifoId id) {
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return;
    { std::lock_guard<std::mutex> lock(fifo->mutex); }
    fifo->condition.notify_all();
  } catch (...) {
  }
}

size_t qPacketFifo_DrainPackets(qPacketFifoId id, qPacketFifoFilter filter, const void* ref) {
  if (filter == nullptr) return 0;
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    const size_t before = fifo->packets.size();
    // The filter runs exactly once per packet; the kept ones stay in order.
    auto tail = std::remove_if(fifo->packets.begin(), fifo->packets.end(),
                               [&](const SerialPacket& p) { return filter(p.getPacket(), ref) != 0; });
    fifo->eraseAndSyncWindow(tail, fifo->packets.end());
    return before - fifo->packets.size();
  } catch (...) {
    return 0;
  }
}

qErr qPacketFifo_GetWindow(qPacketFifoId id, int64_t* windowStart, int64_t* nextId) {
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return qErrNotFound;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    // Reads under the mutex give a pair of values from one moment.
    if (windowStart != nullptr) *windowStart = fifo->windowStart;
    if (nextId != nullptr) *nextId = fifo->nextId;
    return qErrNone;
  } catch (...) {
    return qErrUnknown;
  }
}

uint64_t qPacketFifo_GetDropped(qPacketFifoId id) {
  try {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->dropped;
  } catch (...) {
    return 0;
  }
}

// Private part of Link, shared by its source files (not for host programs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/Link.h"
#include "device/api/LocklessQueue.h"
#include "device/common/qBackgroundThread.h"

struct qFile;
struct qLogger;

namespace Quorvan {
namespace Corvantis {

// One subscription or received value of the streams map.
struct StreamEntry {
  uint64_t key = 0;
  bool fresh = false;        // a value arrived that nobody has read yet
  std::shared_ptr<const StreamCallback> callback;  // null: none (shared, so queuing copies no closure)
  void* reference = nullptr;
  uint32_t value = 0;        // last sample value
};

// Element of the callback queue.
struct asyncPacket {
  std::shared_ptr<const StreamCallback> callback;
  void* reference = nullptr;
  qPacket packet{};  // copy of the stream packet
};

// The callback worker: its queue, its stop signal and its thread. Shared with the thread, so a
// worker stopped from inside one of its own callbacks can finish on its own and be joined later.
struct StreamWorker {
  LocklessQueue_SPSC<asyncPacket> queue{Link::kStreamQueueCapacity};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;                  // guarded by mutex
  std::atomic<bool> sleeping{false};  // the worker waits on wake
  qBackgroundThread thread;
};

class Link::impl {
 public:
  impl(Link& owner, const char* name);
  ~impl();

  Link& owner;
  std::atomic<uint32_t> linkId{0};
  qLogger* logger = nullptr;
  qEtherConfig etherConfig;
  std::map<uint64_t, StreamEntry> streams;
  std::shared_ptr<StreamWorker> asyncWorker;                // guarded by streamMutex
  std::vector<std::shared_ptr<StreamWorker>> retiredWorkers;  // stopped from their own thread
  mutable std::mutex streamMutex;
  std::string name;
  std::unique_ptr<linkSpec> specifier;
  std::atomic<uint64_t> streamDrops{0};
  std::atomic<uint64_t> streamUnmatched{0};
  std::atomic<bool> filterInstalled{false};  // this Link takes part in its engine link's stream filter
  std::mutex workerLifeMutex;  // serialises starting and stopping the worker

  bool connected() const;
  // shared: the engine link of another Link to reach this one's module through (0: none).
  qErr linkCreateHelper(uint32_t shared);
  qErr connectHelper(uint32_t shared = 0);
  qErr waitForLink(uint32_t count);
  qErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);

  // Streaming.
  qErr installStreamFilter(bool enable);
  static uint8_t linkStreamFilter(const qPacket* packet, void* ref);
  // Handles one stream packet for this Link; true when one of its entries took it.
  bool takeStreamPacket(const qPacket* packet);
  // Links that share one engine link (a router and the modules behind it) share its one user
  // filter: each takes part while it has subscriptions.
  qErr attachStreamFilter(uint32_t id);
  void detachStreamFilter(uint32_t id);
  void queueAsyncCallback(const StreamEntry& entry, const qPacket* packet);
  void startWorker();
  void stopWorker();
  void joinRetiredWorkers();
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                               uint8_t subindex, bool lock) const;

  // A raw request and the first reply the filter accepts (timeoutMs); the reply is copied into
  // *reply. qErrTimeout without one, the put's error when sending fails.
  qErr exchange(uint8_t module, const uint8_t* data, uint8_t size, LinkReplyFilter filter, const void* ref,
                uint32_t timeoutMs, qPacket* reply);

  // Packet log.
  static bool readDebugBuffer(::qFile* file, uint32_t number);
};

}  // namespace Corvantis
}  // namespace Quorvan

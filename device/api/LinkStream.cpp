// Link: streamed values, their cache and the callback worker.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "device/api/LinkImpl.h"
#include "device/common/qLibraryContext.h"
#include "corvantis/qLink.h"

// The Links taking part in each engine link's stream filter. The filter takes dispatchMutex
// for each packet; changes of the engine's filter are serialised by installMutex, which the
// filter never takes (installing waits for a running filter call to end).
struct qStreamDispatch {
  std::mutex dispatchMutex;
  std::mutex installMutex;
  // Maps an engine link id to the Links sharing its filter, in attach order. The first Link gets
  // the unmatched count.
  std::map<uint32_t, std::vector<Quorvan::Corvantis::Link::impl*>> links;
};

namespace Quorvan {
namespace Corvantis {

namespace {

// Enable and disable are sent as option values OR-ed with the UEI set flag.
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 1;
constexpr uint8_t kStreamDisableOption = 2;
// 0xFF is the wildcard of keys and filters. Subscriptions always store it as the subindex, and odd
// modules and module 0xFF are refused.
constexpr uint8_t kAny = 0xFF;
// Bounds the worker's sleep, so a wake it misses delays callbacks by at most 100 ms.
constexpr auto kWorkerIdleWait = std::chrono::milliseconds(100);
constexpr int kWorkerYields = 64;

// Fields made wildcard (bits set) for each of the 15 generic keys.
constexpr uint64_t kGenericKeyMasks[15] = {
    0x00000000FF, 0x000000FF00, 0x000000FFFF, 0x0000FF0000, 0x0000FF00FF,
    0x0000FFFF00, 0x0000FFFFFF, 0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
    0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF,
};

// A wanted 0xFF matches any field; otherwise the values must be equal.
bool fieldMatches(uint8_t want, uint8_t have) { return want == kAny || want == have; }

// Runs on the worker thread, sharing ownership of the worker. Each round checks stop under the
// mutex, drains the whole queue into the callbacks, then yields and finally sleeps. Stop is seen
// only between rounds, so items still queued when it stops are never called.
void asyncWork(std::shared_ptr<StreamWorker> w) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      if (w->stop) return;
    }
    asyncPacket item;
    bool any = false;
    while (w->queue.pop(item)) {
      any = true;
      if (item.callback) {
        try {
          (*item.callback)(&item.packet, item.reference);
        } catch (...) {
          // A throwing callback must not end the worker for every other subscriber.
        }
      }
      // Resetting releases the callback's shared pointer at once rather than holding it until the
      // next pop.
      item = asyncPacket();
    }
    if (any) continue;
    // A short while of yielding before sleeping: a stream that pauses only briefly finds the
    // worker awake, rather than filling the queue while it is being woken.
    for (int i = 0; i < kWorkerYields && w->queue.empty(); ++i) std::this_thread::yield();
    if (!w->queue.empty()) continue;
    std::unique_lock<std::mutex> lock(w->mutex);
    // Pairs with queueAsyncCallback, which pushes first and then reads `sleeping`. Either the
    // queue check below sees the item, or the producer sees the flag and notifies under this
    // mutex. The bounded wait covers the remaining window.
    w->sleeping.store(true);  // seen by a producer that pushes after our check of the queue
    if (w->queue.empty() && !w->stop) w->wake.wait_for(lock, kWorkerIdleWait);
    w->sleeping.store(false);
  }
}

}  // namespace

// Bits 0–7 hold index, 8–15 option, 16–23 command, 24–31 module and 32–39 subindex. For example,
// module 2, command 93, option 1, index 5, subindex 0xFF gives 0xFF025D0105.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
  return uint64_t(index) | uint64_t(option) << 8 | uint64_t(command) << 16 | uint64_t(module) << 24 |
         uint64_t(subindex) << 32;
}

// Reverses createStreamKey's shifts; an element outside the enum yields 0.
uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
  switch (element) {
    case KEY_MODULE: return uint8_t(key >> 24);
    case KEY_COMMAND: return uint8_t(key >> 16);
    case KEY_OPTION: return uint8_t(key >> 8);
    case KEY_INDEX: return uint8_t(key);
    case KEY_SUBINDEX: return uint8_t(key >> 32);
  }
  return 0;
}

bool Link::isStreamPacket(const qPacket* packet) { return qUEI_isStreamPacket(packet); }
bool Link::isStreamSample(const qPacket* packet) { return qUEI_IsStreamSample(packet); }
// The caller's type gets t, which stays 0 unless the call set it.
bool Link::getStreamPacketType(const qPacket* packet, uint8_t* type) {
  uint8_t t = 0;
  bool ok = qUEI_GetStreamPacketType(packet, &t);
  if (type != nullptr) *type = t;
  return ok;
}
bool Link::isSubindexType(uint8_t type) { return type >= STREAM_SUBINDEX_BYTE && type <= STREAM_SUBINDEX_INT; }
qErr Link::getStreamSample(const qPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  return qUEI_GetStreamSample(packet, timestamp, value, subindex);
}
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high != nullptr) *high = uint32_t(timestamp >> 32);
  if (low != nullptr) *low = uint32_t(timestamp);
}

// A wanted 0xFF matches every key. A stored 0xFF field matches only a wanted 0xFF, since
// fieldMatches compares equal values. Pass lock = false when streamMutex is already held. The keys
// come back as a vector, so callers may erase them from the map afterwards.
std::vector<uint64_t> Link::impl::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                         uint8_t index, uint8_t subindex, bool lock) const {
  std::unique_lock<std::mutex> guard(streamMutex, std::defer_lock);
  if (lock) guard.lock();
  std::vector<uint64_t> keys;
  for (const auto& e : streams) {
    uint64_t k = e.first;
    if (fieldMatches(module, getStreamKeyElement(k, KEY_MODULE)) &&
        fieldMatches(command, getStreamKeyElement(k, KEY_COMMAND)) &&
        fieldMatches(option, getStreamKeyElement(k, KEY_OPTION)) &&
        fieldMatches(index, getStreamKeyElement(k, KEY_INDEX)) &&
        fieldMatches(subindex, getStreamKeyElement(k, KEY_SUBINDEX)))
      keys.push_back(k);
  }
  return keys;
}

// The lock argument is ignored; the mutex is always taken here.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool /*lock*/) const {
  // The receive thread changes the map at any time: a caller outside the library always reads it
  // under the stream mutex.
  return pImpl->filterActiveStreamKeys(module, command, option, index, subindex, true);
}

// Called from takeStreamPacket with streamMutex held, which is the guard the header names for
// asyncWorker. Entries without a callback are skipped, as is every entry while no worker runs.
// Sharing the callback pointer avoids copying its closure, while the packet is copied whole. A
// full queue drops the item and counts it.
void Link::impl::queueAsyncCallback(const StreamEntry& entry, const qPacket* packet) {
  if (!entry.callback) return;
  StreamWorker* w = asyncWorker.get();
  if (w == nullptr) return;
  asyncPacket item;
  item.callback = entry.callback;
  item.reference = entry.reference;
  item.packet = *packet;
  if (!w->queue.emplace(std::move(item))) {
    streamDrops.fetch_add(1);
    return;
  }
  // Notifying under the worker's mutex keeps the signal from landing between the worker's last
  // queue check and its wait.
  if (w->sleeping.load()) {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->wake.notify_one();
  }
}

namespace {

qStreamDispatch& sDispatch() {
  return qLibraryContext::standard().streamDispatch.get([] { return new qStreamDispatch; });
}

}  // namespace

// Installed for each engine link with the link id as reference. Non-stream packets return 0.
// Stream packets return 1 whether or not a Link took them, and one nobody took is counted on the
// first attached Link.
uint8_t Link::impl::linkStreamFilter(const qPacket* packet, void* ref) {
  if (!qUEI_isStreamPacket(packet)) return 0;
  const uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(ref));
  qStreamDispatch& dispatch = sDispatch();
  std::lock_guard<std::mutex> lock(dispatch.dispatchMutex);
  auto it = dispatch.links.find(id);
  if (it == dispatch.links.end() || it->second.empty()) return 1;
  bool taken = false;
  // The call comes before `|| taken`, so every attached Link gets the packet even after one has
  // taken it.
  for (Link::impl* l : it->second) taken = l->takeStreamPacket(packet) || taken;
  if (!taken) it->second.front()->streamUnmatched.fetch_add(1);
  return 1;
}

// Adding this Link to the list before installing lets the first packet after installation find it.
// Repeated calls return early while filterInstalled is set. A failed install removes the Link
// again and drops an emptied list.
qErr Link::impl::attachStreamFilter(uint32_t id) {
  qStreamDispatch& dispatch = sDispatch();
  std::lock_guard<std::mutex> install(dispatch.installMutex);
  if (filterInstalled.load()) return qErrNone;
  {
    std::lock_guard<std::mutex> lock(dispatch.dispatchMutex);
    dispatch.links[id].push_back(this);
  }
  qErr err = qLink_InstallUserPacketFilter(id, linkStreamFilter, reinterpret_cast<void*>(uintptr_t(id)));
  if (err != qErrNone) {
    std::lock_guard<std::mutex> lock(dispatch.dispatchMutex);
    auto& v = dispatch.links[id];
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    if (v.empty()) dispatch.links.erase(id);
    return err;
  }
  filterInstalled.store(true);
  return qErrNone;
}

// Only the last Link leaving an engine link uninstalls its filter, so Links still sharing it keep
// receiving. Uninstalling happens outside dispatchMutex because installing waits for a running
// filter call, which may be blocked on that same mutex.
void Link::impl::detachStreamFilter(uint32_t id) {
  qStreamDispatch& dispatch = sDispatch();
  std::lock_guard<std::mutex> install(dispatch.installMutex);
  if (!filterInstalled.exchange(false)) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(dispatch.dispatchMutex);
    auto it = dispatch.links.find(id);
    if (it == dispatch.links.end()) return;
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    last = v.empty();
    if (last) dispatch.links.erase(it);
  }
  if (last) qLink_InstallUserPacketFilter(id, nullptr, nullptr);
}

// Runs on the filter's thread. The key is built from the packet: address as module, data[0] as
// command, the low 6 bits of data[1] as option, the masked index, and data[4] as subindex only for
// subindex types. An exact entry gets its callback queued and, for samples, its cached value. Then
// each generic mask tries the key with those fields made 0xFF. A subscription stored with subindex
// 0xFF matches a packet of subindex 3 through the mask 0xFF00000000.
bool Link::impl::takeStreamPacket(const qPacket* packet) {
  uint8_t type = 0;
  qUEI_GetStreamPacketType(packet, &type);
  uint8_t subindex = isSubindexType(type) ? packet->data[4] : 0;
  uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & 0x3F,
                                 packet->data[2] & kUEIIndexMask, subindex);
  uint32_t value = 0;
  bool sample = qUEI_GetStreamSample(packet, nullptr, &value, nullptr) == qErrNone;

  std::lock_guard<std::mutex> lock(streamMutex);
  bool exact = false;
  bool wildcard = false;
  auto it = streams.find(key);
  if (it != streams.end()) {
    exact = true;
    queueAsyncCallback(it->second, packet);
    if (sample) {
      it->second.value = value;
      it->second.fresh = true;
    }
  }
  for (uint64_t mask : kGenericKeyMasks) {
    if ((key | mask) == key) continue;  // the packet already holds 0xFF there: the exact key
    auto w = streams.find(key | mask);
    if (w == streams.end()) continue;
    wildcard = true;
    queueAsyncCallback(w->second, packet);
  }
  // A sample seen only through a wildcard gets its own cache entry without a callback. Later
  // packets update that entry as an exact match and still reach wildcard callbacks.
  if (!exact && wildcard && sample) {
    StreamEntry e;
    e.key = key;
    e.fresh = true;
    e.value = value;
    streams.emplace(key, e);
  }
  return exact || wildcard;
}

// workerLifeMutex orders this against stopWorker. streamMutex is held only while reading and
// setting asyncWorker, so the thread starts outside it. The thread keeps its own shared pointer.
// If it fails to start, no worker is stored; callbacks are then skipped, but cached values still
// update.
void Link::impl::startWorker() {
  std::lock_guard<std::mutex> life(workerLifeMutex);
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (asyncWorker) return;
  }
  auto w = std::make_shared<StreamWorker>();
  if (!w->thread.start([w] { asyncWork(w); })) return;
  std::lock_guard<std::mutex> lock(streamMutex);
  asyncWorker = w;
}

// Taking the worker out under streamMutex stops the filter from queuing to it before it is told to
// stop. A thread cannot join itself, so a stop issued from one of its callbacks parks the worker
// in retiredWorkers.
void Link::impl::stopWorker() {
  std::lock_guard<std::mutex> life(workerLifeMutex);
  std::shared_ptr<StreamWorker> w;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    w.swap(asyncWorker);
  }
  if (!w) return;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->stop = true;
    w->wake.notify_one();
  }
  if (w->thread.isCurrent()) {
    // Stopped from one of its own callbacks: it ends when the callback returns.
    retiredWorkers.push_back(w);
  } else {
    w->thread.join();
  }
}

// Joins every retired worker except one running the caller's own callback, which stays for a later
// call.
void Link::impl::joinRetiredWorkers() {
  std::lock_guard<std::mutex> life(workerLifeMutex);
  for (auto it = retiredWorkers.begin(); it != retiredWorkers.end();) {
    if ((*it)->thread.isCurrent()) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = retiredWorkers.erase(it);
  }
}

// Needs an engine link, otherwise qErrConnection. Enabling first joins workers retired by earlier
// stops. Disabling detaches first, so no further takeStreamPacket call reaches this Link. Then it
// clears every entry, including cached values, and stops the worker.
qErr Link::impl::installStreamFilter(bool enable) {
  uint32_t id = linkId.load();
  if (id == 0) return qErrConnection;
  if (enable) {
    joinRetiredWorkers();
    startWorker();
    return attachStreamFilter(id);
  }
  qErr err = qErrNone;
  detachStreamFilter(id);
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    streams.clear();
  }
  stopWorker();
  return err;
}

// Enabling adds or replaces the entry for the key, including its callback. Disabling erases every
// entry matching the fields, which includes cached entries of received packets. The filter follows
// whether the map is now empty. Then the enable or disable request is sent and its acknowledgement
// awaited. Any failure erases the matching entries and disables the filter once none remain.
qErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* reference) {
  if ((module & 1) != 0 || module == kAny) return qErrParam;
  const uint64_t key = createStreamKey(module, command, option, index, kAny);
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(pImpl->streamMutex);
    if (enable) {
      StreamEntry& e = pImpl->streams[key];
      e.key = key;
      e.callback = callback ? std::make_shared<const StreamCallback>(std::move(callback)) : nullptr;
      e.reference = reference;
    } else {
      for (uint64_t k : pImpl->filterActiveStreamKeys(module, command, option, index, kAny, false))
        pImpl->streams.erase(k);
    }
    empty = pImpl->streams.empty();
  }
  qErr err = pImpl->installStreamFilter(!empty);

  if (err == qErrNone) {
    uei request{};
    request.module = module;
    request.command = kStreamCommand;
    uint8_t code = enable ? kStreamEnableOption : kStreamDisableOption;
    request.option = uint8_t(kUEIOptionSet | code);
    request.specifier = kUEISpecifierHost;
    request.type = ueiTypeInt;
    // Only the low 32 bits go out (module, command, option and index); the subindex is not sent.
    request.value.intValue = uint32_t(key);
    err = sendUEI(request);
    if (err == qErrNone) {
      uei reply{};
      reply.module = module;
      reply.command = kStreamCommand;
      reply.option = uint8_t(kUEIOptionSet | kUEIOptionAck | code);
      reply.specifier = 0;
      err = receiveUEI(module, kStreamCommand, reply.option, 0, &reply);
      // An error-flagged acknowledgement carries the module's code in its byte value.
      if (err == qErrNone && (reply.specifier & kUEISpecifierError)) err = qErr(reply.value.byteValue);
    }
  }
  if (err != qErrNone) {
    bool nowEmpty = false;
    {
      std::lock_guard<std::mutex> lock(pImpl->streamMutex);
      for (uint64_t k : pImpl->filterActiveStreamKeys(module, command, option, index, kAny, false))
        pImpl->streams.erase(k);
      nowEmpty = pImpl->streams.empty();
    }
    if (nowEmpty && pImpl->linkId.load() != 0) pImpl->installStreamFilter(false);
  }
  return err;
}

// Without a callback, only cached values result, through entries created on wildcard matches.
qErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, command, option, index, enable, StreamCallback(), nullptr);
}

// Asks for the enable option's state; the reply must carry a byte.
qErr Link::isLinkStreaming(uint8_t module, uint8_t* status) {
  if (status == nullptr) return qErrParam;
  uei request{};
  request.module = module;
  request.command = kStreamCommand;
  request.option = uint8_t(kUEIOptionGet | kStreamEnableOption);
  request.specifier = kUEISpecifierHost;
  request.type = ueiTypeVoid;
  qErr err = sendUEI(request);
  if (err != qErrNone) return err;
  uei reply{};
  reply.module = module;
  reply.command = kStreamCommand;
  reply.option = kStreamEnableOption;
  reply.type = ueiTypeVoid;
  err = receiveUEI(module, kStreamCommand, kStreamEnableOption, 0, &reply);
  if (err != qErrNone) return err;
  if (reply.specifier & kUEISpecifierError) return qErr(reply.value.byteValue);
  if (reply.type != ueiTypeByte) return qErrSize;
  *status = reply.value.byteValue;
  return qErrNone;
}

// Needs the exact key, subindex included. A value is written even when stale. Reading clears
// `fresh`, so a second read without a new sample returns qErrStreamStale. A bare subscription
// entry gives value 0 and qErrStreamStale.
qErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
  std::lock_guard<std::mutex> lock(pImpl->streamMutex);
  auto it = pImpl->streams.find(createStreamKey(module, command, option, index, subindex));
  if (it == pImpl->streams.end()) return qErrNotFound;
  if (value != nullptr) *value = it->second.value;
  if (!it->second.fresh) return qErrStreamStale;
  it->second.fresh = false;
  return qErrNone;
}

// Reports only entries without any 0xFF field, i.e. received cache entries, since subscriptions
// hold a 0xFF subindex. When more match than fit, the first `capacity` entries and *count are
// written and qErrSize is returned.
qErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (!isConnected()) return qErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return qErrParam;
  std::lock_guard<std::mutex> lock(pImpl->streamMutex);
  *count = 0;
  for (uint64_t k : pImpl->filterActiveStreamKeys(module, command, option, index, subindex, false)) {
    bool received = true;
    for (int e = KEY_MODULE; e <= KEY_SUBINDEX; ++e)
      if (getStreamKeyElement(k, STREAM_KEY(e)) == kAny) received = false;
    if (!received) continue;
    if (*count >= capacity) return qErrSize;
    entries[*count].key = k;
    entries[*count].value = pImpl->streams[k].value;
    ++*count;
  }
  return qErrNone;
}

// Items dropped on a full callback queue, and stream packets that no attached Link took.
uint64_t Link::getStreamDropCount() const { return pImpl->streamDrops.load(); }
uint64_t Link::getStreamUnmatchedCount() const { return pImpl->streamUnmatched.load(); }

}  // namespace Corvantis
}  // namespace Quorvan

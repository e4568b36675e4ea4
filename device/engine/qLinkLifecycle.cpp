// Link engine: initialisation, start, stop, synchronisation, reset and the final destroy of a
// link. Start, stop, reset and the final destroy run under the record's lifeMutex.
#include <atomic>
#include <memory>
#include <new>

#include "qLinkEngine.h"
#include "device/common/qTime.h"
#include "corvantis/qTrace.h"

namespace qlink {
namespace {

// Used as the shared_ptr deleter, so the stream is destroyed only when the last holder lets go:
// the record or a pipe thread's context, whichever ends last.
void sStreamDeleter(qStream* stream) { qStream_Destroy(&stream); }

// A null stream stays an empty pointer, which is what the `!rec->stream` test in sStartLocked
// reads as "no transport".
std::shared_ptr<qStream> sOwnStream(qStream* stream) {
  if (stream == nullptr) return nullptr;
  return std::shared_ptr<qStream>(stream, sStreamDeleter);
}

// Makes the running threads end: waits a bounded time, then leaves a thread that is still busy
// (stuck in its transport) to end on its own; it holds its own references to what it uses.
qErr sEndThreads(qLinkRecord* rec) {
  {
    // Clearing running and bumping the generation under waitMutex means a waiter that checks its
    // predicate under that mutex cannot miss the change. Any thread whose context carries the old
    // generation then fails alive().
    std::lock_guard<std::mutex> lock(rec->waitMutex);
    rec->running = 0;
    rec->generation.fetch_add(1);
  }
  rec->waitCv.notify_all();
  qStream_Interrupt(rec->stream.get());  // a read waiting for the module ends now
  // The result is not used: the loop below reads each done flag itself and decides per thread.
  sWaitFor(rec, kStopJoinMs, [rec] { return rec->inDone.load() && rec->outDone.load(); });
  qErr result = qErrNone;
  struct {
    qBackgroundThread* thread;
    std::atomic<bool>* done;
  } threads[] = {{&rec->inThread, &rec->inDone}, {&rec->outThread, &rec->outDone}};
  // A thread that was never started (not held) is skipped. A thread is joined only when it has
  // reported done and is not the calling thread, since a thread cannot wait for its own end. Every
  // other thread is detached and makes the result qErrUnknown.
  for (auto& t : threads) {
    if (!t.thread->held()) continue;
    if (t.done->load() && !t.thread->isCurrent()) {
      t.thread->join();
    } else {
      qTrace(kTraceLink, " qLink_Stop(%d) a pipe thread did not end in time\n", static_cast<int>(rec->id));
      t.thread->detach();
      result = qErrUnknown;
    }
  }
  // Cleared so that nothing reads as up until a new start's threads report in.
  rec->inRunning = 0;
  rec->outRunning = 0;
  return result;
}

}  // namespace

// Builds a one-byte packet at kLinkRouteAddress. It returns qErrMemory when the packet cannot be
// made, and otherwise whatever the put on the outbound FIFO returns.
qErr sForceRoute(qLinkRecord* rec, uint8_t value) {
  qTrace(kTraceLink, " qLink_ForceRoute(%d)\n", static_cast<int>(rec->id));
  qPacketPtr route(qPacket_CreateWithData(kLinkRouteAddress, 1, &value));
  if (route == nullptr) return qErrMemory;
  return qPacketFifo_Put(rec->outFifo.load(), route.get());
}

// Stopping twice is harmless: a link already stopping or stopped, or one with no thread handle
// held, returns qErrNone at once.
qErr sStopLocked(qLinkRecord* rec) {
  qTrace(kTraceLink, " qLink_Stop(%d)\n", static_cast<int>(rec->id));
  uint32_t status = rec->status.load();
  if (status == LINK_STOPPING || status == LINK_STOPPED) return qErrNone;
  if (!rec->inThread.held() && !rec->outThread.held()) return qErrNone;  // nothing runs
  sSetStatus(rec, LINK_STOPPING);
  qErr result = qErrNone;
  // Route control 0 is queued only when both threads are held, since the out-pipe thread is the
  // one that takes packets off the outbound FIFO. A failure to end the threads replaces any route
  // error in the result.
  if (rec->inThread.held() && rec->outThread.held()) result = sForceRoute(rec, 0);
  qErr ended = sEndThreads(rec);
  if (ended != qErrNone) result = ended;
  rec->heartbeatState = 0;
  sSetStatus(rec, LINK_STOPPED);
  return result;
}

// Returns qErrParam for an invalid or removed record and qErrNone when already running, so a
// second start never makes a second pair of threads. A link without a stream cannot start.
qErr sStartLocked(const qLinkEntryRef& entry) {
  qLinkRecord* rec = sRecord(entry);
  if (rec == nullptr || rec->removed) return qErrParam;
  qTrace(kTraceLink, " qLink_Start(%d)\n", static_cast<int>(rec->id));
  if (rec->running.load() != 0) return qErrNone;
  if (!rec->stream) return qErrParam;

  uint32_t generation;
  {
    std::lock_guard<std::mutex> lock(rec->waitMutex);
    rec->running = 1;
    // Each start takes the next generation, for example 4 becomes 5. A thread left over from
    // generation 4 then sees the mismatch in alive() and ends.
    generation = rec->generation.fetch_add(1) + 1;
    rec->inDone = false;
    rec->outDone = false;
  }
  sSetStatus(rec, LINK_STARTING);
  rec->heartbeatState = 0;
  rec->inRunning = 0;
  rec->outRunning = 0;

  // Each thread gets its own context holding the entry and a share of the stream, so a thread left
  // running keeps both alive after teardown. If the thread could not be started, the context was
  // never handed over and is deleted here.
  auto* inContext = new (std::nothrow) PipeContext{entry, rec->stream, generation, rec->inFifo.load(), rec->outFifo.load()};
  if (inContext == nullptr || !rec->inThread.start([inContext] { sInPipeProcess(inContext); })) {
    delete inContext;
    // Both done flags are set so sEndThreads does not wait its full 3000 ms for threads that never
    // started.
    rec->inDone = true;
    rec->outDone = true;
    sEndThreads(rec);
    sSetStatus(rec, LINK_STOPPED);
    return qErrResource;
  }
  auto* outContext = new (std::nothrow) PipeContext{entry, rec->stream, generation, rec->inFifo.load(), rec->outFifo.load()};
  if (outContext == nullptr || !rec->outThread.start([outContext] { sOutPipeProcess(outContext); })) {
    delete outContext;
    // Only outDone is set: the in-pipe thread is running, so sEndThreads waits for it to end.
    rec->outDone = true;
    sEndThreads(rec);
    sSetStatus(rec, LINK_STOPPED);
    return qErrResource;
  }
  // Waits up to 2000 ms for both threads to report running. On a time-out it returns
  // qErrIndexRange, and the threads and the running flag stay as they are.
  bool up = sWaitFor(rec, kStartWaitMs, [rec] { return rec->inRunning.load() && rec->outRunning.load(); });
  if (!up) return qErrIndexRange;
  // Route control 1 is queued only once both threads are up.
  return sForceRoute(rec, 1);
}

// Initialises the record around the stream, which it owns from here on.
uint32_t sInit(const qLinkEntryRef& entry, qStream* stream) {
  // The stream's ownership passes on every path, so it is destroyed when there is no record to
  // take it.
  qLinkRecord* rec = entry ? entry->linkRecord : nullptr;
  if (rec == nullptr) {
    if (stream != nullptr) qStream_Destroy(&stream);
    return 0;
  }
  qTrace(kTraceLink, "qLink_Init(%d, %p)\n", static_cast<int>(entry->id), static_cast<void*>(stream));
  rec->running = 0;
  rec->stream = sOwnStream(stream);
  rec->status = stream != nullptr ? LINK_STOPPED : LINK_NO_STREAM;
  // Drops any thread handle left from an earlier start without waiting for it. Such a thread ends
  // through the generation check.
  rec->inThread.detach();
  rec->outThread.detach();
  // Each init gives the link new FIFOs, so packets queued before are no longer reachable through
  // the record.
  rec->inFifo.reset(qPacketFifo_Create());
  rec->outFifo.reset(qPacketFifo_Create());
  rec->inRunning = 0;
  rec->outRunning = 0;
  rec->heartbeatState = 0;
  rec->syncState = kSyncStateDone;
  {
    // The packet-log pointer is changed only under logPtrMutex.
    std::lock_guard<std::mutex> lock(rec->logPtrMutex);
    rec->packetLog.reset();
    rec->logAttached = false;
    rec->logSize = 0;
  }
  rec->pooled = 0;
  // The filter is cleared only when its mutex exists and can be locked.
  if (rec->userFilterMutex != nullptr && qMutex_Lock(rec->userFilterMutex) == qErrNone) {
    rec->userFilter = nullptr;
    rec->userFilterRef = nullptr;
    rec->userFlush = nullptr;
    qMutex_Unlock(rec->userFilterMutex);
  }
  // check is set after the fields, so sRecord accepts the record only once it is filled in.
  // sNotify then wakes any waiter.
  rec->check = kLinkRecordCheck;
  sNotify(rec);
  // Returns 0 when either FIFO or the filter mutex is missing, even though check is already set.
  // Callers such as sResetLocked treat 0 as failure.
  if (rec->inFifo.load() == 0 || rec->outFifo.load() == 0 || rec->userFilterMutex == nullptr) return 0;
  return entry->id;
}

// *stream is cleared first so the caller sees null on every failure. A success that yields no
// stream counts as qErrResource. A failure that still produced a stream has that stream destroyed.
qErr sOpenStream(const qLinkEntry& entry, qStream** stream) {
  *stream = nullptr;
  if (entry.open.open == nullptr) return qErrParam;
  qErr err = entry.open.open(entry.open, stream);
  if (err == qErrNone && *stream == nullptr) err = qErrResource;
  if (err != qErrNone && *stream != nullptr) qStream_Destroy(stream);
  return err;
}

qErr sResetLocked(const qLinkEntryRef& entry) {
  qLinkRecord* rec = entry->linkRecord;
  // The stop result is ignored. The old FIFOs and stream are released before any new transport is
  // opened.
  sStopLocked(rec);
  rec->inFifo.reset();
  rec->outFifo.reset();
  rec->stream.reset();

  qStream* stream = nullptr;
  qErr err = qErrParam;
  // Up to 20 attempts, 100 ms apart, so roughly 2 s plus the open times. A missing open step ends
  // the loop at once, with err still qErrParam.
  for (uint32_t attempt = 0; attempt < kResetAttempts; ++attempt) {
    if (entry->open.open == nullptr) {
      qTrace(kTraceLink, " recreate invalid stream type");
      break;
    }
    err = sOpenStream(*entry, &stream);
    if (err == qErrNone && stream != nullptr) break;
    // sOpenStream has already destroyed a stream from a failed attempt.
    stream = nullptr;
    qTime_MSSleep(kResetRetryMs);
  }
  if (stream == nullptr) {
    qTrace(kTraceLink, " ERROR - could not recreate stream: %d\n", static_cast<int>(err));
    // err is never qErrNone here in practice, but qErrConnection keeps a failure from ever being
    // reported as success.
    sInit(entry, nullptr);  // a link without a transport: status LINK_NO_STREAM, not started
    return err != qErrNone ? err : qErrConnection;
  }
  // Init must give back the entry's own id, since 0 means a FIFO or the mutex is missing.
  if (sInit(entry, stream) != entry->id) return qErrResource;
  return sStartLocked(entry);
}

// The flush is kept only together with a filter. Installing waits on userFilterMutex, which
// qLink_DeliverPackets holds for a whole batch, so a new filter takes over between batches.
qErr sInstallFilter(qLinkRecord* rec, qLinkUserPacketFilter filter, void* ref, qLinkUserFlush flush) {
  qErr err = qMutex_Lock(rec->userFilterMutex);
  if (err != qErrNone) return err;
  rec->userFilter = filter;
  rec->userFilterRef = ref;
  rec->userFlush = filter != nullptr ? flush : nullptr;
  qMutex_Unlock(rec->userFilterMutex);
  return qErrNone;
}

// The filter is removed first so no user callback runs during teardown. removed is set under
// lifeMutex so later start, init and reset calls refuse the link. The server is torn down after
// the stop, and the served link is released after that.
void sTearDown(const qLinkEntryRef& entry) {
  qLinkRecord* rec = entry->linkRecord;
  if (rec != nullptr) {
    if (rec->userFilterMutex != nullptr) sInstallFilter(rec, nullptr, nullptr);
    std::lock_guard<std::mutex> life(rec->lifeMutex);
    rec->removed = true;
    if (rec->check.load() == kLinkRecordCheck) sStopLocked(rec);
  }
  if (entry->server != nullptr && entry->serverTeardown != nullptr) entry->serverTeardown(&entry->server);
  if (entry->servedLinkId != 0) {
    uint32_t served = entry->servedLinkId;
    // Cleared before the destroy, so the served link is released only once from this entry.
    entry->servedLinkId = 0;
    qLink_Destroy(&served);
  }
  if (rec != nullptr) {
    std::lock_guard<std::mutex> life(rec->lifeMutex);
    rec->inFifo.reset();
    rec->outFifo.reset();
    rec->stream.reset();  // a pipe thread left running keeps the stream until it ends
    {
      std::lock_guard<std::mutex> lock(rec->logPtrMutex);
      rec->packetLog.reset();
      rec->logAttached = false;
    }
    // With check at 0, sRecord returns null for anyone still holding the entry.
    rec->check = 0;
  }
}

}  // namespace qlink

using namespace qlink;

// The caller's id is zeroed first. An unknown id gives qErrParam. While other holders remain,
// sReleaseEntry hands back no entry and only the count is traced; the last holder gets the entry
// and tears it down.
qErr qLink_Destroy(uint32_t* idPtr) {
  if (idPtr == nullptr) return qErrParam;
  uint32_t id = *idPtr;
  *idPtr = 0;
  qTrace(kTraceLink, "qLink_Destroy(%d)\n", static_cast<int>(id));
  bool found = false;
  int16_t remaining = 0;
  qLinkEntryRef entry = sReleaseEntry(id, &found, &remaining);
  if (!found) return qErrParam;
  if (!entry) {
    qTrace(kTraceLink, "qLink_Destroy use_count: %d\n", static_cast<int>(remaining));
    return qErrNone;
  }
  sTearDown(entry);
  return qErrNone;
}

// Refuses a removed or running link. The stream is destroyed on each refusal, since the call owns
// it either way.
uint32_t qLink_Init(uint32_t id, qStream* stream) {
  qLinkEntryRef entry = sAcquireEntry(id);
  if (!entry || entry->linkRecord == nullptr) {
    if (stream != nullptr) qStream_Destroy(&stream);
    return 0;
  }
  std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
  if (entry->linkRecord->removed || entry->linkRecord->running.load() != 0) {
    if (stream != nullptr) qStream_Destroy(&stream);
    return 0;
  }
  return sInit(entry, stream);
}

qErr qLink_Start(uint32_t id) {
  qLinkEntryRef entry = sAcquireEntry(id);
  if (!entry || entry->linkRecord == nullptr) return qErrParam;
  std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
  return sStartLocked(entry);
}

qErr qLink_Stop(qLinkRecord* record) {
  // check is tested before lifeMutex is taken, so an invalid record is never locked.
  if (record == nullptr || record->check.load() != kLinkRecordCheck) return qErrParam;
  std::lock_guard<std::mutex> life(record->lifeMutex);
  return sStopLocked(record);
}

qErr qLink_Sync(uint32_t id) {
  qTrace(kTraceLink, " qLink_Sync(%d)\n", static_cast<int>(id));
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  // Status goes to LINK_SYNCING; the wait below is for it to read LINK_RUNNING again.
  sSetStatus(rec, LINK_SYNCING);
  // The in-pipe thread starts the sync bursts when a read comes back empty: a read waiting for
  // the (silent) module ends now instead of at its time-out.
  std::shared_ptr<qStream> stream;
  {
    // The stream is copied under lifeMutex, so a concurrent reset cannot release it while it is
    // being interrupted.
    std::lock_guard<std::mutex> life(rec->lifeMutex);
    stream = rec->stream;
  }
  qStream_Interrupt(stream.get());
  bool synced = sWaitFor(rec, kSyncWaitMs, [rec] { return rec->status.load() == LINK_RUNNING; });
  // Both FIFOs are drained whether or not sync succeeded. The 100 ms pause lets late answers
  // arrive so they are discarded with the inbound FIFO too.
  qPacketFifo_DrainPackets(rec->outFifo.load(), sAcceptAll, nullptr);
  qTime_MSSleep(kSyncSettleMs);
  qPacketFifo_DrainPackets(rec->inFifo.load(), sAcceptAll, nullptr);
  return synced ? qErrNone : qErrNotReady;
}

// Returns qErrNotFound for an absent id, but qErrParam when the entry exists and its record is
// invalid.
qErr qLink_ForceRoute(uint32_t id, uint8_t value) {
  qLinkEntryRef entry = sAcquireEntry(id);
  if (!entry) return qErrNotFound;
  qLinkRecord* rec = sRecord(entry);
  if (rec == nullptr) return qErrParam;
  return sForceRoute(rec, value);
}

qErr qLink_ResetLink(qLinkEntry* raw) {
  if (raw == nullptr) return qErrParam;
  // The entry is looked up again by id, so the call holds its own reference for the whole reset.
  qLinkEntryRef entry = sAcquireEntry(raw->id);
  if (!entry || entry->linkRecord == nullptr) return qErrParam;
  std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
  if (entry->linkRecord->removed) return qErrParam;
  return sResetLocked(entry);
}

qErr qLink_Reset(uint32_t id) {
  qTrace(kTraceLink, "qLink_Reset(%d)\n", static_cast<int>(id));
  qLinkEntryRef entry = sAcquireEntry(id);
  if (!entry) return qErrParam;
  return qLink_ResetLink(entry.get());
}

// An absent entry or record reads as LINK_NO_STREAM.
uint32_t qLink_GetStatus(uint32_t id) {
  qLinkEntryRef entry = sAcquireEntry(id);
  if (!entry || entry->linkRecord == nullptr) return LINK_NO_STREAM;
  return entry->linkRecord->status.load();
}

qErr qLink_AttachServer(uint32_t id, qServer* server, qLinkServerTeardown teardown) {
  if (server == nullptr || teardown == nullptr) return qErrParam;
  return sSetServer(id, server, teardown, nullptr);
}

// The server is passed only for comparison: it is detached when it is the one attached.
qErr qLink_DetachServer(uint32_t id, const qServer* server) { return sSetServer(id, nullptr, nullptr, server); }

qErr qLink_GetIdentity(uint32_t id, uint32_t* serialNumber, uint32_t* type) {
  qLinkEntryRef entry = sAcquireEntry(id);
  if (!entry) return qErrParam;
  if (serialNumber != nullptr) *serialNumber = entry->ident0;
  if (type != nullptr) *type = entry->type;
  return qErrNone;
}

qErr qLink_SetServedLink(uint32_t id, uint32_t servedLinkId) { return sSetServedLink(id, servedLinkId); }

qErr qLink_Retain(uint32_t id) { return sRetainEntry(id) ? qErrNone : qErrParam; }

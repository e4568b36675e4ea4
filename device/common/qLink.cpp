// Link engine: link lifecycle, the in-pipe and out-pipe threads, synchronisation, heartbeats,
// route control and the per-link packet debug log.
#include "qLink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "qLinkSpec.h"
#include "qSerialStream.h"
#include "qSocketStream.h"
#include "qTime.h"
#include "qUSBStream.h"
#include "qTrace.h"

// The sharing server is linked in only by programs that attach one to a device link.
qErr qServer_Destroy(qServer** server) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest wait in a start for both pipe threads to report that they run; after it the start gives
// up with an error.
constexpr uint32_t kStartWaitMs = 2000;      // pipe threads must be up by then
constexpr uint32_t kSyncWaitMs = 2000;       // qLink_Sync gives up after this
constexpr uint32_t kSyncSettleMs = 100;      // after qLink_Sync, before the inbound FIFO is emptied
constexpr uint32_t kStopJoinMs = 3000;       // longest wait for the pipe threads to end
constexpr uint32_t kOutWaitSliceMs = 100;    // out-pipe wait on the FIFO between checks for stop
constexpr uint32_t kFlushBudgetMs = 1000;    // writing what is left on the FIFO at stop
// While the module stays silent, sync bursts go out at most once per this interval.
constexpr auto kSyncRepeat = milliseconds(100);  // least interval of bursts while the module is silent
constexpr uint32_t kIoErrorPauseMs = 100;    // after a failed read
constexpr uint32_t kIdlePauseMaxMs = 10;     // longest pause after a transport that never waits
// Two "not ready" results closer together than this mean the transport returned without waiting,
// which starts the in-pipe back-off.
constexpr auto kInstantRead = milliseconds(1);   // "not ready" again sooner: the read did not wait
constexpr uint32_t kModuleQueryMs = 1000;
// A reset tries to reopen the transport this many times, kResetRetryMs apart, so about two seconds
// of sleeps plus the time of the opens.
constexpr uint32_t kResetAttempts = 20;
constexpr uint32_t kResetRetryMs = 100;
// A user's put beyond this many queued packets waits for the out-pipe thread: the FIFO would
// drop its whole backlog past its bound. The rest is room for the engine's own packets.
constexpr size_t kOutQueueUserLimit = kPacketFifoMaxPackets - 64;
constexpr uint32_t kPutRoomWaitMs = 1000;

// State shared by a pipe thread with nobody else: its own references to the entry and the
// stream, and the FIFOs and generation of the start that made it.
struct PipeContext {
  // The thread's own entry reference and stream share keep both alive after teardown drops the
  // record's copies, so a detached thread never touches freed memory.
  qLinkEntryRef entry;
  std::shared_ptr<qStream> stream;
  // The start's generation; stop increments the record's value, so a thread from an earlier start
  // stays dead even after a new start sets running to 1 again.
  uint32_t generation;
  qPacketFifoId inFifo;
  qPacketFifoId outFifo;

  qLinkRecord* rec() const { return entry->linkRecord; }
  // True only while the link runs and no stop or restart has happened since this thread's start.
  bool alive() const { return rec()->running.load() != 0 && rec()->generation.load() == generation; }
};

// In-pipe thread state.
struct InPipe {
  // Owned by the in-pipe thread; null when its allocation failed, which ends the thread at once.
  qPacket* rx = nullptr;         // packet being assembled
  bool burstSent = false;
  Clock::time_point lastBurst;   // when the last sync burst went out
  uint32_t idlePauseMs = 0;
  bool quiet = false;            // the last read found nothing
  Clock::time_point quietSince;  // when handling of that read ended
};

// Null for an empty entry, a missing record, or a record whose check is not set, either not yet
// initialised or already torn down.
qLinkRecord* sRecord(const qLinkEntryRef& entry) {
  if (!entry || entry->linkRecord == nullptr) return nullptr;
  qLinkRecord* rec = entry->linkRecord;
  return rec->check.load() == kLinkRecordCheck ? rec : nullptr;
}

// The holder keeps the entry referenced for as long as the caller uses the returned record.
qLinkRecord* sRecordOf(uint32_t id, qLinkEntryRef* holder) {
  *holder = sAcquireEntry(id);
  return sRecord(*holder);
}

// Taking and releasing waitMutex before notifying means a waiter that has just checked its
// predicate under the lock is either already asleep or will see the new state, so no wakeup is
// lost.
void sNotify(qLinkRecord* rec) {
  { std::lock_guard<std::mutex> lock(rec->waitMutex); }
  rec->waitCv.notify_all();
}

// Returns the predicate's value at the end: true when it became true within ms.
template <typename Predicate>
bool sWaitFor(qLinkRecord* rec, uint32_t ms, Predicate predicate) {
  std::unique_lock<std::mutex> lock(rec->waitMutex);
  return rec->waitCv.wait_for(lock, milliseconds(ms), predicate);
}

// Every status change wakes the waiters, such as qLink_Sync waiting for LINK_RUNNING.
void sSetStatus(qLinkRecord* rec, uint32_t status) {
  rec->status = status;
  sNotify(rec);
}

void sStreamDeleter(qStream* stream) { qStream_Destroy(&stream); }

// The stream is shared by the record and each pipe thread and destroyed only when the last holder
// drops it.
std::shared_ptr<qStream> sOwnStream(qStream* stream) {
  if (stream == nullptr) return nullptr;
  return std::shared_ptr<qStream>(stream, sStreamDeleter);
}

uint8_t sAcceptAll(const qPacket*, const void*) { return 1; }

// Copies the log pointer under logPtrMutex, so the log stays alive for this put even when teardown
// resets the record's pointer meanwhile. A packet that cannot be serialised is not logged.
void sLogPacket(qLinkRecord* rec, uint8_t direction, const qPacket* packet) {
  std::shared_ptr<qPacketLog> log;
  {
    std::lock_guard<std::mutex> lock(rec->logPtrMutex);
    log = rec->packetLog;
  }
  if (!log) return;
  uint8_t wire[kPacketMaxWire];
  size_t n = 0;
  if (qPacket_GetBytes(packet, wire, sizeof(wire), &n) == qErrNone)
    qPacketLog_Put(log.get(), direction, static_cast<uint32_t>(n), wire);
}

void sTracePacket(const char* where, uint32_t id, const qPacket* p) {
  if (!qTrace_On(kTracePackets)) return;
  qTrace(kTracePackets, " %s(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", where,
         static_cast<int>(id), p->address, p->dataSize, p->data[0], p->data[1], p->data[2]);
}

// Queues a one-byte packet to kLinkRouteAddress behind whatever is already queued; start sends 1
// and stop sends 0.
qErr sForceRoute(qLinkRecord* rec, uint8_t value) {
  qTrace(kTraceLink, " qLink_ForceRoute(%d)\n", static_cast<int>(rec->id));
  qPacket* route = qPacket_CreateWithData(kLinkRouteAddress, 1, &value);
  if (route == nullptr) return qErrMemory;
  qErr err = qPacketFifo_Put(rec->outFifo.load(), route);
  qPacket_Destroy(&route);
  return err;
}

// ---------------------------------------------------------------------------------------------
// In-pipe thread

void sStartSync(const PipeContext& c, InPipe& in) {
  // Discards the partly read packet and queues kLinkSyncBurst empty packets. Only the result of
  // the last put moves the state to Byte1; if it failed, the state stays Start and the next byte
  // sends a new burst. The time is kept for the burst rate limit.
  qLinkRecord* rec = c.rec();
  qTrace(kTraceLink, "syncStart");
  sSetStatus(rec, LINK_SYNCING);
  rec->syncState = kSyncStateStart;
  qPacket_Reset(in.rx);
  uint8_t none = 0;
  qPacket* sync = qPacket_CreateWithData(kLinkSyncAddress, 0, &none);
  qErr err = qErrMemory;
  if (sync != nullptr) {
    for (int i = 0; i < kLinkSyncBurst; ++i) err = qPacketFifo_Put(c.outFifo, sync);
    qPacket_Destroy(&sync);
  }
  if (err == qErrNone) rec->syncState = kSyncStateByte1;
  in.burstSent = true;
  in.lastBurst = Clock::now();
}

// Expects four bytes after a burst: a nonzero even byte B, zero, B again, zero. Example: 0x24,
// 0x00, 0x24, 0x00 ends in Done and LINK_RUNNING. A wrong first byte sends a new burst at once; a
// wrong later byte falls back to Start, and the next byte then sends it.
void sSyncByte(const PipeContext& c, InPipe& in, uint8_t b) {
  qLinkRecord* rec = c.rec();
  qTrace(kTraceLink, "sByte %d\n", b);
  switch (rec->syncState.load()) {
    case kSyncStateStart:
      qTrace(kTraceLink, "kSyncStateStart");
      sStartSync(c, in);
      break;
    case kSyncStateByte1:
      qTrace(kTraceLink, "kSyncStateByte1");
      if (b != 0 && (b & 1) == 0) {
        rec->syncByte = b;
        rec->syncState = kSyncStateByte2;
        qTrace(kTraceLink, "sync2");
      } else {
        sStartSync(c, in);
      }
      break;
    case kSyncStateByte2:
      qTrace(kTraceLink, "kSyncStateByte2");
      if (b != 0) {
        rec->syncState = kSyncStateStart;
      } else {
        rec->syncState = kSyncStateByte3;
        qTrace(kTraceLink, "sync3");
      }
      break;
    case kSyncStateByte3:
      qTrace(kTraceLink, "kSyncStateByte3");
      if (b == rec->syncByte.load()) {
        rec->syncState = kSyncStateByte4;
        qTrace(kTraceLink, "sync4");
      } else {
        rec->syncState = kSyncStateStart;
      }
      break;
    case kSyncStateByte4:
      qTrace(kTraceLink, "kSyncStateByte4");
      if (b != 0) {
        rec->syncState = kSyncStateStart;
      } else {
        rec->syncState = kSyncStateDone;
        qPacket_Reset(in.rx);
        sSetStatus(rec, LINK_RUNNING);
        qTrace(kTraceLink, "synced");
      }
      break;
    default:
      qTrace(kTraceLink, "sync default");
      sStartSync(c, in);
      break;
  }
}

// Answers a heartbeat; false when the packet is not one.
bool sHandleHBBackChannel(const PipeContext& c, const qPacket* p) {
  qLinkRecord* rec = c.rec();
  // Only two-byte packets whose first data byte is 0 count, and only while heartbeatState is below
  // 2.
  if (p->dataSize != 2 || p->data[0] != 0 || rec->heartbeatState.load() >= 2) return false;
  uint8_t v = p->data[1];
  qTrace(kTracePackets, " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
         static_cast<int>(rec->id), p->dataSize, p->data[0], p->data[1]);
  if (v == 0) {
    rec->heartbeatState = 2;
    qTrace(kTracePackets, " sHandleHBBackChannel(%d) %s\n", static_cast<int>(rec->id), "sending HB UP");
  } else if (v == 1) {
    rec->heartbeatState = 3;
    qTrace(kTracePackets, " sHandleHBBackChannel(%d) %s\n", static_cast<int>(rec->id), "sending HB DOWN");
  }
  // The reply goes to the sender's address with the value plus 2: 0 is answered with 2, 1 with 3;
  // any other value is also answered and counts as handled.
  const uint8_t data[2] = {0, static_cast<uint8_t>(v + 2)};
  qPacket* reply = qPacket_CreateWithData(p->address, 2, data);
  // When the reply cannot be made, the packet still counts as handled and does not reach the
  // inbound FIFO.
  if (reply == nullptr) return true;
  qPacketFifo_Put(c.outFifo, reply);
  qPacket_Destroy(&reply);
  rec->heartbeatState = 0;
  return true;
}

// Does nothing until the packet is complete. Then it is logged, offered to the user filter (a
// result of 1 keeps it), then to the heartbeat handler, and only otherwise queued inbound; rx is
// reset on every path so the next byte starts a new packet.
qErr sHandlePacket(const PipeContext& c, InPipe& in) {
  if (!qPacket_IsComplete(in.rx)) return qErrNone;
  qLinkRecord* rec = c.rec();
  sLogPacket(rec, kPacketLogIn, in.rx);
  bool consumed = false;
  // The filter runs while holding its mutex, so an install cannot change it in the middle of a
  // call; if the lock fails, the filter is skipped for this packet.
  if (qMutex_Lock(rec->userFilterMutex) == qErrNone) {
    if (rec->userFilter != nullptr) consumed = rec->userFilter(in.rx, rec->userFilterRef) == 1;
    qMutex_Unlock(rec->userFilterMutex);
  }
  qErr err = qErrNone;
  if (!consumed && !sHandleHBBackChannel(c, in.rx)) {
    sTracePacket("sHandlePacket", rec->id, in.rx);
    err = qPacketFifo_Put(c.inFifo, in.rx);
  }
  qPacket_Reset(in.rx);
  return err;
}

// Pause of the in-pipe thread; ends early when the link stops, and with wakeOnWrite when the
// out-pipe thread writes (an answer may follow).
void sInPipePause(const PipeContext& c, uint32_t ms, bool wakeOnWrite) {
  // The write counter is sampled before waiting, so only writes made during this pause end it
  // early.
  qLinkRecord* rec = c.rec();
  uint64_t seen = rec->writeCount.load();
  sWaitFor(rec, ms, [&] { return !c.alive() || (wakeOnWrite && rec->writeCount.load() != seen); });
}

// The flag is set under waitMutex so the bounded wait in sEndThreads cannot miss it.
void sThreadDone(qLinkRecord* rec, std::atomic<bool>& done) {
  {
    std::lock_guard<std::mutex> lock(rec->waitMutex);
    done = true;
  }
  rec->waitCv.notify_all();
}

// Starts with state Done and status LINK_RUNNING, so bytes are parsed as packets at once; syncing
// begins only when parsing fails, a read error occurs, or qLink_Sync sets LINK_SYNCING.
void* sInPipeProcess(void* argument) {
  std::unique_ptr<PipeContext> c(static_cast<PipeContext*>(argument));
  qLinkRecord* rec = c->rec();
  InPipe in;
  in.rx = qPacket_Create();
  rec->heartbeatState = 0;
  rec->syncByte = 1;
  rec->syncState = kSyncStateDone;
  sSetStatus(rec, LINK_RUNNING);
  rec->inRunning = 1;
  sNotify(rec);

  while (in.rx != nullptr && c->alive()) {
    uint8_t b = 0;
    qErr err = qStream_Read(c->stream.get(), &b, 1);
    // A read can block for long, so the link is checked again; a byte read after a stop is
    // dropped.
    if (!c->alive()) break;
    if (err == qErrNotReady) {
      Clock::time_point now = Clock::now();
      uint32_t status = rec->status.load();
      // While the module stays silent, bursts go out at a bounded rate.
      if ((status == LINK_SYNCING || status == LINK_IO_ERROR) &&
          (!in.burstSent || now - in.lastBurst >= kSyncRepeat)) {
        qTrace(kTraceLink, " sInPipeProcess(%d) -- syncing\n", static_cast<int>(rec->id));
        sStartSync(*c, in);
      }
      // A transport that answers at once without waiting is not polled in a tight loop. The
      // clock is read only here, not for every byte: two "not ready" answers in a row less
      // than 1 ms apart mean the read did not wait.
      if (in.quiet && now - in.quietSince < kInstantRead) {
        // The pause doubles from 1 ms up to kIdlePauseMaxMs: 1, 2, 4, 8, 10, 10 ms. It ends early
        // on an out-pipe write, since an answer may follow.
        in.idlePauseMs = in.idlePauseMs == 0 ? 1 : std::min(in.idlePauseMs * 2, kIdlePauseMaxMs);
        sInPipePause(*c, in.idlePauseMs, true);
        now = Clock::now();
      } else {
        in.idlePauseMs = 0;
      }
      in.quiet = true;
      // Set after the pause, so the next comparison measures only the next read and not the pause.
      in.quietSince = now;
      continue;
    }
    in.quiet = false;
    in.idlePauseMs = 0;
    if (err != qErrNone) {
      // Any other read failure marks LINK_IO_ERROR and pauses without waking on writes; the next
      // quiet read in that state sends a sync burst.
      sSetStatus(rec, LINK_IO_ERROR);
      qTrace(kTraceLink, " sInPipeProcess(%d) IO_ERROR [qStream_Read()==>%d]\n", static_cast<int>(rec->id),
             static_cast<int>(err));
      sInPipePause(*c, kIoErrorPauseMs, false);
      continue;
    }
    if (rec->status.load() == LINK_SYNCING) {
      sSyncByte(*c, in, b);
      continue;
    }
    // A byte the packet will not take, or an odd address once it is set, means framing is lost, so
    // the link resynchronises.
    if (qPacket_AddByte(in.rx, b) != qErrNone || (in.rx->address & 1) != 0) {
      qTrace(kTraceLink, "Out of sync");
      sStartSync(*c, in);
      continue;
    }
    // A failed inbound put only marks LINK_PACKET_ERROR; reading goes on and later packets are
    // parsed as usual.
    if (sHandlePacket(*c, in) != qErrNone) sSetStatus(rec, LINK_PACKET_ERROR);
  }

  qTrace(kTraceLink, " sInPipeProcess(%d) terminating\n", static_cast<int>(rec->id));
  qPacket_Destroy(&in.rx);
  // Signalled last, after rx is freed, so a stop that sees the flag can destroy the thread.
  sThreadDone(rec, rec->inDone);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Out-pipe thread

void sWroteToStream(qLinkRecord* rec) {
  // The counter lets an in-pipe pause that waits for an answer notice that something went out.
  rec->writeCount.fetch_add(1);
  sNotify(rec);
}

qErr sWritePacket(const PipeContext& c, const qPacket* p) {
  uint8_t wire[kPacketMaxWire];
  size_t n = 0;
  qErr err = qPacket_GetBytes(p, wire, sizeof(wire), &n);
  if (err == qErrNone) err = qStream_Write(c.stream.get(), wire, n);
  return err;
}

// The pool buffer lives on this thread's stack; kLinkPoolBytes sets its size.
void* sOutPipeProcess(void* argument) {
  std::unique_ptr<PipeContext> c(static_cast<PipeContext*>(argument));
  qLinkRecord* rec = c->rec();
  rec->outRunning = 1;
  sNotify(rec);
  uint8_t pool[kLinkPoolBytes];

  while (c->alive()) {
    // The wait is sliced so alive() is checked at least every kOutWaitSliceMs.
    qPacket* p = qPacketFifo_Await(c->outFifo, kOutWaitSliceMs);
    if (p == nullptr) continue;
    // Pooled mode gathers queued packets into one buffer and writes them with one stream call.
    // Gathering stops when the queue is empty or the room left is less than kPacketMaxWire. A
    // packet that does not serialise is destroyed without being added.
    if (rec->pooled.load() != 0) {
      size_t used = 0;
      size_t n = 0;
      do {
        sTracePacket("sOutPipeProcess", rec->id, p);
        sLogPacket(rec, kPacketLogOut, p);
        if (qPacket_GetBytes(p, pool + used, sizeof(pool) - used, &n) == qErrNone) used += n;
        qPacket_Destroy(&p);
        if (used + kPacketMaxWire > sizeof(pool)) break;
        p = qPacketFifo_Get(c->outFifo);
      } while (p != nullptr);
      // A failed write is only traced; the packets are gone either way.
      qErr err = used > 0 ? qStream_Write(c->stream.get(), pool, used) : qErrNone;
      if (err != qErrNone)
        qTrace(kTraceLink, "sOutPipeProcess error writing pooled: %d\n", static_cast<int>(err));
    } else {
      sTracePacket("sOutPipeProcess", rec->id, p);
      sLogPacket(rec, kPacketLogOut, p);
      qErr err = sWritePacket(*c, p);
      if (err != qErrNone) qTrace(kTraceLink, "sOutPipeProcess error writing: %d\n", static_cast<int>(err));
      qPacket_Destroy(&p);
    }
    // Notifies after each single or pooled write, failed or not, which also wakes a user put
    // waiting for room.
    sWroteToStream(rec);
  }

  // What is still queued goes out one by one, for a bounded time and up to the first failure.
  Clock::time_point deadline = Clock::now() + milliseconds(kFlushBudgetMs);
  // The flush is not pooled and not traced, but each packet is logged; it ends at the first write
  // error, an empty queue or kFlushBudgetMs.
  while (Clock::now() < deadline) {
    qPacket* p = qPacketFifo_Get(c->outFifo);
    if (p == nullptr) break;
    sLogPacket(rec, kPacketLogOut, p);
    qErr err = sWritePacket(*c, p);
    qPacket_Destroy(&p);
    sWroteToStream(rec);
    if (err != qErrNone) break;
  }

  qTrace(kTraceLink, " sOutPipeProcess(%d) terminating\n", static_cast<int>(rec->id));
  sThreadDone(rec, rec->outDone);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle (start, stop, reset and the final destroy run under the record's lifeMutex)

// Makes the running threads end: waits a bounded time, then leaves a thread that is still busy
// (stuck in its transport) to end on its own; it holds its own references to what it uses.
qErr sEndThreads(qLinkRecord* rec) {
  {
    // running and the generation change under waitMutex, so every wait whose predicate uses
    // alive() sees the stop when woken here.
    std::lock_guard<std::mutex> lock(rec->waitMutex);
    rec->running = 0;
    rec->generation.fetch_add(1);
  }
  rec->waitCv.notify_all();
  // A start that failed to create a thread has set that thread's done flag already, so this wait
  // does not run its full three seconds for it.
  sWaitFor(rec, kStopJoinMs, [rec] { return rec->inDone.load() && rec->outDone.load(); });
  qErr result = qErrNone;
  struct {
    qThread** handle;
    std::atomic<bool>* done;
  } threads[] = {{&rec->inThread, &rec->inDone}, {&rec->outThread, &rec->outDone}};
  for (auto& t : threads) {
    if (*t.handle == nullptr) continue;
    if (t.done->load()) {
      if (qThread_Destroy(t.handle) != 0) result = qErrUnknown;
    } else {
      qTrace(kTraceLink, " qLink_Stop(%d) a pipe thread did not end in time\n", static_cast<int>(rec->id));
      // A thread still inside its transport is detached; it ends on its own once alive() turns
      // false, using only the references in its context, and the stop returns qErrUnknown.
      qThread_Detach(t.handle);
      result = qErrUnknown;
    }
  }
  rec->inRunning = 0;
  rec->outRunning = 0;
  return result;
}

qErr sStopLocked(qLinkRecord* rec) {
  qTrace(kTraceLink, " qLink_Stop(%d)\n", static_cast<int>(rec->id));
  uint32_t status = rec->status.load();
  // A stop of a stopped or stopping link, or of one without threads, does nothing and succeeds.
  if (status == LINK_STOPPING || status == LINK_STOPPED) return qErrNone;
  if (rec->inThread == nullptr && rec->outThread == nullptr) return qErrNone;  // nothing runs
  sSetStatus(rec, LINK_STOPPING);
  qErr result = qErrNone;
  // Route 0 is queued only when both threads exist, before they are told to end, so the out-pipe
  // thread or its final flush can still send it.
  if (rec->inThread != nullptr && rec->outThread != nullptr) result = sForceRoute(rec, 0);
  qErr ended = sEndThreads(rec);
  if (ended != qErrNone) result = ended;
  rec->heartbeatState = 0;
  sSetStatus(rec, LINK_STOPPED);
  return result;
}

// Needs a valid record that is not removed and has a stream; an already running link returns
// qErrNone without a new start.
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
    // Both contexts get this new generation, so each thread is tied to this start alone.
    generation = rec->generation.fetch_add(1) + 1;
    rec->inDone = false;
    rec->outDone = false;
  }
  sSetStatus(rec, LINK_STARTING);
  rec->heartbeatState = 0;
  rec->inRunning = 0;
  rec->outRunning = 0;

  auto* inContext = new (std::nothrow) PipeContext{entry, rec->stream, generation, rec->inFifo.load(), rec->outFifo.load()};
  if (inContext != nullptr) rec->inThread = qThread_Create(sInPipeProcess, inContext);
  // The out-pipe thread never started, so both done flags are set before ending and the cleanup
  // does not wait for it.
  if (rec->inThread == nullptr) {
    delete inContext;
    rec->inDone = true;
    rec->outDone = true;
    sEndThreads(rec);
    sSetStatus(rec, LINK_STOPPED);
    return qErrResource;
  }
  auto* outContext = new (std::nothrow) PipeContext{entry, rec->stream, generation, rec->inFifo.load(), rec->outFifo.load()};
  if (outContext != nullptr) rec->outThread = qThread_Create(sOutPipeProcess, outContext);
  if (rec->outThread == nullptr) {
    delete outContext;
    // The in-pipe thread is running, so only outDone is preset; sEndThreads still waits for the
    // in-pipe thread to end.
    rec->outDone = true;
    sEndThreads(rec);
    sSetStatus(rec, LINK_STOPPED);
    return qErrResource;
  }
  bool up = sWaitFor(rec, kStartWaitMs, [rec] { return rec->inRunning.load() && rec->outRunning.load(); });
  // When the threads do not report running within kStartWaitMs, the start returns qErrIndexRange
  // and sends no route packet.
  if (!up) return qErrIndexRange;
  return sForceRoute(rec, 1);
}

// Initialises the record around the stream, which it owns from here on.
uint32_t sInit(const qLinkEntryRef& entry, qStream* stream) {
  // Takes ownership of the stream in every case: without a record the stream is destroyed here.
  qLinkRecord* rec = entry ? entry->linkRecord : nullptr;
  if (rec == nullptr) {
    if (stream != nullptr) qStream_Destroy(&stream);
    return 0;
  }
  qTrace(kTraceLink, "qLink_Init(%d, %p)\n", static_cast<int>(entry->id), static_cast<void*>(stream));
  rec->running = 0;
  rec->stream = sOwnStream(stream);
  // A record without a stream gets LINK_NO_STREAM, which start refuses.
  rec->status = stream != nullptr ? LINK_STOPPED : LINK_NO_STREAM;
  rec->inThread = nullptr;
  rec->outThread = nullptr;
  // exchange(0) takes the old FIFO id out of the record before it is destroyed, so readers load 0
  // and not a destroyed id.
  qPacketFifoId old = rec->inFifo.exchange(0);
  if (old != 0) qPacketFifo_Destroy(&old);
  old = rec->outFifo.exchange(0);
  if (old != 0) qPacketFifo_Destroy(&old);
  rec->inFifo = qPacketFifo_Create();
  rec->outFifo = qPacketFifo_Create();
  rec->inRunning = 0;
  rec->outRunning = 0;
  rec->heartbeatState = 0;
  rec->syncState = kSyncStateDone;
  {
    std::lock_guard<std::mutex> lock(rec->logPtrMutex);
    rec->packetLog.reset();
    rec->logSize = 0;
  }
  rec->pooled = 0;
  if (rec->userFilterMutex != nullptr && qMutex_Lock(rec->userFilterMutex) == qErrNone) {
    rec->userFilter = nullptr;
    rec->userFilterRef = nullptr;
    qMutex_Unlock(rec->userFilterMutex);
  }
  // check is set last, so sRecord accepts the record only after the fields above are reset.
  rec->check = kLinkRecordCheck;
  sNotify(rec);
  // Returns 0, with the record otherwise set up, when either FIFO could not be made or the record
  // has no filter mutex; this function does not create one.
  if (rec->inFifo.load() == 0 || rec->outFifo.load() == 0 || rec->userFilterMutex == nullptr) return 0;
  return entry->id;
}

// Opens the transport of a link by its type. False when the type cannot be re-opened.
bool sOpenStream(const qLinkEntry& entry, const qLinkRecord& rec, qStream** stream, qErr* err) {
  // USB reopens by ident0, TCPIP by ident1 as address and ident2 as port, and serial by the port
  // name and baud index stored on the record. True only says the type can be reopened; the caller
  // must check *err and *stream.
  switch (entry.type) {
    case USB:
      *err = qStream_CreateUSB(entry.ident0, stream);
      return true;
    case TCPIP:
      *err = qStream_CreateSocket(entry.ident1, static_cast<uint16_t>(entry.ident2), stream);
      return true;
    case SERIAL:
      if (rec.serialPortName.empty()) break;
      *err = qStream_CreateSerial_Packetized(rec.serialPortName.c_str(), rec.serialBaudIndex, 0, 0, 0, stream);
      return true;
    default:
      break;
  }
  qTrace(kTraceLink, " recreate invalid stream type");
  *err = qErrParam;
  return false;
}

qErr sResetLocked(const qLinkEntryRef& entry) {
  qLinkRecord* rec = entry->linkRecord;
  // The stop runs first so no pipe thread still uses the FIFOs or the stream dropped below.
  sStopLocked(rec);
  qPacketFifoId fifo = rec->inFifo.exchange(0);
  if (fifo != 0) qPacketFifo_Destroy(&fifo);
  fifo = rec->outFifo.exchange(0);
  if (fifo != 0) qPacketFifo_Destroy(&fifo);
  rec->stream.reset();

  qStream* stream = nullptr;
  qErr err = qErrParam;
  for (uint32_t attempt = 0; attempt < kResetAttempts; ++attempt) {
    // A type that cannot be reopened ends the retries at once.
    if (!sOpenStream(*entry, *rec, &stream, &err)) break;
    if (err == qErrNone && stream != nullptr) break;
    stream = nullptr;
    qTime_MSSleep(kResetRetryMs);
  }
  if (stream == nullptr) {
    qTrace(kTraceLink, " ERROR - could not recreate stream: %d\n", static_cast<int>(err));
    // The record still gets fresh FIFOs and a valid check, so later calls find the link, just not
    // running.
    sInit(entry, nullptr);  // a link without a transport: status LINK_NO_STREAM, not started
    // An open that reported success without giving a stream still fails, as qErrConnection.
    return err != qErrNone ? err : qErrConnection;
  }
  if (sInit(entry, stream) != entry->id) return qErrResource;
  return sStartLocked(entry);
}

// Because the in-pipe thread calls the filter under the same mutex, once this returns the old
// filter is not running and is never called again.
qErr sInstallFilter(qLinkRecord* rec, qLinkUserPacketFilter filter, void* ref) {
  qErr err = qMutex_Lock(rec->userFilterMutex);
  if (err != qErrNone) return err;
  rec->userFilter = filter;
  rec->userFilterRef = ref;
  qMutex_Unlock(rec->userFilterMutex);
  return qErrNone;
}

// Final destroy: the entry is out of the table already.
void sTearDown(const qLinkEntryRef& entry) {
  qLinkRecord* rec = entry->linkRecord;
  if (rec != nullptr) {
    // The filter goes first, so no user callback runs during or after the destroy.
    if (rec->userFilterMutex != nullptr) sInstallFilter(rec, nullptr, nullptr);
    std::lock_guard<std::mutex> life(rec->lifeMutex);
    // removed is set under lifeMutex, so a start, init or reset that takes the lock after this
    // refuses the link.
    rec->removed = true;
    if (rec->check.load() == kLinkRecordCheck) sStopLocked(rec);
  }
  // Checking the weak symbol for null lets this run when no sharing server code is linked.
  if (entry->server != nullptr && qServer_Destroy != nullptr) qServer_Destroy(&entry->server);
  if (entry->servedLinkId != 0) {
    uint32_t served = entry->servedLinkId;
    entry->servedLinkId = 0;
    // The link served through this entry is released like any other holder would release it; it is
    // torn down only if this was its last use.
    qLink_Destroy(&served);
  }
  if (rec != nullptr) {
    std::lock_guard<std::mutex> life(rec->lifeMutex);
    qPacketFifoId fifo = rec->inFifo.exchange(0);
    if (fifo != 0) qPacketFifo_Destroy(&fifo);
    fifo = rec->outFifo.exchange(0);
    if (fifo != 0) qPacketFifo_Destroy(&fifo);
    rec->stream.reset();  // a pipe thread left running keeps the stream until it ends
    {
      std::lock_guard<std::mutex> lock(rec->logPtrMutex);
      rec->packetLog.reset();
    }
    // Once check is 0, sRecord returns null for any caller still holding the entry, so every call
    // by id fails cleanly.
    rec->check = 0;
  }
}

// Common end of the creation calls: initialise around the stream, count the holder, start.
uint32_t sFinishCreate(uint32_t id, qStream* stream) {
  // Takes ownership of the stream in every case; with no entry the stream is destroyed here.
  qLinkEntryRef entry = sAcquireEntry(id);
  qErr err = qErrNone;
  if (!entry) {
    qStream_Destroy(&stream);
    return 0;
  }
  {
    std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
    if (sInit(entry, stream) != id) err = qErrConnection;
  }
  if (err == qErrNone) {
    // The creator counts as one holder, so a later qLink_Destroy by another user of a shared link
    // does not tear it down.
    sChangeUseCount(entry.get(), 1);
    std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
    err = sStartLocked(entry);
  }
  if (err != qErrNone) {
    qTrace(kTraceLink, " qLink creation failed: %d\n", static_cast<int>(err));
    // Any failure destroys the whole entry and returns 0.
    qLink_Destroy(&id);
    return 0;
  }
  return id;
}

// Opens a new entry's transport the way a reset re-opens it, then initialises and starts the
// link. On a failed open, traceFailure(err) writes the creator's own line and the entry goes.
template <typename TraceFailure>
uint32_t sOpenNewLink(uint32_t id, TraceFailure traceFailure) {
  qStream* stream = nullptr;
  qErr err = qErrParam;
  qLinkEntryRef entry = sAcquireEntry(id);
  if (entry && entry->linkRecord != nullptr) sOpenStream(*entry, *entry->linkRecord, &stream, &err);
  // The local reference is dropped before the entry may be destroyed or finished.
  entry.reset();
  if (err != qErrNone || stream == nullptr) {
    traceFailure(err);
    qLink_Destroy(&id);
    return 0;
  }
  return sFinishCreate(id, stream);
}

// The index is the rate's position in the table: 9600 gives 2 and 115200 gives 6; any other rate
// is refused.
bool sBaudIndex(uint32_t baud, uint32_t* index) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
    if (kRates[i] == baud) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Creation and destruction

uint32_t qLink_CreateUSB(uint32_t serialNumber) {
  qTrace(kTraceLink, " qLink_CreateUSB(%08X)\n", static_cast<unsigned>(serialNumber));
  bool refused = false;
  // An existing entry for the same serial number is shared and returned; refused means the module
  // is already held in a role that this creation cannot share.
  uint32_t id = sUseEntryByIdentifier(serialNumber, USB, true, &refused);
  if (refused) {
    qTrace(kTraceLink, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
    return 0;
  }
  if (id != 0) return id;
  id = sCreate(serialNumber, 0, USB);
  if (id == 0) return 0;
  id = sOpenNewLink(id, [](qErr err) {
    qTrace(kTraceLink, " qLink_CreateUSB() error creating stream %d\n", static_cast<int>(err));
  });
  if (id == 0) return 0;
  // Unlike the other creations, a USB link must synchronise with its module, or it is destroyed
  // and 0 returned.
  qErr err = qLink_Sync(id);
  if (err != qErrNone) {
    qTrace(kTraceLink, " qLink_CreateUSB() no synchronisation: %d\n", static_cast<int>(err));
    qLink_Destroy(&id);
    return 0;
  }
  return id;
}

uint32_t qLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  qTrace(kTraceLink, "qLink_CreateTCPIP: SN: %d, address: %d, port: %d\n)", static_cast<int>(serialNumber),
         static_cast<int>(address), static_cast<int>(port));
  bool refused = false;
  uint32_t id = sUseEntryByIdentifier(serialNumber, TCPIP, true, &refused);
  if (refused) {
    qTrace(kTraceLink, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
    return 0;
  }
  if (id != 0) return id;
  id = sCreate2(serialNumber, address, port, TCPIP);
  if (id == 0) return 0;
  return sOpenNewLink(id, [](qErr err) {
    qTrace(kTraceLink, " qLink_CreateTCPIP() BAD BAD Error: %d\n", static_cast<int>(err));
  });
}

uint32_t qLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
  qTrace(kTraceLink, " qLink_CreateSerial(%s)\n", portName != nullptr ? portName : "(null)");
  // An open link to the module is shared whatever rate is asked for.
  uint32_t id = sUseEntryByIdentifier(serialNumber, SERIAL, false, nullptr);
  if (id != 0) return id;
  uint32_t baudIndex = 0;
  if (portName == nullptr || !sBaudIndex(baudRate, &baudIndex)) return 0;
  id = sCreate(serialNumber, 0, SERIAL);
  if (id == 0) return 0;
  // The port name and baud index are stored before opening, since sOpenStream and every later
  // reset read them from the record.
  if (qLinkRecord* rec = sGetLink(id)) {
    rec->serialPortName = portName;
    rec->serialBaudIndex = baudIndex;
  }
  return sOpenNewLink(id, [id](qErr) {
    qTrace(kTraceLink, " error creating USB Link, destroying the id (%d)\n", static_cast<int>(id));
  });
}

uint32_t qLink_Create(qStream* stream) {
  qTrace(kTraceLink, "qLink_Create(%08X) OLD VERSION",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(stream)));
  // A null or invalid stream returns 0 and stays with the caller; from here on the stream is owned
  // by the link, even on failure.
  if (stream == nullptr || stream->check != kStreamCheck) return 0;
  uint32_t id = sCreate(0xFFFFFFFF, 0, 0);
  if (id == 0) {
    qStream_Destroy(&stream);
    return 0;
  }
  return sFinishCreate(id, stream);
}

qErr qLink_Destroy(uint32_t* idPtr) {
  if (idPtr == nullptr) return qErrParam;
  uint32_t id = *idPtr;
  *idPtr = 0;
  qTrace(kTraceLink, "qLink_Destroy(%d)\n", static_cast<int>(id));
  bool found = false;
  int16_t remaining = 0;
  qLinkEntryRef entry = sReleaseEntry(id, &found, &remaining);
  if (!found) return qErrParam;
  // Other holders remain, so only this use is released and the link keeps running.
  if (!entry) {
    qTrace(kTraceLink, "qLink_Destroy use_count: %d\n", static_cast<int>(remaining));
    return qErrNone;
  }
  sTearDown(entry);
  return qErrNone;
}

uint32_t qLink_Init(uint32_t id, qStream* stream) {
  qLinkEntryRef entry = sAcquireEntry(id);
  if (!entry || entry->linkRecord == nullptr) {
    if (stream != nullptr) qStream_Destroy(&stream);
    return 0;
  }
  std::lock_guard<std::mutex> life(entry->linkRecord->lifeMutex);
  // A running or removed link keeps its state; the new stream is destroyed and 0 returned.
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
  // Takes a record pointer rather than an id; the check field must still match.
  if (record == nullptr || record->check.load() != kLinkRecordCheck) return qErrParam;
  std::lock_guard<std::mutex> life(record->lifeMutex);
  return sStopLocked(record);
}

qErr qLink_Sync(uint32_t id) {
  qTrace(kTraceLink, " qLink_Sync(%d)\n", static_cast<int>(id));
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  // The in-pipe thread sends the sync bursts; this call only switches the status and waits.
  sSetStatus(rec, LINK_SYNCING);
  bool synced = sWaitFor(rec, kSyncWaitMs, [rec] { return rec->status.load() == LINK_RUNNING; });
  // Whatever was queued out, including earlier bursts, is discarded; after a short settle the
  // inbound FIFO is emptied too, so packets from before the sync are gone. Both drains also happen
  // when the sync timed out.
  qPacketFifo_DrainPackets(rec->outFifo.load(), sAcceptAll, nullptr);
  qTime_MSSleep(kSyncSettleMs);
  qPacketFifo_DrainPackets(rec->inFifo.load(), sAcceptAll, nullptr);
  return synced ? qErrNone : qErrNotReady;
}

qErr qLink_ForceRoute(uint32_t id, uint8_t value) {
  qLinkEntryRef entry = sAcquireEntry(id);
  // An unknown id gives qErrNotFound, while a known entry without a valid record gives qErrParam.
  if (!entry) return qErrNotFound;
  qLinkRecord* rec = sRecord(entry);
  if (rec == nullptr) return qErrParam;
  return sForceRoute(rec, value);
}

qErr qLink_ResetLink(qLinkEntry* raw) {
  if (raw == nullptr) return qErrParam;
  // The lookup by id takes a counted reference, so the entry cannot be torn down during the reset.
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

uint32_t qLink_GetStatus(uint32_t id) {
  qLinkEntryRef entry = sAcquireEntry(id);
  // An unknown id reads as LINK_NO_STREAM.
  if (!entry || entry->linkRecord == nullptr) return LINK_NO_STREAM;
  return entry->linkRecord->status.load();
}

// -----------------------------------------------------------------------------------------------
// Packets

qPacket* qLink_GetPacket(uint32_t id) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_Get(rec->inFifo.load()) : nullptr;
}

// Timeouts above UINT32_MAX milliseconds are cut to UINT32_MAX.
static uint32_t sClampMs(uint64_t ms) { return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms); }

qPacket* qLink_AwaitPacket(uint32_t id, uint64_t timeoutMs) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_Await(rec->inFifo.load(), sClampMs(timeoutMs)) : nullptr;
}

qPacket* qLink_GetFirst(uint32_t id, qPacketFifoFilter filter, const void* ref) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_GetFirst(rec->inFifo.load(), filter, ref) : nullptr;
}

qPacket* qLink_AwaitFirst(uint32_t id, qPacketFifoFilter filter, const void* ref, uint64_t timeoutMs) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return nullptr;
  Clock::time_point deadline = Clock::now() + milliseconds(sClampMs(timeoutMs));
  // A link that is not running or not in LINK_RUNNING returns null at once; an await that ends
  // empty before the deadline is repeated with the time left, as long as the FIFO still answers
  // GetWindow.
  while (rec->running.load() != 0 && rec->status.load() == LINK_RUNNING) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    qPacketFifoId fifo = rec->inFifo.load();
    qPacket* p = qPacketFifo_AwaitFirst(fifo, filter, ref, left > 0 ? static_cast<uint32_t>(left) : 0);
    if (p != nullptr) return p;
    int64_t windowStart, nextId;
    if (Clock::now() >= deadline || qPacketFifo_GetWindow(fifo, &windowStart, &nextId) != qErrNone) break;
  }
  return nullptr;
}

size_t qLink_DrainPackets(uint32_t id, qPacketFifoFilter filter, const void* ref) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_DrainPackets(rec->inFifo.load(), filter, ref) : 0;
}

qErr qLink_PutPacket(uint32_t id, const qPacket* packet) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  qPacketFifoId fifo = rec->outFifo.load();
  auto hasRoom = [fifo] { return qPacketFifo_GetLength(fifo) < kOutQueueUserLimit; };
  // At or above kOutQueueUserLimit queued packets, a user put waits up to kPutRoomWaitMs, woken by
  // each out-pipe write and ended early by a stop; a queue still full then gives qErrOverrun. The
  // remaining 64 slots stay free for sync bursts, heartbeat replies and route packets.
  if (!hasRoom()) {
    // Wait for writes while the link runs; a full queue of a stopped link is an overrun.
    sWaitFor(rec, kPutRoomWaitMs, [&] { return rec->running.load() == 0 || hasRoom(); });
    if (!hasRoom()) return qErrOverrun;
  }
  return qPacketFifo_Put(fifo, packet);
}

qErr qLink_InstallUserPacketFilter(uint32_t id, qLinkUserPacketFilter filter, void* ref) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  return sInstallFilter(rec, filter, ref);
}

qErr qLink_EnablePooledPackets(uint32_t id, bool enable) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  // The out-pipe thread reads this flag for each packet it takes, so the change applies from the
  // next one.
  rec->pooled = enable ? 1 : 0;
  return qErrNone;
}

// -----------------------------------------------------------------------------------------------
// Module queries

qErr _qLink_GetModuleAddress(uint32_t id, uint8_t* address) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr || address == nullptr) return qErrParam;
  uint8_t none = 0;
  // The module is asked by an empty packet to the sync address. The first inbound packet within
  // kModuleQueryMs is taken whatever it is; anything but an empty packet with a nonzero address
  // gives qErrIO.
  qPacket* sync = qPacket_CreateWithData(kLinkSyncAddress, 0, &none);
  if (sync == nullptr) return qErrMemory;
  qErr err = qPacketFifo_Put(rec->outFifo.load(), sync);
  qPacket_Destroy(&sync);
  if (err != qErrNone) return err;
  qPacket* answer = qPacketFifo_Await(rec->inFifo.load(), kModuleQueryMs);
  if (answer == nullptr) return qErrTimeout;
  err = (answer->dataSize != 0 || answer->address == 0) ? qErrIO : qErrNone;
  if (err == qErrNone) *address = answer->address;
  qPacket_Destroy(&answer);
  return err;
}

qErr _qLink_GetModel(uint32_t id, uint8_t address, uint8_t* model) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr || model == nullptr) return qErrParam;
  const uint8_t query[3] = {0x03, 0x48, 0x20};
  qPacket* request = qPacket_CreateWithData(address, 3, query);
  if (request == nullptr) return qErrMemory;
  qErr err = qPacketFifo_Put(rec->outFifo.load(), request);
  qPacket_Destroy(&request);
  if (err != qErrNone) return err;
  qPacket* answer = qPacketFifo_Await(rec->inFifo.load(), kModuleQueryMs);
  if (answer == nullptr) return qErrTimeout;
  // The answer must have four data bytes, come from the asked address and start with 3; the model
  // is its last byte. Any other packet arriving first is consumed and gives qErrIO.
  err = (answer->dataSize != 4 || answer->address != address || answer->data[0] != 3) ? qErrIO : qErrNone;
  if (err == qErrNone) *model = answer->data[3];
  qPacket_Destroy(&answer);
  return err;
}

// -----------------------------------------------------------------------------------------------
// Packet debug log

qErr qLink_PacketDebug_SetLogSize(uint32_t id, int64_t size) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr || size > static_cast<int64_t>(kPacketLogMaxSize)) return qErrParam;
  std::lock_guard<std::mutex> lock(rec->logPtrMutex);
  // The size can change only before the log exists. A negative size is stored as 0, which Enable
  // then turns into kPacketLogDefaultSize.
  if (rec->packetLog) return qErrBusy;
  rec->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
  return qErrNone;
}

qErr qLink_PacketDebug_Enable(uint32_t id) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  std::lock_guard<std::mutex> lock(rec->logPtrMutex);
  if (rec->logSize == 0) rec->logSize = kPacketLogDefaultSize;
  if (!rec->packetLog) {
    // The log is made once with the size in effect; later enables reuse it and only set enabled
    // again.
    qPacketLog* log = qPacketLog_Create(rec->logSize);
    if (log != nullptr) rec->packetLog = std::shared_ptr<qPacketLog>(log, [](qPacketLog* l) { qPacketLog_Destroy(&l); });
  }
  if (rec->logMutex == nullptr) {
    char name[64];
    // The mutex name comes from the record's address, so each record gets its own name.
    std::snprintf(name, sizeof(name), "LOG_SEMA_%p", static_cast<void*>(rec));
    rec->logMutex = qMutex_Create(name);
  }
  if (!rec->packetLog || rec->logMutex == nullptr) return qErrResource;
  rec->packetLog->enabled = 1;
  return qErrNone;
}

qErr qLink_PacketDebug_Disable(uint32_t id) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  std::lock_guard<std::mutex> lock(rec->logPtrMutex);
  if (!rec->packetLog) return qErrNotReady;
  // The log and its entries are kept; only recording stops.
  rec->packetLog->enabled = 0;
  return qErrNone;
}

qErr qLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* n, uint8_t* buffer) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  std::shared_ptr<qPacketLog> log;
  {
    std::lock_guard<std::mutex> lock(rec->logPtrMutex);
    // The shared pointer is copied under the lock, so the log outlives a teardown running at the
    // same time.
    log = rec->packetLog;
  }
  if (!log) return qErrNotReady;
  return qPacketLog_Get(log.get(), direction, n, buffer);
}

qErr qLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t n, const uint8_t* bytes) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  std::shared_ptr<qPacketLog> log;
  qMutex* order = nullptr;
  {
    std::lock_guard<std::mutex> lock(rec->logPtrMutex);
    log = rec->packetLog;
    order = rec->logMutex;
  }
  if (!log) return qErrNotReady;
  // logMutex orders the puts made through this call; the pipe threads' own logging does not take
  // it.
  if (order != nullptr) qMutex_Lock(order);
  qErr err = qPacketLog_Put(log.get(), direction, n, bytes);
  if (order != nullptr) qMutex_Unlock(order);
  return err;
}

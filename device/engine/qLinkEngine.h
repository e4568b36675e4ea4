// Link engine internals shared by its source files: the record helpers, the pipe threads, the
// lifecycle steps and the engine's time bounds. Internal to the device library.
//
// Lifecycle steps with the "Locked" suffix run under the record's lifeMutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "corvantis/qLink.h"
#include "qLinkInternal.h"
#include "qLinkTable.h"

namespace qlink {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kStartWaitMs = 2000;      // pipe threads must be up by then
constexpr uint32_t kSyncWaitMs = 2000;       // qLink_Sync gives up after this
constexpr uint32_t kSyncSettleMs = 100;      // after qLink_Sync, before the inbound FIFO is emptied
constexpr uint32_t kStopJoinMs = 3000;       // longest wait for the pipe threads to end
constexpr uint32_t kOutWaitSliceMs = 100;    // out-pipe wait on the FIFO between checks for stop
constexpr uint32_t kFlushBudgetMs = 1000;    // writing what is left on the FIFO at stop
constexpr auto kSyncRepeat = milliseconds(100);  // least interval of bursts while the module is silent
constexpr uint32_t kIoErrorPauseMs = 100;    // after a failed read
constexpr uint32_t kIdlePauseMaxMs = 10;     // longest pause after a transport that never waits
constexpr auto kInstantRead = milliseconds(1);   // "not ready" again sooner: the read did not wait
constexpr size_t kInReadBlock = 4096;        // received bytes taken from the transport per read
constexpr auto kReadOfferTime = milliseconds(1);  // the in-pipe thread leaves the read role to callers
constexpr uint32_t kCallerReadLeastMs = 10;  // a caller reads for itself with this much time left
                                             // (the longest read wait of the TCP transport)
constexpr uint32_t kModuleQueryMs = 1000;
constexpr uint32_t kResetAttempts = 20;
constexpr uint32_t kResetRetryMs = 100;
// A user's put beyond this many queued packets waits for the out-pipe thread: the FIFO would
// drop its whole backlog past its bound. The rest is room for the engine's own packets.
constexpr size_t kOutQueueUserLimit = kPacketFifoMaxPackets - 64;
constexpr uint32_t kPutRoomWaitMs = 1000;

// The record of a live entry, or null.
inline qLinkRecord* sRecord(const qLinkEntryRef& entry) {
  if (!entry || entry->linkRecord == nullptr) return nullptr;
  qLinkRecord* rec = entry->linkRecord;
  return rec->check.load() == kLinkRecordCheck ? rec : nullptr;
}

// Looks the id up; *holder keeps the entry alive while the record is used.
inline qLinkRecord* sRecordOf(uint32_t id, qLinkEntryRef* holder) {
  *holder = sAcquireEntry(id);
  return sRecord(*holder);
}

// Wakes the record's waiters (start, sync and stop waits, idle pauses).
inline void sNotify(qLinkRecord* rec) {
  { std::lock_guard<std::mutex> lock(rec->waitMutex); }
  rec->waitCv.notify_all();
}

template <typename Predicate>
bool sWaitFor(qLinkRecord* rec, uint32_t ms, Predicate predicate) {
  std::unique_lock<std::mutex> lock(rec->waitMutex);
  return rec->waitCv.wait_for(lock, milliseconds(ms), predicate);
}

inline void sSetStatus(qLinkRecord* rec, uint32_t status) {
  rec->status = status;
  sNotify(rec);
}

inline uint8_t sAcceptAll(const qPacket*, const void*) { return 1; }

inline uint32_t sClampMs(uint64_t ms) { return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms); }

// Queues the route-control packet with the value on the record's outbound FIFO.
qErr sForceRoute(qLinkRecord* rec, uint8_t value);

// Packet debug log and packet trace (qLinkDebug.cpp).
void sLogPacket(qLinkRecord* rec, uint8_t direction, const qPacket* packet);
void sTracePacket(const char* where, uint32_t id, const qPacket* packet);

// Pipe threads (qLinkPipes.cpp). A start hands each thread its own context; the thread owns
// and frees it. Threads of an older generation than the record's end.
struct PipeContext {
  qLinkEntryRef entry;
  std::shared_ptr<qStream> stream;
  uint32_t generation;
  qPacketFifoId inFifo;
  qPacketFifoId outFifo;

  qLinkRecord* rec() const { return entry->linkRecord; }
  bool alive() const { return rec()->running.load() != 0 && rec()->generation.load() == generation; }
};
void* sInPipeProcess(void* context);
void* sOutPipeProcess(void* context);
// The user filter on a received packet; true when it consumed it.
bool sUserFilter(qLinkRecord* rec, const qPacket* packet);
// The user filter's flush, after a block of received packets.
void sUserFilterFlush(qLinkRecord* rec);
// A received packet onto the inbound FIFO (an overflow is traced).
qErr sQueueReceived(qLinkRecord* rec, qPacketFifoId inFifo, const qPacket* packet);
// Writes the packet from the caller's thread when an out-pipe thread runs, pooling is off, no
// other write is under way and nothing is queued before it; false when the packet is to be
// queued instead.
bool sTryDirectWrite(qLinkRecord* rec, const qPacket* packet);
// One read of the transport from a caller's thread, when the link's transport allows it and
// no other thread holds the read role; false when the caller is to wait on the inbound FIFO.
bool sReadForCaller(qLinkRecord* rec);

// Lifecycle (qLinkLifecycle.cpp).
uint32_t sInit(const qLinkEntryRef& entry, qStream* stream);
qErr sStartLocked(const qLinkEntryRef& entry);
qErr sStopLocked(qLinkRecord* rec);
qErr sResetLocked(const qLinkEntryRef& entry);
qErr sInstallFilter(qLinkRecord* rec, qLinkUserPacketFilter filter, void* ref, qLinkUserFlush flush = nullptr);
// Final destroy of an entry already out of the table.
void sTearDown(const qLinkEntryRef& entry);
// Opens the entry's transport through its open step; qErrParam when it has none.
qErr sOpenStream(const qLinkEntry& entry, qStream** stream);

}  // namespace qlink

// Sends route control 0 and stops the threads. Returns within a bounded time whatever the
// transport does: a thread that does not end in time is left to end on its own (qErrUnknown).
// Must not be called from the link's own threads.
qErr qLink_Stop(qLinkRecord* record);
// The reset of qLink_Reset on an entry: stop, a new transport through the open step (up to
// 20 attempts), start.
qErr qLink_ResetLink(qLinkEntry* entry);

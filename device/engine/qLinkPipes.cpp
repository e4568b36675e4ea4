// Link engine: the in-pipe thread (assembling packets, synchronisation, heartbeats, the user
// filter) and the out-pipe thread (writing queued packets, singly or pooled).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "qLinkEngine.h"
#include "corvantis/qLinkSpec.h"
#include "corvantis/qTrace.h"

namespace qlink {
namespace {

// In-pipe thread state.
struct InPipe {
  qPacket* rx = nullptr;         // packet being assembled
  bool burstSent = false;
  Clock::time_point lastBurst;   // when the last sync burst went out
  uint32_t idlePauseMs = 0;
  bool quiet = false;            // the last read found nothing
  Clock::time_point quietSince;  // when handling of that read ended
  uint64_t queued = 0;           // packets put on the inbound FIFO
  bool filterHeld = false;       // the user filter's mutex is held for the block being handled
};

void sStartSync(const PipeContext& c, InPipe& in) {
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
  const uint8_t data[2] = {0, static_cast<uint8_t>(v + 2)};
  qPacket* reply = qPacket_CreateWithData(p->address, 2, data);
  if (reply == nullptr) return true;
  qPacketFifo_Put(c.outFifo, reply);
  qPacket_Destroy(&reply);
  rec->heartbeatState = 0;
  return true;
}

qErr sHandlePacket(const PipeContext& c, InPipe& in) {
  if (!qPacket_IsComplete(in.rx)) return qErrNone;
  qLinkRecord* rec = c.rec();
  sLogPacket(rec, kPacketLogIn, in.rx);
  qErr err = qErrNone;
  const bool consumed = in.filterHeld ? rec->userFilter != nullptr && rec->userFilter(in.rx, rec->userFilterRef) == 1
                                      : sUserFilter(rec, in.rx);
  if (!consumed && !sHandleHBBackChannel(c, in.rx)) {
    err = sQueueReceived(rec, c.inFifo, in.rx);
    ++in.queued;
  }
  qPacket_Reset(in.rx);
  return err;
}

// One received byte: synchronisation, or the packet being assembled.
void sReceiveByte(const PipeContext& c, InPipe& in, uint8_t b) {
  qLinkRecord* rec = c.rec();
  if (rec->status.load() == LINK_SYNCING) {
    sSyncByte(c, in, b);
    return;
  }
  if (qPacket_AddByte(in.rx, b) != qErrNone || (in.rx->address & 1) != 0) {
    qTrace(kTraceLink, "Out of sync");
    sStartSync(c, in);
    return;
  }
  if (sHandlePacket(c, in) != qErrNone) sSetStatus(rec, LINK_PACKET_ERROR);
}

// Wire length of the packet at the start of bytes when it is all there and byte by byte would
// be taken without a fault (even, nonzero address; length up to 28); 0 otherwise.
size_t sWholePacket(const uint8_t* bytes, size_t n) {
  if (n < 2 || bytes[0] == 0 || (bytes[0] & 1) != 0 || bytes[1] > kPacketMaxData) return 0;
  const size_t wire = 2 + size_t(bytes[1]);
  return wire <= n ? wire : 0;
}

// A whole packet (sWholePacket) into the empty packet being assembled, then handled.
void sTakeWholePacket(const PipeContext& c, InPipe& in, const uint8_t* bytes, size_t room) {
  in.rx->address = bytes[0];
  in.rx->dataSize = bytes[1];
  in.rx->count = static_cast<uint8_t>(2 + bytes[1]);
  // A fixed-size copy where the bytes reach that far.
  if (room >= kPacketMaxWire)
    std::memcpy(in.rx->data, bytes + 2, kPacketMaxData);
  else
    std::memcpy(in.rx->data, bytes + 2, bytes[1]);
  if (sHandlePacket(c, in) != qErrNone) sSetStatus(c.rec(), LINK_PACKET_ERROR);
}

// Pause of the in-pipe thread; ends early when the link stops, and with wakeOnWrite when the
// out-pipe thread writes (an answer may follow).
void sInPipePause(const PipeContext& c, uint32_t ms, bool wakeOnWrite) {
  qLinkRecord* rec = c.rec();
  uint64_t seen = rec->writeCount.load();
  sWaitFor(rec, ms, [&] { return !c.alive() || (wakeOnWrite && rec->writeCount.load() != seen); });
}

void sThreadDone(qLinkRecord* rec, std::atomic<bool>& done) {
  {
    std::lock_guard<std::mutex> lock(rec->waitMutex);
    done = true;
  }
  rec->waitCv.notify_all();
}

enum class ReadResult { kBytes, kNothing, kError };

// One read of the transport and the handling of what it brought, by the holder of the read role.
ReadResult sReadBlock(const PipeContext& c, InPipe& in, uint8_t* block, size_t size) {
  qLinkRecord* rec = c.rec();
  size_t got = 0;
  qErr err = qStream_ReadSome(c.stream.get(), block, size, &got);
  if (err == qErrNotReady || !c.alive()) return ReadResult::kNothing;
  if (err != qErrNone) {
    sSetStatus(rec, LINK_IO_ERROR);
    qTrace(kTraceLink, " sInPipeProcess(%d) IO_ERROR [qStream_Read()==>%d]\n", static_cast<int>(rec->id),
           static_cast<int>(err));
    return ReadResult::kError;
  }
  // The filter is held once for the block: a new one takes over between blocks.
  in.filterHeld = qMutex_Lock(rec->userFilterMutex) == qErrNone;
  // Each byte as if read alone (the status may change from one byte to the next); a whole
  // packet in step is taken at once.
  for (size_t i = 0; i < got && c.alive();) {
    const size_t whole = in.rx->count == 0 && rec->status.load() != LINK_SYNCING ? sWholePacket(block + i, got - i) : 0;
    if (whole > 0) {
      sTakeWholePacket(c, in, block + i, got - i);
      i += whole;
    } else {
      sReceiveByte(c, in, block[i++]);
    }
  }
  if (in.filterHeld) {
    qLinkUserFlush flush = rec->userFlush.load();
    if (flush != nullptr) flush(rec->userFilterRef);
    qMutex_Unlock(rec->userFilterMutex);
    in.filterHeld = false;
  } else {
    sUserFilterFlush(rec);
  }
  return ReadResult::kBytes;
}

// The in-pipe thread takes the read role; false once the pipe is to end. After it has queued
// packets for a waiting caller (offer) it leaves the role to callers for a moment first.
bool sTakeReadRole(const PipeContext& c, bool offer) {
  qLinkRecord* rec = c.rec();
  std::unique_lock<std::mutex> lock(rec->readMutex);
  if (offer) rec->readCv.wait_for(lock, kReadOfferTime, [&] { return !c.alive(); });
  while (c.alive() && rec->readerGeneration == c.generation) rec->readCv.wait_for(lock, kReadOfferTime);
  if (!c.alive()) return false;
  rec->readerGeneration = c.generation;
  return true;
}

// The in-pipe thread leaves the read role; with offer, callers waiting on the inbound FIFO
// are told that they may read for themselves.
void sLeaveReadRole(const PipeContext& c, bool offer) {
  qLinkRecord* rec = c.rec();
  {
    std::lock_guard<std::mutex> lock(rec->readMutex);
    if (rec->readerGeneration == c.generation) rec->readerGeneration = 0;
  }
  if (offer) {
    rec->readOffers.fetch_add(1);
    qPacketFifo_Wake(c.inFifo);
  }
}

}  // namespace

// The reading state of a running in-pipe thread, used by a caller that holds the read role.
struct PipeReader {
  const PipeContext& c;
  InPipe& in;
  bool callerMayRead;  // the transport's reads wait only briefly (TCP)
};

bool sUserFilter(qLinkRecord* rec, const qPacket* p) {
  bool consumed = false;
  if (qMutex_Lock(rec->userFilterMutex) == qErrNone) {
    if (rec->userFilter != nullptr) consumed = rec->userFilter(p, rec->userFilterRef) == 1;
    qMutex_Unlock(rec->userFilterMutex);
  }
  return consumed;
}

void sUserFilterFlush(qLinkRecord* rec) {
  if (rec->userFlush.load() == nullptr) return;  // no lock for links without one
  if (qMutex_Lock(rec->userFilterMutex) == qErrNone) {
    if (rec->userFlush.load() != nullptr) rec->userFlush.load()(rec->userFilterRef);
    qMutex_Unlock(rec->userFilterMutex);
  }
}

qErr sQueueReceived(qLinkRecord* rec, qPacketFifoId inFifo, const qPacket* p) {
  sTracePacket("sHandlePacket", rec->id, p);
  size_t dropped = 0;
  qErr err = qPacketFifo_PutAndCount(inFifo, p, &dropped);
  if (dropped != 0)
    qTrace(kTraceLink, " sHandlePacket(%d) inbound FIFO overflowed: %d packets dropped\n", static_cast<int>(rec->id),
           static_cast<int>(dropped));
  return err;
}

void* sInPipeProcess(void* argument) {
  std::unique_ptr<PipeContext> c(static_cast<PipeContext*>(argument));
  qLinkRecord* rec = c->rec();
  InPipe in;
  in.rx = qPacket_Create();
  PipeReader self{*c, in, c->entry->type == TCPIP};
  if (in.rx != nullptr) {
    std::lock_guard<std::mutex> lock(rec->readMutex);
    rec->reader = &self;
  }
  rec->heartbeatState = 0;
  rec->syncByte = 1;
  rec->syncState = kSyncStateDone;
  sSetStatus(rec, LINK_RUNNING);
  rec->inRunning = 1;
  sNotify(rec);
  uint8_t block[kInReadBlock];

  bool offer = false;
  while (in.rx != nullptr && sTakeReadRole(*c, offer)) {
    const uint64_t queued = in.queued;
    const ReadResult got = sReadBlock(*c, in, block, sizeof block);
    uint32_t pauseMs = 0;
    if (got == ReadResult::kNothing && c->alive()) {
      Clock::time_point now = Clock::now();
      uint32_t status = rec->status.load();
      // While the module stays silent, bursts go out at a bounded rate.
      if ((status == LINK_SYNCING || status == LINK_IO_ERROR) &&
          (!in.burstSent || now - in.lastBurst >= kSyncRepeat)) {
        qTrace(kTraceLink, " sInPipeProcess(%d) -- syncing\n", static_cast<int>(rec->id));
        sStartSync(*c, in);
      }
      // A transport that answers at once without waiting is not polled in a tight loop. The
      // clock is read only here, not for every read: two "not ready" answers in a row less
      // than 1 ms apart mean the read did not wait.
      if (in.quiet && now - in.quietSince < kInstantRead) {
        in.idlePauseMs = in.idlePauseMs == 0 ? 1 : std::min(in.idlePauseMs * 2, kIdlePauseMaxMs);
        pauseMs = in.idlePauseMs;
      } else {
        in.idlePauseMs = 0;
      }
      in.quiet = true;
      in.quietSince = now;
    } else {
      in.quiet = false;
      in.idlePauseMs = 0;
      if (got == ReadResult::kError) pauseMs = kIoErrorPauseMs;
    }
    // Packets queued while a caller waits: that caller reads for itself next time.
    offer = self.callerMayRead && in.queued != queued && rec->awaiting.load() != 0;
    sLeaveReadRole(*c, offer);
    if (pauseMs != 0) {
      sInPipePause(*c, pauseMs, got == ReadResult::kNothing);
      if (got == ReadResult::kNothing) in.quietSince = Clock::now();
    }
  }

  // A caller reading through this pipe is done before its state goes.
  {
    std::unique_lock<std::mutex> lock(rec->readMutex);
    while (rec->readerGeneration == c->generation) rec->readCv.wait_for(lock, kReadOfferTime);
    if (rec->reader == &self) rec->reader = nullptr;
  }
  qTrace(kTraceLink, " sInPipeProcess(%d) terminating\n", static_cast<int>(rec->id));
  qPacket_Destroy(&in.rx);
  sThreadDone(rec, rec->inDone);
  return nullptr;
}

bool sReadForCaller(qLinkRecord* rec) {
  std::unique_lock<std::mutex> lock(rec->readMutex);
  PipeReader* r = rec->reader;
  if (r == nullptr || !r->callerMayRead || rec->readerGeneration != 0 || !r->c.alive()) return false;
  const uint32_t generation = r->c.generation;
  rec->readerGeneration = generation;
  lock.unlock();
  uint8_t block[kInReadBlock];
  sReadBlock(r->c, r->in, block, sizeof block);
  lock.lock();
  if (rec->readerGeneration == generation) rec->readerGeneration = 0;
  lock.unlock();
  rec->readCv.notify_all();  // the in-pipe thread takes the role back now, not at its next bound
  return true;
}

namespace {

void sWroteToStream(qLinkRecord* rec) {
  rec->writeCount.fetch_add(1);
  sNotify(rec);
}

qErr sWriteBytes(qStream* stream, const qPacket* p) {
  uint8_t wire[kPacketMaxWire];
  size_t n = 0;
  qErr err = qPacket_GetBytes(p, wire, sizeof(wire), &n);
  if (err == qErrNone) err = qStream_Write(stream, wire, n);
  return err;
}

// The stream of the running out-pipe thread, or null; writeMutex held.
qStream* sDirectStream(qLinkRecord* rec) {
  if (!rec->directStream || rec->running.load() == 0 || rec->generation.load() != rec->directGeneration)
    return nullptr;
  return rec->directStream.get();
}

// One packet (or, pooled, a batch) off the queue and onto the transport; writeMutex held.
void sWriteFromQueue(const PipeContext& c, uint8_t (&pool)[kLinkPoolBytes]) {
  qLinkRecord* rec = c.rec();
  qPacket* p = qPacketFifo_Get(c.outFifo);
  if (p == nullptr) return;  // drained meanwhile
  if (rec->pooled.load() != 0) {
    size_t used = 0;
    size_t n = 0;
    do {
      sTracePacket("sOutPipeProcess", rec->id, p);
      sLogPacket(rec, kPacketLogOut, p);
      if (qPacket_GetBytes(p, pool + used, sizeof(pool) - used, &n) == qErrNone) used += n;
      qPacket_Destroy(&p);
      if (used + kPacketMaxWire > sizeof(pool)) break;
      p = qPacketFifo_Get(c.outFifo);
    } while (p != nullptr);
    qErr err = used > 0 ? qStream_Write(c.stream.get(), pool, used) : qErrNone;
    if (err != qErrNone) qTrace(kTraceLink, "sOutPipeProcess error writing pooled: %d\n", static_cast<int>(err));
  } else {
    sTracePacket("sOutPipeProcess", rec->id, p);
    sLogPacket(rec, kPacketLogOut, p);
    qErr err = sWriteBytes(c.stream.get(), p);
    if (err != qErrNone) qTrace(kTraceLink, "sOutPipeProcess error writing: %d\n", static_cast<int>(err));
    else rec->directStalled = false;
    qPacket_Destroy(&p);
  }
  sWroteToStream(rec);
}

}  // namespace

bool sTryDirectWrite(qLinkRecord* rec, const qPacket* p) {
  // While another write is under way the packet is queued: it goes after that one either way,
  // and the caller does not wait for a transport that is slow to take bytes.
  if (rec->pooled.load() != 0) return false;
  std::unique_lock<std::mutex> lock(rec->writeMutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // After a failed write the caller does not wait on the transport again: puts queue (and a
  // full queue is an overrun) until the out-pipe thread gets a packet through.
  qStream* stream = sDirectStream(rec);
  if (stream == nullptr || rec->directStalled || qPacketFifo_GetLength(rec->outFifo.load()) != 0) return false;
  sTracePacket("sOutPipeProcess", rec->id, p);
  sLogPacket(rec, kPacketLogOut, p);
  qErr err = sWriteBytes(stream, p);
  if (err != qErrNone) {
    qTrace(kTraceLink, "sOutPipeProcess error writing: %d\n", static_cast<int>(err));
    rec->directStalled = true;
  }
  sWroteToStream(rec);
  return true;
}

void* sOutPipeProcess(void* argument) {
  std::unique_ptr<PipeContext> c(static_cast<PipeContext*>(argument));
  qLinkRecord* rec = c->rec();
  {
    std::lock_guard<std::mutex> lock(rec->writeMutex);
    rec->directStream = c->stream;
    rec->directGeneration = c->generation;
    rec->directStalled = false;
  }
  rec->outRunning = 1;
  sNotify(rec);
  uint8_t pool[kLinkPoolBytes];

  while (c->alive()) {
    if (!qPacketFifo_AwaitNotEmpty(c->outFifo, kOutWaitSliceMs)) continue;
    std::lock_guard<std::mutex> lock(rec->writeMutex);
    sWriteFromQueue(*c, pool);
  }

  // What is still queued goes out one by one, for a bounded time and up to the first failure.
  std::lock_guard<std::mutex> lock(rec->writeMutex);
  if (rec->directGeneration == c->generation) rec->directStream.reset();
  Clock::time_point deadline = Clock::now() + milliseconds(kFlushBudgetMs);
  while (Clock::now() < deadline) {
    qPacket* p = qPacketFifo_Get(c->outFifo);
    if (p == nullptr) break;
    sLogPacket(rec, kPacketLogOut, p);
    qErr err = sWriteBytes(c->stream.get(), p);
    qPacket_Destroy(&p);
    sWroteToStream(rec);
    if (err != qErrNone) break;
  }

  qTrace(kTraceLink, " sOutPipeProcess(%d) terminating\n", static_cast<int>(rec->id));
  sThreadDone(rec, rec->outDone);
  return nullptr;
}

}  // namespace qlink

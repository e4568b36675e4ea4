// Link engine: the packet calls of a link (received packets, queued writes, the user filter,
// pooled writes).
#include <atomic>
#include <cstdint>
#include <cstring>

#include "qLinkEngine.h"

using namespace qlink;

// The entry holder keeps the entry alive during the FIFO call. It returns null for an invalid
// record.
qPacket* qLink_GetPacket(uint32_t id) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_Get(rec->inFifo.load()) : nullptr;
}

// sClampMs limits the 64-bit time-out to UINT32_MAX ms for the FIFO.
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

// Returns null at once, or part-way through, when the link is not running or its status leaves
// LINK_RUNNING, for example during a sync.
qPacket* qLink_AwaitFirst(uint32_t id, qPacketFifoFilter filter, const void* ref, uint64_t timeoutMs) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return nullptr;
  Clock::time_point deadline = Clock::now() + milliseconds(sClampMs(timeoutMs));
  struct Awaiting {
    std::atomic<uint32_t>& count;
    explicit Awaiting(std::atomic<uint32_t>& c) : count(c) { count.fetch_add(1); }
    ~Awaiting() { count.fetch_sub(1); }
  } awaiting(rec->awaiting);
  qPacketFifoId examinedFifo = 0;
  int64_t examined = INT64_MIN;  // the filter sees each packet once
  while (rec->running.load() != 0 && rec->status.load() == LINK_RUNNING) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    qPacketFifoId fifo = rec->inFifo.load();
    // A new FIFO after an init or reset restarts the examined cursor, since its packet ids begin
    // anew.
    if (fifo != examinedFifo) {
      examinedFifo = fifo;
      examined = INT64_MIN;
    }
    // readOffers is read before the first check, so an offer made between the check and the wait
    // still wakes the wait.
    const uint32_t offers = rec->readOffers.load();
    qPacket* p = qPacketFifo_AwaitFirstOrWake(fifo, filter, ref, 0, nullptr, 0, &examined);
    if (p != nullptr) return p;
    // With the read role free the answer is read here, without a hand-over from the in-pipe thread.
    if (left >= kCallerReadLeastMs && sReadForCaller(rec)) continue;
    p = qPacketFifo_AwaitFirstOrWake(fifo, filter, ref, left > 0 ? static_cast<uint32_t>(left) : 0, &rec->readOffers,
                                     offers, &examined);
    if (p != nullptr) return p;
    int64_t windowStart, nextId;
    // The loop also ends when the FIFO's window cannot be read.
    if (Clock::now() >= deadline || qPacketFifo_GetWindow(fifo, &windowStart, &nextId) != qErrNone) break;
  }
  return nullptr;
}

size_t qLink_DrainPackets(uint32_t id, qPacketFifoFilter filter, const void* ref) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_DrainPackets(rec->inFifo.load(), filter, ref) : 0;
}

uint64_t qLink_GetDroppedPackets(uint32_t id) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_GetDropped(rec->inFifo.load()) : 0;
}

qErr qLink_PutPacket(uint32_t id, const qPacket* packet) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  if (!qVALIDPACKET(packet)) return qErrParam;
  if (sTryDirectWrite(rec, packet)) return qErrNone;
  qPacketFifoId fifo = rec->outFifo.load();
  // The limit leaves 64 slots below the FIFO's bound for the engine's own packets.
  auto hasRoom = [fifo] { return qPacketFifo_GetLength(fifo) < kOutQueueUserLimit; };
  if (!hasRoom()) {
    // Wait for writes while the link runs; a full queue of a stopped link is an overrun.
    sWaitFor(rec, kPutRoomWaitMs, [&] { return rec->running.load() == 0 || hasRoom(); });
    if (!hasRoom()) return qErrOverrun;
  }
  return qPacketFifo_Put(fifo, packet);
}

qErr qLink_DeliverPacket(uint32_t id, const qPacket* packet) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr || !qVALIDPACKET(packet)) return qErrParam;
  sLogPacket(rec, kPacketLogIn, packet);
  // A packet the filter consumes is not queued. The flush runs once either way.
  qErr err = sUserFilter(rec, packet) ? qErrNone : sQueueReceived(rec, rec->inFifo.load(), packet);
  sUserFilterFlush(rec);
  return err;
}

qErr qLink_DeliverPackets(uint32_t id, const uint8_t* wire, size_t n) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr || (wire == nullptr && n > 0)) return qErrParam;
  const qPacketFifoId inFifo = rec->inFifo.load();
  qErr result = qErrNone;
  qPacket p{};
  p.check = kPacketCheck;
  // The filter is held for the whole batch: a new one takes over between batches.
  if (qMutex_Lock(rec->userFilterMutex) != qErrNone) return qErrResource;
  // Each packet is an address byte, a size byte and its data. Parsing stops at a size above
  // kPacketMaxData or a packet that runs past n. For example, with n=5 and bytes
  // {0x10,2,a,b,0x11}, one packet is read, at becomes 4, 6 > 5 ends the loop and the last byte is
  // dropped.
  for (size_t at = 0; at + 2 <= n && wire[at + 1] <= kPacketMaxData && at + 2 + wire[at + 1] <= n;
       at += 2 + p.dataSize) {
    p.address = wire[at];
    p.dataSize = wire[at + 1];
    p.count = static_cast<uint8_t>(p.dataSize + 2);
    // A whole packet's room is copied when the bytes reach that far: a fixed-size copy.
    if (at + kPacketMaxWire <= n)
      std::memcpy(p.data, wire + at + 2, kPacketMaxData);
    else
      std::memcpy(p.data, wire + at + 2, p.dataSize);
    sLogPacket(rec, kPacketLogIn, &p);
    // A filter result of 1 means the packet is consumed and not queued.
    if (rec->userFilter != nullptr && rec->userFilter(&p, rec->userFilterRef) == 1) continue;
    qErr err = sQueueReceived(rec, inFifo, &p);
    // The first queue error is kept. Later packets are still queued.
    if (result == qErrNone) result = err;
  }
  qLinkUserFlush flush = rec->userFlush.load();
  if (flush != nullptr) flush(rec->userFilterRef);
  qMutex_Unlock(rec->userFilterMutex);
  return result;
}

qErr qLink_InstallUserPacketFilter(uint32_t id, qLinkUserPacketFilter filter, void* ref) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  return sInstallFilter(rec, filter, ref);
}

qErr qLink_InstallUserPacketFilterWithFlush(uint32_t id, qLinkUserPacketFilter filter, qLinkUserFlush flush,
                                            void* ref) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  return sInstallFilter(rec, filter, ref, flush);
}

// The flag only records the choice. sTryDirectWrite writes from the caller only while pooling is
// off.
qErr qLink_EnablePooledPackets(uint32_t id, bool enable) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  if (rec == nullptr) return qErrParam;
  rec->pooled = enable ? 1 : 0;
  return qErrNone;
}

// Link engine: the packet calls of a link (received packets, queued writes, the user filter,
// pooled writes).
#include "qLinkEngine.h"

using namespace qlink;

qPacket* qLink_GetPacket(uint32_t id) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  return rec != nullptr ? qPacketFifo_Get(rec->inFifo.load()) : nullptr;
}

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
  if (sUserFilter(rec, packet)) return qErrNone;
  return sQueueReceived(rec, rec->inFifo.load(), packet);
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
  rec->pooled = enable ? 1 : 0;
  return qErrNone;
}

// Packet FIFOs addressed by numeric id, shared between threads.
//
// Each FIFO holds private copies of the packets put into it, at most 1000; a put that would
// exceed the bound drops the whole backlog. Packets handed out belong to the caller, who frees
// them with qPacket_Destroy. Time-outs are milliseconds on the monotonic clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "corvantis/qErr.h"
#include "corvantis/qPacket.h"

typedef uint64_t qPacketFifoId;  // 0 means no FIFO

constexpr size_t kPacketFifoMaxPackets = 1000;

// Filters (qPacketFifoFilter, qPacket.h) run on the caller's thread with the FIFO locked; they
// may write what they extract into the memory behind ref, and must not call into the same FIFO.

// New FIFO id, never 0 and never reused; 0 when the FIFO could not be made.
qPacketFifoId qPacketFifo_Create();
// Wakes every waiter of the FIFO (they return null) and clears *id.
// qErrParam for a null pointer, qErrNotFound for an unknown id.
qErr qPacketFifo_Destroy(qPacketFifoId* id);
// Queued packets; 0 for an unknown id.
size_t qPacketFifo_GetLength(qPacketFifoId id);
// Queues a copy. qErrParam for an unknown id or an invalid packet, qErrResource when the
// queue cannot grow.
qErr qPacketFifo_Put(qPacketFifoId id, const qPacket* packet);
// As qPacketFifo_Put; *dropped (when given) is the number of packets this put discarded: the
// whole backlog, the new packet included, when it went past the bound, else 0.
qErr qPacketFifo_PutAndCount(qPacketFifoId id, const qPacket* packet, size_t* dropped);
// Packets discarded at the bound since the FIFO was made; 0 for an unknown id.
uint64_t qPacketFifo_GetDropped(qPacketFifoId id);
// Oldest packet, or null.
qPacket* qPacketFifo_Get(qPacketFifoId id);
// Oldest packet once there is one; null on time-out or when the FIFO is destroyed meanwhile.
qPacket* qPacketFifo_Await(qPacketFifoId id, uint32_t timeoutMs);
// Waits until a packet is queued, taking nothing; false on time-out or when the FIFO is
// destroyed meanwhile.
bool qPacketFifo_AwaitNotEmpty(qPacketFifoId id, uint32_t timeoutMs);
// Oldest packet the filter accepts, or null. A null filter accepts nothing.
qPacket* qPacketFifo_GetFirst(qPacketFifoId id, qPacketFifoFilter filter, const void* ref);
// Oldest packet the filter accepts once there is one. During one call the filter sees each
// packet at most once, in arrival order. Null on time-out or when the FIFO is destroyed.
qPacket* qPacketFifo_AwaitFirst(qPacketFifoId id, qPacketFifoFilter filter, const void* ref, uint32_t timeoutMs);
// As qPacketFifo_AwaitFirst; also returns null as soon as *wake differs from seen (checked
// when the FIFO is woken: by a put or by qPacketFifo_Wake). With examined (null: none), the
// filter sees only packets put after the one serial number it holds, and it is advanced past
// those seen: repeated calls offer each packet at most once.
qPacket* qPacketFifo_AwaitFirstOrWake(qPacketFifoId id, qPacketFifoFilter filter, const void* ref,
                                      uint32_t timeoutMs, const std::atomic<uint32_t>* wake, uint32_t seen,
                                      int64_t* examined);
// Wakes the FIFO's waiters without queuing anything (they check their wake word).
void qPacketFifo_Wake(qPacketFifoId id);
// Removes and frees every packet the filter accepts; returns how many.
size_t qPacketFifo_DrainPackets(qPacketFifoId id, qPacketFifoFilter filter, const void* ref);

// Diagnostics: serial number of the oldest queued packet (of the next packet when empty) and
// of the next packet put. qErrNotFound for an unknown id.
qErr qPacketFifo_GetWindow(qPacketFifoId id, int64_t* windowStart, int64_t* nextId);

// A FIFO with one owner, read by others through its id: the owner makes and ends it (ending
// wakes its waiters); any thread may load the id meanwhile.
class qPacketFifoOwner {
 public:
  qPacketFifoOwner() = default;
  ~qPacketFifoOwner() { reset(); }
  qPacketFifoOwner(const qPacketFifoOwner&) = delete;
  qPacketFifoOwner& operator=(const qPacketFifoOwner&) = delete;

  qPacketFifoId load() const { return id_.load(); }
  // Ends the FIFO held, if any, and holds the one given (0: none).
  void reset(qPacketFifoId id = 0) {
    qPacketFifoId old = id_.exchange(id);
    if (old != 0) qPacketFifo_Destroy(&old);
  }

 private:
  std::atomic<qPacketFifoId> id_{0};
};

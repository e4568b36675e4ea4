// Link engine: the per-link packet debug log and the packet trace.
#include <cstdio>
#include <memory>

#include "qLinkEngine.h"
#include "corvantis/qTrace.h"

namespace qlink {

void sLogPacket(qLinkRecord* rec, uint8_t direction, const qPacket* packet) {
  // The acquire load pairs with the release store in qLink_PacketDebug_Enable, so a link that
  // never had a log skips the mutex on every packet.
  if (!rec->logAttached.load(std::memory_order_acquire)) return;  // no lock per packet without a log
  std::shared_ptr<qPacketLog> log;
  {
    std::lock_guard<std::mutex> lock(rec->logPtrMutex);
    // The shared_ptr copy keeps the log alive while the packet is written without holding
    // logPtrMutex.
    log = rec->packetLog;
  }
  if (!log) return;
  uint8_t wire[kPacketMaxWire];
  size_t n = 0;
  // The packet is logged only when its wire form fits the buffer and is produced without error.
  if (qPacket_GetBytes(packet, wire, sizeof(wire), &n) == qErrNone)
    qPacketLog_Put(log.get(), direction, static_cast<uint32_t>(n), wire);
}

void sTracePacket(const char* where, uint32_t id, const qPacket* p) {
  if (!qTrace_On(kTracePackets)) return;
  qTrace(kTracePackets, " %s(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", where,
         static_cast<int>(id), p->address, p->dataSize, p->data[0], p->data[1], p->data[2]);
}

}  // namespace qlink

using namespace qlink;

qErr qLink_PacketDebug_SetLogSize(uint32_t id, int64_t size) {
  qLinkEntryRef entry;
  qLinkRecord* rec = sRecordOf(id, &entry);
  // Sizes above kPacketLogMaxSize are refused; a negative size becomes 0, which Enable replaces by
  // the default size.
  if (rec == nullptr || size > static_cast<int64_t>(kPacketLogMaxSize)) return qErrParam;
  std::lock_guard<std::mutex> lock(rec->logPtrMutex);
  // The size is fixed once a log exists.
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
    qPacketLog* log = qPacketLog_Create(rec->logSize);
    // The deleter calls qPacketLog_Destroy when the last holder, including copies taken by readers
    // and writers, lets go.
    if (log != nullptr) rec->packetLog = std::shared_ptr<qPacketLog>(log, [](qPacketLog* l) { qPacketLog_Destroy(&l); });
    rec->logAttached.store(rec->packetLog != nullptr, std::memory_order_release);
  }
  if (rec->logMutex == nullptr) {
    char name[64];
    // The record's address makes the mutex name distinct per link.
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
  // Writes through this call are serialised by the link's log mutex when one was made.
  if (order != nullptr) qMutex_Lock(order);
  qErr err = qPacketLog_Put(log.get(), direction, n, bytes);
  if (order != nullptr) qMutex_Unlock(order);
  return err;
}

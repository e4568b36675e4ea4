// Link table of the link engine: entries, link records and the table operations.
// Internal to the device library: users of links go through qLink.h.
//
// The table is process-wide, guarded by one mutex ("qLink_Managed") made by the first table
// operation. Entries are shared objects: the table holds one reference, and the engine's
// operations and pipe threads hold their own while they use an entry, so an entry removed by
// the final qLink_Destroy is freed only when its last user lets go. Raw entry pointers handed
// out by the look-ups stay valid until the entry's final qLink_Destroy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "packetfifo.h"
#include "corvantis/qErr.h"
#include "corvantis/qLink.h"
#include "qLinkInternal.h"
#include "device/common/qMutex.h"
#include "corvantis/qPacket.h"
#include "qPacketLog.h"
#include "corvantis/qStream.h"
#include "device/common/qBackgroundThread.h"

constexpr uint16_t kLinkRecordCheck = 0xCEED;

namespace qlink {
struct PipeReader;
}

struct qLinkRecord {
  qLinkRecord();
  ~qLinkRecord();  // releases what is left: FIFOs, stream, packet log, mutexes
  qLinkRecord(const qLinkRecord&) = delete;
  qLinkRecord& operator=(const qLinkRecord&) = delete;

  std::atomic<uint16_t> check{0};  // 0xCEED once initialised
  uint32_t id = 0;
  std::atomic<uint8_t> running{0};
  std::atomic<uint32_t> status{0};
  qPacketFifoOwner inFifo;   // received packets waiting for the user
  qPacketFifoOwner outFifo;  // packets waiting to be written
  qBackgroundThread inThread;
  qBackgroundThread outThread;
  std::atomic<uint8_t> inRunning{0};
  std::atomic<uint8_t> outRunning{0};
  std::shared_ptr<qStream> stream;        // the transport; a pipe thread keeps its own reference
  std::atomic<uint32_t> heartbeatState{0};
  std::atomic<uint32_t> syncState{0};
  std::atomic<uint8_t> syncByte{0};

  // Packet log: the pointer and logSize are guarded by logPtrMutex; the pipe threads take a
  // reference per packet, so a log that is detached stays valid for whoever still uses it.
  std::mutex logPtrMutex;
  std::shared_ptr<qPacketLog> packetLog;
  std::atomic<bool> logAttached{false};  // packetLog is set (written with it, under logPtrMutex)
  uint32_t logSize = 0;
  qMutex* logMutex = nullptr;  // orders the writes made from outside the pipe threads;
                               // made on first use (under logPtrMutex), kept for the record's life

  qLinkUserPacketFilter userFilter = nullptr;  // guarded by userFilterMutex
  void* userFilterRef = nullptr;
  std::atomic<qLinkUserFlush> userFlush{nullptr};  // written under userFilterMutex
  qMutex* userFilterMutex = nullptr;  // held while the filter runs; made with the record
  std::atomic<uint8_t> pooled{0};

  // Engine bookkeeping.
  std::mutex lifeMutex;                 // serialises start, stop, reset and the final destroy
  bool removed = false;                 // set by the final destroy (under lifeMutex)
  std::atomic<uint32_t> generation{0};  // advanced by every start and stop; threads of an
                                        // older generation end
  std::atomic<bool> inDone{true};
  std::atomic<bool> outDone{true};
  std::atomic<uint64_t> writeCount{0};  // transport writes (out-pipe thread and direct puts)
  // Writes to the transport, one at a time: the out-pipe thread takes a packet off outFifo and
  // writes it under one hold, and a put that gets it at once and finds outFifo empty writes
  // from the caller's thread, so packets leave in the order they were put.
  std::mutex writeMutex;
  std::shared_ptr<qStream> directStream;  // guarded by writeMutex: the running out-pipe
  uint32_t directGeneration = 0;          // thread's stream and generation; null when none runs
  bool directStalled = false;             // guarded by writeMutex: a direct write failed, so puts
                                          // queue until the out-pipe thread writes again
  std::mutex waitMutex;                 // with waitCv: start, sync and stop waits, idle pauses
  std::condition_variable waitCv;
  // Read role: one thread at a time reads the transport and handles what it received, the
  // in-pipe thread or a caller waiting in qLink_AwaitFirst (which then needs no hand-over).
  std::mutex readMutex;                 // guards reader and readerGeneration; readCv: the role was left
  std::condition_variable readCv;
  qlink::PipeReader* reader = nullptr;  // the running in-pipe thread's reading state, or null
  uint32_t readerGeneration = 0;        // generation of the pipe whose role is taken; 0 = free
  std::atomic<uint32_t> awaiting{0};    // callers in qLink_AwaitFirst
  std::atomic<uint32_t> readOffers{0};  // advanced when the in-pipe thread leaves the role to callers
};

struct qLinkEntry {
  qLinkEntry() = default;
  ~qLinkEntry();  // frees the link record
  qLinkEntry(const qLinkEntry&) = delete;
  qLinkEntry& operator=(const qLinkEntry&) = delete;

  uint32_t id = 0;
  uint32_t servedLinkId = 0;  // released (one qLink_Destroy) when this entry is destroyed
  qServer* server = nullptr;  // sharing server attached to this device link; owned
  qLinkServerTeardown serverTeardown = nullptr;  // destroys server
  uint32_t ident0 = 0;
  uint32_t ident1 = 0;
  uint32_t ident2 = 0;
  uint32_t type = 0;          // linkType, 0 for a link on the caller's stream
  int16_t useCount = 0;       // number of holders; changed under the table mutex
  qLinkRecord* linkRecord = nullptr;  // owned
  qLinkOpenStep open;         // makes the transport; none for a link on the caller's stream
};

typedef std::shared_ptr<qLinkEntry> qLinkEntryRef;

// New entry at the head of the table with a zeroed record; its id, or 0 when out of memory.
uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type);
uint32_t sCreate(uint32_t ident0, uint32_t ident1, uint32_t type);
// First entry from the head whose fields match, or null.
qLinkEntry* sLookupEntryByID(uint32_t id);
qLinkEntry* sLookupEntryByIdentifier(uint32_t ident0, uint32_t type);
qLinkEntry* sLookupEntryByTrident(uint32_t ident0, uint32_t ident1, uint32_t ident2);
// Unlinks the entry and hands over the table's reference (null when absent).
qLinkEntryRef sExtractEntry(uint32_t id);
// Adds delta to the use count; returns the new count.
int16_t sChangeUseCount(qLinkEntry* entry, int16_t delta);
qLinkRecord* sGetLink(uint32_t id);

// A reference to the entry with this id, or null.
qLinkEntryRef sAcquireEntry(uint32_t id);
// Under one hold of the table mutex: finds the entry (ident0, type) and adds one holder.
// Its id, or 0 when there is none. With refuseServed, an entry that carries a sharing server
// is not used: the result is 0 and *refused is set.
uint32_t sUseEntryByIdentifier(uint32_t ident0, uint32_t type, bool refuseServed, bool* refused);
// Under one hold of the table mutex: takes one holder away, and when none is left extracts the
// entry. *found tells whether the id existed, *remaining the count left; the result is the
// extracted entry or null.
qLinkEntryRef sReleaseEntry(uint32_t id, bool* found, int16_t* remaining);
// Number of entries in the table.
size_t sLinkCount();
// Under one hold of the table mutex: adds one holder to the entry with this id. False when
// there is none.
bool sRetainEntry(uint32_t id);
// Under one hold of the table mutex: the entry's server, or its served link, set. Attaching a
// server fails with qErrBusy when another one is attached already; qErrParam for an absent id.
// A null server takes off the one given as detach, when it is attached.
qErr sSetServer(uint32_t id, qServer* server, qLinkServerTeardown teardown, const qServer* detach);
qErr sSetServedLink(uint32_t id, uint32_t servedLinkId);

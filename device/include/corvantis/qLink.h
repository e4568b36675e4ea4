// Link engine: turns one byte stream into a packet channel to the module at its far end.
//
// Links live in a process-wide table and are addressed by id (0 = no link). A device opened
// twice shares one link through a use count. Each started link runs two threads: the in-pipe
// thread assembles received bytes into packets (answering heartbeats and keeping the stream in
// step with the module), the out-pipe thread writes queued packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qErr.h"
#include "qPacket.h"
#include "qStream.h"

enum qLinkStatus : uint32_t {
  LINK_STOPPED = 0,
  LINK_STARTING = 1,
  LINK_RUNNING = 2,
  LINK_STOPPING = 3,
  LINK_SYNCING = 4,
  LINK_NO_STREAM = 5,
  LINK_IO_ERROR = 6,
  LINK_PACKET_ERROR = 8,
};

// Packet filter installed by a link's user; 1 means the packet is consumed.
typedef uint8_t (*qLinkUserPacketFilter)(const qPacket* packet, void* ref);

// Creation. The result is the link id, or 0 on failure (failures are traced, not reported).
// USB link to the module with that serial number, synchronised before it is handed out (a
// module that does not answer within 2 s is a failure).
uint32_t qLink_CreateUSB(uint32_t serialNumber);
// TCP link to a module's own network interface (address IPv4 in network byte order).
uint32_t qLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
// Packetized serial link; baud rates 2400 to 230400 in the usual steps.
uint32_t qLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
// Link over a stream made by the caller. The link owns the stream from this call on, also when
// the call fails.
uint32_t qLink_Create(qStream* stream);

// Releases one holder; the last one stops the link and frees it. Always clears *id.
qErr qLink_Destroy(uint32_t* id);
// Stops the link, re-opens its transport through the link's open step and starts it again
// (a link on a caller's stream has no open step: qErrParam, left without a stream).
// A USB link is not synchronised again here.
qErr qLink_Reset(uint32_t id);
// Link status (qLinkStatus); LINK_NO_STREAM for an absent id.
uint32_t qLink_GetStatus(uint32_t id);

// Received packets. Packets handed out belong to the caller (qPacket_Destroy).
qPacket* qLink_GetPacket(uint32_t id);
qPacket* qLink_AwaitPacket(uint32_t id, uint64_t timeoutMs);
qPacket* qLink_GetFirst(uint32_t id, qPacketFifoFilter filter, const void* ref);
// As qLink_GetFirst, waiting while the link runs and is in step; null at once otherwise. On a
// TCP link with 10 ms or more left, a caller reads the transport itself while no other thread
// does (its answer then needs no hand-over between threads).
qPacket* qLink_AwaitFirst(uint32_t id, qPacketFifoFilter filter, const void* ref, uint64_t timeoutMs);
// Removes every received packet the filter accepts; how many (0 for an absent id).
size_t qLink_DrainPackets(uint32_t id, qPacketFifoFilter filter, const void* ref);
// Received packets lost because nobody took them: the inbound FIFO drops its whole backlog
// when a packet arrives with 1000 waiting. Counted since the link's FIFOs were made (creation
// or the last reset); 0 for an absent id. Each such loss is also traced.
uint64_t qLink_GetDroppedPackets(uint32_t id);
// Queues a copy for writing; the caller keeps its packet. With 936 packets waiting the call
// waits (up to 1 s) for the link to write some; qErrOverrun when it does not (a stopped link).
qErr qLink_PutPacket(uint32_t id, const qPacket* packet);

// A packet for the link's user as if the link had received it (packet log, user filter,
// inbound FIFO), from a transport that hands over whole packets; heartbeats are not answered.
// qErrParam for an absent id or an invalid packet.
qErr qLink_DeliverPacket(uint32_t id, const qPacket* packet);

// The filter runs for every received packet, one call at a time and in arrival order, before
// heartbeats are answered, on the thread reading the transport: the in-pipe thread, or on a
// TCP link a caller waiting in qLink_AwaitFirst; it must not wait for the caller's locks or for
// the link's own answers. Returning 1 consumes the packet. Null removes it. Returns only after
// a running filter call has finished.
qErr qLink_InstallUserPacketFilter(uint32_t id, qLinkUserPacketFilter filter, void* ref);
// Pooled writes: queued packets go out in batches of up to 4096 bytes.
qErr qLink_EnablePooledPackets(uint32_t id, bool enable);

// Packet debug log of a link (see qPacketLog.h). An absent id gives qErrParam.
// Capacity of the log to be made: above 0x4000000 qErrParam, qErrBusy once the log exists,
// negative stored as 0 (the default capacity).
qErr qLink_PacketDebug_SetLogSize(uint32_t id, int64_t size);
// Makes the log when needed and marks it enabled. qErrResource when it cannot be made.
qErr qLink_PacketDebug_Enable(uint32_t id);
// Marks the log disabled (it keeps recording); qErrNotReady without a log.
qErr qLink_PacketDebug_Disable(uint32_t id);
// Oldest entry (qPacketLog_Get); qErrNotReady without a log.
qErr qLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* n, uint8_t* buffer);
// Adds an entry (a marker, direction 3); qErrNotReady without a log.
qErr qLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t n, const uint8_t* bytes);

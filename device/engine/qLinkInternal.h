// Link engine operations for the library's own parts (the sharing server, the classes): links
// made through an open step, served links and the server a device link carries, and the steps
// of a link's start. Internal to the device library: host programs use qLink.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantis/qErr.h"
#include "corvantis/qLink.h"
#include "corvantis/qPacket.h"
#include "corvantis/qStream.h"

// Filters that gather the packets of a block of received bytes and pass them on together
// (the sharing server's): the flush runs after the filter has seen the packets of one block
// (or of one delivered batch), with the filter's ref, on the same thread and under the same
// mutex. qLink_InstallUserPacketFilter removes the flush.
typedef void (*qLinkUserFlush)(void* ref);
qErr qLink_InstallUserPacketFilterWithFlush(uint32_t id, qLinkUserPacketFilter filter, qLinkUserFlush flush,
                                            void* ref);
// As qLink_DeliverPacket for each packet of the wire bytes (whole packets one after another,
// a packet cut short at the end is dropped), with one look-up of the link and the filter held
// for the whole batch; the flush runs after the last one.
qErr qLink_DeliverPackets(uint32_t id, const uint8_t* wire, size_t n);

// Link-level packets.
constexpr uint8_t kLinkSyncAddress = 0xAD;   // sync packet, length 0
constexpr uint8_t kLinkRouteAddress = 0xAF;  // route control, one data byte
constexpr uint8_t kLinkSyncBurst = 6;        // sync packets per burst

// Synchronisation states (syncState).
enum qLinkSyncState : uint32_t {
  kSyncStateDone = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

// Pooled writes: one transport write carries at most this many bytes.
constexpr size_t kLinkPoolBytes = 4096;

// Open step of a link: how its transport is made, at creation and again by every reset.
// The step is copied into the link when it is made; open is called with that copy and stores
// a new stream (owned by the link from then on) in *stream, or returns the failure.
struct qLinkOpenStep;
typedef qErr (*qLinkOpenProc)(const qLinkOpenStep& step, qStream** stream);
struct qLinkOpenStep {
  qLinkOpenProc open = nullptr;
  uint32_t number[3] = {0, 0, 0};  // numeric arguments, as open reads them
  std::string text;                // text argument (a device path), as open reads it
  uint32_t linkId = 0;             // the link being opened (set by the engine)
};

// Links made by other parts of the device library (the sharing server's client links).
// Makes a new table entry with the identifiers and type (a linkType, found again by id or by
// the three identifiers), opens its transport through the step, initialises and starts the
// link with one holder; the step is kept for qLink_Reset. No synchronisation. The new id, or
// 0 when anything fails (no entry is left behind).
uint32_t qLink_CreateOpened(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type,
                            const qLinkOpenStep& step);

// A sharing server attached to a device link. The engine knows no server: a server comes with
// the operation that destroys it, and the final qLink_Destroy of the link calls that after the
// link has stopped. A link whose servedLinkId is set releases that link (one qLink_Destroy)
// next; that is how destroying a server's client link also releases the device link it serves.
struct qServer;
typedef qErr (*qLinkServerTeardown)(qServer** server);
// Attaches the server to the device link (owned by the link from here on). qErrParam for an
// absent id, a null server or teardown; qErrBusy when another server is attached already.
qErr qLink_AttachServer(uint32_t id, qServer* server, qLinkServerTeardown teardown);
// Takes the server off the device link without destroying it, when it is the one attached.
// qErrParam for an absent id.
qErr qLink_DetachServer(uint32_t id, const qServer* server);
// The identifiers a link was made with: its serial number (ident0) and its linkType (0 for a
// link on a caller's stream). qErrParam for an absent id.
qErr qLink_GetIdentity(uint32_t id, uint32_t* serialNumber, uint32_t* type);
// The link released when this one is destroyed (0 = none). qErrParam for an absent id.
qErr qLink_SetServedLink(uint32_t id, uint32_t servedLinkId);
// Adds one holder to an existing link (released by qLink_Destroy); qErrParam for an absent id.
qErr qLink_Retain(uint32_t id);

// Engine internals, also used by the sharing server.
// (Re)initialises the record of an existing entry around the stream (owned from here on);
// returns the id, or 0 when the entry is missing.
uint32_t qLink_Init(uint32_t id, qStream* stream);
// Starts the two pipe threads and sends route control 1. qErrParam for an absent id or a link
// without a stream, qErrResource when a thread cannot be made, qErrIndexRange when the threads
// do not come up within 2 s.
qErr qLink_Start(uint32_t id);
// Synchronises with the module (sync bursts until two answers); qErrNotReady when that does not
// happen within 2 s. Both FIFOs are emptied afterwards.
qErr qLink_Sync(uint32_t id);
// Queues a route-control packet with the value. qErrNotFound for an absent id.
qErr qLink_ForceRoute(uint32_t id, uint8_t value);
// Module address: a sync packet and the next received packet (1 s). qErrTimeout without an
// answer, qErrIO when it is not a zero-length packet from a nonzero address.
qErr _qLink_GetModuleAddress(uint32_t id, uint8_t* address);
// Model number by the UEI get of the system entity's model (1 s).
qErr _qLink_GetModel(uint32_t id, uint8_t address, uint8_t* model);

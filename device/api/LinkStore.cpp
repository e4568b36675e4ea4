// Link: store slots (command 4) and factory data (command 94).
#include <cstring>

#include "device/api/LinkImpl.h"

namespace Quorvan {
namespace Corvantis {

namespace {

// Subcommands of command 4. Subcommands 1–4 send {4, sub, store, slot} and 5–8 send {4, sub,
// handle, …}. Replies echo those bytes, and bit 0x80 of the sub byte flags an error reply.
constexpr uint8_t kSlotCommand = 4;
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
// sOpenSlot's result for any failure; callers turn it into qErrMedia.
constexpr uint8_t kNoHandle = 0xFF;
constexpr uint8_t kErrorBit = 0x80;
// A write request carries 3 header bytes plus at most 25 data bytes.
constexpr size_t kSlotChunk = 25;
// Opening a slot may take up to 3 s; every later step gets 1 s.
constexpr uint32_t kOpenWaitMs = 3000;
constexpr uint32_t kStepWaitMs = 1000;

// Request byte 1 is the kind OR-ed with flags: 0x40 marks the first request of a transfer, 0x10 a
// write and 0x20 the close.
constexpr uint8_t kFactoryCommand = 94;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
// 26 data bytes follow the 2 header bytes {94, kind|flags}.
constexpr size_t kFactoryChunk = 26;
constexpr size_t kFactoryOverhead = 2;
constexpr size_t kFactoryMaxTotal = 0xFFFF;  // the closing request counts in 16 bits

// What sSlotFilter compares a reply with: store and slot for subcommands 1–4, the handle for 5–8.
// Unused fields are left 0.
struct SlotMatch {
  uint8_t sub;
  uint8_t store;
  uint8_t slot;
  uint8_t handle;
};

// Returns 1 to accept a reply. The error bit is cleared before comparing, so an error reply such
// as 0x82 still matches a size query (sub 2) and its code reaches the caller.
uint8_t sSlotFilter(const qPacket* packet, const void* ref) {
  const auto* m = static_cast<const SlotMatch*>(ref);
  // A handle reply of three bytes (no payload) is taken too, so that a read reply without bytes
  // is reported at once rather than waited out.
  if (!qVALIDPACKET(packet) || packet->dataSize < 3 || packet->data[0] != kSlotCommand) return 0;
  const uint8_t sub = packet->data[1] & uint8_t(~kErrorBit);
  if (sub != m->sub) return 0;
  // Store and slot replies must also hold byte 3 to be matched.
  if (sub >= 1 && sub <= 4)
    return packet->dataSize > 3 && packet->data[2] == m->store && packet->data[3] == m->slot ? 1 : 0;
  if (sub >= 5 && sub <= 8) return packet->data[2] == m->handle ? 1 : 0;
  return 0;
}

// Only the low nibble of the referenced byte is compared. For the close request 0x20 & 0x0F = 0,
// so its reply must carry 0x00 or 0x80 in byte 1.
uint8_t sFactoryFilter(const qPacket* packet, const void* ref) {
  const uint8_t kind = *static_cast<const uint8_t*>(ref) & 0x0F;
  if (!qVALIDPACKET(packet) || packet->dataSize < 2 || packet->data[0] != kFactoryCommand) return 0;
  return (packet->data[1] & uint8_t(~kErrorBit)) == kind ? 1 : 0;
}

// Used only on replies a filter accepted, which hold at least two bytes.
bool isError(const qPacket& p) { return (p.data[1] & kErrorBit) != 0; }

// Reads the module's error code at offset `at`; a missing or zero code becomes qErrUnknown.
qErr codeAt(const qPacket& p, uint8_t at) {
  uint8_t code = p.dataSize > at ? p.data[at] : 0;
  return code != 0 ? qErr(code) : qErrUnknown;
}

}  // namespace

// ---- store slots ----

namespace {

// Opens a slot; kNoHandle when the put failed, no reply came or the module refused.
uint8_t sOpenSlot(Link::impl& l, uint8_t module, uint8_t mode, uint8_t store, uint8_t slot) {
  const uint8_t request[] = {kSlotCommand, mode, store, slot};
  SlotMatch m{mode, store, slot, 0};
  qPacket reply{};
  if (l.exchange(module, request, sizeof request, sSlotFilter, &m, kOpenWaitMs, &reply) != qErrNone) return kNoHandle;
  // An open reply echoes the four request bytes and carries the handle in byte 4.
  if (isError(reply) || reply.dataSize < 5) return kNoHandle;
  return reply.data[4];
}

qErr sCloseSlot(Link::impl& l, uint8_t module, uint8_t handle) {
  const uint8_t request[] = {kSlotCommand, kSlotClose, handle};
  SlotMatch m{kSlotClose, 0, 0, handle};
  qPacket reply{};
  qErr err = l.exchange(module, request, sizeof request, sSlotFilter, &m, kStepWaitMs, &reply);
  if (err != qErrNone) return err;  // a close that was not confirmed is not a success
  // A close reply is exactly {4, 8, handle, x}; on error, x is the code.
  if (reply.dataSize != 4) return qErrIO;
  if (isError(reply)) return codeAt(reply, 3);
  return qErrNone;
}

// A query reply is {4, sub, store, slot} plus a 16-bit value read from byte 4. On error, byte 4
// holds the code instead.
qErr sSlotQuery(Link::impl& l, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint16_t* value) {
  const uint8_t request[] = {kSlotCommand, sub, store, slot};
  SlotMatch m{sub, store, slot, 0};
  qPacket reply{};
  qErr err = l.exchange(module, request, sizeof request, sSlotFilter, &m, kStepWaitMs, &reply);
  if (err != qErrNone) return err;
  if (isError(reply)) return codeAt(reply, 4);
  if (reply.dataSize != 6) return qErrUnknown;
  *value = qUEI_RetrieveShort(reply.data + 4);
  return qErrNone;
}

}  // namespace

qErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
  if (size == nullptr) return qErrParam;
  if (!isConnected()) return qErrConnection;
  return sSlotQuery(*pImpl, module, kSlotSize, store, slot, size);
}

qErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity) {
  if (capacity == nullptr) return qErrParam;
  if (!isConnected()) return qErrConnection;
  return sSlotQuery(*pImpl, module, kSlotCapacity, store, slot, capacity);
}

// Opens the slot for writing and sends 25-byte chunks, e.g. 60 bytes go as 25, 25 and 10. Each
// reply must echo the chunk's 8-bit sum in byte 3. The slot is closed even after a failed chunk,
// and the first error wins over the close's result. With size 0, only open and close are sent.
qErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t size) {
  if (data == nullptr) return qErrParam;
  if (!isConnected()) return qErrConnection;
  uint8_t handle = sOpenSlot(*pImpl, module, kSlotOpenWrite, store, slot);
  if (handle == kNoHandle) return qErrMedia;
  qErr err = qErrNone;
  for (size_t offset = 0; offset < size && err == qErrNone;) {
    const size_t n = size - offset < kSlotChunk ? size - offset : kSlotChunk;
    uint8_t request[kPacketMaxData] = {kSlotCommand, kSlotWrite, handle};
    std::memcpy(request + 3, data + offset, n);
    // The sum wraps at 256, e.g. 0xF0 + 0x20 gives 0x10.
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + data[offset + i]);
    SlotMatch m{kSlotWrite, 0, 0, handle};
    qPacket reply{};
    err = pImpl->exchange(module, request, uint8_t(3 + n), sSlotFilter, &m, kStepWaitMs, &reply);
    if (err != qErrNone) break;
    if (reply.dataSize != 4) {
      err = qErrIO;
    } else if (isError(reply)) {
      err = codeAt(reply, 3);
    } else if (reply.data[3] != sum) {
      err = qErrIO;
    }
    offset += n;
  }
  qErr closed = sCloseSlot(*pImpl, module, handle);
  return err != qErrNone ? err : closed;
}

// Reads the slot's size first, then reads until min(capacity, size) bytes arrived, dropping reply
// bytes beyond that. A slot of 100 bytes with capacity 40 leaves *size = 40 and returns
// qErrOverrun.
qErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* size) {
  if (buffer == nullptr || size == nullptr) return qErrParam;
  if (!isConnected()) return qErrConnection;
  uint16_t slotSize = 0;
  qErr err = storeSlotSize(module, store, slot, &slotSize);
  if (err != qErrNone) return err;
  uint8_t handle = sOpenSlot(*pImpl, module, kSlotOpenRead, store, slot);
  if (handle == kNoHandle) return qErrMedia;
  const size_t wanted = capacity < slotSize ? capacity : slotSize;
  size_t got = 0;
  while (got < wanted && err == qErrNone) {
    const uint8_t request[] = {kSlotCommand, kSlotRead, handle};
    SlotMatch m{kSlotRead, 0, 0, handle};
    qPacket reply{};
    err = pImpl->exchange(module, request, sizeof request, sSlotFilter, &m, kStepWaitMs, &reply);
    if (err != qErrNone) break;
    if (isError(reply)) {
      err = codeAt(reply, 3);
    } else if (reply.dataSize <= 3) {
      err = qErrUnknown;
    } else {
      size_t n = reply.dataSize - 3u;
      if (n > wanted - got) n = wanted - got;
      std::memcpy(buffer + got, reply.data + 3, n);
      got += n;
    }
  }
  qErr closed = sCloseSlot(*pImpl, module, handle);
  // The close's error is reported only when reading itself succeeded.
  if (err == qErrNone) err = closed;
  if (err != qErrNone) return err;
  *size = got;
  return slotSize > capacity ? qErrOverrun : qErrNone;
}

// ---- factory data ----

namespace {

// The closing request with the byte count and its reply.
qErr sCloseFactory(Link::impl& l, uint8_t module, size_t count) {
  // The byte count goes high byte first, e.g. 300 is sent as 0x01 0x2C.
  const uint8_t request[] = {kFactoryCommand, kFactoryClose, uint8_t(count >> 8), uint8_t(count)};
  const uint8_t kind = kFactoryClose;
  qPacket reply{};
  qErr err = l.exchange(module, request, sizeof request, sFactoryFilter, &kind, kStepWaitMs, &reply);
  if (err != qErrNone) return err;
  if (isError(reply)) return codeAt(reply, 2);
  return qErrNone;
}

}  // namespace

// Sends read requests, the first flagged 0x40, and copies each reply's bytes after its 2-byte
// header. A reply shorter than kPacketMaxData ends the transfer, which then closes with the total
// count. An overrun is detected before copying, so the buffer is never written past capacity, and
// no close is sent. *size is set only when the close succeeds.
qErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* size) {
  if (!isConnected()) return qErrConnection;
  if (buffer == nullptr || size == nullptr) return qErrParam;
  size_t got = 0;
  bool first = true;
  for (;;) {
    const uint8_t request[] = {kFactoryCommand, uint8_t(kind | (first ? kFactoryFirst : 0))};
    first = false;
    qPacket reply{};
    qErr err = pImpl->exchange(module, request, sizeof request, sFactoryFilter, &kind, kStepWaitMs, &reply);
    if (err != qErrNone) return err;
    if (reply.dataSize < kFactoryOverhead) return qErrUnknown;
    if (isError(reply)) return codeAt(reply, 2);
    const size_t n = reply.dataSize - kFactoryOverhead;
    if (got + n > capacity || got + n > kFactoryMaxTotal) return qErrOverrun;
    std::memcpy(buffer + got, reply.data + kFactoryOverhead, n);
    got += n;
    // A full-size reply may have more after it, so another request follows.
    if (reply.dataSize < kPacketMaxData) break;
  }
  qErr err = sCloseFactory(*pImpl, module, got);
  if (err == qErrNone) *size = got;
  return err;
}

// Writes chunks flagged 0x10, the first also 0x40, and each reply must be exactly the 2 header
// bytes. The total goes in the close, e.g. 60 bytes go as 26, 26 and 8, then close 60. Size 0
// sends only the close.
qErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t size) {
  if (!isConnected()) return qErrConnection;
  if (data == nullptr && size > 0) return qErrParam;
  // The close can count at most 0xFFFF bytes.
  if (size > kFactoryMaxTotal) return qErrSize;
  bool first = true;
  for (size_t offset = 0; offset < size;) {
    const size_t n = size - offset < kFactoryChunk ? size - offset : kFactoryChunk;
    uint8_t request[kPacketMaxData] = {kFactoryCommand,
                                       uint8_t(kind | kFactoryWrite | (first ? kFactoryFirst : 0))};
    first = false;
    std::memcpy(request + kFactoryOverhead, data + offset, n);
    qPacket reply{};
    qErr err = pImpl->exchange(module, request, uint8_t(kFactoryOverhead + n), sFactoryFilter, &kind, kStepWaitMs,
                               &reply);
    if (err != qErrNone) return err;
    if (isError(reply)) return codeAt(reply, 2);
    if (reply.dataSize != kFactoryOverhead) return qErrSize;
    offset += n;
  }
  return sCloseFactory(*pImpl, module, size);
}

}  // namespace Corvantis
}  // namespace Quorvan

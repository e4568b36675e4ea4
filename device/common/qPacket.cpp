/*
 * Builds and parses small addressed packets: a nonzero address byte, a data-size byte, then that
 * many data bytes. A packet is made whole from data, or fed one wire byte at a time by
 * qPacket_AddByte, whose running count decides whether each byte is address, size or data.
 * qPacket_IsComplete reports when the count reaches the size plus two. The check field marks live
 * records: calls that take a packet refuse one without it, Destroy clears it before freeing, and
 * Reset keeps it so the packet can be refilled.
 */
#include "corvantis/qPacket.h"

#include <cstdlib>
#include <cstring>

namespace {

// Create copies this whole, so a new packet starts with the check set and every other field zero,
// as after a reset.
constexpr qPacket kPacketTemplate = {kPacketCheck, 0, 0, 0, {}};

// Count is kept from wrapping: one past the longest packet is enough to report the overrun.
constexpr uint8_t kCountLimit = kPacketMaxWire + 1;

}  // namespace

bool qVALIDPACKET(const qPacket* packet) { return packet != nullptr && packet->check == kPacketCheck; }

qPacket* qPacket_Create() {
  qPacket* packet = static_cast<qPacket*>(std::malloc(sizeof(qPacket)));
  if (packet == nullptr) return nullptr;
  *packet = kPacketTemplate;
  return packet;
}

qPacket* qPacket_CreateWithData(uint8_t address, uint8_t dataSize, const uint8_t* data) {
  if (data == nullptr || dataSize > kPacketMaxData) return nullptr;
  qPacket* packet = qPacket_Create();
  if (packet == nullptr) return nullptr;
  packet->address = address;
  packet->dataSize = dataSize;
  std::memcpy(packet->data, data, dataSize);
  // The two header bytes count too: three data bytes give count 5, which qPacket_IsComplete
  // accepts.
  packet->count = static_cast<uint8_t>(dataSize + 2);
  return packet;
}

qPacket* qPacket_Copy(const qPacket* packet) {
  if (!qVALIDPACKET(packet)) return nullptr;
  return qPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

static qErr sGetDataByte(const qPacket* packet, uint8_t* out, uint8_t index, uint8_t mask) {
  if (out == nullptr) return qErrParam;
  // The index must fall inside dataSize, so an option needs two data bytes. The masks keep the
  // full command byte, six bits of the option and five of the index: a data[1] of 0xC5 gives
  // option 0x05.
  if (!qVALIDPACKET(packet) || packet->dataSize <= index || packet->dataSize > kPacketMaxData) return qErrPacket;
  *out = packet->data[index] & mask;
  return qErrNone;
}

qErr qPacket_GetCmd(const qPacket* packet, uint8_t* cmd) { return sGetDataByte(packet, cmd, 0, 0xFF); }

qErr qPacket_GetOption(const qPacket* packet, uint8_t* option) { return sGetDataByte(packet, option, 1, 0x3F); }

qErr qPacket_GetIndex(const qPacket* packet, uint8_t* index) { return sGetDataByte(packet, index, 2, 0x1F); }

qErr qPacket_Reset(qPacket* packet) {
  if (!qVALIDPACKET(packet)) return qErrParam;
  packet->count = 0;
  packet->address = 0;
  packet->dataSize = 0;
  std::memset(packet->data, 0, sizeof(packet->data));
  return qErrNone;
}

qErr qPacket_AddByte(qPacket* packet, uint8_t byte) {
  if (!qVALIDPACKET(packet)) return qErrParam;
  if (packet->count < kCountLimit) packet->count++;
  if (packet->count > kPacketMaxWire) return qErrOverrun;

  // The position of the byte is decided by the count, so a byte fed after a rejected
  // header byte, or after a complete zero-length packet, is refused rather than taken
  // as a new header.
  if (packet->count == 1) {
    if (byte == 0) return qErrPacket;
    packet->address = byte;
    return qErrNone;
  }
  if (packet->address == 0) return qErrPacket;
  if (packet->count == 2) {
    packet->dataSize = byte;
    return byte > kPacketMaxData ? qErrPacket : qErrNone;
  }
  // With dataSize 2, counts 3 and 4 fill data[0] and data[1]; a fifth byte makes count 5, above 4,
  // and is refused.
  if (packet->dataSize > kPacketMaxData || packet->count > packet->dataSize + 2) return qErrPacket;
  packet->data[packet->count - 3] = byte;
  return qErrNone;
}

bool qPacket_IsComplete(const qPacket* packet) {
  return qVALIDPACKET(packet) && packet->address != 0 && packet->dataSize <= kPacketMaxData &&
         packet->count == packet->dataSize + 2;
}

// The output is the wire form, with address and size first and then the data; a buffer shorter
// than size plus two gives qErrOverrun and nothing is written.
qErr qPacket_GetBytes(const qPacket* packet, uint8_t* buffer, size_t bufferSize, size_t* size) {
  if (!qVALIDPACKET(packet) || buffer == nullptr) return qErrParam;
  if (packet->dataSize > kPacketMaxData) return qErrPacket;
  const size_t total = static_cast<size_t>(packet->dataSize) + 2;
  if (bufferSize < total) return qErrOverrun;
  buffer[0] = packet->address;
  buffer[1] = packet->dataSize;
  std::memcpy(buffer + 2, packet->data, packet->dataSize);
  if (size != nullptr) *size = total;
  return qErrNone;
}

qErr qPacket_Destroy(qPacket** packet) {
  if (packet == nullptr || *packet == nullptr) return qErrParam;
  if ((*packet)->check != kPacketCheck) return qErrParam;  // never free a record that is not a live packet
  (*packet)->check = 0;
  std::free(*packet);
  *packet = nullptr;
  return qErrNone;
}

// Module packet: address byte, length byte and up to 28 data bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qErr.h"

constexpr uint16_t kPacketCheck = 0xBEEF;
constexpr uint8_t kPacketMaxData = 28;
constexpr uint8_t kPacketMaxWire = kPacketMaxData + 2;  // address + length + data

struct qPacket {
  uint16_t check;       // 0xBEEF while the packet is live
  uint8_t count;        // bytes fed by qPacket_AddByte, header included
  uint8_t address;      // module address
  uint8_t dataSize;     // valid data bytes, 0 to 28
  uint8_t data[kPacketMaxData];  // data[0] is the command byte
};

// Packet filter of the FIFOs and of a link's receive calls: non-zero accepts the packet; it may
// write what it extracts into the memory behind ref.
typedef uint8_t (*qPacketFifoFilter)(const qPacket* packet, const void* ref);

// True when the packet is not null and carries the live mark.
bool qVALIDPACKET(const qPacket* packet);

// The caller owns the returned packet and frees it with qPacket_Destroy. Null when out of memory.
qPacket* qPacket_Create();
// A complete packet with a copy of the data. Null for null data or dataSize above 28.
qPacket* qPacket_CreateWithData(uint8_t address, uint8_t dataSize, const uint8_t* data);
// Null for an invalid packet.
qPacket* qPacket_Copy(const qPacket* packet);

qErr qPacket_GetCmd(const qPacket* packet, uint8_t* cmd);
// Data byte 1 without the get/set flags (bits 6 and 7).
qErr qPacket_GetOption(const qPacket* packet, uint8_t* option);
// Low five bits of data byte 2.
qErr qPacket_GetIndex(const qPacket* packet, uint8_t* index);

// Clears count, address, dataSize and data.
qErr qPacket_Reset(qPacket* packet);
// Feeds one byte of the serialized form (address, length, data). After any error the
// packet stays in error until it is reset.
qErr qPacket_AddByte(qPacket* packet, uint8_t byte);
bool qPacket_IsComplete(const qPacket* packet);
// Writes address, length and data; *size (optional) receives dataSize + 2.
qErr qPacket_GetBytes(const qPacket* packet, uint8_t* buffer, size_t bufferSize, size_t* size);

// Frees the packet and clears the caller's pointer.
qErr qPacket_Destroy(qPacket** packet);

// Owner of a packet: frees it with qPacket_Destroy when it lets go.
struct qPacketDeleter {
  void operator()(qPacket* packet) const { qPacket_Destroy(&packet); }
};
using qPacketPtr = std::unique_ptr<qPacket, qPacketDeleter>;

// UEI (universal entity interface) payloads carried in module packets.
//
// Data bytes of a UEI packet: command, option byte, specifier byte, value.
//   option byte:    bits 0-5 option code, 0x40 get (ack in a set reply), 0x80 set
//   specifier byte: bits 0-4 entity index, 0x20 host request, 0x40 stream, 0x80 error reply
// Multi-byte values are big-endian. A bytes value is sent as a run of packets, each with a
// chunk of at most 24 bytes followed by a trailer byte (0x80 more, bits 0-6 sequence).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qErr.h"
#include "qPacket.h"

constexpr uint8_t kUEIOptionMask = 0x3F;
constexpr uint8_t kUEIOptionGet = 0x40;
constexpr uint8_t kUEIOptionAck = 0x40;
constexpr uint8_t kUEIOptionSet = 0x80;
constexpr uint8_t kUEIIndexMask = 0x1F;
constexpr uint8_t kUEISpecifierHost = 0x20;
constexpr uint8_t kUEISpecifierStream = 0x40;
constexpr uint8_t kUEISpecifierError = 0x80;
constexpr uint8_t kUEIBytesMore = 0x80;
constexpr uint8_t kUEIBytesSequenceMask = 0x7F;
constexpr uint8_t kUEIBytesChunk = 24;
constexpr uint32_t kUEIBytesMaxPackets = 128;

enum ueiType : uint8_t {
  ueiTypeVoid = 0,
  ueiTypeByte = 1,
  ueiTypeShort = 2,
  ueiTypeInt = 4,
  ueiTypeBytes = 5,
};

// One UEI request or reply.
struct uei {
  uint8_t module;     // module address
  uint8_t command;    // command byte (entity class)
  uint8_t option;     // option byte, flags included
  uint8_t specifier;  // specifier byte, flags included; bit 7 after an error reply
  union {
    uint8_t byteValue;    // also the module's error code in an error reply
    uint16_t shortValue;
    uint32_t intValue;
    struct {
      uint8_t* data;      // caller's buffer
      uint8_t sequence;   // next expected sequence number
      uint8_t more;       // more bit of the last chunk received
      size_t length;      // bytes to send, or capacity of data
      size_t* received;   // counts the bytes received
    } bytes;
  } value;
  ueiType type;
};

// Stream packet types (data byte 3 of a stream packet).
enum ueiStreamType : uint8_t {
  ueiStreamNone = 0,
  ueiStreamByte = 1,
  ueiStreamShort = 2,
  ueiStreamInt = 3,
  ueiStreamBytes = 4,
  ueiStreamSubindexByte = 5,
  ueiStreamSubindexShort = 6,
  ueiStreamSubindexInt = 7,
};

void qUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint16_t qUEI_RetrieveShort(const uint8_t* buffer);
void qUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint32_t qUEI_RetrieveInt(const uint8_t* buffer);
// Converts count 32-bit words in place from big-endian to host byte order (any alignment).
void qUEI_ModifyIntBuffer(void* buffer, size_t count);

// Trailer byte of a bytes packet: sequence (low seven bits) and more bit (0 or 1).
// 0 for an invalid or empty packet.
uint8_t qUEI_getBytesSequence(const qPacket* packet);
uint8_t qUEI_getBytesContinue(const qPacket* packet);
// True when dataSize is 27 or 28 (a full 24-byte chunk).
bool qUEI_getBytesFullPacket(const qPacket* packet);

// True when the command byte is one of the non-UEI commands, or there is no command byte.
// False for an invalid packet.
bool qUEI_isNotUEIPayload(const qPacket* packet);
// True for a valid packet whose command byte starts a UEI payload.
bool qUEI_isUEIPayload(const qPacket* packet);
// dataSize above 4, a UEI payload, option byte below 0x40 and specifier bit 6 set.
bool qUEI_isStreamPacket(const qPacket* packet);

// Building requests. The option and specifier bytes are sent as they stand in the uei.
// Void, byte, short and int values give one packet of dataSize 3, 4, 5 or 7; other types give null.
qPacket* qUEI_CreatePacket(const uei* request);
// Subindex byte after the specifier byte: dataSize 4, 5, 6 or 8; other types give null.
qPacket* qUEI_CreateSubindexPacket(const uei* request, uint8_t subindex);
// Number of packets of a bytes value of the given length (an empty value is one packet).
uint32_t qUEI_GetBytesPacketCount(size_t length);
// Packet number n (from 0) of the run that carries value.bytes.data / value.bytes.length:
// the next chunk of at most 24 bytes and the trailer (more bit while bytes follow,
// sequence n modulo 128). Null when n is past the run or the data is missing.
qPacket* qUEI_CreateBytesPacket(const uei* request, uint32_t n);

// Reply matching: accepts a packet from the uei's module with at least 3 data bytes, the
// uei's command, the whole option byte and the uei's index in the low five bits of the
// specifier. On acceptance an error reply sets specifier to data byte 2 and byteValue to the
// module's error code; otherwise dataSize 3, 4, 5 and 7 set type and value (void, byte, short,
// int) and any other size leaves the uei unchanged.
bool qUEI_MatchReply(const qPacket* packet, uei* reply);

// Stream samples. The type is data byte 3, or ueiStreamBytes when the trailer byte carries a
// sequence or the more bit. False (type 0) for a packet that is not a stream packet or has
// no valid type.
bool qUEI_GetStreamPacketType(const qPacket* packet, uint8_t* type);
// A stream packet of a single-sample type with trailer 0 and the dataSize of its type.
bool qUEI_IsStreamSample(const qPacket* packet);
// qErrPacket when not a stream packet or not a valid sample, qErrSize for a bytes stream;
// else the 64-bit timestamp, the value widened to 32 bits and the subindex (0 for types 1-3)
// through each non-null output.
qErr qUEI_GetStreamSample(const qPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);

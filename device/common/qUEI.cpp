/*
 * Builds and parses UEI packets: a header of command, option and specifier bytes, then a
 * big-endian value, a run of bytes split into chunks each ending in a trailer, or a stream sample
 * with a timestamp. The private checks build on each other (has data, then UEI, then stream, then
 * stream type), and the public checks apply qVALIDPACKET before calling the variants ending in
 * "Of". Requests are encoded into a zeroed local buffer of kPacketMaxData bytes and handed to
 * qPacket_CreateWithData.
 */
#include "corvantis/qUEI.h"

#include <cstring>

namespace {

// Commands whose payload is not UEI.
bool sIsNonUEICommand(uint8_t command) {
  switch (command) {
    // Only the command byte data[0] is compared; any other value counts as UEI when the packet
    // carries data.
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

// The checks ending in "Of" take a packet already found valid.
bool sHasDataOf(const qPacket* p) { return p->dataSize > 0 && p->dataSize <= kPacketMaxData; }

bool sHasData(const qPacket* packet) { return qVALIDPACKET(packet) && sHasDataOf(packet); }

bool sIsUEIOf(const qPacket* p) { return sHasDataOf(p) && !sIsNonUEICommand(p->data[0]); }

bool sIsStreamOf(const qPacket* p) {
  // A stream packet needs more than 4 data bytes, data[1] below 0x40 and the stream bit in the
  // specifier.
  return sIsUEIOf(p) && p->dataSize > 4 && p->data[1] < 0x40 && (p->data[2] & kUEISpecifierStream) != 0;
}

// A run of bytes has a nonzero trailer; a sample names its type in data[3].
uint8_t sStreamTypeOf(const qPacket* p) {
  if (!sIsStreamOf(p)) return ueiStreamNone;
  // A nonzero last byte makes the packet a run of bytes whatever data[3] holds.
  if (p->data[p->dataSize - 1] != 0) return ueiStreamBytes;
  // Every data[3] between ueiStreamByte and ueiStreamSubindexInt counts as a sample type; anything
  // outside that range gives ueiStreamNone.
  return p->data[3] >= ueiStreamByte && p->data[3] <= ueiStreamSubindexInt ? p->data[3] : uint8_t(ueiStreamNone);
}

uint8_t sTrailer(const qPacket* packet) { return sHasData(packet) ? packet->data[packet->dataSize - 1] : 0; }

// dataSize of a single sample of each stream type (0: not a sample type).
uint8_t sSampleSize(uint8_t type) {
  switch (type) {
    // Each size is 4 header bytes, an optional subindex byte, an 8-byte timestamp, the value and a
    // zero trailer: 4 + 8 + 1 + 1 = 14 for a byte, 15 for a short and 17 for an int, with one more
    // for each subindexed type.
    case ueiStreamByte: return 14;
    case ueiStreamShort: return 15;
    case ueiStreamInt: return 17;
    case ueiStreamSubindexByte: return 15;
    case ueiStreamSubindexShort: return 16;
    case ueiStreamSubindexInt: return 18;
    default: return 0;
  }
}

// Header bytes of a request, then the value of a void, byte, short or int uei at data[offset].
// Returns the dataSize, or 0 for another type.
uint8_t sEncode(const uei* request, uint8_t* data, uint8_t offset) {
  // The header is written even for a type that returns 0; callers drop the buffer in that case.
  data[0] = request->command;
  data[1] = request->option;
  data[2] = request->specifier;
  switch (request->type) {
    case ueiTypeVoid:
      // A void request ends at offset, so the size is 3 for a plain packet and 4 for a subindex
      // packet.
      return offset;
    case ueiTypeByte:
      data[offset] = request->value.byteValue;
      return static_cast<uint8_t>(offset + 1);
    case ueiTypeShort:
      qUEI_StoreShort(data + offset, request->value.shortValue);
      return static_cast<uint8_t>(offset + 2);
    case ueiTypeInt:
      qUEI_StoreInt(data + offset, request->value.intValue);
      return static_cast<uint8_t>(offset + 4);
    default:
      return 0;
  }
}

}  // namespace

void qUEI_StoreShort(uint8_t* buffer, uint16_t value) {
  if (buffer == nullptr) return;
  // Big-endian order: 0x1234 is stored as 0x12 and then 0x34.
  buffer[0] = static_cast<uint8_t>(value >> 8);
  buffer[1] = static_cast<uint8_t>(value);
}

uint16_t qUEI_RetrieveShort(const uint8_t* buffer) {
  if (buffer == nullptr) return 0;
  return static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
}

void qUEI_StoreInt(uint8_t* buffer, uint32_t value) {
  if (buffer == nullptr) return;
  buffer[0] = static_cast<uint8_t>(value >> 24);
  buffer[1] = static_cast<uint8_t>(value >> 16);
  buffer[2] = static_cast<uint8_t>(value >> 8);
  buffer[3] = static_cast<uint8_t>(value);
}

uint32_t qUEI_RetrieveInt(const uint8_t* buffer) {
  if (buffer == nullptr) return 0;
  return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
         (static_cast<uint32_t>(buffer[2]) << 8) | static_cast<uint32_t>(buffer[3]);
}

// Rewrites count big-endian 4-byte words in place in host order; buffer must hold 4 * count bytes,
// and memcpy avoids unaligned stores.
void qUEI_ModifyIntBuffer(void* buffer, size_t count) {
  if (buffer == nullptr) return;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t word = qUEI_RetrieveInt(bytes + 4 * i);
    std::memcpy(bytes + 4 * i, &word, sizeof(word));
  }
}

uint8_t qUEI_getBytesSequence(const qPacket* packet) { return sTrailer(packet) & kUEIBytesSequenceMask; }

uint8_t qUEI_getBytesContinue(const qPacket* packet) { return (sTrailer(packet) & kUEIBytesMore) ? 1 : 0; }

bool qUEI_getBytesFullPacket(const qPacket* packet) {
  // Only the size is tested, not the command, the stream bit or the trailer.
  return qVALIDPACKET(packet) && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool qUEI_isNotUEIPayload(const qPacket* packet) {
  if (!qVALIDPACKET(packet)) return false;
  // A valid packet with no data counts as not UEI; an invalid packet gives false here and in
  // qUEI_isUEIPayload alike.
  return !sHasData(packet) || sIsNonUEICommand(packet->data[0]);
}

bool qUEI_isUEIPayload(const qPacket* packet) { return qVALIDPACKET(packet) && sIsUEIOf(packet); }

bool qUEI_isStreamPacket(const qPacket* packet) { return qVALIDPACKET(packet) && sIsStreamOf(packet); }

qPacket* qUEI_CreatePacket(const uei* request) {
  if (request == nullptr) return nullptr;
  uint8_t data[kPacketMaxData] = {};
  // The value starts right after the 3 header bytes, so a short request gives dataSize 5.
  const uint8_t size = sEncode(request, data, 3);
  if (size == 0) return nullptr;
  return qPacket_CreateWithData(request->module, size, data);
}

qPacket* qUEI_CreateSubindexPacket(const uei* request, uint8_t subindex) {
  if (request == nullptr) return nullptr;
  uint8_t data[kPacketMaxData] = {};
  const uint8_t size = sEncode(request, data, 4);
  if (size == 0) return nullptr;
  // data[3] is set after encoding because at offset 4 sEncode writes only the header and the
  // value, which starts at data[4].
  data[3] = subindex;
  return qPacket_CreateWithData(request->module, size, data);
}

uint32_t qUEI_GetBytesPacketCount(size_t length) {
  // An empty run still takes one packet, holding only the header and the trailer.
  if (length == 0) return 1;
  // Ceiling division: a length of 2 * kUEIBytesChunk + 1 gives 3 packets.
  const size_t packets = (length + kUEIBytesChunk - 1) / kUEIBytesChunk;
  return packets > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(packets);
}

qPacket* qUEI_CreateBytesPacket(const uei* request, uint32_t n) {
  if (request == nullptr || request->type != ueiTypeBytes) return nullptr;
  const size_t length = request->value.bytes.length;
  if (length > 0 && request->value.bytes.data == nullptr) return nullptr;
  // Rejecting n past the last packet also keeps offset at or below length, so remaining cannot
  // underflow.
  if (n >= qUEI_GetBytesPacketCount(length)) return nullptr;
  const size_t offset = static_cast<size_t>(n) * kUEIBytesChunk;
  const size_t remaining = length - offset;
  // Every packet but the last carries a full chunk; the last carries the remainder, and 0 for an
  // empty run.
  const uint8_t chunk = static_cast<uint8_t>(remaining < kUEIBytesChunk ? remaining : kUEIBytesChunk);

  uint8_t data[kPacketMaxData] = {};
  data[0] = request->command;
  data[1] = request->option;
  data[2] = request->specifier;
  if (chunk > 0) std::memcpy(data + 3, request->value.bytes.data + offset, chunk);
  // The sequence number wraps through the mask, and the more flag is set while bytes remain after
  // this chunk.
  uint8_t trailer = static_cast<uint8_t>(n & kUEIBytesSequenceMask);
  if (remaining > chunk) trailer |= kUEIBytesMore;
  data[3 + chunk] = trailer;
  // The size is 3 header bytes, the chunk and 1 trailer byte.
  return qPacket_CreateWithData(request->module, static_cast<uint8_t>(chunk + 4), data);
}

bool qUEI_MatchReply(const qPacket* packet, uei* reply) {
  if (!qVALIDPACKET(packet) || reply == nullptr) return false;
  // A reply must come from reply->module and carry at least the 3 header bytes.
  if (packet->address != reply->module || packet->dataSize < 3 || packet->dataSize > kPacketMaxData) return false;
  const uint8_t* d = packet->data;
  if (d[0] != reply->command || d[1] != reply->option ||
      (d[2] & kUEIIndexMask) != (reply->specifier & kUEIIndexMask)) {
    return false;
  }
  // For an error reply the specifier is replaced so that it carries the error bit, and byteValue
  // gets the code from d[3], or qErrUnknown when none is sent; type is left unchanged.
  if (d[2] & kUEISpecifierError) {
    reply->specifier = d[2];
    reply->value.byteValue = packet->dataSize > 3 ? d[3] : static_cast<uint8_t>(qErrUnknown);
    return true;
  }
  // A size of 6, or of 8 or more, leaves type and value as they were and still returns true.
  switch (packet->dataSize) {
    case 3:
      reply->type = ueiTypeVoid;
      break;
    case 4:
      reply->type = ueiTypeByte;
      reply->value.byteValue = d[3];
      break;
    case 5:
      reply->type = ueiTypeShort;
      reply->value.shortValue = qUEI_RetrieveShort(d + 3);
      break;
    case 7:
      reply->type = ueiTypeInt;
      reply->value.intValue = qUEI_RetrieveInt(d + 3);
      break;
    default:
      break;
  }
  return true;
}

bool qUEI_GetStreamPacketType(const qPacket* packet, uint8_t* type) {
  const uint8_t found = qVALIDPACKET(packet) ? sStreamTypeOf(packet) : uint8_t(ueiStreamNone);
  if (type != nullptr) *type = found;
  return found != ueiStreamNone;
}

bool qUEI_IsStreamSample(const qPacket* packet) {
  if (!qVALIDPACKET(packet)) return false;
  const uint8_t size = sSampleSize(sStreamTypeOf(packet));
  // The bytes type has sample size 0, so only sample types with their exact size and a zero last
  // byte qualify.
  return size != 0 && packet->dataSize == size && packet->data[packet->dataSize - 1] == 0;
}

qErr qUEI_GetStreamSample(const qPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  const uint8_t type = qVALIDPACKET(packet) ? sStreamTypeOf(packet) : uint8_t(ueiStreamNone);
  if (type == ueiStreamNone) return qErrPacket;
  if (type == ueiStreamBytes) return qErrSize;
  // Not a run of bytes, so no trailer: a sample has its type's exact size.
  const uint8_t size = sSampleSize(type);
  if (size == 0 || packet->dataSize != size) return qErrPacket;

  // Subtracting 4 maps each subindexed type onto the plain type that decodes the value.
  const bool subindexed = type >= ueiStreamSubindexByte;
  const uint8_t* p = packet->data + 4;
  const uint8_t sub = subindexed ? *p++ : 0;
  // The timestamp is two big-endian words, high word first, starting at data[4], or at data[5]
  // after a subindex.
  const uint64_t ts = (static_cast<uint64_t>(qUEI_RetrieveInt(p)) << 32) | qUEI_RetrieveInt(p + 4);
  p += 8;
  uint32_t v = 0;
  switch (subindexed ? type - 4 : type) {
    case ueiStreamByte: v = p[0]; break;
    case ueiStreamShort: v = qUEI_RetrieveShort(p); break;
    // The default case decodes the int types.
    default: v = qUEI_RetrieveInt(p); break;
  }
  if (timestamp != nullptr) *timestamp = ts;
  if (value != nullptr) *value = v;
  if (subindex != nullptr) *subindex = sub;
  return qErrNone;
}

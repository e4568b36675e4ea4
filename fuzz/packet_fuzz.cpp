// Feeds arbitrary bytes through packet assembly and every UEI decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvantis/qLinkSpec.h"
#include "corvantis/qPacket.h"
#include "corvantis/qUEI.h"
#include "corvantis/qVersion.h"

// Checks one complete packet: its wire form reassembles into an equal packet, the UEI predicates
// agree with each other, a reply built from its own first three bytes matches it, and sample
// extraction succeeds exactly when the packet is classed as a stream sample.
static void sDecode(const qPacket* packet) {
  // The wire form must assemble back into the same packet.
  uint8_t wire[kPacketMaxWire];
  size_t n = 0;
  // Serializing must succeed within a buffer of kPacketMaxWire bytes.
  if (qPacket_GetBytes(packet, wire, sizeof(wire), &n) != qErrNone) abort();
  qPacket* again = qPacket_Create();
  for (size_t i = 0; i < n; ++i) {
    if (qPacket_AddByte(again, wire[i]) != qErrNone) abort();
  }
  if (!qPacket_IsComplete(again) || again->address != packet->address || again->dataSize != packet->dataSize ||
      memcmp(again->data, packet->data, packet->dataSize) != 0) {
    abort();
  }
  qPacket_Destroy(&again);

  // The results of these accessors are not checked; they only have to read within the packet.
  uint8_t b = 0;
  qPacket_GetCmd(packet, &b);
  qPacket_GetOption(packet, &b);
  qPacket_GetIndex(packet, &b);
  qUEI_getBytesSequence(packet);
  qUEI_getBytesContinue(packet);
  qUEI_getBytesFullPacket(packet);
  // Exactly one of the two predicates must hold for any packet.
  if (qUEI_isUEIPayload(packet) == qUEI_isNotUEIPayload(packet)) abort();

  uei reply{};
  reply.module = packet->address;
  // Command, option and specifier come from data[0], data[1] and data[2], so at least three
  // payload bytes are needed.
  if (packet->dataSize >= 3) {
    reply.command = packet->data[0];
    reply.option = packet->data[1];
    reply.specifier = packet->data[2] & kUEIIndexMask;
    if (!qUEI_MatchReply(packet, &reply)) abort();
  }

  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  const qErr sampled = qUEI_GetStreamSample(packet, &timestamp, &value, &subindex);
  if ((sampled == qErrNone) != qUEI_IsStreamSample(packet)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qPacket* packet = qPacket_Create();
  if (packet == nullptr) return 0;
  for (size_t i = 0; i < size; ++i) {
    const qErr err = qPacket_AddByte(packet, data[i]);
    // A rejected byte discards the partial packet, and assembly starts again with the next byte.
    if (err != qErrNone) {
      qPacket_Reset(packet);
    } else if (qPacket_IsComplete(packet)) {
      sDecode(packet);
      qPacket* copy = qPacket_Copy(packet);
      if (copy == nullptr) abort();
      qPacket_Destroy(&copy);
      qPacket_Reset(packet);
    }
  }
  qPacket_Destroy(&packet);

  // The first four input bytes form a version word in host byte order.
  if (size >= 4) {
    uint32_t word;
    memcpy(&word, data, sizeof(word));
    char text[8];
    const int full = qVersion_ParseString(word, text, sizeof(text));
    // The text must fit the 8-byte buffer together with its terminator.
    if (full < 0 || strlen(text) >= sizeof(text)) abort();
    // Outside the legacy format, the patch number must fit in one byte.
    if (!qVersion_IsLegacyFormat(word) && qVersion_ParsePatch(word) > 0xFF) abort();
  }

  // A received link specifier: untrusted 128 bytes.
  if (size >= sizeof(linkSpec)) {
    linkSpec spec;
    memcpy(&spec, data, sizeof(spec));
    char name[128];
    const size_t length = qLinkSpec_GetSerialPortName(&spec, name, sizeof(name));
    // The name can be no longer than the specifier's field, and the string must end exactly at the
    // returned length.
    if (length > sizeof(spec.serialPortName) || strlen(name) != length) abort();
  }
  return 0;
}

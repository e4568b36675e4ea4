// Outcomes of the requests sent to the module, from the module channel (qServerModuleChannel.h)
// to the broker. Every message has a 5-byte header (a request number, little-endian, and a kind
// byte) and a payload, so commands and answers never look alike, whatever the answer's length.
//
//   header (number of the request, kind), payload by kind:
//     kSyncCommand: 3 bytes, 00 00 00 = dropped (no answer),
//                   01 hi lo = hi * 256 + lo answers follow
//     kSyncAnswer:  one answer packet's wire bytes
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSyncHeaderSize = 5;
constexpr uint8_t kSyncCommand = 0;
constexpr uint8_t kSyncAnswer = 1;
constexpr uint8_t kSyncCommandDropped = 0x00;
constexpr uint8_t kSyncCommandAnswers = 0x01;
constexpr size_t kSyncCommandSize = 3;

struct SyncHeader {
  uint32_t number = 0;
  uint8_t kind = 0;  // kSyncCommand or kSyncAnswer
};

inline void sSyncHeaderWrite(const SyncHeader& h, uint8_t out[kSyncHeaderSize]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(h.number >> (8 * i));
  out[4] = h.kind;
}

inline bool sSyncHeaderRead(const uint8_t* bytes, size_t size, SyncHeader* h) {
  if (bytes == nullptr || size != kSyncHeaderSize) return false;
  h->number = 0;
  for (int i = 0; i < 4; ++i) h->number |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  h->kind = bytes[4];
  return true;
}

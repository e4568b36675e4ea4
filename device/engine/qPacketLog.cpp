// Packet debug log ring.
#include "qPacketLog.h"

#include <cstdlib>
#include <new>

namespace {

// Adding size before subtracting keeps the unsigned sum from wrapping: with size 10, head 7 and
// tail 2, (2 + 10 - 7) % 10 gives 5. Equal head and tail means empty, so at most size - 1 bytes
// are ever in use.
uint32_t sUsed(const qPacketLog* log) { return (log->tail + log->size - log->head) % log->size; }

// Advances the head past the oldest entry.
void sDropOldest(qPacketLog* log) {
  uint32_t at = (log->head + 1) % log->size;  // past the direction byte
  uint32_t length = log->data[at];
  // An entry takes 2 + length bytes (direction, length, payload). With size 16, head 14 and length
  // 3, at is 15 and the new head is (15 + 1 + 3) % 16 = 3.
  log->head = (at + 1 + length) % log->size;
}

}  // namespace

qPacketLog* qPacketLog_Create(uint32_t size) {
  if (size == 0) return nullptr;
  auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
  if (data == nullptr) return nullptr;
  auto* log = new (std::nothrow) qPacketLog;
  if (log == nullptr) {
    std::free(data);
    return nullptr;
  }
  log->enabled = 0;
  log->data = data;
  log->size = size;
  log->head = 0;
  log->tail = 0;
  return log;
}

qErr qPacketLog_Put(qPacketLog* log, uint8_t direction, uint32_t n, const uint8_t* bytes) {
  if (log == nullptr || (bytes == nullptr && n > 0)) return qErrParam;
  // The length byte cannot describe more; a longer payload would corrupt the ring.
  if (n > 255) return qErrSize;
  std::lock_guard<std::mutex> guard(log->lock);
  uint32_t entry = n + 2;
  while (entry < log->size && !(entry < log->size - sUsed(log))) sDropOldest(log);
  if (entry >= log->size) return qErrOverrun;
  log->data[log->tail] = direction;
  log->tail = (log->tail + 1) % log->size;
  log->data[log->tail] = static_cast<uint8_t>(n);
  log->tail = (log->tail + 1) % log->size;
  for (uint32_t i = 0; i < n; ++i) {
    log->data[log->tail] = bytes[i];
    log->tail = (log->tail + 1) % log->size;
  }
  return qErrNone;
}

qErr qPacketLog_Get(qPacketLog* log, uint8_t* direction, uint32_t* n, uint8_t* buffer) {
  if (log == nullptr || direction == nullptr || n == nullptr) return qErrParam;
  std::lock_guard<std::mutex> guard(log->lock);
  if (log->head == log->tail) return qErrNotFound;
  uint32_t at = log->head;
  uint8_t d = log->data[at];
  at = (at + 1) % log->size;
  uint32_t length = log->data[at];
  at = (at + 1) % log->size;
  *direction = d;
  // The head is not moved, so the entry stays and can be read again with a buffer of the returned
  // *n.
  if (*n < length) {
    *n = length;
    return qErrOverrun;
  }
  // This check comes after the length is known, so an entry with no payload can be taken with a
  // null buffer.
  if (buffer == nullptr && length > 0) return qErrParam;
  for (uint32_t i = 0; i < length; ++i) {
    buffer[i] = log->data[at];
    at = (at + 1) % log->size;
  }
  log->head = at;
  *n = length;
  return qErrNone;
}

uint32_t qPacketLog_GetUsed(qPacketLog* log) {
  if (log == nullptr) return 0;
  std::lock_guard<std::mutex> guard(log->lock);
  return sUsed(log);
}

qErr qPacketLog_Destroy(qPacketLog** logPtr) {
  if (logPtr == nullptr) return qErrNone;
  qPacketLog* log = *logPtr;
  *logPtr = nullptr;
  if (log == nullptr) return qErrNone;
  std::free(log->data);
  delete log;
  return qErrNone;
}

// Packet debug log: a fixed-size ring of entries (direction, payload length, payload).
//
// Writers (a link's pipe threads and markers from the user) and the reader (the logger thread)
// may run at the same time: every put and get takes the log's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "corvantis/qErr.h"

// Entry directions.
constexpr uint8_t kPacketLogOut = 1;     // packet written to the module
constexpr uint8_t kPacketLogIn = 2;      // packet received from the module
constexpr uint8_t kPacketLogMarker = 3;  // marker text written by the user

constexpr uint32_t kPacketLogDefaultSize = 0x10000;
constexpr uint32_t kPacketLogMaxSize = 0x4000000;

struct qPacketLog {
  std::atomic<uint8_t> enabled;  // set and cleared by the link; recording does not consult it
  uint8_t* data;                 // the ring, size bytes
  uint32_t size;
  uint32_t head;                 // first byte of the oldest entry
  uint32_t tail;                 // where the next entry starts
  std::mutex lock;               // held around every put and get
};

// The caller owns the log and frees it with qPacketLog_Destroy. Null for size 0 or no memory.
qPacketLog* qPacketLog_Create(uint32_t size);
// Appends one entry, dropping the oldest entries until it fits. qErrOverrun when it can never
// fit (n + 2 >= size), qErrSize when n exceeds 255 (the length byte), qErrParam for a null log,
// or null bytes with n > 0.
qErr qPacketLog_Put(qPacketLog* log, uint8_t direction, uint32_t n, const uint8_t* bytes);
// Removes the oldest entry. *n holds the buffer's capacity on entry and the payload length on
// return. qErrNotFound when empty; qErrOverrun (entry kept, *n = needed length) when the
// buffer is too small.
qErr qPacketLog_Get(qPacketLog* log, uint8_t* direction, uint32_t* n, uint8_t* buffer);
// Bytes held by the ring's entries.
uint32_t qPacketLog_GetUsed(qPacketLog* log);
// Frees ring and record (a null log is accepted) and clears the caller's pointer.
qErr qPacketLog_Destroy(qPacketLog** log);

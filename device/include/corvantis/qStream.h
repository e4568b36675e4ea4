// Byte stream with transport-supplied operations and a push-back ring.
// A stream is used by one reader and one writer at a time; the push-back ring belongs to the reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qErr.h"

// Transport operations table. Each runs on the caller's thread.
typedef qErr (*qStreamGetProc)(uint8_t* out, void* ref);   // one byte; qErrNotReady after the transport's own bounded wait; qErrEOF at the end
typedef qErr (*qStreamPutProc)(const uint8_t* byte, void* ref);  // one byte
typedef qErr (*qStreamWriteProc)(const uint8_t* data, size_t n, void* ref);  // a run of bytes
typedef qErr (*qStreamDeleteProc)(void* ref);              // closes the transport and frees its record
typedef void (*qStreamInterruptProc)(void* ref);           // any thread: ends a read that waits
// Up to n bytes that the transport holds or receives within its own bounded wait; on success
// *got is at least 1. qErrNotReady when nothing came, as for get.
typedef qErr (*qStreamReadSomeProc)(uint8_t* out, size_t n, size_t* got, void* ref);

struct qStream {
  qStreamGetProc getProc;
  qStreamPutProc putProc;
  qStreamWriteProc writeProc;
  qStreamDeleteProc deleteProc;
  void* ref;
  uint8_t* buffer;    // push-back ring, made on first use
  size_t count;       // bytes held in the ring
  size_t capacity;    // ring size, 512 at first, growing by 512
  size_t readIndex;
  size_t writeIndex;
  uint16_t check;     // 0x4321 while valid
  qStreamInterruptProc interruptProc;  // optional; set once, before the stream is shared
  qStreamReadSomeProc readSomeProc;    // optional; set once, before the stream is shared
};

constexpr uint16_t kStreamCheck = 0x4321;

// The caller owns the returned stream and frees it with qStream_Destroy. Null when out of memory.
qStream* qStream_Create(qStreamGetProc get, qStreamPutProc put, qStreamWriteProc write,
                        qStreamDeleteProc del, void* ref);
// Gives the stream a way to end a waiting read early (transports whose reads wait for data).
qErr qStream_SetInterrupt(qStream* stream, qStreamInterruptProc interrupt);
// Makes a read that waits in the transport return at once (qErrNotReady when nothing came), or,
// when none waits, the reader's next one. Safe from any thread while the stream lives; does
// nothing for a transport without the operation.
void qStream_Interrupt(qStream* stream);
// Gives the stream a way to hand over several received bytes per call (transports that
// receive in blocks).
qErr qStream_SetReadSome(qStream* stream, qStreamReadSomeProc readSome);
// Up to n bytes in one call, at least one on success (*got): the push-back ring's bytes first,
// else what the transport's readSome gives, else one byte through get. qErrNotReady (and
// *got 0) when nothing came; *got is 0 on every failure.
qErr qStream_ReadSome(qStream* stream, uint8_t* dst, size_t n, size_t* got);
// Calls deleteProc, frees the ring and the record; clears *stream in every case.
qErr qStream_Destroy(qStream** stream);
qErr qStream_Read(qStream* stream, uint8_t* dst, size_t n);
qErr qStream_Write(qStream* stream, const uint8_t* data, size_t n);
qErr qStream_Flush(qStream* in, qStream* out);
// Pushes one byte at the end of the push-back ring.
qErr qStreamBufferChar(qStream* stream, uint8_t byte);

qErr qStream_ReadRecord(qStream* stream, uint8_t* buffer, size_t* length, size_t size,
                        const uint8_t* delimiter, size_t delimiterLength);
qErr qStream_ReadCString(qStream* stream, char* buffer, size_t size);
qErr qStream_WriteCString(qStream* stream, const char* text);
qErr qStream_ReadCStringRecord(qStream* stream, char* buffer, size_t size, const char* delimiterText);
qErr qStream_WriteCStringRecord(qStream* stream, const char* text, const char* delimiterText);

// File streams. On success *stream is the caller's; any failure gives qErrResource.
qErr qStream_CreateFileInput(const char* path, qStream** stream);
qErr qStream_CreateFileOutput(const char* path, qStream** stream);

// Byte stream with transport-supplied operations and a push-back ring.
#include "corvantis/qStream.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRingStep = 512;

bool sValid(const qStream* stream) { return stream != nullptr && stream->check == kStreamCheck; }

// Makes room for one more byte: a first ring of 512 bytes, or one 512 bytes larger holding the
// same bytes in order from index 0.
qErr sEnsureRoom(qStream* stream) {
  if (stream->buffer == nullptr) {
    stream->buffer = static_cast<uint8_t*>(std::malloc(kRingStep));
    if (stream->buffer == nullptr) return qErrMemory;
    stream->capacity = kRingStep;
    stream->count = stream->readIndex = stream->writeIndex = 0;
    return qErrNone;
  }
  if (stream->count + 1 < stream->capacity) return qErrNone;
  size_t newCapacity = stream->capacity + kRingStep;
  auto* ring = static_cast<uint8_t*>(std::malloc(newCapacity));
  if (ring == nullptr) return qErrMemory;
  for (size_t i = 0; i < stream->count; ++i)
    ring[i] = stream->buffer[(stream->readIndex + i) % stream->capacity];
  std::free(stream->buffer);
  stream->buffer = ring;
  stream->capacity = newCapacity;
  stream->readIndex = 0;
  stream->writeIndex = stream->count;
  return qErrNone;
}

// Next byte: from the push-back ring while it holds any, else from the transport.
qErr sGetByte(qStream* stream, uint8_t* byte) {
  if (stream->count > 0) {
    *byte = stream->buffer[stream->readIndex];
    stream->readIndex = (stream->readIndex + 1) % stream->capacity;
    --stream->count;
    return qErrNone;
  }
  return stream->getProc(byte, stream->ref);
}

// Returns bytes taken by an unfinished read. The transport is only asked once the ring is empty,
// so appending keeps the original order.
qErr sPushBack(qStream* stream, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    qErr err = qStreamBufferChar(stream, data[i]);
    if (err != qErrNone) return err;
  }
  return qErrNone;
}

// Puts bytes back at the front of the ring, ahead of anything it still holds, in their order.
qErr sUnreadFront(qStream* stream, const uint8_t* data, size_t n) {
  for (size_t k = n; k > 0; --k) {
    qErr err = sEnsureRoom(stream);
    if (err != qErrNone) return err;
    stream->readIndex = (stream->readIndex + stream->capacity - 1) % stream->capacity;
    stream->buffer[stream->readIndex] = data[k - 1];
    ++stream->count;
  }
  return qErrNone;
}

}  // namespace

qStream* qStream_Create(qStreamGetProc get, qStreamPutProc put, qStreamWriteProc write,
                        qStreamDeleteProc del, void* ref) {
  auto* stream = static_cast<qStream*>(std::calloc(1, sizeof(qStream)));
  if (stream == nullptr) return nullptr;
  stream->getProc = get;
  stream->putProc = put;
  stream->writeProc = write;
  stream->deleteProc = del;
  stream->ref = ref;
  stream->check = kStreamCheck;
  return stream;
}

qErr qStream_SetInterrupt(qStream* stream, qStreamInterruptProc interrupt) {
  if (!sValid(stream)) return qErrParam;
  stream->interruptProc = interrupt;
  return qErrNone;
}

void qStream_Interrupt(qStream* stream) {
  if (sValid(stream) && stream->interruptProc != nullptr) stream->interruptProc(stream->ref);
}

qErr qStream_SetReadSome(qStream* stream, qStreamReadSomeProc readSome) {
  if (!sValid(stream)) return qErrParam;
  stream->readSomeProc = readSome;
  return qErrNone;
}

qErr qStream_ReadSome(qStream* stream, uint8_t* dst, size_t n, size_t* got) {
  if (got != nullptr) *got = 0;
  if (!sValid(stream) || dst == nullptr || got == nullptr || n == 0) return qErrParam;
  if (stream->getProc == nullptr) return qErrMode;
  if (stream->count > 0) {
    size_t k = 0;
    while (k < n && stream->count > 0) sGetByte(stream, &dst[k++]);
    *got = k;
    return qErrNone;
  }
  if (stream->readSomeProc != nullptr) {
    size_t k = 0;
    qErr err = stream->readSomeProc(dst, n, &k, stream->ref);
    if (err == qErrNone && (k == 0 || k > n)) err = qErrIO;  // a transport that broke its contract
    if (err == qErrNone) *got = k;
    return err;
  }
  dst[0] = 0;  // a get that reports a byte without giving one gives 0
  qErr err = stream->getProc(dst, stream->ref);
  if (err == qErrNone) *got = 1;
  return err;
}

qErr qStream_Destroy(qStream** streamPtr) {
  if (streamPtr == nullptr) return qErrParam;
  qStream* stream = *streamPtr;
  *streamPtr = nullptr;
  if (!sValid(stream)) return qErrParam;
  qErr err = qErrNone;
  if (stream->deleteProc != nullptr) err = stream->deleteProc(stream->ref);
  std::free(stream->buffer);
  stream->buffer = nullptr;
  stream->check = 0;
  std::free(stream);
  return err;
}

qErr qStreamBufferChar(qStream* stream, uint8_t byte) {
  if (!sValid(stream)) return qErrParam;
  qErr err = sEnsureRoom(stream);
  if (err != qErrNone) return err;
  stream->buffer[stream->writeIndex] = byte;
  stream->writeIndex = (stream->writeIndex + 1) % stream->capacity;
  ++stream->count;
  return qErrNone;
}

qErr qStream_Read(qStream* stream, uint8_t* dst, size_t n) {
  if (!sValid(stream) || dst == nullptr) return qErrParam;
  if (stream->getProc == nullptr) return qErrMode;
  if (n == 0) return qErrNone;
  // Short reads (the link engine reads one byte at a time) need no allocation.
  uint8_t local[64];
  uint8_t* scratch = n <= sizeof local ? local : static_cast<uint8_t*>(std::malloc(n));
  if (scratch == nullptr) return qErrResource;
  struct Release {
    uint8_t* p;
    uint8_t* local;
    ~Release() { if (p != local) std::free(p); }
  } release{scratch, local};

  size_t got = 0;
  qErr err = qErrNone;
  while (got < n) {
    err = sGetByte(stream, &scratch[got]);
    if (err != qErrNone) break;
    ++got;
  }
  if (err == qErrNotReady) {
    qErr pushErr = sPushBack(stream, scratch, got);
    return pushErr != qErrNone ? pushErr : qErrNotReady;
  }
  if (err == qErrNone || err == qErrEOF) std::memcpy(dst, scratch, got);
  return err;
}

qErr qStream_Write(qStream* stream, const uint8_t* data, size_t n) {
  if (!sValid(stream) || data == nullptr) return qErrParam;
  if (stream->writeProc == nullptr && stream->putProc == nullptr) return qErrMode;
  if (n == 0) return qErrNone;
  if (stream->writeProc != nullptr && (n > 1 || stream->putProc == nullptr))
    return stream->writeProc(data, n, stream->ref);
  for (size_t i = 0; i < n; ++i) {
    qErr err = stream->putProc(&data[i], stream->ref);
    if (err != qErrNone) return err;
  }
  return qErrNone;
}

qErr qStream_Flush(qStream* in, qStream* out) {
  if (!sValid(in) || !sValid(out)) return qErrParam;
  if (in->getProc == nullptr || out->putProc == nullptr) return qErrMode;
  for (;;) {
    uint8_t byte = 0;
    qErr err = in->getProc(&byte, in->ref);
    if (err == qErrEOF) return qErrNone;
    if (err != qErrNone) return err;
    err = out->putProc(&byte, out->ref);
    if (err != qErrNone) return err;
  }
}

// Reads up to the delimiter. Bytes that started to match the delimiter but turned out not to
// belong to it are kept as data, in their order.
qErr qStream_ReadRecord(qStream* stream, uint8_t* buffer, size_t* length, size_t size,
                        const uint8_t* delimiter, size_t delimiterLength) {
  if (!sValid(stream) || buffer == nullptr || delimiter == nullptr || delimiterLength == 0 ||
      size == 0)
    return qErrParam;
  if (stream->getProc == nullptr) return qErrMode;
  // Room for the record and for the delimiter bytes matched so far.
  auto* scratch = static_cast<uint8_t*>(std::malloc(size + delimiterLength));
  auto* pending = static_cast<uint8_t*>(std::malloc(delimiterLength + 1));
  if (scratch == nullptr || pending == nullptr) {
    std::free(scratch);
    std::free(pending);
    return qErrResource;
  }

  size_t stored = 0;   // record bytes in scratch
  size_t matched = 0;  // delimiter bytes matched, held in pending
  qErr result = qErrNone;
  bool complete = false;
  while (!complete) {
    uint8_t byte = 0;
    qErr err = sGetByte(stream, &byte);
    if (err == qErrNotReady) {
      // Nothing is consumed: the record so far and any partial delimiter go back.
      std::memcpy(scratch + stored, pending, matched);
      qErr pushErr = sPushBack(stream, scratch, stored + matched);
      result = pushErr != qErrNone ? pushErr : qErrNotReady;
      break;
    }
    if (err == qErrEOF) {
      // The end of the source ends the record; a partial delimiter is data.
      size_t i = 0;
      for (; i < matched && stored < size; ++i) scratch[stored++] = pending[i];
      qErr pushErr = sUnreadFront(stream, pending + i, matched - i);
      matched = 0;
      if (pushErr != qErrNone) {
        result = pushErr;
        break;
      }
      if (stored == 0) result = qErrEOF;
      complete = stored > 0;
      break;
    }
    if (err != qErrNone) {
      result = err;
      break;
    }
    if (byte == delimiter[matched]) {
      pending[matched++] = byte;
      if (matched == delimiterLength) complete = true;
      continue;
    }
    // Mismatch: of the held bytes plus this one, keep as partial match the longest tail that is
    // a prefix of the delimiter; the bytes before it are record data.
    pending[matched++] = byte;
    size_t keep = matched - 1;
    while (keep > 0 && std::memcmp(pending + matched - keep, delimiter, keep) != 0) --keep;
    size_t moveOut = matched - keep;
    size_t i = 0;
    for (; i < moveOut && stored < size; ++i) scratch[stored++] = pending[i];
    if (stored == size) {
      // The record is full; the bytes not taken stay for the next call.
      qErr pushErr = sUnreadFront(stream, pending + i, matched - i);
      matched = 0;
      if (pushErr != qErrNone) {
        result = pushErr;
        break;
      }
      complete = true;
      break;
    }
    std::memmove(pending, pending + moveOut, keep);
    matched = keep;
  }

  if (complete) {
    std::memcpy(buffer, scratch, stored);
    if (length != nullptr) *length = stored;
    result = qErrNone;
  }
  std::free(scratch);
  std::free(pending);
  return result;
}

qErr qStream_ReadCString(qStream* stream, char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return qErrParam;
  static const uint8_t kZero = 0;
  size_t length = 0;
  qErr err = qStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                &kZero, 1);
  buffer[err == qErrNone ? length : 0] = '\0';
  return err;
}

qErr qStream_WriteCString(qStream* stream, const char* text) {
  if (text == nullptr) return qErrParam;
  return qStream_Write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

qErr qStream_ReadCStringRecord(qStream* stream, char* buffer, size_t size,
                               const char* delimiterText) {
  if (buffer == nullptr || delimiterText == nullptr || size < 2) return qErrParam;
  size_t length = 0;
  qErr err = qStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                reinterpret_cast<const uint8_t*>(delimiterText),
                                std::strlen(delimiterText));
  buffer[err == qErrNone ? length : 0] = '\0';
  return err;
}

qErr qStream_WriteCStringRecord(qStream* stream, const char* text, const char* delimiterText) {
  if (text == nullptr || delimiterText == nullptr) return qErrParam;
  qErr err = qStream_Write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  if (err != qErrNone) return err;
  return qStream_Write(stream, reinterpret_cast<const uint8_t*>(delimiterText),
                       std::strlen(delimiterText) + 1);
}

// Packet framing with COBS and CRC-8 over a wrapped transport.
#include "qCobsStream.h"

#include <cstdlib>
#include <cstring>

#include "cobs.h"
#include "crc8.h"
#include "corvantis/qPacket.h"

namespace {

constexpr size_t kMaxWire = 2 + 28;                        // address, length, data
constexpr size_t kMaxFrame = kMaxWire + 1;                 // with the CRC
constexpr size_t kMaxEncoded = cobs_encoded_max(kMaxFrame);  // 32
// Wrapped bytes taken per get before it returns to the caller with qErrNotReady.
constexpr int kBytesPerGet = 64;

struct CobsStream {
  qStreamGetProc getProc;
  qStreamPutProc putProc;
  qStreamWriteProc writeProc;
  qStreamDeleteProc deleteProc;
  void* ref;
  uint16_t check;
  // Receive side (reader only).
  uint8_t rxBuffer[kMaxEncoded];
  size_t rxLength;
  bool rxOverflow;  // the frame under way is longer than any valid frame
  bool ready;
  size_t readyIndex;
  uint8_t packet[kMaxWire];
  size_t packetLength;
  // Transmit side (writer only).
  qPacket* assembler;
  uint8_t txBuffer[kMaxEncoded + 1];
  size_t txLength;
};

CobsStream* sRecord(void* ref) {
  auto* s = static_cast<CobsStream*>(ref);
  return s != nullptr && s->check == kCobsStreamCheck ? s : nullptr;
}

// Checks a complete frame and makes its packet the waiting one. qErrPacket for a frame with an
// invalid code, a wrong length or a wrong CRC.
qErr sEndFrame(CobsStream* s) {
  size_t length = s->rxLength;
  bool overflow = s->rxOverflow;
  s->rxLength = 0;
  s->rxOverflow = false;
  if (overflow) return qErrPacket;
  size_t d = cobs_decode_inplace(s->rxBuffer, length);
  if (d <= 2 || d != size_t(s->rxBuffer[1]) + 3 || !crc8_check(s->rxBuffer, d - 1, s->rxBuffer[d - 1]))
    return qErrPacket;
  std::memcpy(s->packet, s->rxBuffer, d - 1);
  s->packetLength = d - 1;
  s->readyIndex = 0;
  s->ready = true;
  return qErrNone;
}

qErr sCobsStreamGet(uint8_t* out, void* ref) {
  CobsStream* s = sRecord(ref);
  if (s == nullptr || out == nullptr) return qErrParam;
  // Bytes that arrive together are taken together: a frame that is complete is handed out at
  // once instead of one call per line byte.
  for (int i = 0; !s->ready && i < kBytesPerGet; ++i) {
    uint8_t byte = 0;
    qErr err = s->getProc(&byte, s->ref);
    if (err == qErrNotReady || err == qErrEOF) return qErrNotReady;
    if (err != qErrNone) return err;  // a failing port is reported, not mistaken for silence
    if (byte != 0) {
      if (s->rxLength < sizeof s->rxBuffer)
        s->rxBuffer[s->rxLength++] = byte;
      else
        s->rxOverflow = true;
      continue;
    }
    if (s->rxLength == 0 && !s->rxOverflow) continue;
    qErr frame = sEndFrame(s);
    if (frame != qErrNone) return frame;
  }
  if (!s->ready) return qErrNotReady;
  *out = s->packet[s->readyIndex++];
  if (s->readyIndex >= s->packetLength) {
    s->ready = false;
    s->readyIndex = 0;
  }
  return qErrNone;
}

qErr sCobsStreamPut(const uint8_t* byte, void* ref) {
  CobsStream* s = sRecord(ref);
  if (s == nullptr || byte == nullptr) return qErrParam;
  if (s->putProc == nullptr) return qErrMode;
  return s->putProc(byte, s->ref);
}

qErr sCobsStreamWrite(const uint8_t* data, size_t n, void* ref) {
  CobsStream* s = sRecord(ref);
  if (s == nullptr || data == nullptr) return qErrParam;
  if (s->writeProc == nullptr) return qErrMode;
  qErr last = qErrNone;
  for (size_t i = 0; i < n; ++i) {
    if (qPacket_AddByte(s->assembler, data[i]) != qErrNone) {
      // A rejected byte is skipped; the assembler starts over so that its count stays in step.
      qPacket_Reset(s->assembler);
      continue;
    }
    if (!qPacket_IsComplete(s->assembler)) continue;
    size_t size = 0;
    qErr err = qPacket_GetBytes(s->assembler, s->txBuffer, kMaxWire, &size);
    qPacket_Reset(s->assembler);
    if (err != qErrNone) {
      last = err;
      continue;
    }
    s->txBuffer[size] = crc8_create(s->txBuffer, size);
    s->txLength = cobs_encode_inplace(s->txBuffer, size + 1);
    s->txBuffer[s->txLength++] = 0;
    err = s->writeProc(s->txBuffer, s->txLength, s->ref);
    if (err == qErrWrite) return err;  // the line takes nothing: every further frame would wait as long
    if (err != qErrNone) last = err;
  }
  return last;
}

qErr sCobsStreamDelete(void* ref) {
  CobsStream* s = sRecord(ref);
  if (s == nullptr) return qErrParam;
  qErr err = s->deleteProc != nullptr ? s->deleteProc(s->ref) : qErrNone;
  qPacket_Destroy(&s->assembler);
  s->check = 0;
  std::free(s);
  return err;
}

}  // namespace

qErr qStream_CreateCobsEncoding(qStreamGetProc get, qStreamPutProc put, qStreamWriteProc write,
                                qStreamDeleteProc del, void* ref, qStream** stream) {
  if (stream == nullptr) return qErrParam;
  *stream = nullptr;
  auto* s = static_cast<CobsStream*>(std::calloc(1, sizeof(CobsStream)));
  if (s == nullptr) return qErrMemory;
  s->assembler = qPacket_Create();
  if (s->assembler == nullptr) {
    std::free(s);
    return qErrMemory;
  }
  s->getProc = get;
  s->putProc = put;
  s->writeProc = write;
  s->deleteProc = del;
  s->ref = ref;
  s->check = kCobsStreamCheck;
  qStream* made = qStream_Create(get ? sCobsStreamGet : nullptr, put ? sCobsStreamPut : nullptr,
                                 write ? sCobsStreamWrite : nullptr, sCobsStreamDelete, s);
  if (made == nullptr) {
    qPacket_Destroy(&s->assembler);
    s->check = 0;
    std::free(s);
    return qErrResource;
  }
  *stream = made;
  return qErrNone;
}

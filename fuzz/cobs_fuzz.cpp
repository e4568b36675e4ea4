// COBS frame decoding: the codec on arbitrary encoded data, and the framing stream on an
// arbitrary line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/common/cobs.h"
#include "device/common/crc8.h"
#include "device/common/qCobsStream.h"

namespace {

struct Line {
  const uint8_t* data;
  size_t size;
  size_t position;
};

qErr sGet(uint8_t* out, void* ref) {
  auto* line = static_cast<Line*>(ref);
  if (line->position >= line->size) return qErrNotReady;
  *out = line->data[line->position++];
  return qErrNone;
}

qErr sWrite(const uint8_t*, size_t, void*) { return qErrNone; }
qErr sPut(const uint8_t*, void*) { return qErrNone; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Codec: out-of-place and in-place decoding agree, never grow, and what decodes survives an
  // encode/decode round trip.
  std::vector<uint8_t> decoded(size + 1);
  size_t d = cobs_decode(data, size, decoded.data());
  if (d > size) std::abort();
  std::vector<uint8_t> inPlace(data, data + size);
  if (cobs_decode_inplace(inPlace.data(), size) != d ||
      (d > 0 && std::memcmp(inPlace.data(), decoded.data(), d) != 0))
    std::abort();
  if (d > 0) {
    std::vector<uint8_t> encoded(cobs_encoded_max(d));
    size_t e = cobs_encode(decoded.data(), d, encoded.data());
    if (e > cobs_encoded_max(d) || std::memchr(encoded.data(), 0, e) != nullptr) std::abort();
    std::vector<uint8_t> again(e);
    if (cobs_decode(encoded.data(), e, again.data()) != d || std::memcmp(again.data(), decoded.data(), d) != 0)
      std::abort();
  }

  // Framing stream: every packet it hands out is well formed.
  Line line{data, size, 0};
  qStream* stream = nullptr;
  if (qStream_CreateCobsEncoding(sGet, sPut, sWrite, nullptr, &line, &stream) != qErrNone) return 0;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < 4 * size + 8; ++i) {
    uint8_t b;
    qErr err = qStream_Read(stream, &b, 1);
    if (err == qErrNone) {
      out.push_back(b);
      if (out.size() >= 2 && out.size() == size_t(out[1]) + 2) out.clear();
      if (out.size() > 30) std::abort();
    } else if (err == qErrNotReady && line.position >= size) {
      break;
    } else if (err != qErrNotReady && err != qErrPacket) {
      std::abort();
    }
  }
  qStream_Destroy(&stream);
  return 0;
}

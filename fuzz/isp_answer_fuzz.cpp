// ISP answers: the LPC driver's parsers (return codes, UU lines, error texts) and every
// operation reading arbitrary chip answers from the line. The first byte picks the operation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"

namespace {

struct Line {
  const uint8_t* data;
  size_t size;
  size_t position;
};

// The chip's answers; at their end the line reports end of file, so every reader stops at once.
qErr sGet(uint8_t* out, void* ref) {
  auto* line = static_cast<Line*>(ref);
  if (line->position >= line->size) return qErrEOF;
  *out = line->data[line->position++];
  return qErrNone;
}
qErr sWrite(const uint8_t*, size_t, void*) { return qErrNone; }
qErr sPut(const uint8_t*, void*) { return qErrNone; }
qErr sDelete(void*) { return qErrNone; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  long code = 0;
  NXPSerialClass::ParseReturnCode(text.c_str(), &code);
  NXPSerialClass::GetErrorText(text.c_str());
  unsigned char decoded[64];
  NXPSerialClass::uudecode(decoded, sizeof decoded, text.c_str());

  Line line{data + 1, size - 1, 0};
  NXPSerialClass nxp;
  nxp.Attach(qStream_Create(sGet, sPut, sWrite, sDelete, &line), 115200);
  if (data[0] & 0x80) nxp.SetEcho(false);
  std::vector<unsigned char> buffer(200, 0x5A);
  uint8_t major = 0, minor = 0;
  long part = 0;
  switch (data[0] % 10) {
    case 0: nxp.Unlock(); break;
    case 1: nxp.Prepare(0, 29); break;
    case 2: nxp.Erase(0, 1); break;
    case 3: nxp.GetDeviceID(); break;
    case 4: nxp.GetPartNumber(&part); break;
    case 5: nxp.GetBootLoaderVersion(&major, &minor); break;
    case 6: nxp.Write(NXPSerialClass::WRITE_ADDRESS, 100, buffer.data()); break;
    case 7: nxp.Read(NXPSerialClass::WRITE_ADDRESS, 200, buffer.data()); break;
    case 8: nxp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 256); break;
    default: nxp.SetEcho(true); break;
  }
  return 0;
}

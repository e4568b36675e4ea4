// Writing an image into an LPC part's flash through its boot ROM: every chunk goes into the RAM
// buffer, the sectors it reaches are prepared, and it is copied into flash.
#pragma once

#include <cstdint>
#include <string>

#include "base/Progress.h"
#include "recovery/NXPSerialClass.h"

namespace lpc {

// One image: its load address in flash and its bytes.
struct Image {
  uint32_t address = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Bytes one chunk carries through the RAM buffer.
constexpr uint32_t kChunk = 4096;

// Why the ROM cannot take the image (load address off a 256-byte boundary, a length that is not a
// multiple of 4, flash reached outside the part); empty when it can.
std::string ImageProblem(const Image& image);

// The step of the algorithm a failure happened in.
enum class Step { WriteRam, Prepare, Copy };
const char* StepFailure(Step step);  // "Write to RAM failed", ...

// Writes the image (the flash erased before) chunk by chunk: a short last chunk is copied with the
// next copy size the ROM takes, the RAM past the data filled with 0xFF. Reports the bytes written;
// stops with qErrCancel before a chunk once progress says so. failed names the step of an error.
qErr FlashImage(NXPSerialClass& nxp, const Image& image, Progress& progress, Step& failed);

}  // namespace lpc

/*
 * Checks that an image fits the ROM's copy command, then writes it in kChunk-sized pieces through
 * NXPSerialClass. For each chunk, the bytes go into the RAM buffer at WRITE_ADDRESS, the flash
 * sectors the copy reaches are prepared, and the buffer is copied into flash. Progress is reported
 * before the first chunk and after each one. FlashImage does not repeat ImageProblem's alignment
 * and range checks itself.
 */
#include "recovery/LpcFlash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Log.h"

namespace lpc {

namespace {

// Flash bytes the copies cover: whole chunks, then the last chunk rounded up to a copy size.
uint64_t sCopiedLength(uint32_t length) {
  // Example: length 10000 leaves last = 1808 after two whole chunks of 8192 bytes, and
  // CopyLength(1808) = 4096, so the copies cover 12288 bytes. last is always below kChunk, so
  // CopyLength never reaches its oversize case here.
  const uint32_t last = length % kChunk;
  return uint64_t(length - last) + (last != 0 ? NXPSerialClass::CopyLength(last) : 0);
}

}  // namespace

std::string ImageProblem(const Image& image) {
  char text[160];
  // The checks run in this order and only the first one that fails is reported.
  if (image.address % 256 != 0) {
    snprintf(text, sizeof text, "load address 0x%08X is not on a 256-byte boundary", image.address);
    return text;
  }
  if (image.length % 4 != 0) {
    snprintf(text, sizeof text, "length %u is not a multiple of 4", image.length);
    return text;
  }
  // The sum is 64-bit so an address near the top of the 32-bit range cannot wrap. It uses the
  // copied length, so padding counts: address 0x7FF00 with length 4 copies 256 bytes, ends exactly
  // at FLASH_SIZE and is accepted.
  const uint64_t end = uint64_t(image.address) + sCopiedLength(image.length);
  if (end > NXPSerialClass::FLASH_SIZE) {
    snprintf(text, sizeof text, "0x%08X to 0x%08llX lies outside the flash (0x00000000 to 0x%08X)", image.address,
             static_cast<unsigned long long>(end - 1), NXPSerialClass::FLASH_SIZE - 1);
    return text;
  }
  return std::string();
}

const char* StepFailure(Step step) {
  switch (step) {
    case Step::WriteRam: return "Write to RAM failed";
    case Step::Prepare: return "Prepare failed";
    case Step::Copy: return "Transfer to flash failed";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

qErr FlashImage(NXPSerialClass& nxp, const Image& image, Progress& progress, Step& failed) {
  std::vector<uint8_t> buffer(kChunk);
  progress.transferred(0, image.length);
  uint32_t offset = 0;
  while (offset < image.length) {
    // Cancellation is checked only between chunks, so chunks already copied stay in flash.
    if (!progress.keepGoing()) return qErrCancel;
    const uint32_t a = image.address + offset;
    const uint32_t n = std::min(kChunk, image.length - offset);
    // A rounded copy takes the whole copy size from RAM: the bytes past the data are erased
    // flash (0xFF), never what an earlier chunk left there.
    const uint32_t copy = NXPSerialClass::CopyLength(n);
    // n is at most kChunk and CopyLength(n) is at most 4096, so both the copy and the 0xFF fill
    // stay inside the buffer.
    memcpy(buffer.data(), image.data + offset, n);
    std::fill(buffer.begin() + n, buffer.begin() + copy, 0xFF);
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(n), a);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
             NXPSerialClass::WRITE_ADDRESS);
    qErr err = nxp.Write(NXPSerialClass::WRITE_ADDRESS, copy, buffer.data());
    if (err != qErrNone) {
      failed = Step::WriteRam;
      return err;
    }
    // The sectors come from the first and last byte of the rounded copy: address 0xFF00 with a
    // 4096-byte copy covers 0xFF00 to 0x10EFF, so sectors 15 and 16 are prepared together.
    const unsigned first = NXPSerialClass::SectorFromAddress(a);
    const unsigned last = NXPSerialClass::SectorFromAddress(a + copy - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    if ((err = nxp.Prepare(first, last)) != qErrNone) {
      failed = Step::Prepare;
      return err;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
             NXPSerialClass::WRITE_ADDRESS, a);
    if ((err = nxp.CopyToFlash(a, NXPSerialClass::WRITE_ADDRESS, copy)) != qErrNone) {
      failed = Step::Copy;
      return err;
    }
    // The offset advances by the data bytes, not the copy size; only the last chunk can be short,
    // so a rounded copy never overlaps a later chunk.
    offset += n;
    progress.transferred(offset, image.length);
  }
  return qErrNone;
}

}  // namespace lpc

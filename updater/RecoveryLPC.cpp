// Recovery through the LPC boot ROM: the device serial number as fingerprint, and the recovery
// image written into flash through the RAM buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "recovery/NXPSerialClass.h"
#include "updater/DisplayProgress.h"
#include "updater/RecoveryInternal.h"

namespace {

constexpr uint32_t kChunk = 4096;

// Flash bytes a block's copies cover: whole chunks, then the last chunk rounded up to a copy size.
uint64_t _copied_length(uint32_t imageLength) {
  const uint32_t last = imageLength % kChunk;
  return uint64_t(imageLength - last) + (last != 0 ? NXPSerialClass::CopyLength(last) : 0);
}

// The firmware blocks to write, in order, up to the 8-byte block that ends the transfer. False
// (with the error shown) when a block cannot be written by the ROM: nothing has been touched yet.
bool _recovery_blocks(UpdaterDisplayInterface& display, const BirdFile& file, std::vector<BirdBlock>& blocks,
                      size_t* total) {
  *total = 0;
  const std::vector<BirdBlock> firmware = file.FindBlocks(BLOCK_FIRMWARE);
  for (const BirdBlock& block : firmware) {
    if (block.length == 8) break;
    const int number = static_cast<int>(blocks.size()) + 1;
    if (block.length < 4) {
      display.message(LEVEL_ERROR, "Recovery image block %d cannot be written: it has no load address", number);
      return false;
    }
    const uint32_t length = block.length - 4;
    if (block.address % 256 != 0) {
      display.message(LEVEL_ERROR,
                      "Recovery image block %d cannot be written: load address 0x%08X is not on a 256-byte boundary",
                      number, block.address);
      return false;
    }
    if (length % 4 != 0) {
      display.message(LEVEL_ERROR, "Recovery image block %d cannot be written: length %u is not a multiple of 4",
                      number, length);
      return false;
    }
    const uint64_t end = uint64_t(block.address) + _copied_length(length);
    if (end > NXPSerialClass::FLASH_SIZE) {
      display.message(LEVEL_ERROR,
                      "Recovery image block %d cannot be written: 0x%08X to 0x%08llX lies outside the flash "
                      "(0x00000000 to 0x%08X)",
                      number, block.address, static_cast<unsigned long long>(end - 1), NXPSerialClass::FLASH_SIZE - 1);
      return false;
    }
    blocks.push_back(block);
    *total += length;
  }
  if (*total == 0) {
    display.message(LEVEL_ERROR, "Recovery image holds no firmware to write");
    return false;
  }
  return true;
}

bool _failed(UpdaterDisplayInterface& display, const char* what, qErr err) {
  Log::log(DEBUG_Network, "%s\n", what);
  display.message(LEVEL_ERROR, "Recovery failed: %s (%s)", what, qError_GetErrorDescription(err));
  return false;
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& out) {
  NXPSerialClass nxp;
  qErr err = nxp.Connect(port.c_str(), baudRate);
  if (err != qErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = nxp.Sync();
  if (err != qErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (nxp.GetDeviceID() != qErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  memcpy(out.words, nxp.deviceID(), sizeof out.words);
  return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port,
                           uint32_t baudRate, const Fingerprint& /*fingerprint*/, const StopRequest* stop) {
  std::vector<BirdBlock> blocks;
  size_t checkedTotal = 0;
  if (!_recovery_blocks(display, file, blocks, &checkedTotal)) return false;

  NXPSerialClass nxp;
  qErr err = nxp.Connect(port.c_str(), baudRate);
  if (err != qErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    display.message(LEVEL_ERROR, "Recovery failed: Could not connect to %s (%s)", port.c_str(),
                    qError_GetErrorDescription(err));
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = nxp.Unlock()) != qErrNone) return _failed(display, "Could not unlock", err);
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = nxp.Prepare(0, NXPSerialClass::LAST_SECTOR)) != qErrNone) return _failed(display, "Could not prepare", err);
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = nxp.Erase(0, NXPSerialClass::LAST_SECTOR)) != qErrNone) return _failed(display, "Could not erase", err);
  if ((err = nxp.SetEcho(false)) != qErrNone) return _failed(display, "Could not switch the echo off", err);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

  // The blocks written: all firmware blocks before the one that ends the transfer.
  const int count = static_cast<int>(blocks.size());
  size_t total = 0;
  std::vector<uint8_t> buffer(kChunk);
  DisplayProgress progress(display, stop);
  int number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    const uint32_t length = block.length - 4;
    const uint8_t* image = block.data + 4;
    display.message(LEVEL_INFO, "Transferring firmware block %d of %d, %d bytes", number, count,
                    static_cast<int>(length));
    progress.transferred(0, length);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
             block.address);
    uint32_t offset = 0;
    while (offset < length) {
      if (!progress.keepGoing()) return false;
      const uint32_t a = block.address + offset;
      const uint32_t n = std::min(kChunk, length - offset);
      // A rounded copy takes the whole copy size from RAM: the bytes past the data are erased
      // flash (0xFF), never what an earlier chunk left there.
      const uint32_t copy = NXPSerialClass::CopyLength(n);
      memcpy(buffer.data(), image + offset, n);
      std::fill(buffer.begin() + n, buffer.begin() + copy, 0xFF);
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(n), a);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
               NXPSerialClass::WRITE_ADDRESS);
      if ((err = nxp.Write(NXPSerialClass::WRITE_ADDRESS, copy, buffer.data())) != qErrNone) {
        progress.finished();
        return _failed(display, "Write to RAM failed", err);
      }
      const unsigned first = NXPSerialClass::SectorFromAddress(a);
      const unsigned last = NXPSerialClass::SectorFromAddress(a + copy - 1);
      Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
      if ((err = nxp.Prepare(first, last)) != qErrNone) {
        progress.finished();
        return _failed(display, "Prepare failed", err);
      }
      Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
               NXPSerialClass::WRITE_ADDRESS, a);
      if ((err = nxp.CopyToFlash(a, NXPSerialClass::WRITE_ADDRESS, copy)) != qErrNone) {
        progress.finished();
        return _failed(display, "Transfer to flash failed", err);
      }
      offset += n;
      progress.transferred(offset, length);
    }
    progress.finished();
    total += length;
  }
  display.message(LEVEL_INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

  err = nxp.SetEcho(true);
  if (err != qErrNone) {
    display.message(LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                    qError_GetErrorText(err));
  } else {
    display.message(LEVEL_INFO, "Rebooting Device");
    nxp.ExecuteFrom(0);
  }
  return true;
}

// Recovery through the LPC boot ROM: the device serial number as fingerprint, and the recovery
// image written into flash through the RAM buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "recovery/LpcFlash.h"
#include "recovery/NXPSerialClass.h"
#include "updater/DisplayProgress.h"
#include "updater/RecoveryInternal.h"

namespace {

lpc::Image _image(const BirdBlock& block) {
  lpc::Image image;
  image.address = block.address;
  image.data = block.data + 4;
  image.length = block.length - 4;
  return image;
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
    const std::string problem = lpc::ImageProblem(_image(block));
    if (!problem.empty()) {
      display.message(LEVEL_ERROR, "Recovery image block %d cannot be written: %s", number, problem.c_str());
      return false;
    }
    blocks.push_back(block);
    *total += block.length - 4;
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
  DisplayProgress progress(display, stop);
  int number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    const lpc::Image image = _image(block);
    display.message(LEVEL_INFO, "Transferring firmware block %d of %d, %d bytes", number, count,
                    static_cast<int>(image.length));
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
             static_cast<int>(image.length), image.address);
    lpc::Step step = lpc::Step::WriteRam;
    err = lpc::FlashImage(nxp, image, progress, step);
    progress.finished();
    if (err == qErrCancel) return false;
    if (err != qErrNone) return _failed(display, lpc::StepFailure(step), err);
    total += image.length;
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

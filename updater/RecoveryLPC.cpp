// Recovery through the LPC boot ROM: the device serial number as fingerprint, and the recovery
// image written into flash through the RAM buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "recovery/LpcFlash.h"
#include "recovery/NXPSerialClass.h"
#include "updater/DisplayProgress.h"
#include "updater/RecoveryInternal.h"

namespace {

// Skips the first 4 bytes of a firmware block and makes the rest the image at the block's address,
// e.g. a 1028-byte block gives a 1024-byte image. Needs a block of at least 4 bytes, which
// _recovery_blocks checks before building an image.
lpc::Image _image(const BirdBlock& block) {
  lpc::Image image;
  image.address = block.address;
  image.data = block.data + 4;
  image.length = block.length - 4;
  return image;
}

// Formats one int and one string into at most 255 characters; snprintf cuts longer text.
std::string _text(const char* format, int number, const std::string& detail) {
  char text[256];
  snprintf(text, sizeof text, format, number, detail.c_str());
  return text;
}

// The firmware blocks to write, in order, up to the 8-byte block that ends the transfer. An
// empty text when the ROM can write them all, else why not (nothing has been touched yet).
std::string _recovery_blocks(const BirdFile& file, std::vector<BirdBlock>& blocks) {
  size_t total = 0;
  const std::vector<BirdBlock> firmware = file.FindBlocks(BLOCK_FIRMWARE);
  for (const BirdBlock& block : firmware) {
    // The first 8-byte block stops the scan, so blocks after it are never checked or written. Each
    // earlier block is either accepted or ends the scan, so number is the block's position among
    // the firmware blocks.
    if (block.length == 8) break;
    const int number = static_cast<int>(blocks.size()) + 1;
    if (block.length < 4)
      return _text("Recovery image block %d cannot be written: it has no load address%s", number, "");
    // Each image is checked by lpc::ImageProblem before the port is even opened, so a refused
    // image leaves the flash untouched.
    const std::string problem = lpc::ImageProblem(_image(block));
    if (!problem.empty()) return _text("Recovery image block %d cannot be written: %s", number, problem);
    blocks.push_back(block);
    total += block.length - 4;
  }
  // Refuses an image whose blocks hold only their 4-byte prefix, or that starts with the 8-byte
  // block, because its total is 0.
  if (total == 0) return "Recovery image holds no firmware to write";
  return std::string();
}

// Logs the short text and wraps it with the qErr description, e.g. "Recovery failed: Could not
// erase (...)", as a Program-phase failure.
RecoveryResult _failed(const char* what, qErr err) {
  Log::log(DEBUG_Network, "%s\n", what);
  char text[256];
  snprintf(text, sizeof text, "Recovery failed: %s (%s)", what, qError_GetErrorDescription(err));
  return RecoveryResult::Failed(RecoveryPhase::Program, err, text);
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t baudRate, Fingerprint& out) {
  // Uses a local NXPSerialClass, separate from the job's lpc_ object that _lpc_program later
  // connects again.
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
  // The fingerprint is the raw device ID, as many bytes as out.words holds.
  memcpy(out.words, nxp.deviceID(), sizeof out.words);
  return true;
}

RecoveryResult _lpc_program(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                            uint32_t baudRate, const StopRequest* stop, NXPSerialClass& nxp) {
  std::vector<BirdBlock> blocks;
  const std::string refused = _recovery_blocks(file, blocks);
  if (!refused.empty()) return RecoveryResult::Failed(RecoveryPhase::Program, qErrParam, refused);

  // nxp is the job's lpc_ object; it is left connected on return so _lpc_start can use it.
  qErr err = nxp.Connect(port.c_str(), baudRate);
  if (err != qErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    char text[300];
    snprintf(text, sizeof text, "Recovery failed: Could not connect to %s (%s)", port.c_str(),
             qError_GetErrorDescription(err));
    return RecoveryResult::Failed(RecoveryPhase::Program, err, text);
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = nxp.Unlock()) != qErrNone) return _failed("Could not unlock", err);
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = nxp.Prepare(0, NXPSerialClass::LAST_SECTOR)) != qErrNone) return _failed("Could not prepare", err);
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = nxp.Erase(0, NXPSerialClass::LAST_SECTOR)) != qErrNone) return _failed("Could not erase", err);
  // Sectors 0 to LAST_SECTOR are erased before any block is written, so from the erase on, a
  // failure leaves the chip without its old firmware.
  if ((err = nxp.SetEcho(false)) != qErrNone) return _failed("Could not switch the echo off", err);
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
    // Starts at WriteRam and is passed by reference to FlashImage, so on failure StepFailure names
    // the step that was reached.
    lpc::Step step = lpc::Step::WriteRam;
    err = lpc::FlashImage(nxp, image, progress, step);
    // Called after every block, a failing or cancelled one included, before the result is looked
    // at.
    progress.finished();
    if (err == qErrCancel) return RecoveryResult::Failed(RecoveryPhase::Program, err, "");
    if (err != qErrNone) return _failed(lpc::StepFailure(step), err);
    total += image.length;
  }
  display.message(LEVEL_INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));
  return RecoveryResult();
}

void _lpc_start(UpdaterDisplayInterface& display, NXPSerialClass& nxp) {
  // The echo is restored first; if that fails, the chip is not started, yet the job still counts
  // the restart as done.
  const qErr err = nxp.SetEcho(true);
  if (err != qErrNone) {
    // The flash is written; the ROM only failed to take the echo back.
    display.message(LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                    qError_GetErrorText(err));
    return;
  }
  display.message(LEVEL_INFO, "Rebooting Device");
  // The result is not looked at; the chip is told to run the flash from address 0.
  nxp.ExecuteFrom(0);
}

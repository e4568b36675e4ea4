// Firmware update (-U) over USB or TCP/IP, directly or through a router module: the steps the
// update job's phases share with the i.MX recovery, and the command's entry.
#include <cstdio>
#include <string>

#include "base/Log.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "corvantis/qDefs.h"
#include "updater/DisplayProgress.h"
#include "updater/UpdateJob.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterInternal.h"

using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::SystemClass;

// Returns false without a message for an empty image or for a serial number the image refuses. An
// image with an offsets block skips the serial check on the image itself. The connected module
// must then report the same serial number and a model the image accepts.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serialNumber) {
  if (file.blocks.empty()) return false;
  if (!file.hasOffsetsBlock && !file.ValidateSerialNumber(serialNumber)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  qErr err = system.getSerialNumber(&moduleSerial);
  // A failed read and a different serial number both fail here; when only the numbers differ, err
  // is logged as 0.
  if (err != qErrNone || moduleSerial != serialNumber) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(err));
    return false;
  }
  uint8_t model = 0;
  // If getModel fails, model stays 0 and its name is still compared; err appears only in the
  // message.
  err = system.getModel(&model);
  const char* name = qDefs_GetModelName(model);
  if (!file.ValidateModel(name)) {
    display.message(LEVEL_ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(err));
    return false;
  }
  return true;
}

// Puts the module into its loader and sends the image's loader blocks; message gets text only when
// the loader start itself fails with something other than a timeout.
qErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file, Progress& progress,
                      std::string& message) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  entity.setProgress(&progress);
  qErr err = entity.LoaderInit();
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
    return err;
  }
  display.message(LEVEL_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  uint64_t total = 0;
  // Progress counts bytes over all loader blocks, starting at 0 of total.
  for (const BirdBlock& block : loaders) total += block.length;
  progress.transferred(0, total);
  uint32_t sent = 0, bytes = 0, number = 0;
  for (const BirdBlock& block : loaders) {
    ++number;
    display.message(LEVEL_INFO, "Transferring loader block %d of %d, %d bytes", static_cast<int>(number),
                    static_cast<int>(loaders.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    // A timeout from TransferPrepare is tolerated and the block is still sent; any other error
    // ends the loop.
    if (err != qErrNone && err != qErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err == qErrCancel) break;
    if (err != qErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
      // A failed block transfer is logged and the loop goes on with the next block; err then holds
      // the last block's result.
      continue;
    }
    ++sent;
    bytes += block.length;
    progress.transferred(bytes, total);
  }
  progress.finished();
  // A cancel returns before the summary line is shown.
  if (err == qErrCancel) return err;
  display.message(LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(sent), static_cast<int>(bytes));
  if (err != qErrNone) return err;
  if (!progress.keepGoing()) return qErrCancel;  // the last point at which the module keeps its firmware
  display.message(LEVEL_INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  // A timeout on the start counts as a successful start.
  if (err == qErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = qErrNone;
  } else if (err != qErrNone) {
    char text[96];
    snprintf(text, sizeof text, "Error starting loader [%d, %s]", static_cast<int>(err), qError_GetErrorText(err));
    message = text;
  }
  return err;
}


// True when the module answers on its link (a module that restarted into its loader may not
// have dropped the link yet when the loader start was answered).
bool _answers(Module& module) {
  // Needs both a live link and an answer to a serial number read; the number read is discarded.
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  return module.isConnected() && system.getSerialNumber(&serial) == qErrNone;
}

qErr _transfer_firmware_blocks(UpdaterDisplayInterface& display, UpdaterEntity& entity, BirdFile& file,
                               bool useUEIBytes, uint32_t& failedBlock) {
  // Stays 0 unless a block fails for good, and then holds that block's 1-based number.
  failedBlock = 0;
  // Pooled packets are probed only when UEI data is asked for and the entity reports it supported.
  if (useUEIBytes && entity.CheckUEIDataSupport() == qErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
  qErr err = qErrNone;
  uint32_t done = 0, bytes = 0, number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    // Each block gets up to 5 attempts, but only FirmwareTransfer failures are retried; a failing
    // TransferPrepare or a cancel leaves the attempts at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
      display.message(LEVEL_INFO, "Transferring firmware block %u of %u, %d bytes", number,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(LEVEL_INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if (err != qErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(err),
                 qError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize);
      if (err == qErrNone || err == qErrCancel) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
    }
    // err is the last attempt's result. For example, block 3 failing all five attempts sets
    // failedBlock to 3 and stops the transfer.
    if (err != qErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      failedBlock = number;
      break;
    }
    ++done;
    bytes += block.length;
  }
  // The summary is left out on a cancel.
  if (err != qErrCancel)
    display.message(LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(done), static_cast<int>(bytes));
  return err;
}

namespace {

// Where the module stands when the job stopped at a safe point.
void _show_interrupted(UpdaterDisplayInterface& display, const UpdateResult& r, uint32_t serial) {
  // For phases up to Loader, a module with moduleChanged unset is told it kept its firmware. Those
  // phases with moduleChanged set, and Firmware, fall through to the left-in-loader text.
  switch (r.phase) {
    case UpdatePhase::ChooseBuild:
    case UpdatePhase::LoadImage:
    case UpdatePhase::FindModule:
    case UpdatePhase::CheckFile:
    case UpdatePhase::Loader:
      if (!r.moduleChanged) {
        display.message(LEVEL_ERROR, "Interrupted: module [%08X] keeps its firmware; nothing was changed", serial);
        return;
      }
      break;
    case UpdatePhase::Reboot:
    case UpdatePhase::Verify:
    case UpdatePhase::Record:
      display.message(LEVEL_ERROR,
                      "Interrupted: module [%08X] is restarting with its new firmware, not verified; run the same "
                      "command again to finish",
                      serial);
      return;
    default:
      break;
  }
  display.message(LEVEL_ERROR,
                  "Interrupted: module [%08X] is left in its loader; run the same command again to finish", serial);
}

}  // namespace

// Maps the command-line arguments to a request; the data mode comes from the updater's
// ueiBytesLoad flag.
bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerialNumber, bool overrideModelCheck) {
  UpdateRequest request;
  request.serialNumber = serialNumber;
  request.build = build;
  request.birdFile = std::move(birdFile);
  request.moduleAddress = moduleAddress;
  request.routerSerialNumber = routerSerialNumber;
  request.modelCheck = overrideModelCheck ? ModelCheck::Skip : ModelCheck::Check;
  request.dataMode = ueiBytesLoad ? DataMode::UeiBytes : DataMode::Packets;
  return Update_Firmware(std::move(request));
}

bool Updater::Update_Firmware(UpdateRequest request) {
  // The serial number is copied before the request is moved into the job.
  const uint32_t serialNumber = request.serialNumber;
  UpdateJob job(*this, std::move(request), stopRequest);
  const UpdateResult r = job.run();
  // A failure is reported once: an interrupt gets its state text, otherwise the job's message. A
  // failure with an empty message gets the generic text only from the Loader phase on, so earlier
  // failures without a message show nothing here.
  if (r.ok) return true;
  Log::log(DEBUG_Updater, "Update ended in phase %s (block %u): %d\n", UpdatePhaseName(r.phase), r.block,
           static_cast<int>(r.error));
  if (r.signal != 0) {
    _show_interrupted(display, r, serialNumber);
  } else if (!r.message.empty()) {
    display.message(LEVEL_ERROR, "%s", r.message.c_str());
  } else if (r.phase >= UpdatePhase::Loader) {
    // The module keeps its old firmware or is left in its loader; nothing is recorded.
    display.message(LEVEL_ERROR, "Firmware update of module [%08X] failed [%d, %s]", serialNumber,
                    static_cast<int>(r.error), qError_GetErrorText(r.error));
  }
  return false;
}

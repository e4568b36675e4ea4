// Recovery through the i.MX boot ROM: the recovery loader is written into RAM over USB HID
// (port "USB") or a serial line and started; it then runs as a module on USB, under 0xDEADDEAD
// or the module's own serial number, gives the chip's identifier as system option 39 and takes
// the recovery firmware through the upgrade protocol.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "corvantis/Module.h"
#include "base/BigEndian.h"
#include "corvantis/SystemClass.h"
#include "device/common/qTime.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/SDPReply.h"
#include "recovery/Serial_SDPLoader.h"
#include "updater/DisplayProgress.h"
#include "updater/RecoveryInternal.h"
#include "updater/UpdateJob.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

namespace {

constexpr uint32_t kLoaderSerial = 0xDEADDEAD;
constexpr uint32_t kDefaultStart = 0x20000400;
constexpr uint8_t kOptionIdentifier = 39;

// The chip's identifier: system option 39, subindex j into word 3 - j.
bool _imx_get_identifier(Quorvan::Corvantis::Module& module, Fingerprint& out) {
  Quorvan::Corvantis::SystemClass system;
  system.init(&module, 0);
  for (uint8_t j = 0; j < 4; ++j) {
    uint32_t word = 0;
    if (system.getUEI32(kOptionIdentifier, j, &word) != qErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      return false;
    }
    out.words[3 - j] = word;
  }
  return true;
}

bool _imx_check_loader_blocks(UpdaterDisplayInterface& display, const BirdFile& file) {
  const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  if (loaders.empty()) {
    display.message(LEVEL_ERROR, "Recovery image has no loader for the i.MX boot ROM");
    return false;
  }
  for (size_t i = 0; i < loaders.size(); ++i) {
    const std::string problem = sdp::loaderBlockProblem(loaders[i].data, loaders[i].length);
    if (!problem.empty()) {
      display.message(LEVEL_ERROR, "Recovery loader block %zu cannot be written: %s", i, problem.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

qErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  if (!_imx_check_loader_blocks(display, file)) return qErrParam;
  SDPLoader loader;
  if (port == "USB")
    loader.setLoader(new HID_SDPLoader(HID_SDPLoader::kRomVendorId, HID_SDPLoader::kRomProductId));
  else
    loader.setLoader(new Serial_SDPLoader(port.c_str()));
  if (loader.init() != SDPLoader::kOk) return qErrNotReady;

  const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  for (size_t i = 0; i < loaders.size(); ++i) {
    const BirdBlock& block = loaders[i];
    std::vector<uint8_t> image(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %zu, size %zu, address: %u\n", i, image.size(), block.address);
    if (loader.writeLoader(std::move(image), block.address) != SDPLoader::kOk) return qErrConnection;
  }
  uint32_t start = kDefaultStart;
  const std::vector<BirdBlock> starts = file.FindBlocks(BLOCK_RECOVERY_LOADER);
  if (!starts.empty() && starts[0].length >= 4) start = ReadBigEndian32(starts[0].data);
  loader.startLoader(start);
  return qErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serialNumber, const std::string& birdFile, Fingerprint& out, bool resetAfter) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storeDirectory, "_get_fingerprint_imx");
  if (!store) return false;
  if (serialNumber == 0) serialNumber = kLoaderSerial;
  UpdaterStoreItem item;
  const bool known = store->FindDevice(serialNumber, &item);

  BirdFile file;
  try {
    if (!birdFile.empty()) {
      if (serialNumber == kLoaderSerial) {
        display.message(LEVEL_ERROR,
                        "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
      }
      file = BirdFile(birdFile.c_str());
    } else if (known) {
      std::string name = item.settings.GetString("LATEST_DOWNLOAD", "");
      file = item.ReadBirdFile(name.c_str());
    } else {
      display.mute_messages(true);
      Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
      uint32_t build = updater.Download_Firmware(serialNumber, "", BuildValidation::Check, Calibration::Include);
      display.mute_messages(false);
      if (build == 0) throw std::runtime_error("No default recovery image could be downloaded");
      UpdaterStoreItem fresh = store->AddDevice(serialNumber);
      file = fresh.ReadBirdFile((std::to_string(build) + ".bird").c_str());
    }
  } catch (const std::runtime_error& e) {
    display.mute_messages(false);
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  if (_transfer_recovery_loader(display, file, port) != qErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Quorvan::Corvantis::Module module(0, 0);
  if (_disableEther(module, display) != qErrNone) return false;
  DisplayProgress progress(display, updater.stopRequest);
  Quorvan::Corvantis::ModuleWait wait = FlowModuleWait(serialNumber, progress);
  wait.tcpip = false;
  wait.alternateSerialNumber = serialNumber != kLoaderSerial ? kLoaderSerial : 0;
  if (module.waitAndConnect(serialNumber, wait) != qErrNone) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  bool ok = _imx_get_identifier(module, out);
  if (ok && resetAfter) {
    Quorvan::Corvantis::SystemClass system;
    system.init(&module, 0);
    system.reset();
  }
  return ok;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serialNumber,
                           bool useUEIBytes, const StopRequest* stop) {
  Quorvan::Corvantis::Module module(0, 0);
  qErr err = _disableEther(module, display);
  if (err == qErrNone) {
    // The loader runs under 0xDEADDEAD or the module's own number.
    DisplayProgress progress(display, stop);
    Quorvan::Corvantis::ModuleWait wait = FlowModuleWait(serialNumber != 0 ? serialNumber : kLoaderSerial, progress);
    wait.tcpip = false;
    wait.alternateSerialNumber = serialNumber != 0 && serialNumber != kLoaderSerial ? kLoaderSerial : 0;
    err = module.waitAndConnect(serialNumber != 0 ? serialNumber : kLoaderSerial, wait);
    if (err == qErrCancel) return false;
    if (err != qErrNone) {
      display.message(LEVEL_ERROR, "Could not connect to device");
      return false;
    }
    err = _transfer_firmware(display, module, file, false, useUEIBytes, progress);
  }
  if (err == qErrCancel) return false;
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Recovery transfer failed: %d\n", static_cast<int>(err));
    display.message(LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

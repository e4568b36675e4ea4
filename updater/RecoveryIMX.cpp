// Recovery through the i.MX boot ROM: the recovery loader is written into RAM over USB HID
// (port "USB") or a serial line and started; it then runs as a module on USB, under 0xDEADDEAD
// or the module's own serial number, gives the chip's identifier as system option 39 and takes
// the recovery firmware through the upgrade protocol.
#include <cstdio>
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
#include "updater/FirmwareCheck.h"
#include "updater/RecoveryInternal.h"
#include "updater/UpdateJob.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

namespace {

// The loader's own serial number, used whenever the request gives 0.
constexpr uint32_t kLoaderSerial = 0xDEADDEAD;
constexpr uint32_t kDefaultStart = 0x20000400;
constexpr uint8_t kOptionIdentifier = 39;

// The chip's identifier: system option 39, subindex j into word 3 - j.
bool _imx_get_identifier(Quorvan::Corvantis::Module& module, Fingerprint& out) {
  // Subindex j lands in word 3 - j: j 0 fills words[3], and j 3 fills words[0]. A failed read
  // returns false, with the words already read left in out.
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

// Why the image's loader cannot go to the boot ROM; empty when it can.
std::string _imx_loader_problem(const BirdFile& file) {
  // All loader blocks are checked before any is written; the first problem is returned with its
  // block index.
  const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  if (loaders.empty()) return "Recovery image has no loader for the i.MX boot ROM";
  for (size_t i = 0; i < loaders.size(); ++i) {
    const std::string problem = sdp::loaderBlockProblem(loaders[i].data, loaders[i].length);
    if (!problem.empty()) {
      char text[300];
      snprintf(text, sizeof text, "Recovery loader block %zu cannot be written: %s", i, problem.c_str());
      return text;
    }
  }
  return std::string();
}

// The wait for the loader: under the module's own number or the loader's default one, on USB.
Quorvan::Corvantis::ModuleWait _imx_loader_wait(uint32_t serialNumber, Progress& progress) {
  Quorvan::Corvantis::ModuleWait wait = FlowModuleWait(serialNumber, progress);
  wait.tcpip = false;
  // The loader's number is the alternate unless serialNumber already is it, in which case the
  // alternate is 0.
  wait.alternateSerialNumber = serialNumber != kLoaderSerial ? kLoaderSerial : 0;
  return wait;
}

}  // namespace

// The loader goes over USB HID when port is "USB", otherwise over the serial port of that name.
// problem is set only by the block checks. An init failure gives qErrNotReady, and a failed block
// write gives qErrConnection.
qErr _transfer_recovery_loader(const BirdFile& file, const std::string& port, std::string& problem) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  problem = _imx_loader_problem(file);
  if (!problem.empty()) return qErrParam;
  SDPLoader loader;
  if (port == "USB")
    loader.setLoader(std::make_unique<HID_SDPLoader>(HID_SDPLoader::kRomVendorId, HID_SDPLoader::kRomProductId));
  else
    loader.setLoader(std::make_unique<Serial_SDPLoader>(port.c_str()));
  if (loader.init() != SDPLoader::kOk) return qErrNotReady;

  const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  for (size_t i = 0; i < loaders.size(); ++i) {
    const BirdBlock& block = loaders[i];
    // The first four bytes of each block are not sent: a 100-byte block writes 96 bytes at
    // block.address.
    std::vector<uint8_t> image(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %zu, size %zu, address: %u\n", i, image.size(), block.address);
    if (loader.writeLoader(std::move(image), block.address) != SDPLoader::kOk) return qErrConnection;
  }
  uint32_t start = kDefaultStart;
  const std::vector<BirdBlock> starts = file.FindBlocks(BLOCK_RECOVERY_LOADER);
  // The start address is the first recovery loader block's first four bytes, read big-endian; a
  // missing or shorter block keeps kDefaultStart.
  if (!starts.empty() && starts[0].length >= 4) start = ReadBigEndian32(starts[0].data);
  // Its result is not checked: qErrNone is returned once every block was written.
  loader.startLoader(start);
  return qErrNone;
}

// The image comes from the named bird file, else the known device's LATEST_DOWNLOAD, else a fresh
// download stored under a new device. Then the loader is written and started, found again on USB,
// and asked for the identifier. When the request asks for it, the module is then reset.
RecoveryResult _imx_read_identity(Updater& updater, const FingerprintRequest& request, const StopRequest* stop,
                                  Fingerprint& out) {
  UpdaterDisplayInterface& display = updater.display;
  auto failed = [](qErr err, std::string cause = std::string()) {
    return RecoveryResult::Failed(RecoveryPhase::Fingerprint, err, "", std::move(cause));
  };
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storeDirectory, "_get_fingerprint_imx");
  if (!store) return failed(qErrConfiguration);
  // Without a serial number the loader's own number is used, which refuses a named bird file
  // below.
  const uint32_t serialNumber = request.serialNumber != 0 ? request.serialNumber : kLoaderSerial;
  UpdaterStoreItem item;
  const bool known = store->FindDevice(serialNumber, &item);

  BirdFile file;
  try {
    if (!request.birdFile.empty()) {
      if (serialNumber == kLoaderSerial)
        return failed(qErrParam, "Add serial number or remove the bird filename to use a default recovery image.");
      file = BirdFile(request.birdFile.c_str());
    } else if (known) {
      std::string name = item.settings.GetString("LATEST_DOWNLOAD", "");
      file = item.ReadBirdFile(name.c_str());
    } else {
      // Messages stay muted during the download and are unmuted on both the normal and the
      // exception path.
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
    // Any std::runtime_error in the block, including the one thrown for a build of 0, ends as
    // qErrRead.
    return failed(qErrRead);
  }
  // A stop is checked here once, before the loader is written.
  if (stop != nullptr && stop->requested()) return failed(qErrCancel);

  std::string problem;
  qErr err = _transfer_recovery_loader(file, request.port, problem);
  if (err != qErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return failed(err, problem);
  }

  Quorvan::Corvantis::Module module(0, 0);
  if ((err = _disableEther(module, display)) != qErrNone) return failed(err);
  // Declared before the wait is built, since the wait takes it; whatever it showed is hidden when
  // the function returns.
  DisplayProgress progress(display, stop);
  err = module.waitAndConnect(serialNumber, _imx_loader_wait(serialNumber, progress));
  if (err != qErrNone) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return failed(err);
  }
  if (!_imx_get_identifier(module, out)) return failed(qErrRead);
  // The reset's result is not checked; success is returned either way.
  if (request.reset == ResetAfter::Yes) {
    Quorvan::Corvantis::SystemClass system;
    system.init(&module, 0);
    system.reset();
  }
  return RecoveryResult();
}

// Finds the started loader as _imx_read_identity does: serial 0 becomes the loader's number,
// searched for on USB only.
qErr _imx_find_loader(UpdaterDisplayInterface& display, uint32_t serialNumber, const StopRequest* stop,
                      Quorvan::Corvantis::Module& module) {
  qErr err = _disableEther(module, display);
  if (err != qErrNone) return err;
  const uint32_t serial = serialNumber != 0 ? serialNumber : kLoaderSerial;
  DisplayProgress progress(display, stop);
  return module.waitAndConnect(serial, _imx_loader_wait(serial, progress));
}

qErr _imx_await_firmware(UpdaterDisplayInterface& display, uint32_t serialNumber, const StopRequest* stop,
                         Quorvan::Corvantis::Module& module, ReportedFirmware& seen) {
  const uint32_t serial = serialNumber != 0 ? serialNumber : kLoaderSerial;
  DisplayProgress progress(display, stop);
  bool answered = false;
  // viaRouter is false, so a dropped link is found again; answered is not passed back.
  return AwaitFirmware(module, serial, _imx_loader_wait(serial, progress), false, progress, seen, answered);
}

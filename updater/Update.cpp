// Firmware update (-U) over USB or TCP/IP, directly or through a router module.
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/Log.h"
#include "device/api/Module.h"
#include "device/api/SystemClass.h"
#include "device/common/cvusb_context.h"
#include "device/common/qDefs.h"
#include "device/common/qTime.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterInternal.h"

using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::SystemClass;

namespace {

constexpr uint32_t kEnumerationAttempts = 15;
constexpr uint32_t kEnumerationPauseMs = 1000;

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serialNumber) {
  if (file.blocks.empty()) return false;
  if (!file.hasOffsetsBlock && !file.ValidateSerialNumber(serialNumber)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  qErr err = system.getSerialNumber(&moduleSerial);
  if (err != qErrNone || moduleSerial != serialNumber) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(err));
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = qDefs_GetModelName(model);
  if (!file.ValidateModel(name)) {
    display.message(LEVEL_ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(err));
    return false;
  }
  return true;
}

// shown: set when a user-visible error was given for the failure.
qErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool& shown) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  qErr err = entity.LoaderInit();
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
    return err;
  }
  display.message(LEVEL_INFO, "Transferring loader to device");
  display.display_progress(true);
  const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  uint32_t sent = 0, bytes = 0, number = 0;
  for (const BirdBlock& block : loaders) {
    ++number;
    display.message(LEVEL_INFO, "Transferring loader block %d of %d, %d bytes", static_cast<int>(number),
                    static_cast<int>(loaders.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err != qErrNone && err != qErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != qErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
      continue;
    }
    ++sent;
    bytes += block.length;
  }
  display.message(LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(sent), static_cast<int>(bytes));
  display.display_progress(false);
  if (err != qErrNone) return err;
  display.message(LEVEL_INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  if (err == qErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = qErrNone;
  } else if (err != qErrNone) {
    display.message(LEVEL_ERROR, "Error starting loader [%d, %s]", static_cast<int>(err), qError_GetErrorText(err));
    shown = true;
  }
  return err;
}


// The module restarted into its loader: connect to it again. A USB module enumerates anew; a
// module on the network comes back on the same address.
void _reconnect_after_loader(Module& target, uint32_t serialNumber, linkType type) {
  target.disconnect();
  for (uint32_t attempt = 1; attempt <= kEnumerationAttempts; ++attempt) {
    if (type == USB) {
      if (attempt % 3 == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Corvantis_libusb_exit();
      }
      if (target.discoverAndConnect(USB, serialNumber) == qErrNone) return;
    } else if (target.reconnect() == qErrNone) {
      return;
    }
    target.disconnect();
    qTime_MSSleep(kEnumerationPauseMs);
  }
}

// True when the module answers on its link (a module that restarted into its loader may not
// have dropped the link yet when the loader start was answered).
bool _answers(Module& module) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  return module.isConnected() && system.getSerialNumber(&serial) == qErrNone;
}

}  // namespace

qErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool indirect,
                        bool useUEIBytes) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, indirect);
  if (useUEIBytes && entity.CheckUEIDataSupport() == qErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
  qErr err = qErrNone;
  uint32_t done = 0, bytes = 0, number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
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
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
      if (err == qErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
    }
    if (err != qErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    ++done;
    bytes += block.length;
  }
  display.message(LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(done), static_cast<int>(bytes));
  if (err != qErrNone) return err;
  return entity.LoaderReboot(display);
}

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerialNumber, bool overrideModelCheck) {
  if (serialNumber == 0) {
    display.message(LEVEL_ERROR, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  store->FindDevice(serialNumber, &item);
  const uint64_t start = qTime_GetMSTicks();

  if (birdFile.empty()) {
    if (build == 0) {
      std::string buildText, firmware;
      if (UpdateServerRequest::QueryBuild(serialNumber, buildText, firmware, serverUrl.c_str())) {
        build = _build_number(buildText);
        if (build != 0) {
          bool present = false;
          try {
            if (item.IsValid()) {
              item.ReadBirdFile((std::to_string(build) + ".bird").c_str());
              present = true;
            }
          } catch (const std::runtime_error&) {
          }
          if (!present) {
            build = 0;
            display.message(LEVEL_INFO,
                            "New firmware is available.  Updater will proceed if valid firmware is found locally.");
          }
        }
      }
    }
    if (build == 0 && item.IsValid()) {
      build = item.settings.GetUnsigned("LATEST_DOWNLOAD", 0);
      if (build != 0) display.message(LEVEL_INFO, "Updating with the Latest Download");
    }
    if (build == 0 && item.IsValid()) {
      build = item.settings.GetUnsigned("LATEST_TRANSFER", 0);
      if (build != 0) display.message(LEVEL_INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) {
      display.message(LEVEL_ERROR, "Could not find valid build for this device.");
      return false;
    }
  }

  BirdFile file;
  try {
    file = load_bird("Updating", birdFile, serialNumber, build, false);
  } catch (const std::runtime_error&) {
    display.message(LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  if (file.hasOffsetsBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serialNumber)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(LEVEL_ERROR, "Unable to write the serial number into the firmware");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  Module target(moduleAddress, 0);
  qErr err = _disableEther(target, display);
  bool shown = err != qErrNone;
  if (err == qErrNone) {
    if (routerSerialNumber == 0) {
      err = target.connect(USB, serialNumber);
      if (err == qErrNotFound) err = target.connect(TCPIP, serialNumber);
      if (err != qErrNone) {
        display.message(LEVEL_ERROR, "Failed to connect to module [%08X]", serialNumber);
        shown = true;
      }
    } else {
      if (moduleAddress == 0) {
        std::vector<DeviceInfo> devices = Discover_BSNetwork_Devices(routerSerialNumber, INVALID);
        if (devices.empty()) {
          display.message(LEVEL_ERROR, "Unable to find modules on Network");
          return false;
        }
        for (const DeviceInfo& device : devices)
          if (device.spec.serialNumber == serialNumber) moduleAddress = static_cast<uint8_t>(device.networkAddress);
        if (moduleAddress == 0) {
          display.message(LEVEL_ERROR,
                          "Module address required for indirect firmware update, could not find serial number "
                          "[0x%08X] on network",
                          serialNumber);
          return false;
        }
        target.setModuleAddress(moduleAddress);
      }
      Module router(0, 0);
      if (_disableEther(router, display) != qErrNone) return false;
      err = router.connect(USB, routerSerialNumber);
      if (err == qErrNotFound) err = router.connect(TCPIP, routerSerialNumber);
      if (err != qErrNone) {
        display.message(LEVEL_ERROR, "Failed to connect to link module [%08X]", routerSerialNumber);
        return false;
      }
      err = target.connectThroughLinkModule(router);
      if (err != qErrNone) {
        display.message(LEVEL_ERROR, "Failed to connect to module [%08X]", serialNumber);
        shown = true;
      }
    }
  }
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
    if (!shown) display.message(LEVEL_ERROR, "Failed to connect to module [%08X]", serialNumber);
    return false;
  }

  if (!overrideModelCheck && !_validate_birdfile(display, file, target, serialNumber)) {
    display.message(LEVEL_ERROR, "Birdfile failed validation");
    return false;
  }

  linkSpec spec{};
  target.getLinkSpecifier(&spec);
  err = _transfer_loader(display, target, file, shown);
  if (err == qErrNone && !_answers(target))
    _reconnect_after_loader(target, serialNumber, static_cast<linkType>(spec.type));
  if (err == qErrNone) err = _transfer_firmware(display, target, file, routerSerialNumber != 0, ueiBytesLoad);
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
    // The module keeps its old firmware or is left in its loader; nothing is recorded.
    if (!shown)
      display.message(LEVEL_ERROR, "Firmware update of module [%08X] failed [%d, %s]", serialNumber,
                      static_cast<int>(err), qError_GetErrorText(err));
    return false;
  }

  try {
    if (!item.IsValid()) item = store->AddDevice(serialNumber);
  } catch (const std::runtime_error&) {
  }
  item.settings.Add("LATEST_TRANSFER", birdFile.empty() ? std::to_string(build) + ".bird" : birdFile);
  item.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
  const bool recorded = item.IsValid() && item.settings.Save();
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  if (!recorded) {
    display.message(LEVEL_ERROR, "Firmware updated, but the transfer could not be recorded in the settings of [%08X]",
                    serialNumber);
    return false;
  }
  display.message(LEVEL_INFO, "Update time: %.4f sec", static_cast<double>(qTime_GetMSTicks() - start) / 1000.0);
  return true;
}

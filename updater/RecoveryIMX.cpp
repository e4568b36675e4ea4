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
#include "device/api/Module.h"
#include "device/common/cvusb_context.h"
#include "device/common/qLink.h"
#include "device/common/qTime.h"
#include "device/common/qUEI.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/SDPReply.h"
#include "recovery/Serial_SDPLoader.h"
#include "updater/RecoveryInternal.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

namespace {

constexpr uint32_t kLoaderSerial = 0xDEADDEAD;
constexpr uint32_t kDefaultStart = 0x20000400;
constexpr int kEnumerationAttempts = 15;
constexpr uint32_t kAttemptPauseMs = 1000;
constexpr uint32_t kUeiAnswerMs = 1000;
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kOptionIdentifier = 39;
constexpr uint8_t kOptionReset = 11;

uint32_t _be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint8_t _match_reply(const qPacket* packet, const void* ref) {
  uei expected = *static_cast<const uei*>(ref);
  return qUEI_MatchReply(packet, &expected) ? 1 : 0;
}

// One request to the system entity and its reply; false when nothing matching came.
bool _system_exchange(uint32_t link, qPacket* request, uei& reply) {
  if (request == nullptr) return false;
  qErr err = qLink_PutPacket(link, request);
  qPacket_Destroy(&request);
  if (err != qErrNone) return false;
  qPacket* answer = qLink_AwaitFirst(link, _match_reply, &reply, kUeiAnswerMs);
  if (answer == nullptr) return false;
  bool ok = qUEI_MatchReply(answer, &reply) && !(reply.specifier & kUEISpecifierError);
  qPacket_Destroy(&answer);
  return ok;
}

uei _system_uei(uint8_t address, uint8_t option) {
  uei u{};
  u.module = address;
  u.command = kSystemCommand;
  u.option = option;
  u.specifier = kUEISpecifierHost;
  u.type = ueiTypeVoid;
  return u;
}

bool _imx_get_identifier(uint32_t link, Fingerprint& out) {
  uint8_t address = 0;
  if (_qLink_GetModuleAddress(link, &address) != qErrNone) return false;
  for (uint8_t j = 0; j < 4; ++j) {
    uei request = _system_uei(address, uint8_t(kUEIOptionGet | kOptionIdentifier));
    request.type = ueiTypeByte;  // a subindexed get carries the subindex as its value
    request.value.byteValue = j;
    uei reply = _system_uei(address, kOptionIdentifier);
    reply.specifier = 0;
    if (!_system_exchange(link, qUEI_CreatePacket(&request), reply) || reply.type != ueiTypeInt) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      return false;
    }
    out.words[3 - j] = reply.value.intValue;
  }
  return true;
}

void _imx_reset_module(uint32_t link) {
  uint8_t address = 0;
  if (_qLink_GetModuleAddress(link, &address) != qErrNone) return;
  uei request = _system_uei(address, uint8_t(kUEIOptionSet | kOptionReset));
  uei reply = _system_uei(address, uint8_t(kUEIOptionSet | kUEIOptionAck | kOptionReset));
  reply.specifier = 0;
  _system_exchange(link, qUEI_CreatePacket(&request), reply);
}

uint32_t _imx_connect_loader(uint32_t serialNumber, bool refreshContext) {
  for (int attempt = 1; attempt <= kEnumerationAttempts; ++attempt) {
    if (refreshContext && attempt % 3 == 0) {
      Log::log(DEBUG_Updater, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Corvantis_libusb_exit();
    }
    // The loader enumerates under 0xDEADDEAD unless it knows the module's own number.
    uint32_t link = qLink_CreateUSB(kLoaderSerial);
    if (link == 0 && serialNumber != 0 && serialNumber != kLoaderSerial) link = qLink_CreateUSB(serialNumber);
    if (link != 0) return link;
    if (attempt < kEnumerationAttempts) qTime_MSSleep(kAttemptPauseMs);
  }
  return 0;
}

bool _imx_check_loader_blocks(UpdaterDisplayInterface& display, const BirdFile& file) {
  const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  if (loaders.empty()) {
    display.message(LEVEL_ERROR, "Recovery image has no loader for the i.MX boot ROM");
    return false;
  }
  for (size_t i = 0; i < loaders.size(); ++i) {
    const BirdBlock& block = loaders[i];
    if (block.length < 4) {
      display.message(LEVEL_ERROR, "Recovery loader block %zu cannot be written: it has no load address", i);
      return false;
    }
    if (!sdp::inLoadableRam(block.address, block.length - 4)) {
      display.message(LEVEL_ERROR,
                      "Recovery loader block %zu cannot be written: %u bytes at 0x%08X lie outside the processor's RAM",
                      i, block.length - 4, block.address);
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
  if (!starts.empty() && starts[0].length >= 4) start = _be32(starts[0].data);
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
      uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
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

  uint32_t link = _imx_connect_loader(serialNumber, true);
  if (link == 0) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  bool ok = _imx_get_identifier(link, out);
  if (ok && resetAfter) _imx_reset_module(link);
  qLink_Destroy(&link);
  return ok;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serialNumber,
                           bool useUEIBytes) {
  Quorvan::Corvantis::Module module(0, 0);
  qErr err = _disableEther(module, display);
  if (err == qErrNone) {
    // The loader runs under 0xDEADDEAD or the module's own number. A link opened by serial
    // number finds it through libusb and through the kernel node alike (USB discovery lists
    // libusb devices only).
    auto open = [&module](uint32_t serial) {
      linkSpec spec{};
      spec.type = USB;
      spec.serialNumber = serial;
      spec.usbId = serial;
      if (module.connectFromSpec(spec) == qErrNone) return true;
      module.disconnect();
      return false;
    };
    bool connected = false;
    for (int attempt = 1; attempt <= kEnumerationAttempts && !connected; ++attempt) {
      connected = open(kLoaderSerial);
      if (!connected && serialNumber != 0 && serialNumber != kLoaderSerial) connected = open(serialNumber);
      if (!connected && attempt < kEnumerationAttempts) qTime_MSSleep(kAttemptPauseMs);
    }
    if (!connected) {
      display.message(LEVEL_ERROR, "Could not connect to device");
      return false;
    }
    err = _transfer_firmware(display, module, file, false, useUEIBytes);
  }
  if (err != qErrNone) {
    Log::log(DEBUG_Updater, "Recovery transfer failed: %d\n", static_cast<int>(err));
    display.message(LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

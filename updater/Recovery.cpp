// Recovery through the boot ROM (-N, -U -t RECOVER): the chip's fingerprint, the recovery
// build the update server maps it to, and the repair through the chip-specific path.
#include <stdexcept>

#include "base/Log.h"
#include "device/common/qTime.h"
#include "server/UpdateServerClient.h"
#include "updater/RecoveryInternal.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, uint32_t serialNumber, std::string birdFile,
                              uint32_t baudRate, bool resetAfter) {
  if (_get_fingerprint_lpc(port, baudRate, out)) {
    recoveryTarget = 2;
    return true;
  }
  recoveryTarget = 1;
  return _get_fingerprint_imx(display, *this, port, serialNumber, birdFile, out, resetAfter);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baudRate, uint32_t serialNumber,
                               std::string birdFile, bool /*overrideModelCheck*/) {
  const uint64_t start = qTime_GetMonotonicMS();
  Fingerprint fingerprint;
  if (!Get_Fingerprint(fingerprint, port, serialNumber, birdFile, 115200, false)) {
    if (stopped()) return false;  // the command says where it stopped
    display.message(LEVEL_ERROR, "Could not get Device Identifier");
    return false;
  }

  uint32_t recoveryBuild = 0;
  if (birdFile.empty()) {
    unsigned serial = 0, serverBuild = 0;
    const unsigned words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                               fingerprint.words[3]};
    UpdateServerClient server(serverUrl);
    if (!server.GetRecoveryInfo(words, &serial, &serverBuild)) {
      _server_error(display, server, "Failed to retrieve recovery information from Quorvan server");
      return false;
    }
    serialNumber = serial;
    recoveryBuild = build != 0 ? build : serverBuild;
  }

  BirdFile file;
  try {
    file = load_bird("Recovering", birdFile, serialNumber, recoveryBuild, true);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "Recover_Firmware: %s\n", e.what());
    display.message(LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  if (file.blocks.empty()) {
    display.message(LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  // A generic image waits for a serial number, which a recovery cannot give it.
  if (file.hasOffsetsBlock) {
    display.message(LEVEL_ERROR, "Updater does not support offline recovery");
    return false;
  }

  if (stopped()) return false;
  bool result = false;
  if (recoveryTarget == 1) {
    result = _recover_firmware_imx(display, file, serialNumber, ueiBytesLoad, stopRequest);
  } else if (recoveryTarget == 2) {
    file.DecodeFirmwareBlocks(fingerprint.words);
    result = _recover_firmware_lpc(display, file, port, baudRate, fingerprint, stopRequest);
  } else {
    display.message(LEVEL_ERROR, "Unknown device");
  }
  display.message(LEVEL_INFO, "Update time: %.4f sec", (qTime_GetMonotonicMS() - start) / 1000.0);
  return result;
}

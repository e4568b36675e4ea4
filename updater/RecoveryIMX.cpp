// Recovery through the i.MX boot ROM: not available in this build yet.
#include "updater/RecoveryInternal.h"
#include "updater/Updater.h"

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& /*updater*/, const std::string& /*port*/,
                          uint32_t /*serialNumber*/, const std::string& /*birdFile*/, Fingerprint& /*out*/,
                          bool /*resetAfter*/) {
  display.message(LEVEL_ERROR, "Fingerprint reading is not available in this build");
  return false;
}

qErr _transfer_recovery_loader(UpdaterDisplayInterface& /*display*/, BirdFile& /*file*/, const std::string& /*port*/) {
  return qErrUnimplemented;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& /*file*/, uint32_t /*serialNumber*/,
                           bool /*useUEIBytes*/) {
  display.message(LEVEL_ERROR, "Firmware recovery is not available in this build");
  return false;
}

// Recovery through the boot ROM (-N, -U -t RECOVER) and the fingerprint display.
#include "updater/Updater.h"

bool Updater::Get_Fingerprint(Fingerprint& /*out*/, std::string /*port*/, uint32_t /*serialNumber*/,
                              std::string /*birdFile*/, uint32_t /*baudRate*/,
                              bool /*resetAfter*/) {
  display.message(LEVEL_ERROR, "Fingerprint reading is not available in this build");
  return false;
}

bool Updater::Recover_Firmware(std::string /*port*/, uint32_t /*build*/, uint32_t /*baudRate*/,
                               uint32_t /*serialNumber*/, std::string /*birdFile*/,
                               bool /*overrideModelCheck*/) {
  display.message(LEVEL_ERROR, "Firmware recovery is not available in this build");
  return false;
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  display.message(LEVEL_INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                  fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}

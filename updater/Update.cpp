// Firmware update (-U) over USB or TCP/IP, directly or through a router module.
#include "updater/Updater.h"

bool Updater::Update_Firmware(uint32_t /*serialNumber*/, uint32_t /*build*/,
                              std::string /*birdFile*/, uint8_t /*moduleAddress*/,
                              uint32_t /*routerSerialNumber*/, bool /*overrideModelCheck*/) {
  display.message(LEVEL_ERROR, "Firmware update is not available in this build");
  return false;
}

// Build retrieval (-G, -B, -L, -J) and the build list and token displays.
#include "server/UpdateServerRequest.h"
#include "updater/Updater.h"

uint32_t Updater::Download_Firmware(uint32_t /*serialNumber*/, std::string /*buildText*/,
                                    bool /*overrideValidation*/, bool /*noCalibration*/) {
  display.message(LEVEL_ERROR, "Firmware download is not available in this build");
  return 0;
}

uint32_t Updater::Download_Firmware(Fingerprint /*fingerprint*/, std::string /*buildText*/,
                                    bool /*overrideValidation*/) {
  display.message(LEVEL_ERROR, "Firmware download is not available in this build");
  return 0;
}

std::map<std::string, std::string> Updater::Get_BuildList(uint32_t /*serialNumber*/) {
  display.message(LEVEL_ERROR, "Build list is not available in this build");
  return {};
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(uint32_t /*serialNumber*/) {
  display.message(LEVEL_ERROR, "Local build list is not available in this build");
  return {};
}

std::string Updater::Get_JWT(uint32_t /*serialNumber*/) {
  display.message(LEVEL_ERROR, "Token retrieval is not available in this build");
  return std::string();
}

void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber) {
  if (builds.empty()) {
    display.message(LEVEL_INFO, "No builds found for device [%08X]", serialNumber);
    return;
  }
  display.message(LEVEL_INFO, "Build List for device [%08X]:\n", serialNumber);
  display.message(LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
    display.message(LEVEL_INFO, "%-15.15s\t%-15.15s", entry.first.c_str(), entry.second.c_str());
  }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(LEVEL_INFO, "%s", token.c_str());
}

// Console lines for the results of the commands: devices, builds, token and fingerprint.
#include "app/ResultDisplay.h"

#include <cstdio>

#include "corvantis/qDefs.h"
#include "server/UpdateServerRequest.h"

namespace {

// Shown in place of the firmware version of a module that runs its loader.
constexpr const char* kLoader = "(loader)";

}  // namespace

// Prints a header naming the link type, then one row per device; each row picks its layout from
// the device's own spec.type, error and loader state.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
  // Any type other than USB or TCPIP is labelled Unknown and gets the TCPIP header with its
  // address column.
  const char* typeName = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
  display.message(LEVEL_INFO, "Discovered Devices: (%s)", typeName);
  if (devices.empty()) {
    display.message(LEVEL_INFO, "    No devices found.");
    return;
  }
  if (type == USB) {
    display.message(LEVEL_INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)    "
                    "Device Name");
  } else {
    display.message(LEVEL_INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   "
                    "[IP address]       Device Name");
  }
  for (const DeviceInfo& device : devices) {
    const char* model = qDefs_GetModelName(device.spec.model);
    if (device.spec.type == TCPIP) {
      const unsigned char* ip = reinterpret_cast<const unsigned char*>(&device.spec.ipAddress);
      char address[32];
      snprintf(address, sizeof(address), "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
      // A module in its loader has no firmware version, so kLoader takes the place of the version
      // and build.
      if (device.inLoader) {
        display.message(LEVEL_INFO, "    %08X  %02X       %02X      %-12s   %-27s%-17s  %s", device.spec.serialNumber,
                        device.spec.module, device.spec.router, model, kLoader, address, device.name.c_str());
      } else {
        display.message(LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                        device.spec.serialNumber, device.spec.module, device.spec.router, model,
                        device.versionMajor, device.versionMinor, device.versionPatch, device.build,
                        address, device.name.c_str());
      }
    } else if (device.error != 0) {
      // An error row carries only the serial number and the error code; TCPIP devices never reach
      // this branch because they are tested first.
      display.message(LEVEL_INFO,
                      "    %08X  [Error (%d): Device in use. Close all other Quorvan associated "
                      "applications.]",
                      device.spec.serialNumber, device.error);
    } else if (device.inLoader) {
      display.message(LEVEL_INFO, "    %08X  %02X       %02X      %-12s   %-28s%s", device.spec.serialNumber,
                      device.spec.module, device.spec.router, model, kLoader, device.name.c_str());
    } else {
      display.message(LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                      device.spec.serialNumber, device.spec.module, device.spec.router, model,
                      device.versionMajor, device.versionMinor, device.versionPatch, device.build,
                      device.name.c_str());
    }
  }
}

void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber) {
  // An empty map gives a single line and no table.
  if (builds.empty()) {
    display.message(LEVEL_INFO, "No builds found for device [%08X]", serialNumber);
    return;
  }
  display.message(LEVEL_INFO, "Build List for device [%08X]:\n", serialNumber);
  display.message(LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  // Rows follow SortBuildsByVersion rather than the map's own key order; each column is padded and
  // cut to 15 characters, so longer values are truncated.
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
    display.message(LEVEL_INFO, "%-15.15s\t%-15.15s", entry.first.c_str(), entry.second.c_str());
  }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  // The token is passed as an argument to '%s' rather than as the format, so any percent signs in
  // it print as they are.
  display.message(LEVEL_INFO, "%s", token.c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  // Each of the four words prints as eight upper-case hexadecimal digits with leading zeros.
  display.message(LEVEL_INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                  fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}

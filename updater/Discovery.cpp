// Device discovery (-D) and the device list.
#include <cstdio>

#include "device/common/qDefs.h"
#include "updater/Updater.h"

std::vector<DeviceInfo> Updater::Discover_Devices(linkType /*type*/) {
  display.message(LEVEL_ERROR, "Device discovery is not available in this build");
  return {};
}

std::vector<DeviceInfo> Updater::Discover_BSNetwork_Devices(uint32_t /*routerSerialNumber*/,
                                                            linkType /*type*/) {
  display.message(LEVEL_ERROR, "Router network discovery is not available in this build");
  return {};
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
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
      display.message(LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                      device.spec.serialNumber, device.spec.module, device.spec.router, model,
                      device.versionMajor, device.versionMinor, device.versionPatch, device.build,
                      address, device.name.c_str());
    } else if (device.error != 0) {
      display.message(LEVEL_INFO,
                      "    %08X  [Error (%d): Device in use. Close all other Quorvan associated "
                      "applications.]",
                      device.spec.serialNumber, device.error);
    } else {
      display.message(LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                      device.spec.serialNumber, device.spec.module, device.spec.router, model,
                      device.versionMajor, device.versionMinor, device.versionPatch, device.build,
                      device.name.c_str());
    }
  }
}

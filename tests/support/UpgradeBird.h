// BIRD files for update tests: a loader block, one firmware image that names its build and
// version for the module simulator, serial-number offsets and an info record; and the image a
// module should hold after the update (the serial number written in).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UpgradeBird {
  std::string path;
  std::vector<uint8_t> loader;        // loader image (after its address)
  uint32_t firmwareAddress = 0x00010000;
  std::vector<uint8_t> flashed;       // firmware image as the module must hold it
  uint32_t build = 0;
  std::string version;
};

struct UpgradeBirdOptions {
  uint32_t serialNumber = 0;
  std::string model = "CV-Relay4";
  uint32_t build = 1350;
  std::string version = "2.11.4";
  size_t loaderSize = 100;
  size_t imageSize = 1000;
  bool offsets = true;          // without: the info block must name the serial number
  uint32_t infoSerial = 0;      // serial number in the info block; 0: serialNumber
};

// Writes the file to path; throws std::runtime_error when that fails.
UpgradeBird MakeUpgradeBird(const std::string& path, const UpgradeBirdOptions& options);

// The firmware image of the file at path as the module with this serial number must hold it
// after the update (its serial number written in where the file has offsets for it).
std::vector<uint8_t> FlashedImage(const std::string& path, uint32_t serialNumber);

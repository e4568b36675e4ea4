// The application core: one operation per command, each running its flow to completion.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/Progress.h"
#include "base/UpdaterDisplayInterface.h"
#include "corvantis/qLinkSpec.h"
#include "firmware/BirdFile.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdateJob.h"

// Whether -G asks the server to confirm the build first (-OVERRIDE skips it).
enum class BuildValidation { Check, Skip };
// Whether the image comes with the module's calibration data.
enum class Calibration { Include, Leave };

class Updater {
 public:
  Updater(const char* serverUrl, const char* storeDirectory, UpdaterDisplayInterface& display);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void Set_UEIBytes_Load(bool enable);
  // Long flows (-U, -N, recovery) stop at their next safe point once stop is requested.
  void Set_StopRequest(const StopRequest* stop) { stopRequest = stop; }
  bool stopped() const { return stopRequest != nullptr && stopRequest->requested(); }

  // Every operation reports a failure with one error message through display and returns
  // false, 0, an empty text or an empty container.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  std::vector<DeviceInfo> Discover_BSNetwork_Devices(uint32_t routerSerialNumber, linkType type);
  uint32_t Download_Firmware(uint32_t serialNumber, std::string buildText, BuildValidation validation,
                             Calibration calibration);
  uint32_t Download_Firmware(Fingerprint fingerprint, std::string buildText, BuildValidation validation);
  std::map<std::string, std::string> Get_BuildList(uint32_t serialNumber);
  // The same into builds; false after the error message when the list could not be had.
  bool Get_BuildList(uint32_t serialNumber, std::map<std::string, std::string>& builds);
  std::map<std::string, std::string> Get_BuildListLocal(uint32_t serialNumber);
  std::string Get_JWT(uint32_t serialNumber);
  // The BIRD file at birdFile, or else the stored file of the build (downloaded first when
  // missing and downloadIfMissing). Throws std::runtime_error when no file can be loaded; an
  // empty BirdFile when the store cannot be opened.
  BirdFile load_bird(const char* verb, std::string birdFile, uint32_t serialNumber, uint32_t build,
                     bool downloadIfMissing);
  // The same with a store the command has opened already.
  BirdFile load_bird(UpdaterStore& store, const char* verb, const std::string& birdFile, uint32_t serialNumber,
                     uint32_t build, bool downloadIfMissing);
  bool Get_Fingerprint(Fingerprint& out, std::string port, uint32_t serialNumber,
                       std::string birdFile, uint32_t baudRate, bool resetAfter);
  bool Recover_Firmware(std::string port, uint32_t build, uint32_t baudRate, uint32_t serialNumber,
                        std::string birdFile, bool overrideModelCheck);
  bool Update_Firmware(uint32_t serialNumber, uint32_t build, std::string birdFile,
                       uint8_t moduleAddress, uint32_t routerSerialNumber, bool overrideModelCheck);
  // The same with everything -U was given in one request.
  bool Update_Firmware(UpdateRequest request);

  std::string serverUrl;
  std::string storeDirectory;
  UpdaterDisplayInterface& display;
  uint8_t recoveryTarget = 0;  // boot ROM of the last fingerprint: 0 none, 1 i.MX, 2 LPC
  bool ueiBytesLoad = false;
  const StopRequest* stopRequest = nullptr;
};

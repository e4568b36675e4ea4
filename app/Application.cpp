#include "app/Application.h"

#include <cstdint>
#include <string>

#include "app/CLI_Display.h"
#include "base/Log.h"
#include "base/NumberText.h"
#include "app/Parameters.h"
#include "app/ResultDisplay.h"
#include "app/SignalStop.h"
#include "app/Usage.h"
#include "store/BuildPath.h"
#include "store/qDirectory.h"
#include "updater/Updater.h"

namespace {

// Decimal value of a build text; 0 when empty, not a number or beyond 32 bits.
uint32_t _build_value(const std::string& text) {
  uint32_t value = 0;
  if (ParseNumber(text, NumberBase::Decimal, value) != NumberStatus::Ok) return 0;
  return value;
}

int _run_commands(Parameters& params, UpdaterDisplayInterface& display) {
  Updater updater(params.serverUrl.c_str(), params.storeRoot.c_str(), display);
  int pending = 0;

  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    if (params.serialPort.empty()) {
      display.message(LEVEL_ERROR, "Must specify the serial port used for connecting");
      return 1;
    }
    Fingerprint fingerprint;
    SignalStop stop;
    updater.Set_StopRequest(&stop);
    const bool read = updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD,
                                              params.birdFile, params.baudRate, true);
    updater.Set_StopRequest(nullptr);
    if (!read && stop.requested()) {
      display.message(LEVEL_ERROR, "Interrupted: no fingerprint was read; run the same command again");
      return 128 + stop.signalNumber();
    }
    if (read) {
      _display_fingerprint(display, fingerprint);
    } else {
      display.message(LEVEL_ERROR, "Got no response from chip");
      pending = 1;
    }
  }

  if (params.commands.IsSet(CMD_GET_BUILD)) {
    if (params.serialNumber == 0) {
      display.message(LEVEL_ERROR, "-G must specify a specific device via -d");
      display.message(LEVEL_ERROR, "--help for usage information");
      return 1;
    }
    display.message(LEVEL_INFO, "Retrieving firmware for device with serial number %08X",
                    params.serialNumber);
    if (params.buildNumber.empty()) {
      display.message(LEVEL_INFO, "No build specified");
      display.message(LEVEL_INFO, "Using Latest build");
    } else {
      display.message(LEVEL_INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
    }
    uint32_t build = updater.Download_Firmware(
        params.serialNumber, params.buildNumber,
        params.overrideModelCheck ? BuildValidation::Skip : BuildValidation::Check, Calibration::Include);
    if (build != 0) {
      params.buildNumber = std::to_string(build);
    } else {
      pending = 1;
    }
  }

  // A failure of -N or -G above is not hidden by a later command's success.
  int result = pending;
  if (params.commands.IsSet(CMD_DISCOVER)) {
    linkType type = INVALID;
    if (params.transportGiven && params.transport != TRANSPORT_RECOVER) {
      type = static_cast<linkType>(params.transport);
    }
    if (params.routerSerialNumber != 0) {
      display.message(LEVEL_INFO, "Searching for Corvantis Network devices connected to %08X",
                      params.routerSerialNumber);
      std::vector<DeviceInfo> devices =
          updater.Discover_BSNetwork_Devices(params.routerSerialNumber, type);
      _display_device_list(display, devices, type);
    } else {
      display.message(LEVEL_INFO, "Searching for Corvantis devices");
      if (type == INVALID) type = USB;
      std::vector<DeviceInfo> devices = updater.Discover_Devices(type);
      _display_device_list(display, devices, type);
    }
  } else if (params.commands.IsSet(CMD_UPDATE)) {
    const uint32_t build = _build_value(params.buildNumber);
    updater.Set_UEIBytes_Load(params.useUEIBytes);
    bool ok = false;
    SignalStop stop;
    updater.Set_StopRequest(&stop);
    if (params.transport == TRANSPORT_RECOVER) {
      ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                    params.birdFile, params.overrideModelCheck);
    } else {
      if (params.serialNumber == 0) {
        display.message(LEVEL_ERROR, "Must specify the specific device to be updated");
        return 1;
      }
      UpdateRequest request;
      request.serialNumber = params.serialNumber;
      request.build = build;
      request.birdFile = params.birdFile;
      request.moduleAddress = params.moduleAddress;
      request.routerSerialNumber = params.routerSerialNumber;
      request.modelCheck = params.overrideModelCheck ? ModelCheck::Skip : ModelCheck::Check;
      request.dataMode = params.useUEIBytes ? DataMode::UeiBytes : DataMode::Packets;
      ok = updater.Update_Firmware(std::move(request));
    }
    updater.Set_StopRequest(nullptr);
    // A stop that came after the last safe point left a finished update.
    if (!ok && stop.requested()) return 128 + stop.signalNumber();
    if (!ok) result = 1;
  } else if (params.commands.IsSet(CMD_LIST_BUILDS)) {
    if (params.serialNumber == 0) {
      display.message(LEVEL_ERROR, "Error must supply a serial number for the List Builds command");
      _display_usage(false, false);
      return 1;
    }
    std::map<std::string, std::string> builds;
    const bool listed = updater.Get_BuildList(params.serialNumber, builds);
    _display_builds(display, builds, params.serialNumber);
    if (!listed) result = 1;  // the failure was reported; do not exit as a success
  } else if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
    if (params.serialNumber == 0) {
      display.message(LEVEL_ERROR,
                      "Error must supply a serial number for the List Local Builds command");
      _display_usage(false, false);
      return 1;
    }
    _display_builds(display, updater.Get_BuildListLocal(params.serialNumber),
                    params.serialNumber);
  } else if (params.commands.IsSet(CMD_GET_JWT)) {
    if (params.serialNumber == 0) {
      display.message(LEVEL_ERROR, "Error must supply a serial number for the Get JWT command");
      _display_usage(false, false);
      return 1;
    }
    const std::string token = updater.Get_JWT(params.serialNumber);
    _display_jwt(display, token);
    if (token.empty()) result = 1;  // the failure was reported; do not exit as a success
  }
  return result;
}

}  // namespace

int RunUpdater(int argc, char* argv[]) {
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);

  if (!ParseParameters(argc, argv, params, display)) {
    _display_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    return 1;
  }

  _display_version(display);

  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(COMMAND_MASK)) {
    _display_copyright(display);
    _display_usage(params.debugMaskGiven, params.helpRequested);
    return 0;
  }

  if (params.storeRoot.empty()) {
    char home[2048] = {0};
    qErr err = qDirectory_GetHomeDirectory(home, sizeof(home));
    if (err != qErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedqDirectory_GetHomeDirectory()==> %d\n",
               static_cast<int>(err));
      return 1;
    }
    params.storeRoot = BuildPath(home, ".quorvan", nullptr);
  }
  params.storeRoot = BuildPath(params.storeRoot.c_str(), "updater", nullptr);
  if (qDirectory_Ensure(params.storeRoot.c_str(), 0755) != qErrNone) {
    display.message(LEVEL_ERROR, "Could not find updater directory at %s",
                    params.storeRoot.c_str());
    return 1;
  }

  return _run_commands(params, display);
}

// Build retrieval (-G, -B, -L, -J): downloads into the store, build lists from the server and
// from the store, the module's token; and the store and BIRD helpers the later flows share.
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/Log.h"
#include "base/NumberText.h"
#include "device/common/qTime.h"
#include "firmware/BirdFile.h"
#include "server/Base64.h"
#include "server/UpdateServerClient.h"
#include "store/UpdaterStore.h"
#include "updater/DisplayProgress.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"

namespace {

// The shortest time between two spinner turns during a download.
constexpr uint64_t kSpinnerTurnMs = 100;

// True only when the server's build list has a key that parses to this build number; a failed list
// request also gives false, and callers use the client's abandoned reason to tell the two cases
// apart.
bool _valid_build(UpdateServerClient& server, uint32_t serialNumber, uint32_t build) {
  std::map<std::string, std::string> builds;
  if (!server.GetBuildList(serialNumber, builds)) return false;
  for (const auto& entry : builds) {
    if (_build_number(entry.first) == build) return true;
  }
  return false;
}

// ctime() of now without its line feed.
std::string _time_stamp(time_t now) {
  // The buffer is already empty, so a ctime_r failure yields an empty stamp; strcspn stops at the
  // end of the text when there is no line feed.
  char text[64] = "";
  ctime_r(&now, text);
  text[strcspn(text, "\n")] = '\0';
  return text;
}

}  // namespace

// The message is cut at 1023 characters by vsnprintf, then any reason the client gave up with is
// appended before it is shown as an error.
void _server_error(UpdaterDisplayInterface& display, const UpdateServerClient& server, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  display.message(LEVEL_ERROR, "%s", _server_error_text(server, text).c_str());
}

std::string _server_error_text(const UpdateServerClient& server, const std::string& text) {
  const std::string& reason = server.AbandonedReason();
  // Example: text "No build information for device" and reason R give "No build information for
  // device: R"; an empty reason leaves the text as it is.
  return reason.empty() ? text : text + ": " + reason;
}

// Parses a decimal build number; "1350" gives 1350, and a value over UINT32_MAX or text without
// digits is logged and gives 0, which callers treat as no build given.
uint32_t _build_number(const std::string& text) {
  const NumberScan scan = ScanNumber(text, NumberBase::Decimal, UINT32_MAX);
  if (scan.status != NumberStatus::Ok) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
  }
  return static_cast<uint32_t>(scan.value);
}

// The store constructor reports failure by throwing runtime_error; that becomes an error message
// naming the caller and a null result, which every caller checks.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* caller) {
  try {
    return std::unique_ptr<UpdaterStore>(new UpdaterStore(storeDirectory.c_str()));
  } catch (const std::runtime_error& e) {
    display.message(LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", caller, e.what());
    return nullptr;
  }
}

// Opens the store just for this load; when it cannot be opened, an empty BirdFile is returned.
BirdFile Updater::load_bird(const char* verb, std::string birdFile, uint32_t serialNumber, uint32_t build,
                            bool downloadIfMissing) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
  if (!store) return BirdFile();
  return load_bird(*store, verb, birdFile, serialNumber, build, downloadIfMissing);
}

BirdFile Updater::load_bird(UpdaterStore& store, const char* verb, const std::string& birdFile,
                            uint32_t serialNumber, uint32_t build, bool downloadIfMissing) {
  // An explicit BIRD file path takes precedence over the store and the build number.
  if (!birdFile.empty()) {
    display.message(LEVEL_INFO, "%s from Birdfile: %s", verb, birdFile.c_str());
    return BirdFile(birdFile.c_str());
  }
  // The module's directory in the store is added if needed, because the file is read from it and
  // may be downloaded into it.
  UpdaterStoreItem item = store.AddDevice(serialNumber);
  display.message(LEVEL_INFO, "%s firmware with build: %u", verb, build);
  const std::string fileName = std::to_string(build) + ".bird";
  try {
    return item.ReadBirdFile(fileName.c_str());
  } catch (const std::runtime_error&) {
    // Without permission to download, a missing or unreadable "<build>.bird" becomes this error.
    if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
  }
  display.message(LEVEL_INFO, "Downloading firmware build %u", build);
  // The download's result is not checked here; if nothing usable was stored, the read below fails
  // and its exception reaches the caller.
  Download_Firmware(serialNumber, std::to_string(build), BuildValidation::Check, Calibration::Include);
  return item.ReadBirdFile(fileName.c_str());
}

// Returns the stored build number, or 0 after showing an error at any step: parse, serial check,
// server ping, store, newest build query, validation, download, decode, BIRD check, write,
// settings save.
uint32_t Updater::Download_Firmware(uint32_t serialNumber, std::string buildText, BuildValidation validation,
                                    Calibration calibration) {
  uint32_t build = 0;
  // An empty build text leaves build at 0, which later selects the server's newest build.
  if (!buildText.empty()) {
    // Leading digits, trailing text ignored; a number beyond 32 bits is refused, not cut.
    const NumberScan scan = ScanNumber(buildText, NumberBase::Decimal, UINT32_MAX);
    if (scan.status != NumberStatus::Ok) {
      display.message(LEVEL_ERROR, "Build number '%s' must be an number", buildText.c_str());
      return 0;
    }
    build = static_cast<uint32_t>(scan.value);
  }
  if (serialNumber == 0) {
    display.message(LEVEL_ERROR, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = serverUrl.c_str();
  UpdateServerClient server(serverUrl);
  if (!server.Ping()) {
    _server_error(display, server, "Server request failed for %s", url);
    return 0;
  }

  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Download_Firmware");
  if (!store) return 0;
  UpdaterStoreItem item;
  // A module not yet in the store gets its directory created here; only when that throws does the
  // download stop.
  if (!store->FindDevice(serialNumber, &item)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      item = store->AddDevice(serialNumber);
    } catch (const std::runtime_error&) {
      display.message(LEVEL_ERROR, "Could not create directory for storing BIRD file");
      return 0;
    }
  }

  std::string newestBuild, firmware;
  // The query gives the newest build's name and the firmware name that GetBuild needs below.
  if (!server.QueryBuild(serialNumber, newestBuild, firmware)) {
    _server_error(display, server, "No build information for device");
    return 0;
  }
  // Example: no build given and newest build "1350" means build 1350 is fetched.
  if (build == 0) build = _build_number(newestBuild);

  display.message(LEVEL_INFO, "Retrieving build %u", build);
  if (validation == BuildValidation::Skip) {
    display.message(LEVEL_INFO, "Override specified, skipping validation of build %u", build);
  } else {
    display.message(LEVEL_INFO, "Validating build %u with server", build);
    if (!_valid_build(server, serialNumber, build)) {
      // A client that gave up has a reason to show; otherwise the server simply does not list this
      // build.
      if (!server.AbandonedReason().empty()) {
        _server_error(display, server, "Could not validate build %u", build);
      } else {
        display.message(LEVEL_ERROR, "No valid build %u", build);
      }
      return 0;
    }
    display.message(LEVEL_INFO, "Build %u is valid", build);
  }

  // The spinner turns with the transfer's progress, at most every 100 ms.
  std::string image;
  DisplayProgress progress(display, nullptr);
  progress.waiting("Downloading");
  uint64_t lastTurn = qTime_GetMonotonicMS();
  const bool downloaded = server.GetBuild(
      serialNumber, firmware.c_str(), std::to_string(build).c_str(), image, calibration == Calibration::Leave,
      [&](uint64_t) {
        const uint64_t now = qTime_GetMonotonicMS();
        if (now - lastTurn < kSpinnerTurnMs) return;
        lastTurn = now;
        progress.waiting("Downloading");
      });
  // The spinner ends whether or not the download succeeded.
  progress.finished();
  const std::string abandoned = downloaded ? std::string() : server.AbandonedReason();
  // A download the client gave up (deadline, size cap) ends here with its reason.
  if (!downloaded && !abandoned.empty()) {
    display.message(LEVEL_ERROR, "Download failed: %s", abandoned.c_str());
    return 0;
  }
  // A failure with no reason only prints this and goes on; an empty image then stops at the check
  // below.
  if (!downloaded) display.message(LEVEL_ERROR, "Download failed");

  while (!image.empty() && image.back() == '\r') image.pop_back();
  if (image.empty()) {
    display.message(LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  size_t length = 0;
  // A null result means the text was not valid Base64; otherwise the caller owns the buffer and
  // frees it with free on every path below.
  unsigned char* bytes = base64_decode(image.data(), image.size(), &length);
  if (bytes == nullptr) {
    display.message(LEVEL_ERROR, "Build %u from the server is not valid Base64; nothing was stored", build);
    return 0;
  }
  // Only an image that loads as a BIRD file is stored and recorded.
  BirdFile check;
  // The header checks run first, and && skips LoadFromMemory when any of them fails.
  const bool loadable = length > 6 && memcmp(bytes, "bird", 4) == 0 && bytes[4] != 0 && bytes[5] != 0 &&
                        check.LoadFromMemory(bytes, length);
  if (!loadable) {
    free(bytes);
    display.message(LEVEL_ERROR, "Build %u from the server is not a valid BIRD file; nothing was stored", build);
    return 0;
  }
  const std::string fileName = std::to_string(build) + ".bird";
  // The date is taken before the file is written and saved together with the file name.
  const std::string stamp = _time_stamp(time(nullptr));
  const qErr written = item.WriteFile(fileName.c_str(), bytes, length);
  free(bytes);
  if (written != qErrNone) {
    display.message(LEVEL_ERROR, "Failed to write file with %d", static_cast<int>(written));
    return 0;
  }
  // LATEST_DOWNLOAD records the file name, not a path inside the store.
  item.settings.Add("LATEST_DOWNLOAD", fileName.c_str());
  item.settings.Add("LAST_DOWNLOAD_DATE", stamp.c_str());
  if (!item.settings.Save(nullptr)) {
    // The image stays; without the record a later -U would not choose it as the latest download.
    display.message(LEVEL_ERROR, "Build %u stored, but the download could not be recorded in the settings of [%08X]",
                    build, serialNumber);
    return 0;
  }
  return build;
}

// Asks the server for the serial number and recovery build that belong to the fingerprint; empty
// or unparsable build text gives 0, which selects the recovery build. The result goes through the
// serial-number download as decimal text.
uint32_t Updater::Download_Firmware(Fingerprint fingerprint, std::string buildText, BuildValidation validation) {
  uint32_t build = _build_number(buildText);
  unsigned serial = 0, recoveryBuild = 0;
  const unsigned words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]};
  UpdateServerClient server(serverUrl);
  if (!server.GetRecoveryInfo(words, &serial, &recoveryBuild)) {
    _server_error(display, server, "Failed to retrieve recovery information from Quorvan update server");
    return 0;
  }
  if (build == 0) build = recoveryBuild;
  return Download_Firmware(serial, std::to_string(build), validation, Calibration::Include);
}

// A failure and an empty list both give an empty map here; the errors are shown by the other
// overload.
std::map<std::string, std::string> Updater::Get_BuildList(uint32_t serialNumber) {
  std::map<std::string, std::string> builds;
  Get_BuildList(serialNumber, builds);
  return builds;
}

bool Updater::Get_BuildList(uint32_t serialNumber, std::map<std::string, std::string>& builds) {
  // Cleared first, so every failure leaves the caller with an empty map.
  builds.clear();
  UpdateServerClient server(serverUrl);
  if (!server.Ping()) {
    _server_error(display, server, "Server request failed for %s", serverUrl.c_str());
    return false;
  }
  if (!server.GetBuildList(serialNumber, builds)) {
    _server_error(display, server, "Failed to retrieve builds for %08X", serialNumber);
    builds.clear();
    return false;
  }
  return true;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(uint32_t serialNumber) {
  std::map<std::string, std::string> builds;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serialNumber, items);
  for (const UpdaterStoreItem& item : items) {
    // The key is the name up to ".bird"; a name without ".bird" is kept whole.
    const std::string key = item.name.substr(0, item.name.find(".bird"));
    std::string version;
    const std::string path = item.base + "/" + item.name;
    // The version stays empty when the item is not valid, fails verification, has no version, or
    // throws while loading.
    if (item.IsValid() && BirdFile::VerifyFile(path.c_str())) {
      try {
        BirdFile file(path.c_str());
        const std::string found = file.GetVersion();
        if (!found.empty()) {
          version = found;
          Log::log(DEBUG_Updater, "Birdfile %s has version %s\n", path.c_str(), version.c_str());
        }
      } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Birdfile %s: %s\n", path.c_str(), e.what());
      }
    } else {
      Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
    }
    // emplace keeps the first entry when two names give the same key.
    builds.emplace(key, version);
  }
  return builds;
}

// Returns an empty token on any failure, including a failed request that left partial text.
std::string Updater::Get_JWT(uint32_t serialNumber) {
  std::string token;
  UpdateServerClient server(serverUrl);
  if (!server.Ping()) {
    _server_error(display, server, "Server request failed for %s", serverUrl.c_str());
    return token;
  }
  if (!server.GetDeviceJWT(serialNumber, token)) {
    _server_error(display, server, "Failed to retrieve jwt for %08X", serialNumber);
    token.clear();
  }
  return token;
}

/*
 * Runs one firmware update as nine member steps in order, each tagged with its phase, and stops at
 * the first failure. chooseBuild opens the store, finds the device's item and settles
 * request_.build, then loadImage fills file_. findModule connects target_ directly or through a
 * router and sets indirect_ and inLoader_. loader, firmware and reboot then drive target_ through
 * UpdaterEntity objects, verify waits for the new firmware, and record writes the transfer into
 * the item's settings. ModuleWaitMs also sets the recovery job's wait.
 */
#include "updater/UpdateJob.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/Log.h"
#include "base/NumberText.h"
#include "corvantis/qDefs.h"
#include "device/common/qTime.h"
#include "server/UpdateServerClient.h"
#include "updater/DisplayProgress.h"
#include "updater/FirmwareCheck.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterInternal.h"

using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::ModuleWait;

namespace {

// The default wait for a module in seconds, and the largest wait accepted from the environment.
constexpr uint32_t kModuleWaitSeconds = 15;
constexpr uint32_t kMaxModuleWaitSeconds = 3600;

}  // namespace

const char* UpdatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::ChooseBuild: return "choose build";
    case UpdatePhase::LoadImage: return "load image";
    case UpdatePhase::FindModule: return "find module";
    case UpdatePhase::CheckFile: return "check file";
    case UpdatePhase::Loader: return "loader";
    case UpdatePhase::Firmware: return "firmware";
    case UpdatePhase::Reboot: return "reboot";
    case UpdatePhase::Verify: return "verify";
    case UpdatePhase::Record: return "record";
  }
  return "?";
}

uint32_t ModuleWaitMs() {
  // Reads UPDATER_MODULE_WAIT_SECONDS, bounded by 1 and 3600 with a default of 15, and returns
  // milliseconds: e.g. 30 gives 30000.
  return uint32_t(EnvNumber("UPDATER_MODULE_WAIT_SECONDS", 1, kMaxModuleWaitSeconds, kModuleWaitSeconds,
                            DEBUG_Updater)) * 1000;
}

ModuleWait FlowModuleWait(uint32_t serialNumber, Progress& progress) {
  ModuleWait wait;
  wait.deadlineMs = ModuleWaitMs();
  char label[48];
  snprintf(label, sizeof label, "Waiting for module [%08X]", serialNumber);
  const std::string text = label;
  // The callback holds progress by reference, so the returned wait must not outlive that progress.
  // Each call shows the label and goes on waiting only while progress keeps going.
  wait.keepWaiting = [&progress, text]() {
    progress.waiting(text.c_str());
    return progress.keepGoing();
  };
  return wait;
}

// target_ takes the module address from the moved-in request_, not from the parameter.
UpdateJob::UpdateJob(Updater& updater, UpdateRequest request, const StopRequest* stop)
    : updater_(updater), request_(std::move(request)), stop_(stop), target_(request_.moduleAddress, 0) {}

UpdateResult UpdateJob::run() {
  using Step = UpdateResult (UpdateJob::*)();
  static const std::pair<UpdatePhase, Step> kPhases[] = {
      {UpdatePhase::ChooseBuild, &UpdateJob::chooseBuild}, {UpdatePhase::LoadImage, &UpdateJob::loadImage},
      {UpdatePhase::FindModule, &UpdateJob::findModule},   {UpdatePhase::CheckFile, &UpdateJob::checkFile},
      {UpdatePhase::Loader, &UpdateJob::loader},           {UpdatePhase::Firmware, &UpdateJob::firmware},
      {UpdatePhase::Reboot, &UpdateJob::reboot},           {UpdatePhase::Verify, &UpdateJob::verify},
      {UpdatePhase::Record, &UpdateJob::record},
  };
  // Becomes true once the Loader phase succeeds and stays so. Together with inLoader_, it tells
  // _show_interrupted whether the module may have left its firmware.
  bool changed = false;
  for (const auto& [phase, step] : kPhases) {
    Log::log(DEBUG_Updater, "Update phase: %s\n", UpdatePhaseName(phase));
    UpdateResult r = stopped() ? UpdateResult::Failed(phase, qErrCancel) : (this->*step)();
    if (phase == UpdatePhase::Loader && r.ok) changed = true;
    if (!r.ok && (r.error == qErrCancel || stopped())) {
      r.error = qErrCancel;
      r.signal = stop_ != nullptr ? stop_->signalNumber() : 0;
    }
    // Set on every result, failed or not, though only a failed one is returned.
    r.moduleChanged = changed || inLoader_;
    if (!r.ok) return r;
  }
  UpdateResult done;
  done.phase = UpdatePhase::Record;
  return done;
}

UpdateResult UpdateJob::chooseBuild() {
  UpdaterDisplayInterface& display = updater_.display;
  // A serial number of 0 is refused before the store is opened.
  if (request_.serialNumber == 0)
    return UpdateResult::Failed(UpdatePhase::ChooseBuild, qErrParam, "Update command must specify the specific device");
  store_ = _createUpdaterStore(display, updater_.storeDirectory, "Update_Firmware");
  if (!store_) return UpdateResult::Failed(UpdatePhase::ChooseBuild, qErrConfiguration, "");
  // item_ stays invalid when the store has no entry for the device; record adds one later.
  store_->FindDevice(request_.serialNumber, &item_);
  // Taken after the store is opened; record shows the time from here as the Update time.
  start_ = qTime_GetMSTicks();
  // A given BIRD file skips the build choice, so request_.build keeps its requested value,
  // possibly 0.
  if (!request_.birdFile.empty()) return UpdateResult();

  uint32_t build = request_.build;
  // The build is chosen in this order: the requested one; else the server's, but only if its file
  // is in the store; else LATEST_DOWNLOAD, then LATEST_TRANSFER from the item's settings.
  if (build == 0) {
    std::string buildText, firmware;
    UpdateServerClient server(updater_.serverUrl);
    if (server.QueryBuild(request_.serialNumber, buildText, firmware)) {
      build = _build_number(buildText);
      if (build != 0) {
        bool present = false;
        try {
          if (item_.IsValid()) {
            // Reading the file only proves it is present. A missing item or a read error counts as
            // absent and drops the server's build.
            item_.ReadBirdFile((std::to_string(build) + ".bird").c_str());
            present = true;
          }
        } catch (const std::runtime_error& e) {
          Log::log(DEBUG_Updater, "Build %u is not in the store: %s\n", build, e.what());
        }
        if (!present) {
          build = 0;
          display.message(LEVEL_INFO,
                          "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        }
      }
    }
  }
  if (build == 0 && item_.IsValid()) {
    build = item_.settings.GetUnsigned("LATEST_DOWNLOAD", 0);
    if (build != 0) display.message(LEVEL_INFO, "Updating with the Latest Download");
  }
  if (build == 0 && item_.IsValid()) {
    build = item_.settings.GetUnsigned("LATEST_TRANSFER", 0);
    if (build != 0) display.message(LEVEL_INFO, "Updating with the Latest Transfer");
  }
  if (build == 0)
    return UpdateResult::Failed(UpdatePhase::ChooseBuild, qErrNotFound, "Could not find valid build for this device.");
  request_.build = build;
  return UpdateResult();
}

UpdateResult UpdateJob::loadImage() {
  try {
    file_ = updater_.load_bird(*store_, "Updating", request_.birdFile, request_.serialNumber, request_.build, false);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "load_bird: %s\n", e.what());
    return UpdateResult::Failed(UpdatePhase::LoadImage, qErrRead, "Failed to load bird file");
  }
  // A generic image with an offsets block gets the target's serial number written in before any
  // transfer.
  if (file_.hasOffsetsBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file_.ReplaceSerialNumber(request_.serialNumber)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return UpdateResult::Failed(UpdatePhase::LoadImage, qErrParse,
                                  "Unable to write the serial number into the firmware");
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }
  return UpdateResult();
}

UpdateResult UpdateJob::findModule() {
  UpdaterDisplayInterface& display = updater_.display;
  char failed[64];
  snprintf(failed, sizeof failed, "Failed to connect to module [%08X]", request_.serialNumber);
  // Runs _disableEther on target_ before the search; a failure carries no message of its own.
  qErr err = _disableEther(target_, display);
  if (err != qErrNone) return UpdateResult::Failed(UpdatePhase::FindModule, err, "");
  if (request_.routerSerialNumber != 0) {
    UpdateResult r = findThroughRouter();
    if (!r.ok) return r;
  } else {
    DisplayProgress progress(display, stop_);
    // Direct path: waits up to ModuleWaitMs for the serial number, showing the wait on the
    // display; a cancel gets no message.
    err = target_.waitAndConnect(request_.serialNumber, FlowModuleWait(request_.serialNumber, progress));
    if (err != qErrNone) {
      Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
      return UpdateResult::Failed(UpdatePhase::FindModule, err, err == qErrCancel ? "" : failed);
    }
  }
  // The message is shown only when the query succeeds and reports the loader; inLoader_ then makes
  // loader() skip the loader transfer.
  if (target_.isInLoader(&inLoader_) == qErrNone && inLoader_)
    display.message(LEVEL_INFO, "Module [%08X] is in its loader: going on with the firmware", request_.serialNumber);
  return UpdateResult();
}

UpdateResult UpdateJob::findThroughRouter() {
  UpdaterDisplayInterface& display = updater_.display;
  const uint32_t serial = request_.serialNumber, router = request_.routerSerialNumber;
  indirect_ = true;
  // With no module address given, the router's network is searched for the serial number. If there
  // are several matches, the last one's address is used; an address of 0 means not found.
  if (request_.moduleAddress == 0) {
    std::vector<DeviceInfo> devices = updater_.Discover_BSNetwork_Devices(router, INVALID);
    if (devices.empty())
      return UpdateResult::Failed(UpdatePhase::FindModule, qErrNotFound, "Unable to find modules on Network");
    uint8_t address = 0;
    for (const DeviceInfo& device : devices)
      if (device.spec.serialNumber == serial) address = static_cast<uint8_t>(device.networkAddress);
    if (address == 0) {
      char text[128];
      snprintf(text, sizeof text,
               "Module address required for indirect firmware update, could not find serial number [0x%08X] on "
               "network",
               serial);
      return UpdateResult::Failed(UpdatePhase::FindModule, qErrNotFound, text);
    }
    target_.setModuleAddress(address);
  }
  Module routerModule(0, 0);
  qErr err = _disableEther(routerModule, display);
  if (err != qErrNone) return UpdateResult::Failed(UpdatePhase::FindModule, err, "");
  ModuleWait once;  // the router is looked for once: on USB, then on TCP/IP
  once.deadlineMs = 0;
  err = routerModule.waitAndConnect(router, once);
  char text[64];
  if (err != qErrNone) {
    snprintf(text, sizeof text, "Failed to connect to link module [%08X]", router);
    return UpdateResult::Failed(UpdatePhase::FindModule, err, text);
  }
  // indirect_ is already true here, so the later entities run in their routed mode.
  err = target_.connectThroughLinkModule(routerModule);
  if (err != qErrNone) {
    snprintf(text, sizeof text, "Failed to connect to module [%08X]", serial);
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
    return UpdateResult::Failed(UpdatePhase::FindModule, err, text);
  }
  return UpdateResult();
}

UpdateResult UpdateJob::checkFile() {
  // Skipping the model check skips the serial number and image checks too.
  if (request_.modelCheck == ModelCheck::Skip) return UpdateResult();
  if (!_validate_birdfile(updater_.display, file_, target_, request_.serialNumber))
    return UpdateResult::Failed(UpdatePhase::CheckFile, qErrParam, "Birdfile failed validation");
  return UpdateResult();
}

UpdateResult UpdateJob::loader() {
  // A module already in its loader skips the loader transfer, and the firmware goes straight
  // through it.
  if (inLoader_) return UpdateResult();
  DisplayProgress progress(updater_.display, stop_);
  std::string shown;
  qErr err = _transfer_loader(updater_.display, target_, file_, progress, shown);
  if (err != qErrNone) return UpdateResult::Failed(UpdatePhase::Loader, err, shown);
  // The module restarted into its loader; a module reached directly may come back elsewhere.
  if (!indirect_ && !_answers(target_)) {
    err = target_.waitAndConnect(request_.serialNumber, FlowModuleWait(request_.serialNumber, progress));
    if (err != qErrNone) Log::log(DEBUG_Updater, "Module not found after the loader start: %d\n", int(err));
  }
  return UpdateResult();
}

UpdateResult UpdateJob::firmware() {
  DisplayProgress progress(updater_.display, stop_);
  UpdaterEntity entity;
  entity.init(&target_, 0, true, indirect_);
  entity.setProgress(&progress);
  uint32_t block = 0;
  qErr err = _transfer_firmware_blocks(updater_.display, entity, file_,
                                       request_.dataMode == DataMode::UeiBytes, block);
  if (err != qErrNone) {
    // Fails without a message; the failing block number is kept for the log line in
    // Update_Firmware.
    UpdateResult r = UpdateResult::Failed(UpdatePhase::Firmware, err);
    r.block = block;
    return r;
  }
  return UpdateResult();
}

UpdateResult UpdateJob::reboot() {
  DisplayProgress progress(updater_.display, stop_);
  UpdaterEntity entity;
  entity.init(&target_, 0, true, indirect_);
  entity.setProgress(&progress);
  // Through the loader, the module is told to restart into the firmware just written.
  qErr err = entity.LoaderReboot();
  if (err != qErrNone) return UpdateResult::Failed(UpdatePhase::Reboot, err);
  return UpdateResult();
}

UpdateResult UpdateJob::verify() {
  const uint32_t serial = request_.serialNumber;
  const uint32_t expectedBuild = file_.GetBuild();
  const std::string expectedVersion = file_.GetVersion();
  DisplayProgress progress(updater_.display, stop_);
  ReportedFirmware seen;
  bool answered = false;
  // answered tells whether the module replied during the wait; the timeout text shows it as "its
  // loader".
  const qErr err =
      AwaitFirmware(target_, serial, FlowModuleWait(serial, progress), indirect_, progress, seen, answered);
  if (err == qErrCancel) return UpdateResult::Failed(UpdatePhase::Verify, err);
  char text[200];
  if (err != qErrNone) {
    snprintf(text, sizeof text,
             "Module [%08X] did not come back with its new firmware within %u s: expected build %u (%s), reported %s",
             serial, ModuleWaitMs() / 1000, expectedBuild, expectedVersion.c_str(),
             answered ? "its loader" : "nothing");
    return UpdateResult::Failed(UpdatePhase::Verify, qErrTimeout, text);
  }
  Log::log(DEBUG_Updater, "Module reports build %u, version %s\n", seen.build, seen.version.c_str());
  // A build of 0 in the image, or an empty version on either side, is not compared. For example,
  // expected build 1200 with reported 1200 and no version passes.
  const bool buildFits = expectedBuild == 0 || seen.build == expectedBuild;
  const bool versionFits = expectedVersion.empty() || seen.version.empty() || seen.version == expectedVersion;
  if (!buildFits || !versionFits) {
    snprintf(text, sizeof text, "Module [%08X] reports build %u (%s) after the update, expected build %u (%s)",
             serial, seen.build, seen.version.c_str(), expectedBuild, expectedVersion.c_str());
    return UpdateResult::Failed(UpdatePhase::Verify, qErrVersion, text);
  }
  return UpdateResult();
}

UpdateResult UpdateJob::record() {
  try {
    // An item is added for a device first updated here. A failure is only logged and leaves the
    // item invalid, so no save is tried and the phase fails with qErrWrite.
    if (!item_.IsValid()) item_ = store_->AddDevice(request_.serialNumber);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "AddDevice: %s\n", e.what());
  }
  // Records "<build>.bird" for a store build, or the given file's path.
  item_.settings.Add("LATEST_TRANSFER",
                     request_.birdFile.empty() ? std::to_string(request_.build) + ".bird" : request_.birdFile);
  item_.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
  const bool recorded = item_.IsValid() && item_.settings.Save();
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  // This failure comes after the firmware was verified, so its text states that the update itself
  // worked.
  if (!recorded) {
    char text[128];
    snprintf(text, sizeof text,
             "Firmware updated, but the transfer could not be recorded in the settings of [%08X]",
             request_.serialNumber);
    return UpdateResult::Failed(UpdatePhase::Record, qErrWrite, text);
  }
  // The time runs from start_, set in chooseBuild, to now.
  updater_.display.message(LEVEL_INFO, "Update time: %.4f sec",
                           static_cast<double>(qTime_GetMSTicks() - start_) / 1000.0);
  return UpdateResult();
}

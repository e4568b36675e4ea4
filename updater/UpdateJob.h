// One firmware update (-U) as named phases in order: choose the build, load the image, find the
// module, check the file against it, loader, firmware pieces, reboot, verify, record. Each phase
// either hands over to the next or ends the job with its UpdateResult.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Progress.h"
#include "corvantis/Module.h"
#include "firmware/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/UpdateResult.h"

class Updater;

enum class ModelCheck { Check, Skip };
enum class DataMode { Packets, UeiBytes };

struct UpdateRequest {
  uint32_t serialNumber = 0;
  uint32_t build = 0;                // 0: choose one
  std::string birdFile;              // empty: the store's file of the build
  uint8_t moduleAddress = 0;         // behind a router: 0 looks it up on the router's bus
  uint32_t routerSerialNumber = 0;   // 0: a direct connection
  ModelCheck modelCheck = ModelCheck::Check;
  DataMode dataMode = DataMode::Packets;
};

// How long the update waits for a module that restarts (UPDATER_MODULE_WAIT_SECONDS, 1-3600).
uint32_t ModuleWaitMs();
// The wait policy of the flows: that deadline, reporting "Waiting for module [%08X]" and
// stopping when progress says so.
Quorvan::Corvantis::ModuleWait FlowModuleWait(uint32_t serialNumber, Progress& progress);

class UpdateJob {
 public:
  UpdateJob(Updater& updater, UpdateRequest request, const StopRequest* stop);
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;

  UpdateResult run();

 private:
  UpdateResult chooseBuild();
  UpdateResult loadImage();
  UpdateResult findModule();
  UpdateResult checkFile();
  UpdateResult loader();
  UpdateResult firmware();
  UpdateResult reboot();
  UpdateResult verify();
  UpdateResult record();

  UpdateResult findThroughRouter();
  bool stopped() const { return stop_ != nullptr && stop_->requested(); }

  Updater& updater_;
  UpdateRequest request_;
  const StopRequest* stop_;
  std::unique_ptr<UpdaterStore> store_;
  UpdaterStoreItem item_;
  BirdFile file_;
  Quorvan::Corvantis::Module target_;
  bool inLoader_ = false;   // found already running its loader: the loader phase is skipped
  bool indirect_ = false;
  uint64_t start_ = 0;
};

// The outcome of an update or recovery job: success, or the phase it stopped in with what the
// module or link said, which the command turns into exactly one message.
#pragma once

#include <cstdint>
#include <string>

#include "corvantis/qErr.h"

enum class UpdatePhase {
  ChooseBuild,  // which build to write
  LoadImage,    // the BIRD file, with the module's serial number written in
  FindModule,   // connect, waiting for a module that restarts
  CheckFile,    // the file fits the module
  Loader,       // the loader goes over and the module restarts into it
  Firmware,     // the firmware blocks, piece by piece
  Reboot,       // the module restarts into the new firmware
  Verify,       // the module reports the new build
  Record,       // the settings note the transfer
};

const char* UpdatePhaseName(UpdatePhase phase);

struct UpdateResult {
  bool ok = true;
  UpdatePhase phase = UpdatePhase::ChooseBuild;
  uint32_t block = 0;       // firmware block (from 1) the failure hit; 0 when none
  qErr error = qErrNone;    // what the module or link said
  std::string message;      // the message for the user; empty: the general failure text
  int signal = 0;           // stopped by this signal at a safe point
  bool moduleChanged = false;  // the loader was started: the module no longer runs its old firmware

  static UpdateResult Failed(UpdatePhase phase, qErr error, std::string message = std::string()) {
    UpdateResult r;
    r.ok = false;
    r.phase = phase;
    r.error = error;
    r.message = std::move(message);
    return r;
  }
};

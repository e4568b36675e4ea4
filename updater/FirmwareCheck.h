// After the reboot: find the module again and read what firmware it runs.
#pragma once

#include <cstdint>
#include <string>

#include "base/Progress.h"
#include "corvantis/Module.h"

// What a module says of its firmware.
struct ReportedFirmware {
  bool loader = false;   // still (or again) in its loader
  uint32_t build = 0;
  std::string version;   // "major.minor.patch"; empty when the module has no version option
};

// Reads the module's firmware; a module without the feature word or the version option still
// tells its build.
qErr ReadFirmware(Quorvan::Corvantis::Module& module, ReportedFirmware& out);

// Waits, within wait's deadline, until the module runs firmware again (not its loader), finding it
// again when its link dropped (not through a router: viaRouter keeps the link). qErrNone with
// seen filled; qErrTimeout when it did not come back (seen tells the last answer, answered
// whether there was one); qErrCancel when progress says stop.
qErr AwaitFirmware(Quorvan::Corvantis::Module& module, uint32_t serialNumber, Quorvan::Corvantis::ModuleWait wait,
                   bool viaRouter, Progress& progress, ReportedFirmware& seen, bool& answered);

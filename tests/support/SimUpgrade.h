// The upgrade entity of a simulated module, as update tests read and set it: what the module
// saw of an upgrade, its faults, and the state a cut-off update leaves it in.
#pragma once

#include "sim/module/ModuleSim.h"
#include "sim/module/UpgradeEntity.h"

inline modsim::UpgradeRecord UpgradeRecordOf(modsim::ModuleSim& sim) {
  modsim::UpgradeRecord r;
  sim.withCore([&](modsim::ModuleCore& core) { r = modsim::upgradeOf(core).record; });
  return r;
}

inline void SetUpgradeFaults(modsim::ModuleSim& sim, const modsim::UpgradeFaults& faults) {
  sim.withCore([&](modsim::ModuleCore& core) { modsim::upgradeOf(core).faults = faults; });
}

// The module as an update cut off after the loader start leaves it: its loader runs.
inline void EnterLoader(modsim::ModuleSim& sim) {
  sim.withCore([](modsim::ModuleCore& core) {
    core.state().inLoader = true;
    modsim::upgradeOf(core).record.loaderMode = true;
    modsim::upgradeOf(core).record.loaderRunning = true;
  });
}

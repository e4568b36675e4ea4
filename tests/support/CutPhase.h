// The phases of an update in which the end-to-end tests cut it off (a signal to the Updater),
// what the module's upgrade record shows once the update is in each, and the names the
// parameterised tests carry.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/module/UpgradeEntity.h"

enum class CutPhase { LoaderTransfer, AfterLoaderStart, FirmwarePieces, RebootWait };

inline const CutPhase kCutPhases[] = {CutPhase::LoaderTransfer, CutPhase::AfterLoaderStart, CutPhase::FirmwarePieces,
                                      CutPhase::RebootWait};

// The update has reached the phase, as the module saw it.
inline bool RecordShows(const modsim::UpgradeRecord& r, CutPhase phase) {
  switch (phase) {
    case CutPhase::LoaderTransfer: return r.loaderDataPackets >= 3;
    case CutPhase::AfterLoaderStart: return r.loads > 0;
    case CutPhase::FirmwarePieces: return !r.writeSizes.empty();
    case CutPhase::RebootWait: return r.reboots > 0;
  }
  return false;
}

inline std::string CutPhaseName(const ::testing::TestParamInfo<CutPhase>& info) {
  switch (info.param) {
    case CutPhase::LoaderTransfer: return "LoaderTransfer";
    case CutPhase::AfterLoaderStart: return "AfterLoaderStart";
    case CutPhase::FirmwarePieces: return "FirmwarePieces";
    case CutPhase::RebootWait: return "RebootWait";
  }
  return "Unknown";
}

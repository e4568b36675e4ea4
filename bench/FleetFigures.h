// The figures of the fleet benchmarks: one module's update against many modules' in one run of
// the Updater, taken in the same run, as the medians of the wall and CPU times per mode.
#pragma once

#include <vector>

#include "ChildRun.h"

class FleetFigures {
 public:
  void add(const ChildRun& one, const ChildRun& fleet);

  // The table's heading, then one row per mode ("1": default, "0": standard).
  static void printHeading();
  void printRow(const char* mode) const;

 private:
  std::vector<double> one_, fleet_, cpuOne_, cpuFleet_;
};

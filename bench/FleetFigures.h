// The figures of the fleet benchmarks: one module's update against many modules' in one run of
// the Updater, taken in the same run, as the medians of their wall and CPU times.
#pragma once

#include <vector>

#include "ChildRun.h"

class FleetFigures {
 public:
  void add(const ChildRun& one, const ChildRun& fleet);

  // The table's heading, then a row of medians; with a first column (its heading, then each
  // row's label) when given.
  static void printHeading(const char* firstColumn = nullptr);
  void printRow(const char* label = nullptr) const;

 private:
  std::vector<double> one_, fleet_, cpuOne_, cpuFleet_;
};

// What the two fleet benchmarks share: their command line, the modules they update, and their
// figures (one module's update against many modules' in one run of the Updater, taken in the
// same run, as the medians of their wall and CPU times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "sim/module/ModuleSim.h"

// UPDATER [MODULES] [RUNS] [IMAGE_KIB]
struct FleetArgs {
  std::string updater;
  size_t modules = 0;
  int runs = 3;
  size_t imageSize = 256 * 1024;
};

// False, with the usage on standard error, when UPDATER is missing.
bool ParseFleetArgs(int argc, char** argv, size_t defaultModules, FleetArgs& out);

// Module i of the fleet numbered from first: a CV-Relay4 on build 1200 (2.10.4) that takes the
// UEI bytes transfer.
modsim::ModuleConfig FleetModule(uint32_t first, size_t i);

class FleetFigures {
 public:
  void add(const ChildRun& one, const ChildRun& fleet);
  // A floor measured beside them: its wall time (shown against one module's update).
  void addApart(double seconds);

  // The table's heading, then a row of medians; with a first column (its heading, then each
  // row's label) when given, and a last one for the floor when its heading is given.
  static void printHeading(const char* firstColumn = nullptr, const char* apartColumn = nullptr);
  void printRow(const char* label = nullptr) const;

 private:
  std::vector<double> one_, fleet_, cpuOne_, cpuFleet_, apart_;
};

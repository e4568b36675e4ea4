/*
 * Shared parts of the fleet benchmarks: parsing the command line with its defaults, the fixed
 * configuration of each fleet module, and FleetFigures. FleetFigures collects each run's times and
 * prints their medians as table rows.
 */
#include "FleetBench.h"

#include <cstdio>
#include <cstdlib>

bool ParseFleetArgs(int argc, char** argv, size_t defaultModules, FleetArgs& out) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s UPDATER [MODULES] [RUNS] [IMAGE_KIB]\n", argv[0]);
    return false;
  }
  out.updater = argv[1];
  // atoi gives 0 for text that is not a number, so a bad MODULES argument means zero modules, not
  // the default.
  out.modules = argc > 2 ? size_t(atoi(argv[2])) : defaultModules;
  out.runs = argc > 3 ? atoi(argv[3]) : 3;
  // IMAGE_KIB is in KiB; the default 256 becomes 262144 bytes.
  out.imageSize = size_t(argc > 4 ? atoi(argv[4]) : 256) * 1024;
  return true;
}

modsim::ModuleConfig FleetModule(uint32_t first, size_t i) {
  modsim::ModuleConfig c;
  // Serial numbers run on from first, so fleet modules differ only in their serial.
  c.serialNumber = first + uint32_t(i);
  c.model = 6;
  c.build = 1200;
  c.version = modsim::packVersion(2, 10, 4);
  c.protocolFeatures = 0x80000000u;  // takes the UEI bytes transfer
  return c;
}

void FleetFigures::add(const ChildRun& one, const ChildRun& fleet) {
  one_.push_back(one.seconds);
  fleet_.push_back(fleet.seconds);
  cpuOne_.push_back(one.cpuSeconds);
  cpuFleet_.push_back(fleet.cpuSeconds);
}

void FleetFigures::addApart(double seconds) { apart_.push_back(seconds); }

void FleetFigures::printHeading(const char* firstColumn, const char* apartColumn) {
  if (firstColumn != nullptr) printf("%-9s ", firstColumn);
  printf("%10s %10s %7s %12s %12s", "one [s]", "fleet [s]", "ratio", "cpu one [s]", "cpu fleet [s]");
  if (apartColumn != nullptr) printf(" %10s", apartColumn);
  printf("\n");
}

void FleetFigures::printRow(const char* label) const {
  if (label != nullptr) printf("%-9s ", label);
  // Each column is the median of its own samples, so the ratio compares two medians rather than
  // taking the median of per-run ratios.
  printf("%10.2f %10.2f %6.2fx %12.2f %12.2f", Median(one_), Median(fleet_), Median(fleet_) / Median(one_),
         Median(cpuOne_), Median(cpuFleet_));
  // The floor column appears only once addApart has been called, whatever heading was printed.
  if (!apart_.empty()) printf(" %10.2f (%.2fx)", Median(apart_), Median(apart_) / Median(one_));
  printf("\n");
}

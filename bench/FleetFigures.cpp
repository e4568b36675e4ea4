/*
 * Collects the wall and CPU times of paired one-module and fleet runs, then prints their medians
 * as fixed-width rows under a matching heading.
 */
#include "FleetFigures.h"

#include <cstdio>

void FleetFigures::add(const ChildRun& one, const ChildRun& fleet) {
  one_.push_back(one.seconds);
  fleet_.push_back(fleet.seconds);
  cpuOne_.push_back(one.cpuSeconds);
  cpuFleet_.push_back(fleet.cpuSeconds);
}

void FleetFigures::printHeading(const char* firstColumn) {
  if (firstColumn != nullptr) printf("%-9s ", firstColumn);
  printf("%10s %10s %7s %12s %12s\n", "one [s]", "fleet [s]", "ratio", "cpu one [s]", "cpu fleet [s]");
}

void FleetFigures::printRow(const char* label) const {
  if (label != nullptr) printf("%-9s ", label);
  // The ratio is the fleet median over the one-module median, each median taken separately.
  printf("%10.2f %10.2f %6.2fx %12.2f %12.2f\n", Median(one_), Median(fleet_), Median(fleet_) / Median(one_),
         Median(cpuOne_), Median(cpuFleet_));
}

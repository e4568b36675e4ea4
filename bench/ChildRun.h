// A program run as a child of a benchmark: its wall time and its own CPU time (user + system,
// from wait4); standard output discarded, standard error discarded or written to a file.
#pragma once

#include <string>
#include <vector>

struct ChildRun {
  int exitCode = -1;
  double seconds = 0;
  double cpuSeconds = 0;
};

// Runs argv (argv[0] a path) in the calling thread's namespaces and waits for it.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& errorFile = "/dev/null");

double Median(std::vector<double> values);

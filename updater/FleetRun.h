// One update over many modules: the first goes alone (the canary) and must succeed, then the
// rest run in parallel, a bounded number at a time. Each module's update is its own job; this
// only decides which job starts when.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/Progress.h"
#include "updater/UpdateResult.h"

struct FleetResult {
  bool started = false;  // false: the module was left untouched
  UpdateResult result;   // meaningful once started
};

// Runs job(i) for every i below count and returns the results in that order. The canary is the
// first module whose job gets past choosing a build (a module without a build is only skipped);
// when it fails, no other job starts. Then the others run on at most maxParallel threads (at
// least 1). Once stop is requested no further job starts; running jobs stop on their own.
std::vector<FleetResult> RunFleet(size_t count, unsigned maxParallel, const StopRequest* stop,
                                  const std::function<UpdateResult(size_t)>& job);

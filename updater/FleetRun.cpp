#include "updater/FleetRun.h"

#include <algorithm>
#include <atomic>

#include "device/common/qBackgroundThread.h"

namespace {

bool sStopped(const StopRequest* stop) { return stop != nullptr && stop->requested(); }

// A module skipped before anything touched it: it says nothing about the firmware.
bool sSkipped(const UpdateResult& r) { return !r.ok && r.signal == 0 && r.phase == UpdatePhase::ChooseBuild; }

}  // namespace

std::vector<FleetResult> RunFleet(size_t count, unsigned maxParallel, const StopRequest* stop,
                                  const std::function<UpdateResult(size_t)>& job) {
  std::vector<FleetResult> results(count);
  size_t next = 0;
  // The canary, alone.
  for (; next < count && !sStopped(stop); ++next) {
    results[next].started = true;
    results[next].result = job(next);
    if (sSkipped(results[next].result)) continue;
    if (!results[next].result.ok) return results;
    ++next;
    break;
  }
  if (next >= count || sStopped(stop)) return results;

  // The rest: each worker takes the next module until none is left or a stop came.
  std::atomic<size_t> cursor{next};
  auto work = [&]() {
    for (;;) {
      if (sStopped(stop)) return;
      const size_t i = cursor.fetch_add(1);
      if (i >= count) return;
      results[i].started = true;
      results[i].result = job(i);
    }
  };
  const size_t workers = std::min<size_t>(std::max(1u, maxParallel), count - next);
  std::vector<qBackgroundThread> threads(workers);
  size_t running = 0;
  for (qBackgroundThread& t : threads) running += t.start(work) ? 1 : 0;
  if (running == 0) work();  // no thread could be made: the modules go one after another here
  for (qBackgroundThread& t : threads) t.join();
  return results;
}

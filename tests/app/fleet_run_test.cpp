// The policy of an update over many modules: the canary alone first, nothing more after it
// fails, then the others at most N at a time, and no new start after a stop request. The jobs
// here are stand-ins that report what the runner asked of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "support/device/WaitUntil.h"
#include "updater/FleetRun.h"

namespace {

class FlagStop : public StopRequest {
 public:
  int signalNumber() const override { return sig.load(); }
  std::atomic<int> sig{0};
};

UpdateResult Ok() { return UpdateResult(); }

// Records which jobs ran, in which order, and how many ran at once.
struct Recorder {
  std::mutex mutex;
  std::vector<size_t> order;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<size_t> started{0};

  void enter(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    }
    ++started;
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --running; }
};

TEST(FleetRun, CanaryFailureLeavesTheOthersUntouched) {
  Recorder rec;
  const auto results = RunFleet(5, 4, nullptr, [&](size_t i) {
    rec.enter(i);
    rec.leave();
    return UpdateResult::Failed(UpdatePhase::Verify, qErrVersion, "reports the old build");
  });
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(rec.order, (std::vector<size_t>{0}));
  EXPECT_TRUE(results[0].started);
  EXPECT_FALSE(results[0].result.ok);
  for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(results[i].started) << i;
}

TEST(FleetRun, ModuleWithoutABuildIsSkippedAndTheNextIsTheCanary) {
  Recorder rec;
  const auto results = RunFleet(4, 1, nullptr, [&](size_t i) {
    rec.enter(i);
    rec.leave();
    if (i == 0) return UpdateResult::Failed(UpdatePhase::ChooseBuild, qErrNotFound, "no build");
    if (i == 1) return UpdateResult::Failed(UpdatePhase::Firmware, qErrTimeout);
    return Ok();
  });
  EXPECT_EQ(rec.order, (std::vector<size_t>{0, 1})) << "the second module was the canary, and failed";
  EXPECT_FALSE(results[2].started);
  EXPECT_FALSE(results[3].started);
}

TEST(FleetRun, OneFailureAfterTheCanaryDoesNotStopTheOthers) {
  std::atomic<int> calls{0};
  const auto results = RunFleet(8, 3, nullptr, [&](size_t i) {
    ++calls;
    return i == 4 ? UpdateResult::Failed(UpdatePhase::Firmware, qErrPacket) : Ok();
  });
  EXPECT_EQ(calls.load(), 8);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].started) << i;
    EXPECT_EQ(results[i].result.ok, i != 4) << i;
  }
}

// After the canary, at most maxParallel jobs at once, and that many when there is work for them.
TEST(FleetRun, AtMostMaxParallelAtOnce) {
  struct Case {
    size_t count;
    unsigned maxParallel;
  };
  for (const Case c : {Case{7, 3}, Case{5, 1}, Case{9, 8}}) {
    SCOPED_TRACE(std::to_string(c.count) + " modules, " + std::to_string(c.maxParallel) + " at a time");
    Recorder rec;
    const int want = int(std::min<size_t>(c.maxParallel, c.count - 1));
    const auto results = RunFleet(c.count, c.maxParallel, nullptr, [&](size_t i) {
      rec.enter(i);
      if (i != 0) {
        // Hold until the workers are all busy, or no job is left to start.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return rec.running.load() >= want || rec.started.load() == c.count; }));
      }
      rec.leave();
      return Ok();
    });
    EXPECT_EQ(rec.order.size(), c.count);
    EXPECT_EQ(rec.order.front(), 0u) << "the canary first";
    EXPECT_EQ(rec.peak.load(), want);
    if (c.maxParallel == 1) {
      std::vector<size_t> inOrder(c.count);
      for (size_t i = 0; i < c.count; ++i) inOrder[i] = i;
      EXPECT_EQ(rec.order, inOrder) << "one after another";
    }
    for (const FleetResult& r : results) EXPECT_TRUE(r.started && r.result.ok);
  }
}

TEST(FleetRun, NoJobStartsAfterAStop) {
  FlagStop stop;
  Recorder rec;
  const auto results = RunFleet(6, 1, &stop, [&](size_t i) {
    rec.enter(i);
    rec.leave();
    if (i == 2) {
      stop.sig = 2;  // the job under way stops at its safe point and says so
      UpdateResult r = UpdateResult::Failed(UpdatePhase::Firmware, qErrCancel);
      r.signal = 2;
      return r;
    }
    return Ok();
  });
  EXPECT_EQ(rec.order, (std::vector<size_t>{0, 1, 2}));
  EXPECT_FALSE(results[3].started);
  EXPECT_FALSE(results[5].started);

  // A stop before the run starts nothing at all.
  Recorder none;
  const auto untouched = RunFleet(3, 2, &stop, [&](size_t i) {
    none.enter(i);
    return Ok();
  });
  EXPECT_TRUE(none.order.empty());
  for (const FleetResult& r : untouched) EXPECT_FALSE(r.started);
}

}  // namespace

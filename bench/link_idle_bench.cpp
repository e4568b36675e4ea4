// CPU time an open engine link uses while nothing happens on it, over 5 s, as a share of one
// core: the process idle with the simulator and no link (baseline), with an open idle link, and
// with a link that keeps trying to synchronise with a simulator that has gone silent.
// Counters: cpu_pct (whole process), cpu_pct_link (minus the baseline of the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "LinkBenchSupport.h"
#include "corvantis/qLink.h"
#include "device/engine/qLinkInternal.h"

namespace {

constexpr double kIdleSeconds = 5.0;

// Process CPU time over the idle period, reported; returns the share of one core in percent.
double measureIdle(benchmark::State& state) {
  double start = linkbench::processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  double pct = (linkbench::processCpuSeconds() - start) / kIdleSeconds * 100.0;
  state.SetIterationTime(kIdleSeconds);
  state.counters["cpu_pct"] = pct;
  double base = linkbench::baseline("idle_no_link");
  if (base > 0) state.counters["cpu_pct_link"] = pct - base;
  return pct;
}

void BM_Idle_NoLink(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  if (!sim) {
    state.SkipWithError("no simulator");
    return;
  }
  for (auto _ : state) linkbench::setBaseline("idle_no_link", measureIdle(state));
}

void BM_Idle_OpenLink(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  uint32_t id = sim ? linkbench::openLink(*sim) : 0;
  if (id == 0) {
    state.SkipWithError("no link");
    return;
  }
  sim->waitFor([](const modsim::Counters& c) { return c.routeControls > 0; }, 2000);
  for (auto _ : state) measureIdle(state);
  if (qLink_GetStatus(id) != LINK_RUNNING) state.SkipWithError("link not running");
  qLink_Destroy(&id);
}

// The link is sent into synchronisation while the simulator answers nothing, and keeps sending
// sync bursts for the whole period.
void BM_Idle_ResyncSilentModule(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  uint32_t id = sim ? linkbench::openLink(*sim) : 0;
  if (id == 0) {
    state.SkipWithError("no link");
    return;
  }
  sim->setSilent(true);
  qLink_Sync(id);  // gives up after 2 s; the link stays in synchronisation
  uint64_t syncsBefore = sim->counters().syncRequests;
  for (auto _ : state) measureIdle(state);
  uint64_t syncs = sim->counters().syncRequests - syncsBefore;
  state.counters["sync_packets_per_s"] = double(syncs) / kIdleSeconds;
  if (qLink_GetStatus(id) != LINK_SYNCING || syncs == 0) state.SkipWithError("link not resynchronising");
  qLink_Destroy(&id);
}

BENCHMARK(BM_Idle_NoLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_OpenLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_ResyncSilentModule)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

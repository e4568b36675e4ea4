// The sharing server against the direct link, in the same run:
//   BM_Server_RoundTrip_Interleaved  one UEI get (the serial number) through a direct engine
//       link to one simulator and through a client link of a server sharing a second one, in
//       alternating rounds. Counters: us_direct, us_server (wall time per round trip) and
//       server_per_direct (their ratio). In the same rounds, bare ZeroMQ messages passed
//       between threads in the shape of the present paths (ZmqHopChain): us_floor_direct for a
//       direct link, which is also the path of this client link (in the server's process),
//       us_floor_network for a client in another process, floor_ratio their ratio.
//   BM_Server_Stream  a burst of stream samples: the rate at which an engine link's in-pipe
//       filter takes them from the simulator (direct, the simulator's emitting rate), against
//       the rate at which both of two client links of a server have received every one, in
//       alternating bursts. Counters: samples (per second, through the server), direct (per
//       second), lost_pct (share of samples either client missed), out_of_order,
//       ratio_server_direct (over all bursts) and ratio_median (the median of each pair's ratio,
//       steadier on a loaded machine); cpu_ns_direct and cpu_ns_server, the process's CPU time
//       per sample (simulator included) of each.
//   BM_Server_Idle  CPU of an idle server and its client link against the idle process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkBenchSupport.h"
#include "ZmqHopChain.h"
#include "corvantis/qLink.h"
#include "corvantis/qUEI.h"
#include "device/server/qLinkShared.h"
#include "support/device/LinkUei.h"
#include "support/device/SharedModule.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSerialOption = 9;
constexpr uint32_t kSharedSerial = 0x40F5849B;  // links are found again by serial number: a second module
constexpr uint32_t kBurst = 50000;

bool getSerial(uint32_t id, uint32_t serial) {
  uint32_t value = 0;
  return testsupport::linkGetSystemInt(id, linkbench::kAddress, kSerialOption, &value, 3000) && value == serial;
}

std::unique_ptr<modsim::ModuleSim> startSim(uint32_t heartbeatMs, uint32_t serial) {
  modsim::ModuleConfig config;
  config.serialNumber = serial;
  config.address = linkbench::kAddress;
  config.heartbeatMs = heartbeatMs;
  auto sim = std::make_unique<modsim::ModuleSim>(config);
  modsim::Transports t;
  t.tcp = true;
  if (sim->start(t) != qErrNone) return nullptr;
  return sim;
}

void BM_Server_RoundTrip_Interleaved(benchmark::State& state) {
  constexpr int kTrips = 50;
  auto directSim = startSim(0, linkbench::kSerial);
  auto sharedSim = startSim(0, kSharedSerial);
  uint32_t direct = directSim ? linkbench::openLink(*directSim) : 0;
  testsupport::SharedModule shared;
  if (direct == 0 || !sharedSim || !shared.start(kSharedSerial, sharedSim->tcpPort())) {
    state.SkipWithError(("set-up failed: " + (direct == 0 ? std::string("direct link") : shared.error())).c_str());
    return;
  }
  using Path = linkbench::ZmqHopChain::Path;
  linkbench::ZmqHopChain chains[2] = {linkbench::ZmqHopChain(Path::Direct),
                                      linkbench::ZmqHopChain(Path::NetworkClient)};
  if (!chains[0].ok() || !chains[1].ok()) {
    state.SkipWithError("hop chain set-up failed");
    return;
  }
  double wall[4] = {};
  auto timed = [&](int k, auto trip) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kTrips; ++i)
      if (!trip()) return false;
    wall[k] += std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  auto round = [&](uint32_t id, uint32_t serial, int k) { return timed(k, [&] { return getSerial(id, serial); }); };
  auto floor = [&](int k) { return timed(2 + k, [&] { return chains[k].roundTrip(); }); };
  for (auto _ : state) {
    if (!round(direct, linkbench::kSerial, 0) || !round(shared.client(), kSharedSerial, 1) || !floor(0) ||
        !floor(1)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  const double trips = double(state.iterations()) * kTrips;
  state.counters["us_direct"] = wall[0] / trips * 1e6;
  state.counters["us_server"] = wall[1] / trips * 1e6;
  state.counters["server_per_direct"] = wall[0] > 0 ? wall[1] / wall[0] : 0;
  state.counters["us_floor_direct"] = wall[2] / trips * 1e6;
  state.counters["us_floor_network"] = wall[3] / trips * 1e6;
  state.counters["floor_ratio"] = wall[2] > 0 ? wall[3] / wall[2] : 0;
  qLink_Destroy(&direct);
}

// Wakes the benchmark at the end of a burst.
std::mutex gBurstMutex;
std::condition_variable gBurstDone;

// Counts the samples of a burst on a link's in-pipe thread, checking their order; the last
// sample of a burst wakes the waiting benchmark (no polling beside the threads measured).
struct Counter {
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> outOfOrder{0};
  static uint8_t filter(const qPacket* p, void* ref) {
    auto* self = static_cast<Counter*>(ref);
    uint32_t value = 0;
    if (qUEI_GetStreamSample(p, nullptr, &value, nullptr) != qErrNone) return 0;
    if (value != self->count.load()) self->outOfOrder.fetch_add(1);
    if (self->count.fetch_add(1) + 1 == kBurst) {
      { std::lock_guard<std::mutex> lock(gBurstMutex); }
      gBurstDone.notify_all();
    }
    return 1;
  }
};

// Runs one burst into the counters; the seconds until each has kBurst samples (or the
// deadline passed).
double burst(modsim::ModuleSim& sim, Counter* counters, size_t n) {
  for (size_t i = 0; i < n; ++i) counters[i].count = 0;
  Clock::time_point start = Clock::now();
  sim.streamBurst(kBurst);
  auto all = [&] {
    for (size_t i = 0; i < n; ++i)
      if (counters[i].count.load() < kBurst) return false;
    return true;
  };
  std::unique_lock<std::mutex> lock(gBurstMutex);
  gBurstDone.wait_until(lock, start + std::chrono::seconds(30), all);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Server_Stream(benchmark::State& state) {
  constexpr uint32_t kHeartbeatMs = 20;  // the last batch of a burst goes out at a heartbeat
  auto directSim = startSim(kHeartbeatMs, linkbench::kSerial);
  auto sharedSim = startSim(kHeartbeatMs, kSharedSerial);
  uint32_t direct = directSim ? linkbench::openLink(*directSim) : 0;
  testsupport::SharedModule shared;
  if (direct == 0 || !sharedSim || !shared.start(kSharedSerial, sharedSim->tcpPort())) {
    state.SkipWithError(("set-up failed: " + (direct == 0 ? std::string("direct link") : shared.error())).c_str());
    return;
  }
  uint32_t second = qLink_CreateClient(shared.address(), shared.port(), 0);
  Counter directCounter, clients[2];
  const uint8_t enable[7] = {0x5D, 0x81, 0x20, linkbench::kAddress, 0x03, 0x16, 0x00};
  qPacket* request = qPacket_CreateWithData(linkbench::kAddress, sizeof enable, enable);
  bool ok = second != 0 && qLink_InstallUserPacketFilter(direct, Counter::filter, &directCounter) == qErrNone;
  const uint32_t ids[2] = {shared.client(), second};
  for (int i = 0; ok && i < 2; ++i) {
    ok = qLink_PutPacket(ids[i], request) == qErrNone &&
         qLink_InstallUserPacketFilter(ids[i], Counter::filter, &clients[i]) == qErrNone;
    qPacket* ack = ok ? qLink_AwaitPacket(ids[i], 3000) : nullptr;
    ok = ack != nullptr;
    qPacket_Destroy(&ack);
  }
  qPacket_Destroy(&request);
  if (!ok) {
    state.SkipWithError("streaming set-up failed");
    return;
  }
  double seconds[2] = {};
  uint64_t lost = 0;
  std::vector<double> ratios;  // of each iteration's pair of bursts
  double cpu[2] = {};
  for (auto _ : state) {
    double cpuStart = linkbench::processCpuSeconds();
    const double direct = burst(*directSim, &directCounter, 1);
    double cpuMid = linkbench::processCpuSeconds();
    const double server = burst(*sharedSim, clients, 2);
    cpu[0] += cpuMid - cpuStart;
    cpu[1] += linkbench::processCpuSeconds() - cpuMid;
    seconds[0] += direct;
    seconds[1] += server;
    ratios.push_back(direct / server);
    for (const Counter& c : clients) lost += kBurst - std::min(kBurst, c.count.load());
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  const double samples = double(state.iterations()) * kBurst;
  state.counters["direct"] = samples / seconds[0];
  state.counters["samples"] = samples / seconds[1];
  state.counters["lost_pct"] = 100.0 * double(lost) / (2 * samples);
  state.counters["out_of_order"] = double(clients[0].outOfOrder + clients[1].outOfOrder);
  state.counters["ratio_server_direct"] = seconds[0] / seconds[1];
  state.counters["cpu_ns_direct"] = cpu[0] / samples * 1e9;
  state.counters["cpu_ns_server"] = cpu[1] / samples * 1e9;
  for (uint32_t id : ids) qLink_InstallUserPacketFilter(id, nullptr, nullptr);
  qLink_InstallUserPacketFilter(direct, nullptr, nullptr);
  qLink_Destroy(&second);
  qLink_Destroy(&direct);
}

// CPU time over 5 s of the process with the simulator alone, then with a sharing server in front
// of it and its client link, both idle, as shares of one core. Counters: cpu_pct_base,
// cpu_pct_server (the server, its device link and the client link, minus the base).
void BM_Server_Idle(benchmark::State& state) {
  constexpr double kIdleSeconds = 5.0;
  auto idlePct = [&] {
    double start = linkbench::processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    return (linkbench::processCpuSeconds() - start) / kIdleSeconds * 100.0;
  };
  auto sim = startSim(0, kSharedSerial);
  if (!sim) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    const double base = idlePct();
    testsupport::SharedModule shared;
    if (!shared.start(kSharedSerial, sim->tcpPort()) || !getSerial(shared.client(), kSharedSerial)) {
      state.SkipWithError("server set-up failed");
      return;
    }
    const double withServer = idlePct();
    state.SetIterationTime(2 * kIdleSeconds);
    state.counters["cpu_pct_base"] = base;
    state.counters["cpu_pct_server"] = withServer - base;
  }
}

BENCHMARK(BM_Server_RoundTrip_Interleaved)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Server_Stream)->UseRealTime()->Iterations(21);
BENCHMARK(BM_Server_Idle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// Streamed samples through the object layer, against a plain socket in the same run:
//   Latency   one sample sent by the module simulator, until the user's callback has it
//             (Link: in-pipe thread, stream filter, callback queue, worker thread) or until a
//             plain socket read returns it (baseline). Counter latency_us; ratio_latency_raw.
//   Burst     a burst of 50000 samples as fast as the connection takes them, counted by a user
//             callback (Link) or read by a plain socket (baseline). Counters samples (delivered
//             per second), dropped_pct (samples the callback queue could not take) and
//             ratio_burst_raw.
//   QueueFull bursts of 499 samples, as many as the callback queue holds, each delivered before
//             the next is sent: the rate sustained without drops. Counters samples,
//             dropped_pct (0 expected) and ratio_queue_raw.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "LinkBenchSupport.h"
#include "corvantis/Link.h"
#include "corvantis/qUEI.h"
#include "sim/module/StreamDemo.h"
#include "support/device/LoopbackListener.h"

namespace {

using Clock = std::chrono::steady_clock;
using Quorvan::Corvantis::Link;
using Quorvan::Corvantis::qEtherConfig;

constexpr uint8_t kCommand = 3;   // the simulator's bursts: system entity, uptime option
constexpr uint8_t kOption = 22;
constexpr size_t kSampleWire = 19;
constexpr uint32_t kBurst = 50000;
constexpr auto kWait = std::chrono::seconds(5);

modsim::Packet sample(uint32_t value) {
  return modsim::streamSamplePacket(linkbench::kAddress, kCommand, kOption, 0, 3, value, 0, 0);
}

// A Link to the simulator with sharing off, subscribed to the burst's option.
struct Subscribed {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> target{0};  // the waiter is woken when count reaches it
  std::unique_ptr<Link> link;

  static uint8_t callback(const qPacket* p, void* ref) {
    auto* self = static_cast<Subscribed*>(ref);
    uint32_t value = 0;
    qUEI_GetStreamSample(p, nullptr, &value, nullptr);
    if (self->count.fetch_add(1) + 1 >= self->target.load()) {
      std::lock_guard<std::mutex> lock(self->mu);
      self->cv.notify_all();
    }
    return 1;
  }

  bool open(const modsim::ModuleSim& sim) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = linkbench::kSerial;
    spec.ipAddress = testsupport::loopbackAddress();
    spec.ipPort = sim.tcpPort();
    link.reset(new Link(spec, "bench"));
    qEtherConfig config;
    config.enabled = false;
    link->setConfig(config);
    if (link->connect() != qErrNone) return false;
    return link->registerStreamCallback(linkbench::kAddress, kCommand, kOption, 0, true, callback, this) == qErrNone;
  }
  bool waitCount(uint64_t n) {
    target = n;
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, [&] { return count.load() >= n; });
  }
  // Waits until n samples since `before` were delivered or dropped; false when none came.
  bool waitDeliveredOrDropped(uint64_t before, uint64_t dropsBefore, uint64_t n) {
    target = before + n;
    Clock::time_point end = Clock::now() + kWait;
    std::unique_lock<std::mutex> lock(mu);
    while (count.load() - before + (link->getStreamDropCount() - dropsBefore) < n) {
      if (Clock::now() >= end) return count.load() > before;
      cv.wait_for(lock, std::chrono::milliseconds(5));  // drops do not wake us
    }
    return true;
  }
};

// Bursts of `size` samples read by a callback; samples per second and drops.
void linkBursts(benchmark::State& state, uint32_t size, const char* baselineName) {
  auto sim = linkbench::startSimulator();
  Subscribed sub;
  if (!sim || !sub.open(*sim)) {
    state.SkipWithError("no link");
    return;
  }
  uint64_t received = 0, dropped = 0;
  Clock::time_point start = Clock::now();
  for (auto _ : state) {
    uint64_t before = sub.count.load();
    uint64_t dropsBefore = sub.link->getStreamDropCount();
    sim->streamBurst(size);
    if (!sub.waitDeliveredOrDropped(before, dropsBefore, size)) {
      state.SkipWithError("burst lost");
      break;
    }
    received += sub.count.load() - before;
    dropped += sub.link->getStreamDropCount() - dropsBefore;
  }
  double rate = double(received) / std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["samples"] = rate;
  state.counters["dropped_pct"] = 100.0 * double(dropped) / double(received + dropped > 0 ? received + dropped : 1);
  linkbench::reportRatio(state, baselineName, rate);
}

// Bursts of `size` samples read by a plain socket.
void rawBursts(benchmark::State& state, uint32_t size, const char* baselineName) {
  auto sim = linkbench::startSimulator();
  int fd = sim ? linkbench::connectLoopback(sim->tcpPort()) : -1;
  if (fd < 0 || !sim->waitFor([](const modsim::Counters& c) { return c.connections > 0; }, 2000)) {
    state.SkipWithError("no simulator");
    return;
  }
  std::vector<uint8_t> buffer(size_t(size) * kSampleWire);
  uint64_t received = 0;
  Clock::time_point start = Clock::now();
  for (auto _ : state) {
    sim->streamBurst(size);
    if (!linkbench::readAll(fd, buffer.data(), buffer.size())) {
      state.SkipWithError("burst lost");
      break;
    }
    received += size;
  }
  double rate = double(received) / std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  state.counters["samples"] = rate;
  linkbench::setBaseline(baselineName, rate);
}

void BM_Latency_RawSocket(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  int fd = sim ? linkbench::connectLoopback(sim->tcpPort()) : -1;
  if (fd < 0 || !sim->waitFor([](const modsim::Counters& c) { return c.connections > 0; }, 2000)) {
    state.SkipWithError("no simulator");
    return;
  }
  uint8_t buffer[kSampleWire];
  double total = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    sim->sendUnsolicited(sample(n));
    if (!linkbench::readAll(fd, buffer, sizeof buffer)) {
      state.SkipWithError("sample lost");
      break;
    }
    total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ++n;
  }
  close(fd);
  double us = n > 0 ? total / n : 0;
  state.counters["latency_us"] = us;
  linkbench::setBaseline("latency_raw", us);
}

void BM_Latency_LinkCallback(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  Subscribed sub;
  if (!sim || !sub.open(*sim)) {
    state.SkipWithError("no link");
    return;
  }
  double total = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    sim->sendUnsolicited(sample(n));
    if (!sub.waitCount(n + 1)) {
      state.SkipWithError("sample lost");
      break;
    }
    total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ++n;
  }
  double us = n > 0 ? total / n : 0;
  state.counters["latency_us"] = us;
  linkbench::reportRatio(state, "latency_raw", us);
}

constexpr uint32_t kQueueBurst = Link::kStreamQueueCapacity - 1;

void BM_Burst_RawSocket(benchmark::State& state) { rawBursts(state, kBurst, "burst_raw"); }
void BM_Burst_LinkCallback(benchmark::State& state) { linkBursts(state, kBurst, "burst_raw"); }
void BM_QueueFull_RawSocket(benchmark::State& state) { rawBursts(state, kQueueBurst, "queue_raw"); }
void BM_QueueFull_LinkCallback(benchmark::State& state) { linkBursts(state, kQueueBurst, "queue_raw"); }

BENCHMARK(BM_Latency_RawSocket)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Latency_LinkCallback)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Burst_RawSocket)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Burst_LinkCallback)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QueueFull_RawSocket)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_QueueFull_LinkCallback)->UseRealTime()->MinTime(1.0);

}  // namespace

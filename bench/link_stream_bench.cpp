// Packets per second from the module simulator to a consumer: a burst of stream samples
// (19 wire bytes each) read by a plain socket (baseline), by a thread taking packets from the
// engine's inbound FIFO (qLink_AwaitPacket), and by an engine user packet filter on the in-pipe
// thread. Counters: packets (delivered per second), lost_pct (share of the samples sent that
// never reached the consumer; the inbound FIFO drops its backlog beyond 1000 packets) and
// ratio_stream_raw (delivery rate against the plain-socket rate of the same run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "LinkBenchSupport.h"
#include "corvantis/qLink.h"
#include "corvantis/qUEI.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBurst = 50000;
constexpr size_t kSampleWire = 19;
constexpr uint32_t kQuietMs = 1000;  // a burst that stalls this long is over

// Value of a stream sample, or false for anything else.
bool sampleValue(const qPacket* p, uint32_t* value) {
  return qUEI_GetStreamSample(p, nullptr, value, nullptr) == qErrNone;
}

// Runs one burst per iteration; returns the delivery rate.
template <typename Burst>
double run(benchmark::State& state, Burst burst) {
  uint64_t received = 0, lost = 0;
  Clock::time_point start = Clock::now();
  for (auto _ : state) {
    uint64_t got = 0;
    if (!burst(&got)) {
      state.SkipWithError("burst did not arrive");
      return 0;
    }
    received += got;
    lost += kBurst - got;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["packets"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
  state.counters["lost_pct"] = 100.0 * double(lost) / double(received + lost);
  return seconds > 0 ? double(received) / seconds : 0;
}

void BM_Stream_RawSocket(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  int fd = sim ? linkbench::connectLoopback(sim->tcpPort()) : -1;
  if (fd < 0 || !sim->waitFor([](const modsim::Counters& c) { return c.connections > 0; }, 2000)) {
    state.SkipWithError("no simulator");
    return;
  }
  std::vector<uint8_t> buffer(kBurst * kSampleWire);
  double rate = run(state, [&](uint64_t* got) {
    sim->streamBurst(kBurst);
    if (!linkbench::readAll(fd, buffer.data(), buffer.size())) return false;
    const uint8_t* last = buffer.data() + buffer.size() - kSampleWire;
    if (qUEI_RetrieveInt(last + 2 + 12) != kBurst - 1) return false;
    *got = kBurst;
    return true;
  });
  close(fd);
  linkbench::setBaseline("stream_raw", rate);
}

void BM_Stream_EngineFifo(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  uint32_t id = sim ? linkbench::openLink(*sim) : 0;
  if (id == 0) {
    state.SkipWithError("no link");
    return;
  }
  double rate = run(state, [&](uint64_t* got) {
    sim->streamBurst(kBurst);
    uint32_t value = 0;
    while (value != kBurst - 1) {
      qPacket* p = qLink_AwaitPacket(id, kQuietMs);
      if (p == nullptr) break;
      if (sampleValue(p, &value)) ++*got;
      qPacket_Destroy(&p);
    }
    return *got > 0;
  });
  linkbench::reportRatio(state, "stream_raw", rate);
  qLink_Destroy(&id);
}

// Counts samples on the in-pipe thread and consumes them.
struct FilterConsumer {
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<uint64_t> count{0};
  std::atomic<bool> last{false};

  static uint8_t filter(const qPacket* p, void* ref) {
    auto* self = static_cast<FilterConsumer*>(ref);
    uint32_t value = 0;
    if (!sampleValue(p, &value)) return 0;
    self->count.fetch_add(1);
    if (value == kBurst - 1) {
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->last = true;
      }
      self->done.notify_all();
    }
    return 1;
  }
};

void BM_Stream_EngineFilter(benchmark::State& state) {
  auto sim = linkbench::startSimulator();
  uint32_t id = sim ? linkbench::openLink(*sim) : 0;
  FilterConsumer consumer;
  if (id == 0 || qLink_InstallUserPacketFilter(id, FilterConsumer::filter, &consumer) != qErrNone) {
    state.SkipWithError("no link");
    return;
  }
  double rate = run(state, [&](uint64_t* got) {
    consumer.count = 0;
    consumer.last = false;
    sim->streamBurst(kBurst);
    std::unique_lock<std::mutex> lock(consumer.mutex);
    bool ended = consumer.done.wait_for(lock, std::chrono::seconds(10), [&] { return consumer.last.load(); });
    *got = consumer.count.load();
    return ended;
  });
  linkbench::reportRatio(state, "stream_raw", rate);
  qLink_InstallUserPacketFilter(id, nullptr, nullptr);
  qLink_Destroy(&id);
}

BENCHMARK(BM_Stream_RawSocket)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Stream_EngineFifo)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Stream_EngineFilter)->UseRealTime()->MinTime(2.0);

}  // namespace

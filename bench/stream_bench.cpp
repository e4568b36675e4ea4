// Byte-stream costs: COBS throughput against a plain copy, and the CPU an idle TCP or serial
// stream's reader uses over one second against a thread that only sleeps ("calls" is the number
// of empty reads: about 1000 / the wait of one read).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device/common/cobs.h"
#include "device/common/qSerialStream.h"
#include "device/common/qSocketStream.h"
#include "corvantis/qStream.h"
#include "LinkBenchSupport.h"
#include "support/device/LoopbackListener.h"

namespace {

// A linear congruential generator with a fixed seed, so every run and every benchmark works on the
// same bytes; each byte takes bits 16 to 23 of the state.
std::vector<uint8_t> sampleData(size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);  // about one zero byte in 256, as in real packets
  }
  return data;
}

// One MiB per iteration, which is also the byte count each throughput benchmark reports.
constexpr size_t kChunk = 1 << 20;

// Plain copy as the throughput baseline for COBS; DoNotOptimize and ClobberMemory keep the
// compiler from dropping the copy of an output nobody reads.
void BM_Memcpy(benchmark::State& state) {
  auto data = sampleData(kChunk);
  std::vector<uint8_t> out(kChunk);
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Memcpy);

void BM_CobsEncode(benchmark::State& state) {
  auto data = sampleData(kChunk);
  // Sized by cobs_encoded_max so the worst-case encoded length of the chunk fits.
  std::vector<uint8_t> out(cobs_encoded_max(kChunk));
  for (auto _ : state) benchmark::DoNotOptimize(cobs_encode(data.data(), kChunk, out.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_CobsEncode);

void BM_CobsDecode(benchmark::State& state) {
  auto data = sampleData(kChunk);
  std::vector<uint8_t> encoded(cobs_encoded_max(kChunk));
  // Encoded once, outside the timed loop, so only decoding is measured; n is the encoded length
  // the decoder reads each time.
  size_t n = cobs_encode(data.data(), kChunk, encoded.data());
  std::vector<uint8_t> out(n);
  for (auto _ : state) benchmark::DoNotOptimize(cobs_decode(encoded.data(), n, out.data()));
  // Counts the decoded chunk size, not n, so the rate compares directly with encode and memcpy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_CobsDecode);

// Runs body for one wall-clock second and reports the process CPU time it took.
template <typename Body>
void reportCpuOverOneSecond(benchmark::State& state, Body body) {
  // Counters are overwritten by each iteration; with Iterations(1) they hold the single one-second
  // run.
  for (auto _ : state) {
    double cpu0 = linkbench::processCpuSeconds();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int64_t calls = 0;
    // Bounded by wall time, not by a call count, so calls shows how long one body call waits.
    while (std::chrono::steady_clock::now() < end) {
      body();
      ++calls;
    }
    state.counters["cpu_ms_per_s"] = (linkbench::processCpuSeconds() - cpu0) * 1e3;
    state.counters["calls"] = static_cast<double>(calls);
  }
}

void BM_IdleSleepBaseline(benchmark::State& state) {
  // A 10 ms sleep gives about 100 calls and nearly no CPU, the floor the idle readers are compared
  // with.
  reportCpuOverOneSecond(state, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}
BENCHMARK(BM_IdleSleepBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleSocketGet(benchmark::State& state) {
  testsupport::LoopbackListener listener(1);
  qStream* stream = nullptr;
  if (!listener.ok() || qStream_CreateSocket(testsupport::loopbackAddress(), listener.port(), &stream) != qErrNone) {
    state.SkipWithError("no loopback connection");
    return;
  }
  // The accepted peer never writes and stays open until after the run, so the stream stays
  // connected and idle, and every read should return qErrNotReady.
  int peer = listener.accept();
  bool dataSeen = false;
  reportCpuOverOneSecond(state, [&] {
    uint8_t byte = 0;
    if (qStream_Read(stream, &byte, 1) != qErrNotReady) dataSeen = true;
  });
  if (dataSeen) state.SkipWithError("unexpected data on an idle stream");
  qStream_Destroy(&stream);
  if (peer >= 0) close(peer);
}
BENCHMARK(BM_IdleSocketGet)->Iterations(1)->Unit(benchmark::kMillisecond);

// A serial line with nobody on the far end of its pseudo-terminal.
void BM_IdleSerialGet(benchmark::State& state) {
  // The master end is held open but never written, so the serial stream on the slave side sees no
  // data.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  qStream* stream = nullptr;
  // grantpt and unlockpt must succeed before the slave named by ptsname can be opened.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr ||
      qStream_CreateSerial(ptsname(master), 6, 0, 0, 0, &stream) != qErrNone) {
    if (master >= 0) close(master);
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  bool dataSeen = false;
  reportCpuOverOneSecond(state, [&] {
    uint8_t byte = 0;
    if (qStream_Read(stream, &byte, 1) != qErrNotReady) dataSeen = true;
  });
  if (dataSeen) state.SkipWithError("unexpected data on an idle line");
  qStream_Destroy(&stream);
  close(master);
}
BENCHMARK(BM_IdleSerialGet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Byte-stream costs: COBS throughput against a plain copy, and the CPU an idle TCP stream's
// reader uses over one second against a thread that only sleeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "device/common/cobs.h"
#include "device/common/qSocketStream.h"
#include "device/common/qStream.h"

namespace {

std::vector<uint8_t> sampleData(size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);  // about one zero byte in 256, as in real packets
  }
  return data;
}

constexpr size_t kChunk = 1 << 20;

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
  std::vector<uint8_t> out(cobs_encoded_max(kChunk));
  for (auto _ : state) benchmark::DoNotOptimize(cobs_encode(data.data(), kChunk, out.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_CobsEncode);

void BM_CobsDecode(benchmark::State& state) {
  auto data = sampleData(kChunk);
  std::vector<uint8_t> encoded(cobs_encoded_max(kChunk));
  size_t n = cobs_encode(data.data(), kChunk, encoded.data());
  std::vector<uint8_t> out(n);
  for (auto _ : state) benchmark::DoNotOptimize(cobs_decode(encoded.data(), n, out.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_CobsDecode);

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs body for one wall-clock second and reports the process CPU time it took.
template <typename Body>
void reportCpuOverOneSecond(benchmark::State& state, Body body) {
  for (auto _ : state) {
    double cpu0 = processCpuMs();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int64_t calls = 0;
    while (std::chrono::steady_clock::now() < end) {
      body();
      ++calls;
    }
    state.counters["cpu_ms_per_s"] = processCpuMs() - cpu0;
    state.counters["calls"] = static_cast<double>(calls);
  }
}

void BM_IdleSleepBaseline(benchmark::State& state) {
  reportCpuOverOneSecond(state, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}
BENCHMARK(BM_IdleSleepBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleSocketGet(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback listener");
    close(listener);
    return;
  }
  qStream* stream = nullptr;
  if (qStream_CreateSocket(htonl(INADDR_LOOPBACK), ntohs(addr.sin_port), &stream) != qErrNone) {
    state.SkipWithError("no connection");
    close(listener);
    return;
  }
  int peer = accept(listener, nullptr, nullptr);
  bool dataSeen = false;
  reportCpuOverOneSecond(state, [&] {
    uint8_t byte = 0;
    if (qStream_Read(stream, &byte, 1) != qErrNotReady) dataSeen = true;
  });
  if (dataSeen) state.SkipWithError("unexpected data on an idle stream");
  qStream_Destroy(&stream);
  close(peer);
  close(listener);
}
BENCHMARK(BM_IdleSocketGet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Loading an image over the serial download protocol into the simulated boot ROM with the line
// paced at 115200 baud, against the same bytes written raw through the same paced line and
// against the line-rate bound (every byte on the line at 10 bits).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "recovery/SDPLoader.h"
#include "recovery/SDPReply.h"
#include "recovery/Serial_SDPLoader.h"
#include "sim/sdp/SdpSim.h"

namespace {

constexpr uint32_t kBaud = 115200;
// Status probe and answer, WRITE_FILE command, final answer: the bytes besides the image.
constexpr size_t kProtocolBytes = 16 + 8 + 16 + 8;

double LineSeconds(size_t bytes) { return double(bytes) * 10.0 / kBaud; }

sdpsim::SdpConfig PacedConfig() {
  sdpsim::SdpConfig cfg;
  cfg.pace = true;
  cfg.baudRate = kBaud;
  return cfg;
}

void BM_SdpSerialLoad(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::vector<uint8_t> image(size, 0x5A);
  sdpsim::SdpSim sim(PacedConfig());
  if (sim.start({true, false}) != qErrNone) {
    state.SkipWithError("simulator did not start");
    return;
  }
  const std::string pty = sim.ptyName();
  SDPLoader loader;
  loader.setLoader(std::make_unique<Serial_SDPLoader>(pty.c_str(), 0));
  if (loader.init() != 0) {
    state.SkipWithError("serial line did not open");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (loader.writeLoader(image, 0x20200000) != 0) {
      state.SkipWithError("load failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double perLoad = seconds / double(state.iterations());
  state.counters["seconds"] = perLoad;
  state.counters["line_bound_s"] = LineSeconds(size + kProtocolBytes);
  state.counters["ratio_line_bound"] = perLoad / LineSeconds(size + kProtocolBytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The same number of bytes written raw into the paced line until the simulator has taken them.
void BM_RawPacedLine(benchmark::State& state) {
  const size_t size = size_t(state.range(0)) + kProtocolBytes;
  sdpsim::SdpSim sim(PacedConfig());
  if (sim.start({true, false}) != qErrNone) {
    state.SkipWithError("simulator did not start");
    return;
  }
  int fd = open(sim.ptyName().c_str(), O_RDWR | O_NOCTTY);
  // One long WRITE_FILE first, so the ROM takes every timed byte as data and answers nothing.
  sdp::Command cmd;
  cmd.type = sdp::kCmdWriteFile;
  cmd.address = 0x20200000;
  cmd.format = 0x20;
  cmd.count = uint32_t(size * size_t(state.max_iterations) + 1);
  const std::vector<uint8_t> command = sdp::encodeCommand(cmd);
  if (write(fd, command.data(), command.size()) != ssize_t(command.size())) {
    state.SkipWithError("command not written");
    return;
  }
  std::vector<uint8_t> bytes(size, 0x5A);
  double seconds = 0;
  uint64_t expected = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    expected += size + (expected == 0 ? command.size() : 0);
    sim.waitFor([&](const sdpsim::SdpCounters& c) { return c.serialBytesIn >= expected; }, 60000);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  close(fd);
  const double perRun = seconds / double(state.iterations());
  state.counters["seconds"] = perRun;
  state.counters["ratio_line_bound"] = perRun / LineSeconds(size);
}

BENCHMARK(BM_SdpSerialLoad)->Arg(32 * 1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawPacedLine)->Arg(32 * 1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// SystemClass get round trip (the serial number) against the module simulator on loopback TCP:
//   RawSimulator  the request and reply bytes over a plain socket (baseline);
//   Direct        SystemClass::getSerialNumber over the device link itself (sharing off);
//   Shared        the same through a sharing server in front of the device link (the default
//                 configuration), when the library has the server.
// BM_SystemGet_Interleaved alternates them in rounds and reports each one's microseconds per
// get (us_raw, us_direct, us_shared) and the ratios direct_per_raw, shared_per_raw and
// shared_per_direct, so that the ratios hold on a machine whose load changes during the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "LinkBenchSupport.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "support/device/LoopbackListener.h"

namespace {

using Clock = std::chrono::steady_clock;
using Quorvan::Corvantis::Module;
using Quorvan::Corvantis::qEtherConfig;
using Quorvan::Corvantis::SystemClass;

constexpr int kRound = 200;  // gets per method per round

// Get of option 9 (serial number) from address 2, and the 9-byte reply.
const uint8_t kRequest[] = {linkbench::kAddress, 3, 3, 0x49, 0x20};
constexpr size_t kReplyWire = 9;

struct Target {
  std::unique_ptr<modsim::ModuleSim> sim;
  std::unique_ptr<Module> module;
  SystemClass system;

  bool open(bool shared) {
    sim = linkbench::startSimulator();
    if (!sim) return false;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = linkbench::kSerial;
    spec.ipAddress = testsupport::loopbackAddress();
    spec.ipPort = sim->tcpPort();
    module.reset(new Module(linkbench::kAddress, false, 0));
    qEtherConfig config;
    config.enabled = shared;
    module->setConfig(config);
    if (module->connectFromSpec(spec) != qErrNone) return false;
    system.init(module.get(), 0);
    return true;
  }
  bool get() {
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == qErrNone && serial == linkbench::kSerial;
  }
};

struct Raw {
  std::unique_ptr<modsim::ModuleSim> sim;
  int fd = -1;
  bool open() {
    sim = linkbench::startSimulator();
    fd = sim ? linkbench::connectLoopback(sim->tcpPort()) : -1;
    return fd >= 0 && sim->waitFor([](const modsim::Counters& c) { return c.connections > 0; }, 2000);
  }
  ~Raw() {
    if (fd >= 0) close(fd);
  }
  bool get() {
    uint8_t reply[kReplyWire];
    return linkbench::writeAll(fd, kRequest, sizeof kRequest) && linkbench::readAll(fd, reply, sizeof reply);
  }
};

template <typename Fn>
double timeRound(Fn fn, bool* ok) {
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kRound && *ok; ++i) *ok = fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRound;
}

void BM_SystemGet_Interleaved(benchmark::State& state) {
  Raw raw;
  Target direct, shared;
  if (!raw.open() || !direct.open(false)) {
    state.SkipWithError("no simulator");
    return;
  }
  bool haveShared = shared.open(true);
  double usRaw = 0, usDirect = 0, usShared = 0;
  int rounds = 0;
  bool ok = true;
  for (auto _ : state) {
    usRaw += timeRound([&] { return raw.get(); }, &ok);
    usDirect += timeRound([&] { return direct.get(); }, &ok);
    if (haveShared) usShared += timeRound([&] { return shared.get(); }, &ok);
    ++rounds;
    if (!ok) {
      state.SkipWithError("a get failed");
      return;
    }
  }
  usRaw /= rounds;
  usDirect /= rounds;
  state.counters["us_raw"] = usRaw;
  state.counters["us_direct"] = usDirect;
  state.counters["direct_per_raw"] = usDirect / usRaw;
  if (haveShared) {
    usShared /= rounds;
    state.counters["us_shared"] = usShared;
    state.counters["shared_per_raw"] = usShared / usRaw;
    state.counters["shared_per_direct"] = usShared / usDirect;
  }
}

BENCHMARK(BM_SystemGet_Interleaved)->UseRealTime()->Iterations(10);

}  // namespace

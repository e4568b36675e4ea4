// A firmware block of 256 KiB written over TCP through the upgrade protocol, in the standard
// mode (DATA packets of 26 bytes) and the fast mode (one UEI bytes transfer per piece), then the
// reboot and the verify (the module found again, reporting the image's build), against the
// protocol bound: the request/reply exchanges each mode needs times the UEI round trip measured
// first in the same run, plus the module's restart time. Pieces are the simulator's block size,
// 256 bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <vector>

#include "LinkBenchSupport.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "device/common/qTime.h"
#include "sim/module/SystemEntity.h"
#include "sim/module/UpgradeEntity.h"
#include "updater/FirmwareCheck.h"
#include "updater/UpdaterEntity.h"

using Quorvan::Corvantis::Module;

namespace {

constexpr uint32_t kImageBytes = 256 * 1024;
constexpr uint32_t kPiece = 256;
constexpr uint32_t kNewBuild = 1350;
// Exchanges of the verify: build, feature word and version reads.
constexpr double kVerifyExchanges = 3;

class Quiet : public Progress {
 public:
  void transferred(uint64_t, uint64_t) override {}
  void waiting(const char*) override {}
  void finished() override {}
  bool keepGoing() const override { return true; }
};

// The simulator on a loopback port, offering pooled packets as modules that take the fast mode do.
std::unique_ptr<modsim::ModuleSim> sStartModule() {
  modsim::ModuleConfig config;
  config.serialNumber = linkbench::kSerial;
  config.address = linkbench::kAddress;
  config.protocolFeatures = 0x80000000u;
  auto sim = std::make_unique<modsim::ModuleSim>(config);
  modsim::Transports t;
  t.tcp = true;
  if (sim->start(t) != qErrNone) return nullptr;
  return sim;
}

struct Rig {
  std::unique_ptr<modsim::ModuleSim> sim = sStartModule();
  Module module{linkbench::kAddress, false, 0};
  linkSpec spec{};

  bool connect() {
    Quorvan::Corvantis::qEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    spec.type = TCPIP;
    spec.serialNumber = linkbench::kSerial;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = sim->tcpPort();
    for (int attempt = 0; attempt < 50; ++attempt) {
      module.disconnect();
      if (module.connectFromSpec(spec) == qErrNone) return true;
      qTime_MSSleep(20);
    }
    return false;
  }
  // Loader mode with the loader running, as after the loader start of an update.
  bool enterLoader() {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (entity.LoaderInit() != qErrNone) return false;
    entity.LoaderStart();  // answered, then the module restarts into its loader
    qTime_MSSleep(50);
    return connect();
  }
};

// An image that names its build, so the module reboots into it.
std::vector<uint8_t> sPayload() {
  std::vector<uint8_t> p(4 + kImageBytes);
  p[1] = 0x01;  // load address 0x00010000
  for (size_t i = 4; i < p.size(); ++i) p[i] = uint8_t(i * 31 + 7);
  const std::vector<uint8_t> info = modsim::imageInfoRecord(std::to_string(kNewBuild), "2.11.4", "", "CV-Relay4");
  std::copy(info.begin(), info.end(), p.begin() + 4);
  return p;
}

void BM_UeiRoundTrip(benchmark::State& state) {
  Rig rig;
  if (!rig.sim || !rig.connect()) return state.SkipWithError("no module");
  Quorvan::Corvantis::SystemClass system;
  system.init(&rig.module, 0);
  uint32_t serial = 0;
  uint64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (system.getSerialNumber(&serial) != qErrNone) return state.SkipWithError("get failed");
    ++n;
  }
  double perCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(n);
  state.counters["rtt_us"] = perCall * 1e6;
  linkbench::setBaseline("uei_rtt", perCall);
}
BENCHMARK(BM_UeiRoundTrip)->MinTime(1.0);

void sTransfer(benchmark::State& state, bool fast) {
  Rig rig;
  if (!rig.sim || !rig.connect() || !rig.enterLoader()) return state.SkipWithError("no module");
  const std::vector<uint8_t> payload = sPayload();
  UpdaterEntity entity;
  entity.init(&rig.module, 0, true, false);
  if (fast && (entity.CheckUEIDataSupport() != qErrNone || entity.CheckPooledPacketsSupport() != qErrNone))
    return state.SkipWithError("no UEI transfers");
  const uint32_t pieces = kImageBytes / kPiece;
  const uint32_t perPiece = fast ? 3 : (kPiece + UpdaterEntity::kDataBytes - 1) / UpdaterEntity::kDataBytes + 2;
  const double exchanges = 1.0 + double(pieces) * perPiece;  // PREPARE, then DATA.../UEI, SUM, WRITE per piece
  // Only the place the module was reached: no discovery traffic.
  Quorvan::Corvantis::ModuleWait wait;
  wait.deadlineMs = 15000;
  wait.usb = false;
  wait.tcpip = false;
  Quiet quiet;
  entity.setProgress(&quiet);
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    uint16_t blockSize = 0;
    if (entity.TransferPrepare(payload.data(), uint32_t(payload.size()), 0, blockSize) != qErrNone ||
        entity.FirmwareTransfer(payload.data(), uint32_t(payload.size()), blockSize) != qErrNone)
      return state.SkipWithError("transfer failed");
    entity.LoaderReboot();
    ReportedFirmware seen;
    bool answered = false;
    if (AwaitFirmware(rig.module, linkbench::kSerial, wait, false, quiet, seen, answered) != qErrNone ||
        seen.build != kNewBuild)
      return state.SkipWithError("the module did not come back with the new build");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += s;
    state.SetIterationTime(s);
    state.PauseTiming();
    const bool again = rig.enterLoader() && (!fast || (entity.CheckUEIDataSupport() == qErrNone &&
                                                       entity.CheckPooledPacketsSupport() == qErrNone));
    state.ResumeTiming();
    if (!again) return state.SkipWithError("no loader again");
  }
  const double perTransfer = seconds / double(state.iterations());
  state.counters["exchanges"] = exchanges + kVerifyExchanges;
  const double rtt = linkbench::baseline("uei_rtt");
  const double restart = modsim::kRestartDownMs / 1000.0;
  if (rtt > 0) state.counters["ratio_to_bound"] = perTransfer / ((exchanges + kVerifyExchanges) * rtt + restart);
  linkbench::setBaseline(fast ? "fast" : "standard", perTransfer);
  if (fast && linkbench::baseline("standard") > 0) state.counters["speedup"] = linkbench::baseline("standard") / perTransfer;
}

void BM_Update256K_Standard(benchmark::State& state) { sTransfer(state, false); }
void BM_Update256K_Fast(benchmark::State& state) { sTransfer(state, true); }
BENCHMARK(BM_Update256K_Standard)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update256K_Fast)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

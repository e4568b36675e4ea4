// Updater -D over the emulated USB bus with 8 modules (each fed by an in-process module
// simulator): the program's own CPU time (user + system of the child, from wait4), against the
// same run's baseline of the program doing nothing (--help). Wall time is reported too; on the
// emulated bus it is dominated by the emulation's reap hold. Runs under umockdev-wrapper
// (bench/run-usb-discovery.sh).
//
// The floor that the emulation puts under any program on this bus is measured in the same run
// with usb_floor_probe: libusb start-up and the device list, the same with the open and
// serial-number string of every module (what discovery needs at least), and one bulk read that
// waits 1 s for a silent module (while a read waits, libusb's event handling goes round the
// emulated device's reap hold: CPU per second of waiting).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "sim/module/ModuleSim.h"
#include "usb/support/SimulatedDevice.h"

namespace {

constexpr int kModules = 8;

std::string sBuildDir() {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  return dir != nullptr ? dir : "build";
}

std::string sUpdater() { return sBuildDir() + "/Updater"; }
std::string sProbe() { return sBuildDir() + "/bench/usb_floor_probe"; }

struct Bus {
  usbbed::Testbed bed;
  std::vector<std::unique_ptr<modsim::ModuleSim>> modules;
  Bus() {
    for (int i = 0; i < kModules; ++i) {
      modsim::ModuleConfig c;
      c.serialNumber = 0x5A9E0100u + uint32_t(i);
      c.model = 6;
      modules.push_back(std::make_unique<modsim::ModuleSim>(c));
      usbbed::DeviceSpec spec;
      spec.productId = 6;
      usbbed::addSimulated(bed, *modules.back(), spec);
    }
  }
  ~Bus() {
    for (auto& m : modules) m->stop();
  }
};

double gBaselineCpu = 0;
double gSerialsCpu = 0;
double gSerialsWall = 0;

// Runs args iterations times and sets the counters; the mean CPU seconds and wall seconds.
bool sMeasure(benchmark::State& state, const std::vector<std::string>& args, double* cpuOut,
              double* wallOut) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const ChildRun run = RunChild(args);
    if (run.exitCode != 0) {
      state.SkipWithError((args[0] + " " + args[1] + " failed").c_str());
      return false;
    }
    cpu += run.cpuSeconds;
    wall += run.seconds;
  }
  *cpuOut = cpu / double(state.iterations());
  *wallOut = wall / double(state.iterations());
  state.counters["cpu_ms"] = *cpuOut * 1e3;
  state.counters["wall_ms"] = *wallOut * 1e3;
  return true;
}

void BM_UpdaterHelp(benchmark::State& state) {
  double wall = 0;
  sMeasure(state, {sUpdater(), "--help"}, &gBaselineCpu, &wall);
}
BENCHMARK(BM_UpdaterHelp)->Iterations(5)->Unit(benchmark::kMillisecond);

// Floor: libusb start-up and the device list of the 8 modules.
void BM_FloorDeviceList(benchmark::State& state) {
  if (!usbbed::available()) return state.SkipWithError("run under umockdev-wrapper");
  Bus bus;
  double cpu = 0, wall = 0;
  sMeasure(state, {sProbe(), "list"}, &cpu, &wall);
}
BENCHMARK(BM_FloorDeviceList)->Iterations(5)->Unit(benchmark::kMillisecond);

// Floor: the same with open, serial-number string and close of each module.
void BM_FloorSerials(benchmark::State& state) {
  if (!usbbed::available()) return state.SkipWithError("run under umockdev-wrapper");
  Bus bus;
  sMeasure(state, {sProbe(), "serials"}, &gSerialsCpu, &gSerialsWall);
}
BENCHMARK(BM_FloorSerials)->Iterations(5)->Unit(benchmark::kMillisecond);

// Floor: the same and one read that waits 1 s; the difference is the CPU of one second of a
// waiting read on the emulated bus.
void BM_FloorWaitingRead1s(benchmark::State& state) {
  if (!usbbed::available()) return state.SkipWithError("run under umockdev-wrapper");
  Bus bus;
  double cpu = 0, wall = 0;
  if (!sMeasure(state, {sProbe(), "wait", "1000"}, &cpu, &wall)) return;
  if (gSerialsCpu > 0) state.counters["cpu_ms_per_waiting_s"] = (cpu - gSerialsCpu) * 1e3;
}
BENCHMARK(BM_FloorWaitingRead1s)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_UpdaterDiscoverUsb8(benchmark::State& state) {
  if (!usbbed::available()) return state.SkipWithError("run under umockdev-wrapper");
  Bus bus;
  char home[] = "/tmp/usbdisc.XXXXXX";
  if (mkdtemp(home) == nullptr) return state.SkipWithError("no scratch directory");
  double perRun = 0, wall = 0;
  bool ok = sMeasure(state, {sUpdater(), "-i", std::string(home), "-D"}, &perRun, &wall);
  if (ok && gBaselineCpu > 0) {
    state.counters["cpu_ms_above_help"] = (perRun - gBaselineCpu) * 1e3;
    state.counters["ratio_cpu_to_help"] = perRun / gBaselineCpu;
  }
  if (ok && gSerialsCpu > 0) state.counters["ratio_cpu_to_serials"] = perRun / gSerialsCpu;
  std::string cmd = std::string("rm -rf ") + home;
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_UpdaterDiscoverUsb8)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

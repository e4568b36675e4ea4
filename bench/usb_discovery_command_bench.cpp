// Updater -D over the emulated USB bus with 8 modules (each fed by an in-process module
// simulator): the program's own CPU time (user + system of the child, from wait4), against the
// same run's baseline of the program doing nothing (--help). Wall time is reported too; on the
// emulated bus it is dominated by the emulation's reap hold. Runs under umockdev-wrapper
// (bench/run-usb-discovery.sh).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/module/ModuleSim.h"
#include "usb/support/UsbTestbed.h"

extern char** environ;

namespace {

constexpr int kModules = 8;

std::string sUpdater() {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/Updater";
}

struct Bus {
  usbbed::Testbed bed;
  std::vector<std::unique_ptr<modsim::ModuleSim>> modules;
  Bus() {
    for (int i = 0; i < kModules; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      modsim::ModuleConfig c;
      c.serialNumber = 0x5A9E0100u + uint32_t(i);
      c.model = 6;
      auto sim = std::make_unique<modsim::ModuleSim>(c);
      modsim::Transports t;
      t.streamFd = pair[1];
      sim->start(t);
      usbbed::DeviceSpec spec;
      char serial[16];
      std::snprintf(serial, sizeof serial, "%08X", c.serialNumber);
      spec.serial = serial;
      spec.productId = 6;
      spec.moduleFd = pair[0];
      bed.add(spec);
      modules.push_back(std::move(sim));
    }
  }
  ~Bus() {
    for (auto& m : modules) m->stop();
  }
};

// Runs the program with its output discarded; the child's CPU seconds, or -1.
double sRun(const std::vector<std::string>& args, double* wall) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double gBaselineCpu = 0;

void BM_UpdaterHelp(benchmark::State& state) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double w = 0;
    double c = sRun({sUpdater(), "--help"}, &w);
    if (c < 0) return state.SkipWithError("Updater --help failed");
    cpu += c;
    wall += w;
  }
  gBaselineCpu = cpu / double(state.iterations());
  state.counters["cpu_ms"] = gBaselineCpu * 1e3;
  state.counters["wall_ms"] = wall / double(state.iterations()) * 1e3;
}
BENCHMARK(BM_UpdaterHelp)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_UpdaterDiscoverUsb8(benchmark::State& state) {
  if (!usbbed::available()) return state.SkipWithError("run under umockdev-wrapper");
  Bus bus;
  char home[] = "/tmp/usbdisc.XXXXXX";
  if (mkdtemp(home) == nullptr) return state.SkipWithError("no scratch directory");
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double w = 0;
    double c = sRun({sUpdater(), "-i", std::string(home), "-D"}, &w);
    if (c < 0) return state.SkipWithError("Updater -D failed");
    cpu += c;
    wall += w;
  }
  const double perRun = cpu / double(state.iterations());
  state.counters["cpu_ms"] = perRun * 1e3;
  state.counters["wall_ms"] = wall / double(state.iterations()) * 1e3;
  if (gBaselineCpu > 0) {
    state.counters["cpu_ms_above_help"] = (perRun - gBaselineCpu) * 1e3;
    state.counters["ratio_cpu_to_help"] = perRun / gBaselineCpu;
  }
  std::string cmd = std::string("rm -rf ") + home;
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_UpdaterDiscoverUsb8)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

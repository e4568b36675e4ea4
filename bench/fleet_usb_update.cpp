// An update of 8 simulated modules on the emulated USB bus in one run of the Updater program
// against one module's update in the same run (256 KiB image, default mode), with the Updater's
// CPU time. Runs under umockdev-wrapper (bench/run-usb-fleet.sh); the Updater is its child on the
// same emulated bus. Restarts keep the devices on the bus (with several devices the emulated bus
// does not bring an unplugged device back reliably), so the link never drops and the Updater's
// reboot wait is set to its shortest bound. A failed run shows the end of the Updater's errors.
// Beside them, the floor of the emulated bus: every module updated at once by its own Updater
// process (each with its own USB context and store).
// Usage: fleet_usb_update_bench UPDATER [MODULES] [RUNS] [IMAGE_KIB]
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildRun.h"
#include "FleetBench.h"
#include "sim/module/ModuleSim.h"
#include "support/ScratchDir.h"
#include "support/UpgradeBird.h"
#include "support/device/FileText.h"
#include "usb/support/SimulatedDevice.h"

namespace {

constexpr uint32_t kFirst = 0x5A9F0101;

}  // namespace

int main(int argc, char** argv) {
  FleetArgs args;
  if (!ParseFleetArgs(argc, argv, 8, args)) return 2;
  if (!usbbed::available()) {
    fprintf(stderr, "run under umockdev-wrapper (bench/run-usb-fleet.sh)\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  setenv("UPDATER_REBOOT_WAIT_SECONDS", "1", 0);
  const std::string& updater = args.updater;
  const size_t count = args.modules;
  const int runs = args.runs;
  const ScratchDir work("fleet_usb_bench");
  UpgradeBirdOptions o;
  o.serialNumber = kFirst;
  o.imageSize = args.imageSize;
  const UpgradeBird bird = MakeUpgradeBird(work / "fleet.bird", o);

  int status = 0;
  {
    usbbed::Testbed bed;
    std::vector<std::unique_ptr<modsim::ModuleSim>> modules;
    std::string list;
    for (size_t i = 0; i < count; ++i) {
      const modsim::ModuleConfig c = FleetModule(kFirst, i);
      modules.push_back(std::make_unique<modsim::ModuleSim>(c));
      usbbed::DeviceSpec spec;
      spec.productId = c.model;
      bool started = false;
      usbbed::addSimulated(bed, *modules.back(), spec, &started);
      if (!started) return 1;
      list += (i ? "," : "") + Hex(c.serialNumber);
    }

    printf("%zu modules on the emulated USB bus, %u KiB image, median of %d runs\n", count,
           unsigned(o.imageSize / 1024), runs);
    FleetFigures::printHeading(nullptr, "apart [s]");
    FleetFigures figures;
    const std::string errors = work / "errors.txt";
    for (int r = 0; r < runs; ++r) {
      const std::vector<std::string> common = {updater, "-i", work / "store", "-u", "http://127.0.0.1:9/cgi/u",
                                               "-U", "-m", "1", "-f", bird.path};
      std::vector<std::string> single = common, many = common;
      single.insert(single.end(), {"-d", Hex(kFirst)});
      many.insert(many.end(), {"-d", list, "--jobs", std::to_string(count)});
      ChildRun one, fleet;
      for (auto* run : {&single, &many}) {
        const ChildRun c = RunChild(*run, errors);
        if (c.exitCode != 0) {
          fprintf(stderr, "run %d (%s): exit %d\n", r, run == &single ? "one" : "fleet", c.exitCode);
          const std::string tail = "tail -n 15 " + errors + " >&2";
          if (system(tail.c_str()) != 0) fprintf(stderr, "(no errors written)\n");
          status = 1;
        }
        (run == &single ? one : fleet) = c;
      }
      std::vector<ChildRun> each(count);
      std::vector<std::thread> threads;
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
          std::vector<std::string> alone = common;
          alone[2] = work / ("store-" + std::to_string(i));
          alone.insert(alone.end(), {"-d", Hex(kFirst + uint32_t(i))});
          each[i] = RunChild(alone);
        });
      }
      for (auto& t : threads) t.join();
      const double apart = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (const ChildRun& c : each) {
        if (c.exitCode != 0) {
          fprintf(stderr, "run %d (apart): exit %d\n", r, c.exitCode);
          status = 1;
        }
      }
      printf("  run %d: one %.2f s (cpu %.2f s), fleet %.2f s (cpu %.2f s), apart %.2f s\n", r, one.seconds,
             one.cpuSeconds, fleet.seconds, fleet.cpuSeconds, apart);
      figures.add(one, fleet);
      figures.addApart(apart);
    }
    figures.printRow();
    for (auto& sim : modules) sim->stop();
  }
  return status;
}

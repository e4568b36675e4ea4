// An update of 8 simulated modules on the emulated USB bus in one run of the Updater program
// against one module's update in the same run (256 KiB image, default mode), with the Updater's
// CPU time. Runs under umockdev-wrapper (bench/run-usb-fleet.sh); the Updater is its child on the
// same emulated bus. Restarts keep the devices on the bus (with several devices the emulated bus
// does not bring an unplugged device back reliably), so the link never drops and the Updater's
// reboot wait is set to its shortest bound. A failed run shows the end of the Updater's errors.
// Usage: fleet_usb_update_bench UPDATER [MODULES] [RUNS] [IMAGE_KIB]
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "sim/module/ModuleSim.h"
#include "support/UpgradeBird.h"
#include "usb/support/UsbTestbed.h"

namespace {

constexpr uint32_t kFirst = 0x5A9F0101;

std::string Hex(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

struct UsbModule {
  usbbed::Device* device = nullptr;
  std::unique_ptr<modsim::ModuleSim> sim;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s UPDATER [MODULES] [RUNS] [IMAGE_KIB]\n", argv[0]);
    return 2;
  }
  if (!usbbed::available()) {
    fprintf(stderr, "run under umockdev-wrapper (bench/run-usb-fleet.sh)\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  setenv("UPDATER_REBOOT_WAIT_SECONDS", "1", 0);
  const std::string updater = argv[1];
  const size_t count = argc > 2 ? size_t(atoi(argv[2])) : 8;
  const int runs = argc > 3 ? atoi(argv[3]) : 3;
  char dir[] = "/tmp/fleet_usb_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string work = dir;
  UpgradeBirdOptions o;
  o.serialNumber = kFirst;
  o.imageSize = size_t(argc > 4 ? atoi(argv[4]) : 256) * 1024;
  const UpgradeBird bird = MakeUpgradeBird(work + "/fleet.bird", o);

  int status = 0;
  {
    usbbed::Testbed bed;
    std::deque<UsbModule> modules;
    std::string list;
    for (size_t i = 0; i < count; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
      modules.emplace_back();
      UsbModule& m = modules.back();
      modsim::ModuleConfig c;
      c.serialNumber = kFirst + uint32_t(i);
      c.model = 6;
      c.build = 1200;
      c.version = modsim::packVersion(2, 10, 4);
      c.protocolFeatures = 0x80000000u;
      m.sim = std::make_unique<modsim::ModuleSim>(c);
      modsim::Transports t;
      t.streamFd = pair[1];
      if (m.sim->start(t) != qErrNone) return 1;
      usbbed::DeviceSpec spec;
      spec.serial = Hex(c.serialNumber);
      spec.productId = c.model;
      spec.moduleFd = pair[0];
      m.device = &bed.add(spec);
      list += (i ? "," : "") + Hex(c.serialNumber);
    }

    printf("%zu modules on the emulated USB bus, %u KiB image, median of %d runs\n", count,
           unsigned(o.imageSize / 1024), runs);
    printf("%10s %10s %7s %12s %12s\n", "one [s]", "fleet [s]", "ratio", "cpu one [s]", "cpu fleet [s]");
    std::vector<double> one, fleet, cpuOne, cpuFleet;
    const std::string errors = work + "/errors.txt";
    for (int r = 0; r < runs; ++r) {
      const std::vector<std::string> common = {updater, "-i", work + "/store", "-u", "http://127.0.0.1:9/cgi/u",
                                               "-U", "-m", "1", "-f", bird.path};
      std::vector<std::string> single = common, many = common;
      single.insert(single.end(), {"-d", Hex(kFirst)});
      many.insert(many.end(), {"-d", list, "--jobs", std::to_string(count)});
      for (auto* run : {&single, &many}) {
        const ChildRun c = RunChild(*run, errors);
        if (c.exitCode != 0) {
          fprintf(stderr, "run %d (%s): exit %d\n", r, run == &single ? "one" : "fleet", c.exitCode);
          const std::string tail = "tail -n 15 " + errors + " >&2";
          if (system(tail.c_str()) != 0) fprintf(stderr, "(no errors written)\n");
          status = 1;
        }
        (run == &single ? one : fleet).push_back(c.seconds);
        (run == &single ? cpuOne : cpuFleet).push_back(c.cpuSeconds);
      }
      printf("  run %d: one %.2f s (cpu %.2f s), fleet %.2f s (cpu %.2f s)\n", r, one.back(), cpuOne.back(),
             fleet.back(), cpuFleet.back());
    }
    printf("%10.2f %10.2f %6.2fx %12.2f %12.2f\n", Median(one), Median(fleet), Median(fleet) / Median(one),
           Median(cpuOne), Median(cpuFleet));
    for (auto& m : modules) m.sim->stop();
  }
  const std::string rm = "rm -rf " + work;
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", work.c_str());
  return status;
}

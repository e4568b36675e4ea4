// An update of 16 simulated modules over TCP/IP in one run of the Updater program against one
// module's update, measured in the same run: the canary and one parallel round would take twice
// the single update, so the goal is at most 2.5x. 256 KiB image unless given, default (UEI bytes) and
// standard (DATA packets) mode; the Updater's CPU time of each run. Needs root: the program runs
// in a "host" network namespace, the simulators answer discovery in a "module" one.
// Usage: fleet_update_bench UPDATER [MODULES] [RUNS] [IMAGE_KIB]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "FleetBench.h"
#include "sim/module/ModuleSim.h"
#include "support/ScratchDir.h"
#include "support/UpgradeBird.h"
#include "support/device/FileText.h"
#include "support/device/NamespacedModule.h"
#include "support/device/NetNamespaces.h"

using testsupport::NamespacePair;

namespace {

constexpr uint32_t kFirst = 0x5A9F0001;

}  // namespace

int main(int argc, char** argv) {
  FleetArgs args;
  if (!ParseFleetArgs(argc, argv, 16, args)) return 2;
  const std::string& updater = args.updater;
  const size_t modules = args.modules;
  const int runs = args.runs;
  NamespacePair net;
  if (!net.ok()) {
    fprintf(stderr, "no network namespaces: %s\n", net.error().c_str());
    return 1;
  }
  const ScratchDir work("fleet_bench");
  UpgradeBirdOptions o;
  o.serialNumber = kFirst;
  o.imageSize = args.imageSize;
  const UpgradeBird bird = MakeUpgradeBird(work / "fleet.bird", o);

  std::vector<std::unique_ptr<modsim::ModuleSim>> sims;
  std::string list;
  for (size_t i = 0; i < modules; ++i) {
    const modsim::ModuleConfig c = FleetModule(kFirst, i);
    sims.push_back(std::make_unique<modsim::ModuleSim>(c));
    if (testsupport::StartInModuleNamespace(*sims.back(), net) != qErrNone) {
      fprintf(stderr, "simulator %zu did not start\n", i);
      return 1;
    }
    list += (i ? "," : "") + Hex(c.serialNumber);
  }

  printf("%zu modules over TCP/IP, %u KiB image, median of %d runs\n", modules, unsigned(o.imageSize / 1024), runs);
  FleetFigures::printHeading("mode");
  int status = 0;
  for (const char* mode : {"1", "0"}) {
    FleetFigures figures;
    for (int r = 0; r < runs; ++r) {
      const std::string store = work / "store";
      const std::vector<std::string> common = {updater, "-i", store, "-u", "http://127.0.0.1:9/cgi/u",
                                               "-U", "-m", mode, "-t", "TCPIP", "-f", bird.path};
      std::vector<std::string> single = common, many = common;
      single.insert(single.end(), {"-d", Hex(kFirst)});
      many.insert(many.end(), {"-d", list});
      ChildRun a, b;
      NamespacePair::runIn(net.host(), [&] {
        a = RunChild(single);
        b = RunChild(many);
      });
      if (a.exitCode != 0 || b.exitCode != 0) {
        fprintf(stderr, "mode %s run %d: exit %d / %d\n", mode, r, a.exitCode, b.exitCode);
        status = 1;
      }
      figures.add(a, b);
    }
    figures.printRow(mode[0] == '1' ? "default" : "standard");
  }
  for (auto& sim : sims) sim->stop();
  return status;
}

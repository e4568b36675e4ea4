// -U and -D for many modules in one run over TCP/IP: the Updater program in a "host" network
// namespace, several module simulators in a "module" one. The canary goes first and alone; a
// failure stops the run there, and after it only the failing module; --jobs 1 updates one
// after another; Ctrl+C stops every job; --json prints one document a JSON parser reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/module/ModuleSim.h"
#include "sim/module/UpgradeEntity.h"
#include "support/ScratchDir.h"
#include "support/SimUpgrade.h"
#include "support/UpdaterCommand.h"
#include "support/UpgradeBird.h"
#include "support/device/FileText.h"
#include "support/device/NamespacedModule.h"
#include "support/device/NetNamespaces.h"
#include "support/device/Subprocess.h"
#include "support/device/WaitUntil.h"

using modsim::ModuleConfig;
using modsim::ModuleSim;
using modsim::UpgradeFaults;
using modsim::UpgradeRecord;
using nlohmann::json;
using testsupport::NamespacePair;

namespace {

// The modules' serials are consecutive from this one: 5A9E0011 to 5A9E0014.
constexpr uint32_t kFirst = 0x5A9E0011;
constexpr size_t kModules = 4;

// SetUp skips the test where network namespaces cannot be made. Each test starts its own
// simulators with startModules.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NamespacePair>();
    if (!net_->ok()) GTEST_SKIP() << "no network namespaces: " << net_->error();
    UpgradeBirdOptions o;
    o.serialNumber = kFirst;  // the serial-number places get each module's own number
    useBird(o);
  }
  void TearDown() override {
    for (auto& sim : sims_) sim->stop();
  }

  // kModules simulators, the faults of module i from faults (when there).
  void startModules(const std::vector<UpgradeFaults>& faults = {}, uint32_t replyDelayMs = 0) {
    // Any earlier simulators are stopped first, so a test may call this more than once, as the
    // per-pass loop below does.
    for (auto& sim : sims_) sim->stop();
    sims_.clear();
    for (size_t i = 0; i < kModules; ++i) {
      ModuleConfig c;
      c.serialNumber = serial(i);
      c.model = 6;  // CV-Relay4
      c.build = 1200;
      c.version = modsim::packVersion(2, 10, 4);
      c.name = "Bench " + std::to_string(i);
      c.protocolFeatures = 0x80000000u;
      sims_.push_back(std::make_unique<ModuleSim>(c));
      ASSERT_EQ(testsupport::StartInModuleNamespace(*sims_.back(), *net_), qErrNone);
      // Modules past the end of faults run without faults. For example, {{}, {}, sums} faults only
      // module 2.
      if (i < faults.size())
        SetUpgradeFaults(*sims_.back(), faults[i]);
      // Every reply of the module is slowed by this many milliseconds.
      if (replyDelayMs != 0) sims_.back()->setReplyDelay(replyDelayMs);
    }
  }

  static uint32_t serial(size_t i) { return kFirst + uint32_t(i); }
  std::string list() const {
    std::string text;
    // Produces a comma-separated list with no trailing comma, e.g.
    // "5A9E0011,5A9E0012,5A9E0013,5A9E0014".
    for (size_t i = 0; i < kModules; ++i) text += (i ? "," : "") + Hex(serial(i));
    return text;
  }

  std::vector<std::string> base() const { return UpdaterCommand(store_); }
  ProcessResult updater(std::vector<std::string> args, std::vector<std::string> env = {}) {
    const std::vector<std::string> argv = UpdaterCommand(store_, args);
    // HOME is added after the caller's settings and points into the scratch directory.
    env.push_back("HOME=" + scratch_.path());
    ProcessResult r;
    // The program runs inside the host namespace. If entering it fails, the test fails and r keeps
    // its default value.
    EXPECT_TRUE(NamespacePair::runIn(net_->host(), [&] { r = RunProcess(argv, env, 300); }));
    return r;
  }

  UpgradeRecord record(size_t i) { return UpgradeRecordOf(*sims_[i]); }
  std::string transfer(size_t i) {
    // An empty result means no transfer was recorded for the module.
    return ModuleSettings(store_, Hex(serial(i))).GetString("LATEST_TRANSFER", "");
  }
  void useBird(const UpgradeBirdOptions& o) {
    bird_ = MakeUpgradeBird(scratch_ / "fleet.bird", o);
  }
  void expectUpdated(size_t i) {
    SCOPED_TRACE(Hex(serial(i)));
    // The module's flash must hold this serial's form of the image, with its own number in the
    // serial-number places.
    EXPECT_EQ(record(i).read(bird_.firmwareAddress, bird_.flashed.size()), FlashedImage(bird_.path, serial(i)));
    // 1350 is the bird's build; startModules gives each module 1200.
    EXPECT_EQ(sims_[i]->state().build, 1350u);
    EXPECT_EQ(transfer(i), bird_.path);
  }
  void expectUntouched(size_t i) {
    SCOPED_TRACE(Hex(serial(i)));
    // inits stays 0 only when no upgrade ever started on the module.
    EXPECT_EQ(record(i).inits, 0u) << "no upgrade began";
    EXPECT_EQ(sims_[i]->state().build, 1200u);
    EXPECT_EQ(transfer(i), "");
  }

  ScratchDir scratch_{"fleet_net"};
  std::string store_ = scratch_ / "store";
  UpgradeBird bird_;
  std::unique_ptr<NamespacePair> net_;
  std::vector<std::unique_ptr<ModuleSim>> sims_;
};

// The canary (the first module to start) finished before any other module started.
void ExpectCanaryFirst(const std::vector<std::string>& out, const std::vector<std::string>& serials) {
  // IndexOf gives npos for a missing line. npos is the largest size_t, so a module that never
  // started cannot become the canary.
  size_t canaryStart = std::string::npos;
  std::string canary;
  for (const std::string& s : serials) {
    const size_t at = IndexOf(out, "[" + s + "] find module");
    if (at < canaryStart) {
      canaryStart = at;
      canary = s;
    }
  }
  ASSERT_NE(canaryStart, std::string::npos);
  const size_t canaryDone = IndexOf(out, "[" + canary + "] updated");
  ASSERT_NE(canaryDone, std::string::npos);
  // Every other module's first line must come after the canary's "updated".
  for (const std::string& s : serials) {
    if (s == canary) continue;
    EXPECT_GT(IndexOf(out, "[" + s + "] find module"), canaryDone) << s << " started before the canary was done";
  }
}

TEST_F(Fleet, ListAndAllUpdateEveryModule) {
  std::vector<std::string> serials;
  for (size_t i = 0; i < kModules; ++i) serials.push_back(Hex(serial(i)));
  for (const std::string& which : {list(), std::string("all")}) {
    SCOPED_TRACE(which);
    // Each pass gets its own store, "store-5A9" for the list and "store-all" for "all", so the
    // second pass does not see the first one's settings.
    store_ = scratch_ / ("store-" + which.substr(0, 3));
    startModules();
    ProcessResult r = updater({"-U", "-t", "TCPIP", "-d", which, "-f", bird_.path});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto out = Lines(r.out);
    ExpectCanaryFirst(out, serials);
    const size_t summary = IndexOf(out, "Summary:");
    ASSERT_NE(summary, std::string::npos) << r.out;
    // The summary ends the output: one more line follows it, then one line per module.
    ASSERT_EQ(out.size(), summary + 2 + kModules) << r.out;
    for (size_t i = 0; i < kModules; ++i) {
      expectUpdated(i);
      EXPECT_NE(std::find_if(out.begin() + summary, out.end(),
                             [&](const std::string& l) {
                               // A module's summary line starts with four spaces and its serial,
                               // model and builds, and ends in "updated".
                               return l.rfind("    " + serials[i] + "  CV-Relay4      1200 -> 1350", 0) == 0 &&
                                      l.substr(l.size() - 7) == "updated";
                             }),
                out.end())
          << r.out;
    }
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

// The canary reboots into its old firmware: the run ends there; the others are not touched.
TEST_F(Fleet, CanaryFailureLeavesTheOthersUntouched) {
  UpgradeFaults old;
  // The canary reboots into its old build, so the check after the update fails.
  old.keepOldFirmware = true;
  startModules({old});
  ProcessResult r = updater({"-U", "-t", "TCPIP", "-d", list(), "-f", bird_.path, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The run stops at the canary, so no other module got even an init.
  for (size_t i = 1; i < kModules; ++i) expectUntouched(i);
  EXPECT_EQ(transfer(0), "");

  // parse throws if standard output holds anything besides the document.
  const json doc = json::parse(r.out);  // standard output holds the document alone
  EXPECT_EQ(doc["exit_code"], 1);
  ASSERT_EQ(doc["results"].size(), kModules);
  const json& canary = doc["results"][0];
  EXPECT_EQ(canary["serial"], Hex(serial(0)));
  EXPECT_EQ(canary["ok"], false);
  EXPECT_EQ(canary["state"], "failed");
  EXPECT_EQ(canary["error"], "Module [5A9E0011] reports build 1200 (2.10.4) after the update, expected build 1350 "
                             "(2.11.4)");
  EXPECT_EQ(canary["previous_build"], 1200);
  for (size_t i = 1; i < kModules; ++i) {
    EXPECT_EQ(doc["results"][i]["serial"], Hex(serial(i)));
    EXPECT_EQ(doc["results"][i]["ok"], false);
    // Modules the run never reached are still listed, each as "not started".
    EXPECT_EQ(doc["results"][i]["state"], "not started");
  }
  EXPECT_NE(r.err.find("[5A9E0011] Module [5A9E0011] reports build 1200"), std::string::npos) << r.err;
}

// A module failing after the canary fails alone: the others are updated, its settings record
// nothing, and its error is in the summary and in results[].
TEST_F(Fleet, OneFailingModuleAmongMany) {
  UpgradeFaults sums;
  sums.wrongSums = 1000;
  startModules({{}, {}, sums});
  ProcessResult r = updater({"-U", "-t", "TCPIP", "-d", list(), "-f", bird_.path, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // A failure after the canary does not stop the remaining modules.
  for (size_t i : {0, 1, 3}) expectUpdated(i);
  EXPECT_EQ(transfer(2), "");
  EXPECT_EQ(sims_[2]->state().build, 1200u);

  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["results"].size(), kModules);
  for (size_t i = 0; i < kModules; ++i) {
    const json& m = doc["results"][i];
    EXPECT_EQ(m["serial"], Hex(serial(i)));
    // Only module 2 has faults, so it is the only one with ok false.
    EXPECT_EQ(m["ok"], i != 2);
    EXPECT_TRUE(m["seconds"].is_number());
    if (i == 2) {
      EXPECT_EQ(m["error"], "Firmware update of module [5A9E0013] failed [29, qErrInvalidOption]");
      EXPECT_EQ(m["phase"], "loader") << "every sum is wrong, the loader's first";
    } else {
      EXPECT_TRUE(m["error"].is_null());
      EXPECT_EQ(m["build"], 1350);
      EXPECT_EQ(m["previous_build"], 1200);
    }
  }
  // The summary went to standard error with every message.
  EXPECT_NE(r.err.find("Firmware update of module [5A9E0013] failed [29, qErrInvalidOption]"), std::string::npos);
  EXPECT_NE(r.err.find("Summary:"), std::string::npos) << r.err;
}

TEST_F(Fleet, JobsOneUpdatesOneAfterAnother) {
  startModules();
  ProcessResult r = updater({"-U", "-t", "TCPIP", "-d", list(), "-f", bird_.path, "--jobs", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto out = Lines(r.out);
  for (size_t i = 0; i < kModules; ++i) {
    expectUpdated(i);
    if (i + 1 < kModules) {
      // With one job, each module's "updated" comes before the next module's "find module".
      const size_t done = IndexOf(out, "[" + Hex(serial(i)) + "] updated");
      const size_t next = IndexOf(out, "[" + Hex(serial(i + 1)) + "] find module");
      ASSERT_NE(done, std::string::npos) << r.out;
      EXPECT_LT(done, next) << r.out;
    }
  }
}

// Ctrl+C while every module takes its firmware: each job stops at its next safe point, each
// module's state is reported, nothing is recorded, exit 130; the same command then finishes.
TEST_F(Fleet, CtrlCStopsEveryJob) {
  UpgradeBirdOptions o;
  o.serialNumber = kFirst;
  o.imageSize = 26000;  // a thousand DATA packets: every module is still at it when the signal comes
  useBird(o);
  // The 10 ms reply delay keeps every transfer running long enough for the signal to arrive
  // mid-write.
  startModules({}, 10);
  std::vector<std::string> args = base();
  for (const char* a : {"-U", "-m", "0", "-t", "TCPIP", "-f"}) args.push_back(a);
  args.push_back(bird_.path);
  args.push_back("-d");
  args.push_back(list());
  {
    std::unique_ptr<ChildProcess> child;
    ASSERT_TRUE(NamespacePair::runIn(net_->host(), [&] {
      // Standard error goes to a file that is read once the child is gone.
      child = std::make_unique<ChildProcess>(args, std::vector<std::string>{"HOME=" + scratch_.path()},
                                             scratch_ / "ctrlc.err");
    }));
    // The canary is done and the others write their firmware.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          // Waits until each module after the canary has taken at least one write, with a 60000
          // limit.
          for (size_t i = 1; i < kModules; ++i)
            if (record(i).writeSizes.empty()) return false;
          return true;
        },
        60000));
    // 130 is the usual 128 plus SIGINT's number 2 for a program stopped by Ctrl+C.
    EXPECT_EQ(child->SignalAndExitStatus(SIGINT, 20000), 130);
  }
  // The block above has ended, so the child is gone and the file is complete.
  const std::string err = ReadFile(scratch_ / "ctrlc.err");
  for (size_t i = 1; i < kModules; ++i) {
    const std::string s = Hex(serial(i));
    EXPECT_NE(err.find("[" + s + "] Interrupted: module [" + s + "] is left in its loader; run the same command "
                       "again to finish"),
              std::string::npos)
        << err;
    EXPECT_EQ(transfer(i), "") << "nothing recorded for " << s;
  }
  // The reply delay is removed so the rerun finishes quickly.
  for (size_t i = 0; i < kModules; ++i) sims_[i]->setReplyDelay(0);
  // After the program path is erased, the next four entries are skipped as well. updater() then
  // puts its own UpdaterCommand prefix in front of the rest.
  args.erase(args.begin());
  ProcessResult again = updater({args.begin() + 4, args.end()});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  // The rerun finishes every module, including those left in their loader.
  for (size_t i = 0; i < kModules; ++i) expectUpdated(i);
}

TEST_F(Fleet, DiscoveryAsJson) {
  startModules();
  ProcessResult r = updater({"-D", "-t", "TCPIP", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The order of discovered modules is not fixed, so serials are collected and sorted before the
  // comparison.
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["modules"].size(), kModules) << r.out;
  std::vector<std::string> seen;
  for (const json& m : doc["modules"]) {
    seen.push_back(m["serial"]);
    EXPECT_EQ(m["model"], "CV-Relay4");
    EXPECT_EQ(m["version"], "2.10.4");
    EXPECT_EQ(m["build"], 1200);
    EXPECT_EQ(m["transport"], "TCPIP");
    // All simulators share the module namespace's one address.
    EXPECT_EQ(m["address"], NamespacePair::moduleText());
    EXPECT_EQ(m["state"], "running");
    EXPECT_TRUE(m["name"].get<std::string>().rfind("Bench ", 0) == 0);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"5A9E0011", "5A9E0012", "5A9E0013", "5A9E0014"}));
  // The human-readable list still goes out, but on standard error.
  EXPECT_NE(r.err.find("Discovered Devices: (TCPIP)"), std::string::npos) << "the list went to standard error";
}

}  // namespace

// -U for many modules in one run on the emulated USB bus: the Updater program as a child
// process (it inherits umockdev's preload and testbed), each emulated device fed by a module
// simulator in this process (restarts keep the device on the bus). The canary goes first and alone; its failure leaves the others
// untouched; a module failing after it fails alone; --jobs 1 updates one after another; Ctrl+C
// stops every job; the JSON document is read by a JSON parser.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <deque>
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
#include "support/SimulatedDevice.h"
#include "support/device/FileText.h"
#include "support/device/Subprocess.h"
#include "support/device/WaitUntil.h"

using modsim::ModuleConfig;
using modsim::ModuleSim;
using modsim::UpgradeFaults;
using modsim::UpgradeRecord;
using nlohmann::json;

namespace {

constexpr uint32_t kFirst = 0x5A9E0021;
constexpr size_t kModules = 3;

struct UsbModule {
  usbbed::Device* device = nullptr;
  std::unique_ptr<ModuleSim> sim;
};

class UsbFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!usbbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    UpgradeBirdOptions o;
    o.serialNumber = kFirst;
    bird_ = MakeUpgradeBird(scratch_ / "fleet.bird", o);
  }
  void TearDown() override {
    for (auto& m : modules_) m.sim->stop();  // before the bed goes
  }

  // kModules modules on the bus, the faults of module i from faults (when there).
  void addModules(const std::vector<UpgradeFaults>& faults = {}, uint32_t replyDelayMs = 0) {
    for (size_t i = 0; i < kModules; ++i) {
      modules_.emplace_back();
      UsbModule& m = modules_.back();
      ModuleConfig c;
      c.serialNumber = serial(i);
      c.model = 6;  // CV-Relay4
      c.build = 1200;
      c.version = modsim::packVersion(2, 10, 4);
      // A restart keeps the device on the bus: with several devices the emulated bus does not
      // bring a device back after an unplug reliably (tests/usb/update_usb_test has one module
      // leave and come back).
      m.sim = std::make_unique<ModuleSim>(c);
      usbbed::DeviceSpec spec;
      spec.productId = c.model;
      bool started = false;
      m.device = &usbbed::addSimulated(bed_, *m.sim, spec, &started);
      ASSERT_TRUE(started);
      if (i < faults.size()) SetUpgradeFaults(*m.sim, faults[i]);
      if (replyDelayMs != 0) m.sim->setReplyDelay(replyDelayMs);
    }
  }

  static uint32_t serial(size_t i) { return kFirst + uint32_t(i); }
  static std::string list() {
    std::string text;
    for (size_t i = 0; i < kModules; ++i) text += (i ? "," : "") + Hex(serial(i));
    return text;
  }
  std::vector<std::string> base() const { return UpdaterCommand(scratch_ / "store"); }
  // The devices stay on the bus across the restart, so a link never drops after the reboot:
  // the reboot wait ends at its bound, here the shortest.
  std::vector<std::string> env() const {
    return {"HOME=" + scratch_.path(), "UPDATER_REBOOT_WAIT_SECONDS=1"};
  }
  ProcessResult updater(const std::vector<std::string>& args) {
    return RunProcess(UpdaterCommand(scratch_ / "store", args), env(), 300);
  }

  UpgradeRecord record(size_t i) { return UpgradeRecordOf(*modules_[i].sim); }
  std::string transfer(size_t i) {
    return ModuleSettings(scratch_ / "store", Hex(serial(i))).GetString("LATEST_TRANSFER", "");
  }
  void expectUpdated(size_t i) {
    SCOPED_TRACE(Hex(serial(i)));
    EXPECT_EQ(record(i).read(bird_.firmwareAddress, bird_.flashed.size()), FlashedImage(bird_.path, serial(i)));
    EXPECT_EQ(modules_[i].sim->state().build, 1350u);
    EXPECT_EQ(transfer(i), bird_.path);
  }
  void expectUntouched(size_t i) {
    SCOPED_TRACE(Hex(serial(i)));
    EXPECT_EQ(record(i).inits, 0u);
    EXPECT_EQ(modules_[i].sim->state().build, 1200u);
    EXPECT_EQ(transfer(i), "");
  }

  ScratchDir scratch_{"fleet_usb"};
  UpgradeBird bird_;
  usbbed::Testbed bed_;
  std::deque<UsbModule> modules_;
};

TEST_F(UsbFleet, ListAndAllUpdateEveryModule) {
  addModules();
  for (const std::string& which : {list(), std::string("all")}) {
    SCOPED_TRACE(which);
    ProcessResult r = updater({"-U", "-d", which, "-f", bird_.path});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (size_t i = 0; i < kModules; ++i) expectUpdated(i);
    const auto out = Lines(r.out);
    const size_t summary = IndexOf(out, "Summary:");
    ASSERT_NE(summary, std::string::npos) << r.out;
    EXPECT_EQ(out.size(), summary + 2 + kModules) << r.out;
    // The next run starts from the old firmware again.
    for (auto& m : modules_) {
      m.sim->withCore([](modsim::ModuleCore& core) {
        core.state().build = 1200;
        core.state().version = modsim::packVersion(2, 10, 4);
        modsim::upgradeOf(core).record = UpgradeRecord();
      });
    }
    RemoveTree(scratch_ / "store");
  }
}

TEST_F(UsbFleet, CanaryFailureLeavesTheOthersUntouched) {
  UpgradeFaults old;
  old.keepOldFirmware = true;
  addModules({old});
  ProcessResult r = updater({"-U", "-d", list(), "-f", bird_.path, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  for (size_t i = 1; i < kModules; ++i) expectUntouched(i);
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["exit_code"], 1);
  ASSERT_EQ(doc["results"].size(), kModules);
  EXPECT_EQ(doc["results"][0]["state"], "failed");
  EXPECT_EQ(doc["results"][1]["state"], "not started");
  EXPECT_EQ(doc["results"][2]["state"], "not started");
}

TEST_F(UsbFleet, OneFailingModuleAmongMany) {
  UpgradeFaults sums;
  sums.wrongSums = 1000;
  addModules({{}, sums});
  ProcessResult r = updater({"-U", "-d", list(), "-f", bird_.path});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  expectUpdated(0);
  expectUpdated(2);
  EXPECT_EQ(transfer(1), "");
  EXPECT_NE(r.err.find("[5A9E0022] Firmware update of module [5A9E0022] failed [29, qErrInvalidOption]"),
            std::string::npos)
      << r.err;
}

TEST_F(UsbFleet, JobsOneUpdatesOneAfterAnother) {
  addModules();
  ProcessResult r = updater({"-U", "-d", list(), "-f", bird_.path, "--jobs", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto out = Lines(r.out);
  for (size_t i = 0; i < kModules; ++i) {
    expectUpdated(i);
    if (i + 1 < kModules) {
      EXPECT_LT(IndexOf(out, "[" + Hex(serial(i)) + "] updated"), IndexOf(out, "[" + Hex(serial(i + 1)) + "] find module"))
          << r.out;
    }
  }
}

TEST_F(UsbFleet, CtrlCStopsEveryJob) {
  UpgradeBirdOptions o;
  o.serialNumber = kFirst;
  o.imageSize = 26000;
  bird_ = MakeUpgradeBird(scratch_ / "fleet.bird", o);
  addModules({}, 10);
  std::vector<std::string> args = base();
  for (const std::string& a : {std::string("-U"), std::string("-m"), std::string("0"), std::string("-d"), list(),
                               std::string("-f"), bird_.path})
    args.push_back(a);
  {
    ChildProcess child(args, env(), scratch_ / "ctrlc.err");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          for (size_t i = 1; i < kModules; ++i)
            if (record(i).writeSizes.empty()) return false;
          return true;
        },
        60000));
    EXPECT_EQ(child.SignalAndExitStatus(SIGINT, 20000), 130);
  }
  const std::string err = ReadFile(scratch_ / "ctrlc.err");
  for (size_t i = 1; i < kModules; ++i) {
    const std::string s = Hex(serial(i));
    EXPECT_NE(err.find("[" + s + "] Interrupted: module [" + s + "] is left in its loader"), std::string::npos) << err;
    EXPECT_EQ(transfer(i), "");
  }
}

TEST_F(UsbFleet, DiscoveryAsJson) {
  addModules();
  ProcessResult r = updater({"-D", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["modules"].size(), kModules) << r.out;
  for (const json& m : doc["modules"]) {
    EXPECT_EQ(m["transport"], "USB");
    EXPECT_TRUE(m["address"].is_null());
    EXPECT_EQ(m["version"], "2.10.4");
    EXPECT_EQ(m["state"], "running");
  }
}

}  // namespace

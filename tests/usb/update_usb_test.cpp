// -D and -U over USB from end to end: the Updater program as a child process on the emulated
// bus (it inherits umockdev's preload and testbed), each emulated device fed by an in-process
// module simulator. A module that restarts leaves the bus and comes back, as on real hardware.
#include <gtest/gtest.h>

#include <signal.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/device/FileText.h"
#include "support/SimulatedDevice.h"
#include "sim/module/ModuleSim.h"
#include "sim/module/UpgradeEntity.h"
#include "support/CutPhase.h"
#include "support/ScratchDir.h"
#include "support/SimUpgrade.h"
#include "support/UpdaterCommand.h"
#include "support/UpgradeBird.h"
#include "support/device/Subprocess.h"
#include "support/device/WaitUntil.h"

using modsim::ModuleConfig;
using modsim::ModuleSim;
using modsim::UpgradeRecord;

namespace {

// One emulated USB module: a device on the bus whose bytes go to a module simulator.
struct UsbModule {
  // Null until add() assigns it after the simulator exists; the restart callback checks for null,
  // so a restart before then unplugs nothing.
  usbbed::Device* device = nullptr;
  std::unique_ptr<ModuleSim> sim;
};

class UsbModules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!usbbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so every simulator stops while its device
    // and the testbed still exist.
    for (auto& m : modules_) m.sim->stop();  // before the bed goes
  }

  UsbModule& add(uint32_t serial, uint8_t model, uint32_t build, uint32_t version, const std::string& name) {
    // A deque keeps references to its elements valid when more are added at the back, so the
    // returned reference and the pointer captured below stay good for later add() calls.
    modules_.emplace_back();
    UsbModule& m = modules_.back();
    ModuleConfig c;
    c.serialNumber = serial;
    c.model = model;
    c.build = build;
    c.version = version;
    c.name = name;
    // The callback captures where the device pointer lives, not its value, because the device is
    // created only after the simulator it wraps.
    usbbed::Device** device = &m.device;
    // A module restart takes its device off the bus for downMs and brings it back, so the Updater
    // sees it leave and return.
    c.onRestart = [device](uint32_t downMs) {
      if (*device != nullptr) (*device)->unplug(downMs);
    };
    m.sim = std::make_unique<ModuleSim>(c);
    usbbed::DeviceSpec spec;
    // The product id carries the model number, which discovery turns into the model name shown by
    // -D.
    spec.productId = model;
    bool started = false;
    // A device that failed to start is recorded as a test failure, but the module is still
    // returned so the test can go on.
    m.device = &usbbed::addSimulated(bed_, *m.sim, spec, &started);
    EXPECT_TRUE(started);
    return m;
  }

  // An empty store selects the fixture's own store directory, and HOME points into the scratch
  // directory.
  ProcessResult updater(const std::vector<std::string>& args, const std::string& store = std::string()) {
    return RunProcess(UpdaterCommand(store.empty() ? scratch_ / "store" : store, args), {"HOME=" + scratch_.path()},
                      120);
  }

  UpgradeRecord record(UsbModule& m) { return UpgradeRecordOf(*m.sim); }

  ScratchDir scratch_{"update_usb"};
  usbbed::Testbed bed_;
  std::deque<UsbModule> modules_;
};

TEST_F(UsbModules, DiscoveryListsEveryModule) {
  add(0x5A9E0001, 6, 1200, modsim::packVersion(2, 10, 4), "Left");
  add(0x5A9E0002, 10, 950, modsim::packVersion(1, 5, 2), "Right");
  add(0x5A9E0003, 12, 1300, modsim::packVersion(2, 11, 0), "Top");
  // The expected rows come in the reverse of the order the modules were added.
  ProcessResult r = updater({"-D"});  // listed in the bus's order
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = {
      "Searching for Corvantis devices",
      "Discovered Devices: (USB)",
      "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
      "    5A9E0003  02       00      CV-Servo       2.11.0 (      1300)         Top",
      "    5A9E0002  02       00      CV-Thermo2     1.5.2 (       950)         ",
      "    5A9E0001  02       00      CV-Relay4      2.10.4 (      1200)         Left",
  };
  const auto out = Lines(r.out);
  ASSERT_GE(out.size(), expected.size()) << r.out;
  // Only the trailing lines are compared, so any lines the Updater prints before the table do not
  // matter.
  EXPECT_EQ(std::vector<std::string>(out.end() - expected.size(), out.end()), expected) << r.out;
}

TEST_F(UsbModules, UpdateRestartsIntoTheLoaderAndTheNewFirmware) {
  // Both modes run in one test, each with its own module: mode "0" uses serial 0x5A9E0001 and mode
  // "1" uses 0x5A9E0002.
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    // Clearing destroys the previous iteration's module, whose simulator was already stopped at
    // the end of that iteration.
    modules_.clear();
    UsbModule& m = add(0x5A9E0001 + (mode[0] - '0'), 6, 1200, modsim::packVersion(2, 10, 4), "Left");
    UpgradeBirdOptions o;
    o.serialNumber = 0x5A9E0001 + (mode[0] - '0');
    const UpgradeBird b = MakeUpgradeBird(scratch_ / "usb.bird", o);
    const std::string serial = Hex(o.serialNumber);
    ProcessResult r = updater({"-U", "-m", mode, "-d", serial, "-f", b.path});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const UpgradeRecord rec = record(m);
    EXPECT_EQ(rec.read(b.firmwareAddress, b.flashed.size()), b.flashed);
    EXPECT_EQ(rec.loaderDataPackets, 4u);
    // Two restarts are expected, as the message says: first into the loader, then into the new
    // firmware.
    EXPECT_EQ(m.sim->counters().restarts, 2u) << "into the loader, then into the new firmware";
    EXPECT_EQ(m.sim->state().build, 1350u);
    // The Updater records the BIRD file it transferred under the module's settings in the store.
    EXPECT_EQ(ModuleSettings(scratch_ / "store", serial).GetString("LATEST_TRANSFER", ""), b.path);
    m.device->settle();
    m.sim->stop();
  }
}

TEST_F(UsbModules, DiscoveryMarksAModuleInItsLoader) {
  UsbModule& m = add(0x5A9E0001, 6, 1200, modsim::packVersion(2, 10, 4), "Left");
  add(0x5A9E0002, 10, 950, modsim::packVersion(1, 5, 2), "Right");
  // With the first module in its loader, -D shows "(loader)" where its version and build would be.
  EnterLoader(*m.sim);
  ProcessResult r = updater({"-D"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto out = Lines(r.out);
  ASSERT_GE(out.size(), 2u) << r.out;
  EXPECT_EQ(std::vector<std::string>(out.end() - 2, out.end()),
            (std::vector<std::string>{
                "    5A9E0002  02       00      CV-Thermo2     1.5.2 (       950)         ",
                "    5A9E0001  02       00      CV-Relay4      (loader)                    ",
            }))
      << r.out;
}

// The update cut off in each phase, by SIGINT or SIGKILL, while the module sits on the emulated
// bus (or is off it, restarting): the same command run at once completes and the module
// reports the new build.
class UsbUpdateCutOff : public UsbModules, public ::testing::WithParamInterface<CutPhase> {
 protected:
  bool reached(UsbModule& m) {
    // Polls until the module's upgrade record shows the phase this instance cuts in, giving up
    // after 30000.
    return testsupport::waitUntil([&] { return RecordShows(record(m), GetParam()); }, 30000);
  }
};

TEST_P(UsbUpdateCutOff, TheSameCommandFinishesTheUpdate) {
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    modules_.clear();
    // Each signal gets its own serial and, below, its own store, so the second run finds nothing
    // left by the first.
    const uint32_t serial = sig == SIGINT ? 0x5A9E0011 : 0x5A9E0012;
    const std::string serialText = Hex(serial);
    UsbModule& m = add(serial, 6, 1200, modsim::packVersion(2, 10, 4), "Left");
    m.sim->withCore([](modsim::ModuleCore& core) { modsim::upgradeOf(core).faults.returnLateMs = 1000; });
    // The slowdown and the late return keep the update in each phase long enough for reached() to
    // see it before the signal is sent.
    m.sim->setReplyDelay(10);  // slow enough to be caught in every phase
    UpgradeBirdOptions o;
    o.serialNumber = serial;
    o.loaderSize = 2600;  // a hundred DATA packets
    const UpgradeBird b = MakeUpgradeBird(scratch_ / "cut.bird", o);
    const std::vector<std::string> args = {"-U", "-m", "0", "-d", serialText, "-f", b.path};
    const std::string store = scratch_ / ("store" + std::to_string(sig));
    {
      // The child lives only in this block, so it is gone before its stderr file is read and the
      // command is run again.
      ChildProcess child(UpdaterCommand(store, args), {"HOME=" + scratch_.path()}, scratch_ / "cut.err");
      ASSERT_TRUE(reached(m)) << ReadFile(scratch_ / "cut.err");
      // A process ended by a signal is expected to report 128 plus the signal number.
      EXPECT_EQ(child.SignalAndExitStatus(sig, 10000), 128 + sig) << ReadFile(scratch_ / "cut.err");
    }
    if (sig == SIGINT) {
      const auto err = Lines(ReadFile(scratch_ / "cut.err"));
      EXPECT_EQ(err.size(), 1u) << ReadFile(scratch_ / "cut.err");
      if (!err.empty()) {
        // rfind with position 0 checks that the line starts with this prefix.
        EXPECT_EQ(err[0].rfind("Interrupted: module [", 0), 0u) << err[0];
      }
    }
    // The rerun needs no slowdown, so replies go back to full speed.
    m.sim->setReplyDelay(0);
    // The same arguments and the same store let the second run finish what the cut-off run
    // started.
    ProcessResult r = updater(args, store);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(record(m).read(b.firmwareAddress, b.flashed.size()), b.flashed);
    EXPECT_EQ(m.sim->state().build, 1350u) << "the module reports the new build";
    EXPECT_EQ(ModuleSettings(store, serialText).GetString("LATEST_TRANSFER", ""), b.path);
    m.device->settle();
    m.sim->stop();
  }
}

// One instance of the suite runs for each entry in kCutPhases, named by CutPhaseName.
INSTANTIATE_TEST_SUITE_P(EachPhase, UsbUpdateCutOff, ::testing::ValuesIn(kCutPhases), CutPhaseName);

}  // namespace


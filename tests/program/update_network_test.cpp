// -U and -D over TCP/IP from end to end: the Updater program in a "host" network namespace, the
// module simulator in a "module" one, both made by the test. The module's flash, its upgrade
// record and the store's settings are the proof of what happened.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/module/ModuleSim.h"
#include "sim/module/RouterBus.h"
#include "sim/module/UpgradeEntity.h"
#include "store/KeyValueStore.h"
#include "store/qDirectory.h"
#include "support/device/FileText.h"
#include "support/CutPhase.h"
#include "support/ScratchDir.h"
#include "support/SimUpgrade.h"
#include "support/UpdaterCommand.h"
#include "support/UpgradeBird.h"
#include "support/device/NamespacedModule.h"
#include "support/device/NetNamespaces.h"
#include "support/device/Subprocess.h"
#include "support/device/WaitUntil.h"

using modsim::ModuleConfig;
using modsim::ModuleSim;
using modsim::UpgradeFaults;
using modsim::UpgradeRecord;
using testsupport::NamespacePair;

namespace {

// kSerialText must stay the hex spelling of kSerial. The program receives it through -d, the
// settings are looked up by it, and the expected messages quote it as [5A9E0001].
constexpr uint32_t kSerial = 0x5A9E0001;
constexpr const char* kSerialText = "5A9E0001";
constexpr uint8_t kModelRelay = 6;  // CV-Relay4

// The display's error lines on standard error, without the debug log's lines.
std::vector<std::string> errors(const std::string& text) {
  std::vector<std::string> out;
  // Keeps each non-empty line that does not start with "NETWORK". The rfind(..., 0) == 0 test only
  // matches at position 0, so a line that merely contains that word is kept.
  for (const std::string& line : Lines(text))
    if (!line.empty() && line.rfind("NETWORK", 0) != 0) out.push_back(line);
  return out;
}

// Matches a whole line exactly, not a substring, so expected lines must carry their leading
// spaces, as "  Retry 1" does.
bool has(const std::vector<std::string>& v, const std::string& line) {
  return std::find(v.begin(), v.end(), line) != v.end();
}

// Each test gets its own namespace pair and scratch directory. A test starts the simulator through
// startModule before calling record, settings checks against the module, or busRecord.
class UpdateOverNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NamespacePair>();
    // GTEST_SKIP here skips the test body, so no test runs without the namespaces that updater and
    // startModule enter.
    if (!net_->ok()) GTEST_SKIP() << "no network namespaces: " << net_->error();
    // Tests that run several cases point store_ at a fresh directory per case, so settings
    // recorded by one case cannot satisfy the checks of the next.
    store_ = scratch_ / "store";
  }
  void TearDown() override {
    // sim_ is null when a test never started a module or reset it at the end of its last case.
    if (sim_) sim_->stop();
  }

  // Build 1200 and version 2.10.4 are the old firmware. Tests check for them after a failed
  // update, and discovery lists them. The start uses EXPECT, not ASSERT, so a failed start still
  // returns the simulator and the test goes on to report its own failures. Faults are applied only
  // after the start.
  ModuleSim& startModule(const UpgradeFaults& faults = {}, uint32_t features = 0, uint8_t model = kModelRelay,
                         const std::vector<modsim::BusModule>& bus = {}) {
    ModuleConfig c;
    c.bus = bus;
    c.serialNumber = kSerial;
    c.model = model;
    c.build = 1200;
    c.version = modsim::packVersion(2, 10, 4);
    c.name = "Bench A";
    c.protocolFeatures = features;
    sim_ = std::make_unique<ModuleSim>(c);
    EXPECT_EQ(testsupport::StartInModuleNamespace(*sim_, *net_), qErrNone);
    SetUpgradeFaults(*sim_, faults);
    return *sim_;
  }

  // env is taken by value so the caller's extra variables and HOME go in together. HOME points
  // into scratch, so nothing the program keeps under its home directory survives the test. If
  // runIn fails, r stays default-constructed and the EXPECT records the failure.
  ProcessResult updater(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    const std::vector<std::string> argv = UpdaterCommand(store_, args);
    env.push_back("HOME=" + scratch_.path());
    ProcessResult r;
    EXPECT_TRUE(NamespacePair::runIn(net_->host(), [&] { r = RunProcess(argv, env, 120); }));
    return r;
  }

  // The Updater running in the host namespace, standard output read line by line.
  std::unique_ptr<ChildProcess> startUpdater(const std::vector<std::string>& args) {
    std::unique_ptr<ChildProcess> child;
    EXPECT_TRUE(NamespacePair::runIn(net_->host(), [&] {
      child = std::make_unique<ChildProcess>(UpdaterCommand(store_, args), std::vector<std::string>{"HOME=" + scratch_.path()}, errPath());
    }));
    return child;
  }
  std::string errPath() const { return scratch_ / "updater.err"; }
  std::string errText() const {
    std::ifstream in(errPath());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Reads the upgrade record of the directly connected module; sim_ must have been started.
  UpgradeRecord record() { return UpgradeRecordOf(*sim_); }

  // The upgrade record of the module at address on the router's bus.
  UpgradeRecord busRecord(uint8_t address) {
    // The router's bus is found under kCmdI2C and cast to RouterBus. When there is no bus or no
    // module at the address, a default record is returned, so the comparisons fail instead of
    // crashing.
    UpgradeRecord r;
    sim_->withCore([&](modsim::ModuleCore& core) {
      auto* bus = static_cast<modsim::RouterBus*>(core.find(modsim::kCmdI2C));
      if (bus != nullptr && bus->module(address) != nullptr) r = modsim::upgradeOf(*bus->module(address)).record;
    });
    return r;
  }
  // Returns 0 when the bus or the module is absent, which never equals an expected build.
  uint32_t busBuild(uint8_t address) {
    uint32_t build = 0;
    sim_->withCore([&](modsim::ModuleCore& core) {
      auto* bus = static_cast<modsim::RouterBus*>(core.find(modsim::kCmdI2C));
      if (bus != nullptr && bus->module(address) != nullptr) build = bus->module(address)->state().build;
    });
    return build;
  }

  // Settings are kept per target serial, so the routed update checks the bus module's serial, not
  // the router's.
  KeyValueStore settings(const char* serial = kSerialText) { return ModuleSettings(store_, serial); }

  // serialNumber is forced to kSerial whatever the options say, so the file always names the
  // simulated module. Routed cases call MakeUpgradeBird directly to use another serial. Each call
  // rewrites update.bird.
  UpgradeBird bird(UpgradeBirdOptions o = {}) {
    o.serialNumber = kSerial;
    return MakeUpgradeBird(scratch_ / "update.bird", o);
  }

  // Members are destroyed in reverse order: the simulator first, then the namespaces, then the
  // scratch directory. Reordering them would tear down the namespaces under a running simulator.
  ScratchDir scratch_{"update_net"};
  std::string store_;
  std::unique_ptr<NamespacePair> net_;
  std::unique_ptr<ModuleSim> sim_;
};

TEST_F(UpdateOverNetwork, StandardUpdateWritesTheImageAndRecordsTheTransfer) {
  startModule();
  const UpgradeBird b = bird();
  ProcessResult r = updater({"-U", "-m", "0", "-d", kSerialText, "-f", b.path});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Output is split into lines so each expected message must be a full line.
  const auto out = Lines(r.out);
  EXPECT_TRUE(has(out, "Updating from Birdfile: " + b.path)) << r.out;
  EXPECT_TRUE(has(out, "Transferring loader to device"));
  EXPECT_TRUE(has(out, "Transferring loader block 1 of 1, 104 bytes"));
  EXPECT_TRUE(has(out, "Transferred 1 blocks, 104 total bytes"));
  EXPECT_TRUE(has(out, "Starting Load on Device"));
  EXPECT_TRUE(has(out, "Transferring firmware block 1 of 1, 1004 bytes"));
  EXPECT_TRUE(has(out, "Transferred 1 blocks, 1004 total bytes"));
  // Only the prefix is checked because the elapsed time varies from run to run.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& l) { return l.rfind("Update time: ", 0) == 0; }));
  EXPECT_TRUE(errors(r.err).empty()) << r.err;

  const UpgradeRecord rec = record();
  EXPECT_EQ(rec.read(b.firmwareAddress, b.flashed.size()), b.flashed) << "flash holds the image with the serial number";
  EXPECT_EQ(rec.loaderBytes, 100u);
  // Example: 100 loader bytes in 26-byte packets gives 26 × 3 = 78 plus a fourth packet of 22,
  // which is 4 packets.
  EXPECT_EQ(rec.loaderDataPackets, 4u) << "the loader goes as DATA packets of 26 bytes";
  // The pieces add up to 1000 bytes.
  EXPECT_EQ(rec.writeSizes, (std::vector<uint32_t>{256, 256, 256, 232})) << "pieces of the module's block size";
  EXPECT_EQ(rec.ueiTransfers, 0u);
  // Build 1350 and version 2.11.4 are the values the generated file carries. The module reporting
  // them proves it rebooted into the new image.
  EXPECT_EQ(sim_->state().build, 1350u) << "rebooted into the new firmware";
  EXPECT_EQ(sim_->state().version, modsim::packVersion(2, 11, 4));

  KeyValueStore s = settings();
  EXPECT_EQ(s.GetString("LATEST_TRANSFER", ""), b.path);
  // Only non-emptiness is checked because the date depends on the clock.
  EXPECT_FALSE(s.GetString("LAST_TRANSFER_DATE", "").empty());
}

TEST_F(UpdateOverNetwork, FastModeSendsEachPieceAsOneUeiTransfer) {
  // The protocolFeatures value passed here, together with -m 1, is what lets the firmware go as
  // UEI transfers. Four transfers match the four pieces of the standard update.
  startModule({}, 0x80000000u);
  const UpgradeBird b = bird();
  ProcessResult r = updater({"-U", "-m", "1", "-d", kSerialText, "-f", b.path});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const UpgradeRecord rec = record();
  EXPECT_EQ(rec.read(b.firmwareAddress, b.flashed.size()), b.flashed);
  EXPECT_EQ(rec.ueiTransfers, 4u);
  EXPECT_EQ(rec.dataPackets, rec.loaderDataPackets) << "only the loader went as DATA packets";
  EXPECT_EQ(sim_->state().build, 1350u);
}

// Faults the update rides out: it succeeds and records the transfer.
TEST_F(UpdateOverNetwork, RecoversFromPassingFaults) {
  struct Case {
    const char* name;
    UpgradeFaults faults;
    std::string expectLine;
  };
  // Each case starts from default faults and sets a single field, so each one exercises exactly
  // one fault. An empty expectLine means only success is checked.
  std::vector<Case> cases(6);
  cases[0] = {"a wrong sum once", {}, "  Retry 1"};
  cases[0].faults.wrongSums = 1;
  cases[0].faults.wrongSumFrom = 3;  // a firmware piece's
  cases[1] = {"DATA counts refused a few times", {}, ""};
  cases[1].faults.wrongDataCounts = 3;
  cases[2] = {"the loader restarts before answering LOAD", {}, ""};
  cases[2].faults.restartOnLoad = true;
  cases[3] = {"the link stays up at reboot", {}, ""};
  cases[3].faults.keepLinkAtReboot = true;
  cases[4] = {"no answer to one DATA packet", {}, "  Retry 1"};
  cases[4].faults.silentOnData = 10;
  cases[5] = {"the module comes back 3 s late from each restart", {}, ""};
  cases[5].faults.returnLateMs = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startModule(c.faults);
    const UpgradeBird b = bird();
    // All these cases share one store, which is harmless because each is expected to succeed and
    // record a transfer.
    ProcessResult r = updater({"-U", "-m", "0", "-d", kSerialText, "-f", b.path}, {"UPDATER_REBOOT_WAIT_SECONDS=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (!c.expectLine.empty()) {
      EXPECT_TRUE(has(Lines(r.out), c.expectLine)) << r.out;
    }
    EXPECT_EQ(record().read(b.firmwareAddress, b.flashed.size()), b.flashed);
    EXPECT_EQ(sim_->state().build, 1350u);
    // Stopping and resetting before the next case lets startModule build a fresh simulator with
    // that case's faults.
    sim_->stop();
    sim_.reset();
  }
}

// Failures: exit 1, one clear error, nothing recorded.
TEST_F(UpdateOverNetwork, FailuresAreReportedOnceAndRecordNothing) {
  struct Case {
    const char* name;
    UpgradeFaults faults;
    uint8_t model;
    UpgradeBirdOptions file;
    std::vector<std::string> errors;
  };
  // Each error ends with a number and a qErr name in brackets, and errors() compares the whole
  // list. That makes one error line, and only one, part of each expectation.
  const std::string failed = "Firmware update of module [5A9E0001] failed";
  std::vector<Case> cases;
  {
    Case c{"a sum that never matches", {}, kModelRelay, {}, {failed + " [29, qErrInvalidOption]"}};
    c.faults.wrongSums = 1000;
    cases.push_back(c);
  }
  {
    Case c{"a module that falls silent during the transfer", {}, kModelRelay, {}, {failed + " [18, qErrTimeout]"}};
    c.faults.hangOnData = 10;
    cases.push_back(c);
  }
  {
    Case c{"a module that keeps refusing DATA", {}, kModelRelay, {}, {failed + " [24, qErrPacket]"}};
    c.faults.wrongDataCounts = 1000;
    cases.push_back(c);
  }
  {
    Case c{"a block size of 0", {}, kModelRelay, {}, {failed + " [14, qErrSize]"}};
    c.faults.blockSize = 0;
    cases.push_back(c);
  }
  {
    Case c{"a module that reboots into its old firmware", {}, kModelRelay, {},
           {"Module [5A9E0001] reports build 1200 (2.10.4) after the update, expected build 1350 (2.11.4)"}};
    c.faults.keepOldFirmware = true;
    cases.push_back(c);
  }
  // Model 12 differs from the file's model. Both lines are expected, in this order, and no others.
  cases.push_back({"a model that does not fit", {}, 12, {},
                   {"Connected device model and Bird file model do not match [CV-Servo] (0)", "Birdfile failed validation"}});
  {
    // The file's info names another serial while serialNumber is still kSerial, which validation
    // rejects.
    Case c{"a file for another module", {}, kModelRelay, {}, {"Birdfile failed validation"}};
    c.file.offsets = false;
    c.file.infoSerial = 0x11112222;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is named after the case, so the empty LATEST_TRANSFER and LAST_TRANSFER_DATE
    // checks see only this case's run.
    store_ = scratch_ / c.name;
    startModule(c.faults, 0, c.model);
    const UpgradeBird b = bird(c.file);
    ProcessResult r = updater({"-U", "-m", "0", "-d", kSerialText, "-f", b.path});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(errors(r.err), c.errors) << r.out << r.err;
    EXPECT_EQ(settings().GetString("LATEST_TRANSFER", ""), "");
    EXPECT_EQ(settings().GetString("LAST_TRANSFER_DATE", ""), "");
    // The build stays at the 1200 set in startModule: nothing was flashed, or, in the old-firmware
    // case, the reboot kept the old one.
    EXPECT_EQ(sim_->state().build, 1200u) << "the module keeps its firmware";
    sim_->stop();
    sim_.reset();
  }
}

TEST_F(UpdateOverNetwork, SettingsThatCannotBeSavedAreReported) {
  startModule();
  const UpgradeBird b = bird();
  // A directory where the settings file belongs: the update works, recording it cannot.
  ASSERT_EQ(qDirectory_Ensure((store_ + "/updater/" + kSerialText + "/.settings").c_str(), 0755), qErrNone);
  ProcessResult r = updater({"-U", "-m", "0", "-d", kSerialText, "-f", b.path});
  // The flash succeeds, yet the exit code is 1 because saving the settings failed.
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(errors(r.err), (std::vector<std::string>{"Firmware updated, but the transfer could not be recorded in "
                                                     "the settings of [5A9E0001]"}))
      << r.err;
  EXPECT_EQ(sim_->state().build, 1350u);
}

TEST_F(UpdateOverNetwork, LinkDropInTheMiddleFailsTheUpdate) {
  UpgradeFaults f;
  f.vanishOnData = 20;  // during the firmware's second piece
  startModule(f);
  const UpgradeBird b = bird({});
  ProcessResult r = updater({"-U", "-m", "0", "-d", kSerialText, "-f", b.path});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  // Only the prefix of the one error is pinned; the code in brackets is left open.
  ASSERT_EQ(errors(r.err).size(), 1u) << r.err;
  EXPECT_EQ(errors(r.err)[0].rfind("Firmware update of module [5A9E0001] failed [", 0), 0u) << r.err;
  EXPECT_EQ(settings().GetString("LATEST_TRANSFER", ""), "");
}

TEST_F(UpdateOverNetwork, UnknownModuleIsNotConnected) {
  startModule();
  const UpgradeBird b = bird();
  // The module wait is shortened through the environment so the search for an absent serial ends
  // quickly.
  ProcessResult r = updater({"-U", "-m", "0", "-d", "0BADB0D5", "-f", b.path}, {"UPDATER_MODULE_WAIT_SECONDS=2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errors(r.err), (std::vector<std::string>{"Failed to connect to module [0BADB0D5]"}));
}

TEST_F(UpdateOverNetwork, DiscoveryListsTheModuleWithItsAddress) {
  startModule();
  ProcessResult r = updater({"-D", "-t", "TCPIP"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto out = Lines(r.out);
  const std::vector<std::string> expected = {
      "Searching for Corvantis devices",
      "Discovered Devices: (TCPIP)",
      "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name",
      "    5A9E0001  02       00      CV-Relay4      2.10.4 (      1200)        [10.200.7.2]       Bench A",
  };
  // ASSERT_GE keeps out.end() - expected.size() inside the vector. Only the last lines are
  // compared, so any lines printed before them do not matter.
  ASSERT_GE(out.size(), expected.size()) << r.out;
  EXPECT_EQ(std::vector<std::string>(out.end() - expected.size(), out.end()), expected) << r.out;
}

// A router at 5A9E0001 with modules at bus addresses 4 and 8.
std::vector<modsim::BusModule> sBus() {
  modsim::BusModule a, b;
  a.serialNumber = 0x5A9E0002;
  a.address = 4;
  a.model = kModelRelay;
  a.version = modsim::packVersion(2, 10, 4);
  b.serialNumber = 0x5A9E0003;
  b.address = 8;
  b.model = 10;
  b.build = 900;
  b.version = modsim::packVersion(1, 4, 0);
  return {a, b};
}

TEST_F(UpdateOverNetwork, RouterDiscoveryListsTheModulesOnItsBus) {
  startModule({}, 0, kModelRelay, sBus());
  ProcessResult r = updater({"-D", "-r", kSerialText});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto out = Lines(r.out);
  const std::vector<std::string> expected = {
      "Searching for Corvantis Network devices connected to 5A9E0001",
      "Discovered Devices: (Unknown)",
      "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name",
      "    5A9E0002  04       00      CV-Relay4      2.10.4 (      1200)        [10.200.7.2]       ",
      "    5A9E0003  08       00      CV-Thermo2     1.4.0 (       900)        [10.200.7.2]       ",
  };
  ASSERT_GE(out.size(), expected.size()) << r.out;
  EXPECT_EQ(std::vector<std::string>(out.end() - expected.size(), out.end()), expected) << r.out;
}

TEST_F(UpdateOverNetwork, UpdateThroughARouter) {
  const uint8_t target = 4;
  // Both modes run with the same protocolFeatures value. Mode 1 must use four UEI transfers and
  // mode 0 none, and each mode gets its own store.
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    store_ = scratch_ / (std::string("store") + mode);
    startModule({}, 0x80000000u, kModelRelay, sBus());
    UpgradeBirdOptions o;
    o.serialNumber = 0x5A9E0002;
    const UpgradeBird b = MakeUpgradeBird(scratch_ / "routed.bird", o);
    ProcessResult r = updater({"-U", "-m", mode, "-d", "5A9E0002", "-r", kSerialText, "-f", b.path});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const UpgradeRecord rec = busRecord(target);
    EXPECT_EQ(rec.read(b.firmwareAddress, b.flashed.size()), b.flashed);
    EXPECT_EQ(rec.ueiTransfers, std::string(mode) == "1" ? 4u : 0u);
    EXPECT_EQ(busBuild(target), 1350u);
    // Zero inits on the router's own record shows that the upgrade went only to the bus module.
    EXPECT_EQ(record().inits, 0u) << "the router itself is left alone";
    EXPECT_EQ(settings("5A9E0002").GetString("LATEST_TRANSFER", ""), b.path);
    sim_->stop();
    sim_.reset();
  }
  {
    SCOPED_TRACE("a \"router\" that has no bus: the scan ends at the first unanswered probe");
    startModule({}, 0, kModelRelay, {});
    const UpgradeBird b = bird();
    // An empty bus makes the scan fail before the serial is looked for.
    ProcessResult r = updater({"-U", "-d", "5A9E0009", "-r", kSerialText, "-f", b.path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errors(r.err), (std::vector<std::string>{"Unable to find modules on Network"}));
    sim_->stop();
    sim_.reset();
  }
  {
    SCOPED_TRACE("a module the router's bus does not have");
    startModule({}, 0, kModelRelay, sBus());
    UpgradeBirdOptions o;
    o.serialNumber = 0x5A9E0009;
    const UpgradeBird b = MakeUpgradeBird(scratch_ / "absent.bird", o);
    // This last case leaves sim_ running; TearDown stops it.
    ProcessResult r = updater({"-U", "-d", "5A9E0009", "-r", kSerialText, "-f", b.path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(errors(r.err), (std::vector<std::string>{"Module address required for indirect firmware update, could "
                                                       "not find serial number [0x5A9E0009] on network"}));
  }
}

// A module found running its loader (an earlier update was cut off after the loader start) gets
// the firmware without a new loader, and must come back from the reboot within the bound.
TEST_F(UpdateOverNetwork, ModuleInItsLoaderIsResumedAndVerified) {
  startModule();
  // The simulator starts already in its loader, so the program must skip the loader transfer,
  // which shows as zero inits.
  EnterLoader(*sim_);
  const UpgradeBird b = bird();
  ProcessResult r = updater({"-U", "-m", "0", "-d", kSerialText, "-f", b.path});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(has(Lines(r.out), "Module [5A9E0001] is in its loader: going on with the firmware")) << r.out;
  EXPECT_FALSE(has(Lines(r.out), "Starting Load on Device"));
  const UpgradeRecord rec = record();
  EXPECT_EQ(rec.inits, 0u) << "no new loader";
  EXPECT_EQ(rec.read(b.firmwareAddress, b.flashed.size()), b.flashed);
  EXPECT_EQ(sim_->state().build, 1350u);
  EXPECT_EQ(settings().GetString("LATEST_TRANSFER", ""), b.path);
  sim_->stop();
  sim_.reset();

  // The trace covers the rest of the test. A fresh store keeps the transfer recorded in the first
  // half from satisfying the empty check at the end.
  SCOPED_TRACE("a module that does not come back from the reboot");
  UpgradeFaults late;
  // Sixty seconds is far beyond the 2 s module wait set below, so the program gives up and reports
  // nothing back.
  late.returnLateMs = 60000;
  store_ = scratch_ / "late";
  startModule(late);
  EnterLoader(*sim_);
  // This reuses the file from the first half, which still names kSerial.
  r = updater({"-U", "-m", "0", "-d", kSerialText, "-f", b.path}, {"UPDATER_MODULE_WAIT_SECONDS=2"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(errors(r.err), (std::vector<std::string>{"Module [5A9E0001] did not come back with its new firmware "
                                                     "within 2 s: expected build 1350 (2.11.4), reported nothing"}))
      << r.err;
  EXPECT_EQ(settings().GetString("LATEST_TRANSFER", ""), "");
}

TEST_F(UpdateOverNetwork, DiscoveryMarksAModuleInItsLoader) {
  startModule();
  EnterLoader(*sim_);
  ProcessResult r = updater({"-D", "-t", "TCPIP"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto out = Lines(r.out);
  ASSERT_FALSE(out.empty());
  // A module in its loader is listed with "(loader)" where the version and build would be.
  EXPECT_EQ(out.back(), "    5A9E0001  02       00      CV-Relay4      (loader)                   [10.200.7.2]       ")
      << r.out;
}

// The update cut off in each phase, by SIGINT, SIGTERM or SIGKILL: an interrupted one says in
// one line where the module stands, records nothing and exits 128 + signal; the same command
// run at once then completes and the module reports the new build.
class UpdateCutOff : public UpdateOverNetwork, public ::testing::WithParamInterface<CutPhase> {
 protected:
  // Waits until the update has reached the phase.
  bool reached(ChildProcess& child) {
    // This phase is reached before the loader answers, so the record cannot show it yet and the
    // program's output line is watched instead. An empty line means the output ended or timed out,
    // and 200 lines caps the search.
    if (GetParam() == CutPhase::AfterLoaderStart) {  // just after the start, before the loader answers
      for (int i = 0; i < 200; ++i) {
        const std::string line = child.ReadLine(20000);
        if (line == "Starting Load on Device") return true;
        if (line.empty()) return false;
      }
      return false;
    }
    // The other phases are detected by polling the module's record for up to 20 s.
    return testsupport::waitUntil([&] { return RecordShows(record(), GetParam()); }, 20000);
  }
  // Only the loader-transfer phase leaves the module's firmware untouched. The later phases leave
  // it in its loader or restarting. The final return covers values outside the listed phases.
  std::string interruptedLine() const {
    switch (GetParam()) {
      case CutPhase::LoaderTransfer:
        return "Interrupted: module [5A9E0001] keeps its firmware; nothing was changed";
      case CutPhase::AfterLoaderStart:
      case CutPhase::FirmwarePieces:
        return "Interrupted: module [5A9E0001] is left in its loader; run the same command again to finish";
      case CutPhase::RebootWait:
        return "Interrupted: module [5A9E0001] is restarting with its new firmware, not verified; run the same "
               "command again to finish";
    }
    return "";
  }
};

TEST_P(UpdateCutOff, TheSameCommandFinishesTheUpdate) {
  UpgradeBirdOptions o;
  o.loaderSize = 2600;  // a hundred DATA packets: time to be caught in the loader transfer
  const UpgradeBird b = bird(o);
  const std::vector<std::string> args = {"-U", "-m", "0", "-d", kSerialText, "-f", b.path};
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    // Each signal gets its own store, so LATEST_TRANSFER starts empty for each one.
    store_ = scratch_ / ("store" + std::to_string(sig));
    UpgradeFaults f;
    f.returnLateMs = 1000;  // the module is away for a while after each restart
    startModule(f);
    sim_->setReplyDelay(10);  // slow enough to be caught in every phase
    std::unique_ptr<ChildProcess> child = startUpdater(args);
    ASSERT_TRUE(child);
    ASSERT_TRUE(reached(*child)) << errText();
    // The exit status is 128 + signal for all three signals, including SIGKILL, which ends the
    // process without any handler running.
    EXPECT_EQ(child->SignalAndExitStatus(sig, 10000), 128 + sig) << errText();
    // A killed process writes no interruption line, so the message is checked only for SIGINT and
    // SIGTERM.
    if (sig != SIGKILL) {
      EXPECT_EQ(errors(errText()), (std::vector<std::string>{interruptedLine()}));
    }
    EXPECT_EQ(settings().GetString("LATEST_TRANSFER", ""), "") << "nothing recorded";

    // The rerun uses the same simulator, still in the state the cut left it in. Only the reply
    // delay is removed, so the rerun is not slowed.
    sim_->setReplyDelay(0);
    ProcessResult again = updater(args);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(record().read(b.firmwareAddress, b.flashed.size()), b.flashed);
    EXPECT_EQ(sim_->state().build, 1350u) << "the module reports the new build";
    EXPECT_EQ(settings().GetString("LATEST_TRANSFER", ""), b.path);
    sim_->stop();
    sim_.reset();
  }
}

// One instance runs per value in kCutPhases, named through CutPhaseName.
INSTANTIATE_TEST_SUITE_P(EachPhase, UpdateCutOff, ::testing::ValuesIn(kCutPhases), CutPhaseName);

}  // namespace


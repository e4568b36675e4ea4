// The Updater program's i.MX recovery stages against the simulated boot ROM, over a serial line
// and over USB HID (the test runs under umockdev-wrapper and the Updater joins its testbed):
// -N loads the default recovery loader from the store, starts it, finds it as module 0xDEADDEAD
// and prints its identifier; -U -t RECOVER then writes the firmware through the loader with the
// upgrade protocol, and the recovered module must come back from its reboot; bad inputs are
// refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "sim/module/UpgradeEntity.h"
#include "sim/sdp/SdpSim.h"
#include "store/UpdaterStore.h"
#include "support/BirdWriter.h"
#include "support/ScratchDir.h"
#include "support/UpdateServer.h"
#include "support/UsbTestbed.h"
#include "support/device/Subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string UpdaterPath() {
  const char* dir = getenv("CORVANTIS_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/Updater";
}

Bytes LoaderImage() {
  Bytes b(3000);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 3 + 11);
  return b;
}

Bytes RecoveryImage(uint32_t loaderAddress) {
  return BirdWriter()
      .Info("1300", "1.3.0", "DEADDEAD", "RT")
      .Loader(loaderAddress, LoaderImage())
      .RecoveryLoader(loaderAddress)
      .Firmware(0x60000000, BirdWriter::SampleImage(4096))
      .File();
}

std::string reinterpretBytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every scenario leaves a module node /dev/corvantis.DEADDEAD behind the simulator while it
// runs, so the scenarios run one after the other in this one test, and a lock keeps runs of
// this test from other checkouts on the same machine off the node meanwhile.
TEST(ImxRecovery, UpdaterThroughTheBootRom) {
  if (!usbbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  if (!sdpsim::hidSupported()) GTEST_SKIP() << "simulator built without umockdev";
  if (geteuid() != 0) GTEST_SKIP() << "the loader's module node lives in /dev (needs root)";

  const int nodeLock = open("/tmp/corvantis-node-DEADDEAD.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(nodeLock, 0);
  ASSERT_EQ(flock(nodeLock, LOCK_EX), 0);  // released when the process ends
  enum class StoreImage { Good, OutsideRam, None };
  struct Scenario {
    const char* name;
    bool usb;
    StoreImage store;
    bool fileArgument;  // -f with the good image
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> stdoutHas;
    std::vector<std::string> stderrHas;
    bool loaderWritten;
    bool moduleRestarted;  // by the reset after -N, or the reboot into the recovered firmware
    bool server = false;  // the reference server offers the default loader and maps the fingerprint
    bool moduleAway = false;  // the recovered module does not come back from its reboot
  };
  const std::string identifier = "[ 4444FFFF 33333333 2222ABCD 11111111 ]";
  const std::vector<Scenario> scenarios = {
      {"-N over the serial line", false, StoreImage::Good, false, {"-N"}, 0, {identifier}, {}, true, true},
      {"-N over USB HID", true, StoreImage::Good, false, {"-N"}, 0, {identifier}, {}, true, true},
      {"-N with a loader outside RAM", false, StoreImage::OutsideRam, false, {"-N"}, 1, {},
       {"Recovery loader block 0 cannot be written: 3000 bytes at 0x30000000 lie outside the processor's RAM",
        "Got no response from chip"},
       false, false},
      {"-U -t RECOVER -f without -d", false, StoreImage::None, true, {"-U", "-t", "RECOVER"}, 1, {},
       {"Add serial number or remove the bird filename to use a default recovery image.",
        "Could not get Device Identifier"},
       false, false},
      {"-U -t RECOVER over USB HID", true, StoreImage::None, true, {"-U", "-t", "RECOVER", "-d", "40F5849A"}, 0,
       {"Transferred 1 blocks, 4100 total bytes", "Update time:"}, {}, true, true},
      {"-U -t RECOVER with the default loader and the server's fingerprint map", false, StoreImage::None, false,
       {"-U", "-t", "RECOVER"}, 0, {"Recovering firmware with build: 1310", "Transferred 1 blocks, 8196 total bytes"},
       {}, true, true, true},
      {"-U -t RECOVER whose module does not come back", false, StoreImage::None, true,
       {"-U", "-t", "RECOVER", "-d", "40F5849A"}, 1, {"Transferred 1 blocks, 4100 total bytes"},
       {"Module [40F5849A] did not come back with its recovered firmware within 2 s"}, true, true, false, true},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ScratchDir dir("imx_recovery");
    const std::string storeRoot = dir / "store";
    if (s.store != StoreImage::None) {
      UpdaterStore store((storeRoot + "/updater").c_str());
      UpdaterStoreItem item = store.AddDevice(0xDEADDEAD);
      const Bytes image = RecoveryImage(s.store == StoreImage::Good ? 0x20000000 : 0x30000000);
      ASSERT_EQ(item.WriteFile("1300.bird", image.data(), image.size()), qErrNone);
      item.settings.Add("LATEST_DOWNLOAD", "1300.bird");
      item.settings.Save();
    }
    const std::string birdPath = dir / "recovery.bird";
    ASSERT_TRUE(BirdWriter::WriteBytes(birdPath, RecoveryImage(0x20000000)));

    std::unique_ptr<UpdateServer> server;
    if (s.server) {
      CatalogWriter catalog(dir / "catalog");
      const std::string loader(reinterpretBytes(RecoveryImage(0x20000000)));
      catalog.AddBuild(0xDEADDEAD, 1300, "1.3.0", &loader);
      const std::string firmware(reinterpretBytes(
          BirdWriter().Info("1310", "1.3.1", "40F5849A", "RT").Firmware(0x60000000, BirdWriter::SampleImage(8192)).File()));
      catalog.AddBuild(0x40F5849A, 1310, "1.3.1", &firmware);
      const unsigned words[4] = {0x4444FFFF, 0x33333333, 0x2222ABCD, 0x11111111};
      catalog.AddRecovery(words, 0x40F5849A, 1310);
      server = std::make_unique<UpdateServer>(UpdateServer::Options(catalog.root()), dir.path());
      ASSERT_FALSE(server->url().empty());
    }

    sdpsim::SdpConfig cfg;
    cfg.moduleTransports.node = true;
    if (s.moduleAway) cfg.moduleFaults.returnLateMs = 60000;
    sdpsim::SdpSim sim(cfg);
    ASSERT_EQ(sim.start({!s.usb, s.usb}), qErrNone);

    std::vector<std::string> argv = {UpdaterPath()};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    argv.insert(argv.end(), {"-s", s.usb ? "USB" : sim.ptyName(), "-i", storeRoot, "-u", server ? server->url() : "http://127.0.0.1:9/cgi/u"});
    if (s.fileArgument) argv.insert(argv.end(), {"-f", birdPath});
    const ProcessResult r =
        RunProcess(argv, s.moduleAway ? std::vector<std::string>{"UPDATER_MODULE_WAIT_SECONDS=2"} : std::vector<std::string>{}, 90);
    EXPECT_EQ(r.exitCode, s.exitCode) << r.out << r.err;
    for (const std::string& text : s.stdoutHas) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    for (const std::string& text : s.stderrHas) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;

    const sdpsim::SdpCounters c = sim.counters();
    if (s.loaderWritten) {
      EXPECT_EQ(sim.memory(0x20000000, 3000), LoaderImage());
      EXPECT_EQ(c.jumpAddress, 0x20000000u);
      EXPECT_TRUE(c.moduleRunning);
    } else {
      EXPECT_EQ(c.rom.writeFiles, 0u);
      EXPECT_EQ(c.rom.jumps, 0u);
    }
    if (s.server) {  // both builds were fetched into the store
      EXPECT_TRUE(BirdFile::VerifyFile((storeRoot + "/updater/DEADDEAD/1300.bird").c_str()));
      EXPECT_TRUE(BirdFile::VerifyFile((storeRoot + "/updater/40F5849A/1310.bird").c_str()));
    }
    if (s.exitCode == 0 && s.args[0] == std::string("-U")) {  // the firmware went through the loader
      modsim::ModuleSim* m = sim.module();
      ASSERT_NE(m, nullptr);
      const Bytes expected = BirdWriter::SampleImage(s.server ? 8192 : 4096);
      Bytes flash;
      m->withCore([&](modsim::ModuleCore& core) {
        flash = modsim::upgradeOf(core).record.read(0x60000000, expected.size());
      });
      EXPECT_EQ(flash, expected);
    }
    if (modsim::ModuleSim* m = sim.module()) {
      EXPECT_EQ(m->counters().restarts, s.moduleRestarted ? 1u : 0u);
    }
  }
}

}  // namespace

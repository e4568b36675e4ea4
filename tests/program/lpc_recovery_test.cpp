// The Updater program's LPC recovery end to end: -N and -U -t RECOVER against the LPC simulator
// (in this process, on a pseudo-terminal) and the reference update server's fingerprint map.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/lpc/LpcSim.h"
#include "support/BirdWriter.h"
#include "support/ServerSuite.h"
#include "support/UpdateServer.h"
#include "support/device/PtyPair.h"
#include "support/device/Subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kGood[4] = {0x0BADC0DE, 0x12345678, 0x9ABCDEF0, 0x0F1E2D3C};
constexpr unsigned kGeneric[4] = {0x11111111, 0x2222ABCD, 0x33333333, 0x4444FFFF};
constexpr unsigned kUnknown[4] = {1, 2, 3, 4};

// The recovery image's firmware, unscrambled: a block of five chunks' worth ending in a short
// one, a short block whose rounded copy reaches into the next sector, the 8-byte block that ends
// the transfer, and a block after it that must never be written.
struct Block {
  uint32_t address;
  Bytes plain;
};
const std::vector<Block>& Plain() {
  static const std::vector<Block> blocks = {
      {0x00000, BirdWriter::SampleImage(5376, 11)},
      {0x02D00, BirdWriter::SampleImage(600, 12)},
      {0x70000, Bytes{0xDE, 0xC0, 0xAD, 0x0B}},
      {0x40000, Bytes(256, 0x00)},
  };
  return blocks;
}

Bytes RecoveryImage(const unsigned key[4], bool generic) {
  BirdWriter writer;
  writer.Info("1250", "3.2.1", "40F5849A", "ABC12");
  for (const Block& b : Plain()) writer.Firmware(b.address, BirdWriter::Scramble(b.plain, key));
  if (generic) writer.Offsets(0x10, 0);
  return writer.File();
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class LpcRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.Start([](const std::string& dir) {
      CatalogWriter catalog(dir);
      const std::string good = Text(RecoveryImage(kGood, false));
      const std::string generic = Text(RecoveryImage(kGeneric, true));
      catalog.AddBuild(0x40F5849A, 1250, "3.2.1", &good);
      catalog.AddBuild(0x2181F0EE, 1300, "3.3.0", &generic);
      catalog.AddRecovery(kGood, 0x40F5849A, 1250);
      catalog.AddRecovery(kGeneric, 0x2181F0EE, 1300);
    });
  }
  static void TearDownTestSuite() { suite_.Stop(); }
  void SetUp() override {
    ASSERT_TRUE(suite_.Ready());
    home_ = MakeTempDir();
  }
  void TearDown() override { RemoveTree(home_); }

  void StartChip(const unsigned fingerprint[4], uint32_t eraseMsPerSector = 0, uint32_t copyMs = 0) {
    lpcsim::IspConfig config;
    memcpy(config.serial, fingerprint, sizeof config.serial);
    config.eraseMsPerSector = eraseMsPerSector;
    config.copyMs = copyMs;
    chip_.reset(new lpcsim::LpcSim(config));
    ASSERT_TRUE(chip_->start());
  }

  ProcessResult Run(std::vector<std::string> args) {
    std::vector<std::string> argv{UpdateServer::UpdaterBinary(), "-i", home_ + "/.quorvan", "-u", suite_.http->url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {"HOME=" + home_, "no_proxy=*"}, 120);
  }

  bool Touched() const {
    for (const std::string& c : chip_->commands()) {
      if (c[0] == 'U' || c[0] == 'E' || c[0] == 'W' || c[0] == 'C') return true;
    }
    return false;
  }

  static ServerSuite suite_;
  std::string home_;
  std::unique_ptr<lpcsim::LpcSim> chip_;
};
ServerSuite LpcRecovery::suite_;

TEST_F(LpcRecovery, FingerprintOfTheChip) {
  StartChip(kGood);
  ProcessResult r = Run({"-N", "-s", chip_->ptyName()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "[ 0BADC0DE 12345678 9ABCDEF0 0F1E2D3C ]\n")) << r.out;

  // A line with no chip behind it.
  testsupport::PtyPair silent;
  ASSERT_TRUE(silent.ok());
  r = Run({"-N", "-s", silent.name()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.err, "Got no response from chip")) << r.err;
}

// The server maps the fingerprint to the module and its recovery build; the image is
// descrambled with the fingerprint and written through the ROM. A whole-chip erase that takes
// longer than an ordinary answer is waited for.
TEST_F(LpcRecovery, RestoresTheDescrambledImage) {
  StartChip(kGood, 40);
  const ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip_->ptyName()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Recovering firmware with build: 1250")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Transferring firmware block 1 of 2, 5376 bytes")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Transferring firmware block 2 of 2, 600 bytes")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Transferred 2 blocks, 5976 total bytes")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Rebooting Device")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Update time: ")) << r.out;
  EXPECT_TRUE(chip_->started());
  EXPECT_EQ(chip_->startAddress(), 0u);

  // Flash holds the plain blocks before the end block, erased flash everywhere else: no
  // stale RAM bytes past a short chunk, nothing of the end block or of what follows it.
  Bytes expected(0x80000, 0xFF);
  for (size_t i = 0; i < 2; ++i) std::copy(Plain()[i].plain.begin(), Plain()[i].plain.end(), expected.begin() + Plain()[i].address);
  const Bytes flash = chip_->flash();
  ASSERT_EQ(flash.size(), expected.size());
  const auto diff = std::mismatch(flash.begin(), flash.end(), expected.begin());
  EXPECT_EQ(diff.first, flash.end()) << "first difference at 0x" << std::hex << (diff.first - flash.begin());
}

TEST_F(LpcRecovery, ResendAbsorbedTwiceFailsTheThirdTime) {
  for (unsigned resends : {2u, 3u}) {
    SCOPED_TRACE(resends);
    StartChip(kGood);
    chip_->resendNext(resends);
    const ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip_->ptyName()});
    if (resends == 2) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(chip_->started());
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_TRUE(Contains(r.err, "Recovery failed: Write to RAM failed (Timeout occurred)")) << r.err;
      EXPECT_FALSE(chip_->started());
    }
  }
}

TEST_F(LpcRecovery, RefusedBeforeAnythingIsErased) {
  struct Case {
    const char* name;
    const unsigned* fingerprint;
    Bytes file;  // a local BIRD file (-f), or empty for the server's image
    std::string error;
  };
  auto local = [](uint32_t address, size_t length) {
    return BirdWriter().Firmware(address, BirdWriter::Scramble(Bytes(length, 0x42), kGood)).File();
  };
  const Case cases[] = {
      {"generic image", kGeneric, {}, "Updater does not support offline recovery"},
      {"unknown chip", kUnknown, {}, "Failed to retrieve recovery information from Quorvan server"},
      {"unaligned address", kGood, local(0x1080, 256),
       "Recovery image block 1 cannot be written: load address 0x00001080 is not on a 256-byte boundary"},
      {"odd length", kGood, local(0x1000, 258),
       "Recovery image block 1 cannot be written: length 258 is not a multiple of 4"},
      {"beyond the flash", kGood, local(0x7FF00, 300),
       "Recovery image block 1 cannot be written: 0x0007FF00 to 0x000800FF lies outside the flash (0x00000000 to "
       "0x0007FFFF)"},
      {"nothing to write", kGood, BirdWriter().Firmware(0, Bytes(4, 0)).File(),
       "Recovery image holds no firmware to write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartChip(c.fingerprint);
    std::vector<std::string> args{"-U", "-t", "RECOVER", "-s", chip_->ptyName()};
    if (!c.file.empty()) {
      ASSERT_TRUE(BirdWriter::WriteBytes(home_ + "/local.bird", c.file));
      args.insert(args.end(), {"-f", home_ + "/local.bird", "-d", "40F5849A"});
    }
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    EXPECT_FALSE(Touched()) << "the chip was unlocked, erased or written";
  }
}

// SIGINT while -N waits for a chip on a silent line: the program stops at the next safe point,
// says so in one line and exits 130 without trying the i.MX path.
TEST_F(LpcRecovery, InterruptedFingerprintSaysSoInOneLine) {
  testsupport::PtyPair line;
  ASSERT_TRUE(line.ok());
  std::vector<std::string> argv{UpdateServer::UpdaterBinary(), "-i", home_ + "/.quorvan", "-u", suite_.http->url(),
                                "-N", "-s", line.name()};
  {
    ChildProcess child(argv, {"HOME=" + home_, "no_proxy=*"}, home_ + "/fingerprint.err");
    // The program asks for the chip's attention: it runs its fingerprint request.
    ASSERT_EQ(line.receive(1, 30000), std::vector<uint8_t>{'?'});
    EXPECT_EQ(child.SignalAndExitStatus(SIGINT, 20000), 128 + SIGINT);
  }
  std::ifstream in(home_ + "/fingerprint.err");
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err, "Interrupted: no fingerprint was read; run the same command again\n");
}

// SIGINT while the image goes into flash: the recovery stops before the next chunk, says so in
// one line and exits 130 without starting the program; once the board is back in its boot ROM
// the same command finishes it.
TEST_F(LpcRecovery, InterruptedRecoveryIsFinishedByTheSameCommand) {
  StartChip(kGood, 0, 500);  // each copy into flash takes half a second
  std::vector<std::string> argv{UpdateServer::UpdaterBinary(), "-i", home_ + "/.quorvan", "-u", suite_.http->url(),
                                "-U", "-t", "RECOVER", "-s", chip_->ptyName()};
  {
    ChildProcess child(argv, {"HOME=" + home_, "no_proxy=*"}, home_ + "/interrupted.err");
    bool flashing = false;
    for (int i = 0; i < 200 && !flashing; ++i) {
      const std::string line = child.ReadLine(30000);
      if (line.empty()) break;
      flashing = line == "Transferring firmware block 1 of 2, 5376 bytes";
    }
    ASSERT_TRUE(flashing);
    EXPECT_EQ(child.SignalAndExitStatus(SIGINT, 10000), 128 + SIGINT);
  }
  EXPECT_FALSE(chip_->started());
  std::ifstream in(home_ + "/interrupted.err");
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err,
            "Interrupted: the recovery did not finish; restart the module into its boot ROM and run the same "
            "command again\n");

  chip_->reset();  // the board restarted with its boot pin held

  const ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip_->ptyName()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(chip_->started());
}

}  // namespace


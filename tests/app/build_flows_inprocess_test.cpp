// The build retrieval flows of Updater in-process, against the reference update server with
// the demo catalog: messages, the spinner while the worker downloads, what lands in the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "store/qDirectory.h"
#include "support/BirdWriter.h"
#include "support/RecordingDisplay.h"
#include "support/device/FileText.h"
#include "support/device/Subprocess.h"
#include "support/ServerSuite.h"
#include "support/UpdateServer.h"
#include "updater/Updater.h"

namespace {

// The serial the demo catalog knows; its hex form 40F5849A names the per-device folders that
// StoreFile and CatalogFile use.
const uint32_t kSerial = 0x40F5849A;
// Resolves on the demo server to builds stored under the same device folder; with no build number
// requested it yields 1250, not the 1300 a serial request gets.
const Fingerprint kDemoFingerprint = [] {
  Fingerprint f;
  f.words[0] = 0x0BADC0DE;
  f.words[1] = 0x12345678;
  f.words[2] = 0x9ABCDEF0;
  f.words[3] = 0x0F1E2D3C;
  return f;
}();

class BuildFlows : public ::testing::Test {
 protected:
  // One server with the demo catalog is started before the first test of the fixture and stopped
  // after the last, so the tests share the server but not the store.
  static void SetUpTestSuite() { suite_.Start(MakeDemoCatalog); }
  static void TearDownTestSuite() { suite_.Stop(); }
  // Each test gets a fresh temporary store and an Updater rooted at its updater subfolder,
  // reporting to display_.
  void SetUp() override {
    ASSERT_TRUE(suite_.Ready());
    store_ = MakeTempDir();
    updater_.reset(new Updater(suite_.http->url().c_str(), (store_ + "/updater").c_str(), display_));
  }
  // Removes the whole temporary store, including any downloads and settings a test wrote.
  void TearDown() override { RemoveTree(store_); }

  std::string StoreFile(const std::string& name) const { return store_ + "/updater/40F5849A/" + name; }
  std::string CatalogFile(const std::string& name) const { return suite_.dir + "/catalog/devices/40F5849A/" + name; }

  static ServerSuite suite_;
  std::string store_;
  RecordingDisplay display_;
  std::unique_ptr<Updater> updater_;
};
ServerSuite BuildFlows::suite_;

// Download_Firmware returns the build it fetched, or 0 on failure, and an empty build request
// takes the newest, 1300. The spinner goes on first and off last. The device's .settings file
// records the file name and a download date.
TEST_F(BuildFlows, DownloadStoresTheBuildAndRecordsIt) {
  EXPECT_EQ(updater_->Download_Firmware(kSerial, "", BuildValidation::Check, Calibration::Include), 1300u);
  const std::vector<std::string> infos{"Retrieving build 1300", "Validating build 1300 with server",
                                       "Build 1300 is valid"};
  EXPECT_EQ(display_.infos, infos);
  EXPECT_TRUE(display_.errors.empty());
  ASSERT_FALSE(display_.calls.empty());
  EXPECT_EQ(display_.calls.front(), "spinner:on:Downloading");
  EXPECT_EQ(display_.calls.back(), "spinner:off:Downloading");
  EXPECT_TRUE(ReadFile(StoreFile("1300.bird")) == ReadFile(CatalogFile("1300.bird")));
  const std::string settings = ReadFile(StoreFile(".settings"));
  EXPECT_NE(settings.find("LATEST_DOWNLOAD=1300.bird\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE="), std::string::npos) << settings;

  // "0" means the newest; trailing text after the number is ignored.
  EXPECT_EQ(updater_->Download_Firmware(kSerial, "0", BuildValidation::Check, Calibration::Include), 1300u);
  // With Calibration::Leave the download still succeeds, and the record moves to the latest
  // download, 1200, even though that build is older.
  EXPECT_EQ(updater_->Download_Firmware(kSerial, "1200abc", BuildValidation::Check, Calibration::Leave),
            1200u);
  EXPECT_TRUE(ReadFile(StoreFile("1200.bird")) == ReadFile(CatalogFile("1200.bird")));
  EXPECT_NE(ReadFile(StoreFile(".settings")).find("LATEST_DOWNLOAD=1200.bird\n"), std::string::npos);
  EXPECT_TRUE(display_.errors.empty());
}

// A record that cannot be saved fails the download; the image already stored stays. A
// directory in place of the settings file stops the save for root as well.
TEST_F(BuildFlows, DownloadThatCannotBeRecordedFails) {
  ASSERT_EQ(qDirectory_Ensure(StoreFile(".settings").c_str(), 0755), qErrNone);
  // The result is 0 with a single error, even though 1200.bird is stored.
  EXPECT_EQ(updater_->Download_Firmware(kSerial, "1200", BuildValidation::Check, Calibration::Include), 0u);
  EXPECT_EQ(display_.errors, std::vector<std::string>{
                                 "Build 1200 stored, but the download could not be recorded in the settings of [40F5849A]"});
  EXPECT_TRUE(ReadFile(StoreFile("1200.bird")) == ReadFile(CatalogFile("1200.bird")));
}

TEST_F(BuildFlows, DownloadRefusals) {
  struct Case {
    uint32_t serial;
    const char* build;
    bool override;
    std::vector<std::string> errors;
  };
  // Build text must be a decimal that fits in 32 bits; letters, a sign or an overflow all give the
  // same message. A zero serial, an unknown serial and an unknown build fail before any download.
  // With validation skipped, the unknown build is requested and the download itself fails with two
  // errors.
  const Case cases[] = {
      {kSerial, "abc", false, {"Build number 'abc' must be an number"}},
      {kSerial, "-5", false, {"Build number '-5' must be an number"}},
      {kSerial, "99999999999999999999999", false, {"Build number '99999999999999999999999' must be an number"}},
      // Beyond 32 bits: refused, not cut down to build 1.
      {kSerial, "4294967297", false, {"Build number '4294967297' must be an number"}},
      {0, "", false, {"Serial Number must be non-zero"}},
      {0x12345678, "", false, {"No build information for device"}},
      {kSerial, "999", false, {"No valid build 999"}},
      {kSerial, "999", true, {"Download failed", "Failed to retrieve a valid BIRD file"}},
  };
  for (const auto& c : cases) {
    display_.errors.clear();
    const BuildValidation validation = c.override ? BuildValidation::Skip : BuildValidation::Check;
    EXPECT_EQ(updater_->Download_Firmware(c.serial, c.build, validation, Calibration::Include), 0u) << c.build;
    EXPECT_EQ(display_.errors, c.errors) << c.build;
  }
  // None of the refused requests leaves a 999.bird in the store.
  EXPECT_FALSE(FileExists(StoreFile("999.bird")));

  // Nothing answers at this loopback URL, so the request fails and the error names the URL.
  Updater offline("http://127.0.0.1:1/cgi/u", (store_ + "/updater").c_str(), display_);
  display_.errors.clear();
  EXPECT_EQ(offline.Download_Firmware(kSerial, "", BuildValidation::Check, Calibration::Include), 0u);
  EXPECT_EQ(display_.errors, std::vector<std::string>{"Server request failed for http://127.0.0.1:1/cgi/u"});
}

// The main thread keeps the spinner going while the worker waits on a stalled server.
TEST_F(BuildFlows, SpinnerTurnsWhileTheDownloadStalls) {
  UpdateServer stalling({suite_.dir + "/catalog", "", "", "bird"}, suite_.dir);
  ASSERT_FALSE(stalling.url().empty());
  Updater updater(stalling.url().c_str(), (store_ + "/updater").c_str(), display_);
  // Set only around this download and removed right after, so later tests run without it; the
  // 30-second bound checks that the failing download does not hang.
  setenv("UPDATER_STALL_SECONDS", "2", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(updater.Download_Firmware(kSerial, "1250", BuildValidation::Check, Calibration::Include), 0u);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  unsetenv("UPDATER_STALL_SECONDS");
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  const std::vector<std::string> errors{"Download failed", "Failed to retrieve a valid BIRD file"};
  EXPECT_EQ(display_.errors, errors);
  // Frames kept coming while the worker waited, then the spinner stopped.
  EXPECT_GE(display_.calls.size(), 3u);
  // Every call but the last is a spinner frame, so nothing else reached the display while the
  // worker waited.
  for (size_t i = 0; i + 1 < display_.calls.size(); ++i) EXPECT_EQ(display_.calls[i], "spinner:on:Downloading");
  EXPECT_EQ(display_.calls.back(), "spinner:off:Downloading");
  EXPECT_FALSE(FileExists(StoreFile("1250.bird")));
}

TEST_F(BuildFlows, DownloadByFingerprint) {
  // A fingerprint download lands in the same per-serial store folder as a serial download.
  EXPECT_EQ(updater_->Download_Firmware(kDemoFingerprint, "", BuildValidation::Check), 1250u);
  EXPECT_TRUE(ReadFile(StoreFile("1250.bird")) == ReadFile(CatalogFile("1250.bird")));
  EXPECT_EQ(updater_->Download_Firmware(kDemoFingerprint, "1200", BuildValidation::Check), 1200u);

  // A default Fingerprint matches nothing in the demo catalog, so the recovery lookup fails with a
  // single error.
  Fingerprint unknown;
  display_.errors.clear();
  EXPECT_EQ(updater_->Download_Firmware(unknown, "", BuildValidation::Check), 0u);
  EXPECT_EQ(display_.errors,
            std::vector<std::string>{"Failed to retrieve recovery information from Quorvan update server"});
}

TEST_F(BuildFlows, ServerBuildListAndToken) {
  // Maps build numbers to version strings; an unknown serial gives an empty map and one error.
  const std::map<std::string, std::string> expected{{"1200", "2.10.3"}, {"1250", "2.10.4"}, {"1300", "2.11.0"}};
  EXPECT_EQ(updater_->Get_BuildList(kSerial), expected);
  EXPECT_TRUE(updater_->Get_BuildList(0x12345678).empty());
  EXPECT_EQ(display_.errors, std::vector<std::string>{"Failed to retrieve builds for 12345678"});

  const std::string token = updater_->Get_JWT(kSerial);
  // Only the token's shape is checked: exactly two dots, as in a three-part token.
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
  display_.errors.clear();
  EXPECT_EQ(updater_->Get_JWT(0x12345678), "");
  EXPECT_EQ(display_.errors, std::vector<std::string>{"Failed to retrieve jwt for 12345678"});

  Updater offline("http://127.0.0.1:1/cgi/u", (store_ + "/updater").c_str(), display_);
  display_.errors.clear();
  EXPECT_TRUE(offline.Get_BuildList(kSerial).empty());
  EXPECT_EQ(offline.Get_JWT(kSerial), "");
  // Each of the two requests to the offline server adds the same error.
  const std::vector<std::string> errors(2, "Server request failed for http://127.0.0.1:1/cgi/u");
  EXPECT_EQ(display_.errors, errors);
}

TEST_F(BuildFlows, LocalBuildList) {
  EXPECT_TRUE(updater_->Get_BuildListLocal(kSerial).empty());
  ASSERT_EQ(updater_->Download_Firmware(kSerial, "1250", BuildValidation::Check, Calibration::Include), 1250u);
  // A plain file, a file with a good header and a broken body, and a hidden file.
  std::ofstream(StoreFile("notes.txt")) << "hello";
  BirdWriter::Bytes broken = BirdWriter::DefaultHeader();
  broken.insert(broken.end(), {1, 2, 3, 4, 5});
  ASSERT_TRUE(BirdWriter::WriteBytes(StoreFile("1400.bird"), broken));
  std::ofstream(StoreFile(".hidden.bird")) << "x";
  // Names starting with a dot, .settings included, are skipped. .bird files appear under their
  // build number with the version read from them, or an empty version when the body does not load.
  // Any other file appears under its full name.
  const std::map<std::string, std::string> expected{{"1250", "2.10.4"}, {"1400", ""}, {"notes.txt", ""}};
  EXPECT_EQ(updater_->Get_BuildListLocal(kSerial), expected);
  EXPECT_TRUE(display_.errors.empty());

  // A store that cannot be opened.
  const std::string blocker = store_ + "/blocker";
  // A regular file given as the store directory makes the store fail to open, and the error begins
  // with a fixed prefix followed by the exception text.
  std::ofstream(blocker) << "file";
  Updater broken_store(suite_.http->url().c_str(), blocker.c_str(), display_);
  EXPECT_TRUE(broken_store.Get_BuildListLocal(kSerial).empty());
  ASSERT_EQ(display_.errors.size(), 1u);
  EXPECT_EQ(display_.errors[0].rfind("Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: ", 0), 0u)
      << display_.errors[0];
}

TEST_F(BuildFlows, LoadBird) {
  // A given path wins.
  const std::string path = store_ + "/given.bird";
  BirdWriter writer;
  writer.Info("77", "7.7.7", "40F5849A", "CV-Relay4").Firmware(0x1000, BirdWriter::Bytes(64, 0xAA));
  ASSERT_TRUE(writer.WriteTo(path));
  // With a path given, load_bird reads that file whatever the serial and build say: it yields
  // build 77 although 1300 was asked for.
  BirdFile given = updater_->load_bird("Updating", path, kSerial, 1300, false);
  EXPECT_EQ(given.GetBuild(), 77u);
  EXPECT_EQ(display_.infos.back(), "Updating from Birdfile: " + path);

  // Not in the store and no download: an error.
  EXPECT_THROW(
      {
        try {
          // Build 1250 is not in the fresh store and the last argument forbids downloading, so
          // load_bird reports the build it tried and throws.
          updater_->load_bird("Updating", "", kSerial, 1250, false);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Error reading birdfile");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(display_.infos.back(), "Updating firmware with build: 1250");

  // Fetched when missing, then read from the store.
  BirdFile fetched = updater_->load_bird("Updating", "", kSerial, 1250, true);
  EXPECT_EQ(fetched.GetVersion(), "2.10.4");
  EXPECT_NE(std::find(display_.infos.begin(), display_.infos.end(), "Downloading firmware build 1250"),
            display_.infos.end());
  EXPECT_TRUE(FileExists(StoreFile("1250.bird")));

  // A build the server does not have either.
  EXPECT_THROW(updater_->load_bird("Updating", "", kSerial, 4242, true), std::runtime_error);
  EXPECT_THROW(updater_->load_bird("Updating", store_ + "/missing.bird", kSerial, 0, false), std::runtime_error);
}

}  // namespace

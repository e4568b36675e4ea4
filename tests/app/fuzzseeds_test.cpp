// Seeds of the BIRD and settings fuzz targets. With CORVANTIS_WRITE_SEEDS=1 the test (re)writes them
// into fuzz/corpus/; otherwise it checks that the committed seeds are there and still load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "firmware/BirdFile.h"
#include "store/qDirectory.h"
#include "support/BirdWriter.h"

namespace {

using Bytes = BirdWriter::Bytes;

// Builds each BIRD seed by name with BirdWriter. The seeds cover a complete file, an info-only
// file, two firmware images, a reported block count that disagrees with the blocks, raw blocks
// shorter than their kind suggests, and a declared length close to 2^32.
std::map<std::string, Bytes> BirdSeeds() {
  const Bytes image = BirdWriter::SampleImage(512, 3);
  std::map<std::string, Bytes> seeds;
  seeds["full.bird"] = BirdWriter()
                           .Info("1250", "3.2.1", "40F5849A", "ABC12")
                           .Loader(0x10000000, BirdWriter::SampleImage(64, 4))
                           .Firmware(0x8000, image)
                           .Offsets(0x8010, 0x8040)
                           .RecoveryLoader(0x20000400)
                           .File();
  seeds["info_only.bird"] = BirdWriter().Info("7", "1.0", "00001A2B", "M").File();
  seeds["two_images.bird"] =
      BirdWriter().Firmware(0x8000, Bytes(96, 0xFF)).Firmware(0x20000, Bytes(8, 0x00)).Offsets(0x20004, 0).File();
  seeds["count_mismatch.bird"] = BirdWriter().Firmware(0, Bytes(16, 0x11)).ReportBlocks(5).Trailing({1, 2}).File();
  seeds["short_blocks.bird"] =
      BirdWriter().Raw(4, 0, Bytes(20, ' ')).Raw(1, 0, {1, 2}).Raw(2, 0, {0, 0, 1, 0}).File();
  seeds["long_length.bird"] = BirdWriter().Raw(1, 0, Bytes(8, 0xAB)).WithLength(0xFFFFFFF0u).File();
  // Body seeds: a 0x01 byte and an uncompressed body, which the target compresses itself.
  auto body = [](const BirdWriter& writer) {
    // A body seed is a leading 0x01 byte followed by the writer's uncompressed body. The check
    // below spots this odd first byte and wraps the rest into a full file before loading.
    Bytes seed{0x01};
    Bytes b = writer.Body();
    seed.insert(seed.end(), b.begin(), b.end());
    return seed;
  };
  seeds["full.body"] = body(BirdWriter()
                                .Info("1250", "3.2.1", "40F5849A", "ABC12")
                                .Loader(0x100, Bytes(8, 0x22))
                                .Firmware(0x8000, Bytes(24, 0x33))
                                .Offsets(0x8004, 0x8008)
                                .RecoveryLoader(0x20000400));
  // Addresses near the top of the 32-bit range, together with a block count of 9, give the body
  // target an overflowing and inconsistent case.
  seeds["mismatch.body"] = body(BirdWriter().Firmware(0xFFFFFFF0u, Bytes(12, 0)).Offsets(0xFFFFFFFCu, 0).ReportBlocks(9));
  return seeds;
}

// Text seeds for the settings target. One is a typical file; the other mixes a comment, padded key
// and value, CRLF, an empty key, keyless and short lines, a blank before '#', a hex value, a
// duplicate key and no final line feed.
std::map<std::string, std::string> SettingsSeeds() {
  return {
      {"device.settings",
       "CREATED_TIME=Mon Jan  2 03:04:05 2006\nLAST_DOWNLOAD_DATE=Tue Jan  3 03:04:05 2006\n"
       "LATEST_DOWNLOAD=1250.bird\nLATEST_TRANSFER=1250.bird\nUPDATED_TIME=Tue Jan  3 03:04:06 2006\n"},
      {"odd.settings", "# comment\n  key one =  a = b \r\n=empty\nnokey\nab\n #hash=1\nHEX=0xBEEF\nK=1\nK=2"},
  };
}

// CORVANTIS_SOURCE_DIR points at the source tree. Without it, paths are relative to the current
// directory.
std::string SourceDir() {
  const char* dir = getenv("CORVANTIS_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, which the test reports as a missing seed.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(FuzzSeeds, CommittedSeedsLoad) {
  const std::string birdDir = SourceDir() + "/fuzz/corpus/bird";
  const std::string settingsDir = SourceDir() + "/fuzz/corpus/settings";
  // Only the presence of the variable is checked, so any value, even "0", makes the test rewrite
  // the seeds before checking them.
  if (getenv("CORVANTIS_WRITE_SEEDS") != nullptr) {
    ASSERT_EQ(qDirectory_Ensure(birdDir.c_str(), 0755), qErrNone);
    ASSERT_EQ(qDirectory_Ensure(settingsDir.c_str(), 0755), qErrNone);
    for (const auto& seed : BirdSeeds()) ASSERT_TRUE(BirdWriter::WriteBytes(birdDir + "/" + seed.first, seed.second));
    for (const auto& seed : SettingsSeeds()) std::ofstream(settingsDir + "/" + seed.first) << seed.second;
  }
  // Seeds are read back from disk rather than taken from memory, so what is checked is the
  // committed corpus.
  for (const auto& seed : BirdSeeds()) {
    Bytes bytes = ReadAll(birdDir + "/" + seed.first);
    ASSERT_FALSE(bytes.empty()) << seed.first << " missing; run with CORVANTIS_WRITE_SEEDS=1";
    // Seeds whose first byte has bit 0 set are treated as body seeds: the marker byte is dropped
    // and the rest is wrapped into a loadable file.
    if (bytes[0] & 1) bytes = BirdWriter::Wrap(Bytes(bytes.begin() + 1, bytes.end()));
    BirdFile file;
    EXPECT_TRUE(file.LoadFromMemory(bytes.data(), bytes.size())) << seed.first;
  }
  // Settings seeds are only checked for being present and non-empty, not parsed.
  for (const auto& seed : SettingsSeeds()) {
    EXPECT_FALSE(ReadAll(settingsDir + "/" + seed.first).empty()) << seed.first;
  }
}

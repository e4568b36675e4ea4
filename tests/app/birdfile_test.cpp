/*
 * Exercises BirdFile loading, queries and in-place patching against files built with BirdWriter.
 * Each test writes bytes to a ScratchDir or wraps them in memory, loads them, and checks four
 * things: the parsed block list, the header fields, the debug lines captured by LogCapture, and
 * the bytes the patching and decoding methods leave behind. The helpers read a block back as a
 * byte vector and assert that every kept block points into the decompressed image. The
 * malformed-input cases rely on that check. Every test builds its own BirdFile and shares no state
 * with the others.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "support/BirdWriter.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

using Bytes = BirdWriter::Bytes;

namespace {

// Fills n bytes with start + 7 * i modulo 256, so neighbouring bytes differ and a shifted or cut
// copy fails a comparison; start 2 gives 02 09 10 17 and so on.
Bytes Pattern(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i * 7);
  return b;
}

// Drops the first four bytes of the block data and keeps the rest up to length. For loader and
// firmware blocks those four bytes carry the load address, so a 40-byte loader reports length 44
// and this returns the 40 image bytes.
Bytes ImageOf(const BirdBlock& block) {
  return Bytes(block.data + 4, block.data + block.length);
}

// Parses bytes built in memory through LoadFromMemory, so a test needs no file on disk.
bool LoadBytes(BirdFile& file, const Bytes& bytes) { return file.LoadFromMemory(bytes.data(), bytes.size()); }

// Every block the scan kept lies inside the decompressed body.
void ExpectBlocksInside(const BirdFile& file) {
  // Compares raw pointers against image.get() and imageSize. A block whose data or length reached
  // past the body would fail here, which is how the malformed cases show that nothing outside the
  // body is referenced.
  for (const BirdBlock& block : file.blocks) {
    ASSERT_GE(block.data, file.image.get());
    ASSERT_LE(block.data + block.length, file.image.get() + file.imageSize);
  }
}

// Block types in scan order, so the expected sequence can be checked in one assertion.
std::vector<int> Types(const BirdFile& file) {
  std::vector<int> types;
  for (const BirdBlock& block : file.blocks) types.push_back(block.type);
  return types;
}

}  // namespace

// The expected types {4, 0, 1, 2, 1, 5} give the numeric type behind each writer call (info,
// loader, firmware, offsets, firmware, recovery loader) and show that blocks keep file order.
TEST(BirdFile, LoadsEveryBlockTypeInFileOrder) {
  ScratchDir dir;
  const Bytes loader = Pattern(40, 1), fw1 = Pattern(300, 2), fw2 = Pattern(20, 3);
  BirdWriter writer;
  writer.Info("1234", "2.10.4", "40F5849A", "ABC12")
      .Loader(0x10000000, loader, 3)
      .Firmware(0x00008000, fw1, 7)
      .Offsets(0x8010, 0x8040)
      .Firmware(0x00020000, fw2)
      .RecoveryLoader(0x20000400);
  ASSERT_TRUE(writer.WriteTo(dir / "f.bird"));

  // Collects DEBUG_BirdFile output while in scope, so the messages the constructor logs during its
  // load can be searched further down.
  LogCapture log(DEBUG_BirdFile);
  BirdFile file((dir / "f.bird").c_str());
  EXPECT_EQ(file.path, dir / "f.bird");
  EXPECT_EQ(file.signature, BIRD_FILE_SIGNATURE);
  EXPECT_EQ(file.formatVersion, BIRD_FILE_VERSION);
  EXPECT_EQ(file.blockCount, 6u);
  EXPECT_EQ(Types(file), (std::vector<int>{4, 0, 1, 2, 1, 5}));
  ExpectBlocksInside(file);
  const Bytes body = writer.Body();
  EXPECT_EQ(file.imageSize, body.size());
  EXPECT_EQ(0, memcmp(file.image.get(), body.data(), body.size()));
  // The checksum is the last four body bytes read most significant first; the shifts rebuild it
  // from writer.Body() without going through the parser.
  EXPECT_EQ(file.fileChecksum, uint32_t(body[body.size() - 4] << 24 | body[body.size() - 3] << 16 |
                                        body[body.size() - 2] << 8 | body[body.size() - 1]));

  const BirdBlock& ld = file.blocks[1];
  EXPECT_EQ(ld.flags, 3);
  // 44 is the 40 loader bytes plus the four-byte address word.
  EXPECT_EQ(ld.length, 44u);
  EXPECT_EQ(ld.address, 0x10000000u);
  EXPECT_EQ(ImageOf(ld), loader);
  EXPECT_EQ(file.blocks[2].flags, 7);
  EXPECT_EQ(file.blocks[0].address, 0u);  // only loader and firmware blocks carry an address
  EXPECT_EQ(file.blocks[5].address, 0u);

  auto firmware = file.FindBlocks(BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 2u);
  EXPECT_EQ(firmware[0].address, 0x8000u);
  EXPECT_EQ(ImageOf(firmware[0]), fw1);
  EXPECT_EQ(firmware[1].address, 0x20000u);
  EXPECT_EQ(ImageOf(firmware[1]), fw2);
  // No type-3 block was written, so the search yields an empty vector rather than failing.
  EXPECT_TRUE(file.FindBlocks(BLOCK_TYPE(3)).empty());

  EXPECT_TRUE(file.hasOffsetsBlock);
  EXPECT_EQ(file.serialNumberOffset, 0x8010u);
  EXPECT_EQ(file.descriptorOffset, 0x8040u);

  const std::string text = log.Text();
  // These lines fix the log format. Type and flags print as two hex digits, and length prints in
  // decimal: the 300-byte firmware plus its address gives 304. Version and model are padded to
  // sixteen characters in brackets. Offsets print in decimal, so 0x8010 shows as 32784 and 0x8040
  // as 32832.
  for (const char* line : {"BIRDFILE: Loading File [", "BIRDFILE:\t\t File reports 6 blocks\n",
                           "BIRDFILE: Bird file objects:\n", "BIRDFILE: \t\tType Flags Length\n",
                           "BIRDFILE:\t\t 01   07   304\n", "BIRDFILE:\t\t \t[2.10.4          ]\n",
                           "BIRDFILE:\t\t \t[ABC12           ]\n", "BIRDFILE:\t\t File checksum ",
                           "BIRDFILE: Offsets: Serial number: 32784, Descriptor: 32832\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A consistent file logs neither a block-count nor a data-size mismatch.
  EXPECT_EQ(text.find("mismatch"), std::string::npos);
}

// Blocks hold pointers into the owned image, so after a move construction and a move assignment
// the blocks must still read the same bytes. Copying is ruled out at compile time.
TEST(BirdFile, MoveKeepsBlocksValidAndCopyIsImpossible) {
  static_assert(!std::is_copy_constructible<BirdFile>::value, "BirdFile must not be copied");
  static_assert(std::is_nothrow_move_constructible<BirdFile>::value, "BirdFile must be movable");
  // A default-constructed object has no blocks and a zero image size; the failure cases below
  // check for that same state after a failed load.
  BirdFile empty;
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_EQ(empty.imageSize, 0u);

  BirdFile file;
  const Bytes image = Pattern(64);
  ASSERT_TRUE(LoadBytes(file, BirdWriter().Firmware(0x100, image).File()));
  BirdFile moved(std::move(file));
  ASSERT_EQ(moved.blocks.size(), 1u);
  EXPECT_EQ(ImageOf(moved.blocks[0]), image);
  BirdFile assigned;
  assigned = std::move(moved);
  ExpectBlocksInside(assigned);
  EXPECT_EQ(ImageOf(assigned.blocks[0]), image);
}

// Each input fails at a different stage: no bytes, a header with no body, a body that is not a
// compressed stream, a stream cut short, and a stream with a flipped byte. In each case the block
// list ends empty and imageSize ends zero.
TEST(BirdFile, FilesThatDoNotLoad) {
  ScratchDir dir;
  const Bytes good = BirdWriter().Firmware(0, Pattern(100)).File();
  // Removing the last eight bytes cuts into the compressed stream; the log reports code -3 for it.
  Bytes truncated(good.begin(), good.end() - 8);
  Bytes corrupt = good;
  // Byte 10 lies past the six header bytes, inside the compressed stream.
  corrupt[10] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* logLine;
  };
  // The empty and header-only inputs have no expected log line, so only the result and the cleared
  // state are checked for them.
  const std::vector<Case> cases = {
      {"empty", {}, nullptr},
      {"header only", BirdWriter::DefaultHeader(), nullptr},
      {"not zlib", {'b', 'i', 'r', 'd', 1, 1, 'x', 'y', 'z', 'z', 'y'}, "decompressing bird file.\n"},
      {"truncated stream", truncated, "BIRDFILE: Error (-3) decompressing bird file.\n"},
      {"corrupt stream", corrupt, "decompressing bird file.\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(BirdWriter::WriteBytes(dir / c.name, c.bytes));
    LogCapture log(DEBUG_BirdFile);
    BirdFile file;
    file.path = dir / c.name;
    EXPECT_FALSE(file.Load()) << c.name;
    EXPECT_TRUE(file.blocks.empty()) << c.name;
    EXPECT_EQ(file.imageSize, 0u) << c.name;
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Contains(c.logLine)) << c.name << ": " << log.Text();
    }
  }

  LogCapture log(DEBUG_BirdFile);
  BirdFile missing;
  // Filling the object with a good load first shows that the failed reload clears the blocks and
  // drops the image instead of keeping the earlier result.
  ASSERT_TRUE(LoadBytes(missing, good));
  missing.path = dir / "missing.bird";
  EXPECT_FALSE(missing.Load());
  EXPECT_TRUE(missing.blocks.empty());
  EXPECT_EQ(missing.image, nullptr);
  EXPECT_TRUE(log.Contains("BIRDFILE: BIRD file not found [" + (dir / "missing.bird") + "]\n"));
  missing.path = dir.path();  // a directory
  EXPECT_FALSE(missing.Load());

  // The path constructor turns a failed load into std::runtime_error with a fixed message.
  try {
    BirdFile thrown((dir / "not zlib").c_str());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to load bird data");
  }
}

// Erased flash compresses far better than 8:1; only bodies above the cap are refused.
TEST(BirdFile, HighlyCompressedBodiesLoadUpToTheCap) {
  Bytes image(3 * 1024 * 1024, 0xFF);
  // One differing byte makes the comparison catch a decompressed image that is merely all 0xFF.
  image[12345] = 0x42;
  BirdFile file;
  Bytes bytes = BirdWriter().Firmware(0x8000, image).File();
  ASSERT_LT(bytes.size() * 100, image.size());
  ASSERT_TRUE(LoadBytes(file, bytes));
  ASSERT_EQ(file.blocks.size(), 1u);
  EXPECT_EQ(ImageOf(file.blocks[0]), image);

  // One byte over kMaxBodySize fails with code -5 and leaves imageSize at zero, while exactly
  // kMaxBodySize loads, so the cap is inclusive.
  Bytes tooBig(BirdFile::kMaxBodySize + 1, 0);
  LogCapture log(DEBUG_BirdFile);
  EXPECT_FALSE(LoadBytes(file, BirdWriter::Wrap(tooBig)));
  EXPECT_TRUE(log.Contains("BIRDFILE: Error (-5) decompressing bird file.\n")) << log.Text();
  EXPECT_EQ(file.imageSize, 0u);

  Bytes atCap(BirdFile::kMaxBodySize, 0);
  EXPECT_TRUE(LoadBytes(file, BirdWriter::Wrap(atCap)));
  EXPECT_EQ(file.imageSize, BirdFile::kMaxBodySize);
}

// Malformed bodies still load, but nothing is read outside the body and short blocks are absent.
TEST(BirdFile, MalformedBlocksAreDroppedNotRead) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<int> types;
    bool hasOffsets;
    const char* logLine;
  };
  const Bytes img = Pattern(16);
  // Every case loads, and the types column lists the blocks that survive. Lengths near 2^32 would
  // wrap 32-bit offset arithmetic; the block must be dropped and logged as a data-size mismatch.
  // Minimum sizes are 64 bytes for info, 4 (the address) for loader and firmware, and more than 4
  // for offsets; shorter blocks are logged as ignored. Unknown types 3 and 31 are kept, and 31
  // prints as 1F.
  const std::vector<Case> cases = {
      {"count mismatch", BirdWriter().Firmware(0, img).ReportBlocks(3).File(), {1}, false,
       "BIRDFILE: Block parsing mismatch in number of blocks. (1 != 3)\n"},
      {"trailing bytes", BirdWriter().Firmware(0, img).Trailing({1, 2, 3}).File(), {1}, false,
       "BIRDFILE: Block parsing mismatch in data size. (3 bytes remaining)\n"},
      // 8 payload bytes and the checksum follow the header: 12 is the most a length may claim.
      {"length past end", BirdWriter().Firmware(0, img).Raw(1, 0, Pattern(8)).WithLength(13).File(), {1}, false,
       "BIRDFILE: Block parsing mismatch in data size. (13 bytes remaining)\n"},
      {"length into the checksum", BirdWriter().Raw(1, 0, Pattern(8)).WithLength(12).File(), {1}, false,
       "BIRDFILE:\t\t 01   00   12\n"},
      {"length 0xFFFFFFFF", BirdWriter().Raw(1, 0, Pattern(8)).WithLength(0xFFFFFFFFu).File(), {}, false,
       "mismatch in data size"},
      {"length 0xFFFFFFFB", BirdWriter().Raw(1, 0, Pattern(8)).WithLength(0xFFFFFFFBu).File(), {}, false,
       "mismatch in data size"},
      {"short info", BirdWriter().Raw(4, 0, Bytes(63, ' ')).Firmware(0, img).File(), {1}, false,
       "BIRDFILE: Ignoring block of type 4: 63 bytes, at least 64 needed.\n"},
      {"short firmware", BirdWriter().Raw(1, 0, {1, 2, 3}).File(), {}, false,
       "BIRDFILE: Ignoring block of type 1: 3 bytes, at least 4 needed.\n"},
      {"empty loader", BirdWriter().Raw(0, 0, {}).Firmware(0, img).File(), {1}, false,
       "Ignoring block of type 0: 0 bytes"},
      {"short offsets", BirdWriter().Raw(2, 0, {0, 0, 0x80, 0}).Firmware(0, img).File(), {1}, false,
       "Ignoring block of type 2: 4 bytes"},
      {"no checksum", BirdWriter().Firmware(0, img).NoChecksum().File(), {1}, false, "File checksum 00000000"},
      {"two bytes of body", BirdWriter::Wrap({0, 1}), {}, false, "mismatch in data size. (2 bytes remaining)"},
      {"count only", BirdWriter::Wrap({0, 0, 0, 0}), {}, false, "File checksum 00000000"},
      {"empty body", BirdWriter::Wrap({}), {}, false, "File reports 0 blocks"},
      {"address-only firmware", BirdWriter().Firmware(0x8000, {}).Offsets(0x8000, 0).File(), {1, 2}, true,
       "BIRDFILE:\t\t 01   00   4\n"},
      {"unknown type", BirdWriter().Raw(3, 2, Pattern(5)).Raw(31, 7, {}).File(), {3, 31}, false,
       "BIRDFILE:\t\t 1F   07   0\n"},
  };
  for (const Case& c : cases) {
    LogCapture log(DEBUG_BirdFile);
    BirdFile file;
    // Block-level faults here are logged and dropped rather than failing the load, and blockCount
    // equals the number of blocks kept.
    EXPECT_TRUE(LoadBytes(file, c.file)) << c.name;
    EXPECT_EQ(Types(file), c.types) << c.name;
    EXPECT_EQ(file.blockCount, c.types.size()) << c.name;
    EXPECT_EQ(file.hasOffsetsBlock, c.hasOffsets) << c.name;
    ExpectBlocksInside(file);
    EXPECT_TRUE(log.Contains(c.logLine)) << c.name << ":\n" << log.Text();
    // Queries and patching stay inside the body too (checked under the address sanitizer).
    file.GetVersion();
    file.ValidateModel("X");
    file.ReplaceSerialNumber(0x12345678);
    const uint32_t key[4] = {1, 2, 3, 4};
    file.DecodeFirmwareBlocks(key);
  }
}

// VerifyFile looks at the first six bytes only: the lowercase signature "bird" followed by two
// nonzero version bytes. Other versions and any trailing bytes pass, and the body is never
// examined.
TEST(BirdFile, VerifyFileChecksTheHeaderOnly) {
  ScratchDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"exact header", {'b', 'i', 'r', 'd', 1, 1}, true},
      {"other version", {'b', 'i', 'r', 'd', 2, 9, 0xAA}, true},
      {"zero major", {'b', 'i', 'r', 'd', 0, 1}, false},
      {"zero minor", {'b', 'i', 'r', 'd', 1, 0}, false},
      {"wrong signature", {'B', 'I', 'R', 'D', 1, 1}, false},
      {"five bytes", {'b', 'i', 'r', 'd', 1}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(BirdWriter::WriteBytes(dir / c.name, c.bytes));
    EXPECT_EQ(BirdFile::VerifyFile((dir / c.name).c_str()), c.ok) << c.name;
  }
  // The six-byte file passes the header test but does not load.
  BirdFile file;
  file.path = dir / "exact header";
  EXPECT_FALSE(file.Load());

  LogCapture log(DEBUG_BirdFile);
  // A missing file, a directory and a null path all give false; only the missing file's log line
  // is checked.
  EXPECT_FALSE(BirdFile::VerifyFile((dir / "missing").c_str()));
  EXPECT_TRUE(log.Contains("BIRDFILE: Error - cannot open bird file: '" + (dir / "missing") + "'\n"));
  EXPECT_FALSE(BirdFile::VerifyFile(dir.path().c_str()));
  EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
}

TEST(BirdFile, InfoBlockQueries) {
  struct Case {
    std::string build, version, serial;
    uint32_t expectBuild;
    const char* expectVersion;
    uint32_t expectSerial;
  };
  // The build is read as decimal after leading spaces, stops at the first non-digit and keeps the
  // low 32 bits. The version runs up to the first space, at most 15 characters, so a leading space
  // yields "". The serial is hex from at most the first eight characters, so "0000001A2B3C4D5E"
  // gives 0x1A and "zz" gives 0.
  const std::vector<Case> cases = {
      {"1234", "2.10.4", "40F5849A", 1234, "2.10.4", 0x40F5849A},
      {"12a4", "2 10", "1A2B", 12, "2", 0x1A2B},
      {"999999999999999", "1234567890ABCDEF", "0000001A2B3C4D5E", 999999999999999ull & 0xFFFFFFFF,
       "1234567890ABCDE", 0x00000001A},
      {"", "", "", 0, "", 0},
      {" 77", " 1.0", "zz", 77, "", 0},
  };
  for (const Case& c : cases) {
    BirdFile file;
    ASSERT_TRUE(LoadBytes(file, BirdWriter().Info(c.build, c.version, c.serial, "M").File()));
    EXPECT_EQ(file.GetBuild(), c.expectBuild) << c.build;
    EXPECT_EQ(file.GetVersion(), c.expectVersion) << c.version;
    EXPECT_EQ(file.GetSerialNumber(), c.expectSerial) << c.serial;
    // Each case accepts exactly the parsed serial and rejects the next value.
    EXPECT_TRUE(file.ValidateSerialNumber(c.expectSerial));
    EXPECT_FALSE(file.ValidateSerialNumber(c.expectSerial + 1));
  }

  // NUL bytes end a field; the first info block is the one that counts.
  Bytes info(64, ' ');
  // Offset 16 is where the version field starts in the 64-byte info block, so the NUL after "3.1"
  // ends the version there.
  memcpy(&info[16], "3.1\0garbage", 11);
  BirdFile file;
  ASSERT_TRUE(LoadBytes(file, BirdWriter().Raw(4, 0, info).Info("1", "9.9", "1", "M").File()));
  EXPECT_EQ(file.GetVersion(), "3.1");

  // Without an info block every query returns empty or zero. ValidateModel refuses even an empty
  // model, while serial number 0 validates.
  BirdFile noInfo;
  ASSERT_TRUE(LoadBytes(noInfo, BirdWriter().Firmware(0, Pattern(8)).File()));
  EXPECT_EQ(noInfo.GetVersion(), "");
  EXPECT_EQ(noInfo.GetBuild(), 0u);
  EXPECT_EQ(noInfo.GetSerialNumber(), 0u);
  EXPECT_FALSE(noInfo.ValidateModel(""));
  EXPECT_TRUE(noInfo.ValidateSerialNumber(0));
}

// A model matches when it is a case-sensitive prefix of the stored field. A longer string, a
// trailing space or null fails, and only a match writes a log line. The field holds sixteen
// characters, so an 18-character model is stored cut to 16 and a 17-character query fails.
TEST(BirdFile, ValidateModelMatchesThePrefixOfTheField) {
  BirdFile file;
  ASSERT_TRUE(LoadBytes(file, BirdWriter().Info("1", "1", "1", "ABC12").File()));
  struct Case {
    const char* model;
    bool ok;
  };
  const Case cases[] = {{"ABC12", true}, {"ABC", true}, {"ABC123", false}, {"ABC12 ", false},
                        {"abc12", false}, {"XBC12", false}, {nullptr, false}};
  for (const Case& c : cases) {
    LogCapture log(DEBUG_BirdFile);
    EXPECT_EQ(file.ValidateModel(c.model), c.ok) << (c.model ? c.model : "(null)");
    if (c.ok) {
      EXPECT_EQ(log.Text(), std::string("Model matches model number ([ABC12] == [") + c.model + "])\n");
    }
  }
  BirdFile full;
  ASSERT_TRUE(LoadBytes(full, BirdWriter().Info("1", "1", "1", "0123456789ABCDEFGH").File()));
  EXPECT_TRUE(full.ValidateModel("0123456789ABCDEF"));
  EXPECT_FALSE(full.ValidateModel("0123456789ABCDEFG"));
}

TEST(BirdFile, ReplaceSerialNumberWritesOnlyInsideFirmwareImages) {
  const uint32_t base = 0x8000;
  const size_t size = 64;
  struct Case {
    const char* name;
    uint32_t serialAt, descriptorAt;
    bool result;
    int serialPos;      // offset in the first image, -1 when nothing is written there
    int descriptorPos;  // likewise
  };
  // The serial needs four bytes inside one firmware image, so base + 60 fits in 64 bytes and base
  // + 62 does not. The descriptor needs sixteen bytes, so base + 48 fits and base + 49 does not. A
  // failing part makes the result false, yet in the past-the-end case the serial is still written.
  const std::vector<Case> cases = {
      {"both inside", base + 8, base + 20, true, 8, 20},
      {"serial in the last word", base + 60, 0, true, 60, -1},
      {"serial two bytes before the end", base + 62, 0, false, -1, -1},
      {"serial below the image", base - 2, 0, false, -1, -1},
      {"descriptor at the end", 0, base + 48, true, -1, 48},
      {"descriptor past the end", base, base + 49, false, 0, -1},
      {"serial in the second image", 0x20004, 0, true, -1, -1},
      {"descriptor only", 0, base, true, -1, 0},
  };
  for (const Case& c : cases) {
    const Bytes plain = Pattern(size, 0x11);
    BirdFile file;
    // The loader covers the same addresses as the first firmware image, so an unchanged loader
    // shows that only firmware blocks are patched.
    ASSERT_TRUE(LoadBytes(file, BirdWriter()
                                    .Loader(base, plain)
                                    .Firmware(base, plain)
                                    .Firmware(0x20000, Pattern(16))
                                    .Offsets(c.serialAt, c.descriptorAt)
                                    .File()));
    LogCapture log(DEBUG_BirdFile);
    EXPECT_EQ(file.ReplaceSerialNumber(0x40F5849A), c.result) << c.name;
    Bytes expected = plain;
    if (c.serialPos >= 0) {
      const uint8_t le[4] = {0x9A, 0x84, 0xF5, 0x40};
      memcpy(&expected[c.serialPos], le, 4);
      EXPECT_TRUE(log.Contains("BIRDFILE: updating serial number from ")) << c.name;
    }
    if (c.descriptorPos >= 0) {
      // The descriptor receives the serial's eight hex digits as ASCII in every other byte,
      // sixteen bytes in all.
      for (int i = 0; i < 8; ++i) expected[c.descriptorPos + 2 * i] = uint8_t("40F5849A"[i]);
    }
    auto firmware = file.FindBlocks(BLOCK_FIRMWARE);
    EXPECT_EQ(ImageOf(firmware[0]), expected) << c.name;
    EXPECT_EQ(ImageOf(file.FindBlocks(BLOCK_LOADER)[0]), plain) << c.name;
    if (std::string(c.name) == "serial in the second image") {
      Bytes second = Pattern(16);
      const uint8_t le[4] = {0x9A, 0x84, 0xF5, 0x40};
      memcpy(&second[4], le, 4);
      EXPECT_EQ(ImageOf(firmware[1]), second);
    }
  }

  // The old value is reported from the image's own (little-endian) byte order.
  BirdFile file;
  Bytes image = Pattern(16);
  const uint8_t old[4] = {0x78, 0x56, 0x34, 0x12};
  memcpy(&image[4], old, 4);
  ASSERT_TRUE(LoadBytes(file, BirdWriter().Firmware(0x100, image).Offsets(0x104, 0).File()));
  LogCapture log(DEBUG_BirdFile);
  EXPECT_TRUE(file.ReplaceSerialNumber(0x00001A2B));
  EXPECT_EQ(log.Text(), "BIRDFILE: updating serial number from 12345678 ==> 00001A2B\n");

  BirdFile noOffsets;
  ASSERT_TRUE(LoadBytes(noOffsets, BirdWriter().Info("1", "1", "1", "M").Firmware(0, Pattern(32)).File()));
  EXPECT_FALSE(noOffsets.hasOffsetsBlock);
  EXPECT_EQ(noOffsets.serialNumberOffset, 0u);
  EXPECT_EQ(noOffsets.descriptorOffset, 0u);
  // Without an offsets block both offsets stay zero, and the call returns false.
  EXPECT_FALSE(noOffsets.ReplaceSerialNumber(1));
}

// Address arithmetic near the top of the 32-bit space must not wrap.
TEST(BirdFile, ReplaceSerialNumberAtTheTopOfTheAddressSpace) {
  struct Case {
    uint32_t serialAt;
    bool result;
  };
  // The image runs from 0xFFFFFFF0 up to the 2^32 boundary. A serial at 0xFFFFFFFC fills its last
  // four bytes. A serial at 0xFFFFFFFE or 0xFFFFFFFF needs bytes beyond the boundary, and a 32-bit
  // offset + 4 would hide that by wrapping.
  const Case cases[] = {{0xFFFFFFFCu, true}, {0xFFFFFFFEu, false}, {0xFFFFFFFFu, false}, {0xFFFFFFF0u, true}};
  for (const Case& c : cases) {
    BirdFile file;
    ASSERT_TRUE(LoadBytes(file, BirdWriter().Firmware(0xFFFFFFF0u, Pattern(16)).Offsets(c.serialAt, 0).File()));
    EXPECT_EQ(file.ReplaceSerialNumber(0xA5A5A5A5), c.result) << std::hex << c.serialAt;
  }
  // An image that claims to reach past 4 GiB: only the bytes really present count.
  BirdFile file;
  ASSERT_TRUE(LoadBytes(file, BirdWriter().Firmware(0xFFFFFFFEu, Pattern(8)).Offsets(0xFFFFFFFEu, 0).File()));
  // The serial sits at the image's first byte, and the eight bytes present hold it, although
  // address + length wraps.
  EXPECT_TRUE(file.ReplaceSerialNumber(1));
}

// DecodeFirmwareBlocks undoes BirdWriter::Scramble in place on each firmware image with the same
// four-word key. Address words, the loader and all other blocks stay as stored.
TEST(BirdFile, DecodeFirmwareBlocksTouchesFirmwareImagesOnly) {
  const uint32_t key[4] = {0x01020304, 0xA0B0C0D0, 0xDEADBEEF, 0x00FF00FF};
  const Bytes plain1 = BirdWriter::SampleImage(1000, 7), plain2 = Pattern(37, 5);
  const Bytes loader = Pattern(50, 9);
  BirdWriter writer;
  writer.Info("1", "1", "1", "M")
      .Loader(0x1000, loader)
      .Firmware(0x8000, BirdWriter::Scramble(plain1, key))
      .Offsets(0x8000, 0)
      .Firmware(0x9000, BirdWriter::Scramble(plain2, key));
  BirdFile file;
  ASSERT_TRUE(LoadBytes(file, writer.File()));
  const Bytes body = writer.Body();
  EXPECT_TRUE(file.DecodeFirmwareBlocks(key));
  auto firmware = file.FindBlocks(BLOCK_FIRMWARE);
  EXPECT_EQ(firmware[0].address, 0x8000u);
  EXPECT_EQ(firmware[1].address, 0x9000u);
  EXPECT_EQ(ImageOf(firmware[0]), plain1);
  EXPECT_EQ(ImageOf(firmware[1]), plain2);  // chain and key index restart per block
  EXPECT_EQ(ImageOf(file.FindBlocks(BLOCK_LOADER)[0]), loader);
  // Everything but the firmware images is unchanged, load addresses included.
  Bytes expected = body;
  // Pastes each decoded image over the stored body just past its four address bytes; any other
  // changed byte would make the memcmp fail.
  for (const BirdBlock& block : firmware) {
    size_t at = size_t(block.data - file.image.get()) + 4;
    memcpy(&expected[at], block.data + 4, block.length - 4);
  }
  EXPECT_EQ(0, memcmp(file.image.get(), expected.data(), expected.size()));
  EXPECT_EQ(file.GetVersion(), "1");

  // A known vector: key stream 00 01 02 ..., stored bytes all zero.
  const uint32_t counting[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
  BirdFile zeros;
  ASSERT_TRUE(LoadBytes(zeros, BirdWriter().Firmware(0, Bytes(18, 0)).File()));
  zeros.DecodeFirmwareBlocks(counting);
  // plain[i] = key[i % 16] ^ plain[i - 1]
  Bytes expect(18);
  uint8_t prev = 0;
  // Starting from prev 0 this gives 00 01 03 00 04 01 07 00 and so on. At i = 16 the key index
  // wraps back to 0, which the two extra bytes test.
  for (int i = 0; i < 18; ++i) prev = expect[i] = uint8_t((i % 16) ^ prev);
  EXPECT_EQ(ImageOf(zeros.blocks[0]), expect);
}

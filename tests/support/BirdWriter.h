// Builds BIRD firmware files for tests, benchmarks, fuzz seeds and catalog tools:
// the "bird" header, a zlib body and typed blocks, with knobs for malformed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BirdWriter {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Block {
    uint8_t type;
    uint8_t flags;
    Bytes payload;
    // Length written in the block header; the payload size when not overridden.
    bool overrideLength = false;
    uint32_t length = 0;
  };

  // Block builders; each returns *this for chaining.
  BirdWriter& Firmware(uint32_t address, const Bytes& image, uint8_t flags = 0);
  BirdWriter& Loader(uint32_t address, const Bytes& image, uint8_t flags = 0);
  BirdWriter& Offsets(uint32_t serialAddress, uint32_t descriptorAddress);
  // Four 16-character fields, space-padded (longer texts are cut to 16).
  BirdWriter& Info(const std::string& build, const std::string& version, const std::string& serial,
                   const std::string& model);
  BirdWriter& RecoveryLoader(uint32_t startAddress);
  BirdWriter& Raw(uint8_t type, uint8_t flags, const Bytes& payload);
  // Writes `length` into the header of the last block added, whatever its payload size.
  BirdWriter& WithLength(uint32_t length);

  // Block count written into the body instead of the real number.
  BirdWriter& ReportBlocks(uint32_t count);
  // Bytes appended after the checksum.
  BirdWriter& Trailing(const Bytes& bytes);
  // Leave out the checksum.
  BirdWriter& NoChecksum();
  BirdWriter& Header(const Bytes& sixBytes);

  // count, blocks, checksum (32-bit sum of the preceding body bytes), trailing bytes.
  Bytes Body() const;
  // header followed by the zlib-compressed body.
  Bytes File(int level = 9) const;
  bool WriteTo(const std::string& path, int level = 9) const;

  // Header followed by an arbitrary body (compressed at `level`).
  static Bytes Wrap(const Bytes& body, int level = 9, const Bytes& header = DefaultHeader());
  static Bytes Compress(const Bytes& data, int level = 9);
  static Bytes Uncompress(const Bytes& compressed, size_t expectedSize);
  static Bytes DefaultHeader();
  static bool WriteBytes(const std::string& path, const Bytes& bytes);

  // A realistic firmware image: instruction-like words with a few hot opcodes and literal pools,
  // a vector table, and long runs of 0xFF (erased flash). Deterministic for a given seed.
  static Bytes SampleImage(size_t size, uint32_t seed = 1);
  // The recovery scrambling (inverse of BirdFile::DecodeFirmwareBlocks) over an image.
  static Bytes Scramble(const Bytes& plain, const uint32_t key[4]);

  std::vector<Block> blocks;

 private:
  bool reportCount_ = false;
  uint32_t reportedCount_ = 0;
  bool checksum_ = true;
  Bytes trailing_;
  Bytes header_ = DefaultHeader();
};

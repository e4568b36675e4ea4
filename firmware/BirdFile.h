// BIRD firmware file: a "bird" header and one zlib stream holding typed blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264;  // "bird"
constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;

enum BLOCK_TYPE : uint8_t {
  BLOCK_LOADER = 0,
  BLOCK_FIRMWARE = 1,
  BLOCK_OFFSETS = 2,
  BLOCK_INFO = 4,
  BLOCK_RECOVERY_LOADER = 5,
};

// One parsed block. It points into the owning BirdFile's body and does not own its bytes.
struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;       // 0-7
  uint32_t length = 0;     // payload length
  uint32_t address = 0;    // first payload word for loader and firmware blocks, else 0
  const uint8_t* data = nullptr;  // payload
};

class BirdFile {
 public:
  // Bodies above this size are refused.
  static constexpr size_t kMaxBodySize = 64u * 1024 * 1024;
  // Minimum payloads; shorter blocks are ignored by the scan.
  static constexpr uint32_t kInfoBlockSize = 64;
  static constexpr uint32_t kOffsetsBlockSize = 8;
  static constexpr uint32_t kAddressSize = 4;

  BirdFile();
  // Loads the file; throws std::runtime_error("Failed to load bird data") when that fails.
  explicit BirdFile(const char* path);
  BirdFile(BirdFile&&) noexcept = default;
  BirdFile& operator=(BirdFile&&) noexcept = default;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;
  ~BirdFile() = default;

  // Loads `path` (from construction). Never throws.
  bool Load();
  // Parses a whole file image held in memory (header and compressed body). Never throws.
  bool LoadFromMemory(const uint8_t* bytes, size_t size);

  // True when the file starts with "bird" and two non-zero version bytes.
  static bool VerifyFile(const char* path);

  std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;

  std::string GetVersion() const;
  uint32_t GetBuild() const;
  uint32_t GetSerialNumber() const;
  bool ValidateSerialNumber(uint32_t serial) const;
  bool ValidateModel(const char* modelName) const;

  // Writes the serial number (little-endian word) and its hexadecimal text (UTF-16 descriptor)
  // into the firmware images at the places named by the offsets block.
  bool ReplaceSerialNumber(uint32_t serial);
  // Undoes the recovery scrambling of the firmware images with the chip's fingerprint.
  bool DecodeFirmwareBlocks(const uint32_t key[4]);

  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  std::string path;
  uint32_t signature = 0;
  uint16_t formatVersion = 0;
  uint32_t fileChecksum = 0;
  uint32_t blockCount = 0;
  std::vector<BirdBlock> blocks;
  bool hasOffsetsBlock = false;
  uint32_t serialNumberOffset = 0;
  uint32_t descriptorOffset = 0;
  std::unique_ptr<uint8_t[], FreeDeleter> image;
  uint32_t imageSize = 0;

 private:
  void Reset();
  bool Decompress(const uint8_t* compressed, size_t size);
  bool ScanBlocks();
  const BirdBlock* InfoBlock() const;
  std::string InfoField(size_t offset, size_t length) const;
  uint8_t* Writable(const BirdBlock& block);
};

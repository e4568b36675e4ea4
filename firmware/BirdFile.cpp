/*
 * Loads a firmware container: a 6-byte header (big-endian 32-bit signature, 16-bit format version)
 * and a zlib stream whose inflated body holds a block count, typed blocks (a type and flags byte,
 * a big-endian length, data) and a closing checksum. Load reads the file and hands it to
 * LoadFromMemory, which inflates it into image, lets ScanBlocks record the blocks, and reads the
 * first offsets block. The accessors read the info block's 16-byte text fields, and
 * ReplaceSerialNumber and DecodeFirmwareBlocks rewrite firmware images in place. Block data
 * pointers point into image, so they hold only until the next Reset or load.
 */
#include "firmware/BirdFile.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/BigEndian.h"
#include "base/Log.h"
#include "device/common/qFile.h"

namespace {

// A 4-byte signature, then a 2-byte format version.
constexpr size_t kHeaderSize = 6;
// A type and flags byte, then a 4-byte big-endian length.
constexpr size_t kBlockHeaderSize = 5;
constexpr size_t kChecksumSize = 4;
// The info block's text fields: build at 0, version at 16, serial number at 32, model at 48.
constexpr size_t kInfoFieldSize = 16;
// A compressed file cannot reasonably exceed the largest body by more than zlib's framing.
constexpr uint64_t kMaxFileSize = BirdFile::kMaxBodySize + BirdFile::kMaxBodySize / 64 + 4096;
constexpr size_t kMinInflateBuffer = 64 * 1024;

// True when [address, address + size) lies wholly inside the image of a firmware block;
// `offset` is then the position of `address` within the block's image.
bool sInsideImage(const BirdBlock& block, uint32_t address, uint32_t size, uint64_t* offset) {
  // Precondition: block.length is at least kAddressSize, which the scan ensures for firmware
  // blocks. For a block with address 0x1000 and length 0x104, the image is 0x100 bytes: address
  // 0x10FC with size 4 fits at offset 0xFC, while 0x10FD does not. The sum is taken in 64 bits, so
  // a size added near 4 GiB does not wrap.
  uint64_t imageLength = block.length - BirdFile::kAddressSize;
  if (address < block.address) return false;
  uint64_t at = uint64_t(address) - block.address;
  if (at + size > imageLength) return false;
  *offset = at;
  return true;
}

}  // namespace

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const char* filePath) : path(filePath != nullptr ? filePath : "") {
  // Construction fails by exception when the file cannot be loaded.
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

void BirdFile::Reset() {
  signature = 0;
  formatVersion = 0;
  fileChecksum = 0;
  blockCount = 0;
  blocks.clear();
  hasOffsetsBlock = false;
  serialNumberOffset = 0;
  descriptorOffset = 0;
  image.reset();
  imageSize = 0;
}

bool BirdFile::Load() {
  Reset();  // a failed load leaves no blocks of an earlier one
  const char* name = path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
  if (!qFile_Exists(name)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
    return false;
  }
  qFile* file = qFile_Open(name, 0);
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
    return false;
  }
  uint64_t fileSize = 0;
  qErr err = qFile_GetSize(file, &fileSize);
  // An oversized file is treated like a size error and is never read.
  if (err == qErrNone && fileSize > kMaxFileSize) err = qErrSize;
  if (err != qErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err), name);
    qFile_Close(&file);
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(fileSize));
  size_t count = 0;
  // An empty file skips the read; LoadFromMemory then refuses it because it has no bytes past the
  // header.
  if (!bytes.empty()) err = qFile_Read(file, bytes.data(), bytes.size(), &count);
  qFile_Close(&file);
  if (err != qErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), name);
    return false;
  }
  // A short read fails the load rather than inflating a truncated stream.
  if (count < bytes.size()) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", name, count,
             bytes.size());
    return false;
  }
  return LoadFromMemory(bytes.data(), bytes.size());
}

bool BirdFile::LoadFromMemory(const uint8_t* bytes, size_t size) {
  Reset();
  // At least one compressed byte must follow the header.
  if (bytes == nullptr || size <= kHeaderSize) return false;
  signature = ReadBigEndian32(bytes);
  formatVersion = ReadBigEndian16(bytes + 4);
  if (!Decompress(bytes + kHeaderSize, size - kHeaderSize)) return false;

  // Blocks found before a mismatch are kept, and the load still succeeds.
  ScanBlocks();  // a mismatch is only logged

  // Only the first offsets block counts: its first word gives the serial number's address, its
  // second the descriptor's.
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_OFFSETS) continue;
    hasOffsetsBlock = true;
    // The scan keeps only offsets blocks with both words.
    serialNumberOffset = ReadBigEndian32(block.data);
    descriptorOffset = ReadBigEndian32(block.data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", int(serialNumberOffset),
             int(descriptorOffset));
    break;
  }
  return true;
}

// Streaming inflate into a growing buffer: the body's size is not recorded in the file.
bool BirdFile::Decompress(const uint8_t* compressed, size_t size) {
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  int rc = inflateInit(&stream);
  if (rc != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    return false;
  }
  // Starts at four times the compressed size, within kMinInflateBuffer and kMaxBodySize: 100 000
  // compressed bytes give 400 000, while 1 000 give 65 536.
  size_t capacity = size < kMaxBodySize / 4 ? size * 4 : kMaxBodySize;
  if (capacity < kMinInflateBuffer) capacity = kMinInflateBuffer;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  size_t used = 0;
  stream.next_in = const_cast<Bytef*>(compressed);
  size_t inputLeft = size;
  rc = buffer != nullptr ? Z_OK : Z_MEM_ERROR;
  while (rc == Z_OK) {
    // When full, the buffer doubles up to kMaxBodySize; a full buffer already at that size means a
    // body too large.
    if (used == capacity) {
      if (capacity >= kMaxBodySize) {
        rc = Z_BUF_ERROR;  // the body is larger than any firmware build
        break;
      }
      size_t grown = capacity * 2 < kMaxBodySize ? capacity * 2 : kMaxBodySize;
      uint8_t* bigger = static_cast<uint8_t*>(std::realloc(buffer, grown));
      if (bigger == nullptr) {
        rc = Z_MEM_ERROR;
        break;
      }
      buffer = bigger;
      capacity = grown;
    }
    // avail_in is 32 bits wide, so larger input is fed in chunks; inflate advances next_in itself.
    uInt inChunk = inputLeft > UINT32_MAX ? UINT32_MAX : uInt(inputLeft);
    stream.avail_in = inChunk;
    stream.next_out = buffer + used;
    stream.avail_out = uInt(capacity - used);
    rc = inflate(&stream, Z_NO_FLUSH);
    used = capacity - stream.avail_out;
    // Subtracts only what inflate consumed from this chunk.
    inputLeft -= inChunk - stream.avail_in;
    if (rc == Z_STREAM_END) break;
    // With output room left, no progress means the input ran out before the stream's end.
    if (rc == Z_BUF_ERROR && stream.avail_out != 0) rc = Z_DATA_ERROR;  // input ended early
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    // All input has been used and room remains, yet the stream has not ended, so it is truncated.
    if (rc == Z_OK && inputLeft == 0 && stream.avail_out != 0) rc = Z_DATA_ERROR;
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    std::free(buffer);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    imageSize = 0;
    return false;
  }
  // image takes the buffer; imageSize fits 32 bits because used never exceeds kMaxBodySize.
  image.reset(buffer);
  imageSize = uint32_t(used);
  return true;
}

bool BirdFile::ScanBlocks() {
  const uint8_t* body = image.get();
  size_t position = 0;
  size_t remaining = imageSize;
  uint32_t reported = 0;
  // The body begins with the count of blocks the file claims; ScanBlocks checks it against the
  // blocks kept.
  if (remaining >= 4) {
    reported = ReadBigEndian32(body);
    position = 4;
    remaining -= 4;
  }
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  // Anything more than the checksum must start a block; more than 4 bytes means the 5-byte header
  // fits.
  while (remaining > kChecksumSize) {
    uint8_t typeByte = body[position];
    BirdBlock block;
    block.type = typeByte & BIRD_FILE_TYPE_MASK;
    block.flags = uint8_t((typeByte & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = ReadBigEndian32(body + position + 1);
    // remaining is at least 5 here, so the subtraction cannot wrap: with 20 bytes left, a length
    // of 16 exceeds 15 and stops the scan.
    if (block.length > remaining - kBlockHeaderSize) break;  // reported below as a size mismatch
    block.data = body + position + kBlockHeaderSize;
    position += kBlockHeaderSize + block.length;
    remaining -= kBlockHeaderSize + block.length;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, int(block.length));

    uint32_t minimum = 0;
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) minimum = kAddressSize;
    if (block.type == BLOCK_OFFSETS) minimum = kOffsetsBlockSize;
    if (block.type == BLOCK_INFO) minimum = kInfoBlockSize;
    if (block.length < minimum) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Ignoring block of type %d: %u bytes, at least %u needed.\n",
               block.type, block.length, minimum);
      // A short block's bytes are skipped, and because it is not kept, the block count check below
      // fails.
      continue;
    }
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) block.address = ReadBigEndian32(block.data);
    if (block.type == BLOCK_INFO) {
      for (size_t field = 0; field < 4; ++field) {
        // The precision keeps printf inside the 16 bytes of the field.
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(block.data + field * kInfoFieldSize));
      }
    }
    blocks.push_back(block);
  }
  // Counts only the blocks kept, not those skipped.
  blockCount = uint32_t(blocks.size());

  if (remaining >= kChecksumSize) {
    fileChecksum = ReadBigEndian32(body + position);
    remaining -= kChecksumSize;
  }
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);

  bool ok = true;
  // Both mismatches are logged; LoadFromMemory ignores the result.
  if (remaining != 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining));
    ok = false;
  }
  if (blockCount != reported) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", int(blockCount),
             int(reported));
    ok = false;
  }
  return ok;
}

// Checks only the header: the signature and two nonzero version bytes. It does not inflate the
// body.
bool BirdFile::VerifyFile(const char* filePath) {
  qFile* file = qFile_Open(filePath, 0);
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath != nullptr ? filePath : "");
    return false;
  }
  uint8_t header[kHeaderSize];
  size_t count = 0;
  qErr err = qFile_Read(file, header, sizeof(header), &count);
  qFile_Close(&file);
  return err == qErrNone && count == kHeaderSize && ReadBigEndian32(header) == BIRD_FILE_SIGNATURE && header[4] != 0 &&
         header[5] != 0;
}

// Copies of the blocks, whose data pointers still point into image.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

const BirdBlock* BirdFile::InfoBlock() const {
  for (const BirdBlock& block : blocks) {
    if (block.type == BLOCK_INFO) return &block;  // the scan keeps only complete info blocks
  }
  return nullptr;
}

// Up to `length` characters of the info field at `offset`, ending at a NUL byte if there is one.
std::string BirdFile::InfoField(size_t offset, size_t length) const {
  const BirdBlock* info = InfoBlock();
  if (info == nullptr) return std::string();
  const char* field = reinterpret_cast<const char*>(info->data + offset);
  // strnlen stops at a NUL or after length bytes, whichever comes first.
  return std::string(field, strnlen(field, length));
}

std::string BirdFile::GetVersion() const {
  // Up to 15 characters of the version field, cut at the first space: "2.14 beta" gives "2.14".
  std::string version = InfoField(16, 15);
  size_t space = version.find(' ');
  if (space != std::string::npos) version.resize(space);
  return version;
}

uint32_t BirdFile::GetBuild() const {
  // Decimal; text that is not a number gives 0.
  std::string build = InfoField(0, 15);
  return uint32_t(strtoul(build.c_str(), nullptr, 10));
}

uint32_t BirdFile::GetSerialNumber() const {
  // Eight hex digits: "0012AB34" gives 0x0012AB34; no info block gives 0.
  std::string serial = InfoField(32, 8);
  return uint32_t(strtoul(serial.c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return GetSerialNumber() == serial; }

bool BirdFile::ValidateModel(const char* modelName) const {
  if (modelName == nullptr || InfoBlock() == nullptr) return false;
  std::string model = InfoField(48, kInfoFieldSize);
  size_t end = model.find_last_not_of(' ');
  model.resize(end == std::string::npos ? 0 : end + 1);
  // Trailing spaces are trimmed, then the field must begin with modelName: field "X200" matches
  // "X200" and also "X20".
  if (model.compare(0, strlen(modelName), modelName) != 0 || model.size() < strlen(modelName)) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", model.c_str(), modelName);
  return true;
}

// Gives a non-const pointer to the same bytes block.data points to, since blocks keep const
// pointers into image.
uint8_t* BirdFile::Writable(const BirdBlock& block) { return image.get() + (block.data - image.get()); }

// Writes the serial number little-endian at serialNumberOffset and its eight hex digits into the
// even bytes of the 16 at descriptorOffset, in every firmware block whose image covers those
// addresses. Serial 0x12AB gives bytes AB 12 00 00 and the text "000012AB", leaving the odd bytes
// unchanged.
bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof(text), "%08X", serial);
  bool serialWritten = false;
  bool descriptorWritten = false;
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t* imageBytes = Writable(block) + kAddressSize;
    uint64_t at = 0;
    // An offset of 0 means the offsets block does not name that place.
    if (serialNumberOffset != 0 && sInsideImage(block, serialNumberOffset, 4, &at)) {
      uint8_t* p = imageBytes + at;
      uint32_t old = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
      Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", old, serial);
      for (int i = 0; i < 4; ++i) p[i] = uint8_t(serial >> (8 * i));
      serialWritten = true;
    }
    if (descriptorOffset != 0 && sInsideImage(block, descriptorOffset, 16, &at)) {
      for (int i = 0; i < 8; ++i) imageBytes[at + 2 * i] = uint8_t(text[i]);
      descriptorWritten = true;
    }
  }
  // Success only when every place the offsets block names was written.
  if (serialNumberOffset != 0 && !serialWritten) return false;
  if (descriptorOffset != 0 && !descriptorWritten) return false;
  // Without an offsets block, nothing is written and the result is false.
  return serialWritten || descriptorWritten;
}

// Decodes each firmware image in place, skipping its 4-byte address. The key's words are laid out
// big-endian into 16 bytes, and each image byte is XORed with the key byte at its index mod 16 and
// with the previous decoded byte (0 for the first). A null key leaves the blocks as they are and
// reports success.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
  if (key == nullptr) return true;
  uint8_t stream[16];
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) stream[w * 4 + b] = uint8_t(key[w] >> (24 - 8 * b));
  }
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t* p = Writable(block) + kAddressSize;
    uint32_t n = block.length - kAddressSize;
    uint8_t previous = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t plain = uint8_t(p[i] ^ stream[i & 15] ^ previous);
      p[i] = plain;
      previous = plain;
    }
  }
  return true;
}

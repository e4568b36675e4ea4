/*
 * Builds a BIRD test file from sample data and works out the firmware image a module should hold
 * once it is flashed. MakeUpgradeBird writes a loader block, a firmware block with an info record
 * copied in at a fixed offset, optional serial-number offsets and an info block. It then reads the
 * written file back through FlashedImage, so the expected image comes from the same parsing and
 * serial replacement as the file itself.
 */
#include "support/UpgradeBird.h"

#include <cstdio>
#include <stdexcept>

#include "firmware/BirdFile.h"
#include "sim/module/UpgradeEntity.h"
#include "support/BirdWriter.h"

namespace {
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kSerialOffset = 0x40;
constexpr uint32_t kDescriptorOffset = 0x60;
constexpr size_t kInfoRecordOffset = 0x100;
}  // namespace

UpgradeBird MakeUpgradeBird(const std::string& path, const UpgradeBirdOptions& o) {
  UpgradeBird bird;
  bird.path = path;
  bird.build = o.build;
  bird.version = o.version;
  char serialText[16];
  // The info serial falls back to the module's serial when infoSerial is 0; for example 0x1A2B
  // becomes "00001A2B", eight digits plus the terminator, well inside the 16-byte buffer.
  snprintf(serialText, sizeof serialText, "%08X", o.infoSerial != 0 ? o.infoSerial : o.serialNumber);
  bird.loader = BirdWriter::SampleImage(o.loaderSize, 7);
  std::vector<uint8_t> image = BirdWriter::SampleImage(o.imageSize, 11);
  const std::vector<uint8_t> record =
      modsim::imageInfoRecord(std::to_string(o.build), o.version, serialText, o.model);
  // The record is copied at offset 0x100, so imageSize must cover that offset plus the record's
  // length; otherwise the copy would run past the end of the image.
  if (image.size() < kInfoRecordOffset + record.size()) throw std::runtime_error("image too small");
  std::copy(record.begin(), record.end(), image.begin() + kInfoRecordOffset);

  BirdWriter writer;
  writer.Loader(kLoaderAddress, bird.loader).Firmware(bird.firmwareAddress, image);
  // Both offsets point into the firmware image, 0x40 and 0x60 bytes past its load address.
  if (o.offsets) writer.Offsets(bird.firmwareAddress + kSerialOffset, bird.firmwareAddress + kDescriptorOffset);
  writer.Info(std::to_string(o.build), o.version, serialText, o.model);
  if (!writer.WriteTo(path)) throw std::runtime_error("cannot write " + path);

  bird.flashed = FlashedImage(path, o.serialNumber);
  return bird;
}

std::vector<uint8_t> FlashedImage(const std::string& path, uint32_t serialNumber) {
  // What the updater sends: the file's image with the serial number written in (a file
  // without offsets is sent as it is).
  BirdFile file(path.c_str());
  file.ReplaceSerialNumber(serialNumber);
  // at(0) throws std::out_of_range when the file has no firmware block.
  const BirdBlock block = file.FindBlocks(BLOCK_FIRMWARE).at(0);
  return std::vector<uint8_t>(block.data + 4, block.data + block.length);
}

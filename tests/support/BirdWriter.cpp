/*
 * Assembles test files with a chained builder: each block call appends a Block to the public
 * blocks list through Raw, and the knob calls set flags that Body reads only when it runs. Body
 * writes a big-endian block count, then for each block one type/flags byte, a 32-bit length and
 * the payload, then an optional byte-sum checksum and any trailing bytes. File and WriteTo hand
 * that body to Wrap, which zlib-compresses it and puts the six-byte header (or whatever Header
 * set) in front. Static helpers also build a seeded sample image and a chained XOR scramble of an
 * image.
 */
#include "BirdWriter.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace {

// Most significant byte first: 0x01020304 goes out as 01 02 03 04.
void sPutBE32(BirdWriter::Bytes& out, uint32_t value) {
  out.push_back(uint8_t(value >> 24));
  out.push_back(uint8_t(value >> 16));
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

// Addressed payloads begin with the 4-byte big-endian load address, so an image of n bytes gives a
// payload of n + 4 bytes.
BirdWriter::Bytes sAddressed(uint32_t address, const BirdWriter::Bytes& image) {
  BirdWriter::Bytes payload;
  sPutBE32(payload, address);
  payload.insert(payload.end(), image.begin(), image.end());
  return payload;
}

void sField(BirdWriter::Bytes& out, const std::string& text) {
  // Always exactly 16 bytes: "AB" becomes A, B and 14 spaces, so an Info payload is always 64
  // bytes.
  for (size_t i = 0; i < 16; ++i) out.push_back(i < text.size() ? uint8_t(text[i]) : uint8_t(' '));
}

}  // namespace

// Every builder ends here; the payload is copied into the block as given, and nothing checks that
// type or flags fit the bits Body packs them into.
BirdWriter& BirdWriter::Raw(uint8_t type, uint8_t flags, const Bytes& payload) {
  blocks.push_back(Block{type, flags, payload});
  return *this;
}

BirdWriter& BirdWriter::Firmware(uint32_t address, const Bytes& image, uint8_t flags) {
  // Firmware blocks carry type 1 and Loader blocks type 0; both use the same addressed payload
  // layout.
  return Raw(1, flags, sAddressed(address, image));
}

BirdWriter& BirdWriter::Loader(uint32_t address, const Bytes& image, uint8_t flags) {
  return Raw(0, flags, sAddressed(address, image));
}

BirdWriter& BirdWriter::Offsets(uint32_t serialAddress, uint32_t descriptorAddress) {
  Bytes payload;
  sPutBE32(payload, serialAddress);
  sPutBE32(payload, descriptorAddress);
  // Eight-byte payload, serial address then descriptor address, both big-endian, with flags fixed
  // at zero.
  return Raw(2, 0, payload);
}

BirdWriter& BirdWriter::Info(const std::string& build, const std::string& version, const std::string& serial,
                             const std::string& model) {
  Bytes payload;
  sField(payload, build);
  sField(payload, version);
  sField(payload, serial);
  sField(payload, model);
  return Raw(4, 0, payload);
}

BirdWriter& BirdWriter::RecoveryLoader(uint32_t startAddress) {
  Bytes payload;
  sPutBE32(payload, startAddress);
  // Type 5 with a single four-byte start address and zero flags.
  return Raw(5, 0, payload);
}

BirdWriter& BirdWriter::WithLength(uint32_t length) {
  // Only the most recent block can be overridden, so this must follow the builder it is meant for;
  // with no block yet it throws logic_error.
  if (blocks.empty()) throw std::logic_error("WithLength before any block");
  blocks.back().overrideLength = true;
  blocks.back().length = length;
  return *this;
}

BirdWriter& BirdWriter::ReportBlocks(uint32_t count) {
  // Takes effect when Body runs, so it holds however many blocks are added before or after this
  // call.
  reportCount_ = true;
  reportedCount_ = count;
  return *this;
}

BirdWriter& BirdWriter::Trailing(const Bytes& bytes) {
  // Replaces rather than appends: a second call discards the earlier bytes.
  trailing_ = bytes;
  return *this;
}

BirdWriter& BirdWriter::NoChecksum() {
  checksum_ = false;
  return *this;
}

BirdWriter& BirdWriter::Header(const Bytes& sixBytes) {
  header_ = sixBytes;
  return *this;
}

BirdWriter::Bytes BirdWriter::Body() const {
  Bytes body;
  // The count comes first even with no blocks; an empty writer gives 00 00 00 00 plus a zero
  // checksum, 8 bytes in all.
  sPutBE32(body, reportCount_ ? reportedCount_ : uint32_t(blocks.size()));
  for (const Block& block : blocks) {
    // Type takes the low 5 bits and flags the top 3: type 1 with flags 2 gives 0x01 | 0x40 = 0x41,
    // and higher bits of either are masked off.
    body.push_back(uint8_t((block.type & 0x1F) | ((block.flags & 0x07) << 5)));
    // An override changes only the length field; the real payload is still written in full, so the
    // declared and actual sizes can disagree.
    sPutBE32(body, block.overrideLength ? block.length : uint32_t(block.payload.size()));
    body.insert(body.end(), block.payload.begin(), block.payload.end());
  }
  if (checksum_) {
    // Unsigned byte sum over the count, block headers and payloads, wrapping modulo 2^32; trailing
    // bytes come after it and are not counted.
    uint32_t sum = 0;
    for (uint8_t b : body) sum += b;
    sPutBE32(body, sum);
  }
  body.insert(body.end(), trailing_.begin(), trailing_.end());
  return body;
}

BirdWriter::Bytes BirdWriter::File(int level) const { return Wrap(Body(), level, header_); }

bool BirdWriter::WriteTo(const std::string& path, int level) const { return WriteBytes(path, File(level)); }

BirdWriter::Bytes BirdWriter::DefaultHeader() { return Bytes{'b', 'i', 'r', 'd', 0x01, 0x01}; }

BirdWriter::Bytes BirdWriter::Compress(const Bytes& data, int level) {
  // compressBound gives the worst-case output size, so one compress2 call is enough; the buffer is
  // then shrunk to the size actually written.
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), uLong(data.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

BirdWriter::Bytes BirdWriter::Uncompress(const Bytes& compressed, size_t expectedSize) {
  // The caller must know the decompressed size; if the data would expand past expectedSize, zlib
  // reports a buffer error and this throws.
  Bytes out(expectedSize);
  uLongf size = uLongf(expectedSize);
  if (uncompress(out.data(), &size, compressed.data(), uLong(compressed.size())) != Z_OK) {
    throw std::runtime_error("uncompress failed");
  }
  out.resize(size);
  return out;
}

BirdWriter::Bytes BirdWriter::Wrap(const Bytes& body, int level, const Bytes& header) {
  Bytes file = header;
  Bytes compressed = Compress(body, level);
  file.insert(file.end(), compressed.begin(), compressed.end());
  return file;
}

bool BirdWriter::WriteBytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // An empty vector writes nothing and counts as success; fclose runs even after a short write,
  // and both results must succeed for true.
  bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

BirdWriter::Bytes BirdWriter::SampleImage(size_t size, uint32_t seed) {
  // mt19937 output is fixed by the C++ standard, so one seed gives the same image on every
  // platform.
  std::mt19937 random(seed);
  Bytes image;
  image.reserve(size);
  // Vector table: stack pointer, then handler addresses in the first flash page.
  for (size_t i = 0; i < 64 && image.size() + 4 <= size; ++i) {
    // Words are stored little-endian, unlike the big-endian fields Body writes; the loop stops
    // when fewer than 4 bytes remain, so a tiny size gets a partial table.
    uint32_t word = i == 0 ? 0x20008000u : 0x00000400u + uint32_t(random() % 0x4000) * 2 + 1;
    for (int b = 0; b < 4; ++b) image.push_back(uint8_t(word >> (8 * b)));
  }
  // Code (about 55%): 16-bit instructions drawn mostly from a small set of opcodes with
  // varying register fields, literal pools every few hundred bytes; then erased flash.
  const uint16_t opcodes[] = {0x4600, 0x6800, 0x6000, 0x2000, 0x3000, 0xB500, 0xBD00, 0x4770,
                              0xF000, 0xD000, 0xE000, 0x1C00, 0x4200, 0x7800, 0x8800, 0x9000};
  // For size 1000: code runs to byte 550 and text to 620, then 380 bytes of 0xFF; the 256-byte
  // vector table counts towards the code region.
  size_t codeEnd = size * 55 / 100;
  while (image.size() + 2 <= codeEnd) {
    uint16_t insn;
    // About one draw in 160 emits a pool of up to eight 32-bit literals in place of an
    // instruction.
    if (random() % 160 == 0) {
      for (int k = 0; k < 8 && image.size() + 4 <= codeEnd; ++k) {
        uint32_t literal = 0x40000000u + (uint32_t(random() % 64) << 12) + uint32_t(random() % 16) * 4;
        for (int b = 0; b < 4; ++b) image.push_back(uint8_t(literal >> (8 * b)));
      }
      continue;
    }
    // Each opcode pattern has a zero low byte, which the random value fills.
    insn = uint16_t(opcodes[random() % 16] | (random() % 256));
    image.push_back(uint8_t(insn));
    image.push_back(uint8_t(insn >> 8));
  }
  // Constant data and strings, then erased flash up to the end.
  const char* text = "Corvantis module firmware; status %d; error %s\n";
  size_t dataEnd = size * 62 / 100;
  const size_t textLength = strlen(text);
  // Repeats the text cyclically until dataEnd; if the image already reached dataEnd, nothing is
  // added.
  for (size_t i = 0; image.size() < dataEnd; ++i) image.push_back(uint8_t(text[i % textLength]));
  // The image never exceeds size before this point, so resize only pads with 0xFF.
  image.resize(size, 0xFF);
  return image;
}

BirdWriter::Bytes BirdWriter::Scramble(const Bytes& plain, const uint32_t key[4]) {
  uint8_t stream[16];
  for (int w = 0; w < 4; ++w) {
    // Key words are unpacked big-endian into a 16-byte stream that repeats every 16 bytes.
    for (int b = 0; b < 4; ++b) stream[w * 4 + b] = uint8_t(key[w] >> (24 - 8 * b));
  }
  Bytes out(plain.size());
  uint8_t previous = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    // Each output byte also mixes in the previous plain byte (0 for the first), so undoing it must
    // run front to back, feeding each recovered byte into the next step.
    out[i] = uint8_t(plain[i] ^ stream[i % 16] ^ previous);
    previous = plain[i];
  }
  return out;
}

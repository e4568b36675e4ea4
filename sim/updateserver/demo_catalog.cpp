// corvantis-demo-catalog [--image-size BYTES] DIR: writes a small demo catalog for corvantis-update-server, with
// BIRD images made on the spot (a loader, random firmware bytes that name their build and version
// for the module simulator, an info record, serial offsets).
//
//   40F5849A  CV-Relay4   builds 1200 (2.10.3), 1250 (2.10.4), 1300 (2.11.0, newest, "FW-2.11")
//   2181F0EE  CV-Thermo2  builds 900 (1.4.0), 950 (1.5.2, newest)
//   recovery: fingerprint 0BADC0DE 12345678 9ABCDEF0 0F1E2D3C -> 40F5849A build 1250
//   token.key: 32 random bytes as hexadecimal text
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim/module/UpgradeEntity.h"

namespace {

// Writes v big-endian: 0x20000000 becomes 20 00 00 00.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Always exactly 16 characters: longer text is cut, shorter is padded with spaces, so "2.10.3"
// gets ten spaces.
std::string field(const std::string& text) {
  std::string f = text.substr(0, 16);
  f.resize(16, ' ');
  return f;
}

// A block is one type byte (low five bits kept), a big-endian 32-bit payload length, then the
// payload.
void block(std::string& body, uint8_t type, const std::string& payload) {
  body.push_back(static_cast<char>(type & 0x1F));
  put32(body, static_cast<uint32_t>(payload.size()));
  body += payload;
}

// A BIRD file: header, then the zlib-compressed body of blocks and a byte-sum checksum.
size_t imageSize = 16384;

// The image is imageSize random bytes with the info record written over them from offset 0x300.
// Block 0 holds address 0x20000000 and 512 random bytes, and block 1 holds the load address and
// the image. Block 2 holds two addresses offset from the load address, and block 4 the four
// 16-byte text fields.
std::string bird(unsigned build, const std::string& version, unsigned serial, const std::string& model,
                 std::mt19937& random) {
  const uint32_t loadAddress = 0x00010000;
  std::string image(imageSize, '\0');
  for (char& c : image) c = static_cast<char>(random() & 0xFF);
  char serialText[16];
  snprintf(serialText, sizeof(serialText), "%08X", serial);
  // The image names itself, so that a simulated module reports the new build after the update.
  const std::vector<uint8_t> record = modsim::imageInfoRecord(std::to_string(build), version, serialText, model);
  image.replace(0x300, record.size(), std::string(record.begin(), record.end()));

  std::string body;
  put32(body, 4);
  std::string loader;
  put32(loader, 0x20000000);
  for (int i = 0; i < 512; ++i) loader.push_back(static_cast<char>(random() & 0xFF));
  block(body, 0, loader);
  std::string firmware;
  put32(firmware, loadAddress);
  firmware += image;
  block(body, 1, firmware);
  std::string offsets;
  put32(offsets, loadAddress + 0x100);  // serial number
  put32(offsets, loadAddress + 0x200);  // descriptor
  block(body, 2, offsets);
  block(body, 4, field(std::to_string(build)) + field(version) + field(serialText) + field(model));
  // The checksum is the byte sum of the body modulo 2^32, appended big-endian; it does not cover
  // itself.
  uint32_t sum = 0;
  for (unsigned char c : body) sum += c;
  put32(body, sum);

  // compressBound gives the largest possible output, and compress shrinks size to the actual
  // length. Failure yields an empty string.
  uLongf size = compressBound(body.size());
  std::vector<Bytef> packed(size);
  if (compress(packed.data(), &size, reinterpret_cast<const Bytef*>(body.data()), body.size()) != Z_OK) return "";
  // The six-byte header "bird" 01 01 precedes the compressed data.
  return std::string("bird\x01\x01", 6) + std::string(reinterpret_cast<char*>(packed.data()), size);
}

// Truncates any existing file; reports and returns false if opening or writing fails.
bool write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) fprintf(stderr, "corvantis-demo-catalog: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

bool make_dir(const std::string& path) {
  // An existing directory counts as success, so the tool can be run again over the same DIR.
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  fprintf(stderr, "corvantis-demo-catalog: cannot create %s: %s\n", path.c_str(), strerror(errno));
  return false;
}

struct Build {
  unsigned number;
  const char* version;
};

// Writes devices/SERIAL with one BUILD.bird per build, the builds list in the given order, the
// newest line and one feature per line.
bool module(const std::string& root, unsigned serial, const std::string& model, const std::vector<Build>& builds,
            const std::string& newest, const std::vector<std::string>& features, std::mt19937& random) {
  char name[16];
  snprintf(name, sizeof(name), "%08X", serial);
  const std::string dir = root + "/devices/" + name;
  if (!make_dir(dir)) return false;
  std::string list;
  for (const Build& b : builds) {
    list += std::to_string(b.number) + " " + b.version + "\n";
    if (!write(dir + "/" + std::to_string(b.number) + ".bird", bird(b.number, b.version, serial, model, random)))
      return false;
  }
  std::string featureList;
  for (const auto& f : features) featureList += f + "\n";
  return write(dir + "/builds", list) && write(dir + "/newest", newest + "\n") && write(dir + "/features", featureList);
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] = "Usage: corvantis-demo-catalog [--image-size BYTES] DIR\n";
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  int arg = 1;
  // --image-size is recognised only as the first of exactly three arguments; the size must be
  // decimal, 1024 to 268435456 (256 MiB).
  if (argc == 4 && strcmp(argv[1], "--image-size") == 0) {
    char* end = nullptr;
    unsigned long long size = strtoull(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || size < 1024 || size > (256ull << 20)) {
      fprintf(stderr, "corvantis-demo-catalog: image size must be 1024 to 268435456 bytes\n");
      return 2;
    }
    imageSize = static_cast<size_t>(size);
    arg = 3;
  }
  // Exactly one DIR must remain, and it may not start with '-'.
  if (argc != arg + 1 || argv[arg][0] == '-') {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string root = argv[arg];
  std::random_device seed;
  // One seed from random_device drives all image bytes; the token key below draws from
  // random_device directly.
  std::mt19937 random(seed());
  if (!make_dir(root) || !make_dir(root + "/devices")) return 1;
  // The && chain stops at the first failure, so later files are not written.
  bool ok = module(root, 0x40F5849A, "CV-Relay4", {{1200, "2.10.3"}, {1250, "2.10.4"}, {1300, "2.11.0"}},
                   "1300 FW-2.11", {"relay-timers", "remote-config"}, random) &&
            module(root, 0x2181F0EE, "CV-Thermo2", {{900, "1.4.0"}, {950, "1.5.2"}}, "950", {"logging"}, random);
  ok = ok && write(root + "/recovery", "# fingerprint words, serial number, recovery build\n"
                                       "0BADC0DE 12345678 9ABCDEF0 0F1E2D3C 40F5849A 1250\n");
  std::string key;
  // 32 bytes become 64 lower-case hexadecimal characters.
  for (int i = 0; i < 32; ++i) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned>(seed() & 0xFF));
    key += hex;
  }
  ok = ok && write(root + "/token.key", key + "\n");
  // Prints DIR on success; any failure exits with 1.
  if (ok) printf("%s\n", root.c_str());
  return ok ? 0 : 1;
}

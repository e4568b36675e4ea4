/*
 * Reports this library's own version and features, and converts packed 32-bit version numbers to
 * their parts and to text. A legacy packing keeps major in the top 4 bits, minor in the next 4 and
 * patch in the low 24 bits; the current packing puts marker 0x2F in the top byte, then major,
 * minor and patch bytes. qVersion_IsLegacyFormat tells the two apart by the top byte, and
 * qVersion_Pack picks the layout that the Parse functions read back. The feature list is text
 * built from kFeatures in malloc'd memory, released with qVersion_DestroyFeatureList.
 */
#include "corvantis/qVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t kLibraryMajor = 1;
constexpr uint8_t kLibraryMinor = 0;
constexpr uint8_t kLibraryPatch = 0;
constexpr const char* kLibraryPhase = ".";  // release

constexpr uint32_t kCurrentMarker = 0x2F;

struct Feature {
  const char* name;
  const char* description;
};

constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

}  // namespace

bool qVersion_IsLegacyFormat(qVersion version) {
  const uint32_t top = version >> 28;
  const uint32_t next = (version >> 24) & 0xF;
  // The top byte 0x2F is the first value that is not legacy; qVersion_Pack(3, 1, 4) gives
  // 0x2F030104, which parses as 3.1.4.
  return top < 2 || (top == 2 && next < 15);
}

uint32_t qVersion_ParseMajor(qVersion version) {
  return qVersion_IsLegacyFormat(version) ? version >> 28 : (version >> 16) & 0xFF;
}

uint32_t qVersion_ParseMinor(qVersion version) {
  return qVersion_IsLegacyFormat(version) ? (version >> 24) & 0xF : (version >> 8) & 0xFF;
}

uint32_t qVersion_ParsePatch(qVersion version) {
  return qVersion_IsLegacyFormat(version) ? version & 0xFFFFFF : version & 0xFF;
}

int qVersion_ParseString(qVersion version, char* buffer, size_t size) {
  // With a null buffer, snprintf writes nothing and returns the length needed, so a caller can
  // size its buffer first.
  if (buffer == nullptr) size = 0;
  return std::snprintf(buffer, size, "%d.%d.%d", static_cast<int>(qVersion_ParseMajor(version)),
                       static_cast<int>(qVersion_ParseMinor(version)), static_cast<int>(qVersion_ParsePatch(version)));
}

qVersion qVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
  // Legacy packing stops at minor 14 for major 2, because minor 15 would make the top byte 0x2F,
  // and a major of 3 or more would be read as the current format.
  if (major > 2 || (major == 2 && minor > 14)) {
    return (kCurrentMarker << 24) | (static_cast<uint32_t>(major) << 16) | (static_cast<uint32_t>(minor) << 8) | patch;
  }
  // qVersion_Pack(1, 2, 3) gives 0x12000003; minor is masked to 4 bits.
  return (static_cast<uint32_t>(major) << 28) | (static_cast<uint32_t>(minor & 0xF) << 24) | patch;
}

uint8_t qVersion_GetMajor() { return kLibraryMajor; }
uint8_t qVersion_GetMinor() { return kLibraryMinor; }
uint8_t qVersion_GetPatch() { return kLibraryPatch; }

const char* qVersion_GetString() {
  static char text[15];
  // The text is formatted once, by the initializer of a static local, on the first call.
  static const bool built = [] {
    std::snprintf(text, sizeof(text), "%d.%d%s%d", kLibraryMajor, kLibraryMinor, kLibraryPhase, kLibraryPatch);
    return true;
  }();
  (void)built;
  return text;
}

bool qVersion_IsAtLeastCompare(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  // Returns true when (a, b, c) is at or above (d, e, f), comparing major, then minor, then patch.
  if (a != d) return d < a;
  if (b != e) return e < b;
  return c >= f;
}

bool qVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
  return qVersion_IsAtLeastCompare(kLibraryMajor, kLibraryMinor, kLibraryPatch, major, minor, patch);
}

bool qVersion_HasFeature(const char* name) {
  if (name == nullptr) return false;
  for (const Feature& feature : kFeatures) {
    if (std::strcmp(feature.name, name) == 0) return true;
  }
  return false;
}

char* qVersion_GetFeatureList() {
  std::string text;
  try {
    for (const Feature& feature : kFeatures) {
      if (!text.empty()) text += '\n';
      text += feature.name;
      text += " - ";
      text += feature.description;
    }
  } catch (...) {
    return nullptr;
  }
  // The caller owns the copy and releases it with qVersion_DestroyFeatureList; null is returned
  // when allocation fails.
  char* list = static_cast<char*>(std::malloc(text.size() + 1));
  if (list == nullptr) return nullptr;
  std::memcpy(list, text.c_str(), text.size() + 1);
  return list;
}

qErr qVersion_DestroyFeatureList(char** list) {
  if (list == nullptr) return qErrParam;
  // *list is cleared after std::free, so a second call frees a null pointer, which does nothing.
  std::free(*list);
  *list = nullptr;
  return qErrNone;
}

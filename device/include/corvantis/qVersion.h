// Packed firmware version words and the library's own version.
//
// Two layouts of a 32-bit version word:
//   legacy:  major (bits 28-31), minor (bits 24-27), patch (bits 0-23)
//   current: 0x2F marker (bits 24-31), major (16-23), minor (8-15), patch (0-7)
// A word is legacy when its top nibble is below 2, or 2 with the next nibble below 15.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qErr.h"

typedef uint32_t qVersion;

bool qVersion_IsLegacyFormat(qVersion version);
uint32_t qVersion_ParseMajor(qVersion version);
uint32_t qVersion_ParseMinor(qVersion version);
uint32_t qVersion_ParsePatch(qVersion version);
// "%d.%d.%d" into buffer (cut to size, always terminated when size > 0); returns the
// length of the full text.
int qVersion_ParseString(qVersion version, char* buffer, size_t size);
// Current layout for versions from 2.15 on, legacy layout below (minor keeps its low nibble).
qVersion qVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// The library's own version.
uint8_t qVersion_GetMajor();
uint8_t qVersion_GetMinor();
uint8_t qVersion_GetPatch();
const char* qVersion_GetString();

// True when version a.b.c is at least d.e.f.
bool qVersion_IsAtLeastCompare(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f);
// True when the library's own version is at least major.minor.patch.
bool qVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

bool qVersion_HasFeature(const char* name);
// "name - description" per feature, joined by newlines. The caller frees it with
// qVersion_DestroyFeatureList. Null when out of memory.
char* qVersion_GetFeatureList();
qErr qVersion_DestroyFeatureList(char** list);

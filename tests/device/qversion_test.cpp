/*
 * Checks the version-word helpers. Words below 0x2F000000 use the legacy layout, and anything from
 * 0x2F000000 up uses the current one. Parsing, formatting, packing and comparison must agree on
 * both. It also checks the library's own version string, the feature query and the model-name
 * table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvantis/qDefs.h"
#include "corvantis/qVersion.h"

// Both layouts and the decision between them.
TEST(qVersion, LayoutDecisionAndParsing) {
  // Legacy words keep the major in the top nibble, the minor in the next nibble and the patch in
  // the low 24 bits (0x2C0A1B2C gives 2.12.662316). Current words ignore the top byte and read
  // major, minor and patch from the next three (0x2F020F07 gives 2.15.7).
  struct Case { uint32_t word; bool legacy; uint32_t major, minor, patch; const char* text; };
  const Case cases[] = {
      {0x00000000, true, 0, 0, 0, "0.0.0"},
      {0x1F000005, true, 1, 15, 5, "1.15.5"},
      {0x2C0A1B2C, true, 2, 12, 0x0A1B2C, "2.12.662316"},
      {0x2E000007, true, 2, 14, 7, "2.14.7"},
      {0x2F020F07, false, 2, 15, 7, "2.15.7"},
      {0x2F030100, false, 3, 1, 0, "3.1.0"},
      {0x2FFFFFFF, false, 255, 255, 255, "255.255.255"},
      {0x30010203, false, 1, 2, 3, "1.2.3"},  // any word from 0x30000000 on reads as current
      {0xFF0A0B0C, false, 10, 11, 12, "10.11.12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qVersion_IsLegacyFormat(c.word), c.legacy) << std::hex << c.word;
    EXPECT_EQ(qVersion_ParseMajor(c.word), c.major) << std::hex << c.word;
    EXPECT_EQ(qVersion_ParseMinor(c.word), c.minor) << std::hex << c.word;
    EXPECT_EQ(qVersion_ParsePatch(c.word), c.patch) << std::hex << c.word;
    char buf[32];
    // The return value is the length of the full text.
    EXPECT_EQ(qVersion_ParseString(c.word, buf, sizeof(buf)), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(qVersion, ParseStringCutsAndTerminates) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Like snprintf, it reports the full length of 8 while writing only "12." and the terminator. A
  // null buffer or zero size only measures.
  EXPECT_EQ(qVersion_ParseString(0x2F0C0D0E, buf, sizeof(buf)), 8);  // "12.13.14"
  EXPECT_STREQ(buf, "12.");
  EXPECT_EQ(qVersion_ParseString(0x2F0C0D0E, nullptr, 10), 8);
  EXPECT_EQ(qVersion_ParseString(0x2F0C0D0E, buf, 0), 8);
}

TEST(qVersion, PackRoundTrips) {
  // Packing uses the legacy word while the version stays below 2.15 (1.9.200 gives 0x190000C8),
  // and marker byte 0x2F with three bytes from 2.15 on.
  struct Case { uint8_t major, minor, patch; uint32_t word; };
  const Case cases[] = {
      {2, 14, 7, 0x2E000007},
      {2, 15, 7, 0x2F020F07},
      {3, 1, 0, 0x2F030100},
      {0, 0, 0, 0x00000000},
      {1, 9, 200, 0x190000C8},
      {255, 255, 255, 0x2FFFFFFF},
  };
  for (const auto& c : cases) {
    const uint32_t w = qVersion_Pack(c.major, c.minor, c.patch);
    EXPECT_EQ(w, c.word) << int(c.major) << "." << int(c.minor) << "." << int(c.patch);
    EXPECT_EQ(qVersion_ParseMajor(w), c.major);
    EXPECT_EQ(qVersion_ParseMinor(w), c.minor);
    EXPECT_EQ(qVersion_ParsePatch(w), c.patch);
  }
}

TEST(qVersion, AtLeastCompare) {
  // True when a.b.c is at least d.e.f, comparing major, then minor, then patch.
  struct Case { uint8_t a, b, c, d, e, f; bool atLeast; };
  const Case cases[] = {
      {2, 12, 5, 2, 12, 5, true},
      {2, 12, 5, 2, 13, 0, false},
      {2, 12, 5, 2, 12, 6, false},
      {2, 12, 5, 2, 12, 4, true},
      {3, 0, 0, 2, 255, 255, true},
      {2, 255, 255, 3, 0, 0, false},
      {200, 0, 0, 100, 0, 0, true},  // compared unsigned
      {2, 10, 4, 2, 10, 4, true},
      {2, 10, 3, 2, 10, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qVersion_IsAtLeastCompare(c.a, c.b, c.c, c.d, c.e, c.f), c.atLeast)
        << int(c.a) << "." << int(c.b) << "." << int(c.c) << " vs " << int(c.d) << "." << int(c.e) << "." << int(c.f);
  }
}

TEST(qVersion, LibraryVersionAndFeatures) {
  const std::string expected = std::to_string(qVersion_GetMajor()) + "." + std::to_string(qVersion_GetMinor()) + "." +
                               std::to_string(qVersion_GetPatch());
  const char* first = qVersion_GetString();
  EXPECT_EQ(expected, first);
  // A second call returns the same pointer.
  EXPECT_EQ(first, qVersion_GetString());  // built once
  EXPECT_TRUE(qVersion_IsAtLeast(qVersion_GetMajor(), qVersion_GetMinor(), qVersion_GetPatch()));
  EXPECT_FALSE(qVersion_IsAtLeast(qVersion_GetMajor(), qVersion_GetMinor(), qVersion_GetPatch() + 1));

  // Only exact, case-sensitive names match, not prefixes.
  EXPECT_TRUE(qVersion_HasFeature("VERSION"));
  EXPECT_FALSE(qVersion_HasFeature("VERSIO"));
  EXPECT_FALSE(qVersion_HasFeature("version"));
  EXPECT_FALSE(qVersion_HasFeature(nullptr));

  char* list = qVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "VERSION - Version Query API");
  // Destroying the list sets the caller's pointer to null. Passing a null holder gives qErrParam.
  EXPECT_EQ(qVersion_DestroyFeatureList(&list), qErrNone);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(qVersion_DestroyFeatureList(nullptr), qErrParam);
}

TEST(qDefs, ModelNames) {
  int known = 0;
  // Of models 0-63, exactly 17 have names, all between 4 and 27. Each name is at most 12
  // characters.
  for (uint32_t model = 0; model < 64; ++model) {
    const char* name = qDefs_GetModelName(model);
    ASSERT_NE(name, nullptr);
    if (strcmp(name, "Unknown") != 0) {
      ++known;
      EXPECT_GE(model, 4u);
      EXPECT_LE(model, 27u);
      EXPECT_LE(strlen(name), 12u) << model;  // fits the device list column
    }
  }
  EXPECT_EQ(known, 17);
  // An out-of-range model gets "Unknown", never null.
  EXPECT_STREQ(qDefs_GetModelName(0xFFFFFFFF), "Unknown");
}

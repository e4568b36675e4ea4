// The checked number reader: bases, prefixes, what is refused, and the range edge of each width.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/NumberText.h"

namespace {

// One row of the whole-text table: the text, the base it is read in, the largest value accepted,
// the status expected and the value expected when that status is Ok.
struct WholeCase {
  const char* text;
  NumberBase base;
  // The bound is inclusive: "3600" with max 3600 is Ok while "3601" is TooLarge, and max 0 refuses
  // even "7".
  uint64_t max;
  NumberStatus status;
  uint64_t value;  // when Ok
};

// The largest 32- and 64-bit values, used as max so the rows sit right on each width's range edge.
const uint64_t k32 = UINT32_MAX;
const uint64_t k64 = UINT64_MAX;

TEST(NumberText, WholeText) {
  using B = NumberBase;
  using S = NumberStatus;
  // Leading zeros do not count against the bound (a 23-digit text of 4294967295 is Ok). A sign or
  // leading space is NotANumber, while a stray character after at least one digit is TrailingText.
  // When both apply, as in "99999999999x", TrailingText is reported rather than TooLarge. Hex
  // refuses a 0x prefix, HexOrPrefix takes 0x or 0X, and Auto reads hex only after the prefix and
  // decimal otherwise.
  const WholeCase cases[] = {
      {"0", B::Decimal, k32, S::Ok, 0},
      {"1200", B::Decimal, k32, S::Ok, 1200},
      {"0001200", B::Decimal, k32, S::Ok, 1200},
      {"4294967295", B::Decimal, k32, S::Ok, 4294967295u},
      {"4294967296", B::Decimal, k32, S::TooLarge, 0},
      {"00000000000004294967295", B::Decimal, k32, S::Ok, 4294967295u},
      {"42949672950", B::Decimal, k32, S::TooLarge, 0},
      {"18446744073709551615", B::Decimal, k64, S::Ok, UINT64_MAX},
      {"18446744073709551616", B::Decimal, k64, S::TooLarge, 0},
      {"255", B::Decimal, 255, S::Ok, 255},
      {"256", B::Decimal, 255, S::TooLarge, 0},
      {"3600", B::Decimal, 3600, S::Ok, 3600},
      {"3601", B::Decimal, 3600, S::TooLarge, 0},
      {"7", B::Decimal, 0, S::TooLarge, 0},
      {"", B::Decimal, k32, S::Empty, 0},
      {"", B::Hex, k32, S::Empty, 0},
      {"-1", B::Decimal, k32, S::NotANumber, 0},
      {"+1", B::Decimal, k32, S::NotANumber, 0},
      {" 1", B::Decimal, k32, S::NotANumber, 0},
      {"1 ", B::Decimal, k32, S::TrailingText, 0},
      {"12x", B::Decimal, k32, S::TrailingText, 0},
      {"99999999999x", B::Decimal, k32, S::TrailingText, 0},
      {"1e3", B::Decimal, k32, S::TrailingText, 0},
      {"0x10", B::Decimal, k32, S::TrailingText, 0},
      {"ff", B::Decimal, k32, S::NotANumber, 0},
      {"40F5849A", B::Hex, k32, S::Ok, 0x40F5849A},
      {"40f5849a", B::Hex, k32, S::Ok, 0x40F5849A},
      {"FFFFFFFF", B::Hex, k32, S::Ok, 0xFFFFFFFFu},
      {"100000000", B::Hex, k32, S::TooLarge, 0},
      {"0000000000FFFFFFFF", B::Hex, k32, S::Ok, 0xFFFFFFFFu},
      {"0x40F5849A", B::Hex, k32, S::TrailingText, 0},
      {"40F5849G", B::Hex, k32, S::TrailingText, 0},
      {"0x40F5849A", B::HexOrPrefix, k32, S::Ok, 0x40F5849A},
      {"0X40F5849A", B::HexOrPrefix, k32, S::Ok, 0x40F5849A},
      {"40F5849A", B::HexOrPrefix, k32, S::Ok, 0x40F5849A},
      {"0x100000000", B::HexOrPrefix, k32, S::TooLarge, 0},
      {"0x", B::HexOrPrefix, k32, S::TrailingText, 0},
      {"0x0x1", B::HexOrPrefix, k32, S::TrailingText, 0},
      {"-0x1", B::HexOrPrefix, k32, S::NotANumber, 0},
      {"0x10", B::Auto, k32, S::Ok, 16},
      {"10", B::Auto, k32, S::Ok, 10},
      {"1A", B::Auto, k32, S::TrailingText, 0},
      {"0xFFFFFFFF", B::Auto, k32, S::Ok, 0xFFFFFFFFu},
      {"0x100000000", B::Auto, k32, S::TooLarge, 0},
      {"4294967296", B::Auto, k32, S::TooLarge, 0},
  };
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(static_cast<int>(c.base)) + " max " +
                 std::to_string(c.max));
    // Seeded with 12345 so that the next check can tell whether a failed parse touched the target.
    uint64_t value = 12345;
    EXPECT_EQ(ParseNumber(c.text, c.base, c.max, value), c.status);
    EXPECT_EQ(value, c.status == NumberStatus::Ok ? c.value : 12345u) << "written only on success";
  }
}

// The typed overloads take their bound from the target type: 255 for uint8_t and 4294967295 for
// uint32_t.
TEST(NumberText, TypedTargetsTakeTheirOwnRange) {
  uint8_t byte = 7;
  EXPECT_EQ(ParseNumber("255", NumberBase::Decimal, byte), NumberStatus::Ok);
  EXPECT_EQ(byte, 255);
  EXPECT_EQ(ParseNumber("256", NumberBase::Decimal, byte), NumberStatus::TooLarge);
  EXPECT_EQ(byte, 255) << "unchanged";
  uint32_t word = 0;
  EXPECT_EQ(ParseNumber("0xFFFFFFFF", NumberBase::HexOrPrefix, word), NumberStatus::Ok);
  EXPECT_EQ(word, 0xFFFFFFFFu);
  // 4294967297 is 2^32 + 1, so a 32-bit wrap would give 1; TooLarge must be returned instead, with
  // the old value kept.
  EXPECT_EQ(ParseNumber("4294967297", NumberBase::Decimal, word), NumberStatus::TooLarge);
  EXPECT_EQ(word, 0xFFFFFFFFu) << "never the truncated 1";
}

// A scan reads the number at the start and tells where it ends.
TEST(NumberText, ScanLeavesWhatFollows) {
  // length is the number of characters the scan consumed.
  struct ScanCase {
    const char* text;
    NumberBase base;
    NumberStatus status;
    uint64_t value;
    size_t length;
  };
  // A scan stops at the first character that cannot continue the number, and what follows is not
  // an error. Overflow still gives TooLarge, with a length of 10 that covers every digit. In "0x"
  // and "0xg" no hex digit follows the prefix, so only the leading "0" is taken.
  const ScanCase cases[] = {
      {"1234.bird", NumberBase::Decimal, NumberStatus::Ok, 1234, 4},
      {"4294967296.bird", NumberBase::Decimal, NumberStatus::TooLarge, 0, 10},
      {".bird", NumberBase::Decimal, NumberStatus::NotANumber, 0, 0},
      {"", NumberBase::Decimal, NumberStatus::Empty, 0, 0},
      {"12abc", NumberBase::Auto, NumberStatus::Ok, 12, 2},
      {"0x1Fz", NumberBase::Auto, NumberStatus::Ok, 0x1F, 4},
      {"0x", NumberBase::Auto, NumberStatus::Ok, 0, 1},  // the "0" alone is the number
      {"0xg", NumberBase::HexOrPrefix, NumberStatus::Ok, 0, 1},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Every row uses the 32-bit bound, so "4294967296" is one past it.
    const NumberScan scan = ScanNumber(c.text, c.base, UINT32_MAX);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.length, c.length);
    // The value is compared only on Ok, since the rows fix nothing about it on failure.
    if (c.status == NumberStatus::Ok) {
      EXPECT_EQ(scan.value, c.value);
    }
  }
}

}  // namespace

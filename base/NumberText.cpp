/*
 * Reads unsigned numbers from text one digit at a time, checking against the maximum before each
 * step so the value never wraps. ScanNumber does the reading and reports the status and the length
 * it consumed. ParseNumber builds on it and also requires the scan to cover the whole text.
 * EnvNumber applies ParseNumber to an environment variable and falls back when the value is unset
 * or out of range.
 */
#include "base/NumberText.h"

#include <cstdlib>

#include "base/Log.h"

namespace {

// The value of c as a digit of radix, or -1; for example 'a' in radix 10 gives 10, which is not
// below 10, so -1.
int _digit(char c, unsigned radix) {
  int d = -1;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  }
  return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
}

// True only when a hexadecimal digit follows "0x": for "0x" alone or "0xg" there is no prefix, so
// the "0" is read as the number, with length 1.
bool _has_prefix(const std::string& text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && _digit(text[2], 16) >= 0;
}

}  // namespace

NumberScan ScanNumber(const std::string& text, NumberBase base, uint64_t max) {
  NumberScan scan;
  if (text.empty()) return scan;
  unsigned radix = base == NumberBase::Decimal ? 10 : 16;
  size_t pos = 0;
  if ((base == NumberBase::HexOrPrefix || base == NumberBase::Auto) && _has_prefix(text)) {
    pos = 2;
  } else if (base == NumberBase::Auto) {
    radix = 10;
  }
  const size_t first = pos;
  bool tooLarge = false;
  uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const int d = _digit(text[pos], radix);
    if (d < 0) break;
    const uint64_t digit = static_cast<uint64_t>(d);
    // value * radix + digit stays within max exactly when value <= (max - digit) / radix; for max
    // 255, radix 10, value 25 and digit 6, (255 - 6) / 10 = 24 < 25, so 256 is too large; digit >
    // max guards the subtraction.
    if (digit > max || value > (max - digit) / radix) {
      tooLarge = true;  // keep reading: the length covers every digit
    } else {
      value = value * radix + digit;
    }
  }
  // No digit at the start, or none after the prefix, gives NotANumber with length 0.
  if (pos == first) {
    scan.status = NumberStatus::NotANumber;
    return scan;
  }
  scan.length = pos;
  scan.status = tooLarge ? NumberStatus::TooLarge : NumberStatus::Ok;
  if (!tooLarge) scan.value = value;
  return scan;
}

NumberStatus ParseNumber(const std::string& text, NumberBase base, uint64_t max, uint64_t& value) {
  const NumberScan scan = ScanNumber(text, base, max);
  if (scan.status == NumberStatus::Empty || scan.status == NumberStatus::NotANumber) return scan.status;
  // Any other character makes the text no number, whatever the digits before it were.
  if (scan.length != text.size()) return NumberStatus::TrailingText;
  // On TooLarge the caller's value is left as it was.
  if (scan.status == NumberStatus::Ok) value = scan.value;
  return scan.status;
}

uint64_t EnvNumber(const char* name, uint64_t min, uint64_t max, uint64_t fallback, uint32_t debugBit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  uint64_t value = 0;
  // A value below min, above max, or followed by other characters all lead to the fallback.
  if (ParseNumber(text, NumberBase::Decimal, max, value) == NumberStatus::Ok && value >= min) return value;
  Log::log(debugBit, "%s=[%s] is not a number from %llu to %llu; using %llu\n", name, text,
           static_cast<unsigned long long>(min), static_cast<unsigned long long>(max),
           static_cast<unsigned long long>(fallback));
  return fallback;
}

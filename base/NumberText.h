// Checked reading of unsigned numbers from text: digits only (no blanks, no signs), with the
// range of the target checked instead of wrapping or truncating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

enum class NumberBase {
  Decimal,      // 0-9
  Hex,          // 0-9, A-F, a-f; no prefix
  HexOrPrefix,  // as Hex, after an optional "0x" or "0X"
  Auto,         // hexadecimal after "0x" or "0X", else decimal
};

enum class NumberStatus {
  Ok,
  Empty,         // the text is empty
  NotANumber,    // no digit where the number should start
  TrailingText,  // a number followed by other characters (whole-text reads only)
  TooLarge,      // the digits give a value above the maximum
};

struct NumberScan {
  NumberStatus status = NumberStatus::Empty;
  uint64_t value = 0;  // meaningful when status is Ok
  size_t length = 0;   // characters of the number, prefix included; all its digits when TooLarge
};

// Reads the number at the start of text and leaves what follows (see length). A "0x" prefix
// counts only when a hexadecimal digit follows it; otherwise its "0" is the number.
NumberScan ScanNumber(const std::string& text, NumberBase base, uint64_t max);

// The whole text must be one number of at most max. value is written only on Ok.
NumberStatus ParseNumber(const std::string& text, NumberBase base, uint64_t max, uint64_t& value);

// The same for an unsigned target type, whose largest value is the maximum.
template <typename T>
NumberStatus ParseNumber(const std::string& text, NumberBase base, T& value) {
  static_assert(std::is_unsigned<T>::value, "unsigned targets only");
  uint64_t wide = 0;
  const NumberStatus status = ParseNumber(text, base, std::numeric_limits<T>::max(), wide);
  if (status == NumberStatus::Ok) value = static_cast<T>(wide);
  return status;
}

// An environment override: the variable's whole decimal value within [min, max], else fallback
// (a value that is set but unusable is reported by a debug line at debugBit).
uint64_t EnvNumber(const char* name, uint64_t min, uint64_t max, uint64_t fallback, uint32_t debugBit);

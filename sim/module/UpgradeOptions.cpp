/*
 * Turns one --upgrade setting into a change of an UpgradeFaults value: a bare word sets one of
 * three switch flags, and name=value sets a count, a packet number, the block size or the
 * late-return time. Any other text returns false and leaves faults as it was.
 */
#include "sim/module/UpgradeOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace modsim {

bool parseUpgradeSetting(const char* text, UpgradeFaults& faults) {
  if (text == nullptr) return false;
  const std::string s(text);
  if (s == "restart-on-load") {
    faults.restartOnLoad = true;
    return true;
  }
  if (s == "keep-old-firmware") {
    faults.keepOldFirmware = true;
    return true;
  }
  if (s == "keep-link-at-reboot") {
    faults.keepLinkAtReboot = true;
    return true;
  }
  const size_t eq = s.find('=');
  // A missing '=' or an empty value such as "wrong-sums=" is refused here.
  if (eq == std::string::npos || eq + 1 == s.size()) return false;
  const std::string name = s.substr(0, eq), value = s.substr(eq + 1);
  // Only plain decimal digits, at most nine, pass, so "0x10" or "-1" fail and strtoul cannot
  // overflow.
  if (value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) return false;
  const unsigned long n = std::strtoul(value.c_str(), nullptr, 10);
  // A value that fails its range check, such as block-size=70000 or wrong-sum-from=0, falls
  // through to the final else and is refused.
  if (name == "block-size" && n <= 0xFFFF) {
    faults.blockSize = uint16_t(n);
  } else if (name == "wrong-sums") {
    faults.wrongSums = uint32_t(n);
  } else if (name == "wrong-data-counts") {
    faults.wrongDataCounts = uint32_t(n);
  } else if (name == "wrong-sum-from" && n > 0) {
    faults.wrongSumFrom = uint32_t(n);
  } else if (name == "vanish-on-data") {
    faults.vanishOnData = uint32_t(n);
  } else if (name == "hang-on-data") {
    faults.hangOnData = uint32_t(n);
  } else if (name == "return-late" && n <= 3600) {
    // Given in seconds, kept in milliseconds: return-late=5 stores 5000.
    faults.returnLateMs = uint32_t(n) * 1000;
  } else if (name == "silent-on-data") {
    faults.silentOnData = uint32_t(n);
  } else {
    return false;
  }
  return true;
}

}  // namespace modsim

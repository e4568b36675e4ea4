// UPDATER_REBOOT_WAIT_SECONDS: whole seconds from 1 to the limit; anything else keeps the default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "updater/UpdaterEntity.h"

namespace {

TEST(RebootWait, EnvironmentOverride) {
  // Expected values are in milliseconds, the seconds times 1000.
  const uint32_t standard = UpdaterEntity::kRebootWaitSeconds * 1000;
  const uint32_t longest = UpdaterEntity::kMaxRebootWaitSeconds * 1000;
  const struct {
    const char* text;  // null: unset
    uint32_t ms;
  } cases[] = {
      {nullptr, standard}, {"", standard},        {"1", 1000},          {"0001", 1000},
      {"3600", longest},   {"3601", standard},    {"0", standard},      {"-1", standard},
      {"+5", standard},    {" 5", standard},      {"5s", standard},     {"0x10", standard},
      {"18446744073709551621", standard},  // 2^64 + 5: never wraps around to 5
  };
  // Each case sets or clears the variable before reading, so RebootWaitMs must read it on every
  // call. "3600" gives the limit, while "3601" falls back to the default rather than being
  // clamped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    if (c.text != nullptr) {
      setenv("UPDATER_REBOOT_WAIT_SECONDS", c.text, 1);
    } else {
      unsetenv("UPDATER_REBOOT_WAIT_SECONDS");
    }
    EXPECT_EQ(UpdaterEntity::RebootWaitMs(), c.ms);
  }
  // Cleared so later tests see the default.
  unsetenv("UPDATER_REBOOT_WAIT_SECONDS");
}

}  // namespace

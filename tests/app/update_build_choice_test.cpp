// How -U chooses the build before any module is reached: the serial number, the store's
// latest download and latest transfer, and the one error when nothing fits. The update server
// is unreachable (a closed loopback port), so the flow falls back to the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/KeyValueStore.h"
#include "store/qDirectory.h"
#include "support/RecordingDisplay.h"
#include "support/ScratchDir.h"
#include "updater/Updater.h"

namespace {

constexpr uint32_t kSerial = 0x5A9E0001;

TEST(UpdateBuildChoice, FallsBackThroughTheStoreAndReportsOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    uint32_t serial;
    std::string info;  // expected among the messages; empty: none of the fallbacks
    std::vector<std::string> errors;
    std::string loading;  // the build line expected, when one is loaded
  };
  const std::vector<Case> cases = {
      {"no serial number", {}, 0, "", {"Update command must specify the specific device"}, ""},
      {"nothing recorded", {}, kSerial, "", {"Could not find valid build for this device."}, ""},
      {"latest download", {{"LATEST_DOWNLOAD", "12345"}}, kSerial, "Updating with the Latest Download",
       {"Failed to load bird file"}, "Updating firmware with build: 12345"},
      // Builds are 32-bit: one above the int range is taken whole, one beyond 32 bits not at all.
      {"latest download above the int range", {{"LATEST_DOWNLOAD", "3000000000.bird"}}, kSerial,
       "Updating with the Latest Download", {"Failed to load bird file"}, "Updating firmware with build: 3000000000"},
      {"latest download beyond 32 bits", {{"LATEST_DOWNLOAD", "4294967297.bird"}, {"LATEST_TRANSFER", "777.bird"}},
       kSerial, "Updating with the Latest Transfer", {"Failed to load bird file"}, "Updating firmware with build: 777"},
      {"latest transfer", {{"LATEST_TRANSFER", "777.bird"}}, kSerial, "Updating with the Latest Transfer",
       {"Failed to load bird file"}, "Updating firmware with build: 777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir store("update_choice");
    const std::string dir = store / "5A9E0001";
    ASSERT_EQ(qDirectory_Ensure(dir.c_str(), 0755), qErrNone);
    KeyValueStore settings((dir + "/.settings").c_str());
    for (const auto& kv : c.settings) settings.Add(kv.first, kv.second);
    settings.Save();

    RecordingDisplay display;
    Updater updater("http://127.0.0.1:9/cgi/u", store.path().c_str(), display);
    EXPECT_FALSE(updater.Update_Firmware(c.serial, 0, "", 0, 0, false));
    EXPECT_EQ(display.errors, c.errors);
    const bool shown = std::find(display.infos.begin(), display.infos.end(), c.info) != display.infos.end();
    EXPECT_EQ(shown, !c.info.empty());
    if (!c.loading.empty()) {
      EXPECT_NE(std::find(display.infos.begin(), display.infos.end(), c.loading), display.infos.end());
    }
    KeyValueStore after((dir + "/.settings").c_str());
    EXPECT_EQ(after.GetString("LAST_TRANSFER_DATE", ""), "") << "a failed update records nothing";
  }
}

}  // namespace

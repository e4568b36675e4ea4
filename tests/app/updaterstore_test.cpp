/*
 * Tests a store that keeps one directory per device, named by the serial as eight upper-case hex
 * digits, under a base directory. Each device directory holds a .settings key-value file and the
 * device's build files. Constructing UpdaterStore creates the base directory, including missing
 * parents, and throws runtime_error when that path is a file or cannot be made. AddDevice creates
 * a device directory with its settings, FindDevice looks up only the exact name, and
 * FindLocalBuilds appends the device's visible entries. UpdaterStoreItem then writes, checks and
 * reads files below its base/name. Thrown messages are checked through ErrorOf, and log lines
 * through LogCapture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/UpdaterStore.h"
#include "support/BirdWriter.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

// Returns the runtime_error message, or "(no exception)" when f returns normally; other exception
// types pass through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

bool IsDirectory(const std::string& path) { return qDirectory_Exists(path.c_str()); }

}  // namespace

TEST(UpdaterStore, EnsuresTheBaseDirectory) {
  ScratchDir dir;
  // A nested path under the scratch directory, so construction must create the missing parents
  // too.
  const std::string base = dir / "home/.quorvan/updater";
  {
    LogCapture log(DEBUG_Updater);
    UpdaterStore store(base.c_str());
    EXPECT_STREQ(store.BasePath(), base.c_str());
    EXPECT_TRUE(IsDirectory(base));
    EXPECT_EQ(log.Text(), "UpdaterStore: Created directory [" + base + "].\n");
  }
  {
    LogCapture log(DEBUG_Updater);
    // A second store on the same path only logs that it exists.
    UpdaterStore again(base.c_str());
    EXPECT_EQ(log.Text(), "UpdaterStore: [" + base + "] already exists.\n");
  }
  dir.Write("file", "x");
  EXPECT_EQ(ErrorOf([&] { UpdaterStore s((dir / "file").c_str()); }),
            "UpdaterStore: " + (dir / "file") + " exists and is a file");
  // A path below a plain file cannot be created, and the message carries the error number.
  EXPECT_EQ(ErrorOf([&] { UpdaterStore s((dir / "file/sub").c_str()); }),
            "UpdaterStore: Could not create directory " + (dir / "file/sub") + " error 12");
}

TEST(UpdaterStore, AddAndFindDevices) {
  ScratchDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem item;
  std::vector<UpdaterStoreItem> builds;

  EXPECT_FALSE(store.FindDevice(0x1A2Bu, &item));
  EXPECT_FALSE(item.IsValid());
  EXPECT_TRUE(store.FindLocalBuilds(0x1A2Bu, builds));
  EXPECT_TRUE(builds.empty());

  // A lower-case name is another directory.
  ASSERT_EQ(mkdir((dir / "00001a2b").c_str(), 0755), 0);
  // The lower-case "00001a2b" is not found, because lookup compares names exactly.
  EXPECT_FALSE(store.FindDevice(0x1A2Bu, nullptr));

  UpdaterStoreItem added = store.AddDevice(0x1A2Bu);
  EXPECT_EQ(added.base, dir.path());
  EXPECT_EQ(added.name, "00001A2B");
  EXPECT_EQ(added.type, kStoreItemDirectory);
  EXPECT_TRUE(added.IsValid());
  EXPECT_TRUE(IsDirectory(dir / "00001A2B"));
  const std::string settings = dir.Read("00001A2B/.settings");
  EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u);
  EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);
  // "CREATED_TIME=" is 13 characters, so the next 24 characters of the file are the stored
  // creation time.
  EXPECT_STREQ(added.settings[KeyValueStore::KEY_CREATED_TIME],
               settings.substr(13, 24).c_str());

  added.settings.Add("LATEST_DOWNLOAD", "1250.bird");
  // Written back to the device's own .settings, as the later FindDevice reads it.
  added.settings.Save(nullptr);

  LogCapture log(DEBUG_Updater);
  ASSERT_TRUE(store.FindDevice(0x1A2Bu, &item));
  EXPECT_EQ(item.base, dir.path());
  EXPECT_EQ(item.name, "00001A2B");
  EXPECT_EQ(item.type, kStoreItemDirectory);
  // "1250.bird" reads as 1250: the number stops at the first non-digit.
  EXPECT_EQ(item.settings.GetInt("LATEST_DOWNLOAD", 0), 1250);
  EXPECT_TRUE(log.Contains("_find_item([" + (dir / "00001A2B") + "], 1, "));
  EXPECT_TRUE(log.Contains("searching for 00001A2B\n"));
  EXPECT_TRUE(log.Contains("UpdaterStore: FindDevice Found 00001A2B.\n"));

  // Re-used item: nothing of the earlier device survives.
  UpdaterStoreItem other = store.AddDevice(0xDEADDEADu);
  // Reusing item for another device replaces its settings entirely.
  ASSERT_TRUE(store.FindDevice(0xDEADDEADu, &item));
  EXPECT_EQ(item.name, "DEADDEAD");
  EXPECT_EQ(item.settings["LATEST_DOWNLOAD"], nullptr);

  // Adding an existing device keeps its settings.
  UpdaterStoreItem again = store.AddDevice("00001A2B");
  EXPECT_STREQ(again.settings["LATEST_DOWNLOAD"], "1250.bird");
  EXPECT_FALSE(store.FindDevice("40F5849A", nullptr));
  EXPECT_TRUE(log.Contains("UpdaterStore: FindDevice Not Found 40F5849A.\n"));
}

TEST(UpdaterStore, FindDeviceNeedsTheExactName) {
  ScratchDir dir;
  UpdaterStore store(dir.path().c_str());
  // A directory whose name only contains the serial does not match.
  ASSERT_EQ(mkdir((dir / "x40F5849A-old").c_str(), 0755), 0);
  UpdaterStoreItem item;
  EXPECT_FALSE(store.FindDevice(0x40F5849Au, &item)) << "another module's directory is not this one";
  ASSERT_EQ(mkdir((dir / "40F5849A").c_str(), 0755), 0);
  ASSERT_TRUE(store.FindDevice(0x40F5849Au, &item));
  EXPECT_EQ(item.name, "40F5849A");

  // A file named like a device directory is found as a file; adding that device fails.
  dir.Write("00000042", "not a directory");
  ASSERT_TRUE(store.FindDevice(0x42u, &item));
  EXPECT_EQ(item.type, kStoreItemFile);
  EXPECT_EQ(item.name, "00000042");
  EXPECT_EQ(dir.Read("00000042"), "not a directory");
  std::string error = ErrorOf([&] { store.AddDevice(0x42u); });
  EXPECT_EQ(error, "UpdaterStore: " + (dir / "00000042") + " exists and is a file");

  // An unreadable base directory finds nothing.
  UpdaterStore gone(dir.path().c_str());
  ScratchDir other;
  UpdaterStore moved((other / "base").c_str());
  // The base is removed after construction: nothing is found and no error results.
  ASSERT_EQ(rmdir((other / "base").c_str()), 0);
  EXPECT_FALSE(moved.FindDevice(0x42u, &item));
  std::vector<UpdaterStoreItem> builds;
  EXPECT_TRUE(moved.FindLocalBuilds(0x42u, builds));
  EXPECT_TRUE(builds.empty());
  EXPECT_TRUE(gone.FindLocalBuilds(0x42u, builds));  // a device that is a file has no builds
  EXPECT_TRUE(builds.empty());
}

TEST(UpdaterStore, FindLocalBuildsListsVisibleEntries) {
  ScratchDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
  dir.Write("40F5849A/1200.bird", "a");
  dir.Write("40F5849A/1250.bird", "b");
  dir.Write("40F5849A/.hidden", "c");
  std::vector<UpdaterStoreItem> builds;
  LogCapture log(DEBUG_Updater | DEBUG_Attributes);
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, builds));
  // .hidden and .settings start with '.', so only the two .bird files are listed; the listing
  // order is not fixed, hence the sort.
  ASSERT_EQ(builds.size(), 2u);
  std::sort(builds.begin(), builds.end(),
            [](const UpdaterStoreItem& a, const UpdaterStoreItem& b) { return a.name < b.name; });
  EXPECT_EQ(builds[0].name, "1200.bird");
  EXPECT_EQ(builds[1].name, "1250.bird");
  for (const auto& build : builds) {
    EXPECT_EQ(build.base, dir / "40F5849A");
    EXPECT_EQ(build.type, kStoreItemFile);
    EXPECT_TRUE(build.IsValid());
    // The settings below a plain file cannot be read; listing writes nothing.
    EXPECT_TRUE(build.settings.Entries().empty());
  }
  EXPECT_TRUE(log.Contains("_find_items([" + (dir / "40F5849A/1200.bird") + "], 0, 1)\n"));
  // No settings file is opened for writing while listing.
  EXPECT_FALSE(log.Contains("for writting")) << log.Text();
  EXPECT_EQ(dir.Read("40F5849A/1200.bird"), "a");

  // Appends to what the caller holds.
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, builds));
  // A second call adds two more items to the two already held.
  EXPECT_EQ(builds.size(), 4u);
}

TEST(UpdaterStoreItem, DefaultItemIsEmpty) {
  UpdaterStoreItem item;
  EXPECT_FALSE(item.IsValid());
  EXPECT_EQ(item.type, kStoreItemNone);
  EXPECT_TRUE(item.settings.Entries().empty());
  EXPECT_TRUE(item.settings.FileName().empty());
}

TEST(UpdaterStoreItem, WriteFileAndFileExists) {
  ScratchDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x1234u);
  const unsigned char data[] = {1, 2, 3, 0, 5};
  EXPECT_FALSE(device.FileExists("77.bird"));
  EXPECT_EQ(device.WriteFile("77.bird", data, sizeof(data)), qErrNone);
  EXPECT_EQ(dir.Read("00001234/77.bird"), std::string("\1\2\3\0\5", 5));
  EXPECT_TRUE(device.FileExists("77.bird"));
  EXPECT_FALSE(device.FileExists("7.bi"));  // part of a name is not the file
  // Replaces the old content entirely, and leaves no temporary file.
  EXPECT_EQ(device.WriteFile("77.bird", data, 2), qErrNone);
  EXPECT_EQ(dir.Read("00001234/77.bird"), std::string("\1\2", 2));
  std::vector<UpdaterStoreItem> builds;
  store.FindLocalBuilds(0x1234u, builds);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].name, "77.bird");
  // Zero bytes create an empty file.
  EXPECT_EQ(device.WriteFile("empty.bird", data, 0), qErrNone);
  EXPECT_EQ(dir.Read("00001234/empty.bird"), "");

  // Null data fails with qErrNotFound even though a length is given, and so does an item whose
  // directory does not exist.
  EXPECT_EQ(device.WriteFile("x.bird", nullptr, 3), qErrNotFound);
  UpdaterStoreItem missing(dir.path().c_str(), "NOPE", kStoreItemDirectory);
  EXPECT_EQ(missing.WriteFile("x.bird", data, 3), qErrNotFound);
  EXPECT_FALSE(missing.FileExists("x"));
}

TEST(UpdaterStoreItem, ReadBirdFile) {
  ScratchDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
  auto file = BirdWriter().Info("1250", "3.2.1", "40F5849A", "M").Firmware(0x8000, {1, 2, 3}).File();
  ASSERT_EQ(device.WriteFile("1250.bird", file.data(), file.size()), qErrNone);
  BirdFile bird = device.ReadBirdFile("1250.bird");
  EXPECT_EQ(bird.GetBuild(), 1250u);
  EXPECT_EQ(bird.GetVersion(), "3.2.1");
  EXPECT_EQ(bird.path, dir / "40F5849A/1250.bird");

  // Both a missing file and a file that is not a bird file give "Invalid bird" with the full path.
  EXPECT_EQ(ErrorOf([&] { device.ReadBirdFile("9999.bird"); }), "Invalid bird " + (dir / "40F5849A/9999.bird"));
  EXPECT_EQ(ErrorOf([&] { device.ReadBirdFile(".settings"); }), "Invalid bird " + (dir / "40F5849A/.settings"));
  // A good header over a broken body passes the check but fails to load.
  const unsigned char broken[] = {'b', 'i', 'r', 'd', 1, 1, 'x', 'x', 'x'};
  ASSERT_EQ(device.WriteFile("1.bird", broken, sizeof(broken)), qErrNone);
  // Failing after the header check gives a different message from the missing-file case.
  EXPECT_EQ(ErrorOf([&] { device.ReadBirdFile("1.bird"); }), "Failed to load bird data");
}

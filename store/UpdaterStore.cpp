/*
 * Lays out the store on disk and finds entries in it by listing directories with callbacks.
 * Directory creation goes through sEnsureDirectory, which throws on failure. Searches pass a
 * result_t or collect_t as the callback context. The callbacks build UpdaterStoreItem objects, and
 * each item loads its own .settings file. Device names are serial numbers written as eight
 * upper-case hex digits.
 */
#include "store/UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/Log.h"
#include "store/BuildPath.h"
#include "store/qDirectory.h"

namespace {

const char* sLastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool sIsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

void sEnsureDirectory(const std::string& path) {
  struct stat info;
  // Only a failed stat leads to creation; an existing non-directory is reported and never
  // replaced.
  if (stat(path.c_str(), &info) != 0) {
    qErr err = qDirectory_Ensure(path.c_str(), 0755);
    if (err != qErrNone) {
      throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                               std::to_string(unsigned(err)));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
  } else if (!S_ISDIR(info.st_mode)) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  } else {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  }
}

std::string sSerialName(unsigned serial) {
  char name[16];
  // 0x1A2B becomes "00001A2B".
  snprintf(name, sizeof(name), "%08X", serial);
  return name;
}

// Returns true to let the listing continue and false to stop at the first exact match; "." and
// ".." never match.
bool _find_item(const qDirectoryListData* entry, void* context) {
  result_t* result = static_cast<result_t*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path, entry->isDirectory,
           entry->size, result->name.c_str());
  const char* entryName = sLastComponent(entry->path);
  if (sIsDotEntry(entryName) || result->name != entryName) return true;
  result->found = true;
  if (result->item != nullptr) {
    // entry->path is the listed directory, then "/", then the name, so cutting off the name and
    // its slash leaves the directory as it was passed.
    std::string base(entry->path, size_t(entryName - entry->path));
    if (!base.empty() && base.back() == '/') base.pop_back();
    // A fresh item: nothing of an earlier search survives in its settings.
    *result->item =
        UpdaterStoreItem(base.c_str(), entryName, entry->isDirectory ? kStoreItemDirectory : kStoreItemFile);
  }
  return false;
}

struct collect_t {
  std::string directory;
  std::vector<UpdaterStoreItem>* out;
};

bool _find_items(const qDirectoryListData* entry, void* context) {
  collect_t* collect = static_cast<collect_t*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, entry->isDirectory, entry->size);
  const char* entryName = sLastComponent(entry->path);
  if (entryName[0] == '.') return true;  // ".", ".." and hidden files such as ".settings"
  // Each item takes the device directory as its base and loads base/name/.settings when it is
  // constructed.
  collect->out->emplace_back(collect->directory.c_str(), entryName,
                             entry->isDirectory ? kStoreItemDirectory : kStoreItemFile);
  return true;
}

}  // namespace

UpdaterStore::UpdaterStore(const char* basePath) : base_(basePath != nullptr ? basePath : "") {
  sEnsureDirectory(base_);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) { return AddDevice(sSerialName(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  sEnsureDirectory(BuildPath(base_.c_str(), name != nullptr ? name : "", nullptr));
  UpdaterStoreItem item(base_.c_str(), name, kStoreItemDirectory);
  // Save(nullptr) writes to the path that Load remembered. Because the table was just modified,
  // Save also stamps UPDATED_TIME.
  if (!item.settings.FileFound()) {  // a new entry's settings note when it was made
    item.settings.Add(KeyValueStore::KEY_CREATED_TIME, KeyValueStore::TimeStamp());
    item.settings.Save(nullptr);
  }
  return item;
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) {
  return FindDevice(sSerialName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
  return FindEntry(base_.c_str(), name, item);
}

bool UpdaterStore::FindEntry(const char* directory, const char* name, UpdaterStoreItem* item) {
  result_t result;
  result.name = name != nullptr ? name : "";
  result.item = item;
  // The listing's return value is not checked, so a missing directory simply leaves found false.
  qDirectory_List(directory, _find_item, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
           result.name.c_str());
  return result.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& out) {
  UpdaterStoreItem device;
  // A device that is not in the store yields no items but still returns true.
  if (!FindDevice(serial, &device)) return true;
  // Items are appended to out, which is not cleared, in the order readdir returns them.
  collect_t collect{BuildPath(device.base.c_str(), device.name.c_str(), nullptr), &out};
  qDirectory_List(collect.directory.c_str(), _find_items, &collect);
  return true;
}

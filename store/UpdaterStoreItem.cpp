/*
 * Builds paths under base/name with BuildPath and hands file work to the store's helpers:
 * searching goes through UpdaterStore::FindEntry, writing goes through AtomicFile_Write, and
 * reading goes through BirdFile after a check.
 */
#include "store/UpdaterStoreItem.h"

#include <stdexcept>

#include "store/AtomicFile.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"

// Leaves base and name empty, so IsValid is false, and loads no settings.
UpdaterStoreItem::UpdaterStoreItem() : type(kStoreItemNone) {}

UpdaterStoreItem::UpdaterStoreItem(const char* itemBase, const char* itemName, store_item_t itemType)
    : base(itemBase != nullptr ? itemBase : ""), name(itemName != nullptr ? itemName : ""), type(itemType) {
  settings.Load(BuildPath(base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !base.empty() && !name.empty(); }

bool UpdaterStoreItem::FileExists(const char* fileName) const {
  if (fileName == nullptr) return false;
  return UpdaterStore::FindEntry(BuildPath(base.c_str(), name.c_str(), nullptr).c_str(), fileName, nullptr);
}

qErr UpdaterStoreItem::WriteFile(const char* fileName, const unsigned char* data, size_t length) const {
  // Null data is refused even when length is 0. Other failures return the qErr from
  // AtomicFile_Write, without its errno.
  if (data == nullptr || fileName == nullptr) return qErrNotFound;
  std::string path = BuildPath(base.c_str(), name.c_str(), fileName, nullptr);
  return AtomicFile_Write(path.c_str(), data, length);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const {
  std::string path = BuildPath(base.c_str(), name.c_str(), fileName != nullptr ? fileName : "", nullptr);
  // The file is checked before it is constructed, so no BirdFile is made from an invalid path.
  if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path.c_str());
}

// One entry of the store: a device directory or a file in it, with its settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantis/qErr.h"
#include "firmware/BirdFile.h"
#include "store/KeyValueStore.h"

enum store_item_t : uint8_t {
  kStoreItemFile = 0,
  kStoreItemDirectory = 1,
  kStoreItemNone = 2,
};

class UpdaterStoreItem {
 public:
  UpdaterStoreItem();
  // Loads (or creates) the settings file base/name/.settings.
  UpdaterStoreItem(const char* base, const char* name, store_item_t type);

  bool IsValid() const;
  // True when the directory base/name holds an entry named exactly `fileName`.
  bool FileExists(const char* fileName) const;
  // Replaces base/name/fileName with `length` bytes, atomically.
  qErr WriteFile(const char* fileName, const unsigned char* data, size_t length) const;
  // Loads base/name/fileName; throws std::runtime_error("Invalid bird <path>") when it is no BIRD file.
  BirdFile ReadBirdFile(const char* fileName) const;

  std::string base;
  std::string name;
  store_item_t type;
  KeyValueStore settings;
};

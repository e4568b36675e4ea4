// The store: a base directory with one directory per device, named by its "%08X" serial number.
#pragma once

#include <string>
#include <vector>

#include "store/UpdaterStoreItem.h"

// Context of a device search over a directory listing.
struct result_t {
  bool found = false;
  std::string name;
  UpdaterStoreItem* item = nullptr;
};

class UpdaterStore {
 public:
  // Ensures the base directory; throws std::runtime_error when it cannot be made.
  explicit UpdaterStore(const char* basePath);

  const char* BasePath() const { return base_.c_str(); }

  // Ensures base/SERIAL (throws like the constructor) and returns its item with settings loaded.
  UpdaterStoreItem AddDevice(unsigned serial);
  UpdaterStoreItem AddDevice(const char* name);
  // The entry of the base directory named exactly `name`.
  bool FindDevice(unsigned serial, UpdaterStoreItem* item);
  bool FindDevice(const char* name, UpdaterStoreItem* item);
  // Appends an item per non-hidden entry of the device's directory. Always true.
  bool FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& out);

  // Searches `directory` for the entry named exactly `name`; fills `item` when given.
  static bool FindEntry(const char* directory, const char* name, UpdaterStoreItem* item);

 private:
  std::string base_;
};

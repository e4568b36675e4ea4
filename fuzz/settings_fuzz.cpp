// Settings-file loader on arbitrary file contents.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/KeyValueStore.h"

namespace {

// True for an empty string or for one whose first and last characters are not whitespace: "a b"
// passes and " a" does not.
bool sTrimmed(const std::string& text) {
  return text.empty() || (!isspace(static_cast<unsigned char>(text.front())) &&
                          !isspace(static_cast<unsigned char>(text.back())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Memory-backed when available: the loader reads a real file.
  static const std::string path = [] {
    // Built once per process and named after the pid, so parallel fuzzing processes write to
    // different files. p is static so that the captureless atexit lambda can reach it and unlink
    // the file.
    static std::string p = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/settings_fuzz." +
                           std::to_string(getpid());
    atexit([] { unlink(p.c_str()); });
    return p;
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  KeyValueStore store(path.c_str());
  // Loading alone must leave the store unmodified, and so must every getter below, whether its key
  // is present or absent.
  if (store.IsModified()) abort();
  for (const auto& entry : store.Entries()) {
    if (entry.first.empty() || entry.first.find('=') != std::string::npos) abort();
    if (!sTrimmed(entry.first) || !sTrimmed(entry.second)) abort();
    // Key and value together must fit in the loader's line buffer.
    if (entry.first.size() + entry.second.size() >= KeyValueStore::kLineBufferSize) abort();
  }
  store.GetInt("LATEST_DOWNLOAD", 0);
  store.GetHex("HEX", 0);
  store.GetBOOL("FLAG", false);
  store.GetDouble("VALUE", 0.0);
  store.GetString("LATEST_TRANSFER", nullptr);
  if (store.IsModified()) abort();
  return 0;
}

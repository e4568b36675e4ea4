// The Updater program as the end-to-end update tests run it: with a store of the test's own and
// an update server that never answers (the discard port), and the settings it keeps there for
// each module.
#pragma once

#include <string>
#include <vector>

#include "store/KeyValueStore.h"
#include "support/UpdateServer.h"

// The program's command line with the store, then args.
inline std::vector<std::string> UpdaterCommand(const std::string& store, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {UpdateServer::UpdaterBinary(), "-i", store, "-u", "http://127.0.0.1:9/cgi/u"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The settings of the module with this serial number (as the program prints it) in the store.
inline KeyValueStore ModuleSettings(const std::string& store, const std::string& serial) {
  return KeyValueStore((store + "/updater/" + serial + "/.settings").c_str());
}

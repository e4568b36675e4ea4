// The result of a command as one JSON document (--json): what each command found or did, by
// module. Keys: modules[] (-D), builds[] (-B, -L), results[] (-G, -U), token and tokens[] (-J),
// fingerprint (-N), errors[] (every error message shown), exit_code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdateResult.h"

class JsonReport {
 public:
  void modules(const std::vector<DeviceInfo>& devices);
  void builds(uint32_t serialNumber, const std::map<std::string, std::string>& builds);
  // -G: build is the one stored (0 on failure); error empty on success.
  void download(uint32_t serialNumber, uint32_t build, const std::string& error);
  // -U: started false for a module left untouched.
  void update(uint32_t serialNumber, bool started, const UpdateResult& result, const std::string& error);
  void token(uint32_t serialNumber, const std::string& token);
  void fingerprint(const Fingerprint& fingerprint);
  void version();
  // Every error message the command showed.
  void errors(const std::vector<std::string>& messages);

  // The document with the exit code, as text (ending in a line feed).
  std::string text(int exitCode);

 private:
  nlohmann::json doc_ = nlohmann::json::object();
};

// "%08X" of a serial number.
std::string SerialText(uint32_t serialNumber);

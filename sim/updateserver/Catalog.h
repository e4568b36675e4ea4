// The update server's answers, read from a catalog directory at every request:
//
//   CATALOG/token.key               key for signing tokens (HMAC-SHA256); no tokens without it
//   CATALOG/recovery                "FP0 FP1 FP2 FP3 SERIAL BUILD" per line (hexadecimal
//                                   fingerprint words and serial number, decimal build)
//   CATALOG/devices/SERIAL/         one directory per module, named "%08X"
//       builds                      "BUILD VERSION" per line, in the order they are listed
//       newest                      "BUILD [FIRMWARE]": the current build and its firmware id
//                                   (default: the highest listed build, firmware "std")
//       BUILD.bird                  a build's BIRD image, sent Base64-encoded
//       BUILD.b64                   or the image already Base64-encoded, sent as it is
//       features                    feature names, one per line, for the token
//
// Lines starting with "#" and empty lines are ignored in every list.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <utility>

namespace updateserver {

struct Answer {
  int status = 200;
  std::string body;
};

class Catalog {
 public:
  explicit Catalog(std::string root) : root_(std::move(root)) {}

  // Answers one query; `params` holds the decoded query parameters.
  Answer Handle(const std::map<std::string, std::string>& params, time_t now) const;

  static constexpr const char* kDefaultFirmware = "std";
  static constexpr long kTokenLifetimeSeconds = 30L * 24 * 3600;

 private:
  Answer Ping() const;
  Answer QueryBuild(const std::string& serial) const;
  Answer GetBuild(const std::string& serial, const std::string& build, const std::string& firmware) const;
  Answer GetBuildList(const std::string& serial) const;
  Answer GetRecoveryInfo(const std::string& fingerprint) const;
  Answer GetDeviceJWT(const std::string& serial, time_t now) const;

  std::string DeviceDir(const std::string& serial) const;
  bool Newest(const std::string& serial, std::string* build, std::string* firmware) const;

  std::string root_;
};

}  // namespace updateserver

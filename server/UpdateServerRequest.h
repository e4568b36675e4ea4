// The update server's queries. Each is one GET of the base URL (null: the built-in default)
// with its parameters; the answer is text in lines whose first line begins with "ok" on
// success. Failures return false and leave a line in the debug log (DEBUG_ServerComm).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/HTTPRequest.h"

class UpdateServerRequest {
 public:
  using BuildMap = std::map<std::string, std::string>;             // build number -> version
  using BuildList = std::vector<std::pair<std::string, std::string>>;  // (build, version)

  // "http://" + the default update-server host + "/cgi/u".
  static std::string DefaultURL();

  static bool ping(const char* url = nullptr);
  // The current build number (decimal text) and the firmware identifier to send back with GetBuild.
  static bool QueryBuild(unsigned serial, std::string& build, std::string& firmware, const char* url = nullptr);
  // The Base64 text of the build's BIRD image.
  // onProgress goes to the transfer (HTTPRequest::GET).
  static bool GetBuild(unsigned serial, const char* firmware, const char* build, std::string& image,
                       const char* url = nullptr, bool noCalibration = false,
                       const HTTPRequest::TransferProgress& onProgress = HTTPRequest::TransferProgress());
  static bool GetBuildList(unsigned serial, BuildMap& builds, const char* url = nullptr);
  // The serial number and build under which the recovery images of a chip are filed.
  static bool GetRecoveryInfo(const unsigned fingerprint[4], unsigned* serial, unsigned* build,
                              const char* url = nullptr);
  // The module's signed token (three dot-separated parts).
  static bool GetDeviceJWT(unsigned serial, std::string& token, const char* url = nullptr);

  // When the last query on the calling thread failed because this client gave it up (its
  // deadline passed, the answer was too large or could not be kept): the reason, a phrase
  // for the user. Empty otherwise, a refusal or a transport error included.
  static std::string AbandonedReason();

  // The pieces of "major.minor.patch" between the dots; empty unless there are exactly three.
  static std::vector<std::string> SplitCorvantisVersion(std::string version);
  // Newest version first. Versions that are not three numbers follow all others, in
  // build-number order; equal versions keep the map's order.
  static BuildList SortBuildsByVersion(const BuildMap& builds);
  // The ordering used by SortBuildsByVersion: true when a sorts before b.
  static bool _sortVersion(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b);
};

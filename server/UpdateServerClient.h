// The update server at one URL and its queries. Each query is one GET of the URL with its
// parameters; the answer's text is read by the pure readers of ServerAnswers. Failures return
// false and leave a line in the debug log (DEBUG_ServerComm).
#pragma once

#include <map>
#include <string>

#include "server/HTTPRequest.h"

class UpdateServerClient {
 public:
  using BuildMap = std::map<std::string, std::string>;  // build number -> version

  explicit UpdateServerClient(std::string url);

  const std::string& Url() const { return url_; }

  bool Ping();
  // The current build number (decimal text) and the firmware identifier to send back with GetBuild.
  bool QueryBuild(unsigned serial, std::string& build, std::string& firmware);
  // The Base64 text of the build's BIRD image; onProgress goes to the transfer.
  bool GetBuild(unsigned serial, const char* firmware, const char* build, std::string& image, bool noCalibration,
                const HTTPRequest::TransferProgress& onProgress = HTTPRequest::TransferProgress());
  bool GetBuildList(unsigned serial, BuildMap& builds);
  // The serial number and build under which the recovery images of a chip are filed.
  bool GetRecoveryInfo(const unsigned fingerprint[4], unsigned* serial, unsigned* build);
  // The module's signed token (three dot-separated parts).
  bool GetDeviceJWT(unsigned serial, std::string& token);

  // When the last query failed because this client gave it up (its deadline passed, the answer
  // was too large or could not be kept): the reason, a phrase for the user. Empty otherwise.
  const std::string& AbandonedReason() const { return abandoned_; }

 private:
  std::string url_;
  std::string abandoned_;
};

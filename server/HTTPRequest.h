// One HTTP(S) GET over libcurl's easy interface.
#pragma once

#include <map>
#include <string>

#include "server/HTTPResponse.h"

class HTTPRequest {
 public:
  // Requests url + "?" + "name=value&" for every parameter in map order. Values are sent as
  // given (no percent-encoding). Returns the reply whatever its status; throws
  // std::runtime_error on a transport failure, with libcurl's description of the error.
  //
  // TLS peers are verified against the system's trusted authorities, or against the file
  // named by the environment variable CURL_CA_BUNDLE. A connection must be made within
  // kConnectTimeoutSeconds, and a transfer that moves less than one byte per second for
  // the stall window (kStallSeconds, or UPDATER_STALL_SECONDS) is abandoned.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& parameters);

  // The full URL that GET requests.
  static std::string BuildURL(const char* url, const std::map<std::string, std::string>& parameters);

  static constexpr long kConnectTimeoutSeconds = 30;
  static constexpr long kStallSeconds = 60;
};

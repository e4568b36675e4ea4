// One HTTP(S) GET over libcurl's easy interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "server/HTTPResponse.h"

// Thrown when this client gives a request up by its own rules: the deadline passed, the
// answer grew beyond the size cap, or the answer could not be kept. what() is a sentence for
// the user.
class HTTPRequestAbandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HTTPRequest {
 public:
  using TransferProgress = std::function<void(uint64_t received)>;

  // What a request fetches; it decides the deadline.
  enum class Kind {
    Query,  // a short answer in lines: kQueryDeadlineSeconds
    Image,  // a firmware image: kImageBaseSeconds + size / kImageMinBytesPerSecond
  };

  // Requests url + "?" + "name=value&" for every parameter in map order. Values are sent as
  // given (no percent-encoding). Returns the reply whatever its status; throws
  // std::runtime_error on a transport failure, with libcurl's description of the error, and
  // HTTPRequestAbandoned when the deadline passes or the answer exceeds MaxResponseBytes().
  //
  // TLS peers are verified against the system's trusted authorities, or against the file
  // named by the environment variable CURL_CA_BUNDLE. A connection must be made within
  // kConnectTimeoutSeconds, and a transfer that moves less than one byte per second for
  // the stall window (kStallSeconds, or UPDATER_STALL_SECONDS) is abandoned.
  //
  // onProgress, when given, is called on the calling thread as the transfer goes, at least
  // once a second, with the bytes received so far.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& parameters,
                          Kind kind = Kind::Query, const TransferProgress& onProgress = TransferProgress());

  // The full URL that GET requests.
  static std::string BuildURL(const char* url, const std::map<std::string, std::string>& parameters);

  // Seconds a request of this kind may take from start to end, given the body size the server
  // announced (negative: not announced) and the bytes received so far. An image must arrive
  // within kImageBaseSeconds plus its size at kImageMinBytesPerSecond; when no size is
  // announced the bytes received so far stand for it, so the answer has to keep that average
  // rate as it goes. Either way the bound never exceeds what an answer of MaxResponseBytes()
  // needs. UPDATER_SERVER_DEADLINE_SECONDS (1 to 3600) replaces the deadline of every request.
  static long DeadlineSeconds(Kind kind, int64_t announcedBytes, uint64_t receivedBytes);

  // Largest answer body kept: kMaxResponseBytes, or a smaller value from
  // UPDATER_SERVER_MAX_BYTES (1 to kMaxResponseBytes; for tests).
  static uint64_t MaxResponseBytes();

  static constexpr long kConnectTimeoutSeconds = 30;
  static constexpr long kStallSeconds = 60;
  static constexpr long kQueryDeadlineSeconds = 45;
  static constexpr long kImageBaseSeconds = 30;
  static constexpr uint64_t kImageMinBytesPerSecond = 32 * 1024;
  static constexpr long kMaxDeadlineOverride = 3600;
  static constexpr long kDeadlineBackstopSeconds = 2;
  static constexpr uint64_t kMaxResponseBytes = 128ull * 1024 * 1024;
};

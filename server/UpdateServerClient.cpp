/*
 * These functions run the client's queries against one URL. Each public query builds its parameter
 * map and calls run, which performs the GET, checks for status 200 and records an abandonment
 * reason. It then hands the body to an answers reader and uses answered to log a rejected answer.
 * Each query is a function-try-block, so std::bad_alloc anywhere in it becomes false together with
 * a memory reason in abandoned_.
 */
#include "server/UpdateServerClient.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "base/Log.h"
#include "server/ServerAnswers.h"

namespace {

using Params = std::map<std::string, std::string>;

// Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B", which fits the 16-byte
// buffer with its NUL.
std::string serial_text(unsigned serial) {
  char text[16];
  snprintf(text, sizeof(text), "%08X", serial);
  return text;
}

// Runs one query and checks its status; on success *response holds the reply.
bool run(const char* name, Params& params, const std::string& url, std::string& abandoned, HTTPResponse* response,
         HTTPRequest::Kind kind = HTTPRequest::Kind::Query,
         const HTTPRequest::TransferProgress& onProgress = HTTPRequest::TransferProgress()) {
  // Cleared first so the reason describes only this query.
  abandoned.clear();
  try {
    *response = HTTPRequest::GET(url.c_str(), params, kind, onProgress);
  } catch (const HTTPRequestAbandoned& e) {
    // This handler must come before the std::exception one, because HTTPRequestAbandoned derives
    // from std::runtime_error and would otherwise never record its reason.
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    abandoned = e.what();
    return false;
  } catch (const std::exception& e) {
    // A transport failure is logged, but abandoned stays empty.
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return false;
  }
  // Any status other than 200 fails, and the body is logged alongside it.
  if (response->get_status() != 200) {
    if (strcmp(name, "ping") == 0) {
      Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response->get_status()),
               response->get_response());
    } else {
      Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response->get_status()),
               response->get_response());
    }
    return false;
  }
  return true;
}

// The end of a query whose answer could not be kept in memory.
bool out_of_memory(const char* name, std::string& abandoned) noexcept {
  // A static array, so logging the reason needs no allocation.
  static const char kReason[] = "not enough memory for the update server's answer";
  Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, kReason);
  // The assignment may itself allocate; swallowing that keeps the function noexcept and it still
  // returns false.
  try {
    abandoned = kReason;
  } catch (...) {
  }
  return false;
}

// ok, or the log line of an answer that does not begin with "ok".
bool answered(const char* name, bool ok, const HTTPResponse& response) {
  // The log shows the requested URL rather than the body.
  if (!ok) Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request().c_str());
  return ok;
}

}  // namespace

UpdateServerClient::UpdateServerClient(std::string url) : url_(std::move(url)) {}

bool UpdateServerClient::Ping() try {
  // The map sorts its keys, and the request lists them in that order: op=hi&rv=2.
  Params params{{"op", "hi"}, {"rv", "2"}};
  // This empty response is replaced by the one run receives.
  HTTPResponse response("");
  if (!run("ping", params, url_, abandoned_, &response)) return false;
  // The char* body is copied into a std::string for the reader.
  return answered("ping", answers::IsOk(response.get_response()), response);
} catch (const std::bad_alloc&) {
  return out_of_memory("ping", abandoned_);
}

bool UpdateServerClient::QueryBuild(unsigned serial, std::string& build, std::string& firmware) try {
  // Serial 0x1234 is sent as sn=00001234.
  Params params{{"op", "qu"}, {"sn", serial_text(serial)}};
  HTTPResponse response("");
  if (!run("QueryBuild", params, url_, abandoned_, &response)) return false;
  return answered("QueryBuild", answers::ParseQuery(response.get_response(), build, firmware), response);
} catch (const std::bad_alloc&) {
  return out_of_memory("QueryBuild", abandoned_);
}

bool UpdateServerClient::GetBuild(unsigned serial, const char* firmware, const char* build, std::string& image,
                                  bool noCalibration, const HTTPRequest::TransferProgress& onProgress) try {
  // On every failure path the image ends up empty, because ParseImage assigns it only after the
  // "ok" check succeeds.
  image.clear();
  // Null firmware or build texts are sent as empty values.
  Params params{{"bld", build != nullptr ? build : ""},
                {"fw", firmware != nullptr ? firmware : ""},
                {"no_cal", noCalibration ? "true" : "false"},
                {"op", "bird"},
                {"sn", serial_text(serial)}};
  HTTPResponse response("");
  // Kind::Image gives the transfer the size-based deadline instead of the short query deadline.
  if (!run("GetBuild", params, url_, abandoned_, &response, HTTPRequest::Kind::Image, onProgress)) return false;
  return answered("GetBuild", answers::ParseImage(response.get_response(), image), response);
} catch (const std::bad_alloc&) {
  image.clear();
  return out_of_memory("GetBuild", abandoned_);
}

bool UpdateServerClient::GetBuildList(unsigned serial, BuildMap& builds) try {
  // Cleared first so a failed query leaves no entries behind.
  builds.clear();
  Params params{{"op", "builds"}, {"sn", serial_text(serial)}};
  HTTPResponse response("");
  if (!run("GetBuildList", params, url_, abandoned_, &response)) return false;
  std::vector<answers::BuildLine> lines;
  if (!answered("GetBuildList", answers::ParseBuildList(response.get_response(), lines), response)) return false;
  for (const answers::BuildLine& entry : lines) {
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", entry.line.c_str());
    // For a repeated build number the first version wins, and only new entries are logged; %.10s
    // limits each printed field to 10 characters.
    if (builds.emplace(entry.build, entry.version).second) {
      Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", entry.build.c_str(), entry.version.c_str());
    }
  }
  return true;
} catch (const std::bad_alloc&) {
  builds.clear();
  return out_of_memory("GetBuildList", abandoned_);
}

bool UpdateServerClient::GetRecoveryInfo(const unsigned fingerprint[4], unsigned* serial, unsigned* build) try {
  char fp[64];
  // The four words are joined by an already-encoded "%20", since GET sends values unencoded. That
  // makes 41 characters, well inside the 64-byte buffer.
  snprintf(fp, sizeof(fp), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
           fingerprint[3]);
  Params params{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
  HTTPResponse response("");
  if (!run("GetRecoveryInfo", params, url_, abandoned_, &response)) return false;
  // Starting from the caller's values means a missing serial or build line keeps them; a null
  // pointer starts from 0.
  unsigned readSerial = serial != nullptr ? *serial : 0, readBuild = build != nullptr ? *build : 0;
  std::vector<std::string> lines;
  if (!answered("GetRecoveryInfo", answers::ParseRecovery(response.get_response(), readSerial, readBuild, lines),
                response))
    return false;
  // Padding to three lets the log index the second and third lines even when the answer lacked
  // them.
  lines.resize(3);
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(), lines[1].c_str(),
           lines[2].c_str());
  // Outputs are written only after the answer has been accepted.
  if (serial != nullptr) *serial = readSerial;
  if (build != nullptr) *build = readBuild;
  return true;
} catch (const std::bad_alloc&) {
  return out_of_memory("GetRecoveryInfo", abandoned_);
}

bool UpdateServerClient::GetDeviceJWT(unsigned serial, std::string& token) try {
  Params params{{"json", "false"}, {"op", "ent_jwt"}, {"sn", serial_text(serial)}};
  HTTPResponse response("");
  if (!run("GetDeviceJWT", params, url_, abandoned_, &response)) return false;
  // The "ok" check is done separately so a refusal gets answered's log line; a malformed token
  // after "ok" returns false without it.
  if (!answered("GetDeviceJWT", answers::IsOk(response.get_response()), response)) return false;
  std::string line;
  const bool ok = answers::ParseToken(response.get_response(), token, line);
  // The line is logged only when it is longer than 2 characters, the same length ParseToken
  // demands.
  if (line.size() > 2) Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
  return ok;
} catch (const std::bad_alloc&) {
  return out_of_memory("GetDeviceJWT", abandoned_);
}

#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/Log.h"
#include "base/ProductInfo.h"
#include "server/HTTPRequest.h"
#include "server/ServerAnswers.h"

namespace {

using Params = std::map<std::string, std::string>;

std::string serial_text(unsigned serial) {
  char text[16];
  snprintf(text, sizeof(text), "%08X", serial);
  return text;
}

// Why the last query of this thread was abandoned by the client; empty when it was not.
thread_local std::string tAbandoned;

// Runs one query and checks its status; on success *response holds the reply.
bool run(const char* name, Params& params, const char* url, HTTPResponse* response,
         HTTPRequest::Kind kind = HTTPRequest::Kind::Query,
         const HTTPRequest::TransferProgress& onProgress = HTTPRequest::TransferProgress()) {
  tAbandoned.clear();
  try {
    const std::string base = url != nullptr ? std::string(url) : UpdateServerRequest::DefaultURL();
    *response = HTTPRequest::GET(base.c_str(), params, kind, onProgress);
  } catch (const HTTPRequestAbandoned& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    tAbandoned = e.what();
    return false;
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return false;
  }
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
bool out_of_memory(const char* name) noexcept {
  static const char kReason[] = "not enough memory for the update server's answer";
  Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, kReason);
  try {
    tAbandoned = kReason;
  } catch (...) {
  }
  return false;
}

// ok, or the log line of an answer that does not begin with "ok".
bool answered(const char* name, bool ok, const HTTPResponse& response) {
  if (!ok) Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request().c_str());
  return ok;
}

// A parsed version: three numbers, each taken modulo 256.
struct Version {
  bool valid = false;
  unsigned part[3] = {0, 0, 0};
};

Version parse_version(const std::string& text, bool* threw, std::string* what) {
  Version v;
  std::vector<std::string> pieces = UpdateServerRequest::SplitCorvantisVersion(text);
  pieces.resize(3);  // a version without three pieces fails on its empty first piece
  try {
    for (int i = 0; i < 3; ++i) v.part[i] = static_cast<unsigned>(std::stoi(pieces[i])) & 0xFFu;
    v.valid = true;
  } catch (const std::exception& e) {
    *threw = true;
    *what = e.what();
  }
  return v;
}

// Orders build-number texts: numbers by value, then anything else by bytes.
bool build_less(const std::string& a, const std::string& b) {
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const bool na = numeric(a), nb = numeric(b);
  if (na != nb) return na;
  if (na) {
    const size_t za = std::min(a.find_first_not_of('0'), a.size());
    const size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const size_t la = a.size() - za, lb = b.size() - zb;
    if (la != lb) return la < lb;
    const int c = a.compare(za, la, b, zb, lb);
    if (c != 0) return c < 0;
  }
  return a < b;
}

// True when a's version is newer than b's. Versions that are not three numbers come after
// all well-formed ones, ordered by build number among themselves, so the ordering is a
// strict weak ordering whatever the input.
}  // namespace

bool UpdateServerRequest::_sortVersion(const std::pair<std::string, std::string>& a,
                                       const std::pair<std::string, std::string>& b) {
  bool threw = false;
  std::string what;
  const Version va = parse_version(a.second, &threw, &what);
  const Version vb = parse_version(b.second, &threw, &what);
  const bool neitherSplits = UpdateServerRequest::SplitCorvantisVersion(a.second).empty() &&
                             UpdateServerRequest::SplitCorvantisVersion(b.second).empty();
  if (threw && !neitherSplits) Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", what.c_str());
  if (va.valid && vb.valid) {
    return std::lexicographical_compare(vb.part, vb.part + 3, va.part, va.part + 3);
  }
  if (va.valid != vb.valid) return va.valid;
  return build_less(a.first, b.first);
}

std::string UpdateServerRequest::AbandonedReason() { return tAbandoned; }

std::string UpdateServerRequest::DefaultURL() {
  return std::string("http://") + ProductInfo::kDefaultServerHost + "/cgi/u";
}

bool UpdateServerRequest::ping(const char* url) try {
  Params params{{"op", "hi"}, {"rv", "2"}};
  HTTPResponse response("");
  if (!run("ping", params, url, &response)) return false;
  return answered("ping", answers::IsOk(response.get_response()), response);
} catch (const std::bad_alloc&) {
  return out_of_memory("ping");
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string& build, std::string& firmware, const char* url) try {
  Params params{{"op", "qu"}, {"sn", serial_text(serial)}};
  HTTPResponse response("");
  if (!run("QueryBuild", params, url, &response)) return false;
  return answered("QueryBuild", answers::ParseQuery(response.get_response(), build, firmware), response);
} catch (const std::bad_alloc&) {
  return out_of_memory("QueryBuild");
}

bool UpdateServerRequest::GetBuild(unsigned serial, const char* firmware, const char* build, std::string& image,
                                   const char* url, bool noCalibration,
                                   const HTTPRequest::TransferProgress& onProgress) try {
  image.clear();
  Params params{{"bld", build != nullptr ? build : ""},
                {"fw", firmware != nullptr ? firmware : ""},
                {"no_cal", noCalibration ? "true" : "false"},
                {"op", "bird"},
                {"sn", serial_text(serial)}};
  HTTPResponse response("");
  if (!run("GetBuild", params, url, &response, HTTPRequest::Kind::Image, onProgress)) return false;
  return answered("GetBuild", answers::ParseImage(response.get_response(), image), response);
} catch (const std::bad_alloc&) {
  image.clear();
  return out_of_memory("GetBuild");
}

bool UpdateServerRequest::GetBuildList(unsigned serial, BuildMap& builds, const char* url) try {
  builds.clear();
  Params params{{"op", "builds"}, {"sn", serial_text(serial)}};
  HTTPResponse response("");
  if (!run("GetBuildList", params, url, &response)) return false;
  std::vector<answers::BuildLine> lines;
  if (!answered("GetBuildList", answers::ParseBuildList(response.get_response(), lines), response)) return false;
  for (const answers::BuildLine& entry : lines) {
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", entry.line.c_str());
    if (builds.emplace(entry.build, entry.version).second) {
      Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", entry.build.c_str(), entry.version.c_str());
    }
  }
  return true;
} catch (const std::bad_alloc&) {
  builds.clear();
  return out_of_memory("GetBuildList");
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned fingerprint[4], unsigned* serial, unsigned* build,
                                          const char* url) try {
  char fp[64];
  snprintf(fp, sizeof(fp), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
           fingerprint[3]);
  Params params{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
  HTTPResponse response("");
  if (!run("GetRecoveryInfo", params, url, &response)) return false;
  unsigned readSerial = serial != nullptr ? *serial : 0, readBuild = build != nullptr ? *build : 0;
  std::vector<std::string> lines;
  if (!answered("GetRecoveryInfo", answers::ParseRecovery(response.get_response(), readSerial, readBuild, lines),
                response))
    return false;
  lines.resize(3);
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(), lines[1].c_str(),
           lines[2].c_str());
  if (serial != nullptr) *serial = readSerial;
  if (build != nullptr) *build = readBuild;
  return true;
} catch (const std::bad_alloc&) {
  return out_of_memory("GetRecoveryInfo");
}

bool UpdateServerRequest::GetDeviceJWT(unsigned serial, std::string& token, const char* url) try {
  Params params{{"json", "false"}, {"op", "ent_jwt"}, {"sn", serial_text(serial)}};
  HTTPResponse response("");
  if (!run("GetDeviceJWT", params, url, &response)) return false;
  if (!answered("GetDeviceJWT", answers::IsOk(response.get_response()), response)) return false;
  std::string line;
  const bool ok = answers::ParseToken(response.get_response(), token, line);
  if (line.size() > 2) Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
  return ok;
} catch (const std::bad_alloc&) {
  return out_of_memory("GetDeviceJWT");
}

std::vector<std::string> UpdateServerRequest::SplitCorvantisVersion(std::string version) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dot = version.find('.', start);
    pieces.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 3) pieces.clear();
  return pieces;
}

UpdateServerRequest::BuildList UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
  BuildList list(builds.begin(), builds.end());
  std::stable_sort(list.begin(), list.end(), _sortVersion);
  return list;
}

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
#include "server/UpdateServerClient.h"

namespace {

// Why the last query of this thread was abandoned by the client; empty when it was not.
thread_local std::string tAbandoned;

// One query through a client for url (null: the default), its reason kept for AbandonedReason.
template <class Query>
bool sQuery(const char* url, Query query) {
  UpdateServerClient client(url != nullptr ? std::string(url) : UpdateServerRequest::DefaultURL());
  const bool ok = query(client);
  tAbandoned = client.AbandonedReason();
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

bool UpdateServerRequest::ping(const char* url) {
  return sQuery(url, [](UpdateServerClient& c) { return c.Ping(); });
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string& build, std::string& firmware, const char* url) {
  return sQuery(url, [&](UpdateServerClient& c) { return c.QueryBuild(serial, build, firmware); });
}

bool UpdateServerRequest::GetBuild(unsigned serial, const char* firmware, const char* build, std::string& image,
                                   const char* url, bool noCalibration,
                                   const HTTPRequest::TransferProgress& onProgress) {
  return sQuery(url, [&](UpdateServerClient& c) {
    return c.GetBuild(serial, firmware, build, image, noCalibration, onProgress);
  });
}

bool UpdateServerRequest::GetBuildList(unsigned serial, BuildMap& builds, const char* url) {
  return sQuery(url, [&](UpdateServerClient& c) { return c.GetBuildList(serial, builds); });
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned fingerprint[4], unsigned* serial, unsigned* build,
                                          const char* url) {
  return sQuery(url, [&](UpdateServerClient& c) { return c.GetRecoveryInfo(fingerprint, serial, build); });
}

bool UpdateServerRequest::GetDeviceJWT(unsigned serial, std::string& token, const char* url) {
  return sQuery(url, [&](UpdateServerClient& c) { return c.GetDeviceJWT(serial, token); });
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

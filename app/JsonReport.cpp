/*
 * JsonReport gathers one nlohmann::json document from the commands that ran: the modules found,
 * build lists, per-module results of get and update, tokens, the fingerprint and version data.
 * Each method sets keys in doc_; list keys become arrays on first use, so calls for several
 * modules append to them. text() adds exit_code last and serializes the whole document.
 */
#include "app/JsonReport.h"

#include <cstdio>

#include "base/ProductInfo.h"
#include "corvantis/qDefs.h"
#include "server/UpdateServerRequest.h"

using nlohmann::json;

namespace {

const char* sTransport(int type) {
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "unknown";
  }
}

// Where the module stands once its update ended.
const char* sState(bool started, const UpdateResult& r) {
  if (!started) return "not started";
  if (r.ok) return "updated";
  if (r.signal != 0) return "interrupted";
  // The order matches the summary: not started first, then ok, then a signal.
  return "failed";
}

}  // namespace

std::string SerialText(uint32_t serialNumber) {
  char text[16];
  // Eight uppercase hex digits, so 0x1A2B becomes "00001A2B".
  snprintf(text, sizeof text, "%08X", serialNumber);
  return text;
}

void JsonReport::modules(const std::vector<DeviceInfo>& devices) {
  json list = json::array();
  for (const DeviceInfo& d : devices) {
    json m;
    m["serial"] = SerialText(d.spec.serialNumber);
    m["model"] = qDefs_GetModelName(d.spec.model);
    // A module that reported an error or sits in its loader gets null version and build.
    const bool known = d.error == 0 && !d.inLoader;
    char version[48];
    snprintf(version, sizeof version, "%u.%u.%u", unsigned(d.versionMajor), unsigned(d.versionMinor),
             unsigned(d.versionPatch));
    m["version"] = known ? json(version) : json(nullptr);
    m["build"] = known ? json(d.build) : json(nullptr);
    m["transport"] = sTransport(d.spec.type);
    if (d.spec.type == TCPIP) {
      // The four bytes are printed in their in-memory order.
      const unsigned char* ip = reinterpret_cast<const unsigned char*>(&d.spec.ipAddress);
      char address[32];
      snprintf(address, sizeof address, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
      m["address"] = address;
    } else {
      m["address"] = nullptr;
    }
    m["name"] = d.name;
    m["state"] = d.inLoader ? "loader" : "running";
    m["module_address"] = d.spec.module;
    // bus_address appears only when it is nonzero.
    if (d.networkAddress != 0) m["bus_address"] = d.networkAddress;
    m["error"] = d.error == 0 ? json(nullptr) : json(d.error);
    list.push_back(std::move(m));
  }
  doc_["modules"] = std::move(list);
}

void JsonReport::builds(uint32_t serialNumber, const std::map<std::string, std::string>& builds) {
  json& list = doc_["builds"];
  // operator[] creates a null value on first use, which is turned into an array here.
  if (!list.is_array()) list = json::array();
  // Entries come sorted by version, each pairing the build with its version text.
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
    json b;
    b["serial"] = SerialText(serialNumber);
    b["build"] = entry.first;
    b["version"] = entry.second;
    list.push_back(std::move(b));
  }
}

void JsonReport::download(uint32_t serialNumber, uint32_t build, const std::string& error) {
  json r;
  r["command"] = "get";
  r["serial"] = SerialText(serialNumber);
  r["ok"] = build != 0;
  r["build"] = build != 0 ? json(build) : json(nullptr);
  // Failure is build 0; the error is the recorded message or "failed".
  r["error"] = build != 0 ? json(nullptr) : json(error.empty() ? "failed" : error);
  json& list = doc_["results"];
  if (!list.is_array()) list = json::array();
  list.push_back(std::move(r));
}

void JsonReport::update(uint32_t serialNumber, bool started, const UpdateResult& result, const std::string& error) {
  json r;
  r["command"] = "update";
  r["serial"] = SerialText(serialNumber);
  const bool ok = started && result.ok;
  r["ok"] = ok;
  r["build"] = started && result.build != 0 ? json(result.build) : json(nullptr);
  r["previous_build"] = started && result.previousBuild != 0 ? json(result.previousBuild) : json(nullptr);
  r["model"] = started && !result.model.empty() ? json(result.model) : json(nullptr);
  r["seconds"] = started ? json(result.seconds) : json(nullptr);
  r["state"] = sState(started, result);
  // The phase is given only for a started update that failed.
  r["phase"] = started && !result.ok ? json(UpdatePhaseName(result.phase)) : json(nullptr);
  if (ok) {
    r["error"] = nullptr;
  } else if (!started) {
    r["error"] = "not started: the run stopped before this module";
  } else {
    // With no recorded message, the error names the phase the update stopped in.
    r["error"] = error.empty() ? std::string("failed in phase ") + UpdatePhaseName(result.phase) : error;
  }
  json& list = doc_["results"];
  if (!list.is_array()) list = json::array();
  list.push_back(std::move(r));
}

void JsonReport::token(uint32_t serialNumber, const std::string& token) {
  json& list = doc_["tokens"];
  if (!list.is_array()) list = json::array();
  json t;
  t["serial"] = SerialText(serialNumber);
  t["token"] = token.empty() ? json(nullptr) : json(token);
  list.push_back(t);
  // One module: its token at the top as well; several: the first one's.
  if (list.size() == 1) doc_["token"] = t["token"];
}

void JsonReport::fingerprint(const Fingerprint& fingerprint) {
  json words = json::array();
  for (uint32_t word : fingerprint.words) words.push_back(SerialText(word));
  doc_["fingerprint"] = std::move(words);
}

void JsonReport::version() {
  doc_["program"] = "Updater";
  doc_["version"] = ProductInfo::kVersion;
  doc_["build_date"] = ProductInfo::kBuildDate;
}

void JsonReport::errors(const std::vector<std::string>& messages) { doc_["errors"] = messages; }

std::string JsonReport::text(int exitCode) {
  doc_["exit_code"] = exitCode;
  // Two-space indent, no ASCII escaping, and invalid UTF-8 is replaced rather than throwing.
  return doc_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

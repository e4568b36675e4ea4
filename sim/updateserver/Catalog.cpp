/*
 * Answers each update-server query by reading the catalog directory afresh; Handle dispatches on
 * the "op" parameter. Every answer is a status with a text body that starts with "ok\n" on success
 * or "error REASON\n" on refusal. "hi" and "fix" need no serial number. "qu", "bird", "builds" and
 * "ent_jwt" first need "sn" as eight hexadecimal digits naming an existing devices/SERIAL
 * directory. Newest picks the current build and firmware that both QueryBuild and GetBuild rely
 * on, and since no state is kept, catalog edits take effect on the next request.
 */
#include "Catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Token.h"

namespace updateserver {

namespace {

Answer refuse(int status, const std::string& reason) { return Answer{status, "error " + reason + "\n"}; }

// Reads the whole file as bytes; returns false when it cannot be opened, leaving *out unchanged.
bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

// Non-empty lines that do not start with "#", without line ends.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text;
  // A missing file gives an empty list, the same as an empty file.
  if (!read_file(path, &text)) return lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || isspace(static_cast<unsigned char>(line.back())))) line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    lines.push_back(line.substr(start));
  }
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// False on an empty string, so it also checks that at least one character is present.
bool all_of_set(const std::string& s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

// Eight hexadecimal digits, returned in upper case; empty when the text is anything else.
std::string canonical_serial(const std::string& text) {
  // For example, "40f5849a" becomes "40F5849A", while "0x40F5849A" or "40F5849" become empty.
  if (text.size() != 8 || !all_of_set(text, isxdigit)) return "";
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return upper;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string param(const std::map<std::string, std::string>& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

std::string Catalog::DeviceDir(const std::string& serial) const { return root_ + "/devices/" + serial; }

Answer Catalog::Handle(const std::map<std::string, std::string>& params, time_t now) const {
  const std::string op = param(params, "op");
  if (op == "hi") return Ping();
  if (op == "fix") return GetRecoveryInfo(param(params, "fp"));

  const std::string serial = canonical_serial(param(params, "sn"));
  // Only these four ops check the serial; an unknown op with a bad serial still gets "unknown op".
  if (op == "qu" || op == "bird" || op == "builds" || op == "ent_jwt") {
    if (serial.empty()) return refuse(400, "bad serial number");
    if (!is_directory(DeviceDir(serial))) return refuse(404, "unknown device " + serial);
  }
  if (op == "qu") return QueryBuild(serial);
  if (op == "bird") return GetBuild(serial, param(params, "bld"), param(params, "fw"));
  if (op == "builds") return GetBuildList(serial);
  if (op == "ent_jwt") {
    const std::string json = param(params, "json");
    // An absent json parameter counts as json=false.
    if (!json.empty() && json != "false") return refuse(400, "only json=false is offered");
    return GetDeviceJWT(serial, now);
  }
  return refuse(400, "unknown op");
}

Answer Catalog::Ping() const { return Answer{200, "ok\n"}; }

// Takes the build and firmware from the first line of "newest" when its first word is all digits.
// Otherwise it falls back to the highest number in "builds", with firmware "std". For example,
// with no newest file and builds 1200, 1250 and 1300, the result is build "1300", firmware "std".
// Returns false when neither source yields a build; *firmware is still set to "std" then and
// *build is left untouched.
bool Catalog::Newest(const std::string& serial, std::string* build, std::string* firmware) const {
  const std::vector<std::string> newest = read_lines(DeviceDir(serial) + "/newest");
  if (!newest.empty()) {
    const std::vector<std::string> w = words(newest.front());
    if (!w.empty() && all_of_set(w[0], isdigit)) {
      *build = w[0];
      *firmware = w.size() > 1 ? w[1] : kDefaultFirmware;
      return true;
    }
  }
  // The highest listed build number.
  unsigned long long best = 0;
  bool found = false;
  for (const std::string& line : read_lines(DeviceDir(serial) + "/builds")) {
    const std::vector<std::string> w = words(line);
    // Numbers of more than 19 digits are skipped so strtoull cannot overflow unsigned long long.
    // Numbers compare by value, so "0900" beats "850" and *build keeps the text "0900".
    if (w.empty() || !all_of_set(w[0], isdigit) || w[0].size() > 19) continue;
    const unsigned long long value = strtoull(w[0].c_str(), nullptr, 10);
    if (!found || value > best) {
      best = value;
      *build = w[0];
      found = true;
    }
  }
  *firmware = kDefaultFirmware;
  return found;
}

Answer Catalog::QueryBuild(const std::string& serial) const {
  std::string build, firmware;
  if (!Newest(serial, &build, &firmware)) return refuse(404, "no builds for " + serial);
  return Answer{200, "ok\n" + build + "\n" + firmware + "\n"};
}

// The fw parameter must equal the newest build's firmware whatever build is asked for. With newest
// "1300 FW-2.11", fw=std is refused even for build 1250.
Answer Catalog::GetBuild(const std::string& serial, const std::string& build, const std::string& firmware) const {
  // Digits only, so the build cannot name a path outside the device directory; an empty build
  // fails too.
  if (!all_of_set(build, isdigit)) return refuse(400, "bad build number");
  std::string newest, expected;
  Newest(serial, &newest, &expected);
  if (firmware != expected) return refuse(404, "unknown firmware " + firmware);
  std::string image;
  const std::string base = DeviceDir(serial) + "/" + build;
  // A .bird file wins over a .b64 file of the same build. Trailing line ends of a .b64 file are
  // removed, so the body ends with exactly one.
  if (read_file(base + ".bird", &image)) return Answer{200, "ok\n" + Base64(image) + "\n"};
  if (read_file(base + ".b64", &image)) {
    while (!image.empty() && (image.back() == '\n' || image.back() == '\r')) image.pop_back();
    return Answer{200, "ok\n" + image + "\n"};
  }
  return refuse(404, "unknown build " + build);
}

Answer Catalog::GetBuildList(const std::string& serial) const {
  std::string body = "ok\n";
  for (const std::string& line : read_lines(DeviceDir(serial) + "/builds")) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    // Each line gives "BUILD;VERSION", with an empty version when the line has one word. The first
    // word is not checked for digits, and no builds gives just "ok\n".
    body += w[0] + ";" + (w.size() > 1 ? w[1] : "") + "\n";
  }
  return Answer{200, body};
}

Answer Catalog::GetRecoveryInfo(const std::string& fingerprint) const {
  const std::vector<std::string> fp = words(fingerprint);
  // The fingerprint must be four whitespace-separated hexadecimal words of at most eight digits
  // each.
  if (fp.size() != 4) return refuse(400, "bad fingerprint");
  unsigned long wanted[4];
  for (int i = 0; i < 4; ++i) {
    if (fp[i].size() > 8 || !all_of_set(fp[i], isxdigit)) return refuse(400, "bad fingerprint");
    wanted[i] = strtoul(fp[i].c_str(), nullptr, 16);
  }
  for (const std::string& line : read_lines(root_ + "/recovery")) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 6) continue;
    bool match = true;
    // Words compare as numbers, so "BADC0DE" in the query matches "0BADC0DE" in the file. The
    // first matching line with a valid serial and a decimal build wins.
    for (int i = 0; i < 4 && match; ++i) match = strtoul(w[i].c_str(), nullptr, 16) == wanted[i];
    const std::string serial = canonical_serial(w[4]);
    if (!match || serial.empty() || !all_of_set(w[5], isdigit)) continue;
    return Answer{200, "ok\n" + serial + "\n" + w[5] + "\n"};
  }
  return refuse(404, "unknown fingerprint");
}

Answer Catalog::GetDeviceJWT(const std::string& serial, time_t now) const {
  std::string key;
  // A missing key file, or one empty after trailing line ends are removed, means no tokens. The
  // key text itself, not a decoding of it, is the HMAC key.
  if (!read_file(root_ + "/token.key", &key)) return refuse(404, "tokens are not offered");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (key.empty()) return refuse(404, "tokens are not offered");

  std::string features;
  for (const std::string& line : read_lines(DeviceDir(serial) + "/features")) {
    // Each features line becomes a JSON string in the array, comma-separated; no file gives "[]".
    features += (features.empty() ? "" : ",") + JsonString(line);
  }
  // exp is iat plus 30 days, 2592000 seconds.
  const std::string payload = "{\"iss\":\"corvantis-update-server\",\"sub\":" + JsonString(serial) +
                              ",\"iat\":" + std::to_string(static_cast<long long>(now)) +
                              ",\"exp\":" + std::to_string(static_cast<long long>(now) + kTokenLifetimeSeconds) +
                              ",\"features\":[" + features + "]}";
  return Answer{200, "ok\n" + SignJwt(payload, key) + "\n"};
}

}  // namespace updateserver

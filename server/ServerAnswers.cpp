/*
 * These functions read the update server's answer text without touching the network. Each public
 * reader first cuts the body at its first NUL and wraps the result in Lines, a strtok-like cursor.
 * It then requires a first line starting with "ok" and reads the following lines into the caller's
 * outputs. A missing value line leaves its output unchanged and still returns true.
 */
#include "server/ServerAnswers.h"

#include <cstdlib>
#include <cstring>

namespace answers {

namespace {

// The answer's lines in order, as strtok gives them: runs of characters that are not
// separators, so empty lines are skipped.
class Lines {
 public:
  // Only a reference is held, so each parser keeps its cut copy alive for as long as the cursor is
  // used.
  explicit Lines(const std::string& body) : text_(body) {}
  // Skips any run of separators, takes text up to the next separator, and parks after it; each
  // call may pass a different separator set. For "ok\n\nA;B" with "\n", the first call gives "ok"
  // and the second gives "A;B".
  bool next(const char* separators, std::string& out) {
    const size_t start = text_.find_first_not_of(separators, at_);
    if (start == std::string::npos) {
      // Parking at the end makes every later call fail as well.
      at_ = text_.size();
      return false;
    }
    const size_t end = text_.find_first_of(separators, start);
    out = text_.substr(start, end == std::string::npos ? std::string::npos : end - start);
    at_ = end == std::string::npos ? text_.size() : end + 1;
    return true;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

// Text up to the first NUL, as the C strings of the answer were read.
std::string sCut(const std::string& s) { return s.substr(0, std::min(s.size(), std::strlen(s.c_str()))); }

// Consumes the first line; "okay" also passes, while a line of just "o" fails the two-character
// compare.
bool sOk(Lines& lines) {
  std::string first;
  return lines.next("\n", first) && first.compare(0, 2, "ok") == 0;
}

}  // namespace

bool IsOk(const std::string& body) {
  const std::string text = sCut(body);
  Lines lines(text);
  return sOk(lines);
}

bool ParseQuery(const std::string& body, std::string& build, std::string& firmware) {
  const std::string text = sCut(body);
  Lines lines(text);
  if (!sOk(lines)) return false;
  std::string line;
  // The build line is split only at line feeds, so it keeps a trailing carriage return; the
  // firmware line also stops at one.
  if (lines.next("\n", line)) build = line;
  if (lines.next("\r\n", line)) firmware = line;
  return true;
}

bool ParseImage(const std::string& body, std::string& image) {
  const std::string text = sCut(body);
  Lines lines(text);
  if (!sOk(lines)) return false;
  std::string line;
  if (lines.next("\n", line)) image = line;
  return true;
}

bool ParseBuildList(const std::string& body, std::vector<BuildLine>& builds) {
  const std::string text = sCut(body);
  Lines lines(text);
  if (!sOk(lines)) return false;
  std::string line;
  while (lines.next("\n", line)) {
    // Short lines such as "1;" are skipped before they are split.
    if (line.size() < 3) continue;
    Lines pieces(line);
    BuildLine entry;
    entry.line = line;
    // A line made only of separators yields no build and is skipped. A missing version is stored
    // as empty; "1234;1.2.3\r" gives "1234" and "1.2.3".
    if (!pieces.next(";\r\n", entry.build)) continue;
    pieces.next(";\r\n", entry.version);
    // Repeated build numbers are all kept here.
    builds.push_back(entry);
  }
  return true;
}

bool ParseRecovery(const std::string& body, unsigned& serial, unsigned& build, std::vector<std::string>& lines) {
  const std::string text = sCut(body);
  Lines reader(text);
  std::string first;
  // The check is done inline rather than with sOk because the first line itself is returned for
  // the log.
  if (!reader.next("\n", first) || first.compare(0, 2, "ok") != 0) return false;
  lines.assign(1, first);
  std::string line;
  if (reader.next("\n", line)) {
    lines.push_back(line);
    // Base 16: "0001A2B3" gives 0x1A2B3, and text without digits gives 0.
    serial = static_cast<unsigned>(std::strtoul(line.c_str(), nullptr, 16));
  }
  if (reader.next("\n", line)) {
    lines.push_back(line);
    // Base 0 follows C prefixes: "0x10" gives 16, "010" gives 8, and "10" gives 10.
    build = static_cast<unsigned>(std::strtoul(line.c_str(), nullptr, 0));
  }
  return true;
}

bool ParseToken(const std::string& body, std::string& token, std::string& line) {
  const std::string text = sCut(body);
  Lines lines(text);
  if (!sOk(lines)) return false;
  if (!lines.next("\n", line) || line.size() <= 2) return false;
  const size_t dot1 = line.find('.');
  if (dot1 == std::string::npos) return false;
  const size_t dot2 = line.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return false;
  const std::string header = line.substr(0, dot1);
  const std::string payload = line.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string rest = line.substr(dot2 + 1);
  // The signature is everything after the second dot up to any CR or LF; "aa.bb.cc.dd\r" gives
  // "cc.dd".
  const std::string signature = rest.substr(0, rest.find_first_of("\r\n"));
  if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
  // The rebuilt token drops the carriage return that line may still carry.
  token = header + "." + payload + "." + signature;
  return true;
}

}  // namespace answers

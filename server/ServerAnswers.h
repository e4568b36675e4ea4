// The update server's answers, read from their text alone (no network, no log): every answer
// starts with a line beginning "ok"; the lines after it carry the values. Lines are split at
// line feeds and empty lines are skipped.
#pragma once

#include <string>
#include <vector>

namespace answers {

// The first line begins with "ok".
bool IsOk(const std::string& body);

// Newest build: the build text and the firmware id (a trailing carriage return dropped).
bool ParseQuery(const std::string& body, std::string& build, std::string& firmware);

// A firmware image: the Base64 text of the second line.
bool ParseImage(const std::string& body, std::string& image);

// One line of a build list: "BUILD;VERSION". Lines shorter than 3 characters are skipped.
struct BuildLine {
  std::string line;
  std::string build;
  std::string version;
};
bool ParseBuildList(const std::string& body, std::vector<BuildLine>& builds);

// A recovery answer: the serial number (hexadecimal) and the recovery build (decimal, or with a
// 0x or 0 prefix as C reads it); lines gives the three lines for the log.
bool ParseRecovery(const std::string& body, unsigned& serial, unsigned& build, std::vector<std::string>& lines);

// A token: three non-trivial parts joined by dots on the second line; line gives that line.
bool ParseToken(const std::string& body, std::string& token, std::string& line);

}  // namespace answers

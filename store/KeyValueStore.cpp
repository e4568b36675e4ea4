/*
 * Keeps text pairs in a std::map, reads them from "key=value" lines and writes them back, and
 * converts values to numbers on demand. Load merges a file into the table and remembers its path.
 * Setters mark the table modified only when a value changes. Save stamps UPDATED_TIME when the
 * table is modified and hands the sorted lines to AtomicFile_Write. The numeric getters go through
 * Lookup, which inserts an absent key, so a later Save writes that key with an empty value.
 */
#include "store/KeyValueStore.h"

#include <errno.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Log.h"
#include "base/NumberText.h"
#include "device/common/qFile.h"
#include "store/AtomicFile.h"

namespace {

// The number at the start of a value, after an optional sign: the leading decimal digits
// ("1234.bird" gives 1234), checked against max.
NumberScan sLeadingNumber(const std::string& text, uint64_t max, bool* negative) {
  // Only one leading '+' or '-' is stripped; the magnitude is scanned without it.
  const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
  *negative = sign && text[0] == '-';
  return ScanNumber(sign ? text.substr(1) : text, NumberBase::Decimal, max);
}

// An int value; 0 when the value does not start with a number or it does not fit an int.
int sToInt(const std::string& text) {
  bool negative = false;
  // The limit is 2147483648: a negative value may reach it and a positive one may not.
  // "-2147483648" gives INT_MIN, "2147483648" gives 0 and "-5" gives -5.
  const uint64_t limit = uint64_t(INT_MAX) + 1;  // the magnitude of INT_MIN
  const NumberScan scan = sLeadingNumber(text, limit, &negative);
  if (scan.status != NumberStatus::Ok) return 0;
  if (negative) return scan.value == limit ? INT_MIN : -int(scan.value);
  return scan.value == limit ? 0 : int(scan.value);
}

std::string sTrim(const char* begin, const char* end) {
  while (begin < end && isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  return std::string(begin, end);
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path != nullptr) Load(path);
}

const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.c_str();
}

// std::map::operator[] inserts an empty value for an absent key without touching modified_; a null
// key maps to the empty key.
const std::string& KeyValueStore::Lookup(const char* key) { return entries_[key != nullptr ? key : ""]; }

int KeyValueStore::GetInt(const char* key, int defaultValue) {
  const std::string& value = Lookup(key);
  return value.empty() ? defaultValue : sToInt(value);
}

uint32_t KeyValueStore::GetUnsigned(const char* key, uint32_t defaultValue) {
  const std::string& value = Lookup(key);
  if (value.empty()) return defaultValue;
  // No sign is stripped here, unlike GetInt.
  const NumberScan scan = ScanNumber(value, NumberBase::Decimal, UINT32_MAX);
  return scan.status == NumberStatus::Ok ? uint32_t(scan.value) : 0;
}

unsigned KeyValueStore::GetHex(const char* key, unsigned defaultValue) {
  const std::string& value = Lookup(key);
  if (value.empty()) return defaultValue;
  const NumberScan scan = ScanNumber(value, NumberBase::HexOrPrefix, UINT_MAX);
  return scan.status == NumberStatus::Ok ? unsigned(scan.value) : 0;
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
  const std::string& value = Lookup(key);
  if (value.empty()) return defaultValue;
  bool negative = false;
  // The sign is read but not used, so "-3" is true and "-0" is false.
  const NumberScan scan = sLeadingNumber(value, UINT64_MAX, &negative);
  // Any number other than 0 is true, however long.
  return scan.status == NumberStatus::TooLarge || (scan.status == NumberStatus::Ok && scan.value != 0);
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
  const std::string& value = Lookup(key);
  // atof gives 0.0 for text that does not start with a number.
  return value.empty() ? defaultValue : atof(value.c_str());
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
  // operator[] does not insert, so this getter leaves the table unchanged.
  const char* value = (*this)[key];
  if (value != nullptr) return value;
  return defaultValue != nullptr ? defaultValue : "";
}

bool KeyValueStore::Store(const char* key, const std::string& value) {
  std::string& current = entries_[key != nullptr ? key : ""];
  if (current != value) {
    modified_ = true;
    current = value;
  }
  return true;
}

bool KeyValueStore::Add(const char* key, int value) { return Store(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  // %f writes six decimals, so 1.5 is stored as "1.500000".
  snprintf(text, sizeof(text), "%f", value);
  return Store(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) { return Store(key, value != nullptr ? value : ""); }

bool KeyValueStore::Add(const char* key, const std::string& value) { return Store(key, value); }

bool KeyValueStore::AddHex(const char* key, unsigned value) {
  char text[16];
  // 255 is stored as "0x000000FF", which GetHex reads back.
  snprintf(text, sizeof(text), "0x%08X", value);
  return Store(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  // Merging a table into itself changes nothing, but it counts as a modification when the table
  // holds any entry.
  if (&other == this) {
    modified_ = modified_ || !entries_.empty();
    return true;
  }
  for (const auto& entry : other.entries_) {
    // Each copied pair overwrites a key of the same name and marks the table modified, even when
    // the value is equal.
    entries_[entry.first] = entry.second;
    modified_ = true;
  }
  return true;
}

bool KeyValueStore::Clear() {
  entries_.clear();
  modified_ = true;
  return true;
}

std::string KeyValueStore::TimeStamp() {
  time_t now = time(nullptr);
  char text[64];
  // ctime_r needs at least 26 bytes, and its text ends in a line feed.
  if (ctime_r(&now, text) == nullptr) return std::string();
  std::string stamp = text;
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

void KeyValueStore::Load(const char* path) {
  if (path == nullptr) return;
  qFile* file = qFile_Open(path, 0);
  // A missing file reads as empty: reading never writes.
  if (file == nullptr) {
    int error = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
  }
  // The path is kept even when the file is missing, so a later Save(nullptr) creates the file
  // there.
  fileName_ = path;
  // Pairs already in the table stay, loaded pairs overwrite keys of the same name, and the table
  // counts as unmodified afterwards.
  modified_ = false;
  found_ = file != nullptr;
  if (file == nullptr) return;

  char line[kLineBufferSize];
  size_t length = 0;
  // A line too long for the buffer ends the load; what was read before it stays.
  while (qFile_ReadLine(file, line, sizeof(line), &length) == qErrNone) {
    length = strnlen(line, length);  // a NUL byte ends the line's text
    // Lines under three bytes, such as "a=", are skipped, and so are comment lines starting with
    // '#'.
    if (length < 3 || line[0] == '#') continue;
    const char* end = line + length;
    const char* equals = static_cast<const char*>(memchr(line, '=', length));
    // A line without "=" holds no pair and a line with an empty key names nothing: both are ignored.
    if (equals == nullptr) continue;
    // The key ends at the first '='; any later '=' belongs to the value, so "url = a=b" gives key
    // "url" and value "a=b". Trimming also drops the line's trailing line feed or carriage return.
    std::string key = sTrim(line, equals);
    if (key.empty()) continue;
    // A repeated key keeps its last value.
    entries_[key] = sTrim(equals + 1, end);
  }
  qFile_Close(&file);
}

bool KeyValueStore::Save(const char* path) {
  if (path != nullptr) {
    fileName_ = path;
  } else if (fileName_.empty()) {
    fileName_ = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             fileName_.c_str());
  }
  // Add goes through Store, so the stamp keeps the table modified until the write succeeds.
  if (modified_) Add(KEY_UPDATED_TIME, TimeStamp());

  std::string text;
  // std::map iterates in key order, so the file is written sorted by key.
  for (const auto& entry : entries_) {
    text += entry.first;
    text += '=';
    text += entry.second;
    text += '\n';
  }
  int error = 0;
  if (AtomicFile_Write(fileName_.c_str(), text.data(), text.size(), &error) != qErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             fileName_.c_str(), error);
    return false;
  }
  modified_ = false;
  return true;
}

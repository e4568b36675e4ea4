// Ordered table of text keys and values, stored as "key=value" lines (a device's ".settings").
#pragma once

#include <cstdint>
#include <map>
#include <string>

class KeyValueStore {
 public:
  static constexpr const char* DEFAULT_FILENAME = ".settings";
  static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
  static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
  // Longest line that Load accepts, line feed included, is one less.
  static constexpr size_t kLineBufferSize = 2048;

  // Loads `path` when it is not null.
  explicit KeyValueStore(const char* path = nullptr);

  // The stored value, or null when the key is absent.
  const char* operator[](const char* key) const;

  // The numeric getters add an absent key with an empty value (not marking the table modified)
  // and return the default for an absent or empty value. They read the number at the start of
  // the value ("1234.bird" gives 1234, "-7" for GetInt gives -7); a value that does not start
  // with one, or whose number does not fit the result, gives 0.
  int GetInt(const char* key, int defaultValue);
  // Leading decimal digits, no sign: build numbers such as "LATEST_DOWNLOAD".
  uint32_t GetUnsigned(const char* key, uint32_t defaultValue);
  // Hexadecimal, "0x" optional.
  unsigned GetHex(const char* key, unsigned defaultValue);
  // True for any number other than 0, however large; false for text that is no number.
  bool GetBOOL(const char* key, bool defaultValue);
  double GetDouble(const char* key, double defaultValue);
  // The value when present (even empty), else the default (empty for null).
  std::string GetString(const char* key, const char* defaultValue) const;

  bool Add(const char* key, int value);
  bool Add(const char* key, double value);
  bool Add(const char* key, const char* value);
  bool Add(const char* key, const std::string& value);
  bool AddHex(const char* key, unsigned value);
  bool Add(const KeyValueStore& other);
  bool Clear();

  // Reads the pairs of `path` into the table; a missing file reads as empty and is not made.
  void Load(const char* path);
  // Whether the last Load found its file.
  bool FileFound() const { return found_; }
  // Writes to `path`, or to the current file name when null. The file is replaced atomically.
  // False when it could not be written: the file stays as it was and the table stays modified.
  bool Save(const char* path = nullptr);

  // ctime() text of the current local time without its line feed.
  static std::string TimeStamp();

  const std::string& FileName() const { return fileName_; }
  bool IsModified() const { return modified_; }
  const std::map<std::string, std::string>& Entries() const { return entries_; }

 private:
  // Value of `key`, created empty when absent.
  const std::string& Lookup(const char* key);
  bool Store(const char* key, const std::string& value);

  std::string fileName_;
  std::map<std::string, std::string> entries_;
  bool modified_ = false;
  bool found_ = false;
};

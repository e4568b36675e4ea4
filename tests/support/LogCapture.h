// Routes the debug log into a temporary file for the lifetime of the object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/Log.h"

class LogCapture {
 public:
  // Saves the current output and mask before redirecting, so the destructor can put both back.
  explicit LogCapture(uint32_t mask) : file_(tmpfile()), savedFh_(Log::fh), savedMask_(Log::package_bitmask) {
    Log::SetOutput(file_);
    Log::package_bitmask = mask;
  }
  ~LogCapture() {
    Log::SetOutput(savedFh_);
    Log::package_bitmask = savedMask_;
    if (file_ != nullptr) fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string text;
    if (file_ == nullptr) return text;
    fflush(file_);
    rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file_)) > 0) text.append(buffer, n);
    // Seeks back to the end after rewinding, so later log lines keep appending instead of
    // overwriting what was read.
    fseek(file_, 0, SEEK_END);
    return text;
  }
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  FILE* file_;
  FILE* savedFh_;
  uint32_t savedMask_;
};

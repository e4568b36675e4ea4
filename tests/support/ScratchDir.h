// A fresh directory under /tmp, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "store/qDirectory.h"

class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix = "corvantis_test") {
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why the pattern lives in a writable
    // string; the directory is created with owner-only permissions.
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Deletes the whole tree, including every file tests wrote inside it.
  ~ScratchDir() { qDirectory_DeleteTree(path_.c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Only builds a path; nothing is created, so subdirectories in relative must exist before
  // writing there.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  void Write(const std::string& relative, const std::string& text) const {
    // The temporary stream flushes and closes at the end of the statement; a failed open or write
    // is not reported.
    std::ofstream(path_ + "/" + relative, std::ios::binary) << text;
  }
  std::string Read(const std::string& relative) const {
    // A missing file reads as an empty string, the same as an empty file.
    std::ifstream in(path_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

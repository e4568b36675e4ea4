/*
 * Wraps POSIX directory calls behind qErr results: existence checks, recursive creation and
 * deletion, listings through a callback, and path and location queries that fill caller buffers.
 * Ensure uses backwards_memcmp to walk up a path to its deepest existing ancestor, then creates
 * each missing level below it. BuildPath and the location queries write into a fixed-size buffer
 * and return an error rather than write past it.
 */
#include "store/qDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kMaxParts = 10;

bool sIsDirectory(const std::string& path) { return qDirectory_Exists(path.c_str()); }

// Creates one directory; an existing one counts as success.
bool sMakeDirectory(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Copies text into buffer; qErrOverrun (and an empty buffer) when it does not fit.
qErr sCopy(char* buffer, size_t size, const char* text) {
  size_t length = strlen(text);
  // The terminating NUL needs one byte too, so the text must be shorter than size.
  if (length >= size) {
    buffer[0] = '\0';
    return qErrOverrun;
  }
  memcpy(buffer, text, length + 1);
  return qErrNone;
}

}  // namespace

bool qDirectory_Exists(const char* path) {
  struct stat info;
  return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

qErr qDirectory_Ensure(const char* path, mode_t mode) {
  if (path == nullptr) return qErrParam;
  if (qDirectory_Exists(path)) return qErrNone;

  std::string copy = path;
  // Find the deepest existing ancestor by cutting at separators from the end.
  size_t start = 0;
  size_t end = copy.size();
  // end shrinks on every pass, so the loop ends. For "a/b/c" with only "a" present, it tests
  // "a/b", then "a", and start becomes 2.
  for (;;) {
    std::string head = copy.substr(0, end);
    const char* cut = backwards_memcmp(head.c_str(), "/");
    if (cut == nullptr) {
      // No separator is left, so no ancestor exists and creation starts from the beginning. For
      // "/x/y", the empty prefix is never a directory, so the search ends here.
      start = 0;
      break;
    }
    end = static_cast<size_t>(cut - head.c_str());
    if (sIsDirectory(copy.substr(0, end))) {
      start = end + 1;
      break;
    }
  }

  qErr result = qErrNone;
  for (size_t i = start; i < copy.size(); ++i) {
    // Each '/' that is neither at the start nor doubled ends a prefix to create. For "a/b/c" from
    // start 2, that prefix is "a/b".
    if (copy[i] != '/' || i == 0 || copy[i - 1] == '/') continue;
    std::string prefix = copy.substr(0, i);
    if (!sIsDirectory(prefix) && !sMakeDirectory(prefix, mode)) {
      result = qErrPermission;
      break;
    }
  }
  // The full path itself is created last, even after an earlier level failed.
  if (!qDirectory_Exists(path) && !sMakeDirectory(copy, mode)) return qErrPermission;
  // "Already exists" may be a file of that name: success only when a directory is there.
  if (result == qErrNone && !qDirectory_Exists(path)) return qErrPermission;
  return result;
}

qErr qDirectory_List(const char* path, qDirectoryListCallback callback, void* context) {
  if (path == nullptr || callback == nullptr) return qErrParam;
  DIR* dir = opendir(path);
  if (dir == nullptr) return qErrNotFound;
  std::string entryPath;
  while (struct dirent* entry = readdir(dir)) {
    entryPath = path;
    entryPath += '/';
    entryPath += entry->d_name;
    struct stat info;
    // stat follows links, so a link to a directory is reported as a directory; an entry that stat
    // cannot read is skipped.
    if (stat(entryPath.c_str(), &info) != 0) continue;
    qDirectoryListData data;
    // Points into entryPath, so it is valid only during this callback.
    data.path = entryPath.c_str();
    data.size = static_cast<int32_t>(info.st_size);
    data.isDirectory = S_ISDIR(info.st_mode) ? 1 : 0;
    // A false return stops the listing; the result is qErrNone either way.
    if (!callback(&data, context)) break;
  }
  closedir(dir);
  return qErrNone;
}

qErr qDirectory_Delete(const char* path) {
  if (path == nullptr || rmdir(path) != 0) return qErrUnknown;
  return qErrNone;
}

qErr qDirectory_DeleteTree(const char* path) {
  if (path == nullptr) return qErrParam;
  if (DIR* dir = opendir(path)) {
    // Names are collected and the directory is closed before anything is removed, so the listing
    // is never read while entries disappear.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      std::string entryPath = std::string(path) + "/" + name;
      struct stat info;
      // lstat: a link to a directory is removed as a link, never followed.
      if (lstat(entryPath.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        qErr err = qDirectory_DeleteTree(entryPath.c_str());
        // The first failure stops the whole removal and is returned.
        if (err != qErrNone) return err;
      } else if (unlink(entryPath.c_str()) != 0) {
        perror("qDirectory_DeleteTree");
        printf("---error unlink-ing file [%s]\n", entryPath.c_str());
        return qErrUnknown;
      }
    }
  }
  // A path that opendir cannot open still goes to rmdir, whose failure gives qErrUnknown.
  return qDirectory_Delete(path);
}

qErr qDirectory_CWD(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || getcwd(buffer, size) == nullptr) return qErrParam;
  return qErrNone;
}

qErr qDirectory_ExecutableFilePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return qErrParam;
  // readlink does not add a terminating NUL, so one byte is held back for it.
  ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
  if (length < 0) {
    buffer[0] = '\0';
    return qErrRead;
  }
  buffer[length] = '\0';
  return qErrNone;
}

qErr qDirectory_GetHomeDirectory(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return qErrParam;
  buffer[0] = '\0';

  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the scratch buffer is too small; it doubles, up to 1 MiB, before the loop gives
  // up.
  while ((rc = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return sCopy(buffer, size, found->pw_dir);
  }
  // HOME is used only when the password entry gives no usable home directory.
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') return sCopy(buffer, size, home);
  return qErrNotFound;
}

qErr qDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
  if (buffer == nullptr || size == 0) return qErrParam;
  buffer[0] = '\0';
  // The buffer is cleared first, so a part that is the buffer itself is refused.
  if (first == nullptr || first == buffer) return qErrParam;

  const char* parts[kMaxParts];
  int count = 0;
  parts[count++] = first;
  va_list args;
  va_start(args, first);
  for (;;) {
    const char* part = va_arg(args, const char*);
    if (part == nullptr) break;
    if (part == buffer || count == kMaxParts) {
      va_end(args);
      return qErrParam;
    }
    parts[count++] = part;
  }
  va_end(args);

  // first must be at least two bytes shorter than size.
  if (strlen(first) >= size - 1) return qErrOverrun;
  strcpy(buffer, first);
  for (int i = 1; i < count; ++i) {
    size_t used = strlen(buffer);
    size_t free = size - used - 1;
    // A slash is inserted only when neither side has one and room remains. With size 16, "base"
    // and "a" give used 4 and free 11, then "base/a".
    if (free > 1 && (used == 0 || buffer[used - 1] != '/') && parts[i][0] != '/') {
      buffer[used++] = '/';
      buffer[used] = '\0';
      --free;
    }
    size_t length = strlen(parts[i]);
    if (length >= free) return qErrOverrun;
    memcpy(buffer + used, parts[i], length + 1);
  }
  return qErrNone;
}

qErr qDirectory_JoinPath(char* buffer, size_t size, const char* a, const char* b) {
  return qDirectory_BuildPath(buffer, size, a, b, nullptr);
}

const char* backwards_memcmp(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  size_t patternLength = strlen(pattern);
  // An empty pattern matches at the start of text.
  if (patternLength == 0) return text;
  size_t textLength = strlen(text);
  if (patternLength > textLength) return nullptr;
  // i starts one past the last start position so that i-- tests that position first. In "a/b/c"
  // with "/", it checks index 4, then 3, and returns text+3.
  for (size_t i = textLength - patternLength + 1; i-- > 0;) {
    if (memcmp(text + i, pattern, patternLength) == 0) return text + i;
  }
  return nullptr;
}

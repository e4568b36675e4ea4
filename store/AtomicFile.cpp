/*
 * Replaces a file by writing the whole buffer to a uniquely named hidden file beside it, flushing
 * that file, renaming it over the target and then flushing the directory. Each temporary name
 * combines the process id, a process-wide counter and a per-thread random number. Any failure
 * after the temporary file exists removes it, and the target is left untouched.
 */
#include "store/AtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

namespace {

std::atomic<unsigned> sCounter{0};

// Hidden names keep a left-over temporary file out of build listings and name searches.
std::string sTemporaryName(const std::string& directory, unsigned attempt) {
  // Seeded once per thread, so threads draw numbers without sharing generator state.
  static thread_local std::minstd_rand random(std::random_device{}());
  char name[64];
  snprintf(name, sizeof(name), ".tmp.%d.%u.%08x", int(getpid()), sCounter++ + attempt,
           unsigned(random()));
  return directory + name;
}

bool sWriteAll(int fd, const char* data, size_t length) {
  // write may accept fewer bytes than asked, so the loop advances by each partial count; EINTR
  // retries the same call, and a length of 0 writes nothing and succeeds.
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= size_t(n);
  }
  return true;
}

}  // namespace

qErr AtomicFile_Write(const char* path, const void* data, size_t length, int* sysError) {
  int ignored = 0;
  if (sysError == nullptr) sysError = &ignored;
  *sysError = 0;
  if (path == nullptr || path[0] == '\0' || (data == nullptr && length > 0)) {
    *sysError = EINVAL;
    return qErrNotFound;
  }
  std::string target = path;
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);

  std::string temporary;
  int fd = -1;
  // Up to 16 names are tried. Only EEXIST moves on to another name; any other open error stops at
  // once.
  for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = sTemporaryName(directory, attempt);
    // The file is made in the target's own directory because rename replaces atomically only
    // within one file system. O_EXCL makes open fail with EEXIST instead of reusing a file of that
    // name.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *sysError = errno;
    return qErrNotFound;
  }
  // A replaced file keeps its permissions.
  struct stat existing;
  if (stat(path, &existing) == 0 && S_ISREG(existing.st_mode)) fchmod(fd, existing.st_mode & 07777);

  // fsync runs before the rename, so the new name never points at data that is still only in
  // cache.
  bool ok = sWriteAll(fd, static_cast<const char*>(data), length) && fsync(fd) == 0;
  if (!ok) *sysError = errno;
  // A close error counts only when nothing failed earlier, so the first errno is the one kept.
  if (close(fd) != 0 && ok) {
    ok = false;
    *sysError = errno;
  }
  if (ok && rename(temporary.c_str(), path) != 0) {
    ok = false;
    *sysError = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    return qErrIO;
  }
  // Make the rename itself durable.
  int dirFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return qErrNone;
}

// Thin file layer over C stdio with qErr results.
#include "qFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Longer paths are refused before any system call; Open returns null and Delete returns
// qErrFileNameLength.
constexpr size_t kMaxPath = 4096;

// A handle counts only while check holds kFileCheck; Open sets it last and Close clears it, so a
// half-built or closed handle is refused with qErrParam.
bool sValid(const qFile* file) { return file != nullptr && file->check == kFileCheck && file->file; }
// Mode 0 allows only reads, mode 1 only writes, and mode 2 both.
bool sCanRead(const qFile* file) { return file->mode == 0 || file->mode == 2; }
bool sCanWrite(const qFile* file) { return file->mode == 1 || file->mode == 2; }

// A file opened for update must be repositioned between reading and writing; a seek to the
// current position is always allowed and switches the direction.
void sSwitchDirection(qFile* file) {
  if (file->mode == 2) std::fseek(file->file, 0, SEEK_CUR);
}

}  // namespace

// Mode 2 uses "ab+", which creates a missing file and sends every write to the end; the extra seek
// to the end also puts the read position there, so GetPosition first reports the size. calloc
// leaves check at zero until the open has fully worked, and every failure frees the handle.
qFile* qFile_Open(const char* path, uint32_t mode) {
  if (path == nullptr || path[0] == '\0' || std::strlen(path) > kMaxPath) return nullptr;
  const char* how = nullptr;
  switch (mode) {
    case 0: how = "rb"; break;
    case 1: how = "wb"; break;
    case 2: how = "ab+"; break;
    default: return nullptr;
  }
  auto* file = static_cast<qFile*>(std::calloc(1, sizeof(qFile)));
  if (file == nullptr) return nullptr;
  file->file = std::fopen(path, how);
  if (file->file == nullptr) {
    std::free(file);
    return nullptr;
  }
  if (mode == 2 && std::fseek(file->file, 0, SEEK_END) != 0) {
    std::fclose(file->file);
    std::free(file);
    return nullptr;
  }
  file->mode = mode;
  file->check = kFileCheck;
  return file;
}

qErr qFile_Close(qFile** filePtr) {
  if (filePtr == nullptr) return qErrParam;
  qFile* file = *filePtr;
  *filePtr = nullptr;
  if (!sValid(file)) return qErrParam;
  int rc = std::fclose(file->file);
  file->file = nullptr;
  file->check = 0;
  std::free(file);
  // The handle is freed even when fclose fails; that case is reported as qErrIO.
  return rc == 0 ? qErrNone : qErrIO;
}

qErr qFile_Read(qFile* file, void* buffer, size_t n, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!sValid(file) || buffer == nullptr) return qErrParam;
  if (!sCanRead(file)) return qErrMode;
  if (n == 0) return qErrNone;
  sSwitchDirection(file);
  size_t got = std::fread(buffer, 1, n, file->file);
  if (count != nullptr) *count = got;
  // Zero bytes means either an error or end of file; a short but non-empty read still returns
  // qErrNone, with *count giving the real number.
  if (got == 0) return std::ferror(file->file) ? qErrIO : qErrEOF;
  return qErrNone;
}

qErr qFile_Write(qFile* file, const void* data, size_t n, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!sValid(file) || data == nullptr) return qErrParam;
  if (!sCanWrite(file)) return qErrMode;
  if (n == 0) return qErrNone;
  sSwitchDirection(file);
  size_t put = std::fwrite(data, 1, n, file->file);
  if (count != nullptr) *count = put;
  // Any partial write counts as success; a caller that needs every byte must loop on *count, as
  // the file output stream does.
  return put == 0 ? qErrIO : qErrNone;
}

// The offset is unsigned, so a seek only moves forward from its base, and the target must lie
// within 0..size. Example: size 15 at position 10, origin 1 with offset 5 gives 15 and works,
// offset 6 gives qErrRange; from origin 2 only offset 0 is accepted.
qErr qFile_Seek(qFile* file, uint64_t offset, int origin) {
  if (!sValid(file)) return qErrParam;
  if (origin < 0 || origin > 2) return qErrParam;
  uint64_t size = 0;
  qErr err = qFile_GetSize(file, &size);
  if (err != qErrNone) return err;
  uint64_t base = 0;
  if (origin == 1) {
    off_t here = ftello(file->file);
    if (here < 0) return qErrIO;
    base = static_cast<uint64_t>(here);
  } else if (origin == 2) {
    base = size;
  }
  uint64_t target = base + offset;
  if (target < base || target > size) return qErrRange;
  if (fseeko(file->file, static_cast<off_t>(target), SEEK_SET) != 0) return qErrIO;
  return qErrNone;
}

// Finds the size by seeking to the end and then back to the saved position, so the position is
// unchanged on success.
qErr qFile_GetSize(qFile* file, uint64_t* size) {
  if (!sValid(file) || size == nullptr) return qErrParam;
  off_t here = ftello(file->file);
  if (here < 0) return qErrIO;
  if (fseeko(file->file, 0, SEEK_END) != 0) return qErrIO;
  off_t end = ftello(file->file);
  if (fseeko(file->file, here, SEEK_SET) != 0 || end < 0) return qErrIO;
  *size = static_cast<uint64_t>(end);
  return qErrNone;
}

qErr qFile_GetPosition(qFile* file, uint64_t* position) {
  if (!sValid(file) || position == nullptr) return qErrParam;
  off_t here = ftello(file->file);
  if (here < 0) return qErrIO;
  *position = static_cast<uint64_t>(here);
  return qErrNone;
}

// Keeps the newline and always terminates the buffer. Example: size 8 and the line "hello world"
// give "hello w", length 7 and qErrOverrun; the line "abc" with its newline gives length 4 and
// qErrNone.
qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length) {
  if (length != nullptr) *length = 0;
  if (!sValid(file) || buffer == nullptr) return qErrParam;
  if (size > 0) buffer[0] = '\0';
  if (!sCanRead(file)) return qErrMode;
  if (size < 2) return qErrParam;
  sSwitchDirection(file);
  size_t got = 0;
  bool newline = false;
  while (got < size - 1) {
    int c = std::getc(file->file);
    if (c == EOF) break;
    buffer[got++] = static_cast<char>(c);
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  buffer[got] = '\0';
  if (length != nullptr) *length = got;
  if (got == 0) return std::ferror(file->file) ? qErrIO : qErrEOF;
  // A line that exactly fills the buffer without a newline is reported as qErrOverrun even when
  // nothing of it remains unread.
  if (got == size - 1 && !newline) return qErrOverrun;
  return qErrNone;
}

qErr qFile_Printf(qFile* file, const char* format, ...) {
  if (!sValid(file) || format == nullptr) return qErrParam;
  if (!sCanWrite(file)) return qErrMode;
  sSwitchDirection(file);
  va_list args;
  va_start(args, format);
  int rc = std::vfprintf(file->file, format, args);
  va_end(args);
  return rc < 0 ? qErrIO : qErrNone;
}

qErr qFile_SetUnbuffered(qFile* file) {
  if (!sValid(file)) return qErrParam;
  if (!sCanWrite(file)) return qErrMode;
  std::fflush(file->file);
  // The buffer is flushed before switching to unbuffered output; a setvbuf failure is reported as
  // qErrMode.
  return std::setvbuf(file->file, nullptr, _IONBF, 0) == 0 ? qErrNone : qErrMode;
}

bool qFile_Exists(const char* path) {
  if (path == nullptr || std::strlen(path) > kMaxPath) return false;
  struct stat info;
  if (stat(path, &info) != 0) return false;
  // False for directories and for any path stat cannot reach.
  return !S_ISDIR(info.st_mode);
}

qErr qFile_Delete(const char* path) {
  if (path == nullptr) return qErrParam;
  if (std::strlen(path) > kMaxPath) return qErrFileNameLength;
  if (unlink(path) == 0) return qErrNone;
  // Only a missing file and permission denials get their own codes; every other unlink failure
  // becomes qErrIO.
  switch (errno) {
    case ENOENT: return qErrNotFound;
    case EACCES:
    case EPERM: return qErrPermission;
    default: return qErrIO;
  }
}

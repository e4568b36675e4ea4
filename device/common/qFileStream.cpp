// Streams over files: an input stream reading a file byte by byte, an output stream writing one.
#include "qFile.h"
#include "corvantis/qStream.h"

namespace {

// Reads one byte per call; qErrEOF at the end of the file passes through to the stream unchanged.
qErr sFileStreamGet(uint8_t* out, void* ref) {
  return qFile_Read(static_cast<qFile*>(ref), out, 1, nullptr);
}

qErr sFileStreamPut(const uint8_t* byte, void* ref) {
  return qFile_Write(static_cast<qFile*>(ref), byte, 1, nullptr);
}

// Loops because qFile_Write may take only part of the data; it stops at the first error, and a
// write of zero bytes is an error, so the loop cannot spin.
qErr sFileStreamWrite(const uint8_t* data, size_t n, void* ref) {
  auto* file = static_cast<qFile*>(ref);
  size_t done = 0;
  while (done < n) {
    size_t count = 0;
    qErr err = qFile_Write(file, data + done, n - done, &count);
    if (err != qErrNone) return err;
    done += count;
  }
  return qErrNone;
}

qErr sFileStreamDelete(void* ref) {
  auto* file = static_cast<qFile*>(ref);
  return qFile_Close(&file);
}

// On success the stream owns the file and its delete callback closes it; a missing output pointer,
// an open failure or a failed stream creation all return qErrResource. Mode 0 gets only the byte
// getter; other modes get only the put and write callbacks.
qErr sCreate(const char* path, uint32_t mode, qStream** stream) {
  if (stream == nullptr) return qErrResource;
  *stream = nullptr;
  qFile* file = qFile_Open(path, mode);
  if (file == nullptr) return qErrResource;
  qStream* made = mode == 0
                      ? qStream_Create(sFileStreamGet, nullptr, nullptr, sFileStreamDelete, file)
                      : qStream_Create(nullptr, sFileStreamPut, sFileStreamWrite,
                                       sFileStreamDelete, file);
  if (made == nullptr) {
    qFile_Close(&file);
    return qErrResource;
  }
  *stream = made;
  return qErrNone;
}

}  // namespace

qErr qStream_CreateFileInput(const char* path, qStream** stream) { return sCreate(path, 0, stream); }

qErr qStream_CreateFileOutput(const char* path, qStream** stream) { return sCreate(path, 1, stream); }

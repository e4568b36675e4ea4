// Directory utilities with qErr results.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "corvantis/qErr.h"

struct qDirectoryListData {
  const char* path;   // directory and entry name joined by "/"; valid only during the callback
  int32_t size;
  int32_t isDirectory;
};

// Returns true to go on listing, false to stop.
typedef bool (*qDirectoryListCallback)(const qDirectoryListData* entry, void* context);

bool qDirectory_Exists(const char* path);
qErr qDirectory_Ensure(const char* path, mode_t mode);
qErr qDirectory_List(const char* path, qDirectoryListCallback callback, void* context);
qErr qDirectory_Delete(const char* path);
qErr qDirectory_DeleteTree(const char* path);
qErr qDirectory_CWD(char* buffer, size_t size);
qErr qDirectory_ExecutableFilePath(char* buffer, size_t size);
qErr qDirectory_GetHomeDirectory(char* buffer, size_t size);
// Joins up to ten parts (the list ends with nullptr) into the caller's buffer.
qErr qDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);
qErr qDirectory_JoinPath(char* buffer, size_t size, const char* a, const char* b);
const char* backwards_memcmp(const char* text, const char* pattern);

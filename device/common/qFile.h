// Thin file layer over C stdio with qErr results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "corvantis/qErr.h"

struct qFile {
  FILE* file;
  uint32_t mode;    // 0 read, 1 write, 2 append and read
  uint16_t check;   // 0xFEED while valid
};

constexpr uint16_t kFileCheck = 0xFEED;

// The caller owns the returned file and closes it with qFile_Close. Null on any failure.
qFile* qFile_Open(const char* path, uint32_t mode);
qErr qFile_Close(qFile** file);
qErr qFile_Read(qFile* file, void* buffer, size_t n, size_t* count);
qErr qFile_Write(qFile* file, const void* data, size_t n, size_t* count);
qErr qFile_Seek(qFile* file, uint64_t offset, int origin);
qErr qFile_GetSize(qFile* file, uint64_t* size);
qErr qFile_GetPosition(qFile* file, uint64_t* position);
qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length);
qErr qFile_Printf(qFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
qErr qFile_SetUnbuffered(qFile* file);
bool qFile_Exists(const char* path);
qErr qFile_Delete(const char* path);

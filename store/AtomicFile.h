// Replaces a file atomically: the data goes to a temporary file in the same directory,
// is flushed to disk and renamed over the target, so readers see the old or the new file, never a part.
#pragma once

#include <cstddef>

#include "corvantis/qErr.h"

// qErrNotFound when the temporary file cannot be created (the directory is missing or not writable),
// qErrIO when writing, syncing or renaming fails. *sysError (optional) receives errno of a failure.
qErr AtomicFile_Write(const char* path, const void* data, size_t length, int* sysError = nullptr);

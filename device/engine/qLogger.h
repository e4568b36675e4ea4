// Logger: a thread that calls a callback again and again while enabled, handing it an output
// file opened for appending (the link's packet log is drained this way into a text file).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "corvantis/qErr.h"
#include "device/common/qFile.h"
#include "device/common/qBackgroundThread.h"

constexpr uint16_t kLoggerCheck = 0xDEED;

// Writes what is waiting into the file. Returns true when it did some work and false when there
// was nothing to do; after false the logger waits a few milliseconds before the next call, so a
// callback that returns at once does not make the thread spin.
typedef bool (*qLoggerCallback)(qFile* file, uint32_t number);

struct qLogger {
  uint16_t check;  // 0xDEED while valid
  std::atomic<uint8_t> enabled;
  qLoggerCallback callback;
  qFile* file;
  qBackgroundThread thread;
  uint32_t number;
  std::mutex wakeMutex;  // wakes the idle wait when the logger is disabled
  std::condition_variable wake;
};

// Idle pause after a callback that found nothing to do.
constexpr uint32_t kLoggerIdleMs = 5;

// Opens path for appending and reading (created when missing), unbuffered. The caller owns the
// logger and frees it with qLogger_Destroy. Null when the file cannot be opened or memory runs out.
qLogger* qLogger_Create(uint32_t number, qLoggerCallback callback, const char* path);
// Starts the thread. qErrParam for an invalid logger, qErrResource when the thread cannot be made.
qErr qLogger_Enable(qLogger* logger);
// Stops and joins the thread. From the logger thread itself: 0 and nothing changes.
// qErrUnknown when the join fails.
qErr qLogger_Disable(qLogger* logger);
// Disables, closes the file and frees the logger, clearing the pointer; when disabling fails
// (or the call comes from the logger thread itself, qErrBusy) nothing is freed.
// An invalid logger gives 0 and nothing happens.
qErr qLogger_Destroy(qLogger** logger);

// Logger thread.
#include "qLogger.h"

#include <chrono>
#include <new>

namespace {

// A logger counts as valid only while check holds kLoggerCheck; qLogger_Destroy sets it to 0
// before deleting the record, so later calls on that record get qErrParam or do nothing.
bool sValid(const qLogger* logger) { return logger != nullptr && logger->check == kLoggerCheck; }

// The logger whose thread is the current one, if any.
thread_local const qLogger* tCurrentLogger = nullptr;

bool sOnLoggerThread(const qLogger* logger) { return tCurrentLogger == logger; }

void sLoggerProcess(qLogger* logger) {
  // The thread records which logger it serves, so Disable and Destroy can tell when the callback
  // itself calls them and avoid joining their own thread.
  tCurrentLogger = logger;
  while (logger->enabled.load()) {
    // A callback that returns true is called again at once; a null callback or a false return
    // waits up to kLoggerIdleMs (5 ms), and the predicate ends that wait early once Disable clears
    // enabled.
    if (logger->callback == nullptr || !logger->callback(logger->file, logger->number)) {
      std::unique_lock<std::mutex> lock(logger->wakeMutex);
      logger->wake.wait_for(lock, std::chrono::milliseconds(kLoggerIdleMs),
                            [logger] { return !logger->enabled.load(); });
    }
  }
}

}  // namespace

qLogger* qLogger_Create(uint32_t number, qLoggerCallback callback, const char* path) {
  qFile* file = qFile_Open(path, 2);
  if (file == nullptr) return nullptr;
  qFile_SetUnbuffered(file);
  auto* logger = new (std::nothrow) qLogger;
  if (logger == nullptr) {
    qFile_Close(&file);
    return nullptr;
  }
  logger->check = kLoggerCheck;
  logger->enabled = 0;
  logger->callback = callback;
  logger->file = file;
  logger->number = number;
  return logger;
}

qErr qLogger_Enable(qLogger* logger) {
  if (!sValid(logger)) return qErrParam;
  if (logger->enabled.load()) return qErrNone;
  // The flag is set before the thread starts so its loop condition already holds; it is cleared
  // again if the start fails, leaving the logger disabled.
  logger->enabled = 1;
  if (!logger->thread.start([logger] { sLoggerProcess(logger); })) {
    logger->enabled = 0;
    return qErrResource;
  }
  return qErrNone;
}

qErr qLogger_Disable(qLogger* logger) {
  if (!sValid(logger)) return qErrParam;
  if (!logger->enabled.load()) return qErrNone;
  // A join from the thread itself could never finish, so the call returns qErrNone with the thread
  // still running.
  if (sOnLoggerThread(logger)) return qErrNone;
  {
    // Clearing the flag under wakeMutex means the thread either sees it before it waits or is
    // waiting when notify_all arrives, so the wakeup cannot be missed.
    std::lock_guard<std::mutex> lock(logger->wakeMutex);
    logger->enabled = 0;
  }
  logger->wake.notify_all();
  logger->thread.join();
  return qErrNone;
}

qErr qLogger_Destroy(qLogger** loggerPtr) {
  if (loggerPtr == nullptr || !sValid(*loggerPtr)) return qErrNone;
  qLogger* logger = *loggerPtr;
  // The thread uses the file and the record: both stay until it has ended.
  if (logger->enabled.load() && sOnLoggerThread(logger)) return qErrBusy;
  qErr err = qLogger_Disable(logger);
  if (err != qErrNone) return err;
  qFile_Close(&logger->file);
  logger->check = 0;
  delete logger;
  *loggerPtr = nullptr;
  return qErrNone;
}

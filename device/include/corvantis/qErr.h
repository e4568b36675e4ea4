// Error codes of the device library, the OS layer and the directory utilities.
#pragma once

#include <cstdint>

enum qErr : uint32_t {
  qErrNone = 0,
  qErrMemory = 1,
  qErrParam = 2,
  qErrNotFound = 3,
  qErrFileNameLength = 4,
  qErrBusy = 5,
  qErrIO = 6,
  qErrMode = 7,
  qErrWrite = 8,
  qErrRead = 9,
  qErrEOF = 10,
  qErrNotReady = 11,
  qErrPermission = 12,
  qErrRange = 13,
  qErrSize = 14,
  qErrOverrun = 15,
  qErrParse = 16,
  qErrConfiguration = 17,
  qErrTimeout = 18,
  qErrInitialization = 19,
  qErrVersion = 20,
  qErrUnimplemented = 21,
  qErrDuplicate = 22,
  qErrCancel = 23,
  qErrPacket = 24,
  qErrConnection = 25,
  qErrIndexRange = 26,
  qErrShortCommand = 27,
  qErrInvalidEntity = 28,
  qErrInvalidOption = 29,
  qErrResource = 30,
  qErrMedia = 31,
  qErrAsyncReturn = 32,
  qErrStreamStale = 33,
  qErrUnknown = 34,
};

// Name of the code ("qErrTimeout"); codes above 34 give the row of qErrUnknown.
const char* qError_GetErrorText(uint32_t code);
// Description text ("Timeout occurred"); codes above 34 give the row of qErrUnknown.
const char* qError_GetErrorDescription(uint32_t code);

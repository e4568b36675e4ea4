/*
 * Maps each numeric error code to a short symbolic name and a one-line description, both read from
 * one constant table. Both lookups go through a single row selector, so every code gives a usable
 * string. Codes beyond the last known one fall back to the qErrUnknown row instead of reading past
 * the table.
 */
#include "corvantis/qErr.h"

namespace {

struct ErrorRow {
  const char* name;
  const char* description;
};

// Row i is read for error code i, so the rows must stay in the order of the qErr values; a row
// added or moved out of step shifts every name and description after it.
constexpr ErrorRow kErrors[] = {
    {"qErrNone", "Success, no error"},
    {"qErrMemory", "Memory allocation"},
    {"qErrParam", "Invalid parameter"},
    {"qErrNotFound", "Not found"},
    {"qErrFileNameLength", "File name too long"},
    {"qErrBusy", "Resource busy"},
    {"qErrIO", "Input/Output error"},
    {"qErrMode", "Invalid Mode"},
    {"qErrWrite", "Write error"},
    {"qErrRead", "Read error"},
    {"qErrEOF", "End of file"},
    {"qErrNotReady", "Not ready, no bytes available"},
    {"qErrPermission", "Insufficient permissions"},
    {"qErrRange", "Value out of range"},
    {"qErrSize", "Invalid Size"},
    {"qErrOverrun", "Buffer/queue overrun"},
    {"qErrParse", "Parse error"},
    {"qErrConfiguration", "Configuration error"},
    {"qErrTimeout", "Timeout occurred"},
    {"qErrInitialization", "Initialization error"},
    {"qErrVersion", "Invalid version"},
    {"qErrUnimplemented", "Functionality unimplemented"},
    {"qErrDuplicate", "Duplicate request"},
    {"qErrCancel", "Cancellation occurred, or did not complete"},
    {"qErrPacket", "Packet byte invalid"},
    {"qErrConnection", "Connection error"},
    {"qErrIndexRange", "Index out of range"},
    {"qErrShortCommand", "Corvantis command to short"},
    {"qErrInvalidEntity", "Invalid entity error"},
    {"qErrInvalidOption", "Invalid option code"},
    {"qErrResource", "Resource unavailable"},
    {"qErrMedia", "Media error"},
    {"qErrAsyncReturn", "Asynchronous return error"},
    {"qErrStreamStale", "Stream value is stale"},
    {"qErrUnknown", "Unknown error"},
};
constexpr uint32_t kLastCode = qErrUnknown;
// Ties the table length to the highest code, so a code added to qErr without a row, or a row
// without a code, fails to compile.
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == kLastCode + 1, "one row per code");

// Clamps rather than fails: any code above kLastCode, for example 1000, reads the qErrUnknown row,
// so neither lookup ever returns null.
const ErrorRow& sRow(uint32_t code) { return kErrors[code > kLastCode ? kLastCode : code]; }

}  // namespace

const char* qError_GetErrorText(uint32_t code) { return sRow(code).name; }
const char* qError_GetErrorDescription(uint32_t code) { return sRow(code).description; }

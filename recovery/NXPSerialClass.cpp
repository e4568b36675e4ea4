/*
 * Implements the command layer of the ISP serial protocol. Connect or Attach supplies the qStream,
 * Sync runs the opening synchronisation exchange, and each command method formats one ASCII line,
 * sends it with SendCommand and reads the chip's numeric return code through ReturnCode. Every
 * byte read goes through ReadByte. GetEcho, GetLine and Response each bound their loops by a
 * deadline derived from baudRate_ through ByteTimeMs. echo_ decides whether a sent command first
 * waits for the chip's echo before its answer is read, and only a successful SetEcho changes it.
 */
#include "recovery/NXPSerialClass.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "device/common/qSerialStream.h"
#include "device/common/qTime.h"

// Ordered by address. SectorFromAddress walks it up to the entry whose start is -1, and returns
// that entry's number 30 for any address past the last 32 KB sector.
const NXPSector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {-1, 0, 30},
};

// Indexed by the ISP return code. GetErrorText maps any code outside 0 to MAX_ERROR to the last
// entry.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",      "INVALID_COMMAND", "SRC_ADDR_ERROR",  "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED", "COUNT_ERROR", "INVALID_SECTOR",
    "SECTOR_NOT_BLANK", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", "COMPARE_ERROR", "BUSY",
    "PARAM_ERROR",      "ADDR_ERROR",      "ADDR_NOT_MAPPED", "CMD_LOCKED",
    "INVALID_CODE",     "INVALID_BAUD_RATE", "INVALID_STOP_BIT", "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

// Connect hands the index into this table, not the rate itself, to qStream_CreateSerial.
const unsigned kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr size_t kLineSize = 1024;

// Hex and text dump of a line sent or received.
void _dump(const char* prefix, const char* data, size_t n) {
  // Returns before formatting anything when this log package is off, so the hex and text strings
  // are built only when they will be logged.
  if ((Log::package_bitmask & DEBUG_NXPSerial_SR) == 0) return;
  std::string hex, text;
  char one[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(one, sizeof one, "%02X ", static_cast<unsigned char>(data[i]));
    hex += one;
    text += isprint(static_cast<unsigned char>(data[i])) ? data[i] : '.';
  }
  Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s]\n", prefix, hex.c_str(), text.c_str());
}

// A line counts as complete only when its last two stored bytes are CR then LF; a lone LF does not
// end it.
bool _ends_line(const char* buffer, size_t count) {
  return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// Example: 14 bytes at 9600 baud give (126000 + 18000) / 9600 + 1 = 16 ms. Baud 0 yields 1 ms
// rather than a division by zero.
unsigned NXPSerialClass::WAIT_TIME_MS(unsigned n, unsigned baud) {
  if (baud == 0) return 1;
  return static_cast<unsigned>((static_cast<uint64_t>(n) * 9000 + 18000) / baud + 1);
}

// Ten bit times per byte, rounded up to whole milliseconds, assuming 9600 while no rate is known.
// For example, 10 bytes at 9600 give (100000 + 9599) / 9600 = 11 ms.
unsigned NXPSerialClass::ByteTimeMs(size_t n) const {
  const unsigned baud = baudRate_ != 0 ? baudRate_ : 9600;
  return static_cast<unsigned>((static_cast<uint64_t>(n) * 10000 + baud - 1) / baud);
}

qErr NXPSerialClass::Connect(const char* port, unsigned baud) {
  Disconnect();
  if (port == nullptr) return qErrParam;
  // Picks the first table rate at or above baud. For example, 100000 selects index 6 (115200) and
  // 0 selects 2400; anything above 230400 falls back to index 2 (9600).
  unsigned index = 2;
  if (baud <= kRates[7]) {
    for (index = 0; index < 8 && kRates[index] < baud; ++index) {
    }
  }
  baudRate_ = kRates[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index, baudRate_);
  qErr err = qStream_CreateSerial(port, index, 0, 0, 0, &stream_);
  if (err != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, qError_GetErrorText(err));
    return err;
  }
  // The name is stored only after the stream opened, and is cut to at most 2047 characters.
  if (portName_ != port) portName_ = std::string(port).substr(0, 2047);
  return qErrNone;
}

// Any previous stream is destroyed first. The new one is then destroyed by Disconnect or the
// destructor like a stream Connect created.
void NXPSerialClass::Attach(qStream* stream, unsigned baud) {
  Disconnect();
  stream_ = stream;
  baudRate_ = baud;
}

qErr NXPSerialClass::Disconnect() {
  // With no stream this does nothing; the result is always qErrNone.
  if (stream_ != nullptr) qStream_Destroy(&stream_);
  stream_ = nullptr;
  return qErrNone;
}

qErr NXPSerialClass::ReadByte(uint8_t* byte) {
  if (stream_ == nullptr) return qErrConnection;
  const uint64_t start = qTime_GetMonotonicMS();
  qErr err = qStream_Read(stream_, byte, 1);
  // Streams that answer at once when nothing is waiting must not make the callers spin.
  if (err == qErrNotReady && qTime_GetMonotonicMS() == start) qTime_MSSleep(1);
  return err;
}

qErr NXPSerialClass::Send(const char* text, bool checkEcho) {
  if (stream_ == nullptr) return qErrConnection;
  const size_t n = strlen(text);
  _dump("Sending:[", text, n);
  qErr err = qStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), n);
  if (err != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(err));
    return err;
  }
  // The last character's echo is not waited for. The next GetLine skips a leading LF, and Response
  // skips a leading LF or CR, which absorbs it. The echo outcome does not affect the returned
  // value.
  if (checkEcho && n > 1) {
    size_t count = 0;
    GetEcho(text, n - 1, &count);
  }
  return err;
}

qErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
  if (stream_ == nullptr) return qErrConnection;
  const size_t n = strlen(text);
  _dump("Sending:[", text, n);
  qErr err = qStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), n);
  // The sleep happens even when the write failed; the error is logged only afterwards.
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    qTime_MSSleep(static_cast<uint32_t>(waitMs));
  }
  if (err != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(err));
  } else if (echo_ && n > 1) {
    size_t count = 0;
    GetEcho(text, n - 1, &count);
    if (count < n - 1) Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", int(count), int(n));
  }
  if (err != qErrNone) Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", qError_GetErrorText(err));
  return err;
}

qErr NXPSerialClass::GetEcho(const char* expected, size_t n, size_t* count) {
  *count = 0;
  if ((Log::package_bitmask & DEBUG_NXPSerial_E) != 0) {
    std::string hex;
    char one[4];
    for (size_t i = 0; i < n; ++i) {
      snprintf(one, sizeof one, "%02X", static_cast<unsigned char>(expected[i]));
      hex += one;
    }
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", hex.c_str(), int(n));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  }
  // Bounded in time whatever arrives: the echo itself plus the answer wait.
  const uint64_t deadline = qTime_GetMonotonicMS() + ANSWER_WAIT_MS + 2 * ByteTimeMs(n);
  qErr err = qErrNone;
  // A mismatching byte is logged and dropped without advancing, so stray input before the echo is
  // skipped. Any stream error other than qErrNotReady ends the wait at once and is returned.
  while (*count < n) {
    uint8_t byte = 0;
    err = ReadByte(&byte);
    if (err == qErrNone) {
      if (byte == static_cast<uint8_t>(expected[*count])) {
        Log::log(DEBUG_NXPSerial_E, " %02X", byte);
        ++*count;
      } else {
        Log::log(DEBUG_NXPSerial_E, " %2.2X!=%2.2X", byte, static_cast<unsigned char>(expected[*count]));
      }
    } else if (err == qErrNotReady) {
      Log::log(DEBUG_NXPSerial_E, ".");
    } else {
      break;
    }
    if (*count < n && qTime_GetMonotonicMS() >= deadline) {
      // A deadline reached after a qErrNotReady read returns qErrNotReady; after a mismatching
      // byte it returns qErrTimeout.
      if (err == qErrNone) err = qErrTimeout;
      break;
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  return err;
}

qErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, unsigned waitMs) {
  *count = 0;
  if (size == 0) return qErrParam;
  buffer[0] = '\0';
  // The deadline is fixed at the call and not renewed by each byte: waitMs plus the time for a
  // full buffer. For example, 1024 bytes at 9600 add 1067 ms.
  const uint64_t deadline = qTime_GetMonotonicMS() + waitMs + ByteTimeMs(size);
  qErr err = qErrNone;
  // Keeps room for the terminator. A buffer filled to size - 1 bytes without CR LF ends with
  // qErrNone, so callers test _ends_line themselves.
  while (*count + 1 < size) {
    uint8_t byte = 0;
    err = ReadByte(&byte);
    if (err == qErrNone) {
      // An LF as the first byte is dropped, which absorbs the echo of a command's final LF that
      // GetEcho left unread.
      if (*count == 0 && byte == '\n') {
        Log::log(DEBUG_NXPSerial_E, ",");
      } else {
        buffer[(*count)++] = static_cast<char>(byte);
        buffer[*count] = '\0';
        if (_ends_line(buffer, *count)) break;
      }
    } else if (err == qErrNotReady) {
      Log::log(DEBUG_NXPSerial_E, ".");
    } else {
      break;
    }
    if (qTime_GetMonotonicMS() >= deadline) {
      err = qErrTimeout;
      break;
    }
  }
  if ((Log::package_bitmask & DEBUG_NXPSerial_SR) != 0) {
    std::string text(buffer, *count);
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %d %s [%s]\n", text.c_str(), int(*count),
             _ends_line(buffer, *count) ? "term" : "non-term", qError_GetErrorText(err));
  }
  return err;
}

qErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength) {
  *count = 0;
  if (size == 0) return qErrParam;
  buffer[0] = '\0';
  // Sleeps for the expected answer's transmission time plus 20 ms before reading. For example, 14
  // bytes at 9600 give 16 + 20 = 36 ms.
  const unsigned wait = WAIT_TIME_MS(static_cast<unsigned>(expectedLength), baudRate_) + 20;
  Log::log(DEBUG_NXPSerial, "Response() wait for serial [%d bytes, %d, %d ms]\n", int(expectedLength), baudRate_,
           wait);
  qTime_MSSleep(wait);
  // With an expected string, reading stops at its length; otherwise it stops one byte short of the
  // buffer.
  const size_t limit = expected != nullptr && expectedLength < size ? expectedLength : size - 1;
  // Once the wait is over the answer is expected to be there. Reading ends at the expected length
  // or the line end; a chip that stops halfway or never answers ends it after a gap or a bound
  // (a busy host may see the first byte late, so that waits for the bound).
  const unsigned gapMs = 100 + 3 * ByteTimeMs(1);
  const uint64_t deadline = qTime_GetMonotonicMS() + ANSWER_WAIT_MS + 2 * ByteTimeMs(size);
  uint64_t lastByte = qTime_GetMonotonicMS();
  qErr err = qErrNone;
  while (*count < limit) {
    uint8_t byte = 0;
    err = ReadByte(&byte);
    const uint64_t now = qTime_GetMonotonicMS();
    if (err == qErrNotReady) {
      // The gap applies only once a byte has been stored; before that, only the overall deadline
      // ends the wait.
      if ((*count > 0 && now - lastByte >= gapMs) || now >= deadline) break;
      continue;
    }
    if (err != qErrNone) break;
    lastByte = now;
    if (*count == 0 && byte == '\n') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
      continue;
    }
    if (*count == 0 && byte == '\r') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
      continue;
    }
    // Zero bytes are dropped whenever fewer than three bytes are stored, not only at the very
    // start.
    if (byte == 0 && *count < 3) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    // A mismatch is only logged; the byte is stored anyway and the caller compares the text.
    if (expected != nullptr && *count < expectedLength && byte != static_cast<uint8_t>(expected[*count])) {
      Log::log(DEBUG_NXPSerial,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n", int(*count),
               byte, isprint(byte) ? byte : '.', expected[*count], static_cast<unsigned char>(expected[*count]));
    }
    buffer[(*count)++] = static_cast<char>(byte);
    buffer[*count] = '\0';
    if (_ends_line(buffer, *count)) break;
    if (now >= deadline) {
      err = qErrTimeout;
      break;
    }
  }
  _dump("Response: [", buffer, *count);
  // Success means the expected length was reached or CR LF ended the text. Otherwise the error
  // that stopped the reading is returned, such as qErrNotReady after a gap or at the deadline.
  if (*count == limit || _ends_line(buffer, *count)) return qErrNone;
  return err == qErrNone ? qErrNotReady : err;
}

bool NXPSerialClass::ParseReturnCode(const char* line, long* code) {
  size_t end = strlen(line);
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) --end;
  size_t begin = end;
  while (begin > 0 && isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
  // Example: "19\r\n" trims to "19" and yields 19, while "OK\r\n" has no trailing digits and
  // fails. More than nine digits are rejected, so the value always fits a long.
  if (begin == end || end - begin > 9) return false;
  *code = strtol(std::string(line + begin, end - begin).c_str(), nullptr, 10);
  return true;
}

qErr NXPSerialClass::ReturnCode(const char* name, unsigned waitMs, bool logCode) {
  char line[kLineSize];
  size_t count = 0;
  qErr err = GetLine(line, sizeof line, &count, waitMs);
  long code = 0;
  if (err != qErrNone) {
    Log::log(DEBUG_NXPSerial, "%s: no answer from the chip [%s]\n", name, qError_GetErrorText(err));
    // qErrNotReady is reported as qErrTimeout; other read errors pass through unchanged.
    return err == qErrNotReady ? qErrTimeout : err;
  }
  if (!_ends_line(line, count) || !ParseReturnCode(line, &code)) {
    Log::log(DEBUG_NXPSerial, "%s: answer holds no return code [%s]\n", name, line);
    return qErrIO;
  }
  // Every nonzero ISP code becomes qErrParam. The code itself appears only in the log, and only
  // when logCode is set.
  if (code == 0) return qErrNone;
  if (logCode) {
    Log::log(DEBUG_NXPSerial, strcmp(name, "Write") == 0 ? "Write() Error response ==>[%s]\n" : "Error response ==>[%s]\n",
             GetErrorText(line + strcspn(line, "0123456789")));
  }
  return qErrParam;
}

qErr NXPSerialClass::Command(const char* name, const char* line, unsigned waitMs, bool logCode) {
  // Sends with no extra sleep; waitMs bounds only the read of the return code.
  qErr err = SendCommand(line, 0);
  if (err != qErrNone) {
    std::string text(line, strcspn(line, "\r\n"));
    Log::log(DEBUG_NXPSerial,
             strcmp(name, "Write") == 0 ? "Write() Error Sending command [%s] [%s]\n" : "Error Sending command [%s] [%s]\n",
             text.c_str(), qError_GetErrorText(err));
    return err;
  }
  return ReturnCode(name, waitMs, logCode);
}

qErr NXPSerialClass::Sync() {
  char buffer[kLineSize];
  size_t count = 0;
  // The exchange runs in three steps. "?" must be answered by "Synchronized"; that word is sent
  // back and its echo and an OK are read; then the crystal frequency in kHz is sent, echoed and
  // acknowledged with OK.
  qErr err = Send("?", false);
  if (err != qErrNone) return err;
  const char* synchronized = "Synchronized\r\n";
  err = Response(buffer, sizeof buffer, &count, synchronized, strlen(synchronized));
  if (err != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             synchronized, buffer);
    return err;
  }
  // A wrong first answer is only logged, and the exchange carries on.
  if (strncmp(buffer, synchronized, strlen(synchronized)) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);
  }
  err = Send(synchronized, false);
  if (err != qErrNone) return err;
  // Reads the echo only up to its CR; the next Response skips the echoed LF as a leading byte.
  Response(buffer, sizeof buffer, &count, synchronized, strlen(synchronized) - 1);
  memset(buffer, 0, sizeof buffer);
  bool ok = true;
  // The outcome of this OK check is kept in ok and applied at the end, after the crystal step has
  // still been sent.
  Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
  if (strncmp(buffer, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK\r\n");
    ok = false;
  }
  char crystal[32];
  // 14.7456 MHz becomes the line "14746\r\n" after rounding to whole kHz.
  snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
  err = Send(crystal, false);
  if (err != qErrNone) return err;
  Response(buffer, sizeof buffer, &count, crystal, strlen(crystal) - 1);
  err = Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
  if (err == qErrNone && strncmp(buffer, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK\r\n");
    err = qErrIO;
  }
  return ok ? err : qErrIO;
}

// logCode is false, so a nonzero answer still returns qErrParam but its text is not logged.
qErr NXPSerialClass::Unlock() { return Command("Unlock", "U 23130\r\n", ANSWER_WAIT_MS, false); }

qErr NXPSerialClass::Prepare(unsigned startSector, unsigned endSector) {
  if (endSector < startSector) return qErrParam;
  char line[64];
  snprintf(line, sizeof line, "P %u %u\r\n", startSector, endSector);
  return Command("Prepare", line, ANSWER_WAIT_MS, true);
}

qErr NXPSerialClass::Erase(unsigned startSector, unsigned endSector) {
  if (endSector < startSector) return qErrParam;
  char line[64];
  snprintf(line, sizeof line, "E %u %u\r\n", startSector, endSector);
  // The wait grows per sector, counting at most 64. For example, erasing sectors 0 to 29 allows
  // 1000 + 300 * 30 = 10000 ms.
  const unsigned sectors = endSector - startSector + 1 > 64 ? 64 : endSector - startSector + 1;
  return Command("Erase", line, ERASE_WAIT_BASE_MS + ERASE_WAIT_PER_SECTOR_MS * sectors, true);
}

qErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  qErr err = Command("SetEcho", on ? "A 1\r\n" : "A 0\r\n", ANSWER_WAIT_MS, false);
  // echo_ changes only after the chip confirmed, so reading this command's own echo still used the
  // old setting.
  if (err == qErrNone) echo_ = on;
  return err;
}

qErr NXPSerialClass::SetBaudRate(unsigned baud) {
  char line[64];
  // Only the command is sent; baudRate_ and the host stream keep their current rate.
  snprintf(line, sizeof line, "B %u %d\r\n", baud, 1);
  return Command("SetBaudRate", line, ANSWER_WAIT_MS, false);
}

qErr NXPSerialClass::ExecuteFrom(unsigned address) {
  char line[64];
  // No return code is read after this command; only a send error is reported.
  snprintf(line, sizeof line, "G %u T\r\n", address);
  qErr err = SendCommand(line, 0);
  if (err != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [G %u T] [%s]\n", address, qError_GetErrorText(err));
  }
  return err;
}

qErr NXPSerialClass::GetBootLoaderVersion(uint8_t* first, uint8_t* second) {
  qErr err = Command("GetBootLoaderVersion", "K\r\n", ANSWER_WAIT_MS, false);
  if (err != qErrNone) return err;
  char line[kLineSize];
  size_t count = 0;
  unsigned long value[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    err = GetLine(line, sizeof line, &count, ANSWER_WAIT_MS);
    if (err != qErrNone) return err;
    // Each version number comes on its own CR LF line that must start with a digit. strtoul with
    // base 0 also accepts a 0x prefix, and each value is cut to 8 bits.
    if (!isdigit(static_cast<unsigned char>(line[0])) || !_ends_line(line, count)) return qErrIO;
    value[i] = strtoul(line, nullptr, 0);
  }
  *first = static_cast<uint8_t>(value[0]);
  *second = static_cast<uint8_t>(value[1]);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *first, *second);
  return qErrNone;
}

qErr NXPSerialClass::GetPartNumber(long* part) {
  qErr err = Command("GetPartNumber", "J\r\n", ANSWER_WAIT_MS, false);
  if (err != qErrNone) return err;
  char line[kLineSize];
  size_t count = 0;
  err = GetLine(line, sizeof line, &count, ANSWER_WAIT_MS);
  if (err != qErrNone) return err;
  if (!isdigit(static_cast<unsigned char>(line[0])) || !_ends_line(line, count)) return qErrIO;
  *part = static_cast<long>(strtoul(line, nullptr, 0));
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*part));
  return qErrNone;
}

qErr NXPSerialClass::GetDeviceID() {
  qErr err = Command("GetDeviceID", "N\r\n", ANSWER_WAIT_MS, false);
  if (err != qErrNone) return err;
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    char line[32];
    size_t count = 0;
    err = GetLine(line, sizeof line, &count, ANSWER_WAIT_MS);
    if (err != qErrNone) return err;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(line, &end, 0);
    // Each word must be one whole number followed exactly by CR LF and must fit 32 bits.
    if (end == line || errno != 0 || value > 0xFFFFFFFFull || !isdigit(static_cast<unsigned char>(line[0])) ||
        strcmp(end, "\r\n") != 0) {
      Log::log(DEBUG_NXPSerial, "GetDeviceID: word %d is not a number [%s]\n", i, line);
      return qErrIO;
    }
    words[i] = static_cast<uint32_t>(value);
  }
  // deviceID_ is overwritten only after all four words passed, so a failure leaves the previous ID
  // in place.
  memcpy(deviceID_, words, sizeof words);
  return qErrNone;
}

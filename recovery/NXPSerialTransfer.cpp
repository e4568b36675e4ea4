// Flash transfers through the ISP ROM: checksummed UU-encoded writes and reads, copies to
// flash, and the sector map.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "device/common/qTime.h"
#include "recovery/NXPSerialClass.h"

namespace {
constexpr size_t kLineSize = 1024;
}  // namespace

qErr NXPSerialClass::Write(unsigned address, unsigned count, const unsigned char* data) {
  // Count 0, counts not a multiple of 4 and a null buffer are rejected before any command is sent.
  if (count == 0 || count % 4 != 0 || data == nullptr) return qErrParam;
  char line[128];
  snprintf(line, sizeof line, "W %u %u\r\n", address, count);
  qErr err = Command("Write", line, ANSWER_WAIT_MS, true);
  if (err != qErrNone) return err;

  // sent runs ahead of confirmed, which marks the bytes the chip acknowledged. retriesLeft is
  // shared by the whole transfer, so MAX_READ_RETRY = 3 allows two RESEND answers in total before
  // qErrTimeout.
  unsigned sent = 0, confirmed = 0, lines = 0, retriesLeft = MAX_READ_RETRY;
  // Without echo a whole group (its lines and the checksum) goes out in one write, so the line
  // carries no gaps; with echo every line waits for its echo.
  std::string group;
  while (sent < count && err == qErrNone) {
    // Example: 100 bytes go out as lines of 45, 45 and 10 bytes. The short last line also triggers
    // the checksum, because sent then reaches count.
    const unsigned n = count - sent < MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
    uuencode(line, data + sent, n);
    if (echo_) {
      // With echo, each line and its CR LF are sent separately, and their echoes are read back up
      // to the final character.
      err = Send(line, true);
      if (err == qErrNone) err = Send("\r\n", true);
      if (err != qErrNone) break;
    } else {
      group += line;
      group += "\r\n";
    }
    sent += n;
    ++lines;
    if (lines < LINES_PER_CHECKSUM && sent < count) continue;

    // The checksum covers only the bytes since the last acknowledged group, at most 20 lines of
    // 45, that is 900 bytes.
    const uint32_t checksum = sum(data + confirmed, sent - confirmed);
    Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
    char text[32];
    snprintf(text, sizeof text, "%u\r\n", checksum);
    group += text;
    // With echo on, group holds only the checksum line by now.
    err = Send(group.c_str(), echo_);
    group.clear();
    if (err != qErrNone) break;
    char answer[kLineSize];
    size_t got = 0;
    const uint64_t start = qTime_GetMonotonicMS();
    err = GetLine(answer, sizeof answer, &got, CHECKSUM_WAIT_MS);
    Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n", int(qTime_GetMonotonicMS() - start + 1));
    if (err != qErrNone) {
      Log::log(DEBUG_NXPSerial, "Write() no checksum answer [%s]\n", qError_GetErrorText(err));
      if (err == qErrNotReady) err = qErrTimeout;
      break;
    }
    // The answer must match exactly, CR LF included; any other text ends the write with qErrIO.
    if (strcmp(answer, "OK\r\n") == 0) {
      confirmed = sent;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", int(sent), int(count),
               100.0 * sent / count);
    } else if (strcmp(answer, "RESEND\r\n") == 0) {
      if (--retriesLeft < 1) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        err = qErrTimeout;
      } else {
        // Rewinds to the last acknowledged byte, so the following lines re-encode that group from
        // the caller's data.
        sent = confirmed;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
      err = qErrIO;
    }
    lines = 0;
  }
  return err;
}

qErr NXPSerialClass::Read(unsigned address, unsigned count, unsigned char* data) {
  if (count == 0 || count % 4 != 0 || data == nullptr) return qErrParam;
  char line[kLineSize];
  snprintf(line, sizeof line, "R %u %u\r\n", address, count);
  qErr err = Command("Read", line, ANSWER_WAIT_MS, true);
  if (err != qErrNone) return err;

  // received runs ahead of confirmed in the same way as in Write, with the same single budget of
  // two RESENDs.
  unsigned received = 0, confirmed = 0, lines = 0, retriesLeft = MAX_READ_RETRY;
  while (received < count) {
    size_t got = 0;
    err = GetLine(line, sizeof line, &got, ANSWER_WAIT_MS);
    if (err != qErrNone) return err == qErrNotReady ? qErrTimeout : err;
    // CR LF is cut off so that uudecode sees only the length character and the 4-character groups.
    line[strcspn(line, "\r\n")] = '\0';
    // uudecode returns 0 for an empty line, a zero length or a length beyond the remaining space;
    // each of these ends the read with qErrIO.
    const unsigned n = uudecode(data + received, count - received, line);
    if (n == 0) {
      Log::log(DEBUG_NXPSerial, "Read() unexpected line [%s]\n", line);
      return qErrIO;
    }
    received += n;
    ++lines;
    if (lines < LINES_PER_CHECKSUM && received < count) continue;
    lines = 0;

    err = GetLine(line, sizeof line, &got, CHECKSUM_WAIT_MS);
    if (err != qErrNone) return err == qErrNotReady ? qErrTimeout : err;
    char* end = nullptr;
    const unsigned long checksum = strtoul(line, &end, 10);
    // A checksum line that is not a number counts as a mismatch and goes down the retry path.
    if (end != line && checksum == sum(data + confirmed, received - confirmed)) {
      Send("OK\r\n", false);
      // Only a chip with echo on sends the OK back; without echo the next group follows at once.
      if (echo_) {
        char answer[16];
        // Reads the chip's echo of OK: 3 bytes up to the CR mid-transfer, where the next GetLine
        // skips the LF, and all 4 after the last group.
        Response(answer, sizeof answer, &got, "OK\r\n", received < count ? 3 : 4);
      }
      confirmed = received;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", int(received), int(count),
               100.0 * received / count);
    } else {
      if (--retriesLeft < 1) return qErrTimeout;
      err = Send("RESEND\r\n", echo_);
      if (err != qErrNone) return err;
      received = confirmed;
    }
  }
  return qErrNone;
}

qErr NXPSerialClass::CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count) {
  // The copy takes a 256-aligned flash address and one of four sizes; CopyLength rounds to the
  // same set.
  if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return qErrParam;
  char line[96];
  snprintf(line, sizeof line, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return Command("CopyToFlash", line, COPY_WAIT_MS, true);
}

const char* NXPSerialClass::GetErrorText(const char* line) {
  const long code = line != nullptr ? strtol(line, nullptr, 0) : -1;
  // A null line or a code outside 0 to MAX_ERROR maps to "Unknown error".
  if (code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

unsigned NXPSerialClass::SectorFromAddress(unsigned address) {
  const NXPSector* s = NXP_LPC17XX_sectors;
  for (; s->start >= 0; ++s) {
    // Each sector's range is half-open: 0x10000 is the first byte of sector 16, not part of sector
    // 15.
    if (address >= s->start && address < s->start + s->size) return s->number;
  }
  // Past the map, this returns the terminator's number 30, which is above LAST_SECTOR.
  return s->number;
}

unsigned NXPSerialClass::CopyLength(unsigned count) {
  for (unsigned size : {256u, 512u, 1024u, 4096u}) {
    // Returns the smallest allowed copy size that holds count. For example, 300 gives 512 and 0
    // gives 256; above 4096 the count comes back unchanged after a log line.
    if (count <= size) return size;
  }
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(count));
  return count;
}

uint32_t NXPSerialClass::sum(const unsigned char* data, unsigned length) {
  uint32_t total = 0;
  for (unsigned i = 0; i < length; ++i) total += data[i];
  return total;
}

char NXPSerialClass::uuchar(unsigned value) {
  value &= 63;
  // Zero maps to a backtick instead of a space, so encoded lines never carry a space; other values
  // become 32 + value.
  return value == 0 ? '`' : static_cast<char>(32 + value);
}

unsigned NXPSerialClass::uuencode(char* out, const unsigned char* data, unsigned length) {
  // The first character encodes the byte count. Every 3 bytes then become 4 characters, padded
  // with zeros: 10 bytes give 1 + 16 characters plus the terminator.
  if (length > MAX_BYTES_PER_LINE) length = MAX_BYTES_PER_LINE;
  *out++ = uuchar(length);
  for (unsigned i = 0; i < length; i += 3) {
    const uint32_t group = (uint32_t(data[i]) << 16) | (uint32_t(i + 1 < length ? data[i + 1] : 0) << 8) |
                           (i + 2 < length ? data[i + 2] : 0);
    *out++ = uuchar(group >> 18);
    *out++ = uuchar(group >> 12);
    *out++ = uuchar(group >> 6);
    *out++ = uuchar(group);
  }
  *out = '\0';
  return length;
}

unsigned NXPSerialClass::uudecode(unsigned char* out, unsigned capacity, const char* line) {
  if (line == nullptr || line[0] == '\0') return 0;
  // Decoded with the same 6-bit mask as uuchar, so a backtick length reads as 0.
  const unsigned n = (static_cast<unsigned char>(line[0]) - 32u) & 63u;
  if (capacity < n) return 0;
  const char* p = line + 1;
  unsigned produced = 0;
  while (produced < n) {
    unsigned v[4];
    for (int k = 0; k < 4; ++k) {
      // A line shorter than its length claims has the missing bytes zero-filled and still reports
      // the full count.
      if (p[k] == '\0') {
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
        memset(out + produced, 0, n - produced);
        return n;
      }
      v[k] = (static_cast<unsigned char>(p[k]) - 32u) & 63u;
    }
    p += 4;
    const uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Only up to n bytes are kept from the last group, dropping the padding bytes.
    for (int k = 0; k < 3 && produced < n; ++k) out[produced++] = static_cast<unsigned char>(group >> (16 - 8 * k));
  }
  return n;
}

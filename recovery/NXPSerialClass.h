// Host side of the LPC17xx boot ROM's in-system programming protocol on a serial line: ASCII
// command lines, numeric return codes, UU-encoded data with checksums, and the flash sector map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantis/qErr.h"
#include "corvantis/qStream.h"

struct NXPSector {
  int64_t start;    // -1 ends the map
  uint32_t size;
  uint32_t number;
};

// Flash layout of the LPC17xx parts: 16 sectors of 4 KB, then 14 of 32 KB (512 KB).
extern const NXPSector NXP_LPC17XX_sectors[];

class NXPSerialClass {
 public:
  static constexpr uint8_t MAX_ERROR = 20;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr unsigned MAX_BYTES_PER_LINE = 45;
  static constexpr unsigned LINES_PER_CHECKSUM = 20;
  static constexpr unsigned MAX_READ_RETRY = 3;
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  static constexpr unsigned TERMINATION_SIZE = 2;
  static constexpr uint32_t FLASH_SIZE = 0x80000;
  static constexpr unsigned LAST_SECTOR = 29;

  // Bounds of the waits for the chip. A return code or a data line must arrive within
  // ANSWER_WAIT_MS; a checksum answer within CHECKSUM_WAIT_MS; an erase answer within
  // ERASE_WAIT_BASE_MS plus ERASE_WAIT_PER_SECTOR_MS per sector (real parts take about 100 ms
  // per sector); a copy answer within COPY_WAIT_MS.
  static constexpr unsigned ANSWER_WAIT_MS = 1000;
  static constexpr unsigned CHECKSUM_WAIT_MS = 2000;
  static constexpr unsigned ERASE_WAIT_BASE_MS = 1000;
  static constexpr unsigned ERASE_WAIT_PER_SECTOR_MS = 300;
  static constexpr unsigned COPY_WAIT_MS = 2000;

  static const char* const ERROR_TEXT[MAX_ERROR + 1];

  NXPSerialClass();
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  qErr Connect(const char* port, unsigned baud);
  qErr Disconnect();
  qErr Sync();
  qErr Unlock();
  qErr Prepare(unsigned startSector, unsigned endSector);
  qErr Erase(unsigned startSector, unsigned endSector);
  qErr SetEcho(bool on);
  qErr SetBaudRate(unsigned baud);
  qErr ExecuteFrom(unsigned address);
  qErr GetBootLoaderVersion(uint8_t* first, uint8_t* second);
  qErr GetPartNumber(long* part);
  qErr GetDeviceID();
  qErr Write(unsigned address, unsigned count, const unsigned char* data);
  qErr Read(unsigned address, unsigned count, unsigned char* data);
  qErr CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count);

  // Takes over an open stream (tests drive the class over a scripted or paired stream).
  void Attach(qStream* stream, unsigned baud);

  static const char* GetErrorText(const char* line);
  static unsigned SectorFromAddress(unsigned address);
  static unsigned CopyLength(unsigned count);
  static uint32_t sum(const unsigned char* data, unsigned length);
  static char uuchar(unsigned value);
  static unsigned uuencode(char* out, const unsigned char* data, unsigned length);
  static unsigned uudecode(unsigned char* out, unsigned capacity, const char* line);
  // The ISP return code that ends a line (after any echo); false when the line holds no number.
  static bool ParseReturnCode(const char* line, long* code);
  // Milliseconds for n + 2 characters of 9 bits at baud, plus 1.
  static unsigned WAIT_TIME_MS(unsigned n, unsigned baud);

  bool echo() const { return echo_; }
  unsigned baudRate() const { return baudRate_; }
  const std::string& portName() const { return portName_; }
  const uint32_t* deviceID() const { return deviceID_; }

  // Lower layer.
  qErr Send(const char* text, bool checkEcho);
  qErr SendCommand(const char* text, int waitMs);
  qErr GetEcho(const char* expected, size_t n, size_t* count);
  // Reads a line ending in CR LF; gives up with qErrTimeout when no byte came for waitMs.
  qErr GetLine(char* buffer, size_t size, size_t* count, unsigned waitMs);
  qErr Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength);

 private:
  qErr ReadByte(uint8_t* byte);
  qErr Command(const char* name, const char* line, unsigned waitMs, bool logCode);
  qErr ReturnCode(const char* name, unsigned waitMs, bool logCode);
  unsigned ByteTimeMs(size_t n) const;

  qStream* stream_ = nullptr;
  bool echo_ = true;
  unsigned baudRate_ = 0;
  std::string portName_;
  uint32_t deviceID_[4] = {0, 0, 0, 0};
};

// Framing of the serial download protocol: command and data packets as the host sends them,
// and the ROM's answers as they arrive over USB HID reports or a serial line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sdp {

constexpr uint8_t kReportCommand = 1;
constexpr uint8_t kReportData = 2;
constexpr uint8_t kReportHab = 3;
constexpr uint8_t kReportStatus = 4;

constexpr size_t kCommandSize = 16;           // without the report number
constexpr size_t kCommandPacketSize = 17;     // report number + command
constexpr size_t kDataReportPayload = 1024;   // data bytes in one report 2
constexpr size_t kHabReportSize = 5;          // report 3: number + HAB mode word
constexpr size_t kStatusReportSize = 65;      // report 4: number + 64 bytes
constexpr size_t kHidAnswerSize = kHabReportSize + kStatusReportSize;  // 70
constexpr size_t kSerialAnswerSize = 8;       // HAB mode word + status word
constexpr unsigned kMaxOffset = 15;

constexpr uint16_t kCmdReadRegister = 0x0101;
constexpr uint16_t kCmdWriteRegister = 0x0202;
constexpr uint16_t kCmdWriteFile = 0x0404;
constexpr uint16_t kCmdErrorStatus = 0x0505;
constexpr uint16_t kCmdDcdWrite = 0x0A0A;
constexpr uint16_t kCmdJumpAddress = 0x0B0B;
constexpr uint16_t kCmdSkipDcdHeader = 0x0C0C;

constexpr uint32_t kStatusWriteComplete = 0x88888888;
constexpr uint32_t kStatusAck = 0xF0F0F0F0;
constexpr uint32_t kStatusRegisterWritten = 0x128A8A12;
constexpr uint32_t kStatusSkipDcd = 0x900DD009;
constexpr uint32_t kHabOpen = 0x56787856;
constexpr uint32_t kHabClosed = 0x12343412;

// RAM the boot ROM loads into on the processors handled: instruction TCM, data TCM and on-chip RAM.
struct RamRegion {
  uint32_t base;
  uint32_t size;
};
const std::vector<RamRegion>& loadableRam();
// True when size bytes at address lie inside one region.
bool inLoadableRam(uint32_t address, uint64_t size);
// Why a loader block (its payload: a 4-byte big-endian load address, then the image) cannot be
// written into the processor's RAM; empty when it can.
std::string loaderBlockProblem(const uint8_t* payload, uint32_t length);

// One command as the 16 bytes on the wire (big-endian fields).
struct Command {
  uint16_t type = 0;
  uint32_t address = 0;
  uint8_t format = 0;
  uint32_t count = 0;
  uint32_t data = 0;
};
// The 16 bytes of cmd.
std::vector<uint8_t> encodeCommand(const Command& cmd);
// Parses 16 command bytes; false when fewer are given.
bool decodeCommand(const uint8_t* bytes, size_t n, Command& cmd);

uint32_t readLE32(const uint8_t* p);

// Status word of a collected HID answer (report 3 then report 4, exactly 70 bytes): the
// little-endian word at offset + 6. False for any other size or an offset above 15.
bool hidStatusWord(const std::vector<uint8_t>& in, unsigned offset, uint32_t& value);
// Status word of a serial answer: the little-endian word at offset + 4 (after the HAB mode
// word); needs at least (offset + 2) * 4 bytes and an offset of at most 15.
bool serialStatusWord(const std::vector<uint8_t>& in, unsigned offset, uint32_t& value);
// Bytes of one received HID report that belong to the answer: report 3 carries its number and
// the 4-byte HAB word (5 bytes), any other report all n bytes received.
size_t hidReportTake(const uint8_t* report, size_t n);

}  // namespace sdp

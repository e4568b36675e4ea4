// The LPC17xx in-system-programming boot ROM as a byte-in, byte-out state machine: autobaud
// synchronisation, echo, unlock, prepare/erase/copy into a flash model with the real sector map,
// writes and reads of RAM with UU-encoded lines and checksums, and the identification commands.
// Not thread-safe; LpcSim serialises the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lpcsim {

constexpr uint32_t kFlashSize = 0x80000;  // 512 KB: sectors 0-15 of 4 KB, 16-29 of 32 KB
constexpr unsigned kSectors = 30;
constexpr uint32_t kRam0 = 0x10000000, kRam0Size = 0x8000;  // local SRAM
constexpr uint32_t kRam1 = 0x2007C000, kRam1Size = 0x8000;  // AHB SRAM
constexpr uint32_t kUnlockCode = 23130;

struct IspConfig {
  uint32_t partId = 0x26013F37;
  uint8_t bootMajor = 4, bootMinor = 1;
  uint32_t serial[4] = {0x0BADC0DE, 0x12345678, 0x9ABCDEF0, 0x0F1E2D3C};  // device serial number
  uint32_t eraseMsPerSector = 0;  // answer delay of an erase, per sector
  uint32_t copyMs = 0;            // answer delay of a copy to flash
  unsigned resend = 0;            // the first N checksums are answered RESEND
};

// Bytes the ROM sends, not before delayMs after the byte that caused them was taken in.
struct Emit {
  std::string bytes;
  uint32_t delayMs = 0;
};

uint32_t SectorStart(unsigned sector);
uint32_t SectorSize(unsigned sector);
unsigned SectorOf(uint32_t address);  // address below kFlashSize

class IspCore {
 public:
  explicit IspCore(const IspConfig& config);

  // Takes one byte from the line; appends what the ROM answers.
  void Receive(uint8_t byte, std::vector<Emit>& out);
  // Reset with the ISP entry pin held: back to autobaud, echo on, locked; flash and RAM stay.
  void Reset();

  void ResendNext(unsigned n) { resend_ = n; }
  const std::vector<uint8_t>& flash() const { return flash_; }
  std::vector<uint8_t>& flash() { return flash_; }
  // Command lines taken in command mode, as received (without the line end).
  const std::vector<std::string>& commands() const { return commands_; }
  bool started() const { return started_; }
  uint32_t startAddress() const { return startAddress_; }
  bool echo() const { return echo_; }

 private:
  enum class Phase { Autobaud, SyncWord, Crystal, Command, WriteData, ReadAck, Running };

  void Answer(std::vector<Emit>& out, unsigned code, uint32_t delayMs = 0);
  void OnLine(const std::string& line, std::vector<Emit>& out);
  void OnCommand(const std::string& line, std::vector<Emit>& out);
  void OnWriteLine(const std::string& line, std::vector<Emit>& out);
  void SendReadGroup(std::vector<Emit>& out);
  uint8_t* Map(uint32_t address, uint32_t count, bool ramOnly);
  bool SectorsPrepared(unsigned first, unsigned last) const;

  IspConfig config_;
  Phase phase_ = Phase::Autobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  bool prepared_[kSectors] = {};
  bool started_ = false;
  uint32_t startAddress_ = 0;
  unsigned resend_ = 0;
  std::string line_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram0_, ram1_;
  std::vector<std::string> commands_;

  // Transfer under way (W or R).
  uint32_t xferAddress_ = 0, xferCount_ = 0, xferConfirmed_ = 0;
  std::vector<uint8_t> xferGroup_;  // bytes of the current group (W: received, R: sent)
  unsigned xferLines_ = 0;
  bool expectChecksum_ = false;
};

// UU encoding of up to 45 bytes (length character, groups of four characters).
std::string UUEncodeLine(const uint8_t* data, unsigned n);
// Decodes one line; false when it is malformed.
bool UUDecodeLine(const std::string& line, std::vector<uint8_t>& out);

}  // namespace lpcsim

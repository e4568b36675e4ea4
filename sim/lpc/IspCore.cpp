/*
 * Models the boot ROM's serial protocol one received byte at a time: Receive gathers bytes into
 * lines, OnLine dispatches each line by phase, and OnCommand parses and runs commands against the
 * flash and two RAM buffers. A session must pass autobaud ('?'), the sync word and a crystal
 * number before any command is taken. W and R switch to WriteData or ReadAck, where data moves in
 * groups of up to twenty lines per checksum, and return to Command once the whole count is
 * confirmed. The prepare flags link P to E and C: every erase or copy clears all of them, so each
 * needs a fresh P first.
 */
#include "sim/lpc/IspCore.h"

#include <cstdlib>
#include <sstream>

namespace lpcsim {

namespace {

// Status codes go out as decimal numbers; 11 is not defined, so the values are not contiguous.
enum Code : unsigned {
  CMD_SUCCESS = 0, INVALID_COMMAND = 1, SRC_ADDR_ERROR = 2, DST_ADDR_ERROR = 3, SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5, COUNT_ERROR = 6, INVALID_SECTOR = 7, SECTOR_NOT_BLANK = 8,
  SECTOR_NOT_PREPARED = 9, COMPARE_ERROR = 10, PARAM_ERROR = 12, ADDR_ERROR = 13, ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15, INVALID_CODE = 16, INVALID_BAUD_RATE = 17, INVALID_STOP_BIT = 18,
};

// A line carries at most 45 data bytes and a checksum follows every 20 lines, so a full group is
// 45 * 20 = 900 bytes.
constexpr unsigned kBytesPerLine = 45;
constexpr unsigned kLinesPerChecksum = 20;
// Receive stops appending once the buffered line passes this length, so an overlong line is cut
// short instead of growing without bound.
constexpr size_t kMaxLine = 256;

// Only plain decimal digits are accepted, 1 to 10 of them, so signs, spaces, hex and empty text
// fail. The length cap keeps strtoull in range, and the next check rejects ten-digit values such
// as 4294967296.
bool ParseNumber(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The checksum of a group is the plain sum of its bytes, wrapping modulo 2^32.
uint32_t Sum(const std::vector<uint8_t>& bytes) {
  uint32_t total = 0;
  for (uint8_t b : bytes) total += b;
  return total;
}

// Maps a 6-bit value to the printable character 32 + v, with '`' in place of a space for zero: 0
// -> '`', 1 -> '!', 63 -> '_'.
char UUChar(unsigned v) {
  v &= 63;
  return v == 0 ? '`' : static_cast<char>(32 + v);
}

}  // namespace

// Sectors 0-15 are 4 KB each from address 0, and sectors from 16 on are 32 KB each from 0x10000;
// for example, sector 17 starts at 0x18000. There is no range check, so callers pass sectors below
// kSectors.
uint32_t SectorStart(unsigned sector) { return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000; }
uint32_t SectorSize(unsigned sector) { return sector < 16 ? 0x1000 : 0x8000; }

// Inverse of SectorStart: 0x18004 gives 16 + 0x8004 / 0x8000 = 17.
unsigned SectorOf(uint32_t address) {
  return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

// The first character encodes the byte count. Each three bytes, zero-padded past n, become four
// 6-bit characters taken from the high bits down, so n = 4 gives 1 + 8 characters. data must hold
// n bytes.
std::string UUEncodeLine(const uint8_t* data, unsigned n) {
  std::string out(1, UUChar(n));
  for (unsigned i = 0; i < n; i += 3) {
    const uint32_t group = (uint32_t(data[i]) << 16) | (uint32_t(i + 1 < n ? data[i + 1] : 0) << 8) |
                           (i + 2 < n ? data[i + 2] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) out += UUChar(group >> shift);
  }
  return out;
}

// Appends to out rather than replacing it. The count must be at most 45 and the line exactly 1 + 4
// * ceil(n / 3) characters long. Each character must lie in 32..96, so ' ' and '`' both decode to
// zero. Padding bytes of the last group are dropped, and a bad character in a later group returns
// false after earlier bytes were already appended.
bool UUDecodeLine(const std::string& line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  const unsigned n = (static_cast<unsigned char>(line[0]) - 32u) & 63u;
  if (n > kBytesPerLine || line.size() != 1 + 4 * ((n + 2) / 3)) return false;
  for (unsigned i = 0, produced = 0; produced < n; i += 4) {
    uint32_t group = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(line[1 + i + k]);
      if (c < 32 || c > 96) return false;
      group = (group << 6) | ((c - 32u) & 63u);
    }
    for (int k = 0; k < 3 && produced < n; ++k, ++produced) out.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
  }
  return true;
}

// Flash starts erased (all 0xFF) and both RAMs start zeroed; the resend count begins with the
// configured value.
IspCore::IspCore(const IspConfig& config)
    : config_(config), resend_(config.resend), flash_(kFlashSize, 0xFF), ram0_(kRam0Size, 0), ram1_(kRam1Size, 0) {}

// Flash, RAM, the resend count, the command log and the start address are left untouched.
void IspCore::Reset() {
  phase_ = Phase::Autobaud;
  echo_ = true;
  unlocked_ = false;
  for (bool& p : prepared_) p = false;
  started_ = false;
  line_.clear();
}

// A delayMs above zero holds the answer back to model a slow flash operation.
void IspCore::Answer(std::vector<Emit>& out, unsigned code, uint32_t delayMs) {
  out.push_back(Emit{std::to_string(code) + "\r\n", delayMs});
}

// In Running every byte is ignored, and during autobaud every byte except '?' is ignored without
// echo. After that, each byte is echoed while echo is on, so the echo goes out before any answer
// it completes. LF ends a line, and one trailing CR is stripped so both CR LF and LF work.
void IspCore::Receive(uint8_t byte, std::vector<Emit>& out) {
  if (phase_ == Phase::Running) return;
  if (phase_ == Phase::Autobaud) {
    if (byte == '?') {
      out.push_back(Emit{"Synchronized\r\n", 0});
      phase_ = Phase::SyncWord;
      // Discards anything buffered before synchronisation.
      line_.clear();
    }
    return;
  }
  if (echo_) out.push_back(Emit{std::string(1, static_cast<char>(byte)), 0});
  if (byte != '\n') {
    if (line_.size() <= kMaxLine) line_ += static_cast<char>(byte);
    return;
  }
  std::string line;
  // line_ is emptied before dispatch, because OnLine may start a phase that gathers the next line.
  line.swap(line_);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  OnLine(line, out);
}

// A wrong sync word or a non-numeric frequency drops back to autobaud without any answer. The
// frequency is checked but never used.
void IspCore::OnLine(const std::string& line, std::vector<Emit>& out) {
  switch (phase_) {
    case Phase::SyncWord:
      if (line == "Synchronized") {
        out.push_back(Emit{"OK\r\n", 0});
        phase_ = Phase::Crystal;
      } else {
        phase_ = Phase::Autobaud;
      }
      break;
    case Phase::Crystal: {
      uint32_t khz = 0;
      if (ParseNumber(line, &khz)) {
        out.push_back(Emit{"OK\r\n", 0});
        phase_ = Phase::Command;
      } else {
        phase_ = Phase::Autobaud;
      }
      break;
    }
    case Phase::Command:
      // Empty lines in command mode are neither answered nor logged.
      if (!line.empty()) OnCommand(line, out);
      break;
    case Phase::WriteData:
      OnWriteLine(line, out);
      break;
    // After a read group the host answers OK to move on or RESEND to get the same group again. Any
    // other line ends the transfer and is run as a command.
    case Phase::ReadAck:
      if (line == "OK") {
        // xferGroup_ still holds the bytes SendReadGroup sent, so its size advances the confirmed
        // count.
        xferConfirmed_ += static_cast<uint32_t>(xferGroup_.size());
        if (xferConfirmed_ >= xferCount_) {
          phase_ = Phase::Command;
        } else {
          SendReadGroup(out);
        }
      } else if (line == "RESEND") {
        SendReadGroup(out);
      } else {
        phase_ = Phase::Command;
        if (!line.empty()) OnCommand(line, out);
      }
      break;
    default:
      break;
  }
}

// Returns a pointer only when the whole range lies inside one region: flash from address 0 (unless
// ramOnly), local SRAM or AHB SRAM. end is 64-bit so address + count cannot wrap; for example,
// 0xFFFFFFFC + 8 fails instead of mapping.
uint8_t* IspCore::Map(uint32_t address, uint32_t count, bool ramOnly) {
  const uint64_t end = uint64_t(address) + count;
  if (!ramOnly && end <= kFlashSize) return flash_.data() + address;
  if (address >= kRam0 && end <= uint64_t(kRam0) + kRam0Size) return ram0_.data() + (address - kRam0);
  if (address >= kRam1 && end <= uint64_t(kRam1) + kRam1Size) return ram1_.data() + (address - kRam1);
  return nullptr;
}

// The range is inclusive, and both ends must be below kSectors.
bool IspCore::SectorsPrepared(unsigned first, unsigned last) const {
  for (unsigned s = first; s <= last; ++s) {
    if (!prepared_[s]) return false;
  }
  return true;
}

// Every non-empty command line is logged first, even one that fails. All words after the letter
// must be decimal, except a single mode word as the second word of G. Any other non-numeric word
// clears numbers, which makes expect fail with PARAM_ERROR.
void IspCore::OnCommand(const std::string& line, std::vector<Emit>& out) {
  commands_.push_back(line);
  std::istringstream words(line);
  std::string command, word;
  words >> command;
  std::vector<uint32_t> args;
  std::string mode;
  bool numbers = true;
  while (words >> word) {
    uint32_t v = 0;
    if (ParseNumber(word, &v)) {
      args.push_back(v);
    } else if (command == "G" && args.size() == 1 && mode.empty()) {
      mode = word;
    } else {
      numbers = false;
    }
  }
  auto expect = [&](size_t n) { return numbers && args.size() == n; };
  // Multi-letter commands are rejected before their arguments matter.
  if (command.size() != 1) return Answer(out, INVALID_COMMAND);

  switch (command[0]) {
    case 'U':
      if (!expect(1)) return Answer(out, PARAM_ERROR);
      // A wrong code leaves the lock state as it was.
      if (args[0] != kUnlockCode) return Answer(out, INVALID_CODE);
      unlocked_ = true;
      return Answer(out, CMD_SUCCESS);
    case 'A':
      if (!expect(1) || args[0] > 1) return Answer(out, PARAM_ERROR);
      // This command line has already been echoed, so the change applies from the next byte on.
      echo_ = args[0] == 1;
      return Answer(out, CMD_SUCCESS);
    case 'B': {
      // Only the rate and stop bits are validated; the line keeps its pacing.
      if (!expect(2)) return Answer(out, PARAM_ERROR);
      static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
      bool known = false;
      for (uint32_t r : rates) known = known || r == args[0];
      if (!known) return Answer(out, INVALID_BAUD_RATE);
      if (args[1] != 1 && args[1] != 2) return Answer(out, INVALID_STOP_BIT);
      return Answer(out, CMD_SUCCESS);
    }
    case 'J':
      // The identification commands ignore any arguments and follow the success code with their
      // values in decimal, one per line.
      Answer(out, CMD_SUCCESS);
      out.push_back(Emit{std::to_string(config_.partId) + "\r\n", 0});
      return;
    case 'K':
      Answer(out, CMD_SUCCESS);
      out.push_back(Emit{std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) + "\r\n", 0});
      return;
    case 'N': {
      Answer(out, CMD_SUCCESS);
      std::string words4;
      for (uint32_t w : config_.serial) words4 += std::to_string(w) + "\r\n";
      out.push_back(Emit{words4, 0});
      return;
    }
    case 'P':
    case 'E':
    case 'I': {
      if (!expect(2)) return Answer(out, PARAM_ERROR);
      // Shared range check for P, E and I; for example, "P 3 2" or "P 0 30" answers
      // INVALID_SECTOR.
      if (args[0] > args[1] || args[1] >= kSectors) return Answer(out, INVALID_SECTOR);
      if (command[0] == 'P') {
        // Prepare needs no unlock.
        for (uint32_t s = args[0]; s <= args[1]; ++s) prepared_[s] = true;
        return Answer(out, CMD_SUCCESS);
      }
      const uint32_t start = SectorStart(args[0]);
      // end is one past the last sector; for example, sectors 15..16 span 0xF000 up to 0x18000.
      const uint32_t end = SectorStart(args[1]) + SectorSize(args[1]);
      if (command[0] == 'I') {
        for (uint32_t a = start; a < end; ++a) {
          if (flash_[a] != 0xFF) {
            // Reports the first non-0xFF byte as its word-aligned offset and that word read
            // little-endian, both in decimal.
            const uint32_t word = a & ~3u;
            const uint32_t content = flash_[word] | flash_[word + 1] << 8 | flash_[word + 2] << 16 |
                                     uint32_t(flash_[word + 3]) << 24;
            Answer(out, SECTOR_NOT_BLANK);
            out.push_back(Emit{std::to_string(word) + "\r\n" + std::to_string(content) + "\r\n", 0});
            return;
          }
        }
        return Answer(out, CMD_SUCCESS);
      }
      // Erase needs the unlock and every sector in the range prepared. Afterwards all prepare
      // flags clear, and the answer is delayed per sector: 3 sectors at 100 ms give 300 ms.
      if (!unlocked_) return Answer(out, CMD_LOCKED);
      if (!SectorsPrepared(args[0], args[1])) return Answer(out, SECTOR_NOT_PREPARED);
      for (uint32_t a = start; a < end; ++a) flash_[a] = 0xFF;
      for (bool& p : prepared_) p = false;
      return Answer(out, CMD_SUCCESS, config_.eraseMsPerSector * (args[1] - args[0] + 1));
    }
    case 'W':
    case 'R': {
      if (!expect(2)) return Answer(out, PARAM_ERROR);
      // W may only target RAM, while R may read flash or RAM.
      if (args[0] % 4 != 0) return Answer(out, ADDR_ERROR);
      if (args[1] == 0 || args[1] % 4 != 0) return Answer(out, COUNT_ERROR);
      if (Map(args[0], args[1], command[0] == 'W') == nullptr) return Answer(out, ADDR_NOT_MAPPED);
      Answer(out, CMD_SUCCESS);
      // Transfer state is reset for either direction, so any earlier group is dropped.
      xferAddress_ = args[0];
      xferCount_ = args[1];
      xferConfirmed_ = 0;
      xferGroup_.clear();
      xferLines_ = 0;
      expectChecksum_ = false;
      if (command[0] == 'W') {
        phase_ = Phase::WriteData;
      } else {
        SendReadGroup(out);
      }
      return;
    }
    case 'C': {
      // Copies RAM to flash. It needs the unlock, a 256-aligned destination, a word-aligned RAM
      // source, one of four counts, and every destination sector prepared.
      if (!expect(3)) return Answer(out, PARAM_ERROR);
      if (!unlocked_) return Answer(out, CMD_LOCKED);
      const uint32_t dst = args[0], src = args[1], n = args[2];
      if (dst % 256 != 0) return Answer(out, DST_ADDR_ERROR);
      if (src % 4 != 0) return Answer(out, SRC_ADDR_ERROR);
      if (n != 256 && n != 512 && n != 1024 && n != 4096) return Answer(out, COUNT_ERROR);
      if (uint64_t(dst) + n > kFlashSize) return Answer(out, DST_ADDR_NOT_MAPPED);
      const uint8_t* from = Map(src, n, true);
      if (from == nullptr) return Answer(out, SRC_ADDR_NOT_MAPPED);
      // The check above keeps dst + n - 1 below kFlashSize, so SectorOf stays in range.
      if (!SectorsPrepared(SectorOf(dst), SectorOf(dst + n - 1))) return Answer(out, SECTOR_NOT_PREPARED);
      // Programming only clears bits: unerased flash keeps the ones it had.
      for (uint32_t i = 0; i < n; ++i) flash_[dst + i] &= from[i];
      for (bool& p : prepared_) p = false;
      return Answer(out, CMD_SUCCESS, config_.copyMs);
    }
    case 'M': {
      // Either side may be flash or RAM. A mismatch reports the word-aligned offset from the start
      // of the compare, not an address.
      if (!expect(3)) return Answer(out, PARAM_ERROR);
      if (args[0] % 4 != 0) return Answer(out, SRC_ADDR_ERROR);
      if (args[1] % 4 != 0) return Answer(out, DST_ADDR_ERROR);
      if (args[2] == 0 || args[2] % 4 != 0) return Answer(out, COUNT_ERROR);
      const uint8_t* a = Map(args[0], args[2], false);
      if (a == nullptr) return Answer(out, SRC_ADDR_NOT_MAPPED);
      const uint8_t* b = Map(args[1], args[2], false);
      if (b == nullptr) return Answer(out, DST_ADDR_NOT_MAPPED);
      for (uint32_t i = 0; i < args[2]; ++i) {
        if (a[i] != b[i]) {
          Answer(out, COMPARE_ERROR);
          out.push_back(Emit{std::to_string(i & ~3u) + "\r\n", 0});
          return;
        }
      }
      return Answer(out, CMD_SUCCESS);
    }
    case 'G':
      // G takes an address and then mode T or A, and it needs the unlock. On success the core
      // enters Running and ignores every byte until Reset.
      if (!numbers || args.size() != 1 || (mode != "T" && mode != "A")) return Answer(out, PARAM_ERROR);
      if (!unlocked_) return Answer(out, CMD_LOCKED);
      Answer(out, CMD_SUCCESS);
      started_ = true;
      startAddress_ = args[0];
      phase_ = Phase::Running;
      return;
    default:
      return Answer(out, INVALID_COMMAND);
  }
}

void IspCore::OnWriteLine(const std::string& line, std::vector<Emit>& out) {
  // Data lines collect until 20 lines have arrived or the bytes cover the rest of the count; the
  // next line is then read as the checksum.
  if (!expectChecksum_) {
    std::vector<uint8_t> bytes;
    if (!UUDecodeLine(line, bytes)) bytes.assign(1, 0);  // poisons the group: its checksum fails
    xferGroup_.insert(xferGroup_.end(), bytes.begin(), bytes.end());
    ++xferLines_;
    // For example, a count of 100 arrives as 45 + 45 + 10 bytes in three lines, so the fourth line
    // is the checksum.
    if (xferLines_ >= kLinesPerChecksum || xferConfirmed_ + xferGroup_.size() >= xferCount_) expectChecksum_ = true;
    return;
  }
  uint32_t checksum = 0;
  // A group carrying more bytes than remain is refused even when its checksum is right.
  const bool fits = xferConfirmed_ + xferGroup_.size() <= xferCount_;
  const bool good = ParseNumber(line, &checksum) && checksum == Sum(xferGroup_) && fits;
  // While resend_ is positive, each checksum is refused and the count drops by one, good or not.
  // The group is discarded either way and must be sent again.
  if (resend_ > 0 || !good) {
    if (resend_ > 0) --resend_;
    out.push_back(Emit{"RESEND\r\n", 0});
  } else {
    // ramOnly matches the check made by W, and fits keeps the range inside the mapped transfer.
    uint8_t* to = Map(xferAddress_ + xferConfirmed_, static_cast<uint32_t>(xferGroup_.size()), true);
    for (size_t i = 0; i < xferGroup_.size(); ++i) to[i] = xferGroup_[i];
    xferConfirmed_ += static_cast<uint32_t>(xferGroup_.size());
    out.push_back(Emit{"OK\r\n", 0});
    if (xferConfirmed_ >= xferCount_) phase_ = Phase::Command;
  }
  xferGroup_.clear();
  xferLines_ = 0;
  expectChecksum_ = false;
}

// Encodes up to 20 lines of at most 45 bytes from the first unconfirmed byte, then the sum of
// those bytes, all in one Emit. xferGroup_ keeps the bytes so OK can advance by their count and
// RESEND can rebuild the same group.
void IspCore::SendReadGroup(std::vector<Emit>& out) {
  const uint8_t* from = Map(xferAddress_, xferCount_, false);
  xferGroup_.clear();
  std::string text;
  uint32_t at = xferConfirmed_;
  for (unsigned lines = 0; lines < kLinesPerChecksum && at < xferCount_; ++lines) {
    const unsigned n = xferCount_ - at < kBytesPerLine ? xferCount_ - at : kBytesPerLine;
    text += UUEncodeLine(from + at, n) + "\r\n";
    xferGroup_.insert(xferGroup_.end(), from + at, from + at + n);
    at += n;
  }
  text += std::to_string(Sum(xferGroup_)) + "\r\n";
  out.push_back(Emit{text, 0});
  phase_ = Phase::ReadAck;
}

}  // namespace lpcsim

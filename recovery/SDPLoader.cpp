/*
 * Drives the host side of a load through the one SDPLoader_Interface transport it owns, so
 * setLoader must come first and init must open the transport before anything is sent. Each command
 * goes out as a 17-byte packet: report number 1, then the 16 bytes from sdp::encodeCommand. The
 * transport also pulls the status word out of each answer, and that word decides success.
 * writeLoader and getFingerprint first probe the ROM with a status command; writeLoader then sends
 * a write command and the image in data reports, and startLoader sends the jump that runs it.
 */
#include "recovery/SDPLoader.h"

#include <algorithm>

#include "base/Log.h"
#include "recovery/SDPReply.h"

namespace {
constexpr unsigned kProbeAttempts = 5;
constexpr unsigned kAnswerMs = 100;
constexpr unsigned kFuseWordLow = 0x401F4410;
constexpr unsigned kFuseWordHigh = 0x401F4420;

// Clears the packet first, so a reused packet holds only this command; 1 report byte plus 16
// encoded bytes already makes the 17 of kCommandPacketSize.
void sCommand(std::vector<uint8_t>& packet, const sdp::Command& cmd) {
  packet.clear();
  packet.push_back(sdp::kReportCommand);
  std::vector<uint8_t> bytes = sdp::encodeCommand(cmd);
  packet.insert(packet.end(), bytes.begin(), bytes.end());
}
}  // namespace

SDPLoader::SDPLoader() = default;
SDPLoader::~SDPLoader() = default;

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport) {
  if (transport == nullptr || transport_) return false;
  transport_ = std::move(transport);
  return true;
}

int SDPLoader::init() {
  if (!transport_) return kNoTransport;
  return transport_->init() ? kOk : kInitFailed;
}

// Only adds zeros to a shorter packet and never trims a longer one.
void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
  while (packet.size() < sdp::kCommandPacketSize) packet.push_back(0);
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& packet) {
  sdp::Command cmd;
  cmd.type = sdp::kCmdErrorStatus;
  sCommand(packet, cmd);
  _fillCommand(packet);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& packet, unsigned address, unsigned size) {
  sdp::Command cmd;
  cmd.type = sdp::kCmdWriteFile;
  cmd.address = address;
  cmd.format = 0x20;
  cmd.count = size;
  sCommand(packet, cmd);
  _fillCommand(packet);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& packet, unsigned address) {
  sdp::Command cmd;
  cmd.type = sdp::kCmdJumpAddress;
  cmd.address = address;
  sCommand(packet, cmd);
  _fillCommand(packet);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, unsigned address) {
  sdp::Command cmd;
  cmd.type = sdp::kCmdReadRegister;
  cmd.address = address;
  cmd.format = 0x20;
  cmd.count = 4;
  sCommand(packet, cmd);
  _fillCommand(packet);
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer) {
  unsigned value = 0;
  return transport_->getDataFromBuffer(answer, 0, value);
}

// value must start at 0 because getDataFromBuffer ORs into it; an answer without a status word
// fails, as does any word but write-complete.
bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer) {
  unsigned value = 0;
  return transport_->getDataFromBuffer(answer, 0, value) && value == sdp::kStatusWriteComplete;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) Log::log(DEBUG_iMXSerial, "%X ", b);
  Log::log(DEBUG_iMXSerial, "\n");
}

// Sends the same status command up to kProbeAttempts times and reads for kAnswerMs after each. Any
// answer that yields a status word, whatever its value, ends the probe with true. Write results
// are only logged, so a failed write just moves on to the next attempt.
bool SDPLoader::_isConnectionAlive() {
  std::vector<uint8_t> packet;
  _createStatusPacket(packet);
  for (unsigned attempt = 0; attempt < kProbeAttempts; ++attempt) {
    ssize_t written = transport_->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
    _printBuffer(packet);
    std::vector<uint8_t> answer;
    ssize_t got = transport_->readData(answer, kAnswerMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(answer);
    if (_expectResponse(answer)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

// Example: a 2500-byte image goes out as chunks of 1024, 1024 and 452 bytes in loops 0 to 2. Each
// chunk goes in its own packet that starts with report number 2.
int SDPLoader::writeLoader(std::vector<uint8_t> image, unsigned address) {
  if (!transport_) return kNoTransport;
  if (!_isConnectionAlive()) return kNoAnswer;

  std::vector<uint8_t> packet;
  _createWriteFilePacket(packet, address, unsigned(image.size()));
  ssize_t res = transport_->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(packet);
  if (res < 0) {
    Log::log(DEBUG_iMXSerial, "Error writing to iMX device. Aborting\n");
    return kWriteFailed;
  }

  int total = 0;
  int loop = 0;
  size_t position = 0;
  while (position < image.size()) {
    std::vector<uint8_t> answer;
    // Timeout 0 only collects what has already arrived; any byte before the image is complete is
    // taken as the ROM breaking off.
    ssize_t got = transport_->readData(answer, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(answer);
    if (!answer.empty()) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return kTransferAborted;
    }
    size_t n = std::min(sdp::kDataReportPayload, image.size() - position);
    packet.assign(1, sdp::kReportData);
    packet.insert(packet.end(), image.begin() + long(position), image.begin() + long(position + n));
    position += n;
    res = transport_->writeData(packet);
    if (res < 0) {
      Log::log(DEBUG_iMXSerial, "Error writing to iMX device. Aborting\n");
      return kWriteFailed;
    }
    // total adds up what the transport reports sent, which for the serial transport leaves out the
    // report byte; it is only logged.
    total += int(res);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", res, total,
             loop, long(position), ssize_t(n));
    ++loop;
  }

  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  std::vector<uint8_t> answer;
  transport_->readData(answer, kAnswerMs);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(answer);
  // Only the write-complete word counts as success; a missing or different answer gives
  // kNotCompleted even though every byte was sent.
  if (_expectSuccess(answer)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return kOk;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return kNotCompleted;
}

// No probe comes first, and the answer is read but neither checked nor returned.
void SDPLoader::startLoader(unsigned address) {
  if (!transport_) return;
  std::vector<uint8_t> packet;
  _createJumpPacket(packet, address);
  ssize_t res = transport_->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(packet);
  std::vector<uint8_t> answer;
  transport_->readData(answer, kAnswerMs);
}

// Does not check transport_ itself: getFingerprint checks it and probes the ROM before calling.
// value stays untouched on failure.
int SDPLoader::_readRegister(unsigned address, uint32_t& value) {
  std::vector<uint8_t> packet;
  _create4ByteReadRegisterPacket(packet, address);
  ssize_t res = transport_->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(packet);
  if (res < 0) return kWriteFailed;
  std::vector<uint8_t> answer;
  transport_->readData(answer, kAnswerMs);
  _printBuffer(answer);
  unsigned word = 0;
  if (!transport_->getDataFromBuffer(answer, 0, word)) return kNoValue;
  value = word;
  return kOk;
}

int SDPLoader::getFingerprint(uint64_t& id) {
  if (!transport_) return kNoTransport;
  if (!_isConnectionAlive()) return kNoAnswer;
  uint32_t low = 0, high = 0;
  int rc = _readRegister(kFuseWordLow, low);
  if (rc != kOk) return rc;
  rc = _readRegister(kFuseWordHigh, high);
  if (rc != kOk) return rc;
  // Example: low 0x11223344 and high 0x55667788 give 0x5566778811223344. id changes only once both
  // reads have succeeded.
  id |= uint64_t(low) | uint64_t(high) << 32;
  return kOk;
}

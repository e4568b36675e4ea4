/*
 * Talks to a USB HID device found by vendor and product id, sending and receiving SDP reports
 * through hidapi. init must succeed before writeData or readData, which return -1 while no device
 * handle is open. The destructor closes the handle and shuts hidapi down only if init started it.
 */
#include "recovery/HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <cstring>

#include "base/Log.h"
#include "recovery/SDPReply.h"

namespace {
constexpr size_t kReadBuffer = 65;
constexpr unsigned kMaxReportsPerRead = 64;  // a ROM that never stops talking still ends the read
}  // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vendorId, unsigned short productId)
    : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
  if (handle_ != nullptr) hid_close(handle_);
  if (initialised_) hid_exit();
}

bool HID_SDPLoader::init() {
  // A second call after a successful open returns true without reinitialising hidapi.
  if (handle_ != nullptr) return true;
  if (hid_init() != 0) return false;
  initialised_ = true;
  handle_ = hid_open(vendorId_, productId_, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
  return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (handle_ == nullptr || packet.empty()) return -1;
  // Short data reports are zero-padded to the full payload size, but the caller's own length is
  // returned, so a 10-byte packet reports 10 written.
  if (packet[0] == sdp::kReportData && packet.size() < 1 + sdp::kDataReportPayload) {
    std::vector<uint8_t> full(packet);
    full.resize(1 + sdp::kDataReportPayload, 0);
    int res = hid_write(handle_, full.data(), full.size());
    return res < 0 ? res : ssize_t(packet.size());
  }
  return hid_write(handle_, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& out, unsigned timeoutMs) {
  if (handle_ == nullptr) return -1;
  ssize_t total = 0;
  uint8_t buffer[kReadBuffer];
  for (unsigned reports = 0; reports < kMaxReportsPerRead; ++reports) {
    std::memset(buffer, 0, sizeof buffer);
    int n = hid_read_timeout(handle_, buffer, sizeof buffer, int(timeoutMs));
    // A timeout or error ends collection, and bytes already appended are kept and counted.
    if (n <= 0) break;
    size_t take = sdp::hidReportTake(buffer, size_t(n));
    out.insert(out.end(), buffer, buffer + take);
    total += ssize_t(take);
  }
  return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& in, unsigned offset, unsigned& value) {
  uint32_t word = 0;
  if (!sdp::hidStatusWord(in, offset, word)) return false;
  // The word is ORed in, so callers must clear value first or earlier bits survive.
  value |= word;
  return true;
}

// The boot ROM's USB HID interface as a hidraw node in a umockdev testbed: hidapi finds it by
// vendor and product id, its report-descriptor ioctl is answered, and the reports travel over
// the pseudo-terminal umockdev puts behind the node. Host reports are framed by their number
// (report 1: 17 bytes, report 2: 1025 bytes); each report to the host is written only once the
// host has read the one before, so every read gets exactly one report, as from hidraw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sdpsim {

class HidDevice {
 public:
  using ReportFn = std::function<void(const std::vector<uint8_t>& report)>;
  virtual ~HidDevice() = default;
  // Writes one report to the host; false when the host has not taken the previous one in time.
  virtual bool send(const std::vector<uint8_t>& report) = 0;
  virtual std::string devnode() const = 0;
  virtual std::string rootDir() const = 0;

  static constexpr uint16_t kVendorId = 0x1FC9;
  static constexpr uint16_t kProductId = 0x0130;
  // Null when umockdev is not available; onReport runs on the device's reader thread.
  static std::unique_ptr<HidDevice> create(ReportFn onReport, std::string& error);
};

}  // namespace sdpsim

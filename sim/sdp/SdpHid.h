// The boot ROM's USB HID interface as a hidraw node in a umockdev testbed: hidapi finds it by
// vendor and product id, its report-descriptor ioctls are answered, and every write and read of
// the node carries exactly one report, as with hidraw.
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
  // Queues one report for the host's next read; false when too many are waiting.
  virtual bool send(const std::vector<uint8_t>& report) = 0;
  virtual std::string devnode() const = 0;
  virtual std::string rootDir() const = 0;

  static constexpr uint16_t kVendorId = 0x1FC9;
  static constexpr uint16_t kProductId = 0x0130;
  // Null when umockdev is not available; onReport runs on umockdev's thread.
  static std::unique_ptr<HidDevice> create(ReportFn onReport, std::string& error);
};

}  // namespace sdpsim

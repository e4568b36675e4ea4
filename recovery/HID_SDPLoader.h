// Serial download protocol over USB HID (hidapi, hidraw back end).
#pragma once

#include "recovery/SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  // The boot ROM's HID identity on the processors the recovery flow handles.
  static constexpr unsigned short kRomVendorId = 0x1FC9;
  static constexpr unsigned short kRomProductId = 0x0130;

  HID_SDPLoader(unsigned short vendorId, unsigned short productId);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  bool init() override;
  // Data reports (report 2) go out at the full report size, zero-padded: the ROM takes only the
  // byte count the WRITE_FILE command announced. Returns the packet's own size when it went out.
  ssize_t writeData(const std::vector<uint8_t>& packet) override;
  // Collects reports until one read returns nothing within timeoutMs (at most 64 reports).
  ssize_t readData(std::vector<uint8_t>& out, unsigned timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& in, unsigned offset, unsigned& value) override;

 private:
  hid_device_* handle_ = nullptr;
  unsigned short vendorId_;
  unsigned short productId_;
  bool initialised_ = false;
};

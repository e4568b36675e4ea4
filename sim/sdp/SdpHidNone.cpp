// Builds without umockdev have no HID device.
#include "sim/sdp/SdpHid.h"

namespace sdpsim {

std::unique_ptr<HidDevice> HidDevice::create(ReportFn, std::string& error) {
  error = "built without umockdev";
  return nullptr;
}

}  // namespace sdpsim

#include "support/UsbRig.h"

#include "device/common/cvusb_context.h"

namespace usbbed {

void RigTest::SetUp() {
  if (!available()) GTEST_SKIP() << "runs under umockdev-wrapper";
  Corvantis_libusb_exit();
  bed_ = std::make_unique<Testbed>();
}

void RigTest::TearDown() {
  Corvantis_libusb_exit();
  bed_.reset();
}

}  // namespace usbbed

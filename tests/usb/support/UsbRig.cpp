/*
 * Setup and teardown of the rig fixture, plus a wrapper over usbbed::addSimulated that checks the
 * simulator's start.
 */
#include "support/UsbRig.h"

#include "corvantis/cvusb_context.h"
#include "support/SimulatedDevice.h"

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

Device& RigTest::addSimulated(modsim::ModuleSim& sim, DeviceSpec spec) {
  bool started = false;
  Device& device = usbbed::addSimulated(*bed_, sim, spec, &started);
  // A failed start is recorded, but the device is still returned and the test goes on.
  EXPECT_TRUE(started);
  return device;
}

}  // namespace usbbed

// Fixture of the tests on the emulated bus: a fresh testbed for each test, and the
// process-wide libusb context ended before and after it, so that the test's first USB user
// scans the test's own bus. Tests are skipped when not run under umockdev-wrapper.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/UsbTestbed.h"

namespace modsim {
class ModuleSim;
}

namespace usbbed {

class RigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Device& add(const DeviceSpec& spec) { return bed_->add(spec); }
  // The module simulator behind an emulated device (usbbed::addSimulated), its start checked.
  Device& addSimulated(modsim::ModuleSim& sim, DeviceSpec spec = {});

  std::unique_ptr<Testbed> bed_;
};

}  // namespace usbbed

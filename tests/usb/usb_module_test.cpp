// Modules on an emulated USB bus through the object layer: the default sharing server in front of
// a USB module, the fallback from USB to the shared kind when another Module already serves it,
// and from the shared kind back to USB when no server has the module. Runs under
// umockdev-wrapper; the modules are the module simulator behind emulated devices.
#include <gtest/gtest.h>

#include "support/UsbRig.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "sim/module/ModuleSim.h"
#include "support/device/ZmqThreadSanitizer.h"

using namespace Quorvan::Corvantis;

namespace {

constexpr uint32_t kServed = 0xC5B36001;
constexpr uint32_t kUnserved = 0xC5B36002;

uint32_t serialOf(Module& m) {
  SystemClass system;
  system.init(&m, 0);
  uint32_t serial = 0;
  return system.getSerialNumber(&serial) == qErrNone ? serial : 0;
}

class UsbModuleTest : public usbbed::RigTest {
 protected:
  static modsim::ModuleConfig config(uint32_t serial) {
    modsim::ModuleConfig c;
    c.serialNumber = serial;
    return c;
  }
};

}  // namespace

TEST_F(UsbModuleTest, FallbackFromUsbToTheSharedKindAndBack) {
  modsim::ModuleSim served(config(kServed));
  modsim::ModuleSim unserved(config(kUnserved));
  addSimulated(served);
  addSimulated(unserved);

  // The first Module opens the USB module and puts a sharing server in front of it.
  Module owner(2, 0);
  ASSERT_EQ(owner.connect(USB, kServed), qErrNone);
  qEtherConfig ownerConfig;
  ASSERT_EQ(owner.getConfig(&ownerConfig), qErrNone);
  EXPECT_NE(ownerConfig.assignedPort, 0);
  EXPECT_EQ(serialOf(owner), kServed);

  // Without fallback a second Module is turned away by USB (the device is served).
  Module strict(2, 0);
  qEtherConfig noFallback;
  noFallback.fallback = false;
  strict.setConfig(noFallback);
  EXPECT_EQ(strict.connect(USB, kServed), qErrConnection);

  // With fallback it retries as the shared kind and reaches the module through the server.
  Module second(2, 0);
  ASSERT_EQ(second.connect(USB, kServed), qErrNone);
  linkSpec spec{};
  ASSERT_EQ(second.getLinkSpecifier(&spec), qErrNone);
  EXPECT_TRUE(isQETHER(spec.type));
  EXPECT_EQ(spec.ipPort, ownerConfig.assignedPort);
  EXPECT_EQ(serialOf(second), kServed);
  EXPECT_EQ(serialOf(owner), kServed);

  // No server has the other module: the shared kind falls back to USB.
  Module back(2, 0);
  ASSERT_EQ(back.connect(QETHER, kUnserved), qErrNone);
  ASSERT_EQ(back.getLinkSpecifier(&spec), qErrNone);
  EXPECT_EQ(spec.type, uint32_t(USB));
  EXPECT_EQ(serialOf(back), kUnserved);

  // A module on neither: not found, after both attempts.
  Module absent(2, 0);
  EXPECT_EQ(absent.connect(USB, 0xC5B3600F), qErrNotFound);
}

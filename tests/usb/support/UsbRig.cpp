#include "support/UsbRig.h"

#include <sys/socket.h>

#include <cstdio>

#include "corvantis/cvusb_context.h"
#include "sim/module/ModuleSim.h"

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
  int sv[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  modsim::Transports transports;
  transports.streamFd = sv[0];
  EXPECT_EQ(sim.start(transports), qErrNone);
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", sim.state().serialNumber);
  spec.serial = serial;
  spec.moduleFd = sv[1];
  return bed_->add(spec);
}

}  // namespace usbbed

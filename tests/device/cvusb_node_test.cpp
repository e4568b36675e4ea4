// The kernel-node back end of the USB transport: "/dev/corvantis.%08X" played by raw-mode
// pseudo-terminals, the module simulator's and the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "device/common/cvusb.h"
#include "corvantis/qLink.h"
#include "corvantis/qLinkSpec.h"
#include "device/engine/qLinkEngine.h"
#include "corvantis/qUEI.h"
#include "corvantis/qStream.h"
#include "device/common/qUSBStream.h"
#include "sim/module/ModuleSim.h"
#include "support/device/Elapsed.h"
#include "support/device/LinkUei.h"
#include "support/device/PtyPair.h"
#include "support/device/StreamRead.h"
#include "support/device/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::kClockSlackMs;
using testsupport::msSince;

std::string sNodePath(uint32_t serial) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/corvantis.%08X", serial);
  return path;
}

bool sDevWritable() { return access("/dev", W_OK) == 0; }

// A raw-mode pseudo-terminal linked as the node of one serial number; the test plays the
// module on the master side. The link is removed again at the end.
class NodePty {
 public:
  explicit NodePty(uint32_t serial) : path_(sNodePath(serial)) {
    if (!pty_.ok()) return;
    termios tio{};
    if (tcgetattr(pty_.slave(), &tio) != 0) return;
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;
    if (tcsetattr(pty_.slave(), TCSANOW, &tio) != 0) return;
    unlink(path_.c_str());
    linked_ = symlink(pty_.name().c_str(), path_.c_str()) == 0;
  }
  ~NodePty() {
    if (linked_) unlink(path_.c_str());
  }
  bool ok() const { return linked_; }
  testsupport::PtyPair& pty() { return pty_; }

 private:
  testsupport::PtyPair pty_;
  std::string path_;
  bool linked_ = false;
};

// Clears CAP_SYS_ADMIN from the calling thread's effective set, so that an exclusive terminal
// refuses this thread as it refuses any ordinary user.
bool sDropSysAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

cvusb* sDevice(qStream* stream) { return static_cast<qUSBStreamRecord*>(stream->ref)->device; }

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sDevWritable()) GTEST_SKIP() << "needs a writable /dev for the node link";
  }
};

// Through the simulator's node: the stream opens the node, never libusb, and talks to the module.
TEST_F(NodeTest, ExchangesWithTheSimulatedModule) {
  modsim::ModuleConfig config;
  config.serialNumber = 0xC5B3A001;
  config.address = 6;
  modsim::ModuleSim sim(config);
  modsim::Transports transports;
  transports.node = true;
  ASSERT_EQ(sim.start(transports), qErrNone);
  ASSERT_EQ(sim.nodePath(), sNodePath(0xC5B3A001));
  EXPECT_TRUE(cvusb_is_kernel_driver_installed(0xC5B3A001));
  EXPECT_FALSE(cvusb_is_kernel_driver_installed(0xC5B3A0FF));

  qStream* stream = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B3A001, &stream), qErrNone);
  cvusb* device = sDevice(stream);
  EXPECT_EQ(device->mode, CVUSB_MODE_KERNEL);
  EXPECT_STREQ(device->serialText, "C5B3A001");
  EXPECT_TRUE(device->fd.valid());

  for (int round = 0; round < 3; ++round) {
    const uint8_t sync[] = {0xAD, 0x00};
    ASSERT_EQ(qStream_Write(stream, sync, sizeof sync), qErrNone);
    qErr err = qErrNone;
    EXPECT_EQ(testsupport::readBytes(stream, 2, testsupport::kWaitMs, &err), (std::vector<uint8_t>{6, 0}));
    EXPECT_EQ(err, qErrNone);
  }
  EXPECT_TRUE(sim.waitFor([](const modsim::Counters& c) { return c.syncRequests >= 3; }, testsupport::kWaitMs));
  EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
  sim.stop();
  EXPECT_FALSE(cvusb_is_kernel_driver_installed(0xC5B3A001));
}

// The module's serial number through the link (system entity option 9), or 0.
uint32_t sGetSerialNumber(uint32_t id, uint8_t address) {
  uint32_t serial = 0;
  return testsupport::linkGetSystemInt(id, address, 9, &serial, 5000) ? serial : 0;
}

// A USB link through the node: synchronised on creation, a UEI exchange, a reset that opens the
// node again, and the close.
TEST_F(NodeTest, LinkOverTheNode) {
  modsim::ModuleConfig config;
  config.serialNumber = 0xC5B3A006;
  config.address = 8;
  modsim::ModuleSim sim(config);
  modsim::Transports transports;
  transports.node = true;
  ASSERT_EQ(sim.start(transports), qErrNone);

  uint32_t id = qLink_CreateUSB(0xC5B3A006);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_EQ(sGetLink(id)->syncByte.load(), 8);
  EXPECT_EQ(sGetSerialNumber(id, 8), 0xC5B3A006u);

  EXPECT_EQ(qLink_Reset(id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_EQ(sGetSerialNumber(id, 8), 0xC5B3A006u);
  EXPECT_EQ(qLink_Destroy(&id), qErrNone);
  EXPECT_TRUE(sim.waitFor([](const modsim::Counters& c) { return c.lastRoute == 0; }, testsupport::kWaitMs));
  sim.stop();

  // Without the node and without a module on USB there is nothing to open.
  EXPECT_EQ(qLink_CreateUSB(0xC5B3A006), 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(0xC5B3A006, USB), nullptr);
}

// The simulator hangs up its side: reads report qErrIO at once instead of spinning on
// "not ready".
TEST_F(NodeTest, HangUpIsAnError) {
  modsim::ModuleConfig config;
  config.serialNumber = 0xC5B3A002;
  modsim::ModuleSim sim(config);
  modsim::Transports transports;
  transports.node = true;
  ASSERT_EQ(sim.start(transports), qErrNone);
  qStream* stream = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B3A002, &stream), qErrNone);
  sim.closeConnection();
  uint8_t byte;
  qErr err = qErrNotReady;
  for (int i = 0; i < 5 && err == qErrNotReady; ++i) err = qStream_Read(stream, &byte, 1);
  EXPECT_EQ(err, qErrIO);
  EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}

// Every byte value passes unchanged both ways; a read with nothing to read waits about a
// second, then reports qErrNotReady.
TEST_F(NodeTest, BytesPassUnchanged) {
  NodePty node(0xC5B3A003);
  ASSERT_TRUE(node.ok());
  qStream* stream = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B3A003, &stream), qErrNone);

  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(qStream_Write(stream, all.data(), all.size()), qErrNone);
  EXPECT_EQ(node.pty().receive(all.size()), all);

  ASSERT_TRUE(node.pty().send(all));
  std::vector<uint8_t> got(all.size());
  ASSERT_EQ(qStream_Read(stream, got.data(), got.size()), qErrNone);
  EXPECT_EQ(got, all);

  uint8_t byte = 0x55;
  auto start = Clock::now();
  EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
  EXPECT_GE(msSince(start), long(kCvusbReadTimeoutMs) - kClockSlackMs);  // waited its time-out
  EXPECT_EQ(byte, 0x55);

  const uint8_t one = 0xC3;
  EXPECT_EQ(qStream_Write(stream, &one, 1), qErrNone);  // the one-byte put
  EXPECT_EQ(node.pty().receive(1), std::vector<uint8_t>{0xC3});
  EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
  EXPECT_EQ(stream, nullptr);
}

// A node whose far end never reads takes nothing once its buffer is full: the write ends with
// qErrIO after the stall bound instead of blocking, and the node works again once it is read.
TEST_F(NodeTest, WriteToANodeThatTakesNothingEnds) {
  NodePty node(0xC5B3A007);
  ASSERT_TRUE(node.ok());
  cvusb* device = cvusb_create_usb(CVUSB_MODE_KERNEL);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(cvusb_open_corvantis_device(device, "C5B3A007"), qErrNone);
  std::vector<uint8_t> flood(4u << 20, 0x5A);
  EXPECT_EQ(cvusb_write_to_device(device, flood.data(), flood.size()), qErrIO);
  node.pty().drain();
  const uint8_t data[] = {7, 8, 9};
  EXPECT_EQ(cvusb_write_to_device(device, data, sizeof data), qErrNone);
  EXPECT_EQ(cvusb_destroy(&device), qErrNone);
}

// An exclusive node refuses a second opener: qErrBusy.
TEST_F(NodeTest, BusyNode) {
  NodePty node(0xC5B3A004);
  ASSERT_TRUE(node.ok());
  ASSERT_EQ(ioctl(node.pty().slave(), TIOCEXCL), 0);
  qErr result = qErrNone;
  bool dropped = true;
  std::thread opener([&] {
    if (geteuid() == 0) dropped = sDropSysAdmin();
    qStream* stream = nullptr;
    result = qStream_CreateUSB(0xC5B3A004, &stream);
    if (stream != nullptr) qStream_Destroy(&stream);
  });
  opener.join();
  if (!dropped) GTEST_SKIP() << "cannot drop CAP_SYS_ADMIN here";
  EXPECT_EQ(result, qErrBusy);
  ioctl(node.pty().slave(), TIOCNXCL);
}

// The device layer directly: states, closing twice, a node that is not a device.
TEST_F(NodeTest, DeviceLayer) {
  NodePty node(0xC5B3A005);
  ASSERT_TRUE(node.ok());
  cvusb* device = cvusb_create_usb(CVUSB_MODE_KERNEL);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->state.load(), CVUSB_CREATED);
  uint8_t byte;
  EXPECT_EQ(cvusb_get_from_device(device, &byte), qErrMode);  // not open
  EXPECT_EQ(cvusb_open_corvantis_device(device, "C5B3A0FF"), qErrIO);  // no such node
  EXPECT_EQ(cvusb_open_corvantis_device(device, "C5B3A005"), qErrNone);
  EXPECT_EQ(device->state.load(), CVUSB_CREATED);
  EXPECT_EQ(cvusb_open_corvantis_device(device, "C5B3A005"), qErrBusy);  // already open
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(cvusb_write_to_device(device, data, sizeof data), qErrNone);
  EXPECT_EQ(node.pty().receive(3), std::vector<uint8_t>(data, data + 3));
  EXPECT_EQ(cvusb_close_corvantis_device(device), qErrNone);
  EXPECT_EQ(device->state.load(), CVUSB_CLOSED);
  EXPECT_FALSE(device->fd.valid());
  EXPECT_EQ(cvusb_close_corvantis_device(device), qErrNone);
  EXPECT_EQ(cvusb_write_to_device(device, data, sizeof data), qErrMode);
  EXPECT_EQ(cvusb_destroy(&device), qErrNone);
  EXPECT_EQ(device, nullptr);

  // A record destroyed while open closes its node.
  device = cvusb_create_usb(CVUSB_MODE_KERNEL);
  ASSERT_EQ(cvusb_open_corvantis_device(device, "C5B3A005"), qErrNone);
  int fd = device->fd.get();
  EXPECT_EQ(cvusb_destroy(&device), qErrNone);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace

// The libusb back end of the USB transport and qStream_CreateUSB, against emulated modules.
#include <gtest/gtest.h>


#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "device/common/cvusb.h"
#include "corvantis/cvusb_context.h"
#include "corvantis/qStream.h"
#include "device/common/qUSBStream.h"
#include "sim/module/ModuleSim.h"
#include "support/UsbRig.h"
#include "support/device/Elapsed.h"
#include "support/device/StreamRead.h"
#include "support/UsbTestbed.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::kClockSlackMs;
using testsupport::msSince;

struct DeviceDeleter {
  void operator()(cvusb* d) const noexcept { cvusb_destroy(&d); }
};
using DevicePtr = std::unique_ptr<cvusb, DeviceDeleter>;

struct StreamDeleter {
  void operator()(qStream* s) const noexcept { qStream_Destroy(&s); }
};
using StreamPtr = std::unique_ptr<qStream, StreamDeleter>;

class UsbTest : public usbbed::RigTest {
 protected:
  usbbed::Device& add(const std::string& serial, uint16_t maxPacket = 64) {
    usbbed::DeviceSpec spec;
    spec.serial = serial;
    spec.maxPacket = maxPacket;
    return bed_->add(spec);
  }

  // An opened libusb record for the serial text; fails the test when it does not open.
  DevicePtr open(const char* serial) {
    DevicePtr device(cvusb_create_usb(CVUSB_MODE_LIBUSB));
    EXPECT_NE(device, nullptr);
    if (device) {
      EXPECT_EQ(cvusb_open_corvantis_device(device.get(), serial), qErrNone);
    }
    return device;
  }
};

// Which devices are modules, and what opening them by serial number gives.
TEST_F(UsbTest, IdentificationAndOpenResults) {
  struct Case {
    const char* name;
    usbbed::DeviceSpec spec;
    uint32_t serialNumber;
    qErr expected;
  };
  auto spec = [](const char* serial) {
    usbbed::DeviceSpec s;
    s.serial = serial;
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"module", spec("C5B30001"), 0xC5B30001, qErrNone});
  auto highProduct = spec("C5B30002");
  highProduct.productId = 0x8001;
  cases.push_back({"product id bit 15", highProduct, 0xC5B30002, qErrNotFound});
  auto otherVendor = spec("C5B30003");
  otherVendor.vendorId = 0x1D6C;
  cases.push_back({"other vendor", otherVendor, 0xC5B30003, qErrNotFound});
  cases.push_back({"lower-case serial string", spec("c5b3000a"), 0xC5B3000A, qErrNotFound});
  cases.push_back({"nine characters", spec("C5B300050"), 0xC5B30005, qErrNotFound});
  auto hid = spec("C5B30006");
  hid.interfaceClass = 0x03;
  cases.push_back({"no vendor interface", hid, 0xC5B30006, qErrConfiguration});
  auto subclass = spec("C5B30007");
  subclass.interfaceSubClass = 0x89;
  cases.push_back({"other subclass", subclass, 0xC5B30007, qErrConfiguration});
  auto noIn = spec("C5B30008");
  noIn.inEndpoint = false;
  cases.push_back({"no IN endpoint", noIn, 0xC5B30008, qErrConfiguration});
  auto noOut = spec("C5B30009");
  noOut.outEndpoint = false;
  cases.push_back({"no OUT endpoint", noOut, 0xC5B30009, qErrConfiguration});
  auto zeroPacket = spec("C5B3000B");
  zeroPacket.maxPacket = 0;
  cases.push_back({"zero packet size", zeroPacket, 0xC5B3000B, qErrConfiguration});
  auto second = spec("C5B3000C");
  second.interfaceNumber = 1;
  cases.push_back({"vendor interface second", second, 0xC5B3000C, qErrNone});
  cases.push_back({"not attached", spec("C5B3000D"), 0xC5B300FF, qErrNotFound});

  std::vector<usbbed::Device*> devices;
  for (auto& c : cases) devices.push_back(&bed_->add(c.spec));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    qStream* stream = reinterpret_cast<qStream*>(0x1);
    EXPECT_EQ(qStream_CreateUSB(cases[i].serialNumber, &stream), cases[i].expected);
    if (cases[i].expected != qErrNone) {
      EXPECT_EQ(stream, nullptr);
      EXPECT_EQ(devices[i]->counters().claims, 0u);
      continue;
    }
    ASSERT_NE(stream, nullptr);
    const uint8_t sync[] = {0xAD, 0x00};
    EXPECT_EQ(qStream_Write(stream, sync, sizeof sync), qErrNone);
    uint8_t answer[2] = {};
    EXPECT_EQ(qStream_Read(stream, answer, sizeof answer), qErrNone);
    EXPECT_EQ(answer[0], 2);
    EXPECT_EQ(answer[1], 0);
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
    EXPECT_EQ(devices[i]->counters().releases, 1u);
  }
}

TEST_F(UsbTest, CreateStreamArguments) {
  add("C5B30010");
  qStream* stream = reinterpret_cast<qStream*>(0x1);
  EXPECT_EQ(qStream_CreateUSB(0, &stream), qErrParam);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(qStream_CreateUSB(0xC5B30010, nullptr), qErrParam);
  EXPECT_EQ(cvusb_destroy(nullptr), qErrParam);
  cvusb* none = nullptr;
  EXPECT_EQ(cvusb_destroy(&none), qErrParam);
  EXPECT_EQ(cvusb_create_usb(7), nullptr);
}

// Claim failures: the record ends closed and the handle is given back.
TEST_F(UsbTest, ClaimFailures) {
  struct Case {
    int errnoValue;
    qErr expected;
  } const cases[] = {{EBUSY, qErrBusy}, {ENODEV, qErrBusy}, {EINVAL, qErrUnknown}};
  usbbed::Device& module = add("C5B30011");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnoValue);
    usbbed::Faults faults;
    faults.claimErrno = c.errnoValue;
    module.setFaults(faults);
    DevicePtr device(cvusb_create_usb(CVUSB_MODE_LIBUSB));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(cvusb_open_corvantis_device(device.get(), "C5B30011"), c.expected);
    EXPECT_EQ(device->state.load(), CVUSB_CLOSED);
    EXPECT_EQ(device->handle, nullptr);
    uint8_t byte;
    EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrConnection);
  }
  module.setFaults({});
  DevicePtr device = open("C5B30011");
  EXPECT_EQ(device->state.load(), CVUSB_READY);
}

// Writes go out in transfers of the OUT packet size, never of exactly 512 bytes.
TEST_F(UsbTest, WriteChunking) {
  struct Case {
    const char* serial;
    uint16_t maxPacket;
    size_t length;
    std::vector<size_t> transfers;
  };
  std::vector<Case> cases = {
      {"C5B30020", 512, 1000, {511, 489}},
      {"C5B30021", 512, 512, {511, 1}},
      {"C5B30022", 64, 1000, {}},
      {"C5B30023", 64, 64, {64}},
      {"C5B30024", 1024, 1000, {1000}},
      {"C5B30026", 1024, 512, {511, 1}},
      {"C5B30025", 64, 1, {1}},
  };
  cases[2].transfers.assign(15, 64);
  cases[2].transfers.push_back(40);
  std::vector<usbbed::Device*> modules;
  for (auto& c : cases) {
    usbbed::DeviceSpec spec;
    spec.serial = c.serial;
    spec.maxPacket = c.maxPacket;
    spec.module = [](const uint8_t*, size_t, std::vector<uint8_t>&) {};
    modules.push_back(&bed_->add(spec));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].serial);
    DevicePtr device = open(cases[i].serial);
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> data(cases[i].length);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7);
    EXPECT_EQ(cvusb_write_to_device(device.get(), data.data(), data.size()), qErrNone);
    usbbed::Counters counters = modules[i]->counters();
    EXPECT_EQ(counters.outTransfers, cases[i].transfers);
    EXPECT_EQ(counters.outBytes, data);
  }
}

TEST_F(UsbTest, WriteStallsAndFailures) {
  usbbed::DeviceSpec spec;
  spec.serial = "C5B30030";
  spec.module = [](const uint8_t*, size_t, std::vector<uint8_t>&) {};
  usbbed::Device& module = bed_->add(spec);
  DevicePtr device = open("C5B30030");
  ASSERT_NE(device, nullptr);
  const std::vector<uint8_t> data(100, 0x5A);

  // A stall clears the halt on the OUT endpoint and the chunk goes again.
  usbbed::Faults faults;
  faults.stallOut = 1;
  module.setFaults(faults);
  EXPECT_EQ(cvusb_write_to_device(device.get(), data.data(), data.size()), qErrNone);
  EXPECT_EQ(module.counters().clearedHalts, std::vector<uint8_t>{0x02});
  EXPECT_EQ(module.counters().outBytes, data);

  // A halt that cannot be cleared makes the call an I/O error (counted by the tolerance).
  faults = {};
  faults.stallOut = 1;
  faults.clearHaltFails = true;
  module.setFaults(faults);
  EXPECT_EQ(cvusb_write_to_device(device.get(), data.data(), data.size()), qErrNone);
  EXPECT_EQ(device->errorCount.load(), 1);

  // Ten failed transfers give up: bytes unsent, qErrWrite, and the error run ends.
  faults = {};
  faults.errorOut = 10;
  module.setFaults(faults);
  size_t before = module.counters().outBytes.size();
  EXPECT_EQ(cvusb_write_to_device(device.get(), data.data(), 64), qErrWrite);
  EXPECT_EQ(module.counters().outBytes.size(), before);
  EXPECT_EQ(device->errorCount.load(), 0);

  // Nine failures, then the transfer goes through.
  faults.errorOut = 9;
  module.setFaults(faults);
  EXPECT_EQ(cvusb_write_to_device(device.get(), data.data(), 64), qErrNone);
  EXPECT_EQ(module.counters().outBytes.size(), before + 64);
}

// A transfer that times out after part of its bytes went out: those bytes are not sent twice.
TEST_F(UsbTest, PartialWriteIsNotRepeated) {
  usbbed::DeviceSpec spec;
  spec.serial = "C5B30031";
  spec.module = [](const uint8_t*, size_t, std::vector<uint8_t>&) {};
  usbbed::Device& module = bed_->add(spec);
  DevicePtr device = open("C5B30031");
  ASSERT_NE(device, nullptr);
  usbbed::Faults faults;
  faults.partialOut = 10;
  module.setFaults(faults);
  std::vector<uint8_t> data(150);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k);
  EXPECT_EQ(cvusb_write_to_device(device.get(), data.data(), data.size()), qErrNone);
  usbbed::Counters counters = module.counters();
  EXPECT_EQ(counters.outBytes, data);
  EXPECT_EQ(counters.outTransfers, (std::vector<size_t>{10, 64, 64, 12}));
}

TEST_F(UsbTest, ReadsAreBuffered) {
  usbbed::Device& module = add("C5B30040");
  DevicePtr device = open("C5B30040");
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> sent(300);
  for (size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<uint8_t>(255 - k);
  module.send(sent);
  std::vector<uint8_t> got;
  for (int i = 0; i < 400 && got.size() < sent.size(); ++i) {
    uint8_t byte = 0;
    qErr err = cvusb_get_from_device(device.get(), &byte);
    if (err == qErrNone) got.push_back(byte);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(module.counters().inSubmits, 1u);  // one IN transfer served all 300 bytes
}

// Nothing to read: the IN transfer's time-out is the wait, then qErrNotReady.
TEST_F(UsbTest, ReadWaitsForTheTransferTimeout) {
  usbbed::Device& module = add("C5B30041");
  DevicePtr device = open("C5B30041");
  ASSERT_NE(device, nullptr);
  uint8_t byte = 0x77;
  auto start = Clock::now();
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady);
  EXPECT_GE(msSince(start), long(kCvusbReadTimeoutMs) - kClockSlackMs);
  EXPECT_EQ(byte, 0x77);
  EXPECT_EQ(module.counters().inDiscards, 1u);
  EXPECT_EQ(device->state.load(), CVUSB_READY);
}

// An interrupt ends a read that waits for a silent module before the read's own time-out, and
// one that comes while no read waits makes the next read return at once; bytes are kept.
TEST_F(UsbTest, InterruptEndsAWaitingRead) {
  usbbed::Device& module = add("C5B30044");
  usbbed::Device& other = add("C5B30045");
  DevicePtr device = open("C5B30044");
  ASSERT_NE(device, nullptr);
  uint8_t byte = 0x77;

  auto start = Clock::now();
  std::thread interrupter([&] {
    EXPECT_TRUE(module.waitFor([](const usbbed::Counters& c) { return c.inSubmits == 1; }, 5000));
    cvusb_interrupt_read(device.get());
  });
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady);
  EXPECT_LT(msSince(start), long(kCvusbReadTimeoutMs));
  interrupter.join();
  EXPECT_EQ(byte, 0x77);
  EXPECT_EQ(module.counters().inDiscards, 1u);
  EXPECT_EQ(device->state.load(), CVUSB_READY);

  // No read waits: the next one returns without a transfer, the one after reads on.
  module.send({0x42});
  cvusb_interrupt_read(device.get());
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady);
  EXPECT_EQ(module.counters().inSubmits, 1u);
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNone);
  EXPECT_EQ(byte, 0x42);

  // The same through a USB stream; null records and streams are ignored.
  qStream* raw = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B30045, &raw), qErrNone);
  StreamPtr stream(raw);
  other.send({0x43});
  qStream_Interrupt(stream.get());
  EXPECT_EQ(qStream_Read(stream.get(), &byte, 1), qErrNotReady);
  EXPECT_EQ(other.counters().inSubmits, 0u);
  EXPECT_EQ(qStream_Read(stream.get(), &byte, 1), qErrNone);
  EXPECT_EQ(byte, 0x43);
  cvusb_interrupt_read(nullptr);
  qStream_Interrupt(nullptr);
}

TEST_F(UsbTest, ReadStall) {
  usbbed::Device& module = add("C5B30042");
  DevicePtr device = open("C5B30042");
  ASSERT_NE(device, nullptr);
  usbbed::Faults faults;
  faults.stallIn = 1;
  module.setFaults(faults);
  uint8_t byte = 0;
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady);
  EXPECT_EQ(module.counters().clearedHalts, std::vector<uint8_t>{0x81});
  module.send({0x42});
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNone);
  EXPECT_EQ(byte, 0x42);
}

// A module that stalls every IN transfer is not polled in a tight loop.
TEST_F(UsbTest, RepeatedStallsArePaced) {
  usbbed::Device& module = add("C5B30043");
  DevicePtr device = open("C5B30043");
  ASSERT_NE(device, nullptr);
  usbbed::Faults faults;
  faults.stallIn = 3;
  module.setFaults(faults);
  uint8_t byte = 0;
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady);
  EXPECT_GE(msSince(start), 2 * static_cast<long>(kCvusbEmptyReadPauseMs) - 10);
  EXPECT_EQ(module.counters().inSubmits, 3u);
  module.send({0x01});
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNone);
}

// Four I/O errors in a row pass; the fifth fails the device until it is reopened.
TEST_F(UsbTest, ErrorTolerance) {
  usbbed::Device& module = add("C5B30050");
  DevicePtr device = open("C5B30050");
  ASSERT_NE(device, nullptr);

  // Runs shorter than five are ended by any other result.
  usbbed::Faults faults;
  faults.errorIn = 4;
  module.setFaults(faults);
  uint8_t byte = 0x33;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady) << i;
    EXPECT_EQ(byte, 0x33);  // no byte is handed out for a tolerated error
    EXPECT_EQ(device->errorCount.load(), i + 1);
  }
  module.send({0x10});
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNone);
  EXPECT_EQ(device->errorCount.load(), 0);

  faults.errorIn = 5;
  module.setFaults(faults);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady);
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrIO);
  EXPECT_EQ(device->state.load(), CVUSB_FAILED);

  // Failed: every read and write reports qErrIO at once, without touching the bus.
  size_t submits = module.counters().inSubmits;
  size_t transfers = module.counters().outTransfers.size();
  const uint8_t data[] = {1, 2, 3};
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(cvusb_get_from_device(device.get(), &byte), qErrIO);
    ASSERT_EQ(cvusb_write_to_device(device.get(), data, sizeof data), qErrIO);
  }
  EXPECT_EQ(module.counters().inSubmits, submits);
  EXPECT_EQ(module.counters().outTransfers.size(), transfers);

  // Reopening recovers.
  EXPECT_EQ(cvusb_close_corvantis_device(device.get()), qErrNone);
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrConnection);
  EXPECT_EQ(cvusb_write_to_device(device.get(), data, sizeof data), qErrConnection);
  EXPECT_EQ(cvusb_close_corvantis_device(device.get()), qErrMode);
  EXPECT_EQ(cvusb_open_corvantis_device(device.get(), "C5B30050"), qErrNone);
  EXPECT_EQ(device->state.load(), CVUSB_READY);
  module.send({0x11});
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNone);
  EXPECT_EQ(byte, 0x11);
}

TEST_F(UsbTest, WritesCountTowardsTheTolerance) {
  usbbed::Device& module = add("C5B30051");
  DevicePtr device = open("C5B30051");
  ASSERT_NE(device, nullptr);
  usbbed::Faults faults;
  faults.stallOut = 1;
  faults.clearHaltFails = true;  // the call ends as an I/O error although the byte went out
  const uint8_t data[] = {1};
  for (int i = 0; i < 4; ++i) {
    module.setFaults(faults);
    EXPECT_EQ(cvusb_write_to_device(device.get(), data, 1), qErrNone);
  }
  module.setFaults(faults);
  EXPECT_EQ(cvusb_write_to_device(device.get(), data, 1), qErrIO);
  EXPECT_EQ(device->state.load(), CVUSB_FAILED);
  uint8_t byte;
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrIO);
}

// A record that is made but not opened reports "not ready" without spinning.
TEST_F(UsbTest, UnopenedRecord) {
  DevicePtr device(cvusb_create_usb(CVUSB_MODE_LIBUSB));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->state.load(), CVUSB_CREATED);
  uint8_t byte;
  const uint8_t data[] = {1};
  EXPECT_EQ(cvusb_write_to_device(device.get(), data, 1), qErrNotReady);
  EXPECT_EQ(cvusb_get_from_device(device.get(), &byte), qErrNotReady);
  EXPECT_EQ(cvusb_close_corvantis_device(device.get()), qErrMode);
  DevicePtr kernel(cvusb_create_usb(CVUSB_MODE_KERNEL));
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(cvusb_get_from_device(kernel.get(), &byte), qErrMode);
  EXPECT_EQ(cvusb_write_to_device(kernel.get(), data, 1), qErrMode);
  EXPECT_EQ(cvusb_close_corvantis_device(kernel.get()), qErrNone);
}

// Ending the shared context while a module is open: the open stream keeps working, the next
// user gets a new context, and the old one ends when the stream closes.
TEST_F(UsbTest, ContextExitAndRecreation) {
  usbbed::Device& first = add("C5B30060");
  usbbed::Device& second = add("C5B30061");
  qStream* raw = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B30060, &raw), qErrNone);
  StreamPtr stream(raw);
  libusb_context* old = Corvantis_libusb_context();
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(Corvantis_libusb_context(), old);

  Corvantis_libusb_exit();
  Corvantis_libusb_exit();  // nothing current: no effect
  libusb_context* fresh = Corvantis_libusb_context();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);

  const uint8_t sync[] = {0xAD, 0x00};
  ASSERT_EQ(qStream_Write(stream.get(), sync, sizeof sync), qErrNone);
  uint8_t answer[2] = {};
  EXPECT_EQ(qStream_Read(stream.get(), answer, sizeof answer), qErrNone);
  EXPECT_EQ(answer[0], 2);

  raw = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B30061, &raw), qErrNone);
  StreamPtr other(raw);
  stream.reset();  // the old context ends here
  EXPECT_EQ(first.counters().releases, 1u);
  ASSERT_EQ(qStream_Write(other.get(), sync, sizeof sync), qErrNone);
  EXPECT_EQ(qStream_Read(other.get(), answer, sizeof answer), qErrNone);
  other.reset();
  EXPECT_EQ(second.counters().releases, 1u);

  Corvantis_libusb_init();
  EXPECT_NE(Corvantis_libusb_context(), nullptr);
}

// A module that left the bus and came back opens again, as often as before it went: every open
// is a new file, whatever the bus kept of the files closed earlier.
TEST_F(UsbTest, ReopensAfterTheModuleCameBack) {
  usbbed::Device& device = add("C5B30070");
  const uint8_t sync[] = {0xAD, 0x00};
  auto roundTrip = [&](cvusb* d) {
    ASSERT_EQ(cvusb_write_to_device(d, sync, sizeof sync), qErrNone);
    uint8_t byte = 0;
    ASSERT_EQ(cvusb_get_from_device(d, &byte), qErrNone);
    EXPECT_EQ(byte, 2);
  };
  for (int i = 0; i < 4; ++i) {
    DevicePtr d = open("C5B30070");
    ASSERT_TRUE(d);
    roundTrip(d.get());
  }
  device.unplug(20);
  device.settle();
  Corvantis_libusb_exit();  // a fresh context lists the device that came back
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    DevicePtr d = open("C5B30070");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->state.load(), uint32_t(CVUSB_READY));
    roundTrip(d.get());
  }
}

// One thread reads while another writes, as the link engine's two threads do.
TEST_F(UsbTest, ConcurrentReaderAndWriter) {
  add("C5B30070");
  qStream* raw = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B30070, &raw), qErrNone);
  StreamPtr stream(raw);

  constexpr int kPackets = 200;
  std::vector<uint8_t> expected;
  for (int i = 0; i < kPackets; ++i) {
    uint8_t packet[] = {0x02, 0x03, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5A};
    expected.insert(expected.end(), packet, packet + sizeof packet);
  }
  std::thread writer([&] {
    for (int i = 0; i < kPackets; ++i)
      EXPECT_EQ(qStream_Write(stream.get(), &expected[i * 5], 5), qErrNone);
  });
  std::vector<uint8_t> got = testsupport::readBytes(stream.get(), expected.size(), 20000);
  writer.join();
  EXPECT_EQ(got, expected);
}

// The module simulator behind an emulated USB device: sync answers and a UEI query come back.
TEST_F(UsbTest, SimulatedModule) {
  modsim::ModuleConfig config;
  config.serialNumber = 0xC5B30080;
  config.address = 4;
  config.model = 0x13;
  modsim::ModuleSim sim(config);
  usbbed::DeviceSpec spec;
  spec.productId = 0x0013;
  addSimulated(sim, spec);

  qStream* raw = nullptr;
  ASSERT_EQ(qStream_CreateUSB(0xC5B30080, &raw), qErrNone);
  StreamPtr stream(raw);
  auto readBytes = [&](size_t n) { return testsupport::readBytes(stream.get(), n, 5000); };
  const uint8_t sync[] = {0xAD, 0x00};
  ASSERT_EQ(qStream_Write(stream.get(), sync, sizeof sync), qErrNone);
  EXPECT_EQ(readBytes(2), (std::vector<uint8_t>{4, 0}));
  const uint8_t modelQuery[] = {0x04, 0x03, 0x03, 0x48, 0x20};
  ASSERT_EQ(qStream_Write(stream.get(), modelQuery, sizeof modelQuery), qErrNone);
  std::vector<uint8_t> answer = readBytes(6);
  ASSERT_EQ(answer.size(), 6u);
  EXPECT_EQ(answer[0], 4);
  EXPECT_EQ(answer[1], 4);
  EXPECT_EQ(answer[2], 3);
  EXPECT_EQ(answer[5], 0x13);
  stream.reset();
  sim.stop();
}

}  // namespace

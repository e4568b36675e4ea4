// USB links of the link engine against emulated modules: the module simulator behind an
// emulated device, and the testbed's own echo module for faults.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "device/common/cvusb.h"
#include "corvantis/cvusb_context.h"
#include "corvantis/qLink.h"
#include "corvantis/qLinkSpec.h"
#include "device/engine/qLinkEngine.h"
#include "corvantis/qPacket.h"
#include "corvantis/qUEI.h"
#include "corvantis/qTrace.h"
#include "sim/module/ModuleSim.h"
#include "support/UsbRig.h"
#include "support/UsbTestbed.h"
#include "support/device/LinkUei.h"
#include "support/device/WaitUntil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kOptSerialNumber = 9;

// The module's serial number through the link, or 0 when no answer came.
uint32_t sGetSerialNumber(uint32_t id, uint8_t address) {
  uint32_t serial = 0;
  return testsupport::linkGetSystemInt(id, address, kOptSerialNumber, &serial, 5000) ? serial : 0;
}

// Counts the failed reads the link traces.
std::atomic<int> gFailedReads{0};
std::atomic<uint32_t> gTracedLink{0};
void sCountFailedReads(const char* line) {
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, " sInPipeProcess(%u) IO_ERROR", gTracedLink.load());
  if (std::strstr(line, wanted) != nullptr) ++gFailedReads;
}

bool sEndsWith(const Bytes& bytes, const Bytes& tail) {
  return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

class UsbLinkTest : public usbbed::RigTest {
 protected:
  void SetUp() override {
    RigTest::SetUp();
    links_ = sLinkCount();
  }
  void TearDown() override {
    if (bed_) {
      EXPECT_EQ(sLinkCount(), links_);
    }
    RigTest::TearDown();
  }

  usbbed::Device& add(const char* serial, usbbed::ModuleFn module = {}) {
    usbbed::DeviceSpec spec;
    spec.serial = serial;
    if (module) spec.module = std::move(module);
    return bed_->add(spec);
  }

  size_t links_ = 0;
};

// Open (synchronised), a UEI exchange, a second holder, a reset that re-opens the device, and
// the last holder's close. (That neither the synchronisation nor the close waits for the
// time-out of a read waiting for the silent module shows in the wall time of
// usb_discovery_command_bench, whose -D opens and closes a link to each of 8 modules.)
TEST_F(UsbLinkTest, OpenExchangeResetClose) {
  modsim::ModuleConfig config;
  config.serialNumber = 0xC5B35001;
  config.address = 4;
  modsim::ModuleSim sim(config);
  usbbed::Device& device = addSimulated(sim);

  uint32_t id = qLink_CreateUSB(0xC5B35001);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_EQ(sGetLink(id)->syncByte.load(), 4);
  EXPECT_GE(sim.counters().syncRequests, 2u);
  EXPECT_EQ(sim.counters().lastRoute, 1);
  EXPECT_EQ(sGetSerialNumber(id, 4), 0xC5B35001u);

  uint32_t second = qLink_CreateUSB(0xC5B35001);
  EXPECT_EQ(second, id);
  EXPECT_EQ(device.counters().claims, 1u);

  // A sharing server on the device link turns further openers away.
  qServer* standIn = reinterpret_cast<qServer*>(&device);  // never used through
  auto keep = [](qServer** server) {
    *server = nullptr;
    return qErrNone;
  };
  EXPECT_EQ(qLink_AttachServer(id, standIn, keep), qErrNone);
  EXPECT_EQ(qLink_CreateUSB(0xC5B35001), 0u);
  EXPECT_EQ(qLink_DetachServer(id, standIn), qErrNone);

  // Reset: the device is closed and opened again, the link runs on the new stream.
  EXPECT_EQ(qLink_Reset(id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  usbbed::Counters counters = device.counters();
  EXPECT_EQ(counters.claims, 2u);
  EXPECT_EQ(counters.releases, 1u);
  EXPECT_EQ(sGetSerialNumber(id, 4), 0xC5B35001u);

  EXPECT_EQ(qLink_Destroy(&second), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_EQ(device.counters().releases, 1u);
  const uint32_t last = id;
  EXPECT_EQ(qLink_Destroy(&id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(last), LINK_NO_STREAM);  // the last holder's close frees the link
  counters = device.counters();
  EXPECT_EQ(counters.releases, 2u);
  EXPECT_TRUE(sEndsWith(counters.outBytes, {0xAF, 0x01, 0x00}));  // route off went out first
  sim.stop();
}

// Creation failures give 0, leave no entry and give the device back.
TEST_F(UsbLinkTest, CreationFailures) {
  usbbed::Device& silent = add("C5B35101", [](const uint8_t*, size_t, Bytes&) {});
  usbbed::Device& busy = add("C5B35102");
  usbbed::Faults faults;
  faults.claimErrno = EBUSY;
  busy.setFaults(faults);

  EXPECT_EQ(qLink_CreateUSB(0xC5B351FF), 0u);  // not attached
  EXPECT_EQ(qLink_CreateUSB(0xC5B35102), 0u);  // interface busy
  EXPECT_EQ(busy.counters().claims, 1u);

  auto start = Clock::now();
  EXPECT_EQ(qLink_CreateUSB(0xC5B35101), 0u);  // never answers synchronisation
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(waited.count(), qlink::kSyncWaitMs);  // waited its whole bound
  usbbed::Counters counters = silent.counters();
  EXPECT_EQ(counters.releases, 1u);
  size_t syncs = 0;
  for (size_t i = 0; i + 1 < counters.outBytes.size(); ++i)
    if (counters.outBytes[i] == 0xAD && counters.outBytes[i + 1] == 0x00) ++syncs, ++i;
  EXPECT_GE(syncs, 6u);
  // Bursts at a bounded rate: at most one per kSyncRepeat while the module is silent.
  EXPECT_LE(syncs, size_t(kLinkSyncBurst) * size_t(waited / qlink::kSyncRepeat + 2));
  EXPECT_EQ(sLookupEntryByIdentifier(0xC5B35101, USB), nullptr);
}

// A device that fails is reported as an I/O error and left alone (no traffic on the bus);
// a reset opens it again and the link works.
TEST_F(UsbLinkTest, FailedDeviceIsReportedAndResetRecovers) {
  usbbed::Device& device = add("C5B35201");
  uint32_t id = qLink_CreateUSB(0xC5B35201);
  ASSERT_NE(id, 0u);

  usbbed::Faults faults;
  faults.errorIn = 1000;
  device.setFaults(faults);
  ASSERT_TRUE(testsupport::waitUntil([id] { return qLink_GetStatus(id) == LINK_IO_ERROR; }));
  // The link keeps reading (each failed read is traced) without a single transfer on the bus.
  size_t submits = device.counters().inSubmits;
  gFailedReads = 0;
  gTracedLink = id;
  qTrace_SetSink(sCountFailedReads);
  qCorvantisDebuggingLevel = kTraceLink;
  qCorvantisDebuggingEnable = 1;
  const bool traced = testsupport::waitUntil([] { return gFailedReads >= 3; });
  qCorvantisDebuggingEnable = 0;
  qTrace_SetSink(nullptr);
  EXPECT_TRUE(traced);
  EXPECT_EQ(device.counters().inSubmits, submits);  // the failed device is not polled
  EXPECT_EQ(qLink_GetStatus(id), LINK_IO_ERROR);

  device.setFaults({});
  ASSERT_EQ(qLink_Reset(id), qErrNone);
  EXPECT_EQ(device.counters().claims, 2u);
  const Bytes echo = {0x02, 0x03, 0x11, 0x22, 0x33};
  qPacket* packet = qPacket_CreateWithData(echo[0], echo[1], echo.data() + 2);
  ASSERT_EQ(qLink_PutPacket(id, packet), qErrNone);
  qPacket_Destroy(&packet);
  qPacket* answer = qLink_AwaitPacket(id, 5000);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(Bytes(answer->data, answer->data + answer->dataSize), Bytes(echo.begin() + 2, echo.end()));
  qPacket_Destroy(&answer);
  EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}

}  // namespace

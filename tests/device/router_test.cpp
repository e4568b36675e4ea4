// Modules behind a router module: connecting through the router's link, and the router's I2C
// bus (presence writes, transfers, pull-up), against a simulated router over TCP and serial.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "corvantis/I2CClass.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "sim/module/ModuleSim.h"
#include "support/device/ConnectedModule.h"
#include "support/device/WaitUntil.h"

using namespace Quorvan::Corvantis;
using modsim::ModuleConfig;
using modsim::ModuleSim;

namespace {

constexpr uint32_t kRouterSerial = 0x52000001;
constexpr uint32_t kBusSerial4 = 0x52000004;
constexpr uint32_t kBusSerial8 = 0x52000008;

ModuleConfig routerConfig() {
  ModuleConfig c;
  c.serialNumber = kRouterSerial;
  c.address = 2;
  modsim::BusModule a;
  a.serialNumber = kBusSerial4;
  a.address = 4;
  a.model = 7;
  modsim::BusModule b;
  b.serialNumber = kBusSerial8;
  b.address = 8;
  b.build = 1300;
  c.bus = {a, b};
  return c;
}

qEtherConfig directOnly() {
  qEtherConfig c;
  c.enabled = false;
  return c;
}

// The router over each transport.
class RouterOver : public testsupport::ConnectedModule<::testing::TestWithParam<testsupport::Via>> {
 protected:
  void SetUp() override { connect(GetParam(), routerConfig()); }
};

// The router over TCP.
class RouterOnTcp : public testsupport::ConnectedModule<> {
 protected:
  void SetUp() override { connect(testsupport::Via::Tcp, routerConfig()); }
};

uint32_t serialOf(Module& m) {
  SystemClass system;
  system.init(&m, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
  return serial;
}

}  // namespace

TEST_P(RouterOver, ModulesBehindTheRouterShareItsLink) {
  Module& router = module;
  ModuleSim& sim = rig->sim();
  const linkSpec spec = rig->spec();

  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  EXPECT_EQ(routerSystem.routeToMe(1), qErrNone);
  EXPECT_EQ(sim.state().routeToMe, 1);

  Module first(4, false, 0);
  ASSERT_EQ(first.connectThroughLinkModule(router), qErrNone);
  EXPECT_EQ(first.getLink()->getLinkId(), router.getLink()->getLinkId());
  EXPECT_EQ(first.getModuleAddress(), 4);
  EXPECT_EQ(serialOf(first), kBusSerial4);
  EXPECT_EQ(serialOf(router), kRouterSerial);

  // A second module on the bus, while the first stays connected.
  Module second(8, true, 0);
  ASSERT_EQ(second.connectThroughLinkModule(router), qErrNone);
  EXPECT_EQ(second.getModuleAddress(), 8) << "the caller's address is kept";
  uint32_t build = 0;
  EXPECT_EQ(second.getBuild(&build), qErrNone);
  EXPECT_EQ(build, 1300u);
  EXPECT_EQ(serialOf(first), kBusSerial4);

  // Nobody at this address: the request times out.
  Module absent(6, false, 0);
  ASSERT_EQ(absent.connectThroughLinkModule(router), qErrNone);
  SystemClass absentSystem;
  absentSystem.init(&absent, 0);
  uint32_t serial = 0;
  EXPECT_EQ(absentSystem.getSerialNumber(&serial), qErrTimeout);

  // A shared kind with sharing off is refused without taking the router's link.
  linkSpec sharedKind = spec;
  sharedKind.type = QETHER;
  {
    Link refused(sharedKind, "refused");
    refused.setConfig(directOnly());
    EXPECT_EQ(refused.connectThroughLinkModule(*router.getLink()), qErrConfiguration);
    EXPECT_EQ(refused.getLinkId(), 0u);
  }
  EXPECT_TRUE(router.isConnected());

  // Each holder lets go of its own hold; the router's link stays up.
  first.disconnect();
  second.disconnect();
  absent.disconnect();
  EXPECT_TRUE(router.isConnected());
  EXPECT_EQ(serialOf(router), kRouterSerial);
  router.disconnect();

  Module orphan(4, false, 0);
  EXPECT_EQ(orphan.connectThroughLinkModule(router), qErrInitialization);
}

TEST_F(RouterOnTcp, I2CBus) {
  Module& router = module;
  I2CClass bus;
  bus.init(&router, 0);
  EXPECT_EQ(bus.setSpeed(4), qErrParam);
  EXPECT_EQ(bus.setSpeed(3), qErrNone);
  uint8_t speed = 0;
  EXPECT_EQ(bus.getSpeed(&speed), qErrNone);
  EXPECT_EQ(speed, 3);

  // Presence: a two-byte write is answered only where a module sits.
  const uint8_t zeros[2] = {0, 0};
  for (uint8_t address = 2; address <= 12; address += 2) {
    SCOPED_TRACE(int(address));
    bool present = address == 4 || address == 8;
    EXPECT_EQ(bus.write(address, 2, zeros), present ? qErrNone : qErrNotFound);
  }

  std::vector<uint8_t> data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x30 + i);
  EXPECT_EQ(bus.write(4, 24, data.data()), qErrSize);
  EXPECT_EQ(bus.write(4, 23, data.data()), qErrNone);
  std::vector<uint8_t> back(23);
  EXPECT_EQ(bus.read(4, 23, back.data()), qErrNone);
  EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 23));
  EXPECT_EQ(bus.read(4, 24, back.data()), qErrSize);
  EXPECT_EQ(bus.read(6, 2, back.data()), qErrNotFound);
  EXPECT_EQ(bus.setPullup(true), qErrNone);

  I2CClass unbound;
  EXPECT_EQ(unbound.setPullup(true), qErrResource);
}

// The router's Link and a bus module's Link share one engine link and both subscribe: each gets
// its own module's samples.
TEST_F(RouterOnTcp, StreamsOfTheRouterAndABusModuleBothArrive) {
  Module& router = module;
  Module behind(4, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(router), qErrNone);

  struct Count {
    std::atomic<int> fromRouter{0}, fromBus{0};
  } count;
  auto cb = [](const qPacket* p, void* ref) -> uint8_t {
    auto* c = static_cast<Count*>(ref);
    (p->address == 2 ? c->fromRouter : c->fromBus).fetch_add(1);
    return 1;
  };
  constexpr uint8_t kDemo = 61;
  ASSERT_EQ(router.getLink()->registerStreamCallback(2, kDemo, 3, 0, true, cb, &count), qErrNone);
  ASSERT_EQ(behind.getLink()->registerStreamCallback(4, kDemo, 3, 0, true, cb, &count), qErrNone);
  ASSERT_TRUE(testsupport::waitUntil([&] { return count.fromRouter >= 1 && count.fromBus >= 1; }));
  EXPECT_EQ(count.fromRouter.load(), 1);
  EXPECT_EQ(count.fromBus.load(), 1);
  uint32_t value = 0;
  EXPECT_EQ(router.getLink()->getStreamValue(2, kDemo, 3, 0, 0, &value), qErrNone);
  EXPECT_EQ(behind.getLink()->getStreamValue(4, kDemo, 3, 0, 0, &value), qErrNone);
  EXPECT_EQ(behind.getLink()->getStreamValue(2, kDemo, 3, 0, 0, &value), qErrNotFound);

  // The bus module's Link lets go; the router's subscription keeps working.
  behind.disconnect();
  ASSERT_EQ(router.getLink()->registerStreamCallback(2, kDemo, 3, 0, true, cb, &count), qErrNone);
  ASSERT_TRUE(testsupport::waitUntil([&] { return count.fromRouter >= 2; }));
  EXPECT_EQ(count.fromRouter.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, RouterOver, ::testing::Values(testsupport::Via::Tcp, testsupport::Via::Serial),
                         testsupport::viaParamName);

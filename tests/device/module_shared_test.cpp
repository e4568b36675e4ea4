// Modules through a sharing server (the default configuration) against the module simulator on
// TCP: the server in front of the device link, a second Module on the same module through the
// server from another thread, streaming through the server, a router reached through its
// server, and the shared kind found by discovery on this host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "device/engine/qLinkTable.h"
#include "sim/module/ModuleSim.h"
#include "support/device/WaitUntil.h"
#include "support/device/ZmqThreadSanitizer.h"
#include "sim/module/StreamDemo.h"
#include "support/device/SimSpecs.h"

using namespace Quorvan::Corvantis;
using modsim::ModuleConfig;
using modsim::ModuleSim;

namespace {

constexpr uint32_t kSerial = 0x5AED0001;
constexpr uint32_t kLoopback = 0x0100007F;

ModuleConfig config(uint32_t heartbeatMs = 0, uint32_t serial = kSerial) {
  ModuleConfig c;
  c.serialNumber = serial;
  c.heartbeatMs = heartbeatMs;  // the server sends streamed samples on at heartbeats
  return c;
}

class Served : public ::testing::Test {
 protected:
  void start(ModuleConfig c) {
    sim.reset(new ModuleSim(c));
    modsim::Transports t;
    t.tcp = true;
    ASSERT_EQ(sim->start(t), qErrNone);
    ASSERT_EQ(first.connectFromSpec(testsupport::tcpSpec(c.serialNumber, sim->tcpPort())), qErrNone);
    ASSERT_EQ(first.getConfig(&served), qErrNone);
    ASSERT_NE(served.assignedPort, 0);
  }
  // A client specifier for the first Module's server.
  linkSpec clientSpec() const {
    linkSpec s{};
    s.type = QETHER;
    s.serialNumber = sim->state().serialNumber;
    s.ipAddress = served.networkInterface;
    s.ipPort = served.assignedPort;
    return s;
  }
  std::unique_ptr<ModuleSim> sim;
  Module first{2, uint8_t(0)};
  qEtherConfig served;
};

uint32_t serialOf(Module& m) {
  SystemClass system;
  system.init(&m, 0);
  uint32_t serial = 0;
  return system.getSerialNumber(&serial) == qErrNone ? serial : 0;
}

}  // namespace

TEST_F(Served, DefaultConfigurationPutsAServerInFront) {
  start(config());
  EXPECT_EQ(served.networkInterface, kLoopback);
  qLinkEntry* entry = sLookupEntryByID(first.getLink()->getLinkId());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, uint32_t(QETHER)) << "the Module holds a client link";
  const uint32_t deviceId = entry->servedLinkId;
  EXPECT_NE(deviceId, 0u);
  EXPECT_EQ(first.getModuleAddress(), 2);
  EXPECT_EQ(serialOf(first), kSerial);
  // The device link itself cannot be opened again directly while it is served.
  Module direct(2, 0);
  EXPECT_EQ(direct.connectFromSpec(testsupport::tcpSpec(kSerial, sim->tcpPort())), qErrConnection);
  first.disconnect();
  EXPECT_EQ(sLookupEntryByID(deviceId), nullptr) << "the device link went with the client";
}

// Two Modules on one module through the server, each used from its own thread.
TEST_F(Served, TwoModulesShareOneModuleThroughTheServer) {
  start(config());
  Module second(2, 0);
  ASSERT_EQ(second.connectFromSpec(clientSpec()), qErrNone);
  EXPECT_NE(second.getLink()->getLinkId(), first.getLink()->getLinkId());

  std::atomic<int> bad{0};
  auto gets = [&](Module* m, uint8_t option, uint32_t expected) {
    SystemClass system;
    system.init(m, 0);
    for (int i = 0; i < 100; ++i) {
      uint32_t v = 0;
      qErr e = system.getUEI32(option, &v);
      // A round trip may outlast the reply wait on a loaded machine: asked again once. A wrong
      // value or a second miss counts.
      if (e == qErrTimeout) e = system.getUEI32(option, &v);
      if (e != qErrNone || v != expected) bad.fetch_add(1);
    }
  };
  std::thread a(gets, &first, 9, kSerial);
  std::thread b(gets, &second, 43, 1200u);
  // A bytes value written through one client while the other keeps asking.
  std::vector<uint8_t> name(50, 'n');
  SystemClass writer;
  writer.init(&second, 0);
  qErr setName = writer.setName(name.data(), name.size());
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(setName, qErrNone);
  uint8_t back[64];
  size_t size = sizeof back;
  SystemClass reader;
  reader.init(&first, 0);
  EXPECT_EQ(reader.getName(back, &size), qErrNone);
  EXPECT_EQ(std::vector<uint8_t>(back, back + size), name);

  // One client letting go leaves the other working.
  second.disconnect();
  EXPECT_EQ(serialOf(first), kSerial);
}

TEST_F(Served, StreamingThroughTheServer) {
  start(config(50));
  Module second(2, 0);
  ASSERT_EQ(second.connectFromSpec(clientSpec()), qErrNone);
  std::atomic<int> samples{0};
  auto count = [](const qPacket*, void* ref) -> uint8_t {
    static_cast<std::atomic<int>*>(ref)->fetch_add(1);
    return 1;
  };
  ASSERT_EQ(second.getLink()->registerStreamCallback(2, modsim::kCmdStreamDemo, 0xFF, 0, true, count, &samples),
            qErrNone);
  // Types 1-3, 5-7 for two subindexes, and the two packets of a bytes stream.
  ASSERT_TRUE(testsupport::waitUntil([&] { return samples.load() >= 11; }));
  EXPECT_EQ(samples.load(), 11);
  uint32_t value = 0;
  EXPECT_EQ(second.getLink()->getStreamValue(2, modsim::kCmdStreamDemo, 7, 0, 1, &value), qErrNone);
  EXPECT_EQ(value, modsim::demoStreamValue(7, 1));
  // The other client, not subscribed, keeps its plain replies.
  EXPECT_EQ(serialOf(first), kSerial);
  EXPECT_EQ(second.getLink()->enableStream(2, modsim::kCmdStreamDemo, 0xFF, 0, false), qErrNone);
}

TEST_F(Served, RouterThroughItsServer) {
  ModuleConfig c = config();
  modsim::BusModule bus;
  bus.serialNumber = 0x5AED0004;
  bus.address = 4;
  c.bus = {bus};
  start(c);
  Module behind(4, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(first), qErrNone);
  EXPECT_EQ(behind.getLink()->getLinkId(), first.getLink()->getLinkId());
  linkSpec spec{};
  ASSERT_EQ(behind.getLinkSpecifier(&spec), qErrNone);
  EXPECT_EQ(spec.type, uint32_t(QETHER));
  EXPECT_EQ(spec.ipPort, served.assignedPort);
  EXPECT_EQ(serialOf(behind), 0x5AED0004u);
  EXPECT_EQ(serialOf(first), kSerial);
  behind.disconnect();
  EXPECT_EQ(serialOf(first), kSerial);
}

// The shared kind is found by discovery of the sharing servers on this host.
// Its serial number is its own: servers of other tests running at the same time answer the
// same discovery.
TEST_F(Served, SharedKindFoundByDiscovery) {
  // Unique to this process: another checkout's run of this test may serve on loopback too.
  const uint32_t kOwnSerial = 0x5AED0000u | (static_cast<uint32_t>(getpid()) & 0xFFFFu);
  start(config(0, kOwnSerial));
  Module found(2, 0);
  ASSERT_EQ(found.connect(QETHER, kOwnSerial), qErrNone);
  linkSpec spec{};
  ASSERT_EQ(found.getLinkSpecifier(&spec), qErrNone);
  EXPECT_EQ(spec.ipPort, served.assignedPort);
  EXPECT_EQ(serialOf(found), kOwnSerial);

  // Sharing off: the shared kind is refused.
  Module refused(2, 0);
  qEtherConfig off;
  off.enabled = false;
  off.fallback = false;
  refused.setConfig(off);
  EXPECT_EQ(refused.connect(QETHER, kOwnSerial), qErrConfiguration);
}

// Discovery of sharing servers, inside network namespaces made by the test: the loopback probe
// finds a local server (not one whose model is unknown), and beacon discovery on the host's
// interface finds a server in the other namespace but not a local-only one. The server's beacon
// and the discovery beacon run in one process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "corvantis/qDiscovery.h"
#include "corvantis/qLinkSpec.h"
#include "device/common/zBeaconInterface.h"
#include "device/server/qServer.h"
#include "sim/module/ModuleSim.h"
#include "support/device/NetNamespaces.h"
#include "support/device/SharedModule.h"
#include "support/device/SpecCollector.h"
#include "support/device/ZmqThreadSanitizer.h"

using testsupport::NamespacePair;
using testsupport::Seen;
using testsupport::SharedModule;
using testsupport::sCollect;

namespace {

constexpr uint32_t kSerial = 0x5E4A00D5;
constexpr uint32_t kLoopback = 0x0100007F;

class ServerDiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NamespacePair>();
    if (!net_->ok()) GTEST_SKIP() << "no network namespaces: " << net_->error();
  }
  void TearDown() override {
    if (shared_) NamespacePair::runIn(net_->module(), [&] { shared_.reset(); });
    if (sim_) sim_->stop();
  }
  // A simulated module in the module namespace, shared there by a server; everything of the
  // messaging library starts in that namespace.
  void share(uint8_t localOnly) {
    modsim::ModuleConfig config;
    config.serialNumber = kSerial;
    config.model = 19;
    config.address = 4;
    sim_ = std::make_unique<modsim::ModuleSim>(config);
    shared_ = std::make_unique<SharedModule>();
    ASSERT_TRUE(NamespacePair::runIn(net_->module(), [&] {
      modsim::Transports t;
      t.tcp = true;
      ASSERT_EQ(sim_->start(t), qErrNone);
      ASSERT_TRUE(shared_->start(kSerial, sim_->tcpPort(), localOnly, localOnly ? 0 : NamespacePair::moduleAddress()))
          << shared_->error();
    }));
  }
  Seen discover(int ns, uint32_t networkInterface) {
    Seen seen;
    EXPECT_TRUE(NamespacePair::runIn(ns, [&] { qDiscovery_EnumerateModules(QETHER, sCollect, &seen, networkInterface); }));
    return seen;
  }

  std::unique_ptr<NamespacePair> net_;
  std::unique_ptr<modsim::ModuleSim> sim_;
  std::unique_ptr<SharedModule> shared_;
};

// The loopback probe finds the local server with its specifier, until its model is unknown.
TEST_F(ServerDiscoveryTest, LoopbackProbeFindsTheServer) {
  share(1);
  Seen seen = discover(net_->module(), 0);
  ASSERT_EQ(seen.specs.size(), 1u);
  const linkSpec& s = seen.specs[0];
  EXPECT_EQ(s.type, QETHER_TCPIP);
  EXPECT_EQ(s.serialNumber, kSerial);
  EXPECT_EQ(s.module, 4u);
  EXPECT_EQ(s.model, 19u);
  EXPECT_EQ(s.ipAddress, kLoopback);
  EXPECT_EQ(s.ipPort, shared_->port());

  EXPECT_TRUE(discover(net_->host(), 0).specs.empty());  // another host's loopback

  ASSERT_EQ(qServer_SetModel(shared_->server(), 0), qErrNone);
  EXPECT_TRUE(discover(net_->module(), 0).specs.empty());
}

// Beacon discovery from the host finds the server on the module's interface, and that address
// and port reach its frontend.
TEST_F(ServerDiscoveryTest, BeaconFindsANonLocalServer) {
  share(0);
  EXPECT_EQ(shared_->address(), NamespacePair::moduleAddress());
  const std::string before = zBeaconInterface_get();
  Seen seen = discover(net_->host(), NamespacePair::hostAddress());
  EXPECT_EQ(zBeaconInterface_get(), before);
  ASSERT_EQ(seen.specs.size(), 1u);
  const linkSpec& s = seen.specs[0];
  EXPECT_EQ(s.type, QETHER_TCPIP);
  EXPECT_EQ(s.serialNumber, kSerial);
  EXPECT_EQ(s.model, 19u);
  EXPECT_EQ(s.ipAddress, NamespacePair::moduleAddress());
  EXPECT_EQ(s.ipPort, shared_->port());
  ASSERT_TRUE(NamespacePair::runIn(net_->host(), [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s.ipPort));
    to.sin_addr.s_addr = s.ipAddress;
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(fd);
  }));
}

// A local-only server answers the loopback probe on its host and nothing else.
TEST_F(ServerDiscoveryTest, LocalOnlyServerIsSilentToBeacons) {
  share(1);
  ASSERT_EQ(discover(net_->module(), 0).specs.size(), 1u);  // the server is there to be found
  EXPECT_TRUE(discover(net_->host(), NamespacePair::hostAddress()).specs.empty());
}

}  // namespace

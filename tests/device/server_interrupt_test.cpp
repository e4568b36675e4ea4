// Ctrl+C and SIGTERM end a program that has run a sharing server or beacon discovery (the
// messaging library would otherwise catch them).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/device/NetNamespaces.h"
#include "support/device/Subprocess.h"

using testsupport::NamespacePair;

namespace {

std::string sPeer() {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tests/sharing_peer";
}

TEST(ServerInterrupt, SignalsEndAProgramWithAServer) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ChildProcess peer({sPeer(), "serve"}, {}, testing::TempDir() + "sharing_peer_serve.err");
    ASSERT_EQ(peer.ReadLine(30000).rfind("port ", 0), 0u);
    EXPECT_EQ(peer.SignalAndWait(sig, 10000), sig);
  }
}

// Beacon discovery has finished: no thread of the messaging library is left to pass a caught
// signal on.
TEST(ServerInterrupt, SignalsEndAProgramAfterBeaconDiscovery) {
  NamespacePair net;
  if (!net.ok()) GTEST_SKIP() << "no network namespaces: " << net.error();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<ChildProcess> peer;
    ASSERT_TRUE(NamespacePair::runIn(net.host(), [&] {
      peer = std::make_unique<ChildProcess>(std::vector<std::string>{sPeer(), "discover", NamespacePair::hostText()},
                                            std::vector<std::string>{}, testing::TempDir() + "sharing_peer_discover.err");
    }));
    ASSERT_EQ(peer->ReadLine(30000), "found 0");
    EXPECT_EQ(peer->SignalAndWait(sig, 10000), sig);
  }
}

}  // namespace

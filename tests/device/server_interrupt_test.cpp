// Ctrl+C and SIGTERM end a program that has run a sharing server (the messaging library would
// otherwise catch them).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "support/device/Subprocess.h"

namespace {

std::string sPeer() {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tests/sharing_peer";
}

TEST(ServerInterrupt, SignalsEndTheProgram) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ChildProcess peer({sPeer(), "serve"}, {}, testing::TempDir() + "sharing_peer_serve.err");
    ASSERT_EQ(peer.ReadLine(30000).rfind("port ", 0), 0u);
    EXPECT_EQ(peer.SignalAndWait(sig, 10000), sig);
  }
}

}  // namespace

// Helper program for the sharing server's tests, a second process on a shared module.
//   sharing_peer client PORT OPTION EXPECTED COUNT
//       a client link to the server on 127.0.0.1:PORT gets the system entity's 32-bit OPTION
//       COUNT times; prints "ok COUNT" when every answer was EXPECTED, else what went wrong
//   sharing_peer serve
//       a simulated module shared by a local server; prints "port N" and waits for a signal
//   sharing_peer discover ADDRESS
//       beacon discovery of sharing servers on the interface with that IPv4 address; prints
//       "found N" and waits for a signal
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvantis/qDiscovery.h"
#include "corvantis/qLink.h"
#include "device/server/qLinkShared.h"
#include "sim/module/ModuleSim.h"
#include "support/device/LinkUei.h"
#include "support/device/SharedModule.h"
#include "support/device/ZmqThreadSanitizer.h"

namespace {

int sClient(int argc, char** argv) {
  if (argc != 6) return 2;
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  const uint8_t option = static_cast<uint8_t>(std::atoi(argv[3]));
  const uint32_t expected = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const int count = std::atoi(argv[5]);
  uint32_t id = qLink_CreateClient(0x0100007F, port, 0);
  if (id == 0) {
    std::printf("no client link\n");
    return 1;
  }
  int good = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t value = 0;
    if (testsupport::linkGetSystemInt(id, 2, option, &value, 3000) && value == expected) ++good;
  }
  qLink_Destroy(&id);
  if (good != count) {
    std::printf("%d of %d answers right\n", good, count);
    return 1;
  }
  std::printf("ok %d\n", count);
  return 0;
}

int sServe() {
  modsim::ModuleSim sim;
  modsim::Transports t;
  t.tcp = true;
  if (sim.start(t) != qErrNone) return 1;
  testsupport::SharedModule shared;
  if (!shared.start(modsim::ModuleConfig().serialNumber, sim.tcpPort())) {
    std::printf("%s\n", shared.error().c_str());
    return 1;
  }
  std::printf("port %d\n", shared.port());
  std::fflush(stdout);
  for (;;) pause();  // SIGINT and SIGTERM end the program
}

bool sCount(const linkSpec*, bool* found, void*) {
  *found = true;
  return true;
}

int sDiscover(int argc, char** argv) {
  if (argc != 3) return 2;
  int found = qDiscovery_EnumerateModules(QETHER, sCount, nullptr, inet_addr(argv[2]));
  std::printf("found %d\n", found);
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client") return sClient(argc, argv);
  if (mode == "serve") return sServe();
  if (mode == "discover") return sDiscover(argc, argv);
  std::fprintf(stderr, "usage: sharing_peer client PORT OPTION EXPECTED COUNT | serve | discover ADDRESS\n");
  return 2;
}

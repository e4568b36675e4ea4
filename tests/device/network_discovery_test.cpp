// Network discovery: the module multicast request, the loopback probe of sharing servers and
// beacons. Everything that sends runs inside two network namespaces made by the test, with the
// module simulator or small responders in the "module" one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "corvantis/qDiscovery.h"
#include "device/common/qDiscoveryInterfaces.h"
#include "device/common/qDiscoveryQEther.h"
#include "device/common/qDiscoveryTCPIP.h"
#include "corvantis/qLinkSpec.h"
#include "device/common/qMulticast.h"
#include "device/common/qSocketStream.h"
#include "corvantis/qStream.h"
#include "device/common/zBeaconInterface.h"
#include "sim/module/ModuleSim.h"
#include "support/device/Elapsed.h"
#include "support/device/NamespacedModule.h"
#include "support/device/NetNamespaces.h"
#include "support/device/SpecCollector.h"
#include "support/device/WaitUntil.h"

using testsupport::NamespacePair;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;

using testsupport::Seen;
using testsupport::msSince;

// Junk datagrams go on until the search is over, for at most this long: many times the quiet
// time that ends a search.
constexpr long kJunkMs = 30 * long(kModuleListenMs);
using testsupport::sCollect;

linkSpec sSharedSpec(uint32_t type, uint32_t serial, uint32_t address, uint16_t port) {
  linkSpec s{};
  s.type = type;
  s.serialNumber = serial;
  s.model = 12;
  s.ipAddress = address;
  s.ipPort = port;
  return s;
}

// Takes whatever datagrams reach fd until stop or timeoutMs, calling onDatagram for each.
template <typename F>
void sServe(int fd, const std::atomic<bool>& stop, int timeoutMs, F onDatagram) {
  const auto start = std::chrono::steady_clock::now();
  while (!stop && msSince(start) < timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t bytes[256];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) onDatagram(bytes, static_cast<size_t>(n), from);
  }
}

// UDP socket on 232.2.2.2:9888 joined on the module's end of the pair: a stand-in module.
int sModuleRequestSocket() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kModuleRequestPort);
  ip_mreq request{};
  request.imr_multiaddr.s_addr = kModuleGroup;
  request.imr_interface.s_addr = NamespacePair::moduleAddress();
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

// ---- parts that need no network ----

TEST(NetworkDiscoveryParts, ModuleAnswer) {
  const uint8_t answer[16] = {0x00, 0x04, 0x50, 0xC3, 0x78, 0x56, 0x34, 0x12,
                              0xEE, 0xEE, 0xEE, 0xEE, 0x13, 0xEE, 0xEE, 0xEE};
  linkSpec spec;
  std::memset(&spec, 0xAA, sizeof spec);
  ASSERT_TRUE(qDiscovery_ModuleAnswerToSpec(answer, sizeof answer, inet_addr("10.1.2.3"), &spec));
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serialNumber, 0x12345678u);
  EXPECT_EQ(spec.routerSerialNumber, 0x12345678u);
  EXPECT_EQ(spec.module, 4u);
  EXPECT_EQ(spec.router, 4u);
  EXPECT_EQ(spec.ipPort, 50000u);
  EXPECT_EQ(spec.model, 19u);
  EXPECT_EQ(spec.ipAddress, inet_addr("10.1.2.3"));
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
  for (size_t i = 32; i < sizeof spec; ++i) ASSERT_EQ(raw[i], 0) << i;

  uint8_t longer[17] = {};
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{17}}) {
    linkSpec untouched{};
    EXPECT_FALSE(qDiscovery_ModuleAnswerToSpec(longer, size, 1, &untouched)) << size;
    EXPECT_EQ(untouched.type, INVALID);
  }
}

TEST(NetworkDiscoveryParts, ConvertIPv4Interface) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(inet_addr("255.255.255.255"), buffer, 15), 0u);
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(inet_addr("255.255.255.255"), buffer, 16), 15u);
  EXPECT_STREQ(buffer, "255.255.255.255");
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(kLoopback, buffer, sizeof buffer), 9u);
  EXPECT_STREQ(buffer, "127.0.0.1");
  EXPECT_EQ(buffer[20], '\0');  // cleared first
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(kLoopback, nullptr, 16), 0u);
}

// Refused texts leave the lock free; accepted ones take it, and the backup form restores.
TEST(NetworkDiscoveryParts, BeaconInterfaceLock) {
  auto lockIsFree = [] {
    auto other = std::async(std::launch::async, [] {
      zBeaconInterface_getAndLock();
      zBeaconInterface_unlock();
    });
    return other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };
  for (const char* text : {"eth0", "10.1.2", "10.1.2.3 ", "*x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(zBeaconInterface_setAndLock(text), 0);
    EXPECT_EQ(zBeaconInterface_backupSetAndLock(text), 0);
    EXPECT_EQ(zBeaconInterface_setAndLock(nullptr), 0);
    EXPECT_TRUE(lockIsFree());
  }
  const std::string before = zBeaconInterface_get();
  for (const char* text : {"10.1.2.3", "*", ""}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(zBeaconInterface_backupSetAndLock(text), 1);
    EXPECT_EQ(zBeaconInterface_get(), text);
    EXPECT_EQ(zBeaconInterface_getBackup(), before);
    // Another user asks while the lock is held: it gets the lock once the text is restored,
    // so it reads the restored text, never the one set meanwhile.
    std::atomic<bool> asking{false};
    std::string seenByOther;
    std::thread other([&] {
      asking = true;
      seenByOther = zBeaconInterface_getAndLock();
      zBeaconInterface_unlock();
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return asking.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it reach the lock
    zBeaconInterface_restoreAndUnlock();
    other.join();
    EXPECT_EQ(seenByOther, before);
    EXPECT_EQ(zBeaconInterface_get(), before);
  }
}

TEST(NetworkDiscoveryParts, MulticastArguments) {
  qMulticast* none = nullptr;
  uint8_t byte = 0;
  EXPECT_EQ(qMulticast_Send(nullptr, &byte, 1), -2);
  EXPECT_EQ(qMulticast_Receive(nullptr, &byte, 1), -2);
  EXPECT_EQ(qMulticast_Destroy(&none), -2);
  EXPECT_EQ(qMulticast_Destroy(nullptr), -2);
  EXPECT_EQ(qMulticast_Create(kLoopback, kServerGroup, 9850, 2), nullptr);
}

// ---- inside the test's namespaces ----

class NetworkDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NamespacePair>();
    if (!net_->ok()) GTEST_SKIP() << "no network namespaces: " << net_->error();
  }
  // Runs fn in the host namespace.
  void onHost(const std::function<void()>& fn) { ASSERT_TRUE(NamespacePair::runIn(net_->host(), fn)); }
  void onModule(const std::function<void()>& fn) { ASSERT_TRUE(NamespacePair::runIn(net_->module(), fn)); }
  std::unique_ptr<NamespacePair> net_;
};

TEST_F(NetworkDiscoveryTest, MulticastSocketModes) {
  onHost([] {
    qMulticast* receiver = qMulticast_Create(0, kServerGroup, 9850, kMulticastReceiver);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(qMulticast_Create(kLoopback, kServerGroup, 9850, kMulticastReceiver), nullptr);  // port taken
    qMulticast* sender = qMulticast_Create(kLoopback, kServerGroup, 9850, kMulticastSender);
    ASSERT_NE(sender, nullptr);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(qMulticast_Send(receiver, bytes, 4), -3);
    EXPECT_EQ(qMulticast_Receive(sender, bytes, 4), -3);
    EXPECT_EQ(qMulticast_Send(sender, bytes, 8), 8);
    uint8_t got[4] = {};
    EXPECT_EQ(qMulticast_Receive(receiver, got, sizeof got), 8);  // the datagram's full size
    EXPECT_EQ(got[3], 4);
    EXPECT_EQ(qMulticast_Receive(receiver, got, sizeof got), -1);  // 1 s timeout
    EXPECT_EQ(qMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(receiver, nullptr);
    qMulticast_Destroy(&sender);
  });
}

// The simulator answers the request; the entry point and both finders report it.
TEST_F(NetworkDiscoveryTest, FindsTheSimulatedModule) {
  modsim::ModuleConfig config;
  config.serialNumber = 0x51A0C0DE;
  config.model = 19;
  config.address = 4;
  modsim::ModuleSim sim(config);
  ASSERT_EQ(testsupport::StartInModuleNamespace(sim, *net_), qErrNone);

  onHost([&] {
    Seen seen;
    EXPECT_EQ(qDiscovery_EnumerateModules(TCPIP, sCollect, &seen, 0), 1);
    ASSERT_EQ(seen.specs.size(), 1u);
    const linkSpec& s = seen.specs[0];
    EXPECT_EQ(s.type, TCPIP);
    EXPECT_EQ(s.serialNumber, 0x51A0C0DEu);
    EXPECT_EQ(s.routerSerialNumber, 0x51A0C0DEu);
    EXPECT_EQ(s.model, 19u);
    EXPECT_EQ(s.module, 4u);
    EXPECT_EQ(s.router, 4u);
    EXPECT_EQ(s.ipAddress, NamespacePair::moduleAddress());
    EXPECT_EQ(s.ipPort, sim.tcpPort());

    linkSpec* found = qDiscovery_FindModule(TCPIP, 0x51A0C0DE, NamespacePair::hostAddress());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::memcmp(found, &s, sizeof s), 0);
    qStream* stream = nullptr;  // the reported address and port reach the module
    EXPECT_EQ(qStream_CreateSocket(found->ipAddress, static_cast<uint16_t>(found->ipPort), &stream), qErrNone);
    if (stream != nullptr) qStream_Destroy(&stream);
    qLinkSpec_Destroy(&found);

    linkSpec* first = qDiscovery_FindFirstModule(TCPIP, kLoopback);  // 127.0.0.1: every interface
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->serialNumber, 0x51A0C0DEu);
    qLinkSpec_Destroy(&first);
    EXPECT_EQ(qDiscovery_FindModule(TCPIP, 0x51A0C0DF, 0), nullptr);
  });
  EXPECT_GE(sim.counters().discoveryAnswers, 3u);
  sim.stop();
}

// Answers of the wrong size are ignored, and a peer that keeps sending them does not keep the
// search open: it ends about 2 s after the last good answer.
TEST_F(NetworkDiscoveryTest, MalformedAnswersAreIgnored) {
  int fd = -1;
  onModule([&] { fd = sModuleRequestSocket(); });
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> junkEnded{false};
  std::thread responder([&] {
    sServe(fd, stop, kJunkMs, [&](const uint8_t* bytes, size_t n, sockaddr_in from) {
      if (n != 16 || bytes[0] != 0x01) return;
      from.sin_port = htons(kModuleAnswerPort);
      auto send = [&](const std::vector<uint8_t>& d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      };
      std::vector<uint8_t> good(16, 0);
      good[1] = 6;
      good[2] = 0x10;
      good[3] = 0x27;  // port 10000
      good[4] = 0x01;
      good[7] = 0xAB;  // serial AB000001
      good[12] = 7;
      for (size_t size : {0, 1, 15, 17, 128}) send(std::vector<uint8_t>(size, 0x5A));
      send(good);
      const auto start = std::chrono::steady_clock::now();
      while (!stop && msSince(start) < kJunkMs) {  // junk every 50 ms
        send(std::vector<uint8_t>(15, 0xA5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      junkEnded = true;
    });
  });
  onHost([&] {
    Seen seen;
    EXPECT_EQ(qDiscovery_EnumerateModules(TCPIP, sCollect, &seen, NamespacePair::hostAddress()), 1);
    EXPECT_FALSE(junkEnded.load());  // the search ended while the junk still came
    ASSERT_EQ(seen.specs.size(), 1u);
    EXPECT_EQ(seen.specs[0].serialNumber, 0xAB000001u);
    EXPECT_EQ(seen.specs[0].ipPort, 10000u);
    EXPECT_EQ(seen.specs[0].model, 7u);
  });
  stop = true;
  responder.join();
  close(fd);
}

// With no sharing server the probe makes and drops its 50 receivers and reports nothing.
TEST_F(NetworkDiscoveryTest, LoopbackProbeWithoutServers) {
  onHost([] {
    Seen seen;
    EXPECT_EQ(qDiscovery_EnumerateModules(QETHER, sCollect, &seen, 0), 0);
    EXPECT_EQ(qDiscovery_EnumerateModules(QETHER_USB, sCollect, &seen, kLoopback), 0);
    EXPECT_TRUE(seen.specs.empty());
  });
}

// Stand-in sharing servers on probe ports 9850 + k: each answers the probe with its bytes.
class ProbeResponders {
 public:
  explicit ProbeResponders(std::vector<std::vector<uint8_t>> answers) : answers_(std::move(answers)) {}
  // Makes the sockets; call in the host namespace.
  bool open() {
    for (size_t k = 0; k < answers_.size(); ++k) {
      qMulticast* r = qMulticast_Create(kLoopback, kServerGroup, uint16_t(kServerProbePort + k), kMulticastReceiver);
      qMulticast* s = qMulticast_Create(kLoopback, kServerGroup, uint16_t(kServerAnswerPort + k), kMulticastSender);
      receivers_.push_back(r);
      senders_.push_back(s);
      if (r == nullptr || s == nullptr) return false;
    }
    for (size_t k = 0; k < answers_.size(); ++k) threads_.emplace_back([this, k] { serve(k); });
    return true;
  }
  ~ProbeResponders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (auto* r : receivers_) qMulticast_Destroy(&r);
    for (auto* s : senders_) qMulticast_Destroy(&s);
  }
  int probes() const { return probes_; }

 private:
  void serve(size_t k) {
    const auto start = std::chrono::steady_clock::now();
    while (!stop_ && msSince(start) < 60000) {
      pollfd p = {receivers_[k]->socket, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint32_t probe = 0;
      if (qMulticast_Receive(receivers_[k], &probe, sizeof probe) != 4 || probe != kServerProbe) continue;
      ++probes_;
      qMulticast_Send(senders_[k], answers_[k].data(), answers_[k].size());
    }
  }
  std::vector<std::vector<uint8_t>> answers_;
  std::vector<qMulticast*> receivers_, senders_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0};
};

std::vector<uint8_t> sBytes(const linkSpec& s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
  return std::vector<uint8_t>(p, p + sizeof s);
}

// Local mode reports each server on 127.0.0.1 once; other addresses, other transports and
// answers of the wrong size are left out, and bytes past the port never reach the callback.
TEST_F(NetworkDiscoveryTest, LoopbackProbeFindsServers) {
  const linkSpec a = sSharedSpec(QETHER_USB, 0x5E000001, kLoopback, 41000);
  const linkSpec foreign = sSharedSpec(QETHER_USB, 0x5E000003, NamespacePair::hostAddress(), 41002);
  linkSpec serial = sSharedSpec(SERIAL, 0x5E000004, kLoopback, 0);
  std::memset(serial.serialPortName, 'A', sizeof serial.serialPortName);  // unterminated name
  linkSpec c = sSharedSpec(QETHER_TCPIP, 0x5E000002, kLoopback, 41001);
  std::vector<uint8_t> cBytes = sBytes(c);
  std::fill(cBytes.begin() + 32, cBytes.end(), 0x77);  // reserved bytes not zero
  std::vector<uint8_t> longer = sBytes(a);
  longer.push_back(0);
  ProbeResponders responders({sBytes(a), sBytes(a), sBytes(foreign), std::vector<uint8_t>(100, 0), sBytes(serial),
                              longer, cBytes});
  onHost([&] {
    ASSERT_TRUE(responders.open());
    Seen seen;
    EXPECT_EQ(qDiscovery_EnumerateModules(QETHER, sCollect, &seen, 0), 2);
    ASSERT_EQ(seen.specs.size(), 2u);
    EXPECT_EQ(std::memcmp(&seen.specs[0], &a, sizeof a), 0);
    EXPECT_EQ(std::memcmp(&seen.specs[1], &c, sizeof c), 0);
    EXPECT_EQ(responders.probes(), 7);

    Seen first;
    first.stopAfter = 1;
    EXPECT_EQ(qDiscovery_EnumerateModules(QETHER, sCollect, &first, kLoopback), 1);
    EXPECT_EQ(first.specs.size(), 1u);
    EXPECT_EQ(responders.probes(), 8);  // stopped after the first server

    linkSpec* found = qDiscovery_FindModule(QETHER_USB, 0x5E000001, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ipPort, 41000u);
    qLinkSpec_Destroy(&found);
  });
}

// A stand-in sharing server in the module namespace answers discovery beacons with its
// specifier; discovery on the host's interface hears it. The stand-in speaks the beacons' UDP
// datagrams itself: a second beacon actor in this process would share the process-wide beacon
// interface setting with the one under test.
TEST_F(NetworkDiscoveryTest, BeaconFindsAServer) {
  const linkSpec server = sSharedSpec(QETHER_TCPIP, 0x5E00B001, NamespacePair::moduleAddress(), 42000);
  std::atomic<bool> stop{false};
  std::atomic<int> heard{0};
  std::promise<bool> ready;
  std::thread responder = NamespacePair::startIn(net_->module(), [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    const int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBeaconPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      if (s >= 0) close(s);
      ready.set_value(false);
      return;
    }
    sockaddr_in broadcast = local;
    broadcast.sin_addr.s_addr = inet_addr("10.200.7.255");
    ready.set_value(true);
    bool publishing = false;
    int64_t lastSent = -100;
    const size_t textLength = std::strlen(kBeaconDiscoveryText);
    const auto start = std::chrono::steady_clock::now();
    while (!stop && msSince(start) < 60000) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {  // our own broadcasts come back too
        char datagram[256];
        ssize_t n = recv(s, datagram, sizeof datagram, 0);
        if (n >= static_cast<ssize_t>(textLength) && std::memcmp(datagram, kBeaconDiscoveryText, textLength) == 0) {
          ++heard;
          publishing = true;
        }
      }
      // Published every 100 ms once a discovery beacon was heard.
      if (publishing && msSince(start) - lastSent >= 100) {
        sendto(s, &server, sizeof server, 0, reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
        lastSent = msSince(start);
      }
    }
    close(s);
  });
  std::future<bool> started = ready.get_future();
  if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !started.get()) {
    stop = true;
    responder.join();
    FAIL() << "stand-in server has no beacon";
  }
  const std::string before = zBeaconInterface_get();
  onHost([&] {
    Seen seen;
    EXPECT_EQ(qDiscovery_EnumerateModules(QETHER_USB, sCollect, &seen, NamespacePair::hostAddress()), 1);
    ASSERT_EQ(seen.specs.size(), 1u);  // published every 100 ms, reported once
    EXPECT_EQ(std::memcmp(&seen.specs[0], &server, sizeof server), 0);
  });
  EXPECT_GT(heard, 0);
  EXPECT_EQ(zBeaconInterface_get(), before);

  // An address that is not one of the host's interfaces finds nothing.
  onHost([&] {
    Seen seen;
    EXPECT_EQ(qDiscovery_EnumerateModules(QETHER, sCollect, &seen, inet_addr("10.200.8.1")), 0);
    EXPECT_TRUE(seen.specs.empty());
  });
  EXPECT_EQ(zBeaconInterface_get(), before);
  stop = true;
  responder.join();
}

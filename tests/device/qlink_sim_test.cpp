// The link engine against the module simulator: links over TCP, over the simulator's packetized
// serial pseudo-terminal and over a caller's socket stream, with the simulator's faults and its
// counters as the module's view. A UEI get of the system entity's serial number is the proof
// that a link carries traffic.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/qLink.h"
#include "corvantis/qLinkSpec.h"
#include "device/engine/qLinkEngine.h"
#include "device/engine/qLogger.h"
#include "corvantis/qPacket.h"
#include "device/common/qTime.h"
#include "corvantis/qUEI.h"
#include "sim/module/ModuleSim.h"
#include "support/device/Elapsed.h"
#include "support/device/FileText.h"
#include "support/device/LinkUei.h"
#include "support/device/LoopbackListener.h"
#include "support/device/WaitUntil.h"

using modsim::Counters;
using modsim::ModuleConfig;
using modsim::ModuleSim;
using Clock = std::chrono::steady_clock;
using testsupport::kWaitMs;
using testsupport::msSince;
using testsupport::waitUntil;

namespace {

constexpr uint32_t kSerial = 0x4C1A0007;

enum class Via { Tcp, Serial, Stream };

const char* viaName(Via v) {
  switch (v) {
    case Via::Tcp: return "tcp";
    case Via::Serial: return "serial";
    default: return "stream";
  }
}

// --- A caller-made stream over one end of a socket pair.

struct FdStream {
  int fd = -1;
  uint8_t buffer[256];
  size_t position = 0;
  size_t length = 0;
};

// One byte; waits up to 10 ms for data. The peer's close is qErrEOF.
qErr sFdGet(uint8_t* out, void* ref) {
  auto* s = static_cast<FdStream*>(ref);
  if (s->position >= s->length) {
    pollfd p{s->fd, POLLIN, 0};
    int rc = poll(&p, 1, 10);
    if (rc == 0 || (rc < 0 && errno == EINTR)) return qErrNotReady;
    if (rc < 0) return qErrIO;
    ssize_t n = recv(s->fd, s->buffer, sizeof s->buffer, MSG_DONTWAIT);
    if (n == 0) return qErrEOF;
    if (n < 0) return errno == EAGAIN || errno == EINTR ? qErrNotReady : qErrIO;
    s->position = 0;
    s->length = size_t(n);
  }
  *out = s->buffer[s->position++];
  return qErrNone;
}

qErr sFdWrite(const uint8_t* data, size_t n, void* ref) {
  auto* s = static_cast<FdStream*>(ref);
  while (n > 0) {
    ssize_t sent = send(s->fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return qErrWrite;
    data += sent;
    n -= size_t(sent);
  }
  return qErrNone;
}

qErr sFdPut(const uint8_t* byte, void* ref) { return sFdWrite(byte, 1, ref); }

qErr sFdDelete(void* ref) {
  auto* s = static_cast<FdStream*>(ref);
  close(s->fd);
  delete s;
  return qErrNone;
}

qStream* makeFdStream(int fd) {
  auto* s = new FdStream;
  s->fd = fd;
  qStream* stream = qStream_Create(sFdGet, sFdPut, sFdWrite, sFdDelete, s);
  if (stream == nullptr) sFdDelete(s);
  return stream;
}

// --- Waiting, UEI exchanges and the simulator rig.

ModuleConfig simConfig(uint8_t address = 2) {
  ModuleConfig c;
  c.serialNumber = kSerial;
  c.address = address;
  c.build = 4711;
  c.protocolFeatures = 0x80000000u;  // pooled packets
  return c;
}

using testsupport::matchUeiReply;
qPacket* ueiGet(uint8_t address, uint8_t option) { return testsupport::systemGetRequest(address, option); }
uei ueiReply(uint8_t address, uint8_t option) { return testsupport::systemReply(address, option); }

// A 32-bit UEI get of the system entity through the link; retried (bounded) while the link is
// not running or a reply is lost to a stream that is out of step. False when no answer came.
bool ueiGetInt(uint32_t id, uint8_t address, uint8_t option, uint32_t* value, int attempts = 10) {
  for (int i = 0; i < attempts; ++i) {
    if (!waitUntil([id] { return qLink_GetStatus(id) == LINK_RUNNING; })) return false;
    if (testsupport::linkGetSystemInt(id, address, option, value, 400)) return true;
  }
  return false;
}

// The "it works" probe: the module's serial number, or 0.
uint32_t probe(uint32_t id, uint8_t address = 2) {
  uint32_t serial = 0;
  return ueiGetInt(id, address, 9, &serial) ? serial : 0;
}

// A UEI set of the system entity (a byte value, or none for an action) and its acknowledgement.
bool ueiSet(uint32_t id, uint8_t address, uint8_t option, ueiType type, uint8_t value = 0) {
  uei request{};
  request.module = address;
  request.command = 3;
  request.option = uint8_t(kUEIOptionSet | option);
  request.specifier = kUEISpecifierHost;
  request.type = type;
  request.value.byteValue = value;
  qPacket* p = qUEI_CreatePacket(&request);
  qErr err = qLink_PutPacket(id, p);
  qPacket_Destroy(&p);
  if (err != qErrNone) return false;
  uei ack = ueiReply(address, uint8_t(kUEIOptionSet | kUEIOptionAck | option));
  qPacket* answer = qLink_AwaitFirst(id, matchUeiReply, &ack, kWaitMs);
  bool ok = answer != nullptr && qUEI_MatchReply(answer, &ack) && (ack.specifier & kUEISpecifierError) == 0;
  qPacket_Destroy(&answer);
  return ok;
}

uint8_t sIsHeartbeat(const qPacket* p, const void*) { return p->dataSize == 2 && p->data[0] == 0; }
uint8_t sAcceptAnything(const qPacket*, const void*) { return 1; }

// A simulator behind one transport and links on it; every link still held is destroyed at the end.
class SimRig {
 public:
  explicit SimRig(Via via, ModuleConfig config = simConfig()) : via_(via), sim_(config) {}
  ~SimRig() {
    for (uint32_t& id : held_)
      while (id != 0 && sLookupEntryByID(id) != nullptr) {
        uint32_t copy = id;
        qLink_Destroy(&copy);
      }
    sim_.stop();
    if (hostFd_ >= 0) close(hostFd_);  // a stream end no link took over
  }

  ModuleSim& sim() { return sim_; }

  bool start() {
    modsim::Transports t;
    switch (via_) {
      case Via::Tcp: t.tcp = true; break;
      case Via::Serial: t.serialPty = true; break;
      case Via::Stream: {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        t.streamFd = pair[0];
        hostFd_ = pair[1];
        break;
      }
    }
    if (sim_.start(t) != qErrNone) {
      if (hostFd_ >= 0) close(hostFd_);
      hostFd_ = -1;
      return false;
    }
    return true;
  }

  // A link to the simulator by the rig's transport (the stream link can be made once).
  uint32_t link(uint32_t serial = kSerial) {
    uint32_t id = 0;
    switch (via_) {
      case Via::Tcp: id = qLink_CreateTCPIP(serial, testsupport::loopbackAddress(), sim_.tcpPort()); break;
      case Via::Serial: id = qLink_CreateSerial(serial, sim_.ptyName().c_str(), 115200); break;
      case Via::Stream:
        if (hostFd_ >= 0) id = qLink_Create(makeFdStream(hostFd_));
        hostFd_ = -1;
        break;
    }
    if (id != 0) held_.push_back(id);
    return id;
  }

  bool waitCounters(const std::function<bool(const Counters&)>& predicate, uint32_t ms = kWaitMs) {
    return sim_.waitFor(predicate, ms);
  }
  bool waitRoute(uint64_t count, int last) {
    return waitCounters([&](const Counters& c) { return c.routeControls == count && c.lastRoute == last; });
  }

 private:
  Via via_;
  ModuleSim sim_;
  int hostFd_ = -1;
  std::vector<uint32_t> held_;
};

const Via kAllVias[] = {Via::Tcp, Via::Serial, Via::Stream};

std::string viaParamName(const ::testing::TestParamInfo<Via>& info) { return viaName(info.param); }

// One case over every transport.
class qLinkSimEveryTransport : public ::testing::TestWithParam<Via> {};
// Over the transports that reach a device by its serial number (TCP and the serial line).
class qLinkSimDevice : public ::testing::TestWithParam<Via> {};
// Over the lines that stay up through a module restart (the serial line and a caller's stream).
class qLinkSimLineStaysUp : public ::testing::TestWithParam<Via> {};
// Over every transport, with pooled writes on and off.
class qLinkSimPooling : public ::testing::TestWithParam<std::tuple<Via, bool>> {};

// --- Tests.

// Route control on every start and stop, UEI traffic while running.
TEST_P(qLinkSimEveryTransport, UeiAndRouteControl) {
  SimRig rig(GetParam());
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_TRUE(rig.waitRoute(1, 1));
  EXPECT_EQ(probe(id), kSerial);
  uint32_t build = 0;
  EXPECT_TRUE(ueiGetInt(id, 2, 43, &build));
  EXPECT_EQ(build, 4711u);

  ASSERT_EQ(qLink_Stop(sGetLink(id)), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), LINK_STOPPED);
  EXPECT_TRUE(rig.waitRoute(2, 0));
  ASSERT_EQ(qLink_Start(id), qErrNone);
  EXPECT_TRUE(rig.waitRoute(3, 1));
  EXPECT_EQ(probe(id), kSerial);

  uint32_t copy = id;
  EXPECT_EQ(qLink_Destroy(&copy), qErrNone);
  EXPECT_TRUE(rig.waitRoute(4, 0));
  EXPECT_EQ(qLink_GetStatus(id), LINK_NO_STREAM);
  Counters c = rig.sim().counters();
  EXPECT_EQ(c.framingErrors, 0u);
  EXPECT_EQ(c.errorReplies, 0u);
}

// One device opened twice is one link; the last holder tears it down.
TEST_P(qLinkSimDevice, SameDeviceSharesOneLink) {
  const Via via = GetParam();
  SimRig rig(via);
  ASSERT_TRUE(rig.start());
  uint32_t a = rig.link();
  ASSERT_NE(a, 0u);
  uint32_t b = rig.link();
  EXPECT_EQ(b, a);
  EXPECT_TRUE(rig.waitRoute(1, 1));
  EXPECT_EQ(rig.sim().counters().connections, 1u);
  // The same serial number over another transport is another link.
  uint32_t other = via == Via::Tcp ? qLink_CreateSerial(kSerial, "/nonexistent/tty", 115200)
                                   : qLink_CreateTCPIP(kSerial, testsupport::loopbackAddress(), 1);
  EXPECT_EQ(other, 0u);

  EXPECT_EQ(qLink_Destroy(&b), qErrNone);
  EXPECT_EQ(probe(a), kSerial);  // still running for the other holder
  Counters c = rig.sim().counters();
  EXPECT_EQ(c.routeControls, 1u);
  EXPECT_EQ(c.lastRoute, 1);
  uint32_t keep = a;
  EXPECT_EQ(qLink_Destroy(&a), qErrNone);
  EXPECT_TRUE(rig.waitRoute(2, 0));
  EXPECT_EQ(qLink_GetStatus(keep), LINK_NO_STREAM);  // gone with its last holder
  // Opened again: a new link with a new id.
  uint32_t again = rig.link();
  ASSERT_NE(again, 0u);
  EXPECT_GT(again, keep);
  EXPECT_EQ(probe(again), kSerial);
}

// A caller's stream is never shared: two streams, two links, each with its own holder.
TEST(qLinkSim, CallerStreamsAreNotShared) {
  SimRig rig(Via::Stream);
  ASSERT_TRUE(rig.start());
  uint32_t a = rig.link();
  ASSERT_NE(a, 0u);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  uint32_t b = qLink_Create(makeFdStream(pair[0]));
  ASSERT_NE(b, 0u);
  EXPECT_NE(b, a);
  const uint32_t second = b;
  EXPECT_EQ(qLink_Destroy(&b), qErrNone);
  EXPECT_EQ(qLink_GetStatus(second), LINK_NO_STREAM);
  close(pair[1]);
  EXPECT_EQ(probe(a), kSerial);
  const uint32_t first = a;
  EXPECT_EQ(qLink_Destroy(&a), qErrNone);
  EXPECT_EQ(qLink_GetStatus(first), LINK_NO_STREAM);
}

// Bytes that put the stream out of step, from the simulator's fault switches: the engine sends
// sync bursts, the module's answers bring it back in step, and traffic flows again.
TEST(qLinkSim, ResynchronisesAfterBytesOutOfStep) {
  struct Case {
    const char* name;
    Via via;
    uint8_t address;
    bool onConnect;  // the fault is armed before the link connects
    std::function<void(ModuleSim&)> fault;
  } cases[] = {
      {"odd address on connect", Via::Tcp, 2, true, [](ModuleSim& s) { s.setConnectFaults(0, true); }},
      {"garbage on connect", Via::Tcp, 6, true, [](ModuleSim& s) { s.setConnectFaults(9, false); }},
      {"odd address while running", Via::Stream, 0x0A, false, [](ModuleSim& s) { s.sendOddAddress(); }},
      {"odd address over the serial line", Via::Serial, 2, false, [](ModuleSim& s) { s.sendOddAddress(); }},
      {"zero address byte", Via::Tcp, 4, false, [](ModuleSim& s) { s.sendGarbage({0x00}); }},
      {"zero address byte on a stream", Via::Stream, 2, false, [](ModuleSim& s) { s.sendGarbage({0x00, 0x00}); }},
      {"length byte above 28", Via::Stream, 2, false, [](ModuleSim& s) { s.sendGarbage({0x02, 0x1D}); }},
      {"line noise breaks a frame", Via::Serial, 8, false, [](ModuleSim& s) { s.sendGarbage({0x55, 0x66}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(c.via, simConfig(c.address));
    ASSERT_TRUE(rig.start());
    if (c.onConnect) c.fault(rig.sim());
    uint32_t id = rig.link();
    ASSERT_NE(id, 0u);
    if (!c.onConnect) {
      ASSERT_TRUE(rig.waitRoute(1, 1));
      c.fault(rig.sim());
    }
    // Traffic after the fault makes a broken frame show.
    EXPECT_EQ(probe(id, c.address), kSerial);
    EXPECT_TRUE(rig.waitCounters([](const Counters& k) { return k.syncRequests >= 6; }));
    EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
    EXPECT_EQ(sGetLink(id)->syncByte.load(), c.address);
    EXPECT_EQ(sGetLink(id)->syncState.load(), uint32_t(kSyncStateDone));
  }
}

// Answer-like bytes reaching a link that is synchronising with a silent module: only two
// well-formed answers from one even, nonzero address bring it in step.
TEST(qLinkSim, OnlyMatchingAnswersCompleteSynchronisation) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    Bytes mismatch;  // leaves the link synchronising
    Bytes answers;   // completes it
    uint8_t syncByte;
  } cases[] = {
      {"second answer from another address", {0x06, 0x00, 0x04, 0x00}, {0x04, 0x00, 0x04, 0x00}, 0x04},
      {"nonzero byte where the zero belongs", {0x04, 0x04, 0x04, 0x00}, {0x08, 0x00, 0x08, 0x00}, 0x08},
      {"odd and zero addresses", {0x05, 0x00, 0x00, 0x00}, {0x0A, 0x00, 0x0A, 0x00}, 0x0A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(Via::Tcp);
    ASSERT_TRUE(rig.start());
    uint32_t id = rig.link();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(rig.waitRoute(1, 1));
    rig.sim().setSilent(true);
    rig.sim().sendOddAddress();
    ASSERT_TRUE(rig.waitCounters([](const Counters& k) { return k.syncRequests >= 6; }));
    // Each run arrives in one piece; a burst in between leaves the state machine where the
    // mismatch leaves it (waiting for a first answer).
    rig.sim().sendGarbage(c.mismatch);
    rig.sim().sendGarbage(c.answers);
    ASSERT_TRUE(waitUntil([id] { return qLink_GetStatus(id) == LINK_RUNNING; }));
    EXPECT_EQ(sGetLink(id)->syncByte.load(), c.syncByte);
    // Had the mismatch completed it, the answers would have been queued as packets.
    EXPECT_EQ(qLink_DrainPackets(id, sAcceptAnything, nullptr), 0u);
    rig.sim().setSilent(false);
    EXPECT_EQ(probe(id), kSerial);
  }
}

// qLink_Sync against the module: answered, answers lost, and no answers at all.
TEST(qLinkSim, SyncWithTheModule) {
  struct Case {
    const char* name;
    Via via;
    uint32_t dropped;  // sync answers the module drops
  } cases[] = {
      {"answered", Via::Tcp, 0},
      {"first answer lost", Via::Serial, 1},
      {"first burst lost", Via::Stream, 6},
      {"two bursts and a half lost", Via::Tcp, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(c.via, simConfig(0x0C));
    ASSERT_TRUE(rig.start());
    uint32_t id = rig.link();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(rig.waitRoute(1, 1));
    rig.sim().dropReplies(c.dropped);
    EXPECT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
    EXPECT_EQ(sGetLink(id)->syncByte.load(), 0x0C);
    Counters k = rig.sim().counters();
    // Two answers after the lost ones; sync packets still queued then are dropped unsent.
    EXPECT_GE(k.syncRequests, c.dropped + 2);
    EXPECT_EQ(k.repliesDropped, c.dropped);
    uint8_t address = 0;
    EXPECT_EQ(_qLink_GetModuleAddress(id, &address), qErrNone);
    EXPECT_EQ(address, 0x0C);
    EXPECT_EQ(probe(id, 0x0C), kSerial);
  }
}

// A silent module: synchronisation gives up, the link keeps trying at a bounded rate and comes
// back by itself when the module talks again.
TEST(qLinkSim, SilentModule) {
  {
    SimRig rig(Via::Tcp);
    ASSERT_TRUE(rig.start());
    uint32_t id = rig.link();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(rig.waitRoute(1, 1));
    rig.sim().setSilent(true);
    rig.sim().setHeartbeatInterval(10);  // none go out while silent
    auto began = Clock::now();
    EXPECT_EQ(qLink_Sync(id), qErrNotReady);
    long ms = msSince(began);
    EXPECT_EQ(qLink_GetStatus(id), LINK_SYNCING);
    uint64_t syncs = rig.sim().counters().syncRequests;
    EXPECT_GE(syncs, 6u);
    // At most one burst per kSyncRepeat.
    EXPECT_LE(syncs, uint64_t(kLinkSyncBurst) * uint64_t(ms / qlink::kSyncRepeat.count() + 2));
    EXPECT_EQ(qLink_AwaitFirst(id, sIsHeartbeat, nullptr, 60000), nullptr);  // at once while out of step
    EXPECT_EQ(rig.sim().counters().heartbeatsSent, 0u);
    rig.sim().setSilent(false);
    EXPECT_TRUE(waitUntil([id] { return qLink_GetStatus(id) == LINK_RUNNING; }));
    EXPECT_EQ(probe(id), kSerial);
    // Heartbeats go out once it talks again (those that meet the resynchronisation are taken
    // for sync answers and go unanswered); the rest are answered.
    EXPECT_TRUE(rig.waitCounters([](const Counters& k) { return k.heartbeatReplies >= 2; }));
    rig.sim().setHeartbeatInterval(0);
    EXPECT_EQ(rig.sim().counters().heartbeatBadReplies, 0u);
  }
}

// Stop and destroy while the link is out of step with a silent module: both pipe threads end
// and are joined (qLink_Stop says so: qErrUnknown when one is left behind).
TEST_P(qLinkSimEveryTransport, StopAndDestroyWhileOutOfStep) {
  SimRig rig(GetParam());
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(rig.waitRoute(1, 1));
  rig.sim().setSilent(true);
  rig.sim().sendOddAddress();  // sent regardless: the link goes out of step and stays so
  ASSERT_TRUE(rig.waitCounters([](const Counters& k) { return k.syncRequests >= 12; }));
  EXPECT_EQ(qLink_GetStatus(id), LINK_SYNCING);

  EXPECT_EQ(qLink_Stop(sGetLink(id)), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), LINK_STOPPED);
  EXPECT_TRUE(rig.waitRoute(2, 0));  // the module still reads
  ASSERT_EQ(qLink_Start(id), qErrNone);
  uint32_t copy = id;
  EXPECT_EQ(qLink_Destroy(&copy), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), LINK_NO_STREAM);
  EXPECT_TRUE(rig.waitRoute(4, 0));
}

struct HeartbeatClaims {
  std::atomic<int> seen{0};
};

uint8_t sClaimHeartbeats(const qPacket* p, void* ref) {
  if (!sIsHeartbeat(p, nullptr)) return 0;
  static_cast<HeartbeatClaims*>(ref)->seen++;
  return 1;
}

// The module's heartbeats are answered by the engine and never reach the user, unless a user
// filter claims them: then the module gets no answer.
TEST_P(qLinkSimEveryTransport, HeartbeatsAreAnsweredUnlessAFilterClaimsThem) {
  SimRig rig(GetParam());
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(rig.waitRoute(1, 1));
  rig.sim().setHeartbeatInterval(15);
  // Up and down heartbeats alternate; each is answered with (v + 2).
  EXPECT_TRUE(rig.waitCounters([](const Counters& k) { return k.heartbeatReplies >= 4; }));
  EXPECT_EQ(probe(id), kSerial);
  EXPECT_EQ(qLink_DrainPackets(id, sIsHeartbeat, nullptr), 0u);
  EXPECT_EQ(rig.sim().counters().heartbeatBadReplies, 0u);

  HeartbeatClaims claims;
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, sClaimHeartbeats, &claims), qErrNone);
  ASSERT_TRUE(waitUntil([&] { return claims.seen.load() >= 1; }));
  ASSERT_EQ(probe(id), kSerial);  // every reply queued before the filter has reached the module
  uint64_t replies = rig.sim().counters().heartbeatReplies;
  ASSERT_TRUE(waitUntil([&] { return claims.seen.load() >= 4; }));
  ASSERT_EQ(probe(id), kSerial);
  Counters k = rig.sim().counters();
  EXPECT_EQ(k.heartbeatReplies, replies);
  EXPECT_GE(k.heartbeatsSent, replies + 3);

  ASSERT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
  EXPECT_TRUE(rig.waitCounters([&](const Counters& n) { return n.heartbeatReplies >= replies + 2; }));
  rig.sim().setHeartbeatInterval(0);
  EXPECT_EQ(qLink_DrainPackets(id, sIsHeartbeat, nullptr), 0u);
  EXPECT_EQ(rig.sim().counters().heartbeatBadReplies, 0u);
}

// Requests queued while the link is stopped go out when it starts: with pooling in a few
// transport writes of up to 4096 bytes, without it one write each; the module answers every
// one of them in order either way.
TEST_P(qLinkSimPooling, BatchesReachTheModuleIntact) {
  constexpr int kRequests = 900;  // 4500 wire bytes: more than one batch
  const bool pooled = std::get<1>(GetParam());
  SimRig rig(std::get<0>(GetParam()));
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  uint32_t features = 0;
  ASSERT_TRUE(ueiGetInt(id, 2, 45, &features));
  EXPECT_NE(features & 0x80000000u, 0u);
  ASSERT_EQ(qLink_EnablePooledPackets(id, pooled), qErrNone);
  qLinkRecord* rec = sGetLink(id);
  ASSERT_EQ(qLink_Stop(rec), qErrNone);
  ASSERT_TRUE(rig.waitRoute(2, 0));
  uint64_t requestsBefore = rig.sim().counters().requests;

  for (int i = 0; i < kRequests; ++i) {
    qPacket* p = ueiGet(2, i % 2 == 0 ? 9 : 43);
    ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
    qPacket_Destroy(&p);
  }
  uint64_t writesBefore = rec->writeCount.load();
  ASSERT_EQ(qLink_Start(id), qErrNone);
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    qPacket* p = qLink_AwaitPacket(id, kWaitMs);
    if (p == nullptr) break;
    uei reply = ueiReply(2, answered % 2 == 0 ? 9 : 43);
    bool match = qUEI_MatchReply(p, &reply) && reply.type == ueiTypeInt;
    qPacket_Destroy(&p);
    ASSERT_TRUE(match) << "reply " << answered;
    ASSERT_EQ(reply.value.intValue, answered % 2 == 0 ? kSerial : 4711u) << "reply " << answered;
  }
  EXPECT_EQ(answered, kRequests);
  ASSERT_TRUE(rig.waitRoute(3, 1));
  // The count follows each write's return, a little after the module has the bytes.
  const uint64_t least = pooled ? 2 : kRequests + 1;
  EXPECT_TRUE(waitUntil([&] { return rec->writeCount.load() - writesBefore >= least; }));
  uint64_t writes = rec->writeCount.load() - writesBefore;
  if (pooled) {
    EXPECT_LE(writes, 3u);  // two batches and the route packet at most
  } else {
    EXPECT_EQ(writes, uint64_t(kRequests + 1));
  }
  Counters k = rig.sim().counters();
  EXPECT_EQ(k.requests - requestsBefore, uint64_t(kRequests));
  EXPECT_EQ(k.framingErrors, 0u);
}

// A user that queues far more than the queues hold. Requests wait for room instead of being
// dropped with the backlog: every one reaches the module. Unread replies past 1000 are dropped,
// and the link keeps running. A stopped link refuses what it has no room for.
TEST(qLinkSim, FloodsAreNeitherLostUnseenNorStopTheLink) {
  constexpr int kFlood = 1100;
  SimRig rig(Via::Tcp);
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  for (int i = 0; i < kFlood; ++i) {
    qPacket* p = ueiGet(2, 9);
    ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
    qPacket_Destroy(&p);
  }
  // The build's answer comes after every flood answer on the stream.
  uint32_t build = 0;
  ASSERT_TRUE(ueiGetInt(id, 2, 43, &build));
  EXPECT_EQ(build, 4711u);
  EXPECT_EQ(rig.sim().counters().requests, uint64_t(kFlood + 1));
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_EQ(qLink_DrainPackets(id, sAcceptAnything, nullptr), size_t(kFlood - kPacketFifoMaxPackets - 1));
  EXPECT_EQ(qLink_GetDroppedPackets(id), uint64_t(kPacketFifoMaxPackets + 1));  // the loss is counted

  ASSERT_EQ(qLink_Stop(sGetLink(id)), qErrNone);
  qPacket* p = ueiGet(2, 9);
  size_t accepted = 0;
  qErr err = qErrNone;
  for (; accepted < kPacketFifoMaxPackets && (err = qLink_PutPacket(id, p)) == qErrNone; ++accepted) {
  }
  qPacket_Destroy(&p);
  EXPECT_EQ(err, qErrOverrun);
  EXPECT_LT(accepted, kPacketFifoMaxPackets);
  ASSERT_EQ(qLink_Start(id), qErrNone);
  EXPECT_TRUE(rig.waitCounters([&](const Counters& k) { return k.requests == kFlood + 1 + accepted; }));
}

// Names of 48 bytes travel as two full packets (28 data bytes, the largest there is) each way.
// Many rounds of name set and get queued while the link is stopped go out in pooled batches of
// such packets; over the serial line each becomes a 33-byte frame.
TEST_P(qLinkSimEveryTransport, FullSizePacketsInPooledBatches) {
  constexpr int kRounds = 80;  // 80 x (2 x 30 + 5) wire bytes: two batches
  constexpr size_t kNameBytes = 2 * kUEIBytesChunk;
  SimRig rig(GetParam());
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(qLink_EnablePooledPackets(id, true), qErrNone);
  ASSERT_EQ(qLink_Stop(sGetLink(id)), qErrNone);
  std::vector<std::vector<uint8_t>> names;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint8_t> name(kNameBytes);
    for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('A' + (round + i) % 26);
    names.push_back(name);
    uei set{};
    set.module = 2;
    set.command = 3;
    set.option = kUEIOptionSet | 32;
    set.specifier = kUEISpecifierHost;
    set.type = ueiTypeBytes;
    set.value.bytes.data = names.back().data();
    set.value.bytes.length = name.size();
    ASSERT_EQ(qUEI_GetBytesPacketCount(name.size()), 2u);
    for (uint32_t n = 0; n < 2; ++n) {
      qPacket* p = qUEI_CreateBytesPacket(&set, n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->dataSize, kPacketMaxData);
      ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
      qPacket_Destroy(&p);
    }
    qPacket* get = ueiGet(2, 32);
    ASSERT_EQ(qLink_PutPacket(id, get), qErrNone);
    qPacket_Destroy(&get);
  }
  ASSERT_EQ(qLink_Start(id), qErrNone);

  // Per round: the set's acknowledgement, then the name in two full packets.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    qPacket* ack = qLink_AwaitPacket(id, kWaitMs);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(ack->data, ack->data + ack->dataSize), (std::vector<uint8_t>{3, kUEIOptionSet | kUEIOptionAck | 32, 0}));
    qPacket_Destroy(&ack);
    std::vector<uint8_t> got;
    for (uint8_t trailer : {0x80, 0x01}) {
      qPacket* p = qLink_AwaitPacket(id, kWaitMs);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->dataSize, kPacketMaxData);
      EXPECT_EQ(p->data[1], 32);
      EXPECT_EQ(p->data[kPacketMaxData - 1], trailer);
      got.insert(got.end(), p->data + 3, p->data + 3 + kUEIBytesChunk);
      qPacket_Destroy(&p);
    }
    EXPECT_EQ(got, names[size_t(round)]);
  }
  Counters k = rig.sim().counters();
  EXPECT_EQ(k.framingErrors, 0u);
  EXPECT_EQ(k.errorReplies, 0u);
}

// Two holders of one link ask at the same time while the module sends heartbeats: each gets
// its own answers, every heartbeat is answered.
TEST(qLinkSim, HoldersOfOneLinkAskConcurrently) {
  SimRig rig(Via::Tcp);
  ASSERT_TRUE(rig.start());
  uint32_t a = rig.link();
  uint32_t b = rig.link();
  ASSERT_NE(a, 0u);
  ASSERT_EQ(b, a);
  ASSERT_EQ(qLink_EnablePooledPackets(a, true), qErrNone);
  rig.sim().setHeartbeatInterval(5);
  ASSERT_TRUE(rig.waitCounters([](const Counters& k) { return k.heartbeatReplies >= 2; }));
  constexpr int kAsks = 60;
  auto asker = [](uint32_t id, uint8_t option, uint32_t expected, int* good) {
    for (int i = 0; i < kAsks; ++i) {
      uint32_t value = 0;
      if (ueiGetInt(id, 2, option, &value) && value == expected) ++*good;
    }
  };
  int goodA = 0, goodB = 0;
  std::thread first(asker, a, 9, kSerial, &goodA);
  std::thread second(asker, b, 43, 4711u, &goodB);
  first.join();
  second.join();
  EXPECT_EQ(goodA, kAsks);
  EXPECT_EQ(goodB, kAsks);
  uint64_t replies = rig.sim().counters().heartbeatReplies;
  EXPECT_TRUE(rig.waitCounters([&](const Counters& k) { return k.heartbeatReplies >= replies + 2; }));
  rig.sim().setHeartbeatInterval(0);
  EXPECT_EQ(rig.sim().counters().heartbeatBadReplies, 0u);
  EXPECT_EQ(qLink_DrainPackets(a, sIsHeartbeat, nullptr), 0u);
  EXPECT_EQ(qLink_Destroy(&b), qErrNone);
  EXPECT_EQ(probe(a), kSerial);
}

// Stream samples claimed by a user filter: their values in arrival order, and how many the
// given thread handled (the filter runs on whichever thread read them).
struct SampleClaims {
  std::thread::id caller;
  std::vector<uint32_t> values;
  std::atomic<size_t> onCaller{0};
};

uint8_t sClaimSamples(const qPacket* p, void* ref) {
  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  if (!qUEI_IsStreamSample(p) || qUEI_GetStreamSample(p, &timestamp, &value, &subindex) != qErrNone) return 0;
  auto* claims = static_cast<SampleClaims*>(ref);
  claims->values.push_back(value);
  if (std::this_thread::get_id() == claims->caller) claims->onCaller++;
  return 1;
}

// A caller waiting for its answer reads the transport itself when no other thread is reading:
// the filter then runs on the caller's thread. Streams and heartbeats flowing meanwhile keep
// their order and lose nothing, and every answer reaches its caller.
TEST(qLinkSim, CallerReadsForItselfWhileAStreamAndHeartbeatsRun) {
  constexpr uint32_t kSamples = 5000;
  constexpr int kMostBursts = 400;
  constexpr int kMostAsksPerBurst = 2000;
  SimRig rig(Via::Tcp);
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(rig.waitRoute(1, 1));
  SampleClaims claims;
  claims.caller = std::this_thread::get_id();
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, sClaimSamples, &claims), qErrNone);
  rig.sim().setHeartbeatInterval(20);
  // Bursts, asked through back to back, until the caller has read some samples itself (the
  // in-pipe thread leaves it the role only briefly: on a loaded machine that may take a while).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  int asks = 0, good = 0, bursts = 0;
  auto ask = [&] {
    ++asks;
    if (probe(id) == kSerial) ++good;
  };
  while (bursts < kMostBursts && claims.onCaller.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    ++bursts;
    const uint64_t sent = uint64_t(bursts) * kSamples;
    rig.sim().streamBurst(kSamples);
    for (int i = 0; i < kMostAsksPerBurst && rig.sim().counters().streamSamples < sent; ++i) ask();
    ASSERT_TRUE(rig.waitCounters([&](const Counters& k) { return k.streamSamples == sent; }));
    ask();  // its answer comes after every sample sent before it
  }
  EXPECT_EQ(good, asks);
  uint64_t replies = rig.sim().counters().heartbeatReplies;
  ASSERT_TRUE(rig.waitCounters([&](const Counters& k) { return k.heartbeatReplies >= replies + 2; }));
  rig.sim().setHeartbeatInterval(0);
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);

  EXPECT_GT(claims.onCaller.load(), 0u);
  ASSERT_EQ(claims.values.size(), size_t(bursts) * kSamples);
  for (size_t i = 0; i < claims.values.size(); ++i) ASSERT_EQ(claims.values[i], i % kSamples) << "sample " << i;
  EXPECT_EQ(rig.sim().counters().heartbeatBadReplies, 0u);
  EXPECT_EQ(qLink_DrainPackets(id, sIsHeartbeat, nullptr), 0u);
  EXPECT_EQ(qLink_GetDroppedPackets(id), 0u);
}

// The module comes back from a restart at another address (a saved software offset): a new
// synchronisation finds it there, and traffic goes to the new address.
TEST_P(qLinkSimLineStaysUp, SyncFindsTheModuleAtItsNewAddress) {
  SimRig rig(GetParam());
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ueiSet(id, 2, 15, ueiTypeByte, 4));  // software offset: address 2 + 4
  ASSERT_TRUE(ueiSet(id, 2, 10, ueiTypeVoid));     // save
  ASSERT_TRUE(ueiSet(id, 2, 11, ueiTypeVoid));     // restart
  ASSERT_TRUE(rig.waitCounters([](const Counters& k) { return k.restarts == 1; }));
  EXPECT_EQ(qLink_Sync(id), qErrNone);
  EXPECT_EQ(sGetLink(id)->syncByte.load(), 6);
  uint8_t address = 0;
  EXPECT_EQ(_qLink_GetModuleAddress(id, &address), qErrNone);
  EXPECT_EQ(address, 6);
  EXPECT_EQ(probe(id, 6), kSerial);
}

std::atomic<int> gLoggerIdle{0};

// Logger callback: one entry of the link's packet log as a line "direction hex bytes".
bool sDrainLinkLog(qFile* file, uint32_t id) {
  uint8_t direction = 0;
  uint8_t bytes[64];
  uint32_t n = sizeof bytes;
  if (qLink_PacketDebug_Read(id, &direction, &n, bytes) != qErrNone) {
    gLoggerIdle++;
    return false;
  }
  std::string line = std::to_string(direction);
  for (uint32_t i = 0; i < n; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    line += hex;
  }
  qFile_Printf(file, "%s\n", line.c_str());
  return true;
}

// The packet log of a link in traffic with the module (requests, replies, heartbeats and their
// answers, written by both pipe threads) drained by the logger thread into a file.
TEST(qLinkSim, PacketLogDrainedIntoAFileByTheLogger) {
  char path[] = "/tmp/qlink_sim_log.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  SimRig rig(Via::Tcp);
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(rig.waitRoute(1, 1));
  ASSERT_EQ(qLink_PacketDebug_SetLogSize(id, 0x8000), qErrNone);  // room for all of it
  ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
  ASSERT_EQ(qLink_PacketDebug_Write(id, kPacketLogMarker, 6, reinterpret_cast<const uint8_t*>("START")), qErrNone);
  qLogger* logger = qLogger_Create(id, sDrainLinkLog, path);
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(qLogger_Enable(logger), qErrNone);

  rig.sim().setHeartbeatInterval(10);
  constexpr int kProbes = 20;
  for (int i = 0; i < kProbes; ++i) ASSERT_EQ(probe(id), kSerial);
  ASSERT_TRUE(rig.waitCounters([](const Counters& k) { return k.heartbeatReplies >= 4; }));
  rig.sim().setHeartbeatInterval(0);
  ASSERT_TRUE(rig.waitCounters([](const Counters& k) { return k.heartbeatReplies == k.heartbeatsSent; }));
  // Every packet so far is in the log (recorded before it is queued or written); wait until
  // the logger has found the log empty after that.
  int idle = gLoggerIdle.load();
  ASSERT_TRUE(waitUntil([&] { return gLoggerIdle.load() >= idle + 2; }));
  EXPECT_EQ(qLogger_Destroy(&logger), qErrNone);

  const std::vector<std::string> lines = Lines(ReadFile(path));
  std::remove(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "3 53 54 41 52 54 00");
  auto count = [&](const std::string& line) { return size_t(std::count(lines.begin(), lines.end(), line)); };
  EXPECT_EQ(count("1 02 03 03 49 20"), size_t(kProbes));
  EXPECT_EQ(count("2 02 07 03 09 00 4C 1A 00 07"), size_t(kProbes));
  Counters k = rig.sim().counters();
  size_t up = count("2 02 02 00 00"), down = count("2 02 02 00 01");
  EXPECT_EQ(up + down, k.heartbeatsSent);
  EXPECT_EQ(count("1 02 02 00 02"), up);
  EXPECT_EQ(count("1 02 02 00 03"), down);
  EXPECT_EQ(lines.size(), 1 + 2 * size_t(kProbes) + 2 * k.heartbeatsSent);
}

// The module drops its end, resets it or restarts. A TCP link reconnects by itself while the
// module listens; after a restart that kept it away, a reset brings the link back. Serial lines
// and the caller's stream stay up through a module restart.
TEST(qLinkSim, RecoversAfterTheModuleDropsTheConnection) {
  struct Case {
    const char* name;
    Via via;
    std::function<void(ModuleSim&)> fault;
    bool needsReset;
    uint64_t connections;  // seen by the module in the end (a restarted line counts anew)
  } cases[] = {
      {"tcp closed", Via::Tcp, [](ModuleSim& s) { s.closeConnection(); }, false, 2},
      {"tcp reset", Via::Tcp, [](ModuleSim& s) { s.resetConnection(); }, false, 2},
      {"tcp module restart", Via::Tcp, [](ModuleSim& s) { s.restart(300); }, true, 2},
      {"serial module restart", Via::Serial, [](ModuleSim& s) { s.restart(300); }, false, 2},
      {"stream module restart", Via::Stream, [](ModuleSim& s) { s.restart(300); }, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(c.via);
    ASSERT_TRUE(rig.start());
    uint32_t id = rig.link();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(probe(id), kSerial);
    c.fault(rig.sim());
    if (c.needsReset) {
      // The module is away when the stream tries to reconnect: a read error the link reports.
      ASSERT_TRUE(waitUntil([id] { return qLink_GetStatus(id) == LINK_IO_ERROR; }));
      EXPECT_EQ(qLink_Reset(id), qErrNone);  // retries until the module listens again
      EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
    }
    EXPECT_EQ(probe(id), kSerial);
    EXPECT_TRUE(rig.waitCounters([&](const Counters& k) { return k.connections == c.connections; }));
    EXPECT_EQ(rig.sim().counters().lastRoute, 1);
  }

  // A caller's stream that the module closes cannot be made again.
  SimRig rig(Via::Stream);
  ASSERT_TRUE(rig.start());
  uint32_t id = rig.link();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(probe(id), kSerial);
  rig.sim().closeConnection();
  EXPECT_TRUE(waitUntil([id] { return qLink_GetStatus(id) == LINK_IO_ERROR; }));
  EXPECT_EQ(qLink_Reset(id), qErrParam);
  EXPECT_EQ(qLink_GetStatus(id), LINK_NO_STREAM);
}

INSTANTIATE_TEST_SUITE_P(Transports, qLinkSimEveryTransport, ::testing::ValuesIn(kAllVias), viaParamName);
INSTANTIATE_TEST_SUITE_P(Transports, qLinkSimDevice, ::testing::Values(Via::Tcp, Via::Serial), viaParamName);
INSTANTIATE_TEST_SUITE_P(Transports, qLinkSimLineStaysUp, ::testing::Values(Via::Serial, Via::Stream), viaParamName);
INSTANTIATE_TEST_SUITE_P(Transports, qLinkSimPooling, ::testing::Combine(::testing::ValuesIn(kAllVias), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Via, bool>>& info) {
                           return std::string(viaName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_pooled" : "_unpooled");
                         });

}  // namespace

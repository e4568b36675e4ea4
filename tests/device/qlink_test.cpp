#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/qLink.h"
#include "corvantis/qLinkSpec.h"
#include "device/engine/qLinkEngine.h"
#include "corvantis/qPacket.h"
#include "device/common/qTime.h"
#include "corvantis/qTrace.h"
#include "support/device/LoopbackListener.h"
#include "support/device/PtyPair.h"
#include "support/device/ScriptedStream.h"
#include "support/device/WaitUntil.h"

using testsupport::countPackets;
using testsupport::ScriptedStream;
using testsupport::splitPackets;
using testsupport::waitUntil;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kRouteOn = {0xAF, 0x01, 0x01};
const Bytes kRouteOff = {0xAF, 0x01, 0x00};
const Bytes kSync = {0xAD, 0x00};


// A link over a scripted stream, destroyed at the end of the test.
struct ScriptedLink {
  explicit ScriptedLink(int getWaitMs = 10, ScriptedStream::Reads reads = ScriptedStream::Reads::Bytes)
      : module(ScriptedStream::make(getWaitMs, reads)) {
    id = qLink_Create(module->stream());
  }
  ~ScriptedLink() {
    if (id != 0) qLink_Destroy(&id);
  }
  qLinkRecord* record() const { return sGetLink(id); }
  // Feeds the bytes and then a marker packet, and waits until the marker is received: every byte
  // before it has been handled by then.
  qPacket* feedThrough(const Bytes& bytes, const Bytes& marker = {0x04, 0x01, 0x7E}) {
    Bytes all = bytes;
    all.insert(all.end(), marker.begin(), marker.end());
    module->feed(all);
    return qLink_AwaitPacket(id, 5000);
  }
  bool waitPackets(const Bytes& packet, size_t count) {
    return module->waitWritten([&](const Bytes& w) { return countPackets(w, packet) >= count; });
  }

  std::shared_ptr<ScriptedStream> module;
  uint32_t id = 0;
};

Bytes wire(const qPacket* p) {
  Bytes b(p->data, p->data + p->dataSize);
  b.insert(b.begin(), {p->address, p->dataSize});
  return b;
}

qPacket* makePacket(const Bytes& w) { return qPacket_CreateWithData(w[0], w[1], w.data() + 2); }

uint8_t sAcceptAll(const qPacket*, const void*) { return 1; }
uint8_t sAcceptCommand(const qPacket* p, const void* ref) {
  return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
}

TEST(qLink, StartSendsRouteOnAndDestroySendsRouteOff) {
  auto module = ScriptedStream::make();
  uint32_t id = qLink_Create(module->stream());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_TRUE(module->waitWritten([](const Bytes& w) { return w == kRouteOn; }));

  uint32_t copy = id;
  EXPECT_EQ(qLink_Destroy(&copy), qErrNone);
  EXPECT_EQ(copy, 0u);
  EXPECT_EQ(module->written(), (Bytes{0xAF, 0x01, 0x01, 0xAF, 0x01, 0x00}));
  EXPECT_TRUE(module->deleted());
  EXPECT_EQ(qLink_GetStatus(id), LINK_NO_STREAM);
  EXPECT_EQ(qLink_Destroy(&id), qErrParam);
  EXPECT_EQ(id, 0u);
}

TEST(qLink, IdsAreNeverReused) {
  ScriptedLink a, b;
  ASSERT_NE(a.id, 0u);
  EXPECT_GT(b.id, a.id);
  uint32_t old = b.id;
  qLink_Destroy(&b.id);
  ScriptedLink c;
  EXPECT_GT(c.id, old);
}

TEST(qLink, AbsentIdAndInvalidArguments) {
  const uint32_t never = 0x7FFFFFF0;
  EXPECT_EQ(qLink_GetStatus(never), LINK_NO_STREAM);
  EXPECT_EQ(qLink_GetStatus(0), LINK_NO_STREAM);
  EXPECT_EQ(qLink_GetPacket(never), nullptr);
  EXPECT_EQ(qLink_AwaitPacket(never, 10), nullptr);
  EXPECT_EQ(qLink_GetFirst(never, sAcceptAll, nullptr), nullptr);
  EXPECT_EQ(qLink_AwaitFirst(never, sAcceptAll, nullptr, 10), nullptr);
  EXPECT_EQ(qLink_DrainPackets(never, sAcceptAll, nullptr), 0u);
  qPacket* p = makePacket({0x04, 0x01, 0x01});
  EXPECT_EQ(qLink_PutPacket(never, p), qErrParam);
  qPacket_Destroy(&p);
  EXPECT_EQ(qLink_InstallUserPacketFilter(never, nullptr, nullptr), qErrParam);
  EXPECT_EQ(qLink_EnablePooledPackets(never, true), qErrParam);
  EXPECT_EQ(qLink_ForceRoute(never, 1), qErrNotFound);
  EXPECT_EQ(qLink_Reset(never), qErrParam);
  EXPECT_EQ(qLink_Sync(never), qErrParam);
  EXPECT_EQ(qLink_Start(never), qErrParam);
  EXPECT_EQ(qLink_Stop(nullptr), qErrParam);
  EXPECT_EQ(qLink_Init(never, nullptr), 0u);
  EXPECT_EQ(qLink_Destroy(nullptr), qErrParam);
  uint8_t address = 0, model = 0;
  EXPECT_EQ(_qLink_GetModuleAddress(never, &address), qErrParam);
  EXPECT_EQ(_qLink_GetModel(never, 4, &model), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(never, 100), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_Enable(never), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_Disable(never), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_Write(never, 3, 0, nullptr), qErrParam);
  EXPECT_EQ(qLink_Create(nullptr), 0u);
}

// The engine's handling of received bytes, for transports read a byte at a time and for those
// that hand over every byte they hold in one read.
class qLinkReads : public ::testing::TestWithParam<ScriptedStream::Reads> {};

INSTANTIATE_TEST_SUITE_P(ByteAndBlock, qLinkReads,
                         ::testing::Values(ScriptedStream::Reads::Bytes, ScriptedStream::Reads::Blocks),
                         [](const ::testing::TestParamInfo<ScriptedStream::Reads>& info) {
                           return info.param == ScriptedStream::Reads::Bytes ? "Bytes" : "Blocks";
                         });

TEST_P(qLinkReads, ReceivedPacketsReachTheUser) {
  ScriptedLink link(10, GetParam());
  ASSERT_NE(link.id, 0u);
  link.module->feed({0x04, 0x03, 0x05, 0x06, 0x07, 0x04, 0x00, 0x06, 0x02, 0x09, 0x01});
  qPacket* p = qLink_AwaitPacket(link.id, 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(wire(p), (Bytes{0x04, 0x03, 0x05, 0x06, 0x07}));
  qPacket_Destroy(&p);

  const uint8_t nine = 9;
  p = qLink_AwaitFirst(link.id, sAcceptCommand, &nine, 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(wire(p), (Bytes{0x06, 0x02, 0x09, 0x01}));
  qPacket_Destroy(&p);
  p = qLink_GetPacket(link.id);  // the zero-length packet from address 4 stayed
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(wire(p), (Bytes{0x04, 0x00}));
  qPacket_Destroy(&p);
  EXPECT_EQ(qLink_GetPacket(link.id), nullptr);
  EXPECT_EQ(qLink_AwaitPacket(link.id, 0), nullptr);

  link.module->feed({0x04, 0x01, 0x09, 0x04, 0x01, 0x08, 0x04, 0x01, 0x09, 0x04, 0x01, 0x7E});
  const uint8_t markerCommand = 0x7E;
  p = qLink_AwaitFirst(link.id, sAcceptCommand, &markerCommand, 5000);  // all three are queued before it
  ASSERT_NE(p, nullptr);
  qPacket_Destroy(&p);
  EXPECT_EQ(qLink_DrainPackets(link.id, sAcceptCommand, &nine), 2u);
  p = qLink_GetFirst(link.id, sAcceptAll, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(wire(p), (Bytes{0x04, 0x01, 0x08}));
  qPacket_Destroy(&p);
}

TEST(qLink, PutPacketWritesTheWireBytes) {
  ScriptedLink link;
  qPacket* p = makePacket({0x04, 0x03, 0x03, 0x48, 0x20});
  ASSERT_EQ(qLink_PutPacket(link.id, p), qErrNone);
  qPacket_Destroy(&p);  // the link queued its own copy
  EXPECT_TRUE(link.module->waitWritten(
      [](const Bytes& w) { return w == Bytes{0xAF, 0x01, 0x01, 0x04, 0x03, 0x03, 0x48, 0x20}; }));
  EXPECT_EQ(link.module->writes().size(), 2u);  // one transport write per packet
  qPacket bogus{};
  EXPECT_EQ(qLink_PutPacket(link.id, &bogus), qErrParam);
}

// A put that finds nothing queued and no write under way is written from the caller's thread;
// a put behind queued packets waits its turn, so packets leave in the order they were put.
TEST(qLink, PutsWriteAtOnceOrInTurn) {
  ScriptedLink link;
  ASSERT_TRUE(link.module->waitWrites(1));  // route on
  const Bytes a = {0x04, 0x02, 0x10, 0x01};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> direct{false};
  link.module->setResponder([&](const Bytes& w) {
    if (w == a && std::this_thread::get_id() == caller) direct = true;
  });
  // The out-pipe thread may still be finishing the route-on write at the first tries.
  size_t puts = 0;
  while (!direct && puts < 50) {
    qPacket* p = makePacket(a);
    ASSERT_EQ(qLink_PutPacket(link.id, p), qErrNone);
    qPacket_Destroy(&p);
    ++puts;
    ASSERT_TRUE(link.module->waitWritten([&](const Bytes& w) { return countPackets(w, a) == puts; }));
  }
  link.module->setResponder(nullptr);
  EXPECT_TRUE(direct.load());

  // Queued packets (pooled while a write is held), then a plain put from another thread.
  ASSERT_EQ(qLink_EnablePooledPackets(link.id, true), qErrNone);
  link.module->holdWrites(true);
  const size_t started = link.module->writesStarted();
  const std::vector<Bytes> sent = {{0x04, 0x02, 0x10, 0x02}, {0x04, 0x02, 0x10, 0x03}, {0x04, 0x02, 0x10, 0x04}};
  for (size_t i = 0; i < 2; ++i) {
    qPacket* p = makePacket(sent[i]);
    ASSERT_EQ(qLink_PutPacket(link.id, p), qErrNone);
    qPacket_Destroy(&p);
    if (i == 0) {
      ASSERT_TRUE(link.module->waitWritesStarted(started + 1));  // the out-pipe thread holds the first
    }
  }
  ASSERT_EQ(qLink_EnablePooledPackets(link.id, false), qErrNone);
  std::thread late([&] {
    qPacket* q = makePacket(sent[2]);
    EXPECT_EQ(qLink_PutPacket(link.id, q), qErrNone);
    qPacket_Destroy(&q);
  });
  link.module->holdWrites(false);
  late.join();
  ASSERT_TRUE(link.module->waitWritten([&](const Bytes& w) { return countPackets(w, sent[2]) == 1; }));
  Bytes expected = kRouteOn;
  for (size_t i = 0; i < puts; ++i) expected.insert(expected.end(), a.begin(), a.end());
  for (const Bytes& b : sent) expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(link.module->written(), expected);
}

TEST_P(qLinkReads, HeartbeatsAreAnsweredAndNotQueued) {
  struct Case {
    Bytes heartbeat;
    Bytes reply;  // empty: an ordinary packet
  } cases[] = {
      {{0x04, 0x02, 0x00, 0x00}, {0x04, 0x02, 0x00, 0x02}},
      {{0x04, 0x02, 0x00, 0x01}, {0x04, 0x02, 0x00, 0x03}},
      {{0x04, 0x02, 0x00, 0x07}, {0x04, 0x02, 0x00, 0x09}},
      {{0x06, 0x02, 0x00, 0xFF}, {0x06, 0x02, 0x00, 0x01}},
      {{0x04, 0x02, 0x05, 0x00}, {}},
      {{0x04, 0x03, 0x00, 0x00, 0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.heartbeat));
    ScriptedLink link(10, GetParam());
    qPacket* first = link.feedThrough(c.heartbeat);
    ASSERT_NE(first, nullptr);
    if (c.reply.empty()) {
      EXPECT_EQ(wire(first), c.heartbeat);
    } else {
      EXPECT_EQ(first->dataSize, 1);  // the marker: the heartbeat was not queued
      EXPECT_TRUE(link.waitPackets(c.reply, 1));
      EXPECT_EQ(link.record()->heartbeatState.load(), 0u);
    }
    qPacket_Destroy(&first);
  }
}

struct FilterLog {
  std::atomic<int> calls{0};
};

uint8_t sConsumeHeartbeats(const qPacket* p, void* ref) {
  static_cast<FilterLog*>(ref)->calls++;
  return p->dataSize == 2 && p->data[0] == 0 ? 1 : 0;
}

TEST(qLink, UserFilterConsumesPacketsAndSuppressesHeartbeatReplies) {
  ScriptedLink link;
  FilterLog log;
  ASSERT_EQ(qLink_InstallUserPacketFilter(link.id, sConsumeHeartbeats, &log), qErrNone);
  qPacket* marker = link.feedThrough({0x04, 0x02, 0x00, 0x00});
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(wire(marker), (Bytes{0x04, 0x01, 0x7E}));  // not consumed, queued
  qPacket_Destroy(&marker);
  EXPECT_EQ(log.calls.load(), 2);

  // Without the filter the next heartbeat is answered; the first one never was.
  ASSERT_EQ(qLink_InstallUserPacketFilter(link.id, nullptr, nullptr), qErrNone);
  marker = link.feedThrough({0x04, 0x02, 0x00, 0x01});
  ASSERT_NE(marker, nullptr);
  qPacket_Destroy(&marker);
  ASSERT_TRUE(link.waitPackets({0x04, 0x02, 0x00, 0x03}, 1));
  EXPECT_EQ(countPackets(link.module->written(), {0x04, 0x02, 0x00, 0x02}), 0u);
  EXPECT_EQ(log.calls.load(), 2);
}

struct FlushLog {
  std::atomic<int> filterCalls{0};
  std::atomic<int> flushes{0};
  std::atomic<int> seenAtFirstFlush{-1};  // filter calls when the first flush ran
};

uint8_t sCountPacket(const qPacket*, void* ref) {
  static_cast<FlushLog*>(ref)->filterCalls++;
  return 0;
}

void sCountFlush(void* ref) {
  auto* log = static_cast<FlushLog*>(ref);
  int none = -1;
  log->seenAtFirstFlush.compare_exchange_strong(none, log->filterCalls.load());
  log->flushes++;
}

// The flush runs once the filter has seen every packet of a block; installing a filter without
// one takes the flush away.
TEST(qLink, FilterFlushFollowsEachBlock) {
  ScriptedLink link(10, ScriptedStream::Reads::Blocks);
  ASSERT_NE(link.id, 0u);
  FlushLog log;
  ASSERT_EQ(qLink_InstallUserPacketFilterWithFlush(link.id, sCountPacket, sCountFlush, &log), qErrNone);
  link.module->feed({0x04, 0x01, 0x01, 0x04, 0x01, 0x02, 0x04, 0x01, 0x03});
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.flushes.load() >= 1; }, 5000));
  EXPECT_EQ(log.seenAtFirstFlush.load(), 3);
  EXPECT_EQ(log.flushes.load(), 1);

  ASSERT_EQ(qLink_InstallUserPacketFilter(link.id, sCountPacket, &log), qErrNone);
  link.module->feed({0x04, 0x01, 0x04, 0x04, 0x01, 0x7E});
  const uint8_t markerCommand = 0x7E;
  qPacket* marker = qLink_AwaitFirst(link.id, sAcceptCommand, &markerCommand, 5000);  // the block was handled
  ASSERT_NE(marker, nullptr);
  qPacket_Destroy(&marker);
  EXPECT_EQ(log.filterCalls.load(), 5);
  EXPECT_EQ(log.flushes.load(), 1);
}

// Byte sequences fed while the link runs, and the sync bursts they must cause.
// A packet handed over whole goes through the user filter to the inbound FIFO, like a received
// one; a heartbeat handed over reaches the user as an ordinary packet.
TEST(qLink, DeliveredPacketsReachTheUser) {
  ScriptedLink link;
  const uint8_t command = 0x33;
  FilterLog log;
  ASSERT_EQ(qLink_InstallUserPacketFilter(link.id, sConsumeHeartbeats, &log), qErrNone);
  qPacket* heartbeat = makePacket({0x04, 0x02, 0x00, 0x00});
  qPacket* other = makePacket({0x04, 0x02, command, 0x01});
  EXPECT_EQ(qLink_DeliverPacket(link.id, heartbeat), qErrNone);
  EXPECT_EQ(qLink_DeliverPacket(link.id, other), qErrNone);
  EXPECT_EQ(log.calls.load(), 2);
  qPacket* got = qLink_GetPacket(link.id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(wire(got), (Bytes{0x04, 0x02, command, 0x01}));
  qPacket_Destroy(&got);
  ASSERT_EQ(qLink_InstallUserPacketFilter(link.id, nullptr, nullptr), qErrNone);
  EXPECT_EQ(qLink_DeliverPacket(link.id, heartbeat), qErrNone);
  got = qLink_GetPacket(link.id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(wire(got), (Bytes{0x04, 0x02, 0x00, 0x00}));
  qPacket_Destroy(&got);
  EXPECT_EQ(qLink_DeliverPacket(0xFFFFFF, other), qErrParam);
  qPacket_Destroy(&heartbeat);
  qPacket_Destroy(&other);
}

// A batch of wire bytes is handed over packet by packet, in order, with one flush after the
// last; a packet cut short at the end is dropped.
TEST(qLink, DeliveredBatchesReachTheUserInOrder) {
  ScriptedLink link;
  FlushLog log;
  ASSERT_EQ(qLink_InstallUserPacketFilterWithFlush(link.id, sCountPacket, sCountFlush, &log), qErrNone);
  const Bytes batch = {0x04, 0x02, 0x00, 0x00, 0x04, 0x01, 0x31, 0x06, 0x00, 0x04, 0x03, 0x32};
  EXPECT_EQ(qLink_DeliverPackets(link.id, batch.data(), batch.size()), qErrNone);
  EXPECT_EQ(log.filterCalls.load(), 3);
  EXPECT_EQ(log.seenAtFirstFlush.load(), 3);
  EXPECT_EQ(log.flushes.load(), 1);
  const Bytes expected[] = {{0x04, 0x02, 0x00, 0x00}, {0x04, 0x01, 0x31}, {0x06, 0x00}};
  for (const Bytes& e : expected) {
    qPacket* got = qLink_GetPacket(link.id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(wire(got), e);
    qPacket_Destroy(&got);
  }
  EXPECT_EQ(qLink_GetPacket(link.id), nullptr);
  EXPECT_EQ(qLink_DeliverPackets(0xFFFFFF, batch.data(), batch.size()), qErrParam);
}

TEST_P(qLinkReads, SynchronisationStateMachine) {
  struct Case {
    const char* name;
    Bytes input;
    size_t syncPackets;
  } cases[] = {
      {"odd address, then two answers", {0x05, 0x04, 0x00, 0x04, 0x00}, 6},
      {"address zero, then two answers", {0x00, 0x04, 0x00, 0x04, 0x00}, 6},
      {"second answer from another address", {0x05, 0x04, 0x00, 0x06, 0x00, 0x04, 0x00, 0x04, 0x00}, 12},
      {"odd byte where an answer belongs", {0x05, 0x03, 0x04, 0x00, 0x04, 0x00}, 12},
      {"length byte above 28", {0x04, 0x1D, 0x04, 0x00, 0x04, 0x00}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLink link(10, GetParam());
    ASSERT_NE(link.id, 0u);
    qPacket* marker = link.feedThrough(c.input);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(wire(marker), (Bytes{0x04, 0x01, 0x7E}));
    qPacket_Destroy(&marker);
    EXPECT_EQ(qLink_GetStatus(link.id), LINK_RUNNING);
    EXPECT_EQ(link.record()->syncByte.load(), 4);
    EXPECT_EQ(link.record()->syncState.load(), static_cast<uint32_t>(kSyncStateDone));
    ASSERT_TRUE(link.waitPackets(kSync, c.syncPackets));
    EXPECT_EQ(countPackets(link.module->written(), kSync), c.syncPackets);
    EXPECT_EQ(qLink_GetPacket(link.id), nullptr);  // sync answers are not queued
  }
}

TEST(qLink, WaitsForPacketsReturnAtOnceWhileSyncing) {
  ScriptedLink link;
  link.module->feed({0x05});
  ASSERT_TRUE(link.waitPackets(kSync, 6));
  EXPECT_EQ(qLink_GetStatus(link.id), LINK_SYNCING);
  EXPECT_EQ(qLink_AwaitFirst(link.id, sAcceptAll, nullptr, 60000), nullptr);
}

TEST(qLink, SyncCompletesWithAnsweringModule) {
  ScriptedLink link;
  link.module->answerSync(0x08);
  EXPECT_EQ(qLink_Sync(link.id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(link.id), LINK_RUNNING);
  EXPECT_EQ(link.record()->syncByte.load(), 8);
  // Two answers complete it; sync packets not yet written by then are dropped with the queue.
  EXPECT_GE(countPackets(link.module->written(), kSync), 2u);
  EXPECT_LE(countPackets(link.module->written(), kSync), 6u);
  // Ordinary traffic flows afterwards.
  link.module->setResponder(nullptr);
  qPacket* marker = link.feedThrough({});
  ASSERT_NE(marker, nullptr);
  qPacket_Destroy(&marker);
}

TEST(qLink, SyncWithSilentModuleFailsAndBurstsAreRateLimited) {
  ScriptedLink link;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(qLink_Sync(link.id), qErrNotReady);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(qLink_GetStatus(link.id), LINK_SYNCING);
  size_t bursts = countPackets(link.module->written(), kSync) / 6;
  // At most one burst per 100 ms while waiting (plus the first), far from one per empty read.
  EXPECT_GE(bursts, 1u);
  EXPECT_LE(bursts, static_cast<size_t>(seconds * 10) + 2);
  EXPECT_LT(4 * bursts, link.module->getCalls());  // not one burst per empty read
}

TEST(qLink, ReadErrorLeadsToResynchronisation) {
  ScriptedLink link;
  link.module->answerSync(0x04);
  link.module->failNextGet(qErrIO);
  ASSERT_TRUE(link.waitPackets(kSync, 6));
  ASSERT_TRUE(waitUntil([&] { return qLink_GetStatus(link.id) == LINK_RUNNING; }));
  EXPECT_EQ(link.record()->syncByte.load(), 4);
}

TEST(qLink, PooledWritesBatchUpTo4096Bytes) {
  struct Case {
    size_t queued;
    std::vector<size_t> writeSizes;
  } cases[] = {
      {200, {1200}},
      {700, {4068, 132}},  // 678 packets fill the budget, the rest go in the next write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    ScriptedLink link;
    ASSERT_TRUE(link.module->waitWrites(1));  // route on
    ASSERT_EQ(qLink_EnablePooledPackets(link.id, true), qErrNone);
    link.module->holdWrites(true);
    qPacket* p = makePacket({0x04, 0x04, 0x01, 0x02, 0x03, 0x04});
    ASSERT_EQ(qLink_PutPacket(link.id, p), qErrNone);
    ASSERT_TRUE(link.module->waitWritesStarted(2));  // the out-pipe thread is inside that write
    for (size_t i = 0; i < c.queued; ++i) ASSERT_EQ(qLink_PutPacket(link.id, p), qErrNone);
    qPacket_Destroy(&p);
    link.module->holdWrites(false);
    ASSERT_TRUE(link.module->waitWrites(2 + c.writeSizes.size()));
    auto writes = link.module->writes();
    ASSERT_EQ(writes.size(), 2 + c.writeSizes.size());
    EXPECT_EQ(writes[1].size(), 6u);
    for (size_t i = 0; i < c.writeSizes.size(); ++i) EXPECT_EQ(writes[2 + i].size(), c.writeSizes[i]);
    EXPECT_EQ(countPackets(link.module->written(), {0x04, 0x04, 0x01, 0x02, 0x03, 0x04}), c.queued + 1);
  }
}

TEST(qLink, InboundOverflowIsCountedAndTraced) {
  ScriptedLink link;
  ASSERT_NE(link.id, 0u);
  Bytes flood;
  for (size_t i = 0; i <= kPacketFifoMaxPackets; ++i) flood.insert(flood.end(), {0x04, 0x01, uint8_t(i)});
  qCorvantisDebuggingLevel = kTraceLink;
  qCorvantisDebuggingEnable = 1;
  testing::internal::CaptureStdout();
  link.module->feed(flood);  // nobody takes packets meanwhile: the 1001st overflows
  EXPECT_TRUE(waitUntil([&] { return qLink_GetDroppedPackets(link.id) > 0; }));
  qPacket* marker = link.feedThrough({});
  qCorvantisDebuggingEnable = 0;
  std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(wire(marker), (Bytes{0x04, 0x01, 0x7E}));  // the only packet queued after the loss
  qPacket_Destroy(&marker);
  EXPECT_EQ(qLink_GetDroppedPackets(link.id), kPacketFifoMaxPackets + 1);
  EXPECT_NE(trace.find(" sHandlePacket(" + std::to_string(link.id) + ") inbound FIFO overflowed: 1001 packets dropped"),
            std::string::npos);
  EXPECT_EQ(qLink_GetDroppedPackets(0x7FFFFFF0), 0u);
}

TEST(qLink, StopOnAStoppedLinkDoesNothing) {
  ScriptedLink link;
  qLinkRecord* rec = link.record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(qLink_Stop(rec), qErrNone);
  EXPECT_EQ(qLink_GetStatus(link.id), LINK_STOPPED);
  EXPECT_FALSE(rec->inThread.held());
  EXPECT_FALSE(rec->outThread.held());
  EXPECT_EQ(qLink_Stop(rec), qErrNone);
  EXPECT_EQ(link.module->written(), (Bytes{0xAF, 0x01, 0x01, 0xAF, 0x01, 0x00}));
  // Packets queued while stopped wait for the next start.
  qPacket* p = makePacket({0x04, 0x01, 0x33});
  EXPECT_EQ(qLink_PutPacket(link.id, p), qErrNone);
  qPacket_Destroy(&p);
  EXPECT_EQ(qLink_AwaitFirst(link.id, sAcceptAll, nullptr, 60000), nullptr);  // not running
  ASSERT_EQ(qLink_Start(link.id), qErrNone);
  EXPECT_EQ(qLink_Start(link.id), qErrNone);  // already running
  EXPECT_TRUE(link.module->waitWritten([](const Bytes& w) {
    return w == Bytes{0xAF, 0x01, 0x01, 0xAF, 0x01, 0x00, 0x04, 0x01, 0x33, 0xAF, 0x01, 0x01};
  }));
}

TEST(qLink, StopAndDestroyAreBoundedWhenTheTransportHangs) {
  auto module = ScriptedStream::make();
  uint32_t id = qLink_Create(module->stream());
  ASSERT_NE(id, 0u);
  uint64_t calls = module->getCalls();
  module->holdGets(true);
  ASSERT_TRUE(module->waitGetCalls(calls + 1));  // the in-pipe thread is stuck in a get
  EXPECT_EQ(qLink_Stop(sGetLink(id)), qErrUnknown);  // returned although the thread did not end
  EXPECT_EQ(qLink_GetStatus(id), LINK_STOPPED);
  EXPECT_EQ(qLink_Destroy(&id), qErrNone);
  EXPECT_FALSE(module->deleted());  // the stuck thread still holds the stream
  EXPECT_TRUE(module->waitWritten([](const Bytes& w) { return countPackets(w, kRouteOff) == 1; }));
  module->holdGets(false);
  EXPECT_TRUE(module->waitDeleted());  // released by the thread when it ended
}

TEST(qLink, DestroyWakesWaitersAndReleasesEveryHolder) {
  ScriptedLink link;
  std::atomic<bool> returned{false};
  const uint32_t id = link.id;
  std::thread waiter([&] {
    qPacket* p = qLink_AwaitPacket(id, 60000);
    EXPECT_EQ(p, nullptr);
    returned = true;
  });
  // Whether the waiter is already waiting or not, it must come back without a packet.
  qTime_MSSleep(20);
  qLink_Destroy(&link.id);
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(link.module->deleted());
}

TEST(qLink, ConcurrentTrafficAndFilterChanges) {
  ScriptedLink link;
  // The module echoes every packet written to it (except link-level ones).
  std::weak_ptr<ScriptedStream> weak = link.module;
  link.module->setResponder([weak](const Bytes& bytes) {
    auto s = weak.lock();
    for (const auto& p : splitPackets(bytes))
      if (p[0] == 0x04 && s) s->feed(p);
  });
  FilterLog log;
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      qLink_InstallUserPacketFilter(link.id, sConsumeHeartbeats, &log);
      qLink_InstallUserPacketFilter(link.id, nullptr, nullptr);
      qLink_EnablePooledPackets(link.id, log.calls % 2 == 0);
      std::this_thread::yield();
    }
  });
  const int kPackets = 300;
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      qPacket* p = makePacket({0x04, 0x02, 0x10, static_cast<uint8_t>(i)});
      EXPECT_EQ(qLink_PutPacket(link.id, p), qErrNone);
      qPacket_Destroy(&p);
    }
  });
  int received = 0;
  for (; received < kPackets; ++received) {
    qPacket* p = qLink_AwaitPacket(link.id, 5000);
    if (p == nullptr) break;
    EXPECT_EQ(p->data[1], static_cast<uint8_t>(received));  // order kept
    qPacket_Destroy(&p);
  }
  stop = true;
  sender.join();
  flipper.join();
  EXPECT_EQ(received, kPackets);
}

TEST(qLink, ModuleAddressAndModelQueries) {
  ScriptedLink link;
  std::weak_ptr<ScriptedStream> weak = link.module;
  link.module->setResponder([weak](const Bytes& bytes) {
    auto s = weak.lock();
    for (const auto& p : splitPackets(bytes)) {
      if (p == kSync) s->feed({0x06, 0x00});
      if (p == Bytes{0x06, 0x03, 0x03, 0x48, 0x20}) s->feed({0x06, 0x04, 0x03, 0x48, 0x20, 0x0B});
      if (p == Bytes{0x08, 0x03, 0x03, 0x48, 0x20}) s->feed({0x08, 0x02, 0x03, 0x48});
    }
  });
  uint8_t address = 0, model = 0;
  ASSERT_EQ(_qLink_GetModuleAddress(link.id, &address), qErrNone);
  EXPECT_EQ(address, 6);
  ASSERT_EQ(_qLink_GetModel(link.id, address, &model), qErrNone);
  EXPECT_EQ(model, 11);
  EXPECT_EQ(_qLink_GetModel(link.id, 8, &model), qErrIO);    // short answer
  EXPECT_EQ(_qLink_GetModel(link.id, 10, &model), qErrTimeout);  // no answer
  link.module->feed({0x04, 0x01, 0x01});
  EXPECT_EQ(_qLink_GetModuleAddress(link.id, &address), qErrIO);  // next packet is not an answer
}

TEST(qLink, PacketDebugLogRecordsBothDirections) {
  ScriptedLink link;
  ASSERT_TRUE(link.module->waitWrites(1));
  uint8_t direction = 0;
  uint8_t buffer[64];
  uint32_t n = sizeof(buffer);
  EXPECT_EQ(qLink_PacketDebug_Read(link.id, &direction, &n, buffer), qErrNotReady);
  EXPECT_EQ(qLink_PacketDebug_Disable(link.id), qErrNotReady);
  EXPECT_EQ(qLink_PacketDebug_Write(link.id, 3, 6, reinterpret_cast<const uint8_t*>("START")), qErrNotReady);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(link.id, 0x4000001), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(link.id, -5), qErrNone);  // stored as 0: default size
  ASSERT_EQ(qLink_PacketDebug_Enable(link.id), qErrNone);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(link.id, 1000), qErrBusy);
  EXPECT_EQ(qLink_PacketDebug_Write(link.id, 3, 6, reinterpret_cast<const uint8_t*>("START")), qErrNone);

  qPacket* p = makePacket({0x04, 0x01, 0x42});
  qLink_PutPacket(link.id, p);
  qPacket_Destroy(&p);
  ASSERT_TRUE(link.module->waitWrites(2));
  qPacket* marker = link.feedThrough({0x04, 0x02, 0x00, 0x00});  // heartbeat: logged, answered
  ASSERT_NE(marker, nullptr);
  qPacket_Destroy(&marker);
  ASSERT_TRUE(link.waitPackets({0x04, 0x02, 0x00, 0x02}, 1));
  ASSERT_EQ(qLink_PacketDebug_Disable(link.id), qErrNone);  // keeps recording
  p = makePacket({0x04, 0x01, 0x43});
  qLink_PutPacket(link.id, p);
  qPacket_Destroy(&p);
  ASSERT_TRUE(link.module->waitWritten([](const Bytes& w) { return countPackets(w, {0x04, 0x01, 0x43}) == 1; }));
  ASSERT_EQ(qLink_PacketDebug_Enable(link.id), qErrNone);  // same ring, same contents

  std::vector<std::pair<uint8_t, Bytes>> entries;
  for (;;) {
    n = sizeof(buffer);
    qErr err = qLink_PacketDebug_Read(link.id, &direction, &n, buffer);
    if (err == qErrNotFound) break;
    ASSERT_EQ(err, qErrNone);
    entries.emplace_back(direction, Bytes(buffer, buffer + n));
  }
  std::vector<std::pair<uint8_t, Bytes>> expected = {
      {3, {'S', 'T', 'A', 'R', 'T', 0}},
      {1, {0x04, 0x01, 0x42}},
      {2, {0x04, 0x02, 0x00, 0x00}},
      {2, {0x04, 0x01, 0x7E}},
      {1, {0x04, 0x02, 0x00, 0x02}},
      {1, {0x04, 0x01, 0x43}},
  };
  // The in-pipe and out-pipe threads record concurrently: compare per direction.
  for (uint8_t d : {1, 2, 3}) {
    std::vector<Bytes> got, want;
    for (auto& e : entries)
      if (e.first == d) got.push_back(e.second);
    for (auto& e : expected)
      if (e.first == d) want.push_back(e.second);
    EXPECT_EQ(got, want) << "direction " << int(d);
  }
}

TEST(qLink, ResetWithoutATransportToReopen) {
  ScriptedLink link;
  ASSERT_TRUE(link.module->waitWrites(1));
  EXPECT_EQ(qLink_Reset(link.id), qErrParam);  // a caller's stream cannot be made again
  EXPECT_TRUE(link.module->deleted());
  EXPECT_EQ(qLink_GetStatus(link.id), LINK_NO_STREAM);
  EXPECT_EQ(qLink_Start(link.id), qErrParam);
  qPacket* p = makePacket({0x04, 0x01, 0x01});
  EXPECT_EQ(qLink_PutPacket(link.id, p), qErrNone);
  qPacket_Destroy(&p);
  EXPECT_EQ(qLink_GetPacket(link.id), nullptr);
  EXPECT_EQ(qLink_Stop(link.record()), qErrNone);
}

// --- Idle behaviour: a reader that spins makes thousands of gets and sync bursts in a
// second. Counted here against the window as it lasted (a slow machine only lowers the counts);
// the CPU it takes is measured by link_idle_bench.

struct IdleMeasure {
  uint64_t gets;
  size_t syncPackets;
  uint64_t ms;  // the window as it lasted
};

// The clock is read before the first counts and after the last, so that the window holds every
// event counted however late this thread runs.
IdleMeasure measureIdle(ScriptedLink& link, int windowMs) {
  const uint64_t start = qTime_GetMonotonicMS();
  size_t syncBefore = countPackets(link.module->written(), kSync);
  uint64_t getsBefore = link.module->getCalls();
  qTime_MSSleep(static_cast<uint32_t>(windowMs));
  const uint64_t gets = link.module->getCalls() - getsBefore;
  const size_t syncs = countPackets(link.module->written(), kSync) - syncBefore;
  return {gets, syncs, qTime_GetMonotonicMS() - start};
}

TEST(qLinkIdle, IdleLinksDoNotSpin) {
  const int window = 1000;
  struct Case {
    const char* name;
    int getWaitMs;
    bool silentResync;
  } cases[] = {
      {"transport that waits 10 ms", 10, false},
      {"transport that answers at once", 0, false},
      {"resynchronising with a silent module", 10, true},
      {"resynchronising, transport answers at once", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLink link(c.getWaitMs);
    ASSERT_NE(link.id, 0u);
    if (c.silentResync) {
      link.module->feed({0x05});
      ASSERT_TRUE(link.waitPackets(kSync, 6));
    }
    IdleMeasure m = measureIdle(link, window);
    std::printf("  %-45s %llu gets, %zu sync packets over %llu ms\n", c.name,
                static_cast<unsigned long long>(m.gets), m.syncPackets, static_cast<unsigned long long>(m.ms));
    // Counts against the window as it lasted: a spinning reader makes millions of gets, and
    // bursts go out at most once per kSyncRepeat.
    EXPECT_LT(m.gets, 2 * m.ms);
    if (c.silentResync) {
      EXPECT_EQ(qLink_GetStatus(link.id), LINK_SYNCING);
      EXPECT_LE(m.syncPackets, size_t(kLinkSyncBurst) * (m.ms / qlink::kSyncRepeat.count() + 2));
      // And they keep going out.
      EXPECT_TRUE(link.waitPackets(kSync, countPackets(link.module->written(), kSync) + kLinkSyncBurst));
    } else {
      EXPECT_EQ(m.syncPackets, 0u);
    }
  }
}

// --- Links made through an open step, and the sharing server's teardown hook.

std::vector<std::shared_ptr<ScriptedStream>> gOpened;  // one per call of sOpenScripted
qErr sOpenScripted(const qLinkOpenStep& step, qStream** stream) {
  if (step.number[0] != 0) return static_cast<qErr>(step.number[0]);  // the failure to report
  gOpened.push_back(ScriptedStream::make());
  *stream = gOpened.back()->stream();
  return qErrNone;
}

std::vector<qServer*> gTornDown;
qErr sTearDownServer(qServer** server) {
  gTornDown.push_back(*server);
  *server = nullptr;
  return qErrNone;
}

TEST(qLinkOpenStep, CreatesResetsAndFailsThroughTheStep) {
  gOpened.clear();
  qLinkOpenStep step;
  step.open = sOpenScripted;
  size_t before = sLinkCount();
  uint32_t id = qLink_CreateOpened(0x0100007F, 5555, 7, QETHER, step);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(gOpened.size(), 1u);
  EXPECT_TRUE(gOpened[0]->waitWritten([](const Bytes& w) { return w == kRouteOn; }));
  qLinkEntry* entry = sLookupEntryByTrident(0x0100007F, 5555, 7);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->id, id);
  EXPECT_EQ(entry->type, static_cast<uint32_t>(QETHER));

  // A reset opens the transport again through the same step; the old stream is released.
  EXPECT_EQ(qLink_Reset(id), qErrNone);
  ASSERT_EQ(gOpened.size(), 2u);
  EXPECT_TRUE(gOpened[0]->waitDeleted());
  EXPECT_TRUE(gOpened[1]->waitWritten([](const Bytes& w) { return w == kRouteOn; }));
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  qLink_Destroy(&id);
  EXPECT_TRUE(gOpened[1]->waitDeleted());

  // A failing step gives 0 and leaves no entry; a link without a step is refused.
  step.number[0] = qErrConnection;
  EXPECT_EQ(qLink_CreateOpened(0x0100007F, 5555, 8, QETHER, step), 0u);
  EXPECT_EQ(qLink_CreateOpened(0x0100007F, 5555, 9, QETHER, qLinkOpenStep{}), 0u);
  EXPECT_EQ(sLinkCount(), before);
}

TEST(qLinkOpenStep, ServerTeardownAndServedLinkChain) {
  gTornDown.clear();
  ScriptedLink device, client;
  ASSERT_NE(device.id, 0u);
  ASSERT_NE(client.id, 0u);
  int token = 0;
  qServer* server = reinterpret_cast<qServer*>(&token);
  EXPECT_EQ(qLink_AttachServer(device.id, server, nullptr), qErrParam);
  EXPECT_EQ(qLink_AttachServer(device.id, server, sTearDownServer), qErrNone);
  EXPECT_EQ(qLink_AttachServer(device.id, reinterpret_cast<qServer*>(&device), sTearDownServer), qErrBusy);
  EXPECT_EQ(qLink_DetachServer(device.id, reinterpret_cast<qServer*>(&device)), qErrNone);  // not the one attached
  EXPECT_EQ(sLookupEntryByID(device.id)->server, server);
  EXPECT_EQ(qLink_SetServedLink(client.id, device.id), qErrNone);
  EXPECT_EQ(qLink_AttachServer(0x7FFFFFF0, server, sTearDownServer), qErrParam);
  EXPECT_EQ(qLink_SetServedLink(0x7FFFFFF0, 1), qErrParam);
  EXPECT_EQ(qLink_Retain(0x7FFFFFF0), qErrParam);

  // A second holder of the client keeps both links; the last one releases the device link,
  // whose final destroy hands its server to the registered teardown.
  ASSERT_EQ(qLink_Retain(client.id), qErrNone);
  uint32_t second = client.id;
  EXPECT_EQ(qLink_Destroy(&second), qErrNone);
  EXPECT_EQ(qLink_GetStatus(device.id), LINK_RUNNING);
  EXPECT_TRUE(gTornDown.empty());
  const uint32_t deviceId = device.id;
  device.id = 0;  // held by the client from here on
  qLink_Destroy(&client.id);
  EXPECT_EQ(qLink_GetStatus(deviceId), LINK_NO_STREAM);
  EXPECT_EQ(gTornDown, std::vector<qServer*>{server});
  EXPECT_TRUE(device.module->waitDeleted());
}

// --- Links over the real transports.

TEST(qLinkTransport, TcpLinksAreSharedThroughTheUseCount) {
  testsupport::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  uint32_t a = qLink_CreateTCPIP(0x40F5849A, testsupport::loopbackAddress(), listener.port());
  ASSERT_NE(a, 0u);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(testsupport::receiveExactly(peer, 3), kRouteOn);
  uint32_t b = qLink_CreateTCPIP(0x40F5849A, testsupport::loopbackAddress(), listener.port());
  EXPECT_EQ(b, a);

  // A sharing server on the device link turns further openers away.
  qServer* standIn = reinterpret_cast<qServer*>(&listener);  // never used through
  EXPECT_EQ(qLink_AttachServer(a, standIn, sTearDownServer), qErrNone);
  EXPECT_EQ(qLink_CreateTCPIP(0x40F5849A, testsupport::loopbackAddress(), listener.port()), 0u);
  EXPECT_EQ(qLink_DetachServer(a, standIn), qErrNone);

  ASSERT_TRUE(testsupport::sendAll(peer, {0x04, 0x02, 0x00, 0x00}));
  EXPECT_EQ(testsupport::receiveExactly(peer, 4), (Bytes{0x04, 0x02, 0x00, 0x02}));

  EXPECT_EQ(qLink_Destroy(&b), qErrNone);
  EXPECT_EQ(qLink_GetStatus(a), LINK_RUNNING);
  uint32_t keep = a;
  EXPECT_EQ(qLink_Destroy(&a), qErrNone);
  EXPECT_EQ(qLink_GetStatus(keep), LINK_NO_STREAM);
  EXPECT_EQ(testsupport::receiveExactly(peer, 3), kRouteOff);
  close(peer);
}

TEST(qLinkTransport, TcpResetReconnects) {
  testsupport::LoopbackListener listener;
  uint32_t id = qLink_CreateTCPIP(0x11110001, testsupport::loopbackAddress(), listener.port());
  ASSERT_NE(id, 0u);
  int first = listener.accept();
  ASSERT_GE(first, 0);
  EXPECT_EQ(testsupport::receiveExactly(first, 3), kRouteOn);
  ASSERT_EQ(qLink_EnablePooledPackets(id, true), qErrNone);
  EXPECT_EQ(qLink_Reset(id), qErrNone);
  int second = listener.accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(testsupport::receiveExactly(second, 3), kRouteOn);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  EXPECT_EQ(sGetLink(id)->pooled.load(), 0);  // back to defaults
  qLink_Destroy(&id);
  close(first);
  close(second);
}

TEST(qLinkTransport, TcpCreationFailureLeavesNoEntry) {
  testsupport::RefusingPort refusing;
  size_t before = sLinkCount();
  EXPECT_EQ(qLink_CreateTCPIP(0x22220002, testsupport::loopbackAddress(), refusing.port()), 0u);
  EXPECT_EQ(sLinkCount(), before);
  EXPECT_EQ(sLookupEntryByIdentifier(0x22220002, TCPIP), nullptr);
}

TEST(qLinkTransport, SerialLinks) {
  size_t before = sLinkCount();
  EXPECT_EQ(qLink_CreateSerial(0x33330003, "/dev/null", 1200), 0u);  // unsupported rate
  EXPECT_EQ(qLink_CreateSerial(0x33330003, "/nonexistent/tty", 115200), 0u);
  EXPECT_EQ(qLink_CreateSerial(0x33330003, nullptr, 115200), 0u);
  EXPECT_EQ(sLinkCount(), before);

  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  uint32_t id = qLink_CreateSerial(0x33330003, pty.name().c_str(), 115200);
  ASSERT_NE(id, 0u);
  // A second holder shares the open link, whatever rate it asks for.
  EXPECT_EQ(qLink_CreateSerial(0x33330003, pty.name().c_str(), 1200), id);
  const uint32_t linkId = id;
  // Route on, framed: COBS(AF 01 01 crc) and the delimiter.
  Bytes frame = pty.receiveFrame();
  ASSERT_EQ(frame.size(), 6u);
  EXPECT_EQ(frame[1], 0xAF);
  EXPECT_EQ(frame.back(), 0x00);
  // A framed heartbeat (04 02 00 00, CRC-8 0x41) is answered over the line.
  ASSERT_TRUE(pty.send({0x03, 0x04, 0x02, 0x01, 0x02, 0x41, 0x00}));
  Bytes reply = pty.receiveFrame();
  ASSERT_GE(reply.size(), 5u);
  EXPECT_EQ(reply[1], 0x04);
  EXPECT_EQ(reply[2], 0x02);
  // A reset re-opens the port.
  EXPECT_EQ(qLink_Reset(id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), LINK_RUNNING);
  qLink_Destroy(&id);
  qLink_Destroy(&id);  // cleared id: nothing happens
  EXPECT_EQ(qLink_GetStatus(linkId), LINK_RUNNING);  // the second holder keeps it
  uint32_t again = linkId;
  qLink_Destroy(&again);
  EXPECT_EQ(qLink_GetStatus(linkId), LINK_NO_STREAM);
}

// A serial line that takes nothing (the far end never reads) holds neither the writer nor the
// stop: the pipe threads end and are joined within the engine's bound instead of being left
// behind.
TEST(qLinkTransport, StuckSerialLineDoesNotHoldTheStop) {
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  uint32_t id = qLink_CreateSerial(0x33330004, pty.name().c_str(), 115200);
  ASSERT_NE(id, 0u);
  Bytes full(30, 0x5A);
  full[0] = 0x04;
  full[1] = 28;
  qPacket* p = makePacket(full);
  qErr err = qErrNone;
  for (int i = 0; i < 100000 && (err = qLink_PutPacket(id, p)) == qErrNone; ++i) {
  }
  qPacket_Destroy(&p);
  EXPECT_EQ(err, qErrOverrun);  // the line stopped taking frames, the queue stays full
  EXPECT_EQ(qLink_Stop(sGetLink(id)), qErrNone);  // both threads ended and were joined
  EXPECT_EQ(qLink_GetStatus(id), LINK_STOPPED);
  qLink_Destroy(&id);
}

}  // namespace

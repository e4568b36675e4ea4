// Streaming through a Link: subscriptions (wildcards included), callbacks on the worker, the
// value cache in front of entity gets, unmatched and dropped samples, callbacks that call back
// into the library; and the callback queue itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "corvantis/Entity.h"
#include "device/api/LocklessQueue.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "sim/module/StreamDemo.h"
#include "support/device/ConnectedModule.h"
#include "support/device/WaitUntil.h"

using namespace Quorvan::Corvantis;
using modsim::ModuleConfig;
using testsupport::SimRig;
using testsupport::Via;
using testsupport::kWaitMs;
using testsupport::waitUntil;

namespace {

constexpr uint32_t kSerial = 0x57AE0001;
constexpr uint8_t kDemo = modsim::kCmdStreamDemo;

// Samples seen by a callback, and a wait for their number.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<uint8_t, uint8_t, uint32_t, uint8_t>> samples;  // option, type, value, subindex
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return samples.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return samples.size();
  }
};

uint8_t record(const qPacket* p, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  uint8_t type = 0;
  Link::getStreamPacketType(p, &type);
  uint32_t value = 0;
  uint8_t sub = 0;
  Link::getStreamSample(p, nullptr, &value, &sub);
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->samples.emplace_back(p->data[1], type, value, sub);
  seen->cv.notify_all();
  return 1;
}

class Connected : public testsupport::ConnectedModule<> {
 protected:
  void SetUp() override {
    ModuleConfig c;
    c.serialNumber = kSerial;
    connect(Via::Tcp, c);
  }
};

class Demo : public EntityClass {
 public:
  explicit Demo(Module* m) { init(m, kDemo, 0); }
};

}  // namespace

TEST_F(Connected, SubscriptionIsSentAndKeyed) {
  rig->clearReceived();
  ASSERT_EQ(link->enableStream(2, 3, 8, 0, true), qErrNone);
  std::vector<std::string> got = rig->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "02 07 5D 81 20 02 03 08 00");
  EXPECT_EQ(Link::createStreamKey(2, 3, 8, 0, 0xFF), 0xFF02030800ull);
  uint8_t status = 0;
  EXPECT_EQ(link->isLinkStreaming(2, &status), qErrNone);
  EXPECT_EQ(status, 1);

  // A first sample makes an exact entry; its value is fresh once, then stale.
  rig->sim().sendUnsolicited(modsim::streamSamplePacket(2, 3, 8, 0, 1, 12, 0, 77));
  uint32_t value = 0;
  qErr err = qErrNotFound;
  ASSERT_TRUE(waitUntil([&] { return (err = link->getStreamValue(2, 3, 8, 0, 0, &value)) != qErrNotFound; }));
  EXPECT_EQ(err, qErrNone);
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(link->getStreamValue(2, 3, 8, 0, 0, &value), qErrStreamStale);

  rig->clearReceived();
  ASSERT_EQ(link->enableStream(2, 3, 8, 0, false), qErrNone);
  got = rig->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "02 07 5D 82 20 02 03 08 00");
  EXPECT_EQ(link->getStreamValue(2, 3, 8, 0, 0, &value), qErrNotFound);
  // A refused subscription leaves nothing behind.
  EXPECT_EQ(link->enableStream(4, 3, 8, 0, true), qErrTimeout);
  EXPECT_EQ(link->enableStream(3, 3, 8, 0, true), qErrParam);
  EXPECT_EQ(link->getStreamValue(4, 3, 8, 0, 0xFF, &value), qErrNotFound);
}

TEST_F(Connected, WildcardSubscriptionDeliversEveryTypeAndFillsTheCache) {
  Seen seen;
  ASSERT_EQ(link->registerStreamCallback(2, kDemo, 0xFF, 0, true, record, &seen), qErrNone);
  // Types 1-3 once, 5-7 for subindexes 0 and 1, and the two packets of a bytes stream.
  ASSERT_TRUE(seen.waitFor(11));
  std::set<std::tuple<uint8_t, uint8_t, uint32_t, uint8_t>> got(seen.samples.begin(), seen.samples.end());
  for (uint8_t type : {1, 2, 3, 5, 6, 7})
    for (uint8_t sub = 0; sub < (type >= 5 ? 2 : 1); ++sub)
      EXPECT_EQ(got.count(std::make_tuple(type, type, modsim::demoStreamValue(type, sub), sub)), 1u)
          << int(type) << "/" << int(sub);
  EXPECT_EQ(std::count_if(seen.samples.begin(), seen.samples.end(),
                          [](const auto& s) { return std::get<1>(s) == Link::STREAM_BYTES; }),
            2);

  // Entity gets answer from the cache without asking the module.
  Demo demo(&module);
  uint64_t requests = rig->sim().counters().requests;
  uint32_t value = 0;
  EXPECT_EQ(demo.getUEI32(3, &value), qErrNone);
  EXPECT_EQ(value, 0x33333333u);
  EXPECT_EQ(demo.getUEI32(3, &value), qErrStreamStale);
  EXPECT_EQ(value, 0x33333333u);
  uint16_t shortValue = 0;
  EXPECT_EQ(demo.getUEI16(6, 1, &shortValue), qErrNone);
  EXPECT_EQ(shortValue, 0x6001);
  EXPECT_EQ(rig->sim().counters().requests, requests);

  Link::StreamStatusEntry entries[16];
  size_t count = 0;
  EXPECT_EQ(demo.getStreamStatus(entries, 1, &count), qErrSize);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(demo.getStreamStatus(entries, 16, &count), qErrNone);
  EXPECT_EQ(count, 9u) << "one value per option and subindex; the bytes stream has none";
  EXPECT_EQ(link->getStreamStatus(2, kDemo, 7, 0xFF, 1, entries, 16, &count), qErrNone);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].value, 0x70000001u);

  // Unsubscribing the wildcard removes every entry under it.
  ASSERT_EQ(demo.setStreamEnabled(false), qErrNone);
  EXPECT_EQ(link->getStreamValue(2, kDemo, 3, 0, 0, &value), qErrNotFound);
  EXPECT_EQ(demo.getUEI32(3, &value), qErrNone) << "asked the module again";
}

TEST_F(Connected, UnmatchedSamplesAreConsumedNotTakenForReplies) {
  Seen seen;
  ASSERT_EQ(link->registerStreamCallback(2, kDemo, 1, 0, true, record, &seen), qErrNone);
  ASSERT_TRUE(seen.waitFor(1));
  // A sample of the uptime option nobody subscribed, just before a get of that option.
  rig->sim().sendUnsolicited(modsim::streamSamplePacket(2, 3, 22, 0, 3, 0xDEAD, 0, 1));
  SystemClass system;
  system.init(&module, 0);
  uint32_t uptime = 0xDEAD;
  EXPECT_EQ(system.getUptime(&uptime), qErrNone);
  EXPECT_NE(uptime, 0xDEADu);
  ASSERT_TRUE(waitUntil([&] { return link->getStreamUnmatchedCount() > 0; }));
  EXPECT_EQ(link->getStreamUnmatchedCount(), 1u);
  uint32_t value = 0;
  EXPECT_EQ(link->getStreamValue(2, 3, 22, 0, 0, &value), qErrNotFound);
  EXPECT_EQ(seen.size(), 1u);
}

// A callback that blocks: samples beyond the queue are counted as dropped, none is lost
// silently, and the link keeps answering meanwhile.
TEST_F(Connected, SlowCallbackDropsAreCounted) {
  // Shared with the callback: its last call may still be unlocking when the body ends.
  auto gate = std::make_shared<std::mutex>();
  std::unique_lock<std::mutex> closed(*gate);
  auto delivered = std::make_shared<std::atomic<uint32_t>>(0);
  auto slow = [gate, delivered](const qPacket*, void*) -> uint8_t {
    std::lock_guard<std::mutex> wait(*gate);
    delivered->fetch_add(1);
    return 1;
  };
  ASSERT_EQ(link->registerStreamCallback(2, 3, 22, 0, true, slow, nullptr), qErrNone);
  constexpr uint32_t kSamples = 800;
  rig->sim().streamBurst(kSamples);
  ASSERT_TRUE(rig->sim().waitFor([&](const modsim::Counters& c) { return c.streamSamples >= kSamples; }, kWaitMs));
  // At most the queue's 499 and the one in the callback are kept.
  EXPECT_TRUE(waitUntil([&] { return link->getStreamDropCount() >= kSamples - 500; }));
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
  closed.unlock();
  EXPECT_TRUE(waitUntil([&] { return delivered->load() + link->getStreamDropCount() >= kSamples; }));
  EXPECT_EQ(delivered->load() + link->getStreamDropCount(), kSamples);
}

// Callbacks may use the link, unsubscribe themselves, and the Link may be destroyed after.
TEST_F(Connected, CallbackCallingBackIntoTheLibrary) {
  Seen seen;
  std::atomic<int> calls{0};
  std::atomic<qErr> inner{qErrUnknown};
  std::atomic<qErr> off{qErrUnknown};
  auto reentrant = [&](const qPacket* p, void*) -> uint8_t {
    if (calls.fetch_add(1) == 0) {
      SystemClass system;
      system.init(&module, 0);
      uint32_t serial = 0;
      inner = system.getSerialNumber(&serial);
      off = link->registerStreamCallback(2, kDemo, 0xFF, 0, false, nullptr, nullptr);
    }
    return record(p, &seen);
  };
  ASSERT_EQ(link->registerStreamCallback(2, kDemo, 0xFF, 0, true, reentrant, nullptr), qErrNone);
  ASSERT_TRUE(seen.waitFor(1));
  EXPECT_EQ(inner.load(), qErrNone);
  EXPECT_EQ(off.load(), qErrNone);
  uint32_t value = 0;
  EXPECT_EQ(link->getStreamValue(2, kDemo, 3, 0, 0, &value), qErrNotFound);
  // Subscribing again starts a new worker.
  Seen again;
  ASSERT_EQ(link->registerStreamCallback(2, kDemo, 1, 0, true, record, &again), qErrNone);
  EXPECT_TRUE(again.waitFor(1));
}

TEST(LocklessQueue, HoldsOneLessThanItsCapacityInOrder) {
  Quorvan::LocklessQueue_SPSC<int> q(500);
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(q.push(i));
  EXPECT_FALSE(q.push(499));
  int v = -1;
  for (int round = 0; round < 3; ++round) {  // wraps around the ring
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(q.pop(v));
      ASSERT_EQ(v, round * 300 + i);
      ASSERT_TRUE(q.push(499 + round * 300 + i));
    }
  }
  int expect = 900;
  while (q.pop(v)) EXPECT_EQ(v, expect++);
  EXPECT_EQ(expect, 900 + 499);
  EXPECT_TRUE(q.empty());
}

TEST(StreamKeys, ParsingAndKeyArithmetic) {
  uint64_t key = Link::createStreamKey(2, 3, 8, 0, 0xFF);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_MODULE), 2);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_COMMAND), 3);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_OPTION), 8);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::KEY_SUBINDEX), 0xFF);
  modsim::Packet wire = modsim::streamSamplePacket(2, 3, 8, 4, 7, 0x01020304, 9, 0x0000000100000002ull);
  qPacket* p = qPacket_CreateWithData(wire.address, uint8_t(wire.data.size()), wire.data.data());
  ASSERT_NE(p, nullptr);
  uint8_t type = 0;
  EXPECT_TRUE(Link::getStreamPacketType(p, &type));
  EXPECT_EQ(type, 7);
  EXPECT_TRUE(Link::isSubindexType(type));
  uint64_t stamp = 0;
  uint32_t value = 0, high = 0, low = 0;
  uint8_t sub = 0;
  EXPECT_EQ(Link::getStreamSample(p, &stamp, &value, &sub), qErrNone);
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_EQ(sub, 9);
  Link::getTimestampParts(stamp, &high, &low);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(low, 2u);
  qPacket_Destroy(&p);
}

// A callback may even destroy its Link (once the registering call has returned); the worker
// ends on its own afterwards.
TEST_F(Connected, CallbackDestroyingItsLink) {
  qEtherConfig config;
  config.enabled = false;
  auto* own = new Link(rig->spec(), "own");
  own->setConfig(config);
  // The module is already held by the fixture's Module: this Link shares its engine link.
  ASSERT_EQ(own->connect(), qErrNone);
  // Static: the worker may still hand over queued samples after this test has returned.
  static std::atomic<Link*> victim;
  static std::atomic<bool> registered;
  static std::atomic<int> done;
  victim = own;
  registered = false;
  done = 0;
  auto destroy = [](const qPacket*, void*) -> uint8_t {
    if (!registered.load()) return 1;
    if (Link* link = victim.exchange(nullptr)) {
      delete link;
      done.store(1);
    }
    return 1;
  };
  ASSERT_EQ(own->registerStreamCallback(2, kDemo, 1, 0, true, destroy, nullptr), qErrNone);
  registered.store(true);
  // The subscription's own samples may all have come before the call returned: one more.
  rig->sim().sendUnsolicited(modsim::streamSamplePacket(2, kDemo, 1, 0, 1, 5, 0, 1));
  ASSERT_TRUE(waitUntil([&] { return done.load() != 0; }));
  // The fixture's Module still works on the engine link.
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
}

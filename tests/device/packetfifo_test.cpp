#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "device/engine/packetfifo.h"

namespace {

using Clock = std::chrono::steady_clock;

// A FIFO for one test, destroyed at the end if the test has not done so.
struct Fifo {
  qPacketFifoId id = qPacketFifo_Create();
  ~Fifo() {
    if (id != 0) qPacketFifo_Destroy(&id);
  }
};

// Puts a packet from address 2 whose two data bytes are a tag and a value.
void put(qPacketFifoId id, uint8_t tag, uint8_t value = 0) {
  const uint8_t data[2] = {tag, value};
  qPacket* p = qPacket_CreateWithData(2, 2, data);
  ASSERT_EQ(qPacketFifo_Put(id, p), qErrNone);
  qPacket_Destroy(&p);
}

// Tag of a returned packet, which is then freed; -1 for none.
int take(qPacket* p) {
  if (p == nullptr) return -1;
  const int tag = p->data[0];
  qPacket_Destroy(&p);
  return tag;
}

uint8_t acceptTag(const qPacket* p, const void* ref) { return p->data[0] == *static_cast<const uint8_t*>(ref); }
uint8_t acceptAll(const qPacket*, const void*) { return 1; }
uint8_t acceptEven(const qPacket* p, const void*) { return p->data[0] % 2 == 0; }

// Records every filter call (tag, in call order) and signals each one, accepting one tag.
struct Recorder {
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<int> calls;
  int accept = -1;

  static uint8_t filter(const qPacket* p, const void* ref) {
    auto* self = static_cast<Recorder*>(const_cast<void*>(ref));
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.push_back(p->data[0]);
    self->seen.notify_all();
    return p->data[0] == self->accept;
  }

  // Waits until the filter has been called n times in all.
  bool waitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return seen.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
};

}  // namespace

TEST(PacketFifo, IdsAreSequentialNonZeroAndNeverReused) {
  qPacketFifoId a = qPacketFifo_Create();
  qPacketFifoId b = qPacketFifo_Create();
  ASSERT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
  const qPacketFifoId destroyed = a;
  EXPECT_EQ(qPacketFifo_Destroy(&a), qErrNone);
  EXPECT_EQ(a, 0u);
  qPacketFifoId c = qPacketFifo_Create();
  EXPECT_EQ(c, b + 1);
  EXPECT_NE(c, destroyed);

  // The destroyed id is unknown to every operation.
  qPacketFifoId again = destroyed;
  EXPECT_EQ(qPacketFifo_Destroy(&again), qErrNotFound);
  EXPECT_EQ(again, destroyed);
  EXPECT_EQ(qPacketFifo_Destroy(nullptr), qErrParam);
  const uint8_t d[1] = {1};
  qPacket* p = qPacket_CreateWithData(2, 1, d);
  for (qPacketFifoId unknown : {destroyed, qPacketFifoId{0}}) {
    EXPECT_EQ(qPacketFifo_Put(unknown, p), qErrParam);
    EXPECT_EQ(qPacketFifo_GetLength(unknown), 0u);
    EXPECT_EQ(qPacketFifo_Get(unknown), nullptr);
    EXPECT_EQ(qPacketFifo_Await(unknown, 0), nullptr);
    EXPECT_EQ(qPacketFifo_GetFirst(unknown, acceptAll, nullptr), nullptr);
    EXPECT_EQ(qPacketFifo_AwaitFirst(unknown, acceptAll, nullptr, 0), nullptr);
    EXPECT_EQ(qPacketFifo_DrainPackets(unknown, acceptAll, nullptr), 0u);
    EXPECT_EQ(qPacketFifo_GetWindow(unknown, nullptr, nullptr), qErrNotFound);
  }
  qPacket_Destroy(&p);
  qPacketFifo_Destroy(&b);
  qPacketFifo_Destroy(&c);
}

TEST(PacketFifo, PutKeepsPrivateCopiesAndRejectsInvalidPackets) {
  Fifo f;
  EXPECT_EQ(qPacketFifo_Put(f.id, nullptr), qErrParam);
  qPacket unmarked{};
  unmarked.dataSize = 1;
  EXPECT_EQ(qPacketFifo_Put(f.id, &unmarked), qErrParam);
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 0u);

  const uint8_t d[2] = {7, 9};
  qPacket* mine = qPacket_CreateWithData(4, 2, d);
  ASSERT_EQ(qPacketFifo_Put(f.id, mine), qErrNone);
  mine->data[0] = 99;  // the caller's packet stays the caller's
  qPacket_Destroy(&mine);
  qPacket* got = qPacketFifo_Get(f.id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->address, 4);
  EXPECT_EQ(got->data[0], 7);
  EXPECT_EQ(got->data[1], 9);
  qPacket_Destroy(&got);
  EXPECT_EQ(qPacketFifo_Get(f.id), nullptr);
}

TEST(PacketFifo, OrderFiltersAndWindow) {
  Fifo f;
  for (uint8_t tag = 1; tag <= 6; ++tag) put(f.id, tag);
  int64_t window = -1, next = -1;
  ASSERT_EQ(qPacketFifo_GetWindow(f.id, &window, &next), qErrNone);
  EXPECT_EQ(window, 0);
  EXPECT_EQ(next, 6);

  const uint8_t four = 4, nine = 9;
  EXPECT_EQ(take(qPacketFifo_GetFirst(f.id, acceptTag, &four)), 4);
  EXPECT_EQ(take(qPacketFifo_GetFirst(f.id, acceptTag, &nine)), -1);
  EXPECT_EQ(take(qPacketFifo_GetFirst(f.id, nullptr, nullptr)), -1);
  EXPECT_EQ(take(qPacketFifo_Get(f.id)), 1);
  qPacketFifo_GetWindow(f.id, &window, &next);
  EXPECT_EQ(window, 1);  // serial number of tag 2

  // Drain the even tags (2, 6); 3 and 5 stay in order.
  EXPECT_EQ(qPacketFifo_DrainPackets(f.id, acceptEven, nullptr), 2u);
  qPacketFifo_GetWindow(f.id, &window, &next);
  EXPECT_EQ(window, 2);  // serial number of tag 3
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 2u);
  EXPECT_EQ(qPacketFifo_DrainPackets(f.id, nullptr, nullptr), 0u);
  EXPECT_EQ(take(qPacketFifo_Await(f.id, 0)), 3);
  EXPECT_EQ(take(qPacketFifo_Await(f.id, 0)), 5);
  EXPECT_EQ(take(qPacketFifo_Await(f.id, 0)), -1);

  for (uint8_t tag = 10; tag < 15; ++tag) put(f.id, tag);
  EXPECT_EQ(qPacketFifo_DrainPackets(f.id, acceptAll, nullptr), 5u);
  qPacketFifo_GetWindow(f.id, &window, &next);
  EXPECT_EQ(window, next);
  EXPECT_EQ(next, 11);
  // After a full drain a waiter still sees the next packet.
  put(f.id, 20);
  const uint8_t twenty = 20;
  EXPECT_EQ(take(qPacketFifo_AwaitFirst(f.id, acceptTag, &twenty, 0)), 20);
}

TEST(PacketFifo, OverflowDropsTheWholeBacklog) {
  Fifo f;
  for (int i = 0; i < 1000; ++i) put(f.id, static_cast<uint8_t>(i));
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 1000u);
  EXPECT_EQ(qPacketFifo_GetDropped(f.id), 0u);
  qPacket* p = qPacket_CreateWithData(4, 1, reinterpret_cast<const uint8_t*>("\x4D"));
  size_t dropped = 99;
  EXPECT_EQ(qPacketFifo_PutAndCount(f.id, p, &dropped), qErrNone);  // the 1001st: still qErrNone
  EXPECT_EQ(dropped, 1001u);
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 0u);
  EXPECT_EQ(qPacketFifo_GetDropped(f.id), 1001u);
  int64_t window = -1, next = -1;
  qPacketFifo_GetWindow(f.id, &window, &next);
  EXPECT_EQ(window, next);
  EXPECT_EQ(next, 1001);
  put(f.id, 5);
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 1u);
  const uint8_t five = 5;
  EXPECT_EQ(take(qPacketFifo_AwaitFirst(f.id, acceptTag, &five, 0)), 5);

  // A put within the bound reports nothing dropped; the count adds up over overflows.
  EXPECT_EQ(qPacketFifo_PutAndCount(f.id, p, &dropped), qErrNone);
  EXPECT_EQ(dropped, 0u);
  for (int i = 0; i < 1000; ++i) put(f.id, static_cast<uint8_t>(i));
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 0u);
  EXPECT_EQ(qPacketFifo_GetDropped(f.id), 2002u);
  qPacket_Destroy(&p);
  EXPECT_EQ(qPacketFifo_GetDropped(0x7FFFFFFF), 0u);  // unknown id
}

TEST(PacketFifo, AwaitTimeouts) {
  Fifo f;
  auto start = Clock::now();
  EXPECT_EQ(qPacketFifo_Await(f.id, 0), nullptr);
  EXPECT_EQ(qPacketFifo_AwaitFirst(f.id, acceptAll, nullptr, 0), nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

  start = Clock::now();
  EXPECT_EQ(qPacketFifo_Await(f.id, 60), nullptr);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));

  put(f.id, 1);
  const uint8_t two = 2;
  start = Clock::now();
  EXPECT_EQ(qPacketFifo_AwaitFirst(f.id, acceptTag, &two, 60), nullptr);  // a rejected packet is not enough
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
  put(f.id, 2);
  EXPECT_EQ(take(qPacketFifo_Await(f.id, 0)), 1);
  EXPECT_EQ(take(qPacketFifo_Await(f.id, 0)), 2);
}

TEST(PacketFifo, AwaitWakesOnPut) {
  Fifo f;
  auto waiter = std::async(std::launch::async, [&] { return take(qPacketFifo_Await(f.id, 20000)); });
  const auto start = Clock::now();
  put(f.id, 42);
  EXPECT_EQ(waiter.get(), 42);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// During one AwaitFirst the filter sees each packet once, in arrival order, however often
// the waiter wakes; a later AwaitFirst examines the rejected packets again.
TEST(PacketFifo, AwaitFirstSeesEachPacketOnce) {
  Fifo f;
  Recorder r;
  r.accept = 5;
  put(f.id, 1);
  put(f.id, 2);
  auto waiter = std::async(std::launch::async, [&] { return take(qPacketFifo_AwaitFirst(f.id, Recorder::filter, &r, 20000)); });
  ASSERT_TRUE(r.waitForCalls(2));  // 1 and 2 rejected; the waiter now sleeps
  put(f.id, 3);
  ASSERT_TRUE(r.waitForCalls(3));
  put(f.id, 4);
  ASSERT_TRUE(r.waitForCalls(4));
  put(f.id, 5);
  EXPECT_EQ(waiter.get(), 5);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.calls, (std::vector<int>{1, 2, 3, 4, 5}));
    r.calls.clear();
    r.accept = 2;
  }
  EXPECT_EQ(take(qPacketFifo_AwaitFirst(f.id, Recorder::filter, &r, 0)), 2);
  EXPECT_EQ(r.calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 3u);  // 1, 3 and 4 stay
}

// A waiter with a wake word returns empty-handed once the word changes and the FIFO is woken
// (a packet it accepts still wins); with a cursor, later calls offer only packets put after
// those already seen, so that across calls the filter sees each packet once.
TEST(PacketFifo, AwaitFirstOrWakeEndsOnTheWakeWordAndKeepsItsCursor) {
  Fifo f;
  Recorder r;
  r.accept = 9;
  std::atomic<uint32_t> word{0};
  int64_t examined = INT64_MIN;
  put(f.id, 1);
  auto waiter = std::async(std::launch::async, [&] {
    return take(qPacketFifo_AwaitFirstOrWake(f.id, Recorder::filter, &r, 20000, &word, 0, &examined));
  });
  ASSERT_TRUE(r.waitForCalls(1));  // 1 rejected; the waiter now sleeps
  put(f.id, 2);
  ASSERT_TRUE(r.waitForCalls(2));  // woken by the put, the word unchanged: it waits on
  word = 1;
  qPacketFifo_Wake(f.id);
  EXPECT_EQ(waiter.get(), -1);
  put(f.id, 9);
  put(f.id, 3);
  EXPECT_EQ(take(qPacketFifo_AwaitFirstOrWake(f.id, Recorder::filter, &r, 0, &word, 1, &examined)), 9);
  // The wake word has moved on since, but the accepted packet comes first.
  r.accept = 3;
  put(f.id, 3);
  EXPECT_EQ(take(qPacketFifo_AwaitFirstOrWake(f.id, Recorder::filter, &r, 20000, &word, 0, &examined)), 3);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.calls, (std::vector<int>{1, 2, 9, 3}));
  }
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 3u);  // 1, 2 and the second 3 stay
}

TEST(PacketFifo, WaitersWithDifferentFiltersEachGetTheirPacket) {
  Fifo f;
  Recorder a, b;
  a.accept = 1;
  b.accept = 2;
  put(f.id, 9);  // rejected by both: lets the test see when each waiter has looked
  auto wa = std::async(std::launch::async, [&] { return take(qPacketFifo_AwaitFirst(f.id, Recorder::filter, &a, 20000)); });
  auto wb = std::async(std::launch::async, [&] { return take(qPacketFifo_AwaitFirst(f.id, Recorder::filter, &b, 20000)); });
  ASSERT_TRUE(a.waitForCalls(1));
  ASSERT_TRUE(b.waitForCalls(1));
  put(f.id, 2);
  put(f.id, 1);
  EXPECT_EQ(wa.get(), 1);
  EXPECT_EQ(wb.get(), 2);
  EXPECT_EQ(take(qPacketFifo_Get(f.id)), 9);
}

TEST(PacketFifo, DestroyWakesWaiters) {
  Fifo f;
  Recorder r;  // accepts nothing
  put(f.id, 1);
  qPacketFifoId other = qPacketFifo_Create();
  const auto start = Clock::now();
  // The waiters get the ids by value: destroying a FIFO clears the caller's id.
  auto first = std::async(std::launch::async, [&r, id = f.id] {
    return take(qPacketFifo_AwaitFirst(id, Recorder::filter, &r, 60000));
  });
  auto plain = std::async(std::launch::async, [id = other] { return take(qPacketFifo_Await(id, 60000)); });
  ASSERT_TRUE(r.waitForCalls(1));  // the AwaitFirst waiter is inside its wait
  const qPacketFifoId id = f.id;
  EXPECT_EQ(qPacketFifo_Destroy(&f.id), qErrNone);
  EXPECT_EQ(first.get(), -1);
  // The plain waiter may or may not have reached its wait yet; either way it returns null
  // long before its time-out.
  EXPECT_EQ(qPacketFifo_Destroy(&other), qErrNone);
  EXPECT_EQ(plain.get(), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  qPacketFifoId again = id;
  EXPECT_EQ(qPacketFifo_Destroy(&again), qErrNotFound);
}

// Producers and consumers at once: nothing is lost or duplicated, and each producer's packets
// come out in the order they went in.
TEST(PacketFifo, ConcurrentProducersAndConsumers) {
  Fifo f;
  constexpr int kPerProducer = 400;
  auto produce = [&](uint8_t tag) {
    for (int i = 0; i < kPerProducer; ++i) {
      const uint8_t d[3] = {tag, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      qPacket* p = qPacket_CreateWithData(2, 3, d);
      EXPECT_EQ(qPacketFifo_Put(f.id, p), qErrNone);
      qPacket_Destroy(&p);
    }
  };
  std::mutex seenMutex;
  std::map<int, std::vector<int>> seen;
  auto consume = [&](uint8_t tag) {
    // Each consumer takes only its producer's packets.
    for (int i = 0; i < kPerProducer; ++i) {
      qPacket* p = qPacketFifo_AwaitFirst(f.id, acceptTag, &tag, 10000);
      if (p == nullptr) break;
      {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen[p->data[0]].push_back(p->data[1] << 8 | p->data[2]);
      }
      qPacket_Destroy(&p);
    }
  };
  const uint8_t t1 = 1, t2 = 2;
  std::thread c1(consume, t1), c2(consume, t2);
  std::thread p1(produce, t1), p2(produce, t2);
  p1.join();
  p2.join();
  c1.join();
  c2.join();
  for (int tag : {1, 2}) {
    ASSERT_EQ(seen[tag].size(), static_cast<size_t>(kPerProducer)) << tag;
    for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(seen[tag][i], i) << tag;
  }
  EXPECT_EQ(qPacketFifo_GetLength(f.id), 0u);
}

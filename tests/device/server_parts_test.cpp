// The sharing server's parts that need no module: packet frames, the answer tests, the
// broker's routing, held writes and bounds driven through a recording output, and the requests
// on their way to the module, one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/qLink.h"
#include "corvantis/qPacket.h"
#include "corvantis/qStream.h"
#include "corvantis/qUEI.h"
#include "device/server/qClientStream.h"
#include "device/server/qServer.h"
#include "device/server/qServerBroker.h"
#include "device/server/qServerFrames.h"
#include "device/server/qServerModuleChannel.h"
#include "device/server/qServerSyncChannel.h"
#include "support/device/ZmqThreadSanitizer.h"

namespace {

using Bytes = std::vector<uint8_t>;


// ---- frames and answer tests

TEST(ServerFrames, PacketFromFrame) {
  struct Case {
    Bytes frame;
    bool packet;
    uint8_t dataSize;
  } cases[] = {
      {{}, false, 0},
      {{0x02}, false, 0},
      {{0x02, 0x00}, true, 0},
      {{0x02, 0x03, 0x03, 0x49, 0x20}, true, 3},
      {{0x02, 0x03, 0x03, 0x49, 0x20, 0x99, 0x98}, true, 3},  // bytes after the packet are ignored
      {{0x02, 0x05, 0x03, 0x49, 0x20}, false, 0},             // claims more than the frame holds
      {{0x02, 0x1D, 0x00}, false, 0},                          // length above 28
      {{0x00, 0x03, 0x03, 0x49, 0x20}, false, 0},              // address 0 starts no packet
      {Bytes(31, 0x02), false, 0},                             // longer than any packet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.frame));
    qPacket* p = _zFrame_To_qPacket(c.frame.data(), c.frame.size());
    ASSERT_EQ(p != nullptr, c.packet);
    if (p == nullptr) continue;
    EXPECT_EQ(p->address, c.frame[0]);
    EXPECT_EQ(p->dataSize, c.dataSize);
    zframe_t* back = _qPacket_To_zFrame(p);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Bytes(zframe_data(back), zframe_data(back) + zframe_size(back)),
              Bytes(c.frame.begin(), c.frame.begin() + 2 + c.dataSize));
    zframe_destroy(&back);
    qPacket_Destroy(&p);
  }
  EXPECT_EQ(_qPacket_To_zFrame(nullptr), nullptr);
}

// A byte-write chunk: command 3, set of option 32, sequence and continue flag in the trailer.
Bytes sChunk(uint8_t address, uint8_t sequence, bool more, size_t dataSize = 28) {
  Bytes b = {address, static_cast<uint8_t>(dataSize), 0x03, 0xA0, 0x20};
  while (b.size() < dataSize + 1) b.push_back(static_cast<uint8_t>('a' + b.size() % 26));
  b.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
  return b;
}

TEST(ServerFrames, AnswerTests) {
  struct Case {
    Bytes wire;
    bool relaxed, strict, continues, blacklisted;
  } cases[] = {
      {{0x02, 0x03, 0x03, 0x49, 0x20}, true, true, false, false},  // a get
      {{0xAD, 0x00}, true, true, false, false},                    // sync
      {{0xAF, 0x01, 0x01}, false, false, false, true},             // route control
      {{0xAF, 0x02, 0x01, 0x00}, false, false, false, false},      // to 0xAF, not route control
      {sChunk(2, 0, true), true, false, true, false},              // full chunk, more follow
      {sChunk(2, 1, true, 27), true, false, true, false},
      {sChunk(2, 2, false), true, true, false, false},             // last chunk
      {sChunk(2, 0, true, 20), true, true, false, false},          // not a full chunk
      {{0x02, 0x1C, 0x17, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
       true, true, false, false},                                  // command 23 is no UEI
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wire));
    qPacket* p = _zFrame_To_qPacket(c.wire.data(), c.wire.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(_isResponseRequired(p, ResponseTest::Relaxed), c.relaxed);
    EXPECT_EQ(_isResponseRequired(p, ResponseTest::Strict), c.strict);
    EXPECT_EQ(_doesPacketContinue(p), c.continues);
    EXPECT_EQ(_isBlacklistedPacket(p), c.blacklisted);
    qPacket_Destroy(&p);
  }
}

// ---- the broker

struct ToSync {
  uint32_t number;
  bool slot;
  Bytes wire;
};

class Recorder : public BrokerOutput {
 public:
  bool toSync(uint32_t number, bool answerSlot, const uint8_t* wire, size_t n) override {
    if (syncFull) return false;
    sync.push_back({number, answerSlot, Bytes(wire, wire + n)});
    return true;
  }
  BrokerSend toClient(const std::string& identity, const uint8_t* bytes, size_t n) override {
    if (gone.count(identity) != 0) return BrokerSend::Gone;
    clients[identity].push_back(Bytes(bytes, bytes + n));
    return BrokerSend::Sent;
  }
  std::vector<ToSync> sync;
  std::map<std::string, std::vector<Bytes>> clients;
  std::set<std::string> gone;
  bool syncFull = false;
};

class BrokerTest : public testing::Test {
 protected:
  void client(const std::string& id, const Bytes& frame) { broker.clientFrame(id, frame.data(), frame.size()); }
  void command(uint32_t number, uint8_t c0, uint8_t c1 = 0, uint8_t c2 = 0) {
    const Bytes payload = {c0, c1, c2};
    message(number, kSyncCommand, payload);
  }
  void answer(uint32_t number, const Bytes& wire) { message(number, kSyncAnswer, wire); }
  void message(uint32_t number, uint8_t kind, const Bytes& payload) {
    uint8_t header[kSyncHeaderSize];
    sSyncHeaderWrite(SyncHeader{number, kind}, header);
    broker.syncMessage(header, sizeof header, payload.data(), payload.size());
  }
  const std::vector<Bytes>& got(const std::string& id) { return out.clients[id]; }

  Recorder out;
  qServerBroker broker{out};
  const Bytes get = {0x02, 0x03, 0x03, 0x49, 0x20};
};

// Answers go to the client that asked, however many; a three-byte answer is an answer, not a
// command; answers nobody announced go nowhere.
TEST_F(BrokerTest, AnswersGoToTheirClient) {
  client("A", get);
  client("B", get);
  ASSERT_EQ(out.sync.size(), 2u);
  EXPECT_TRUE(out.sync[0].slot);
  EXPECT_EQ(out.sync[0].wire, get);
  EXPECT_EQ(broker.pendingCount(), 2u);

  const Bytes shortAnswer = {0x02, 0x01, 0x07};
  command(out.sync[0].number, kSyncCommandAnswers, 0, 1);
  answer(out.sync[0].number, shortAnswer);
  command(out.sync[1].number, kSyncCommandAnswers, 0, 2);
  EXPECT_EQ(broker.expectedResponses(), 2);
  answer(out.sync[1].number, {0x02, 0x00});
  answer(out.sync[1].number, {0x02, 0x01, 0x08});
  answer(out.sync[1].number, {0x02, 0x01, 0x09});  // more than announced
  EXPECT_EQ(got("A"), (std::vector<Bytes>{shortAnswer}));
  EXPECT_EQ(got("B"), (std::vector<Bytes>{{0x02, 0x00}, {0x02, 0x01, 0x08}}));
  EXPECT_EQ(broker.pendingCount(), 0u);
}

// A dropped packet releases its client; an outcome that never came is skipped when a later
// one arrives, so no answer reaches the wrong client.
TEST_F(BrokerTest, DroppedAndLostOutcomes) {
  client("A", get);
  client("B", get);
  client("C", get);
  command(out.sync[0].number, kSyncCommandDropped);
  command(out.sync[2].number, kSyncCommandAnswers, 0, 1);  // B's outcome was lost
  answer(out.sync[2].number, {0x02, 0x00});
  answer(out.sync[1].number, {0x02, 0x01, 0x01});          // too late for B
  EXPECT_TRUE(got("A").empty());
  EXPECT_TRUE(got("B").empty());
  EXPECT_EQ(got("C").size(), 1u);
  EXPECT_EQ(broker.pendingCount(), 0u);

  client("D", get);
  broker.flush();
  EXPECT_EQ(broker.pendingCount(), 0u);
  command(out.sync[3].number, kSyncCommandAnswers, 0, 1);
  answer(out.sync[3].number, {0x02, 0x00});
  EXPECT_TRUE(got("D").empty());
}

TEST_F(BrokerTest, ClientFramesThatGoNowhere) {
  client("A", {0xAF, 0x01, 0x01});  // route control
  client("A", {0x02, 0x05, 0x03});  // not a packet
  client("A", {});
  EXPECT_TRUE(out.sync.empty());
  EXPECT_EQ(broker.pendingCount(), 0u);

  client("A", {0xAF, 0x00});  // to 0xAF but not route control: goes on, without a slot
  ASSERT_EQ(out.sync.size(), 1u);
  EXPECT_FALSE(out.sync[0].slot);
  EXPECT_EQ(broker.pendingCount(), 0u);

  out.syncFull = true;  // a packet that cannot be queued holds no slot
  client("A", get);
  EXPECT_EQ(broker.pendingCount(), 0u);
}

TEST_F(BrokerTest, StreamingClients) {
  const Bytes enable = {0x02, 0x07, 0x5D, 0x81, 0x20, 0x02, 0x03, 0x16, 0x00};
  const Bytes disable = {0x02, 0x07, 0x5D, 0x82, 0x20, 0x02, 0x03, 0x16, 0x00};
  client("A", enable);
  client("A", enable);
  client("B", enable);
  client("C", disable);
  EXPECT_EQ(out.sync.size(), 4u);  // the module is told every time
  EXPECT_EQ(broker.streamClientCount(), 2u);
  const Bytes batch = {0x02, 0x05, 0x03, 0x16, 0x40, 0x03, 0x00};
  broker.streamFrame(batch.data(), batch.size());
  EXPECT_EQ(got("A"), std::vector<Bytes>{batch});
  EXPECT_EQ(got("B"), std::vector<Bytes>{batch});
  EXPECT_TRUE(got("C").empty());
  out.gone.insert("A");  // a client that left is taken off the list
  broker.streamFrame(batch.data(), batch.size());
  EXPECT_EQ(broker.streamClientCount(), 1u);
  for (int i = 0; i < 100; ++i) client("X" + std::to_string(i), enable);
  EXPECT_EQ(broker.streamClientCount(), kBrokerMaxStreamClients);
}

// A three-packet write is held until its last packet and then goes on in one piece, with one
// answer slot; other clients' packets pass meanwhile.
TEST_F(BrokerTest, HeldWrite) {
  client("W", sChunk(2, 0, true));
  client("R", get);
  client("W", sChunk(2, 1, true));
  client("R", get);
  EXPECT_EQ(broker.poolCount(), 1u);
  ASSERT_EQ(out.sync.size(), 2u);
  client("W", sChunk(2, 2, false, 6));
  EXPECT_EQ(broker.poolCount(), 0u);
  ASSERT_EQ(out.sync.size(), 5u);
  EXPECT_EQ(out.sync[2].wire, sChunk(2, 0, true));
  EXPECT_EQ(out.sync[3].wire, sChunk(2, 1, true));
  EXPECT_EQ(out.sync[4].wire, sChunk(2, 2, false, 6));
  EXPECT_FALSE(out.sync[2].slot);
  EXPECT_FALSE(out.sync[3].slot);
  EXPECT_TRUE(out.sync[4].slot);
  EXPECT_EQ(broker.pendingCount(), 3u);
  command(out.sync[0].number, kSyncCommandDropped);
  command(out.sync[1].number, kSyncCommandDropped);
  command(out.sync[4].number, kSyncCommandAnswers, 0, 1);
  answer(out.sync[4].number, {0x02, 0x03, 0x03, 0xE0, 0x00});
  EXPECT_EQ(got("W").size(), 1u);
}

TEST_F(BrokerTest, HeldWriteOutOfStep) {
  client("W", sChunk(2, 0, true));
  client("W", sChunk(2, 2, true));  // sequence 1 missing: dropped
  client("W", get);                 // a client with a write under way sends only its chunks
  client("W", sChunk(2, 1, false, 6));
  ASSERT_EQ(out.sync.size(), 2u);
  EXPECT_EQ(out.sync[0].wire, sChunk(2, 0, true));

  // Starting again replaces what was held; a chunk without a start is not held.
  client("V", sChunk(2, 0, true));
  client("V", sChunk(2, 1, true));
  client("V", sChunk(2, 0, true));
  client("V", sChunk(2, 1, false, 6));
  ASSERT_EQ(out.sync.size(), 4u);
  EXPECT_EQ(out.sync[2].wire, sChunk(2, 0, true));
  client("U", sChunk(2, 3, true));
  EXPECT_EQ(broker.poolCount(), 0u);
  ASSERT_EQ(out.sync.size(), 5u);
  EXPECT_TRUE(out.sync[4].slot);  // its slot is released by the module channel's outcome
}

// A route-control packet that reads as the last chunk of the client's held write (its one data
// byte 0x81 as a UEI command and as sequence 1) is refused like any other; the write stays held.
TEST_F(BrokerTest, RouteControlNeverEndsAHeldWrite) {
  client("W", sChunk(2, 0, true));
  client("W", {0xAF, 0x01, 0x81});
  EXPECT_TRUE(out.sync.empty());
  EXPECT_EQ(broker.poolCount(), 1u);
  client("W", sChunk(2, 1, false, 6));  // the real last chunk still completes it
  ASSERT_EQ(out.sync.size(), 2u);
  EXPECT_EQ(out.sync[1].wire, sChunk(2, 1, false, 6));
}

// A pool left by a client that went away is destroyed after 2000 further UEI packets.
TEST_F(BrokerTest, StaleWriteAgesOut) {
  client("W", sChunk(2, 0, true));
  for (uint32_t i = 0; i < kPacketPoolTtl; ++i) client("R", get);
  EXPECT_EQ(broker.poolCount(), 1u);
  client("R", {0xAD, 0x00});  // not a UEI packet: ages nothing
  EXPECT_EQ(broker.poolCount(), 1u);
  client("R", get);
  EXPECT_EQ(broker.poolCount(), 0u);
}

TEST_F(BrokerTest, ListsAreBounded) {
  for (size_t i = 0; i < kBrokerMaxPending + 50; ++i) client("F", get);
  EXPECT_EQ(broker.pendingCount(), kBrokerMaxPending);
  EXPECT_EQ(out.sync.size(), kBrokerMaxPending);
  for (size_t i = 0; i < kBrokerMaxPools + 50; ++i) client("P" + std::to_string(i), sChunk(2, 0, true));
  EXPECT_EQ(broker.poolCount(), kBrokerMaxPools);
}

// ---- the requests on their way to the module

class ChannelTest : public testing::Test {
 protected:
  struct Outcome {
    uint32_t number;
    uint8_t kind;
    Bytes payload;
  };
  explicit ChannelTest(uint32_t windowMs = 60000)
      : channel(
            [this](const qPacket* p) {
              written.push_back(Bytes{p->address, p->dataSize});
              written.back().insert(written.back().end(), p->data, p->data + p->dataSize);
              return qErrNone;
            },
            [this](const uint8_t* header, size_t headerSize, const uint8_t* payload, size_t n) {
              SyncHeader h;
              ASSERT_TRUE(sSyncHeaderRead(header, headerSize, &h));
              outcomes.push_back({h.number, h.kind, Bytes(payload, payload + n)});
            },
            windowMs) {}
  void queue(uint32_t number, const Bytes& wire, bool slot = true) {
    ASSERT_TRUE(channel.queue(number, slot, wire.data(), wire.size()));
  }
  void receive(const Bytes& wire) { EXPECT_TRUE(receiveTaken(wire)); }
  bool receiveTaken(const Bytes& wire) {
    qPacket* p = qPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
    const bool taken = channel.received(p);
    qPacket_Destroy(&p);
    return taken;
  }

  std::vector<Bytes> written;
  std::vector<Outcome> outcomes;
  qServerModuleChannel channel;
  const Bytes get = {0x02, 0x03, 0x03, 0x49, 0x20};
};

// One request at a time: the next one goes out when the module has answered, however many
// packets the answer takes; what the module sends while nothing is awaited is not taken.
TEST_F(ChannelTest, OneRequestAtATime) {
  queue(1, get);
  queue(2, get);
  channel.pump();
  EXPECT_EQ(written.size(), 1u);
  receive({0x02, 0x02, 0x00, 0x05});  // looks like a heartbeat: still the answer
  ASSERT_EQ(written.size(), 2u);
  const Bytes more = {0x02, 0x1C, 0x03, 0x0A, 0x20, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                      0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x80};
  qPacket* check = qPacket_CreateWithData(more[0], more[1], more.data() + 2);
  const bool continues = _doesPacketContinue(check);
  qPacket_Destroy(&check);
  ASSERT_TRUE(continues);
  receive(more);
  EXPECT_EQ(outcomes.size(), 2u);  // request 1 only: request 2's answer goes on
  receive({0x02, 0x04, 0x03, 0x0A, 0x20, 0x01});
  ASSERT_EQ(outcomes.size(), 2u + 3u);
  EXPECT_EQ(outcomes[0].number, 1u);
  EXPECT_EQ(outcomes[0].payload, (Bytes{kSyncCommandAnswers, 0, 1}));
  EXPECT_EQ(outcomes[2].number, 2u);
  EXPECT_EQ(outcomes[2].payload, (Bytes{kSyncCommandAnswers, 0, 2}));
  EXPECT_EQ(outcomes[3].payload, more);
  EXPECT_EQ(outcomes[4].kind, kSyncAnswer);
  EXPECT_FALSE(receiveTaken({0x02, 0x00}));  // nothing awaited: not taken
  EXPECT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(channel.deadline(), qServerModuleChannel::Clock::time_point::max());
}

// Packets that want no answer go out without waiting; a slot of such a packet is released.
TEST_F(ChannelTest, PacketsWithoutAnswer) {
  queue(1, {0xAF, 0x01, 0x01});
  queue(2, {0x02, 0x02, 0x10, 0x00}, false);
  queue(3, get);
  channel.pump();
  EXPECT_EQ(written.size(), 3u);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].number, 1u);
  EXPECT_EQ(outcomes[0].payload, (Bytes{kSyncCommandDropped, 0, 0}));
  for (size_t i = 0; i < kChannelMaxQueued; ++i) queue(4, get);
  EXPECT_FALSE(channel.queue(5, true, get.data(), get.size()));
}

class ChannelWindowTest : public ChannelTest {
 protected:
  ChannelWindowTest() : ChannelTest(0) {}
};

// An answer that does not come within the window releases its client; the next request goes.
TEST_F(ChannelWindowTest, WindowPasses) {
  queue(1, get);
  queue(2, get);
  channel.pump();
  channel.pump();
  ASSERT_EQ(written.size(), 2u);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].payload, (Bytes{kSyncCommandDropped, 0, 0}));
}

// ---- the public calls' argument checks

TEST(ServerCalls, Arguments) {
  EXPECT_EQ(qServer_Create(0, 0, 1), nullptr);
  EXPECT_EQ(qServer_Create(0xFFFFFF, 0, 1), nullptr);
  qServer* none = nullptr;
  uint16_t port = 0;
  uint32_t address = 0;
  EXPECT_EQ(qServer_Start(nullptr), qErrParam);
  EXPECT_EQ(qServer_Destroy(&none), qErrParam);
  EXPECT_EQ(qServer_Destroy(nullptr), qErrParam);
  EXPECT_EQ(qServer_GetPort(nullptr, &port), qErrParam);
  EXPECT_EQ(qServer_GetInterface(nullptr, &address), qErrParam);
  EXPECT_EQ(qServer_SetModuleAddress(nullptr, 2), qErrParam);
  EXPECT_EQ(qServer_SetModel(nullptr, 12), qErrParam);
  EXPECT_EQ(qServer_FlushFIFO(nullptr), qErrParam);
  EXPECT_EQ(qStream_CreateClient(0x0100007F, 1, nullptr), qErrParam);
}

// A network client stream against a plain ROUTER: each write is one frame, frames from the
// server come out byte by byte and in order whatever their size, while the writer and the
// reader use the socket from their own threads.
TEST(ClientStream, FramesBothWays) {
  zsock_t* router = zsock_new(ZMQ_ROUTER);
  ASSERT_NE(router, nullptr);
  const int port = zsock_bind(router, "tcp://127.0.0.1:*");
  ASSERT_GT(port, 0);
  qStream* stream = nullptr;
  ASSERT_EQ(qStream_CreateClient(0x0100007F, static_cast<uint16_t>(port), &stream), qErrNone);
  const uint8_t request[5] = {0x02, 0x03, 0x03, 0x49, 0x20};
  ASSERT_EQ(qStream_Write(stream, request, sizeof request), qErrNone);
  zsock_set_rcvtimeo(router, 5000);
  zmsg_t* message = zmsg_recv(router);
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(zmsg_size(message), 2u);
  zframe_t* identity = zmsg_pop(message);
  zframe_t* body = zmsg_pop(message);
  EXPECT_EQ(Bytes(zframe_data(body), zframe_data(body) + zframe_size(body)), Bytes(request, request + 5));
  zframe_destroy(&body);
  zmsg_destroy(&message);

  Bytes big(4000), expected;
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::vector<Bytes> frames = {big, {0x02, 0x00}, big};
  std::thread writer([&] {  // writes from another thread while the frames are read
    for (int i = 0; i < 50; ++i) qStream_Write(stream, request, sizeof request);
  });
  for (const Bytes& f : frames) {
    zframe_t* id = zframe_dup(identity);
    zframe_send(&id, router, ZFRAME_MORE);
    zframe_t* part = zframe_new(f.data(), f.size());
    zframe_send(&part, router, 0);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  Bytes got;
  for (int misses = 0; got.size() < expected.size() && misses < 5;) {
    uint8_t b = 0;
    qErr err = qStream_Read(stream, &b, 1);
    if (err == qErrNone) {
      got.push_back(b);
    } else {
      ++misses;
    }
  }
  writer.join();
  EXPECT_EQ(got, expected);

  zframe_destroy(&identity);
  qStream_Destroy(&stream);
  zsock_destroy(&router);
}

// A link on a caller's stream has no transport a server could name.
TEST(ServerCalls, UnservableLinkType) {
  qStream* stream = nullptr;
  ASSERT_EQ(qStream_CreateClient(0x0100007F, 1, &stream), qErrNone);  // nobody listens: no matter
  const uint8_t bytes[2] = {0x02, 0x00};
  EXPECT_EQ(qStream_Write(stream, bytes, 2), qErrNone);
  EXPECT_EQ(qStream_Write(stream, bytes, 1), qErrUnimplemented);  // single bytes cannot be sent
  uint32_t id = qLink_Create(stream);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(qServer_Create(id, 0, 1), nullptr);
  qLink_Destroy(&id);
}

}  // namespace

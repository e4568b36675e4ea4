// The sharing server against the module simulator: several clients (one in another process,
// one a plain ZeroMQ peer) on one module, streaming, held writes, refused and unanswered
// packets, untrusted frames and the teardown chain.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <zmq.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/qLink.h"
#include "corvantis/qPacket.h"
#include "corvantis/qUEI.h"
#include "device/engine/qLinkTable.h"
#include "device/server/qLinkShared.h"
#include "device/server/qServer.h"
#include "sim/module/ModuleSim.h"
#include "support/device/LinkUei.h"
#include "support/device/SharedModule.h"
#include "support/device/Subprocess.h"
#include "support/device/WaitUntil.h"
#include "support/device/ZmqThreadSanitizer.h"

using testsupport::SharedModule;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kSerial = 0x5E4A0011;
constexpr uint32_t kBuild = 4711;
constexpr uint32_t kVersion = 0x2F030201;
constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint32_t kAnswerMs = 3000;  // above the server's 2 s answer window

modsim::ModuleConfig sConfig() {
  modsim::ModuleConfig c;
  c.serialNumber = kSerial;
  c.build = kBuild;
  c.version = kVersion;
  return c;
}

std::string sBuildDir() {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

std::string sSourceDir() {
  const char* dir = std::getenv("CORVANTIS_SOURCE_DIR");
  return dir != nullptr ? dir : "..";
}

bool sPut(uint32_t id, const Bytes& wire) {
  qPacket* p = qPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
  if (p == nullptr) return false;
  qErr err = qLink_PutPacket(id, p);
  qPacket_Destroy(&p);
  return err == qErrNone;
}

Bytes sWire(const qPacket* p) {
  Bytes b(kPacketMaxWire);
  size_t n = 0;
  if (qPacket_GetBytes(p, b.data(), b.size(), &n) != qErrNone) return {};
  b.resize(n);
  return b;
}

// Stream samples taken by a link's user filter.
struct SampleSink {
  static uint8_t filter(const qPacket* p, void* ref) {
    if (!qUEI_isStreamPacket(p)) return 0;
    auto* sink = static_cast<SampleSink*>(ref);
    uint64_t stamp = 0;
    uint32_t value = 0;
    if (qUEI_GetStreamSample(p, &stamp, &value, nullptr) == qErrNone) {
      std::lock_guard<std::mutex> guard(sink->lock);
      sink->values.push_back(value);
    }
    return 1;
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return values.size();
  }
  std::mutex lock;
  std::vector<uint32_t> values;
};
uint8_t sNotStream(const qPacket* p, const void*) { return qUEI_isStreamPacket(p) ? 0 : 1; }

// The next packet that is not a streamed one, within ms; empty when none came.
Bytes sNextAnswer(uint32_t id, uint32_t ms) {
  qPacket* p = qLink_AwaitFirst(id, sNotStream, nullptr, ms);
  Bytes b = p != nullptr ? sWire(p) : Bytes{};
  qPacket_Destroy(&p);
  return b;
}

// A plain DEALER peer of the server, as any ZeroMQ program would be.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(zsock_new_dealer(nullptr)) {
    zsock_set_linger(socket_, 0);
    zsock_set_rcvtimeo(socket_, 200);
    zsock_connect(socket_, "tcp://127.0.0.1:%d", port);
  }
  ~RawClient() { zsock_destroy(&socket_); }
  void send(const Bytes& frame) { zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0); }
  void sendParts(const std::vector<Bytes>& parts) {
    for (size_t i = 0; i < parts.size(); ++i)
      zmq_send(zsock_resolve(socket_), parts[i].data(), parts[i].size(), i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
  }
  // The next frame within ms (in 200 ms steps); empty when none came.
  Bytes receive(int ms) {
    for (int waited = 0; waited < ms; waited += 200) {
      zframe_t* f = zframe_recv(socket_);
      if (f == nullptr) continue;
      Bytes b(zframe_data(f), zframe_data(f) + zframe_size(f));
      zframe_destroy(&f);
      return b;
    }
    return {};
  }

 private:
  zsock_t* socket_;
};

class ServerTest : public testing::Test {
 protected:
  void SetUp() override { startWith(sConfig()); }
  void startWith(modsim::ModuleConfig config) {
    shared_.stop();
    sim_ = std::make_unique<modsim::ModuleSim>(std::move(config));
    modsim::Transports t;
    t.tcp = true;
    ASSERT_EQ(sim_->start(t), qErrNone);
    ASSERT_TRUE(shared_.start(kSerial, sim_->tcpPort())) << shared_.error();
  }
  void TearDown() override {
    for (uint32_t& id : clients_)
      if (id != 0) qLink_Destroy(&id);
    shared_.stop();
    if (sim_) sim_->stop();
  }
  uint32_t newClient() {
    uint32_t id = qLink_CreateClient(shared_.address(), shared_.port(), 0);
    clients_.push_back(id);
    return id;
  }
  bool getInt(uint32_t id, uint8_t option, uint32_t* value, uint32_t ms = kAnswerMs) {
    return testsupport::linkGetSystemInt(id, 2, option, value, ms);
  }

  std::unique_ptr<modsim::ModuleSim> sim_;
  SharedModule shared_;
  std::vector<uint32_t> clients_;
};

// Three clients ask for different values at the same time, one of them from another process;
// each gets its own answers.
TEST_F(ServerTest, ClientsGetTheirOwnAnswers) {
  EXPECT_EQ(shared_.address(), kLoopback);
  EXPECT_NE(shared_.port(), 0);
  uint32_t second = newClient();
  ASSERT_NE(second, 0u);
  EXPECT_EQ(qLink_CreateClient(0, 0, second), second);  // an existing client link gains a holder
  uint32_t extra = second;
  EXPECT_EQ(qLink_Destroy(&extra), qErrNone);
  EXPECT_EQ(qLink_CreateClient(0, 0, 0xFFFFFF), 0u);

  constexpr int kRounds = 40;
  const std::string errPath = testing::TempDir() + "sharing_peer.err";
  ChildProcess peer({sBuildDir() + "/tests/sharing_peer", "client", std::to_string(shared_.port()), "43",
                     std::to_string(kBuild), std::to_string(kRounds)},
                    {}, errPath);
  std::atomic<int> wrong{0};
  auto ask = [&](uint32_t id, uint8_t option, uint32_t expected) {
    for (int i = 0; i < kRounds; ++i) {
      uint32_t v = 0;
      if (!getInt(id, option, &v) || v != expected) ++wrong;
    }
  };
  std::thread a(ask, shared_.client(), 9, kSerial);
  std::thread b(ask, second, 7, kVersion);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(peer.ReadLine(30000), "ok " + std::to_string(kRounds));
  EXPECT_EQ(peer.SignalAndWait(0, 10000), 0);  // it ends by itself
}

// Two client links and a network client that enabled streaming all get every sample, in order
// (the network client in batches, the first of them at a heartbeat); a third link gets none.
TEST_F(ServerTest, StreamFanOut) {
  modsim::ModuleConfig config = sConfig();
  config.heartbeatMs = 50;
  startWith(config);
  const uint32_t a = shared_.client();
  const uint32_t b = newClient();
  const uint32_t quiet = newClient();
  const Bytes enable = {0x02, 0x07, 0x5D, 0x81, 0x20, 0x02, 0x03, 0x16, 0x00};
  const Bytes enabled = {0x02, 0x03, 0x5D, 0xC1, 0x00};
  for (uint32_t id : {a, b}) {
    ASSERT_TRUE(sPut(id, enable));
    EXPECT_EQ(sNextAnswer(id, kAnswerMs), enabled);
  }
  zsock_t* dealer = zsock_new(ZMQ_DEALER);
  ASSERT_NE(dealer, nullptr);
  ASSERT_EQ(zsock_connect(dealer, "tcp://127.0.0.1:%d", static_cast<int>(shared_.port())), 0);
  zsock_set_rcvtimeo(dealer, 5000);
  ASSERT_EQ(zsock_send(dealer, "b", enable.data(), enable.size()), 0);
  zframe_t* answer = zframe_recv(dealer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(Bytes(zframe_data(answer), zframe_data(answer) + zframe_size(answer)), enabled);
  zframe_destroy(&answer);
  // Samples are taken on each link's in-pipe thread, as a stream subscriber takes them.
  constexpr uint32_t kSamples = 3000;
  SampleSink sinks[3];
  const uint32_t ids[3] = {a, b, quiet};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(qLink_InstallUserPacketFilter(ids[i], SampleSink::filter, &sinks[i]), qErrNone);
  sim_->streamBurst(kSamples);
  EXPECT_TRUE(testsupport::waitUntil([&] { return sinks[0].count() >= kSamples && sinks[1].count() >= kSamples; }, 20000));
  for (int i = 0; i < 3; ++i) qLink_InstallUserPacketFilter(ids[i], nullptr, nullptr);
  std::vector<uint32_t> network;
  while (network.size() < kSamples) {
    zframe_t* batch = zframe_recv(dealer);
    if (batch == nullptr) break;
    const uint8_t* bytes = zframe_data(batch);
    for (size_t at = 0; at + 2 <= zframe_size(batch) && at + 2 + bytes[at + 1] <= zframe_size(batch);
         at += 2 + bytes[at + 1]) {
      qPacket* p = qPacket_CreateWithData(bytes[at], bytes[at + 1], bytes + at + 2);
      uint64_t stamp = 0;
      uint32_t value = 0;
      if (p != nullptr && qUEI_GetStreamSample(p, &stamp, &value, nullptr) == qErrNone) network.push_back(value);
      qPacket_Destroy(&p);
    }
    zframe_destroy(&batch);
  }
  zsock_destroy(&dealer);
  for (const std::vector<uint32_t>* gotp : {&sinks[0].values, &sinks[1].values, &network}) {
    const std::vector<uint32_t>& got = *gotp;
    EXPECT_EQ(got.size(), kSamples);
    size_t n = 0;
    while (n < got.size() && got[n] == n) ++n;
    EXPECT_EQ(n, got.size()) << "sample " << n << " is " << (n < got.size() ? got[n] : 0);
  }
  EXPECT_TRUE(sinks[2].values.empty());
  // Heartbeats still reach the device link and are answered there.
  EXPECT_TRUE(sim_->waitFor([](const modsim::Counters& c) { return c.heartbeatReplies > 0; }, 5000));
}

// What a client link in the server's process sees of one stream of received bytes: samples as
// their values, anything else but a heartbeat as kAnswer.
constexpr uint64_t kAnswer = UINT64_MAX;
uint64_t sEvent(const qPacket* p) {
  uint32_t value = 0;
  if (qUEI_isStreamPacket(p)) return qUEI_GetStreamSample(p, nullptr, &value, nullptr) == qErrNone ? value : kAnswer - 1;
  return kAnswer;
}

struct EventSink {
  static uint8_t filter(const qPacket* p, void* ref) {
    auto* sink = static_cast<EventSink*>(ref);
    std::lock_guard<std::mutex> guard(sink->lock);
    sink->events.push_back(sEvent(p));
    return qUEI_isStreamPacket(p) ? 1 : 0;  // answers go on to the waiting get
  }
  size_t samples() {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](uint64_t e) { return e != kAnswer; }));
  }
  std::mutex lock;
  std::vector<uint64_t> events;
};

// Samples and answers reach a client link in the order the device link received them, also
// when an answer arrives in the middle of a burst (the samples are handed over in batches).
TEST_F(ServerTest, AnswersKeepTheirPlaceAmongSamples) {
  const uint32_t a = shared_.client();
  const uint32_t device = shared_.device();
  ASSERT_EQ(qLink_PacketDebug_SetLogSize(device, 0x1000000), qErrNone);
  ASSERT_EQ(qLink_PacketDebug_Enable(device), qErrNone);
  ASSERT_TRUE(sPut(a, {0x02, 0x07, 0x5D, 0x81, 0x20, 0x02, 0x03, 0x16, 0x00}));
  EXPECT_EQ(sNextAnswer(a, kAnswerMs), (Bytes{0x02, 0x03, 0x5D, 0xC1, 0x00}));
  EventSink sink;
  ASSERT_EQ(qLink_InstallUserPacketFilter(a, EventSink::filter, &sink), qErrNone);
  constexpr uint32_t kSamples = 20000;
  sim_->streamBurst(kSamples);
  uint32_t serial = 0;
  int gets = 0;
  for (; gets < 200 && sink.samples() < kSamples; ++gets) {
    ASSERT_TRUE(getInt(a, 9, &serial));
    EXPECT_EQ(serial, kSerial);
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return sink.samples() >= kSamples; }, 20000));
  qLink_InstallUserPacketFilter(a, nullptr, nullptr);

  // The device link's record of what it received, from the enable's answer on.
  std::vector<uint64_t> received;
  uint8_t direction = 0;
  uint8_t bytes[kPacketMaxWire];
  uint32_t n = sizeof bytes;
  bool started = false;
  while (qLink_PacketDebug_Read(device, &direction, &n, bytes) == qErrNone) {
    if (direction == 2 && n >= 2) {
      qPacket* p = qPacket_CreateWithData(bytes[0], bytes[1], bytes + 2);
      ASSERT_NE(p, nullptr);
      const bool heartbeat = p->dataSize == 2 && p->data[0] == 0;
      if (started && !heartbeat) received.push_back(sEvent(p));
      started = started || (p->dataSize >= 2 && p->data[0] == 0x5D && p->data[1] == 0xC1);
      qPacket_Destroy(&p);
    }
    n = sizeof bytes;
  }
  EXPECT_EQ(sink.samples(), static_cast<size_t>(kSamples));
  std::lock_guard<std::mutex> guard(sink.lock);
  EXPECT_EQ(static_cast<int>(std::count(sink.events.begin(), sink.events.end(), kAnswer)), gets);
  EXPECT_TRUE(sink.events == received) << "client saw " << sink.events.size() << " events, the device link received "
                                       << received.size();
}

// A three-packet byte write is held until its last packet: another client's packets sent in
// between reach the module before it, the write reaches the module in one piece, and its
// answer goes to the writer.
TEST_F(ServerTest, HeldWriteReachesTheModuleInOnePiece) {
  auto inbound = std::make_shared<std::vector<std::string>>();
  auto lock = std::make_shared<std::mutex>();
  modsim::ModuleConfig config = sConfig();
  config.log = [inbound, lock](const std::string& line) {
    if (line.rfind("tcp < ", 0) != 0) return;
    std::lock_guard<std::mutex> guard(*lock);
    inbound->push_back(line.substr(6));
  };
  startWith(config);
  const uint32_t writer = shared_.client();
  const uint32_t other = newClient();

  std::string name(50, 'n');
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('A' + i % 26);
  uei request{};
  request.module = 2;
  request.command = 3;
  request.option = kUEIOptionSet | 32;
  request.specifier = kUEISpecifierHost;
  request.type = ueiTypeBytes;
  request.value.bytes.data = reinterpret_cast<uint8_t*>(name.data());
  request.value.bytes.length = name.size();
  ASSERT_EQ(qUEI_GetBytesPacketCount(name.size()), 3u);
  std::vector<std::string> chunks;
  for (uint32_t n = 0; n < 3; ++n) {
    qPacket* p = qUEI_CreateBytesPacket(&request, n);
    ASSERT_NE(p, nullptr);
    Bytes wire = sWire(p);
    qPacket_Destroy(&p);
    chunks.push_back(modsim::hexText(wire));
    ASSERT_TRUE(sPut(writer, wire));
    if (n == 2) break;
    uint32_t v = 0;  // the other client is served while the write is held
    EXPECT_TRUE(getInt(other, 9, &v));
    EXPECT_EQ(v, kSerial);
    std::lock_guard<std::mutex> guard(*lock);
    for (const std::string& line : *inbound) EXPECT_EQ(line.find(" 03 A0 20 "), std::string::npos) << line;
  }
  EXPECT_EQ(sNextAnswer(writer, kAnswerMs), (Bytes{0x02, 0x03, 0x03, 0xE0, 0x00}));
  EXPECT_EQ(sim_->state().current.name, std::vector<uint8_t>(name.begin(), name.end()));
  std::lock_guard<std::mutex> guard(*lock);
  auto first = std::find(inbound->begin(), inbound->end(), chunks[0]);
  ASSERT_LE(first + 3, inbound->end());
  EXPECT_EQ(std::vector<std::string>(first, first + 3), chunks);
}

// A packet the module never answers costs its client a time-out, not the next client's answer.
TEST_F(ServerTest, UnansweredPacket) {
  const uint32_t asker = newClient();
  const uint32_t other = newClient();
  sim_->dropReplies(1);
  qPacket* get = testsupport::systemGetRequest(2, 9);
  ASSERT_EQ(qLink_PutPacket(asker, get), qErrNone);
  qPacket_Destroy(&get);
  // The asker's packet is the one the module leaves unanswered before the other client asks.
  ASSERT_TRUE(sim_->waitFor([](const modsim::Counters& c) { return c.repliesDropped == 1; }, kAnswerMs));
  uint32_t v = 0;
  EXPECT_TRUE(getInt(other, 43, &v, 2 * kAnswerMs));  // waits behind the unanswered packet
  EXPECT_EQ(v, kBuild);
  EXPECT_TRUE(sNextAnswer(asker, 500).empty());
  EXPECT_EQ(sim_->counters().repliesDropped, 1u);
}

// Route control from a client reaches neither the module nor the answer queue.
TEST_F(ServerTest, RouteControlIsRefused) {
  RawClient raw(shared_.port());
  for (int i = 0; i < 3; ++i) raw.send({0xAF, 0x01, 0x00});
  raw.send({0x02, 0x03, 0x03, 0x49, 0x20});  // handled after them
  EXPECT_EQ(raw.receive(kAnswerMs), (Bytes{0x02, 0x07, 0x03, 0x09, 0x00, 0x5E, 0x4A, 0x00, 0x11}));
  EXPECT_TRUE(raw.receive(200).empty());
  // Only the device link's own route control arrived: the client links' were refused too.
  EXPECT_EQ(sim_->counters().routeControls, 1u);
  EXPECT_EQ(sim_->counters().lastRoute, 1);
  uint32_t v = 0;
  EXPECT_TRUE(getInt(newClient(), 9, &v));
  EXPECT_EQ(v, kSerial);
}

// Frames of any size and shape, a flood and a client leaving mid-write: the server carries on.
TEST_F(ServerTest, UntrustedFrames) {
  {
    RawClient raw(shared_.port());
    for (const Bytes& frame : {Bytes{}, Bytes{0x02}, Bytes{0x02, 0x05, 0x03}, Bytes(31, 0x02), Bytes(1000, 0x41),
                               Bytes{0x00, 0x03, 0x03, 0x49, 0x20}})
      raw.send(frame);
    raw.sendParts({{0x02, 0x03, 0x03, 0x49, 0x20}, {0x02, 0x00}});
    raw.send(Bytes(200000, 0x02));  // beyond the frontend's message size: the peer is dropped
  }
  {
    RawClient flood(shared_.port());
    for (int i = 0; i < 3000; ++i) flood.send({0x02, 0x03, 0x03, 0x49, 0x20});
    RawClient leaver(shared_.port());
    Bytes chunk = {0x02, 0x1C, 0x03, 0xA0, 0x20};
    chunk.resize(29, 0x61);
    chunk.push_back(0x80);
    leaver.send(chunk);
  }
  // A request that finds the answer queue full is dropped: a client asks again.
  RawClient raw(shared_.port());
  Bytes answer;
  for (int attempt = 0; attempt < 15 && answer.empty(); ++attempt) {
    raw.send({0x02, 0x03, 0x03, 0x49, 0x20});
    answer = raw.receive(1000);
  }
  EXPECT_EQ(answer, (Bytes{0x02, 0x07, 0x03, 0x09, 0x00, 0x5E, 0x4A, 0x00, 0x11}));
  uint32_t v = 0;
  EXPECT_TRUE(getInt(shared_.client(), 43, &v));
  EXPECT_EQ(v, kBuild);
}

// A reset client link gets a new stream to the server and works on.
TEST_F(ServerTest, ClientLinkReset) {
  const uint32_t id = newClient();
  ASSERT_EQ(qLink_Reset(id), qErrNone);
  uint32_t v = 0;
  EXPECT_TRUE(getInt(id, 9, &v));
  EXPECT_EQ(v, kSerial);
}

// Dropping the client link that qLink_CreateServer returned takes the device link and the
// server with it.
TEST_F(ServerTest, DestroyingTheClientTearsDownServerAndDevice) {
  const uint32_t device = shared_.device();
  const uint16_t port = shared_.port();
  ASSERT_NE(shared_.server(), nullptr);
  shared_.stop();
  EXPECT_EQ(sLookupEntryByID(device), nullptr);
  EXPECT_EQ(qLink_GetStatus(device), static_cast<uint32_t>(LINK_NO_STREAM));
  EXPECT_TRUE(sim_->waitFor([](const modsim::Counters& c) { return c.lastRoute == 0; }, kAnswerMs));
  // The frontend's listener closes on the messaging library's own thread, soon after.
  auto refused = [port] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = kLoopback;
    bool no = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0;
    close(s);
    return no;
  };
  EXPECT_TRUE(testsupport::waitUntil(refused));
}

// A third-party ZeroMQ program sends a packet's wire bytes and gets the answer frame.
TEST_F(ServerTest, PlainZeroMQPeer) {
  ProcessResult r = RunProcess({"/usr/bin/python3", sSourceDir() + "/tests/device/dealer_client.py",
                                std::to_string(shared_.port()), "0203034920"},
                               {}, 60);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "02070309005e4a0011\n");
}

}  // namespace

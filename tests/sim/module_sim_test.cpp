// The module simulator driven with raw bytes over TCP, its serial pty and the node pty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/module/ModuleSim.h"
#include "sim/module/Wire.h"
#include "support/device/WaitUntil.h"

using namespace modsim;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

using testsupport::kWaitMs;
using testsupport::waitUntil;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads exactly n bytes from fd within timeoutMs; fewer on timeout, end of stream or error.
Bytes readExactly(int fd, size_t n, int timeoutMs = kWaitMs) {
  Bytes out;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    uint8_t buf[256];
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// The next packet of a raw stream that is not a heartbeat (one may be under way when a test
// switches them off).
Bytes readPacketSkippingHeartbeats(int fd) {
  for (int i = 0; i < 16; ++i) {
    Bytes head = readExactly(fd, 2);
    if (head.size() < 2) return head;
    Bytes data = readExactly(fd, head[1]);
    if (!(head[1] == 2 && data.size() == 2 && data[0] == 0)) return cat(head, data);
  }
  return {};
}

void writeAll(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }

int connectTcp(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

ModuleConfig testConfig() {
  ModuleConfig c;
  c.serialNumber = 0x40F5849A;
  c.model = 19;
  c.address = 2;
  c.version = packVersion(3, 2, 1);
  c.build = 1234;
  c.name = "Corvantis Module Simulator";  // 26 bytes: two chunks
  return c;
}

class ModuleSimTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    Transports t;
    t.tcp = true;
    ASSERT_EQ(sim.start(t), qErrNone);
    ASSERT_NE(sim.tcpPort(), 0);
    fd = connectTcp(sim.tcpPort());
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    sim.stop();
  }
  // Sends request and reads n reply bytes.
  Bytes ask(const Bytes& request, size_t n) {
    writeAll(fd, request);
    return readExactly(fd, n);
  }

  ModuleSim sim{testConfig()};
  int fd = -1;
};

}  // namespace

TEST(ModuleSimWire, CrcCobsAndVersionWords) {
  const char* digits = "123456789";
  EXPECT_EQ(crc8(reinterpret_cast<const uint8_t*>(digits), 9), 0xA1);
  EXPECT_EQ(crc8(reinterpret_cast<const uint8_t*>("abc"), 3), 0x42);
  EXPECT_EQ(serialFrame({0x04, 0x02, 0x00, 0x00}), (Bytes{0x03, 0x04, 0x02, 0x01, 0x02, 0x41, 0x00}));

  Bytes long254(254, 0x11), long300(300, 0x22);
  long300[100] = 0;
  for (const Bytes& raw : {Bytes{}, Bytes{0}, Bytes{0, 0}, Bytes{1, 0, 2}, long254, long300}) {
    Bytes enc = cobsEncode(raw.data(), raw.size()), dec;
    EXPECT_EQ(std::count(enc.begin(), enc.end(), 0), 0);
    ASSERT_TRUE(cobsDecode(enc.data(), enc.size(), dec));
    EXPECT_EQ(dec, raw);
  }
  Bytes bad{0x05, 0x01, 0x02};  // code runs past the end
  Bytes dec;
  EXPECT_FALSE(cobsDecode(bad.data(), bad.size(), dec));

  EXPECT_EQ(packVersion(2, 14, 7), 0x2E000007u);
  EXPECT_EQ(packVersion(2, 15, 7), 0x2F020F07u);
  EXPECT_EQ(packVersion(3, 1, 0), 0x2F030100u);
}

TEST(ModuleSimWire, RawParserResynchronises) {
  RawParser parser;
  std::vector<Packet> got;
  // A zero byte, a length above 28, then good packets.
  Bytes in{0x00, 0x02, 0x1D, 0xAD, 0x00, 0x02, 0x03, 0x03, 0x49, 0x20};
  parser.feed(in.data(), in.size(), [&](const Packet& p) { got.push_back(p); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].address, 0xAD);
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_EQ(got[1].data, (Bytes{0x03, 0x49, 0x20}));
  EXPECT_EQ(parser.errors(), 2u);
}

TEST_F(ModuleSimTcp, LinkLevelPackets) {
  EXPECT_EQ(ask({0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00}, 6), (Bytes{0x02, 0x00, 0x02, 0x00, 0x02, 0x00}));
  writeAll(fd, {0xAF, 0x01, 0x01});
  ASSERT_TRUE(sim.waitFor([](const Counters& c) { return c.routeControls == 1; }, kWaitMs));
  EXPECT_EQ(sim.counters().lastRoute, 1);
  // Model query and its answer.
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x48, 0x20}, 6), (Bytes{0x02, 0x04, 0x03, 0x08, 0x00, 19}));
  // Packets for another module are not answered.
  writeAll(fd, {0x04, 0x03, 0x03, 0x49, 0x20});
  ASSERT_TRUE(sim.waitFor([](const Counters& c) { return c.ignored == 1; }, kWaitMs));
  EXPECT_EQ(sim.counters().syncRequests, 3u);
}

TEST_F(ModuleSimTcp, SystemGetsAndErrorReplies) {
  struct Case {
    Bytes request;
    Bytes reply;
  } cases[] = {
      // serial number, version word, build, module address, uptime's header only below
      {{0x02, 0x03, 0x03, 0x49, 0x20}, {0x02, 0x07, 0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}},
      {{0x02, 0x03, 0x03, 0x47, 0x20}, {0x02, 0x07, 0x03, 0x07, 0x00, 0x2F, 0x03, 0x02, 0x01}},
      {{0x02, 0x03, 0x03, 0x6B, 0x20}, {0x02, 0x07, 0x03, 0x2B, 0x00, 0x00, 0x00, 0x04, 0xD2}},
      {{0x02, 0x03, 0x03, 0x41, 0x20}, {0x02, 0x04, 0x03, 0x01, 0x00, 0x02}},
      {{0x02, 0x03, 0x03, 0x6D, 0x20}, {0x02, 0x07, 0x03, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // unknown option: qErrInvalidOption
      {{0x02, 0x03, 0x03, 0x7F, 0x20}, {0x02, 0x04, 0x03, 0x3F, 0x80, 29}},
      // set of a read-only option: the error carries the acknowledge form of the option byte
      {{0x02, 0x07, 0x03, 0x89, 0x20, 0, 0, 0, 1}, {0x02, 0x04, 0x03, 0xC9, 0x80, 29}},
      // an entity index the module lacks: qErrIndexRange
      {{0x02, 0x03, 0x03, 0x49, 0x21}, {0x02, 0x04, 0x03, 0x09, 0x81, 26}},
      // a command class the module lacks: qErrInvalidEntity
      {{0x02, 0x03, 0x32, 0x45, 0x20}, {0x02, 0x04, 0x32, 0x05, 0x80, 28}},
      // a set of a byte setting with a 16-bit value: qErrSize
      {{0x02, 0x05, 0x03, 0x84, 0x20, 0x00, 0x01}, {0x02, 0x04, 0x03, 0xC4, 0x80, 14}},
      // an out-of-range boot slot: qErrRange
      {{0x02, 0x04, 0x03, 0x86, 0x20, 0x07}, {0x02, 0x04, 0x03, 0xC6, 0x80, 13}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request, c.reply.size()), c.reply) << hexText(c.request);
  EXPECT_EQ(sim.counters().errorReplies, 6u);

  Bytes uptime = ask({0x02, 0x03, 0x03, 0x56, 0x20}, 9);
  ASSERT_EQ(uptime.size(), 9u);
  EXPECT_EQ(Bytes(uptime.begin(), uptime.begin() + 5), (Bytes{0x02, 0x07, 0x03, 0x16, 0x00}));
  EXPECT_LT(getU32(&uptime[5]), 60000u);
}

TEST_F(ModuleSimTcp, SetSaveRestartAndFactoryDefaults) {
  EXPECT_EQ(ask({0x02, 0x04, 0x03, 0x84, 0x20, 0x07}, 5), (Bytes{0x02, 0x03, 0x03, 0xC4, 0x00}));
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x44, 0x20}, 6), (Bytes{0x02, 0x04, 0x03, 0x04, 0x00, 0x07}));
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x8A, 0x20}, 5), (Bytes{0x02, 0x03, 0x03, 0xCA, 0x00}));  // save
  EXPECT_EQ(ask({0x02, 0x04, 0x03, 0x84, 0x20, 0x09}, 5), (Bytes{0x02, 0x03, 0x03, 0xC4, 0x00}));
  EXPECT_EQ(sim.state().saved.led, 7);

  // Reset: acknowledged, then the module restarts and drops the connection; unsaved settings are gone.
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x8B, 0x20}, 5), (Bytes{0x02, 0x03, 0x03, 0xCB, 0x00}));
  EXPECT_TRUE(readExactly(fd, 1).empty());  // end of stream
  ASSERT_TRUE(sim.waitFor([](const Counters& c) { return c.restarts == 1; }, kWaitMs));
  close(fd);
  fd = -1;
  ASSERT_TRUE(waitUntil([&] { return (fd = connectTcp(sim.tcpPort())) >= 0; }));
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x44, 0x20}, 6), (Bytes{0x02, 0x04, 0x03, 0x04, 0x00, 0x07}));

  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0xA5, 0x20}, 5), (Bytes{0x02, 0x03, 0x03, 0xE5, 0x00}));  // factory
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x44, 0x20}, 6), (Bytes{0x02, 0x04, 0x03, 0x04, 0x00, 0x00}));
}

TEST_F(ModuleSimTcp, NameInChunks) {
  const std::string dflt = "Corvantis Module Simulator";
  Bytes first = cat({0x02, 0x1C, 0x03, 0x20, 0x00}, Bytes(dflt.begin(), dflt.begin() + 24));
  first.push_back(0x80);
  Bytes second = cat({0x02, 0x06, 0x03, 0x20, 0x00}, Bytes(dflt.begin() + 24, dflt.end()));
  second.push_back(0x01);
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x60, 0x20}, first.size() + second.size()), cat(first, second));

  // A 50-byte name is set in three chunks and acknowledged once, after the last.
  Bytes name(50);
  for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('a' + i % 26);
  Bytes run;
  for (size_t off = 0, seq = 0; off < name.size(); ++seq) {
    size_t n = std::min<size_t>(24, name.size() - off);
    Bytes chunk = cat({0x02, uint8_t(n + 4), 0x03, 0xA0, 0x20}, Bytes(name.begin() + off, name.begin() + off + n));
    off += n;
    chunk.push_back(uint8_t((off < name.size() ? 0x80 : 0) | seq));
    run = cat(run, chunk);
  }
  EXPECT_EQ(ask(run, 5), (Bytes{0x02, 0x03, 0x03, 0xE0, 0x00}));
  EXPECT_EQ(sim.state().current.name, name);
  Bytes back = ask({0x02, 0x03, 0x03, 0x60, 0x20}, 28 + 2 + 28 + 2 + 6 + 2);
  ASSERT_EQ(back.size(), 68u);
  EXPECT_EQ(back[29], 0x80);
  EXPECT_EQ(back[59], 0x81);
  EXPECT_EQ(Bytes(back.begin() + 65, back.end()), (Bytes{'w', 'x', 0x02}));

  // A run that does not start at sequence 0 is refused with qErrPacket; an empty name is one packet.
  EXPECT_EQ(ask({0x02, 0x05, 0x03, 0xA0, 0x20, 'z', 0x01}, 6), (Bytes{0x02, 0x04, 0x03, 0xE0, 0x80, 24}));
  EXPECT_EQ(ask({0x02, 0x04, 0x03, 0xA0, 0x20, 0x00}, 5), (Bytes{0x02, 0x03, 0x03, 0xE0, 0x00}));
  EXPECT_EQ(ask({0x02, 0x03, 0x03, 0x60, 0x20}, 6), (Bytes{0x02, 0x04, 0x03, 0x20, 0x00, 0x00}));
}

TEST_F(ModuleSimTcp, ModuleQueriesAndEcho) {
  struct Case {
    Bytes request;
    Bytes reply;
  } cases[] = {
      {{0x02, 0x02, 73, 0xFF}, {0x02, 0x06, 73, 0xFF, 0x00, 0x00, 0x04, 0xD2}},
      {{0x02, 0x06, 73, 1, 3, 9, 0, 0x40}, {0x02, 0x06, 73, 1, 3, 9, 0, 0}},    // get of serial: present
      {{0x02, 0x06, 73, 1, 3, 9, 0, 0x80}, {0x02, 0x06, 73, 1, 3, 9, 0, 29}},   // no set of it
      {{0x02, 0x06, 73, 1, 3, 11, 0, 0x80}, {0x02, 0x06, 73, 1, 3, 11, 0, 0}},  // reset is a call
      {{0x02, 0x06, 73, 1, 3, 9, 1, 0x40}, {0x02, 0x06, 73, 1, 3, 9, 1, 26}},
      {{0x02, 0x06, 73, 1, 95, 10, 0, 0x80}, {0x02, 0x06, 73, 1, 95, 10, 0, 0}},   // upgrade data by UEI bytes
      {{0x02, 0x06, 73, 1, 95, 11, 0, 0x80}, {0x02, 0x06, 73, 1, 95, 11, 0, 29}},
      {{0x02, 0x06, 73, 1, 96, 10, 0, 0x80}, {0x02, 0x06, 73, 1, 96, 10, 0, 28}},  // no such class
      {{0x02, 0x03, 73, 4, 3}, {0x02, 0x04, 73, 4, 3, 1}},
      {{0x02, 0x03, 73, 4, 50}, {0x02, 0x04, 73, 4, 50, 0}},
      {{0x02, 0x04, 73, 5, 3, 0}, {0x02, 0x05, 73, 5, 3, 0, 0}},
      {{0x02, 0x04, 73, 6, 3, 0}, {0x02, 0x05, 73, 6, 3, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request, c.reply.size()), c.reply) << hexText(c.request);

  Bytes echo{0x02, 28, 23};
  for (uint8_t i = 0; i < 27; ++i) echo.push_back(uint8_t(i * 9));
  EXPECT_EQ(ask(echo, echo.size()), echo);
}

TEST_F(ModuleSimTcp, HeartbeatsAndTheirReplies) {
  sim.setHeartbeatInterval(20);
  // Periodic heartbeats alternate up and down.
  EXPECT_EQ(readExactly(fd, 4), (Bytes{0x02, 0x02, 0x00, 0x00}));
  writeAll(fd, {0x02, 0x02, 0x00, 0x02});
  EXPECT_EQ(readExactly(fd, 4), (Bytes{0x02, 0x02, 0x00, 0x01}));
  writeAll(fd, {0x02, 0x02, 0x00, 0x03});
  ASSERT_TRUE(sim.waitFor([](const Counters& c) { return c.heartbeatReplies == 2; }, kWaitMs));
  sim.setHeartbeatInterval(0);

  // A reply that answers no heartbeat is counted apart; v wraps modulo 256.
  writeAll(fd, {0x02, 0x02, 0x00, 0x05});
  ASSERT_TRUE(sim.waitFor([](const Counters& c) { return c.heartbeatBadReplies == 1; }, kWaitMs));
  sim.sendHeartbeat(0xFF);
  Bytes hb;
  for (int i = 0; i < 8 && (hb = readExactly(fd, 4)).size() == 4 && hb[3] != 0xFF;) ++i;  // skip periodic ones
  ASSERT_EQ(hb, (Bytes{0x02, 0x02, 0x00, 0xFF}));
  writeAll(fd, {0x02, 0x02, 0x00, 0x01});
  ASSERT_TRUE(sim.waitFor([](const Counters& c) { return c.heartbeatReplies == 3; }, kWaitMs));
  EXPECT_EQ(sim.counters().heartbeatBadReplies, 1u);
}

TEST_F(ModuleSimTcp, ReplyFaults) {
  const Bytes getSerial{0x02, 0x03, 0x03, 0x49, 0x20};
  const Bytes getModel{0x02, 0x03, 0x03, 0x48, 0x20};
  const Bytes modelReply{0x02, 0x04, 0x03, 0x08, 0x00, 19};

  // Drop: the first request goes unanswered, the second is answered.
  sim.dropReplies(1);
  writeAll(fd, getSerial);
  EXPECT_EQ(ask(getModel, 6), modelReply);
  EXPECT_EQ(sim.counters().repliesDropped, 1u);

  // Silent: nothing is sent, and nothing is sent later either.
  sim.setSilent(true);
  writeAll(fd, getSerial);
  ASSERT_TRUE(sim.waitFor([](const Counters& c) { return c.repliesDropped == 2; }, kWaitMs));
  sim.setSilent(false);
  EXPECT_EQ(ask(getModel, 6), modelReply);

  // Delay.
  sim.setReplyDelay(150);
  auto t0 = Clock::now();
  EXPECT_EQ(ask(getModel, 6), modelReply);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));
  sim.setReplyDelay(0);

  // Garbage bytes and an odd address byte.
  sim.sendGarbage({0x00, 0xFF, 0x13});
  EXPECT_EQ(readExactly(fd, 3), (Bytes{0x00, 0xFF, 0x13}));
  sim.sendOddAddress();
  EXPECT_EQ(readExactly(fd, 2), (Bytes{0x03, 0x00}));
  EXPECT_EQ(ask(getModel, 6), modelReply);  // nothing else came in between
}

TEST_F(ModuleSimTcp, ConnectionFaults) {
  // A new connection replaces the old one.
  int second = connectTcp(sim.tcpPort());
  ASSERT_GE(second, 0);
  EXPECT_TRUE(readExactly(fd, 1).empty());
  close(fd);
  fd = second;
  EXPECT_EQ(ask({0xAD, 0x00}, 2), (Bytes{0x02, 0x00}));

  sim.closeConnection();
  uint8_t b;
  EXPECT_EQ(read(fd, &b, 1), 0);
  close(fd);

  fd = connectTcp(sim.tcpPort());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask({0xAD, 0x00}, 2), (Bytes{0x02, 0x00}));
  sim.resetConnection();
  errno = 0;
  EXPECT_EQ(read(fd, &b, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(fd);

  // Closing after two replies: the third request is never answered.
  sim.setCloseAfter(2, false);
  fd = connectTcp(sim.tcpPort());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask({0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00}, 5), (Bytes{0x02, 0x00, 0x02, 0x00}));
}

// A burst larger than the simulator's output bound and the socket buffers, read late: every
// sample arrives, in order, and nothing follows.
TEST_F(ModuleSimTcp, StreamBurstKeepsUpWithASlowReader) {
  constexpr uint32_t kCount = 10000;
  constexpr size_t kWire = 19;
  sim.streamBurst(kCount);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Bytes all = readExactly(fd, kCount * kWire);
  ASSERT_EQ(all.size(), kCount * kWire);
  uint64_t lastStamp = 0;
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint8_t* p = all.data() + i * kWire;
    ASSERT_EQ(Bytes(p, p + 6), (Bytes{0x02, 17, 3, 22, 0x40, 3})) << "sample " << i;
    uint64_t stamp = (uint64_t(getU32(p + 6)) << 32) | getU32(p + 10);
    EXPECT_GE(stamp, lastStamp);
    lastStamp = stamp;
    ASSERT_EQ(getU32(p + 14), i);
    ASSERT_EQ(p[18], 0);
  }
  // Nothing follows: the next bytes answer a sync packet.
  EXPECT_EQ(ask({0xAD, 0x00}, 2), (Bytes{0x02, 0x00}));
  EXPECT_EQ(sim.counters().streamSamples, kCount);
}

TEST(ModuleSimPty, PacketizedSerialFrames) {
  ModuleConfig c = testConfig();
  c.address = 4;
  ModuleSim sim(c);
  Transports t;
  t.serialPty = true;
  ASSERT_EQ(sim.start(t), qErrNone);
  int fd = open(sim.ptyName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // The heartbeat 04 02 00 00 on the line.
  sim.sendHeartbeat(0);
  EXPECT_EQ(readExactly(fd, 7), (Bytes{0x03, 0x04, 0x02, 0x01, 0x02, 0x41, 0x00}));

  // Sync: frame AD 00 + CRC, answered by the frame of 04 00.
  writeAll(fd, serialFrame({0xAD, 0x00}));
  Bytes answer = serialFrame({0x04, 0x00});
  EXPECT_EQ(readExactly(fd, answer.size()), answer);

  // A frame with a bad CRC is dropped; the next good one is answered.
  Bytes bad = serialFrame({0x04, 0x03, 0x03, 0x48, 0x20});
  bad[bad.size() - 2] ^= 0x01;
  writeAll(fd, cat(bad, serialFrame({0x04, 0x03, 0x03, 0x48, 0x20})));
  Bytes model = serialFrame({0x04, 0x04, 0x03, 0x08, 0x00, 19});
  EXPECT_EQ(readExactly(fd, model.size()), model);
  EXPECT_EQ(sim.counters().framingErrors, 1u);

  // The longest packet travels in a 33-byte frame.
  Bytes echo{0x04, 28, 23};
  for (uint8_t i = 0; i < 27; ++i) echo.push_back(uint8_t(i + 1));
  writeAll(fd, serialFrame(echo));
  Bytes frame = readExactly(fd, 33);
  ASSERT_EQ(frame.size(), 33u);
  EXPECT_EQ(frame, serialFrame(echo));
  close(fd);
  sim.stop();
}

TEST(ModuleSimStream, SocketPairCarriesRawPackets) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ModuleConfig c = testConfig();
  c.heartbeatMs = 20;
  ModuleSim sim(c);
  Transports t;
  t.streamFd = sv[1];
  ASSERT_EQ(sim.start(t), qErrNone);
  // The peer is there from the start, so heartbeats begin without a request.
  EXPECT_EQ(readExactly(sv[0], 4), (Bytes{0x02, 0x02, 0x00, 0x00}));
  sim.setHeartbeatInterval(0);
  writeAll(sv[0], {0x02, 0x02, 0x00, 0x02, 0xAD, 0x00});
  EXPECT_EQ(readPacketSkippingHeartbeats(sv[0]), (Bytes{0x02, 0x00}));
  sim.closeConnection();
  EXPECT_TRUE(readExactly(sv[0], 1).empty());
  close(sv[0]);
  sim.stop();
}

TEST(ModuleSimNode, RawPtyBehindTheDeviceNode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write /dev";
  ModuleConfig c = testConfig();
  c.serialNumber = 0x5EED0A01;
  ModuleSim sim(c);
  Transports t;
  t.node = true;
  ASSERT_EQ(sim.start(t), qErrNone);
  const std::string path = "/dev/corvantis.5EED0A01";
  ASSERT_EQ(sim.nodePath(), path);
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t buf[8];
  EXPECT_EQ(read(fd, buf, 1), 0);  // nothing there: the read times out with no byte
  writeAll(fd, {0xAD, 0x00, 0x02, 0x03, 0x03, 0x49, 0x20});
  EXPECT_EQ(readExactly(fd, 11), (Bytes{0x02, 0x00, 0x02, 0x07, 0x03, 0x09, 0x00, 0x5E, 0xED, 0x0A, 0x01}));

  // A second module may not take the same node.
  ModuleSim other(c);
  EXPECT_EQ(other.start(t), qErrBusy);

  // Hanging up: the open node goes dead and the link points at a new pty.
  std::string before = sim.nodeTarget();
  sim.closeConnection();
  EXPECT_LE(read(fd, buf, 1), 0);
  close(fd);
  EXPECT_NE(sim.nodeTarget(), before);
  fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  writeAll(fd, {0xAD, 0x00});
  EXPECT_EQ(readExactly(fd, 2), (Bytes{0x02, 0x00}));
  close(fd);

  sim.stop();
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  int in = -1;
};

Child spawnSim(const std::vector<std::string>& args) {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  std::string bin = std::string(dir ? dir : "build") + "/sim/module/corvantis-module-sim";
  int outPipe[2], inPipe[2];
  Child c;
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(inPipe[0]);
  c.out = outPipe[0];
  c.in = inPipe[1];
  return c;
}

std::string readLine(int fd) {
  std::string s;
  for (Bytes b; (b = readExactly(fd, 1)).size() == 1 && b[0] != '\n';) s += char(b[0]);
  return s;
}

// Exit status of the child, or -1 when it has not ended within kWaitMs.
int waitExit(pid_t pid) {
  int status = 0;
  if (waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

TEST(ModuleSimProgram, ServesTcpAndNodeUntilSigterm) {
  bool root = geteuid() == 0;
  std::vector<std::string> args{"--serial", "5EED0A02", "--model", "7", "--tcp", "0", "--control"};
  if (root) args.push_back("--node");
  Child c = spawnSim(args);
  ASSERT_GT(c.pid, 0);
  uint16_t port = uint16_t(std::atoi(readLine(c.out).c_str()));
  ASSERT_NE(port, 0);
  const std::string path = "/dev/corvantis.5EED0A02";
  if (root) {
    EXPECT_EQ(readLine(c.out), path);
  }

  int fd = connectTcp(port);
  ASSERT_GE(fd, 0);
  writeAll(fd, {0x02, 0x03, 0x03, 0x48, 0x20});
  EXPECT_EQ(readExactly(fd, 6), (Bytes{0x02, 0x04, 0x03, 0x08, 0x00, 7}));
  // Commands on standard input.
  writeAll(c.in, Bytes{'c', 'l', 'o', 's', 'e', '\n'});
  uint8_t b;
  EXPECT_EQ(read(fd, &b, 1), 0);
  close(fd);

  kill(c.pid, SIGTERM);
  EXPECT_EQ(waitExit(c.pid), 0);
  struct stat st{};
  if (root) {
    EXPECT_NE(lstat(path.c_str(), &st), 0);
  }
  close(c.out);
  close(c.in);
}

TEST(ModuleSimProgram, RefusesBadOptions) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--tcp", "0", "--address", "3"},
                                        {"--serial", "XYZ", "--tcp", "0"},
                                        {"--serial", "1"}}) {
    Child c = spawnSim(args);
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(waitExit(c.pid), 2) << args[0] << " " << args[1];
    close(c.out);
    close(c.in);
  }
}

TEST(ModuleSimDiscovery, AnswersTheModuleRequestInAPrivateNamespace) {
  // Everything runs on one thread that moved into a fresh network namespace; the simulator's
  // worker thread, made there, inherits it. No traffic reaches the machine's interfaces.
  std::string skip, failure;
  Bytes answer;
  uint16_t tcpPort = 0;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ioctl(ctl, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) failure = "lo up";
    close(ctl);

    ModuleConfig c = testConfig();
    c.serialNumber = 0x12345678;
    c.address = 4;
    ModuleSim sim(c);
    Transports tr;
    tr.tcp = true;
    tr.discovery = true;
    tr.discoveryInterface = "127.0.0.1";
    if (sim.start(tr) != qErrNone) {
      failure = "start";
      return;
    }
    tcpPort = sim.tcpPort();

    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9889);
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(9888);
    inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
    uint8_t req[16] = {0x01};
    if (sendto(tx, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) != 16) failure = "send";
    answer = readExactly(rx, 16);
    close(tx);
    close(rx);
    sim.stop();
  });
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(failure, "");
  ASSERT_EQ(answer.size(), 16u);
  EXPECT_EQ(answer[1], 4);
  EXPECT_EQ(answer[2] | (answer[3] << 8), tcpPort);
  EXPECT_EQ((Bytes(answer.begin() + 4, answer.begin() + 8)), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(answer[12], 19);
}

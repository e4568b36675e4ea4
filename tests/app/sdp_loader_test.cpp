// The serial download protocol's host side: the packets it sends, how it reads answers, its
// result codes, and whole loads into the boot-ROM simulator over a serial pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <numeric>

#include "recovery/SDPLoader.h"
#include "recovery/SDPReply.h"
#include "recovery/Serial_SDPLoader.h"
#include "sim/sdp/SdpSim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is i * 31 + 7 cut to 8 bits, so reordered or dropped chunks change the joined data.
Bytes Image(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
  return b;
}

// Four fixed header bytes, then the status word least significant byte first: 0x12345678 becomes
// 78 56 34 12.
Bytes SerialAnswer(uint32_t status) {
  Bytes b = {0x56, 0x78, 0x78, 0x56};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(status >> (8 * i)));
  return b;
}

// Records every packet and hands out scripted answers, one per readData call that waits
// (timeoutMs > 0); polls during a transfer get the `duringTransfer` bytes, if any.
class ScriptedTransport : public SDPLoader_Interface {
 public:
  // The test owns the log, so it stays readable after the loader takes ownership of the transport.
  std::vector<Bytes>* sent;
  std::deque<Bytes> answers;
  Bytes duringTransfer;
  bool initResult = true;
  // Compared with the number of packets already logged, so 3 fails the fourth write; the failed
  // packet is not logged.
  int failWriteAt = -1;  // index of the packet whose write fails

  explicit ScriptedTransport(std::vector<Bytes>* log) : sent(log) {}
  bool init() override { return initResult; }
  ssize_t writeData(const Bytes& packet) override {
    if (int(sent->size()) == failWriteAt) return -1;
    sent->push_back(packet);
    return ssize_t(packet.size());
  }
  // A zero timeout is a poll: it returns duringTransfer each time without using it up. A waiting
  // read takes the next scripted answer, and an empty queue reads as zero bytes.
  ssize_t readData(Bytes& out, unsigned timeoutMs) override {
    if (timeoutMs == 0) {
      out.insert(out.end(), duringTransfer.begin(), duringTransfer.end());
      return ssize_t(duringTransfer.size());
    }
    if (answers.empty()) return 0;
    Bytes a = answers.front();
    answers.pop_front();
    out.insert(out.end(), a.begin(), a.end());
    return ssize_t(a.size());
  }
  // ORs the parsed word into value instead of assigning it, and leaves value untouched when
  // parsing fails.
  bool getDataFromBuffer(const Bytes& in, unsigned offset, unsigned& value) override {
    uint32_t w = 0;
    if (!sdp::serialStatusWord(in, offset, w)) return false;
    value |= w;
    return true;
  }
};

// A 17-byte packet made of the given leading bytes followed by zeros.
Bytes Command(std::initializer_list<uint8_t> head) {
  Bytes b(head);
  b.resize(17, 0);
  return b;
}

// The two answers serve the probe and the final status. The command carries the address 0x20000000
// big-endian in bytes 3 to 6 and the count 2500 = 0x09C4 big-endian in bytes 8 to 11. Data packets
// begin with byte 2 and carry 1024 + 1024 + 452 = 2500 image bytes.
TEST(SdpLoaderPackets, WriteFileSplitsTheImageIntoReportsOfAtMost1024Bytes) {
  std::vector<Bytes> sent;
  auto owned = std::make_unique<ScriptedTransport>(&sent);
  ScriptedTransport* t = owned.get();
  t->answers = {SerialAnswer(0xF0F0F0F0), SerialAnswer(sdp::kStatusWriteComplete)};
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(std::move(owned)));
  ASSERT_EQ(loader.init(), 0);
  const Bytes image = Image(2500);
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);

  // The five packets are the probe, the command and three data packets.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], Command({1, 0x05, 0x05}));
  EXPECT_EQ(sent[1], Command({1, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}));
  Bytes joined;
  const size_t sizes[] = {1024, 1024, 452};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sent[2 + i][0], 2);
    EXPECT_EQ(sent[2 + i].size(), sizes[i] + 1);
    joined.insert(joined.end(), sent[2 + i].begin() + 1, sent[2 + i].end());
  }
  EXPECT_EQ(joined, image);
}

// The fingerprint is read without init, but the probe still goes first. It reads two registers;
// the first answer becomes the low 32 bits and the second the high ones. The jump command then
// carries 0x20000400 in bytes 3 to 6 and waits for no answer.
TEST(SdpLoaderPackets, JumpAndReadRegisterCommands) {
  std::vector<Bytes> sent;
  auto owned = std::make_unique<ScriptedTransport>(&sent);
  ScriptedTransport* t = owned.get();
  t->answers = {SerialAnswer(0xF0F0F0F0), SerialAnswer(0x89ABCDEF), SerialAnswer(0x01234567)};
  SDPLoader loader;
  loader.setLoader(std::move(owned));
  uint64_t id = 0;
  EXPECT_EQ(loader.getFingerprint(id), 0);
  EXPECT_EQ(id, 0x0123456789ABCDEFull);
  loader.startLoader(0x20000400);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], Command({1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4}));
  EXPECT_EQ(sent[2], Command({1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x20, 0x20, 0, 0, 0, 4}));
  EXPECT_EQ(sent[3], Command({1, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}));
}

// An empty image sends only the probe and the command, yet still waits for the final status.
TEST(SdpLoaderPackets, EmptyImageSendsTheCommandAloneAndAwaitsTheStatus) {
  std::vector<Bytes> sent;
  auto owned = std::make_unique<ScriptedTransport>(&sent);
  ScriptedTransport* t = owned.get();
  t->answers = {SerialAnswer(0), SerialAnswer(sdp::kStatusWriteComplete)};
  SDPLoader loader;
  loader.setLoader(std::move(owned));
  EXPECT_EQ(loader.writeLoader({}, 0x20000000), 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][11], 0);  // count 0
}

// Result 2 comes when five probes get no acceptable answer; a bare four-byte word is not one.
// Result 3 comes when a poll finds an answer during the transfer, here before the first data
// packet. Result 4 comes when the final status is missing or is not write-complete after all three
// data packets. Result 5 comes when a data write fails.
TEST(SdpLoaderResults, EachFailureHasItsCode) {
  struct Case {
    const char* name;
    std::deque<Bytes> answers;
    Bytes duringTransfer;
    int failWriteAt;
    int expected;
    size_t packetsSent;
  };
  const std::vector<Case> cases = {
      {"silent on five probes", {}, {}, -1, 2, 5},
      {"lone HAB word is no answer", {Bytes{1, 2, 3, 4}}, {}, -1, 2, 5},
      {"answer during the transfer", {SerialAnswer(0)}, SerialAnswer(0x33CC33CC), -1, 3, 2},
      {"final status not completed", {SerialAnswer(0), SerialAnswer(0x12345678)}, {}, -1, 4, 5},
      {"no final status", {SerialAnswer(0)}, {}, -1, 4, 5},
      {"data packet not sent", {SerialAnswer(0)}, {}, 3, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> sent;
    auto owned = std::make_unique<ScriptedTransport>(&sent);
    ScriptedTransport* t = owned.get();
    t->answers = c.answers;
    t->duringTransfer = c.duringTransfer;
    t->failWriteAt = c.failWriteAt;
    SDPLoader loader;
    loader.setLoader(std::move(owned));
    EXPECT_EQ(loader.writeLoader(Image(2500), 0x20000000), c.expected);
    EXPECT_EQ(sent.size(), c.packetsSent);
  }
}

// Without a transport, init gives 1 and setLoader(nullptr) is refused. A second transport is
// refused and the first is kept. A failing transport init gives 6, which is also what a serial
// loader on /dev/null gives.
TEST(SdpLoaderResults, TransportOwnershipAndInit) {
  SDPLoader empty;
  EXPECT_EQ(empty.init(), 1);
  EXPECT_FALSE(empty.setLoader(nullptr));

  std::vector<Bytes> sent;
  SDPLoader loader;
  auto first = std::make_unique<ScriptedTransport>(&sent);
  first->initResult = false;
  ASSERT_TRUE(loader.setLoader(std::move(first)));
  auto second = std::make_unique<ScriptedTransport>(&sent);
  second->initResult = true;
  EXPECT_FALSE(loader.setLoader(std::move(second)));
  EXPECT_EQ(loader.init(), 6) << "the first transport stays";

  SDPLoader notATerminal;
  notATerminal.setLoader(std::make_unique<Serial_SDPLoader>("/dev/null", 0));
  EXPECT_EQ(notATerminal.init(), 6);
}

// An HID answer must be exactly 70 bytes with its status word at bytes 6 to 9. A serial answer
// needs eight bytes from the offset, and longer input is accepted. Both refuse an offset of 16
// however much input follows. Lines without their own checks are the cases that show these rules.
TEST(SdpReplyParsing, StatusWordsOfHidAndSerialAnswers) {
  Bytes hid(70, 0);
  hid[0] = 3;
  hid[5] = 4;
  hid[6] = 0x88; hid[7] = 0x88; hid[8] = 0x88; hid[9] = 0x88;
  Bytes serial = SerialAnswer(0x12345678);
  struct Case {
    const char* name;
    bool isHid;
    Bytes in;
    unsigned offset;
    bool ok;
    uint32_t value;
  };
  const std::vector<Case> cases = {
      {"hid answer", true, hid, 0, true, 0x88888888},
      {"hid lone HAB report", true, Bytes(hid.begin(), hid.begin() + 5), 0, false, 0},
      {"hid 71 bytes", true, [&] { Bytes b = hid; b.push_back(0); return b; }(), 0, false, 0},
      {"hid offset 16", true, hid, 16, false, 0},
      {"hid offset 15", true, hid, 15, true, 0},
      {"serial answer", false, serial, 0, true, 0x12345678},
      {"serial 7 bytes", false, Bytes(serial.begin(), serial.begin() + 7), 0, false, 0},
      {"serial longer answer", false, [&] { Bytes b = serial; b.resize(12, 0xAA); return b; }(), 0, true, 0x12345678},
      {"serial offset needs more bytes", false, serial, 1, false, 0},
      {"serial offset 16", false, Bytes(200, 0), 16, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t v = 0;
    EXPECT_EQ(c.isHid ? sdp::hidStatusWord(c.in, c.offset, v) : sdp::serialStatusWord(c.in, c.offset, v), c.ok);
    EXPECT_EQ(v, c.value);
  }
  const uint8_t hab[65] = {3, 1, 2, 3, 4, 9, 9};
  const uint8_t status[65] = {4};
  // A report that starts with 3 takes five bytes, or fewer if fewer are given; one that starts
  // with 4 takes all 65.
  EXPECT_EQ(sdp::hidReportTake(hab, 65), 5u);
  EXPECT_EQ(sdp::hidReportTake(hab, 3), 3u);
  EXPECT_EQ(sdp::hidReportTake(status, 65), 65u);
}

// Whole loads over the serial line into the simulated ROM.
int LoadOverSerial(sdpsim::SdpSim& sim, const Bytes& image, uint32_t address) {
  const std::string pty = sim.ptyName();
  SDPLoader loader;
  loader.setLoader(std::make_unique<Serial_SDPLoader>(pty.c_str(), 0));
  if (loader.init() != 0) return -1;
  return loader.writeLoader(image, address);
}

TEST(SdpSerialLoad, ImageLandsInRamUnpaddedAndTheLoaderStarts) {
  sdpsim::SdpSim sim;
  ASSERT_EQ(sim.start({true, false}), qErrNone);
  const std::string pty = sim.ptyName();
  const Bytes image = Image(2500);
  SDPLoader loader;
  loader.setLoader(std::make_unique<Serial_SDPLoader>(pty.c_str(), 0));
  ASSERT_EQ(loader.init(), 0);
  ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
  // The image must sit in simulated memory at the load address byte for byte.
  EXPECT_EQ(sim.memory(0x20000000, 2500), image);
  EXPECT_EQ(sim.counters().serialBytesIn, 16u + 16u + 2500u);  // probe, command, data: nothing padded
  uint64_t id = 0;
  EXPECT_EQ(loader.getFingerprint(id), 0);
  // The fingerprint must equal the simulator's default unique id.
  EXPECT_EQ(id, sdpsim::SdpConfig{}.uniqueId);
  loader.startLoader(0x20000000);
  // Polls the counters until the predicate holds or the wait runs out.
  EXPECT_TRUE(sim.waitFor([](const sdpsim::SdpCounters& c) { return c.rom.jumps == 1; }, 2000));
  EXPECT_EQ(sim.counters().jumpAddress, 0x20000000u);
}

TEST(SdpSerialLoad, RomFaultsGiveTheirCodes) {
  struct Case {
    const char* name;
    sdpsim::SdpFaults faults;
    size_t size;
    int expected;
  };
  sdpsim::SdpFaults silent, during, refused;
  silent.silent = true;
  during.answerDuringData = true;
  refused.failCompletion = true;
  const std::vector<Case> cases = {
      {"silent ROM", silent, 100, 2},
      // Larger than the pseudo-terminal holds, so the answer comes while data is still going out.
      {"answer during the transfer", during, 256 * 1024, 3},
      {"refused completion", refused, 3000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh simulator, so faults do not carry over.
    sdpsim::SdpSim sim;
    ASSERT_EQ(sim.start({true, false}), qErrNone);
    sim.setFaults(c.faults);
    EXPECT_EQ(LoadOverSerial(sim, Image(c.size), 0x20200000), c.expected);
  }
}

TEST(SdpSerialLoad, AWriteThatNothingAcceptsGivesUp) {
  sdpsim::SdpSim sim;
  ASSERT_EQ(sim.start({true, false}), qErrNone);
  // The probe is answered; once the command is in, the ROM takes no more bytes and the line fills.
  sdpsim::SdpFaults f;
  f.stopReadingAtWriteFile = true;
  sim.setFaults(f);
  // An image just under 512 KiB cannot drain into a line nothing reads, and the write failure
  // gives result 5.
  EXPECT_EQ(LoadOverSerial(sim, Image(512 * 1024 - 64), 0x20200000), 5);
}

}  // namespace

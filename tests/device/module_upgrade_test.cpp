// The module simulator's upgrade command, packet by packet through the link engine over TCP:
// loader mode, loader blocks, the restart when the loader starts, firmware pieces written into
// the flash model, the reboot into the new firmware, the UEI bytes transfer, and the faults.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "corvantis/qLink.h"
#include "corvantis/qPacket.h"
#include "device/common/qTime.h"
#include "corvantis/qUEI.h"
#include "sim/module/ModuleSim.h"
#include "sim/module/UpgradeEntity.h"
#include "support/device/LinkUei.h"
#include "support/device/WaitUntil.h"

using modsim::ModuleConfig;
using modsim::ModuleSim;
using modsim::UpgradeFaults;
using modsim::UpgradeRecord;
using Bytes = std::vector<uint8_t>;

namespace {

// The serial is used twice: once in the simulator's config and once to open the TCP link. The same
// text appears inside the firmware image's info record.
constexpr uint32_t kSerial = 0x5A9E0001;
constexpr uint8_t kAddress = 2;
// Every upgrade request and every matched reply starts with this command byte. Its second byte
// selects the step: 0 INIT, 1 DATA, 2 LOAD, 3 PREPARE, 4 SUM, 5 WRITE, 6 REBOOT.
constexpr uint8_t kUpgrade = 0x5F;
// PREPARE, SUM and WRITE all answer with this sub-code, so their status byte is always at index 2.
constexpr uint8_t kStatusReply = 7;
// INIT reports this address in bytes 2..5 of its reply, and the firmware blocks are prepared and
// written here.
constexpr uint32_t kBase = 0x00010000;

// This is declared ahead of its definition because Rig::writeFirmwareAndReboot builds an image
// with it.
Bytes sFirmware(size_t size);

struct Match {
  uint8_t sub;
};

// This is the predicate for qLink_AwaitFirst. It returns 1 only for a packet from kAddress with at
// least two data bytes, kUpgrade first and the awaited sub-code second. All other packets are left
// for later waits.
uint8_t sMatchUpgrade(const qPacket* p, const void* ref) {
  const auto* m = static_cast<const Match*>(ref);
  return p->address == kAddress && p->dataSize >= 2 && p->data[0] == kUpgrade && p->data[1] == m->sub ? 1 : 0;
}

// Splits the address big-endian, so 0x00010000 becomes {0, 1, 0, 0}.
Bytes sAddress(uint32_t a) { return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}; }

// Adds up to n bytes starting at from, stopping at the end of b, in a 32-bit sum that wraps. With
// the SIZE_MAX default it takes the whole rest of the vector, so {1..10} gives 55.
uint32_t sSum(const Bytes& b, size_t from = 0, size_t n = SIZE_MAX) {
  uint32_t s = 0;
  for (size_t i = from; i < b.size() && i - from < n; ++i) s += b[i];
  return s;
}

class Rig {
 public:
  // Starts the simulator with only TCP enabled, then connects. Failures are recorded with EXPECT,
  // so construction still finishes.
  Rig() : sim_(config()) {
    modsim::Transports t;
    t.tcp = true;
    EXPECT_EQ(sim_.start(t), qErrNone);
    EXPECT_TRUE(connect());
  }
  ~Rig() { qLink_Destroy(&link_); }

  static ModuleConfig config() {
    ModuleConfig c;
    c.serialNumber = kSerial;
    // Build 1000 is the old firmware that the keep-old-firmware case expects back after the
    // reboot.
    c.build = 1000;
    return c;
  }

  bool connect() {
    // Drops any previous link first, since each restart leaves a dead one behind. link_ starts at
    // 0. waitUntil then retries until the simulator accepts a new link.
    qLink_Destroy(&link_);
    return testsupport::waitUntil(
        [&] { return (link_ = qLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim_.tcpPort())) != 0; });
  }

  void put(const Bytes& data) {
    // The length is cast to uint8_t, so callers keep payloads small. The packet is destroyed after
    // it has been queued.
    qPacket* p = qPacket_CreateWithData(kAddress, uint8_t(data.size()), data.data());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qLink_PutPacket(link_, p), qErrNone);
    qPacket_Destroy(&p);
  }
  // The reply whose second byte is replySub, or nothing within timeoutMs.
  Bytes await(uint8_t replySub, uint32_t timeoutMs = 1000) {
    Match m{replySub};
    qPacket* r = qLink_AwaitFirst(link_, sMatchUpgrade, &m, timeoutMs);
    // An empty result means nothing matched in time. The tests check .empty() to detect a module
    // that stays silent.
    if (r == nullptr) return {};
    Bytes out(r->data, r->data + r->dataSize);
    qPacket_Destroy(&r);
    return out;
  }
  Bytes ask(Bytes data, uint8_t replySub, uint32_t timeoutMs = 1000) {
    // Prepends the command byte, so ask({4}, ...) sends {0x5F, 4}.
    data.insert(data.begin(), kUpgrade);
    put(data);
    return await(replySub, timeoutMs);
  }
  // PREPARE of a block at address; the reply's status and block size.
  Bytes prepare(uint32_t address, uint8_t flags = 0) {
    // The request is {3, flags, address high..low}. In a five-byte reply, bytes 3..4 give the
    // block size, for example {0, 1, 0} means status 0 and a block of 0x0100 = 256 bytes.
    Bytes req{3, flags};
    Bytes a = sAddress(address);
    req.insert(req.end(), a.begin(), a.end());
    return ask(req, kStatusReply);
  }
  // DATA packets of at most 26 bytes; false when one is not accepted in full.
  bool data(const Bytes& bytes, size_t from, size_t n) {
    // Splits the range into chunks of at most 26 bytes, so 60 bytes go as 26 + 26 + 8 in three
    // packets. Byte 2 of each reply is the count the module took. The first short count stops the
    // loop and leaves the rest unsent.
    for (size_t off = from; off < from + n;) {
      size_t k = std::min<size_t>(26, from + n - off);
      Bytes req{1};
      req.insert(req.end(), bytes.begin() + off, bytes.begin() + off + k);
      Bytes r = ask(req, 1);
      if (r.size() != 3 || r[2] != k) return false;
      off += k;
    }
    return true;
  }
  uint32_t sum() {
    Bytes r = ask({4}, kStatusReply);
    EXPECT_EQ(r.size(), 7u);
    // The size guard keeps a short reply from being read past its end. The reply is kUpgrade, 7,
    // status, then a four-byte big-endian sum; anything else gives 0.
    EXPECT_EQ(r.size() > 2 ? r[2] : 0xFF, 0);
    return r.size() == 7 ? uint32_t(r[3]) << 24 | uint32_t(r[4]) << 16 | uint32_t(r[5]) << 8 | r[6] : 0;
  }
  uint8_t write(uint16_t count) {
    Bytes r = ask({5, uint8_t(count >> 8), uint8_t(count)}, kStatusReply);
    // Returns the WRITE status, or 0xFF when no reply came. The tests see 0 after a written block
    // and 3 before the loader runs.
    return r.size() >= 3 ? r[2] : 0xFF;
  }
  // Writes a 300-byte firmware image as two blocks (256 + 44 bytes) and sends the reboot.
  void writeFirmwareAndReboot() {
    // 300 bytes go as one 256-byte block and one 44-byte block under a single PREPARE. REBOOT gets
    // no reply, so it is sent with put. ASSERTs here only leave this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const Bytes image = sFirmware(300);
    ASSERT_EQ(prepare(kBase).size(), 5u);
    ASSERT_TRUE(data(image, 0, 256));
    EXPECT_EQ(write(256), 0);
    ASSERT_TRUE(data(image, 256, 44));
    EXPECT_EQ(write(44), 0);
    put({kUpgrade, 6});
  }
  bool linkDrops() {
    return testsupport::waitUntil([&] { return qLink_GetStatus(link_) != LINK_RUNNING; });
  }
  void faults(const std::function<void(UpgradeFaults&)>& set) {
    // Faults are set on the core's upgrade entity through withCore. They must be set before the
    // commands that should meet them.
    sim_.withCore([&](modsim::ModuleCore& c) { set(modsim::upgradeOf(c).faults); });
  }
  UpgradeRecord record() {
    UpgradeRecord r;
    // The record is copied out inside withCore, so the tests read a snapshot rather than live
    // state.
    sim_.withCore([&](modsim::ModuleCore& c) { r = modsim::upgradeOf(c).record; });
    return r;
  }
  ModuleSim& sim() { return sim_; }
  uint32_t link() const { return link_; }

 private:
  ModuleSim sim_;
  // The destructor body destroys this link before sim_ itself is destroyed.
  uint32_t link_ = 0;
};

// A firmware image that names build 1350, version 2.11.4 in its info record.
Bytes sFirmware(size_t size) {
  Bytes image(size);
  // Fills the image with a pattern, for example byte 2 is 17. The info record at offset 100
  // carries the build and version that the tests expect after the reboot.
  for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 7 + 3);
  Bytes info = modsim::imageInfoRecord("1350", "2.11.4", "5A9E0001", "CV-Relay4");
  std::copy(info.begin(), info.end(), image.begin() + 100);
  return image;
}

TEST(ModuleUpgrade, LoaderThenFirmwareInPiecesThenRebootIntoTheImagesBuild) {
  Rig rig;
  Bytes init = rig.ask({0}, 0);
  // The INIT reply has six bytes: the header plus the four-byte kBase address.
  ASSERT_EQ(init.size(), 6u);
  EXPECT_EQ(Bytes(init.begin() + 2, init.end()), sAddress(kBase));

  // The loader: one block in DATA packets with a sum, no writes.
  Bytes loader(60, 0xA5);
  Bytes bs = rig.prepare(0x20000000);
  // Status 0 and a block size of 256.
  ASSERT_EQ(bs, (Bytes{kUpgrade, kStatusReply, 0, 1, 0}));
  ASSERT_TRUE(rig.data(loader, 0, loader.size()));
  EXPECT_EQ(rig.sum(), sSum(loader));
  EXPECT_EQ(rig.write(60), 3) << "no write before the loader runs";

  // LOAD is answered, then the module restarts into its loader and the link drops.
  EXPECT_EQ(rig.ask({2}, 2), (Bytes{kUpgrade, 2}));
  EXPECT_TRUE(rig.linkDrops());
  ASSERT_TRUE(rig.connect());

  // 600 bytes go as pieces of 256, 256 and 88, each with DATA, then SUM, then WRITE. That gives
  // the writeSizes checked below.
  const Bytes image = sFirmware(600);
  ASSERT_EQ(rig.prepare(kBase).size(), 5u);
  for (size_t off = 0; off < image.size(); off += 256) {
    size_t n = std::min<size_t>(256, image.size() - off);
    ASSERT_TRUE(rig.data(image, off, n));
    EXPECT_EQ(rig.sum(), sSum(image, off, n));
    EXPECT_EQ(rig.write(uint16_t(n)), 0);
  }
  UpgradeRecord r = rig.record();
  EXPECT_EQ(r.loaderBytes, 60u);
  // 60 loader bytes in chunks of 26 + 26 + 8 make three DATA packets.
  EXPECT_EQ(r.loaderDataPackets, 3u);
  EXPECT_EQ(r.writeSizes, (std::vector<uint32_t>{256, 256, 88}));
  EXPECT_EQ(r.read(kBase, image.size()), image);
  // Bytes past the image read as 0xFF, so the flash model's erased bytes are left as they were.
  EXPECT_EQ(r.read(kBase + 600, 2), (Bytes{0xFF, 0xFF}));

  // REBOOT: no reply, the link drops, the module comes back with the image's build and version.
  rig.put({kUpgrade, 6});
  EXPECT_TRUE(rig.linkDrops());
  ASSERT_TRUE(rig.connect());
  uint32_t build = 0, version = 0;
  ASSERT_TRUE(testsupport::linkGetSystemInt(rig.link(), kAddress, 43, &build, 1000));
  ASSERT_TRUE(testsupport::linkGetSystemInt(rig.link(), kAddress, 7, &version, 1000));
  EXPECT_EQ(build, 1350u);
  EXPECT_EQ(version, modsim::packVersion(2, 11, 4));
  EXPECT_FALSE(rig.record().loaderMode);
  // Two restarts: one when the loader started and one at the reboot.
  EXPECT_EQ(rig.sim().counters().restarts, 2u);
}

TEST(ModuleUpgrade, UeiBytesTransferFillsTheBlockInOneExchange) {
  Rig rig;
  ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
  ASSERT_EQ(rig.prepare(0x20000000).size(), 5u);
  Bytes block(100);
  // Byte values wrap past 255 from i = 56.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(200 + i);
  uei set{};
  set.module = kAddress;
  set.command = kUpgrade;
  // With option 0x80|10 the module answers with sub-code 0xC0|10 and status 0 once all the packets
  // have arrived.
  set.option = 0x80 | 10;
  set.specifier = 0x20;
  set.type = ueiTypeBytes;
  set.value.bytes.data = block.data();
  set.value.bytes.length = block.size();
  for (uint32_t n = 0; n < qUEI_GetBytesPacketCount(block.size()); ++n) {
    qPacket* p = qUEI_CreateBytesPacket(&set, n);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(qLink_PutPacket(rig.link(), p), qErrNone);
    qPacket_Destroy(&p);
  }
  EXPECT_EQ(rig.await(0xC0 | 10), (Bytes{kUpgrade, 0xC0 | 10, 0}));
  EXPECT_EQ(rig.sum(), sSum(block));
  UpgradeRecord r = rig.record();
  EXPECT_EQ(r.ueiTransfers, 1u);
  // The whole block came as one UEI transfer, so no DATA packet was counted.
  EXPECT_EQ(r.dataPackets, 0u);
}

TEST(ModuleUpgrade, RefusesStepsOutOfOrder) {
  Rig rig;
  EXPECT_EQ(rig.prepare(kBase), (Bytes{kUpgrade, kStatusReply, 1, 0, 0})) << "PREPARE before INIT";
  // DATA before INIT is answered with an accepted count of 0.
  EXPECT_EQ(rig.ask({1, 9, 9}, 1), (Bytes{kUpgrade, 1, 0})) << "DATA before INIT";
  EXPECT_EQ(rig.write(4), 3) << "WRITE before the loader runs";
  // A block size of 0 appears in the PREPARE reply after INIT, with status 0.
  rig.faults([](UpgradeFaults& f) { f.blockSize = 0; });
  ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
  EXPECT_EQ(rig.prepare(kBase), (Bytes{kUpgrade, kStatusReply, 0, 0, 0})) << "the block size the test asked for";
}

TEST(ModuleUpgrade, Faults) {
  const Bytes ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  {
    SCOPED_TRACE("a wrong sum once");
    Rig rig;
    rig.faults([](UpgradeFaults& f) { f.wrongSums = 1; });
    ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
    ASSERT_TRUE(rig.data(ten, 0, 10));
    // Only the first SUM is wrong. After the same ten bytes are sent again, the next SUM matches.
    EXPECT_NE(rig.sum(), sSum(ten));
    ASSERT_TRUE(rig.data(ten, 0, 10));
    EXPECT_EQ(rig.sum(), sSum(ten));
  }
  {
    SCOPED_TRACE("wrong DATA counts: the bytes are not taken");
    Rig rig;
    rig.faults([](UpgradeFaults& f) { f.wrongDataCounts = 2; });
    ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
    Bytes req{1};
    req.insert(req.end(), ten.begin(), ten.end());
    // The first two DATA replies report 9 of the 10 bytes and the bytes are dropped. The third is
    // accepted, so the sum covers one copy and dataRefused is 2.
    EXPECT_EQ(rig.ask(req, 1), (Bytes{kUpgrade, 1, 9}));
    EXPECT_EQ(rig.ask(req, 1), (Bytes{kUpgrade, 1, 9}));
    EXPECT_EQ(rig.ask(req, 1), (Bytes{kUpgrade, 1, 10}));
    EXPECT_EQ(rig.sum(), sSum(ten));
    EXPECT_EQ(rig.record().dataRefused, 2u);
  }
  {
    SCOPED_TRACE("silence on the second DATA");
    Rig rig;
    rig.faults([](UpgradeFaults& f) { f.silentOnData = 2; });
    ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
    EXPECT_EQ(rig.ask({1, 7}, 1).size(), 3u);
    // The second DATA goes unanswered. The short 300 ms timeout keeps this case quick, and the
    // third DATA is answered again.
    EXPECT_TRUE(rig.ask({1, 7}, 1, 300).empty());
    EXPECT_EQ(rig.ask({1, 7}, 1).size(), 3u);
  }
  {
    SCOPED_TRACE("restart on LOAD: answered only once the host syncs again");
    Rig rig;
    rig.faults([](UpgradeFaults& f) { f.restartOnLoad = true; });
    ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
    // LOAD is not answered before the link drops. It is answered only after reconnecting and
    // sending an empty packet to address 0xAD.
    EXPECT_TRUE(rig.ask({2}, 2, 300).empty());
    EXPECT_TRUE(rig.linkDrops());
    ASSERT_TRUE(rig.connect());
    const uint8_t none = 0;
    qPacket* sync = qPacket_CreateWithData(0xAD, 0, &none);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(qLink_PutPacket(rig.link(), sync), qErrNone);
    qPacket_Destroy(&sync);
    EXPECT_EQ(rig.await(2), (Bytes{kUpgrade, 2}));
    EXPECT_TRUE(rig.record().loaderRunning);
  }
  {
    SCOPED_TRACE("a module that keeps its link at reboot");
    Rig rig;
    rig.faults([](UpgradeFaults& f) { f.keepLinkAtReboot = true; });
    ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
    EXPECT_EQ(rig.ask({2}, 2), (Bytes{kUpgrade, 2}));
    EXPECT_TRUE(rig.linkDrops());
    ASSERT_TRUE(rig.connect());
    ASSERT_NO_FATAL_FAILURE(rig.writeFirmwareAndReboot());
    uint32_t build = 0;
    // The link never drops, so nothing marks the end of the reboot. The build is polled until it
    // reads 1350.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::linkGetSystemInt(rig.link(), kAddress, 43, &build, 200) && build == 1350; }));
    EXPECT_EQ(build, 1350u);
    EXPECT_EQ(qLink_GetStatus(rig.link()), uint32_t(LINK_RUNNING));
    EXPECT_EQ(rig.sim().counters().restarts, 1u) << "only the loader start restarted it";
  }
}

// A running loader reports itself (no firmware version or build, feature bit 30) on every new
// connection until the reboot; with keep-old-firmware the reboot brings back the old firmware.
TEST(ModuleUpgrade, LoaderReportsItselfUntilTheRebootKeepsOrChangesTheFirmware) {
  // Each mode gets a fresh Rig. After the reboot, keep-old reports the configured build 1000 and
  // the other mode reports the image's 1350.
  for (bool keepOld : {false, true}) {
    SCOPED_TRACE(keepOld ? "keep-old-firmware" : "new firmware");
    Rig rig;
    rig.faults([&](UpgradeFaults& f) { f.keepOldFirmware = keepOld; });
    auto system = [&](uint8_t option) {
      // Starts at all ones, so a failed read cannot pass as a 0 reading.
      uint32_t v = 0xFFFFFFFF;
      EXPECT_TRUE(testsupport::linkGetSystemInt(rig.link(), kAddress, option, &v, 1000));
      return v;
    };
    EXPECT_EQ(system(45) & 0x40000000u, 0u) << "running firmware";
    ASSERT_EQ(rig.ask({0}, 0).size(), 6u);
    EXPECT_EQ(rig.ask({2}, 2), (Bytes{kUpgrade, 2}));
    EXPECT_TRUE(rig.linkDrops());
    // The check is repeated over two connections to show the loader reports itself on every new
    // connection.
    for (int connection = 0; connection < 2; ++connection) {
      ASSERT_TRUE(rig.connect());
      EXPECT_EQ(system(45) & 0x40000000u, 0x40000000u);
      EXPECT_EQ(system(43), 0u);
      EXPECT_EQ(system(7), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(rig.writeFirmwareAndReboot());
    EXPECT_TRUE(rig.linkDrops());
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(system(45) & 0x40000000u, 0u);
    EXPECT_EQ(system(43), keepOld ? 1000u : 1350u);
  }
}

}  // namespace


// Store slots, factory data, entity store operations and the packet log file through a Link,
// against the module simulator over TCP and serial.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "sim/module/FactoryData.h"
#include "sim/module/StoreSlots.h"
#include "support/device/ConnectedModule.h"
#include "support/device/FileText.h"
#include "support/device/Subprocess.h"
#include "support/device/WaitUntil.h"

using namespace Quorvan::Corvantis;
using modsim::ModuleConfig;
using testsupport::SimRig;
using testsupport::Via;

namespace {

constexpr uint32_t kSerial = 0x510F0001;

// Deterministic test bytes: byte i is seed + 3*i kept to 8 bits, so pattern(4, 1) gives 1, 4, 7,
// 10, and longer runs wrap past 255.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 3);
  return v;
}

// Runs fn on the simulator's handler for the given command inside withCore. The dynamic_cast
// yields null when that handler is not a Class, which fails the test, and fn is then not called;
// the outer ASSERT_TRUE fails if withCore itself returns false.
template <typename Class, typename Fn>
void onClass(SimRig& rig, uint8_t command, Fn fn) {
  ASSERT_TRUE(rig.sim().withCore([&](modsim::ModuleCore& core) {
    auto* c = dynamic_cast<Class*>(core.find(command));
    ASSERT_NE(c, nullptr);
    fn(*c);
  }));
}

// Every test of this fixture runs twice, once over TCP and once over serial, through the
// instantiation at the end of the file.
class Store : public testsupport::ConnectedModule<::testing::TestWithParam<Via>> {
 protected:
  // Each test starts with link, module and rig connected to a fresh simulator carrying kSerial.
  void SetUp() override {
    ModuleConfig c;
    c.serialNumber = kSerial;
    connect(GetParam(), c);
  }
  // Write requests (sub-command 7) the module received, as hex text.
  std::vector<std::string> slotWrites() {
    std::vector<std::string> out;
    // Each received packet is hex text of two digits and a space per byte, so offset 6 is the
    // third byte: this keeps packets whose third and fourth bytes are 04 and 07. The size check
    // makes sure a byte follows them.
    for (const std::string& s : rig->received())
      if (s.size() > 12 && s.compare(6, 6, "04 07 ") == 0) out.push_back(s);
    return out;
  }
};

}  // namespace

TEST_P(Store, SlotRoundTripAndSizes) {
  uint16_t capacity = 0, size = 0;
  // This slot's capacity of 32 is what makes the 60-byte load into it at the end of the test an
  // overrun.
  EXPECT_EQ(link->storeSlotCapacity(2, 1, 3, &capacity), qErrNone);
  EXPECT_EQ(capacity, 32);
  std::vector<uint8_t> data = pattern(60, 1);
  // Cleared so that slotWrites sees only the write requests of this load.
  rig->clearReceived();
  ASSERT_EQ(link->loadStoreSlot(2, 0, 1, data.data(), data.size()), qErrNone);
  // Chunks of 25, 25 and 10 bytes.
  std::vector<std::string> writes = slotWrites();
  ASSERT_EQ(writes.size(), 3u);
  // The length byte is the chunk plus three: a 25-byte chunk gives 0x1C (28) and the last 10-byte
  // chunk gives 0x0D (13).
  EXPECT_EQ(writes[0].substr(0, 5), "02 1C");
  EXPECT_EQ(writes[1].substr(0, 5), "02 1C");
  EXPECT_EQ(writes[2].substr(0, 5), "02 0D");
  EXPECT_EQ(link->storeSlotSize(2, 0, 1, &size), qErrNone);
  EXPECT_EQ(size, 60);

  // The buffer is larger than the slot and prefilled, so got must report the slot's 60 bytes, not
  // the capacity of 80.
  std::vector<uint8_t> back(80, 0xEE);
  size_t got = 0;
  ASSERT_EQ(link->unloadStoreSlot(2, 0, 1, back.data(), back.size(), &got), qErrNone);
  ASSERT_EQ(got, 60u);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 60), data);

  // A buffer smaller than the slot: its first bytes and qErrOverrun, nothing written past it.
  std::vector<uint8_t> small(16, 0xEE);
  EXPECT_EQ(link->unloadStoreSlot(2, 0, 1, small.data(), 10, &got), qErrOverrun);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 10), std::vector<uint8_t>(data.begin(), data.begin() + 10));
  EXPECT_EQ(small[10], 0xEE);

  // Slot index 5 lies outside the simulator's store.
  EXPECT_EQ(link->storeSlotSize(2, 5, 0, &size), qErrIndexRange);
  EXPECT_EQ(link->loadStoreSlot(2, 1, 3, data.data(), data.size()), qErrOverrun) << "more than the slot holds";
  // After the successful transfers and the refused load, the simulator holds no open slot handle,
  // so each of these paths closed what it opened.
  onClass<modsim::StoreSlots>(*rig, modsim::kCmdStoreSlots, [](modsim::StoreSlots& s) { EXPECT_EQ(s.openHandles(), 0u); });
}

TEST_P(Store, SlotFaultsCloseTheSlot) {
  std::vector<uint8_t> data = pattern(60, 9);
  onClass<modsim::StoreSlots>(*rig, modsim::kCmdStoreSlots, [](modsim::StoreSlots& s) {
    modsim::SlotFaults f;
    // With the fault set to 2, the transfer ends after the second write request and the load
    // reports qErrIO.
    f.badChecksumOnWrite = 2;
    s.setFaults(f);
  });
  rig->clearReceived();
  EXPECT_EQ(link->loadStoreSlot(2, 0, 2, data.data(), data.size()), qErrIO);
  EXPECT_EQ(slotWrites().size(), 2u) << "the transfer stops at the bad checksum";

  onClass<modsim::StoreSlots>(*rig, modsim::kCmdStoreSlots, [&](modsim::StoreSlots& s) {
    EXPECT_EQ(s.openHandles(), 0u);
    // The slot is filled directly in the simulator so that the read has data, and then the
    // empty-reply fault is armed for it.
    s.setSlot(0, 2, data);
    modsim::SlotFaults f;
    f.emptyReadReply = 2;
    s.setFaults(f);
  });
  std::vector<uint8_t> back(64);
  size_t got = 0;
  EXPECT_EQ(link->unloadStoreSlot(2, 0, 2, back.data(), back.size(), &got), qErrUnknown);
  // The failed read also leaves no handle open.
  onClass<modsim::StoreSlots>(*rig, modsim::kCmdStoreSlots, [](modsim::StoreSlots& s) { EXPECT_EQ(s.openHandles(), 0u); });
}

TEST_P(Store, FactoryData) {
  // The simulator's kind 1 record has 29 bytes: replies of 28 and 5 data bytes.
  std::vector<uint8_t> buffer(64, 0xEE);
  size_t size = 0;
  rig->clearReceived();
  ASSERT_EQ(link->getFactoryData(2, 1, buffer.data(), buffer.size(), &size), qErrNone);
  EXPECT_EQ(size, 29u);
  // Byte i of the kind 1 record is 0xC0 + i; both the first and the last byte are checked.
  EXPECT_EQ(buffer[0], 0xC0);
  EXPECT_EQ(buffer[28], 0xC0 + 28);
  std::vector<std::string> got = rig->received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], "02 02 5E 41");
  EXPECT_EQ(got[got.size() - 2], "02 02 5E 01");
  EXPECT_EQ(got.back(), "02 04 5E 20 00 1D");

  // Exactly as large as the buffer; one byte less is an overrun.
  EXPECT_EQ(link->getFactoryData(2, 1, buffer.data(), 29, &size), qErrNone);
  EXPECT_EQ(link->getFactoryData(2, 1, buffer.data(), 28, &size), qErrOverrun);
  // buffer[28] still holds the value from the first full get, so the call with capacity 28 wrote
  // nothing at that index.
  EXPECT_EQ(buffer[28], 0xC0 + 28) << "nothing beyond the capacity is written";

  std::vector<uint8_t> record = pattern(53, 0x40);
  ASSERT_EQ(link->setFactoryData(2, 3, record.data(), record.size()), qErrNone);
  onClass<modsim::FactoryData>(*rig, modsim::kCmdFactory, [&](modsim::FactoryData& f) {
    EXPECT_EQ(f.record(3), record);
    // Arms a failure of the module's close step for the next setFactoryData, which must then fail
    // and leave record 3 as it was.
    f.failNextClose();
  });
  // The module's check of the record fails: its code, and the record is not replaced.
  std::vector<uint8_t> other = pattern(10, 1);
  EXPECT_EQ(link->setFactoryData(2, 3, other.data(), other.size()), qErrIO);
  onClass<modsim::FactoryData>(*rig, modsim::kCmdFactory, [&](modsim::FactoryData& f) {
    EXPECT_EQ(f.record(3), record);
    // Armed again, so the following get of record 3 fails the same way.
    f.failNextClose();
  });
  EXPECT_EQ(link->getFactoryData(2, 3, buffer.data(), buffer.size(), &size), qErrIO);
}

TEST_P(Store, EntityStoreOperations) {
  SystemClass system;
  // The LED value 9 survives the change to 1 only through the save and load; the factory reset
  // then brings it back to 0.
  system.init(&module, 0);
  uint8_t led = 0;
  ASSERT_EQ(system.setLED(9), qErrNone);
  ASSERT_EQ(system.saveEntityToStore(), qErrNone);
  ASSERT_EQ(system.setLED(1), qErrNone);
  ASSERT_EQ(system.loadEntityFromStore(), qErrNone);
  EXPECT_EQ(system.getLED(&led), qErrNone);
  EXPECT_EQ(led, 9);
  ASSERT_EQ(system.resetEntityToFactoryDefaults(), qErrNone);
  EXPECT_EQ(system.getLED(&led), qErrNone);
  EXPECT_EQ(led, 0);
  // An entity on command 77 is refused by saveEntityToStore with qErrInvalidEntity.
  EntityClass missing;
  missing.init(&module, 77, 0);
  EXPECT_EQ(missing.saveEntityToStore(), qErrInvalidEntity);
}

TEST_P(Store, PacketLogLines) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/packets.log";
  // The log goes to a fresh temporary directory, which is removed at the end.
  ASSERT_EQ(module.enablePacketLog(path.c_str()), qErrNone);
  uint8_t echo[2] = {0xAB, 0x01};
  ASSERT_EQ(module.debug(echo, 2), qErrNone);
  std::string text;
  EXPECT_TRUE(testsupport::waitUntil([&] {  // the logger drains the log every few milliseconds
    text = ReadFile(path);
    return text.find("5 < 0x2 0x3 0x17 0xAB 0x1 \r\n") != std::string::npos;
  }));
  EXPECT_EQ(module.disablePacketLog(), qErrNone);
  // The START line holds an embedded NUL, so the needle is built with an explicit length of 12; a
  // plain literal would end at the NUL.
  EXPECT_NE(text.find(std::string("6 < START\0\r\n", 12)), std::string::npos) << text;
  EXPECT_NE(text.find("5 > 0x2 0x3 0x17 0xAB 0x1 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("5 < 0x2 0x3 0x17 0xAB 0x1 \r\n"), std::string::npos) << text;
  // Once the module is disconnected, enabling the log is refused with qErrConfiguration.
  module.disconnect();
  EXPECT_EQ(module.enablePacketLog(path.c_str()), qErrConfiguration);
  RemoveTree(dir);
}

// Runs each Store test over both transports, named by viaParamName.
INSTANTIATE_TEST_SUITE_P(Transports, Store, ::testing::Values(Via::Tcp, Via::Serial), testsupport::viaParamName);

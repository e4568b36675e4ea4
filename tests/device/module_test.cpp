// Module, EntityClass and SystemClass against the module simulator over TCP and over its
// packetized serial line, with sharing off (the Link holds the device link itself).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/Entity.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "corvantis/qTrace.h"
#include "sim/module/ModuleSim.h"
#include "sim/module/ScratchEntity.h"
#include "support/device/ConnectedModule.h"
#include "support/device/Subprocess.h"

using namespace Quorvan::Corvantis;
using modsim::ModuleConfig;
using modsim::ModuleSim;
using testsupport::SimRig;
using testsupport::Via;

namespace {

// The example program prints this number as "40F5849A".
constexpr uint32_t kSerial = 0x40F5849A;

// With sharing disabled the Link opens the device link itself; a shared link kind is then refused,
// as RefusedRequests shows.
qEtherConfig directOnly() {
  qEtherConfig c;
  c.enabled = false;
  return c;
}

// Address 2 by default; AutoNetworkingAdoptsTheModuleAddress places the simulator at 6.
ModuleConfig withSerial(uint8_t address = 2) {
  ModuleConfig c;
  c.serialNumber = kSerial;
  c.address = address;
  return c;
}

// Connects a module with sharing off.
void connect(Module& m, const SimRig& rig) {
  // The configuration must be set before connecting; after connecting, setConfig returns qErrMode.
  ASSERT_EQ(m.setConfig(directOnly()), qErrNone);
  ASSERT_EQ(m.connectFromSpec(rig.spec()), qErrNone);
  ASSERT_TRUE(m.isConnected());
}

class Scratch : public EntityClass {
 public:
  // Binds to the simulator's scratch command at index 0, which the bytes tests write to and read
  // from.
  explicit Scratch(Module* m) { init(m, modsim::kCmdScratch, 0); }
};

// A module connected over each transport in turn.
class OverEachTransport : public testsupport::ConnectedModule<::testing::TestWithParam<Via>> {
 protected:
  // Connects over the transport under test with sharing off; the tests use module and rig.
  void SetUp() override { connect(GetParam(), withSerial()); }
};

// The simulator alone over each transport, for programs that connect by themselves.
class ProgramOverEachTransport : public ::testing::TestWithParam<Via> {};

}  // namespace

TEST_P(OverEachTransport, ReadsAndWritesTheSystemEntity) {
  SystemClass system;
  ASSERT_EQ(system.init(&module, 0), qErrNone);

  uint32_t serial = 0, version = 0, build = 0;
  uint8_t model = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(system.getModel(&model), qErrNone);
  EXPECT_EQ(model, 12);
  EXPECT_EQ(system.getVersion(&version), qErrNone);
  EXPECT_EQ(version, 0x2F030201u);
  EXPECT_EQ(system.getBuild(&build), qErrNone);
  EXPECT_EQ(build, 1200u);

  int32_t temperature = 0;
  EXPECT_EQ(system.getMinimumTemperature(&temperature), qErrNone);
  EXPECT_EQ(temperature, 21000);

  uint8_t led = 0;
  EXPECT_EQ(system.setLED(5), qErrNone);
  EXPECT_EQ(system.getLED(&led), qErrNone);
  EXPECT_EQ(led, 5);
  // The module refuses the value: its error code comes back.
  EXPECT_EQ(system.setBootSlot(7), qErrRange);

  uint8_t name[64];
  size_t size = sizeof name;
  EXPECT_EQ(system.getName(name, &size), qErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), size), "Corvantis Module Simulator");
  uint32_t words[8];
  size_t count = 8;
  EXPECT_EQ(system.getInputPowerBehaviorConfig(words, &count), qErrNone);
  EXPECT_EQ(count, 4u);

  // After disconnecting, a get through the same SystemClass fails with qErrConnection.
  EXPECT_EQ(module.disconnect(), qErrNone);
  EXPECT_FALSE(module.isConnected());
  EXPECT_EQ(system.getModel(&model), qErrConnection);
}

TEST(ModuleSystemClass, GetOnTheWireAndErrorReply) {
  SimRig rig(Via::Tcp, withSerial());
  ASSERT_TRUE(rig.started());
  Module module(2, 0);
  connect(module, rig);
  SystemClass system;
  system.init(&module, 0);
  // Cleared so that the last received packet is the request of this get.
  rig.clearReceived();
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), qErrNone);
  std::vector<std::string> got = rig.received();
  ASSERT_FALSE(got.empty());
  // Laid out as in the bytes test's comment: address 2, length 3, command 3, option 0x49,
  // specifier 0x20.
  EXPECT_EQ(got.back(), "02 03 03 49 20");
  // An option the module lacks: an error reply with its code, not a value.
  EntityClass entity;
  entity.init(&module, 3, 0);
  uint32_t v = 0;
  EXPECT_EQ(entity.getUEI32(63, &v), qErrInvalidOption);
  uei u{};
  // The error reply is returned as a uei with the specifier's high bit set and the code in its
  // byte value.
  EXPECT_EQ(entity.getUEI(63, &u), qErrInvalidOption);
  EXPECT_TRUE(u.specifier & 0x80);
  EXPECT_EQ(u.value.byteValue, qErrInvalidOption);
}

TEST(ModuleSystemClass, AutoNetworkingAdoptsTheModuleAddress) {
  SimRig rig(Via::Tcp, withSerial(6));
  ASSERT_TRUE(rig.started());
  Module adopting(2, 0);
  connect(adopting, rig);
  // A Module made for address 2 takes on the simulator's address 6, and the module reports the
  // same address.
  EXPECT_EQ(adopting.getModuleAddress(), 6);
  SystemClass system;
  system.init(&adopting, 0);
  uint8_t reported = 0;
  EXPECT_EQ(system.getModule(&reported), qErrNone);
  EXPECT_EQ(reported, 6);
  adopting.disconnect();

  // With the extra false argument the Module keeps address 2, although the simulator sits at 6.
  Module fixed(2, false, 0);
  connect(fixed, rig);
  EXPECT_EQ(fixed.getModuleAddress(), 2);
}

TEST(ModuleSystemClass, ModuleQueries) {
  SimRig rig(Via::Serial, withSerial());
  ASSERT_TRUE(rig.started());
  Module module(2, 0);
  connect(module, rig);
  uint32_t build = 0;
  EXPECT_EQ(module.getBuild(&build), qErrNone);
  EXPECT_EQ(build, 1200u);
  // Specifier 0x40 is accepted, while 0xC0 and 0x01 are refused with qErrParam before the module's
  // answer counts.
  EXPECT_EQ(module.hasUEI(3, 9, 0, 0x40), qErrNone);
  EXPECT_EQ(module.hasUEI(3, 63, 0, 0x40), qErrInvalidOption);
  EXPECT_EQ(module.hasUEI(3, 9, 0, 0xC0), qErrParam);
  EXPECT_EQ(module.hasUEI(3, 9, 0, 0x01), qErrParam);
  // Preset to 9 so that the check shows the call overwrote it with 1.
  uint8_t count = 9;
  EXPECT_EQ(module.classQuantity(3, &count), qErrNone);
  EXPECT_EQ(count, 1);
  uint8_t echo[27];
  for (uint8_t i = 0; i < sizeof echo; ++i) echo[i] = uint8_t(0xE0 + i);
  // 27 bytes is the longest accepted echo; 28 is refused, the same limit sendPacket keeps in
  // RefusedRequests.
  EXPECT_EQ(module.debug(echo, 27), qErrNone);
  uint8_t tooLong[28] = {};
  EXPECT_EQ(module.debug(tooLong, 28), qErrParam);
}

TEST_P(OverEachTransport, BytesValuesInEverySize) {
  Scratch scratch(&module);
  // Sizes 0, 24, 50 and 1001 cover an empty value, one full chunk, several chunks and the longer
  // acknowledgement wait above 1000 bytes.
  for (size_t size : {size_t(0), size_t(24), size_t(50), size_t(1001)}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> value(size);
    for (size_t i = 0; i < size; ++i) value[i] = uint8_t(i * 7 + 1);
    rig->clearReceived();
    ASSERT_EQ(scratch.setUEIBytes(modsim::kScratchBytes, value.data(), size), qErrNone);
    // 50 bytes go out as chunks of 24, 24 and 2. The length byte counts command, option,
    // specifier, data and trailer: 3+24+1 = 28 (0x1C), and 3+2+1 = 6 for the last chunk. The 01 is
    // value[0].
    if (size == 50) {
      std::vector<std::string> got = rig->received();
      ASSERT_GE(got.size(), 3u);
      // address, length, command, option, specifier, chunk, trailer
      EXPECT_EQ(got[got.size() - 3].substr(0, 18), "02 1C 3C 81 20 01 ");
      EXPECT_EQ(got[got.size() - 3].substr(got[got.size() - 3].size() - 2), "80");
      EXPECT_EQ(got[got.size() - 2].substr(got[got.size() - 2].size() - 2), "81");
      EXPECT_EQ(got[got.size() - 1].substr(0, 5), "02 06");
      EXPECT_EQ(got[got.size() - 1].substr(got[got.size() - 1].size() - 2), "02");
    }
    // A value of exactly 24 bytes fits one packet, with trailer 00.
    if (size == 24) {
      std::vector<std::string> got = rig->received();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().substr(0, 5), "02 1C");
      EXPECT_EQ(got.back().substr(got.back().size() - 2), "00");
    }
    // The buffer is 8 bytes larger than the value, and received is preset to 99 so that the check
    // shows it is overwritten, with 0 for the empty value.
    std::vector<uint8_t> back(size + 8);
    size_t received = 99;
    ASSERT_EQ(scratch.getUEIBytes(modsim::kScratchBytes, back.data(), back.size(), &received), qErrNone);
    back.resize(received);
    EXPECT_EQ(back, value);
  }
}

TEST(ModuleSystemClass, UntrustedBytesRepliesEndWithAnError) {
  SimRig rig(Via::Tcp, withSerial());
  ASSERT_TRUE(rig.started());
  Module module(2, 0);
  connect(module, rig);
  Scratch scratch(&module);
  std::vector<uint8_t> value(48, 0x5A);
  ASSERT_EQ(scratch.setUEIBytes(modsim::kScratchBytes, value.data(), value.size()), qErrNone);

  struct Case {
    const char* what;
    uint8_t option;
    size_t capacity;
    qErr result;
    size_t received;
  };
  // Capacity 30 holds one 24-byte chunk but not a second. An endless run into 100 bytes stops
  // after 96 (4 chunks). Into 8000 bytes it stops at 128 chunks of 24, 3072 bytes, with qErrSize,
  // the same chunk limit that sendUEI enforces in RefusedRequests.
  const Case cases[] = {
      {"longer than the buffer", modsim::kScratchBytes, 30, qErrMemory, 24},
      {"sequence gap", modsim::kScratchGapRun, 100, qErrTimeout, 24},
      {"never ends, small buffer", modsim::kScratchEndlessRun, 100, qErrMemory, 96},
      {"never ends, large buffer", modsim::kScratchEndlessRun, 8000, qErrSize, 128 * 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sixteen guard bytes past the capacity, prefilled with 0xEE, must remain untouched after
    // every case.
    std::vector<uint8_t> buffer(c.capacity + 16, 0xEE);
    size_t received = 0;
    EXPECT_EQ(scratch.getUEIBytes(c.option, buffer.data(), c.capacity, &received), c.result);
    EXPECT_EQ(received, c.received);
    for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past capacity";
    // Each case drains its option before the next case asks for a value.
    scratch.drainUEI(c.option);
  }
}

TEST(ModuleSystemClass, RefusedRequests) {
  Link empty("empty");
  EXPECT_EQ(empty.getStatus(), 8u);
  EXPECT_EQ(empty.disconnect(), qErrNone);
  // A Link made without a specifier cannot connect.
  EXPECT_EQ(empty.connect(), qErrConfiguration);
  uei request{};
  request.module = 2;
  request.command = 3;
  request.option = 0x49;
  EXPECT_EQ(empty.sendUEI(request), qErrConnection);
  Module unconnected(2, 0);
  EXPECT_EQ(unconnected.connect(USB, 0), qErrParam);
  EntityClass unbound;
  uint32_t v = 0;
  // An EntityClass that was never given init refuses both gets and calls with qErrResource.
  EXPECT_EQ(unbound.getUEI32(9, &v), qErrResource);
  EXPECT_EQ(unbound.callUEI(10), qErrResource);

  SimRig rig(Via::Tcp, withSerial());
  ASSERT_TRUE(rig.started());
  Link link(rig.spec(), "test");
  ASSERT_EQ(link.setConfig(directOnly()), qErrNone);
  ASSERT_EQ(link.connect(), qErrNone);
  // A second connect, a configuration change and a new specifier are each refused while the link
  // is connected.
  EXPECT_EQ(link.connect(), qErrConnection);
  EXPECT_EQ(link.setConfig(qEtherConfig()), qErrMode);
  EXPECT_EQ(link.setLinkSpecifier(rig.spec()), qErrBusy);
  // Packets for modules 0 and 3, other than the connected address 2, are refused with qErrPacket.
  for (uint8_t module : {uint8_t(0), uint8_t(3)}) {
    request.module = module;
    EXPECT_EQ(link.sendUEI(request), qErrPacket);
    EXPECT_EQ(link.sendPacket(module, 73, 0, nullptr), qErrPacket);
  }
  uint8_t data[28] = {0xFF};
  EXPECT_EQ(link.sendPacket(2, 73, 28, data), qErrParam);
  EXPECT_EQ(link.sendPacket(2, 73, 27, data), qErrNone);
  // More chunks than a receiver can put together.
  std::vector<uint8_t> huge(128 * 24 + 1);
  request.module = 2;
  request.type = ueiTypeBytes;
  request.value.bytes.data = huge.data();
  request.value.bytes.length = huge.size();
  EXPECT_EQ(link.sendUEI(request), qErrSize);

  // A shared kind of link with sharing off.
  linkSpec shared = rig.spec();
  shared.type = QETHER;
  Link sharedLink(shared, "shared");
  sharedLink.setConfig(directOnly());
  EXPECT_EQ(sharedLink.connect(), qErrConfiguration);
  // The refused shared link is left without a link id.
  EXPECT_EQ(sharedLink.getLinkId(), 0u);
}

TEST(ModuleSystemClass, EntityHelpers) {
  size_t count = 10;
  // The count is converted from bytes to elements of the given size: 12 bytes of size 4 become 3,
  // while 10 is not a whole number of elements and gives qErrMemory.
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), qErrMemory);
  count = 12;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), qErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), qErrParam);
}

// A host program built on the public headers alone reads the module's identity.
TEST_P(ProgramOverEachTransport, ExampleProgramPrintsTheIdentity) {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "CORVANTIS_BUILD_DIR not set";
  const Via via = GetParam();
  SimRig rig(via, withSerial());
  ASSERT_TRUE(rig.started());
  // "--direct" sits at index 1; the second run erases it to use the library's default sharing
  // server.
  std::vector<std::string> argv{std::string(dir) + "/examples/corvantis-module-info", "--direct"};
  if (via == Via::Tcp) {
    argv.push_back("--tcp");
    argv.push_back("127.0.0.1:" + std::to_string(rig.sim().tcpPort()));
  } else {
    argv.push_back("--serial-port");
    argv.push_back(rig.sim().ptyName());
  }
  ProcessResult r = RunProcess(argv, {}, 30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Serial number: 40F5849A\nModel: 12\nFirmware: 3.2.1\n");
  // The library's default: through a sharing server of its own.
  argv.erase(argv.begin() + 1);
  r = RunProcess(argv, {}, 30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Serial number: 40F5849A\nModel: 12\nFirmware: 3.2.1\n");
}

TEST(ModuleSystemClass, ExampleProgramUsage) {
  const char* dir = std::getenv("CORVANTIS_BUILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "CORVANTIS_BUILD_DIR not set";
  // A --tcp value that is not host:port makes the program exit with code 2.
  ProcessResult usage = RunProcess({std::string(dir) + "/examples/corvantis-module-info", "--tcp", "nowhere"}, {}, 30);
  EXPECT_EQ(usage.exitCode, 2);
}

namespace {
// The trace sink may be called from library threads, so the collected lines are guarded by this
// mutex.
std::mutex gTraceMutex;
std::vector<std::string> gTrace;
void collectTrace(const char* line) {
  std::lock_guard<std::mutex> lock(gTraceMutex);
  gTrace.emplace_back(line);
}
}  // namespace

// The acknowledgement of a bytes value above 1000 bytes is waited for longer (told by the trace).
TEST(ModuleSystemClass, LargeBytesValueWaitsLongerForItsAcknowledgement) {
  SimRig rig(Via::Tcp, withSerial());
  ASSERT_TRUE(rig.started());
  Module module(2, 0);
  connect(module, rig);
  Scratch scratch(&module);
  // The sink and the link-level tracing globals are reset before the checks below, so a failed
  // check does not leave tracing on for later tests.
  qTrace_SetSink(collectTrace);
  qCorvantisDebuggingLevel = kTraceLink;
  qCorvantisDebuggingEnable = 1;
  auto expanded = [] {
    std::lock_guard<std::mutex> lock(gTraceMutex);
    size_t n = 0;
    // Counts trace lines that report the acknowledgement wait expanded to 4000.
    for (const std::string& l : gTrace) n += l.find("receiveUEI - Expanding timeout for large payload: 4000") != std::string::npos;
    return n;
  };
  std::vector<uint8_t> value(1001, 0x42);
  // Only 1000 of the 1001 bytes are sent here, so no expansion is expected; the 1001-byte set that
  // follows must add exactly one expansion line.
  EXPECT_EQ(scratch.setUEIBytes(modsim::kScratchBytes, value.data(), 1000), qErrNone);
  size_t after1000 = expanded();
  EXPECT_EQ(scratch.setUEIBytes(modsim::kScratchBytes, value.data(), 1001), qErrNone);
  size_t after1001 = expanded();
  qCorvantisDebuggingEnable = 0;
  qCorvantisDebuggingLevel = 0;
  qTrace_SetSink(nullptr);
  EXPECT_EQ(after1000, 0u);
  EXPECT_EQ(after1001, 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, OverEachTransport, ::testing::Values(Via::Tcp, Via::Serial),
                         testsupport::viaParamName);
INSTANTIATE_TEST_SUITE_P(Transports, ProgramOverEachTransport, ::testing::Values(Via::Tcp, Via::Serial),
                         testsupport::viaParamName);

// The i.MX boot-ROM simulator: a third-party host (imx_uart) loads and starts a program in it,
// stray bytes do not shift its commands, the started loader answers as a module, and the
// program runs on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "corvantis/qLink.h"
#include "corvantis/qUEI.h"
#include "device/engine/qLinkInternal.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "sim/sdp/SdpSim.h"
#include "support/ScratchDir.h"
#include "support/device/LoopbackListener.h"
#include "support/device/Subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes v little-endian at offset at; for example, 0x20200000 becomes bytes 00 00 20 20.
void PutLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A program image that starts with an image vector table and its boot data, as imx_uart reads
// the load address, size and entry from them.
Bytes ProgramWithVectorTable(uint32_t base, size_t size) {
  // The i * 13 + 5 filler makes any shifted or lost byte show up in the memory comparison. The
  // header below then overwrites the first 44 bytes.
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 13 + 5);
  b[0] = 0xD1;  // tag
  b[1] = 0x00;  // length 32, big-endian
  b[2] = 0x20;
  b[3] = 0x40;  // version
  // Entry is base + 0x100. The boot data sits right after the 32-byte table at base + 0x20, and
  // "self" equal to base makes the loader place the image at base.
  PutLE32(b, 4, base + 0x100);   // entry
  PutLE32(b, 8, 0);
  PutLE32(b, 12, 0);             // no device configuration data
  PutLE32(b, 16, base + 0x20);   // boot data
  PutLE32(b, 20, base);          // self
  PutLE32(b, 24, 0);
  PutLE32(b, 28, 0);
  PutLE32(b, 32, base);          // boot data: start, length, plugin flag
  PutLE32(b, 36, uint32_t(size));
  PutLE32(b, 40, 0);
  return b;
}

bool HaveProgram(const char* name) {
  // "command -v" exits 0 only when the program is on PATH.
  return RunProcess({"sh", "-c", std::string("command -v ") + name}, {}, 10).exitCode == 0;
}

std::string BuildDir() {
  const char* dir = getenv("CORVANTIS_BUILD_DIR");
  // Falls back to the current directory when CORVANTIS_BUILD_DIR is unset.
  return dir != nullptr ? dir : ".";
}

TEST(SdpSimPeers, ImxUartLoadsAProgramAndJumpsToIt) {
  if (!HaveProgram("imx_uart")) GTEST_SKIP() << "imx_uart (imx-usb-loader) not installed";
  ScratchDir dir("sdp_imx_uart");
  const uint32_t base = 0x20200000;
  const Bytes program = ProgramWithVectorTable(base, 6000);
  std::ofstream(dir / "program.imx", std::ios::binary).write(reinterpret_cast<const char*>(program.data()),
                                                             std::streamsize(program.size()));
  // Our chip's transfer settings and RAM: instruction TCM, data TCM, on-chip RAM.
  dir.Write("chip.conf",
            "corvantis sdp simulator\n"
            "hid,1024,0x20200000,0x00000000,128K,0x20000000,128K,0x20200000,512K\n");

  sdpsim::SdpSim sim;
  ASSERT_EQ(sim.start({true, false}), qErrNone);
  const ProcessResult r =
      RunProcess({"imx_uart", "-n", sim.ptyName(), dir / "chip.conf", dir / "program.imx"}, {}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The whole image must appear byte for byte at base in simulated RAM.
  EXPECT_EQ(sim.memory(base, uint32_t(program.size())), program);
  const sdpsim::SdpCounters c = sim.counters();
  // Exactly one association and one jump, landing on base, show the whole load ran once.
  EXPECT_EQ(c.rom.associations, 1u);
  EXPECT_EQ(c.rom.jumps, 1u);
  EXPECT_EQ(c.jumpAddress, base);
}

TEST(SdpSimSerial, StrayBytesBeforeACommandAreDropped) {
  sdpsim::SdpSim sim;
  ASSERT_EQ(sim.start({true, false}), qErrNone);
  {
    const std::string pty = sim.ptyName();
    // The stray byte goes through a separate open of the pty, which is closed before the loader
    // connects.
    int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "?", 1), 1);  // another boot ROM's autobaud probe
    close(fd);
  }
  // Waiting up to 5000 ms until the byte is counted as dropped keeps it from racing the loader's
  // first command.
  ASSERT_TRUE(sim.waitFor([](const sdpsim::SdpCounters& c) { return c.droppedBytes == 1; }, 5000));
  const std::string pty = sim.ptyName();
  SDPLoader loader;
  loader.setLoader(std::make_unique<Serial_SDPLoader>(pty.c_str(), 0));
  ASSERT_EQ(loader.init(), 0);
  // A successful write shows that command framing was not shifted by the dropped byte.
  EXPECT_EQ(loader.writeLoader(Bytes(100, 0x5A), 0x20000000), 0);
}

// Adapter for qLink_AwaitFirst. It matches against a local copy, so the caller's reply is left
// untouched; the test matches again on its own reply to read type and value.
uint8_t MatchReply(const qPacket* packet, const void* ref) {
  uei expected = *static_cast<const uei*>(ref);
  return qUEI_MatchReply(packet, &expected) ? 1 : 0;
}

TEST(SdpSimLoader, StartedLoaderAnswersOption39ByIdentifierWord) {
  sdpsim::SdpConfig cfg;
  // The module started by the loader must expose a TCP port, which the link below connects to.
  cfg.moduleTransports.tcp = true;
  sdpsim::SdpSim sim(cfg);
  ASSERT_EQ(sim.start({true, false}), qErrNone);
  const std::string pty = sim.ptyName();
  {
    SDPLoader loader;
    loader.setLoader(std::make_unique<Serial_SDPLoader>(pty.c_str(), 0));
    ASSERT_EQ(loader.init(), 0);
    loader.startLoader(0x20000400);  // nothing loaded there: refused, no module
    // A start at an empty address must not create a module.
    EXPECT_EQ(sim.module(), nullptr);
    ASSERT_EQ(loader.writeLoader(Bytes(64, 0xA5), 0x20000400), 0);
    loader.startLoader(0x20000400);
  }
  // Starting the loader is asynchronous, so this waits up to 5000 ms for the simulator to report a
  // running module.
  ASSERT_TRUE(sim.waitFor([](const sdpsim::SdpCounters& c) { return c.moduleRunning; }, 5000));
  modsim::ModuleSim* module = sim.module();
  ASSERT_NE(module, nullptr);

  // Connects to the started module over loopback TCP at the port it reports.
  uint32_t link = qLink_CreateTCPIP(sdpsim::kLoaderSerial, testsupport::loopbackAddress(), module->tcpPort());
  ASSERT_NE(link, 0u);
  uint8_t address = 0;
  ASSERT_EQ(_qLink_GetModuleAddress(link, &address), qErrNone);
  // Subindices 0 to 3 must return the configured identifier words in order, and subindex 4 must
  // return an error.
  for (uint8_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(int(j));
    uei request{};
    request.module = address;
    request.command = 3;
    request.option = kUEIOptionGet | 39;
    request.specifier = kUEISpecifierHost;
    request.type = ueiTypeByte;  // a subindexed get carries the subindex as its value
    request.value.byteValue = j;
    qPacket* p = qUEI_CreatePacket(&request);
    ASSERT_EQ(qLink_PutPacket(link, p), qErrNone);
    qPacket_Destroy(&p);
    uei reply{};
    reply.module = address;
    reply.command = 3;
    reply.option = 39;
    // Waits up to 2000 ms for the first packet matching this module, command and option.
    qPacket* answer = qLink_AwaitFirst(link, MatchReply, &reply, 2000);
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(qUEI_MatchReply(answer, &reply));
    qPacket_Destroy(&answer);
    if (j < 4) {
      EXPECT_EQ(reply.type, ueiTypeInt);
      EXPECT_EQ(reply.value.intValue, cfg.identifier[j]);
    } else {
      EXPECT_TRUE(reply.specifier & kUEISpecifierError);  // subindex 4 does not exist
    }
  }
  qLink_Destroy(&link);
}

TEST(SdpSimProgram, LoadsOverItsPtyAndStartsTheLoader) {
  ScratchDir dir("sdp_sim_program");
  // Runs the built simulator binary. Its stderr goes to a file, and the first stdout line is the
  // pty path.
  ChildProcess sim({BuildDir() + "/sim/sdp/corvantis-sdp-sim", "--pty", "--module-tcp", "0", "-v"}, {},
                   dir / "err");
  const std::string pty = sim.ReadLine(10000);
  ASSERT_FALSE(pty.empty());
  {
    SDPLoader loader;
    loader.setLoader(std::make_unique<Serial_SDPLoader>(pty.c_str(), 0));
    ASSERT_EQ(loader.init(), 0);
    EXPECT_EQ(loader.writeLoader(Bytes(3000, 1), 0x20000000), 0);
    loader.startLoader(0x20000000);
  }
  // Terminate must return 0, which also flushes the log read below.
  EXPECT_EQ(sim.Terminate(), 0);
  const std::string log = dir.Read("err");
  // The verbose log must record the write command with the loader's address and byte count, and
  // the loader starting as a module.
  EXPECT_NE(log.find("command 0404 address 0x20000000 count 3000"), std::string::npos) << log;
  EXPECT_NE(log.find("loader started as module 0xDEADDEAD"), std::string::npos) << log;
}

}  // namespace

// The LPC boot-ROM simulator: the ROM's own checks, the line pacing, and lpc21isp (a third-party
// ISP client) detecting the part and writing and verifying an image in the simulator program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/common/qTime.h"
#include "recovery/NXPSerialClass.h"
#include "sim/lpc/IspCore.h"
#include "sim/lpc/LpcSim.h"
#include "support/BirdWriter.h"
#include "support/device/Subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string SimBinary() {
  const char* dir = getenv("CORVANTIS_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/sim/lpc/corvantis-lpc-sim";
}

// Feeds text to the core and returns what it answers.
std::string Feed(lpcsim::IspCore& core, const std::string& text) {
  std::vector<lpcsim::Emit> out;
  for (char c : text) core.Receive(static_cast<uint8_t>(c), out);
  std::string answer;
  for (const auto& e : out) answer += e.bytes;
  return answer;
}

// A synchronised core with echo off.
void Ready(lpcsim::IspCore& core) {
  ASSERT_EQ(Feed(core, "?"), "Synchronized\r\n");
  ASSERT_EQ(Feed(core, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
  ASSERT_EQ(Feed(core, "14746\r\n"), "14746\r\nOK\r\n");
  ASSERT_EQ(Feed(core, "A 0\r\n"), "A 0\r\n0\r\n");
}

TEST(LpcIspCore, CommandChecks) {
  struct Case {
    std::string setup, command, answer;
  };
  const std::string unlock = "U 23130\r\n";
  const Case cases[] = {
      {"", "C 0 268439552 256", "15"},                       // locked
      {"", "E 0 0", "15"},
      {"", "G 0 T", "15"},
      {unlock, "E 0 0", "9"},                                // not prepared
      {unlock + "P 0 0\r\n", "C 3328 268439552 1024", "9"},  // the copy reaches into sector 1
      {unlock + "P 0 1\r\n", "C 128 268439552 256", "3"},    // flash address off a 256-byte boundary
      {unlock + "P 0 1\r\n", "C 0 268439554 256", "2"},
      {unlock + "P 0 1\r\n", "C 0 268439552 300", "6"},
      {unlock + "P 29 29\r\n", "C 524032 268439552 512", "5"},
      {unlock + "P 0 1\r\n", "C 0 4096 256", "4"},           // source not in RAM
      {"", "W 268439553 4", "13"},
      {"", "W 268439552 6", "6"},
      {"", "W 0 256", "14"},                                 // writes go to RAM only
      {"", "R 524288 4", "14"},
      {"", "U 1234", "16"},
      {"", "P 0 30", "7"},
      {"", "P 2 1", "7"},
      {"", "B 1234 1", "17"},
      {"", "B 9600 3", "18"},
      {unlock, "G 0 X", "12"},
      {"", "Z 1", "1"},
      {"", "P 0 x", "12"},
      {"", "I 0 29", "0"},                                   // erased flash is blank
      {"", "M 0 4096 256", "0"},
  };
  for (const Case& c : cases) {
    lpcsim::IspCore core{lpcsim::IspConfig()};
    Ready(core);
    Feed(core, c.setup);
    EXPECT_EQ(Feed(core, c.command + "\r\n"), c.answer + "\r\n") << c.setup << c.command;
  }
}

// Flash programming only clears bits, so a copy over unerased flash leaves a mix; the blank
// check and the compare see it.
TEST(LpcIspCore, FlashKeepsItsBitsUntilErased) {
  lpcsim::IspCore core{lpcsim::IspConfig()};
  Ready(core);
  for (size_t i = 0; i < 256; ++i) core.flash()[i] = 0x0F;
  Bytes ram(256, 0xF5);
  std::string lines;
  for (size_t at = 0; at < ram.size(); at += 45) {
    const unsigned n = ram.size() - at < 45 ? unsigned(ram.size() - at) : 45;
    lines += lpcsim::UUEncodeLine(ram.data() + at, n) + "\r\n";
  }
  ASSERT_EQ(Feed(core, "W 268439552 256\r\n"), "0\r\n");
  ASSERT_EQ(Feed(core, lines + std::to_string(256 * 0xF5) + "\r\n"), "OK\r\n");
  ASSERT_EQ(Feed(core, "U 23130\r\nP 0 0\r\nC 0 268439552 256\r\n"), "0\r\n0\r\n0\r\n");
  EXPECT_EQ(core.flash()[0], 0x05);
  EXPECT_EQ(Feed(core, "I 0 0\r\n"), "8\r\n0\r\n84215045\r\n");  // 0x05050505 at offset 0
  EXPECT_EQ(Feed(core, "M 0 268439552 256\r\n"), "10\r\n0\r\n");
  ASSERT_EQ(Feed(core, "P 0 0\r\nE 0 0\r\n"), "0\r\n0\r\n");
  EXPECT_EQ(core.flash()[0], 0xFF);
  EXPECT_EQ(Feed(core, "G 0 T\r\n"), "0\r\n");
  EXPECT_TRUE(core.started());
  EXPECT_EQ(Feed(core, "J\r\n"), "") << "a started program no longer speaks ISP";
}

// With pacing on, bytes cross the line no faster than 10 bits per byte at the given rate.
TEST(LpcSim, PacesTheLine) {
  const uint32_t baud = 115200;
  lpcsim::LpcSim sim(lpcsim::IspConfig(), baud);
  ASSERT_TRUE(sim.start());
  NXPSerialClass nxp;
  ASSERT_EQ(nxp.Connect(sim.ptyName().c_str(), baud), qErrNone);
  const uint64_t start = qTime_GetMonotonicMS();
  ASSERT_EQ(nxp.Sync(), qErrNone);
  ASSERT_EQ(nxp.SetEcho(false), qErrNone);
  const Bytes data(4096, 0x3C);
  ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), qErrNone);
  const uint64_t elapsed = qTime_GetMonotonicMS() - start;
  EXPECT_GE(elapsed * baud, sim.bytesReceived() * 10 * 1000) << sim.bytesReceived() << " bytes in " << elapsed << " ms";
}

// lpc21isp synchronises, reads the part, writes and verifies an image; the simulator's flash
// (written to a file when it ends) holds the image.
TEST(LpcSimProgram, Lpc21ispWritesAndVerifiesAnImage) {
  const std::string dir = MakeTempDir();
  Bytes image = BirdWriter::SampleImage(20000, 5);
  image.resize(20480, 0xFF);
  // lpc21isp stores the vector-table checksum at 0x1C; give the image a valid one already.
  uint32_t total = 0;
  for (int i = 0; i < 7; ++i) {
    uint32_t word;
    memcpy(&word, &image[4 * i], 4);
    total += word;
  }
  const uint32_t check = 0u - total;
  memcpy(&image[0x1C], &check, 4);
  ASSERT_TRUE(BirdWriter::WriteBytes(dir + "/image.bin", image));

  ChildProcess sim({SimBinary(), "--erase-ms", "1", "--flash-out", dir + "/flash.bin"}, {}, dir + "/sim.log");
  const std::string pty = sim.ReadLine(10000);
  ASSERT_FALSE(pty.empty());
  const ProcessResult isp =
      RunProcess({"lpc21isp", "-bin", "-verify", dir + "/image.bin", pty, "115200", "14746"}, {}, 120);
  EXPECT_EQ(isp.exitCode, 0) << isp.out << isp.err;
  EXPECT_NE(isp.out.find("LPC1768"), std::string::npos) << isp.out;
  EXPECT_NE(isp.out.find("Download Finished and Verified correct"), std::string::npos) << isp.out;
  EXPECT_EQ(sim.Terminate(), 0);

  std::ifstream in(dir + "/flash.bin", std::ios::binary);
  const Bytes flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(flash.size(), 0x80000u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(std::count(flash.begin() + image.size(), flash.end(), 0xFF), long(flash.size() - image.size()));
  RemoveTree(dir);
}

}  // namespace

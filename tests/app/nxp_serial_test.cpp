// The ISP host driver: its helpers, the conversation with the LPC simulator over a real
// pseudo-terminal, and scripted chips that answer wrongly, slowly or not at all.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/common/qTime.h"
#include "recovery/NXPSerialClass.h"
#include "sim/lpc/LpcSim.h"
#include "support/device/PtyPair.h"
#include "support/device/ScriptedStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed seed gives the same bytes on every run. Each byte is the low 8 bits of one draw, and the
// distinct seeds used below keep the buffers of different tests apart.
Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(NXPSerialHelpers, SectorsCopySizesErrorTextsAndTiming) {
  // Pairs of address and expected sector. Below 0x10000 a sector spans 0x1000 (0xFFF gives 0,
  // 0xFFFF gives 15). From 16 on, sectors are larger: 0x17FFF is still in 16, and 16 through 29
  // cover 0x10000 to 0x7FFFF, which is 14 sectors of 0x8000. 0x80000 maps to 30, which Prepare
  // refuses later.
  const std::pair<unsigned, unsigned> sectors[] = {{0, 0},       {0xFFF, 0},   {0x1000, 1}, {0xFFFF, 15},
                                                   {0x10000, 16}, {0x17FFF, 16}, {0x7FFFF, 29}, {0x80000, 30}};
  for (const auto& s : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.first), s.second) << s.first;
  // CopyLength rounds up to the next of 256, 512, 1024 or 4096, so 600 gives 1024. Above 4096 the
  // input comes back unchanged (4097), a length CopyToFlash then refuses.
  const std::pair<unsigned, unsigned> copies[] = {{1, 256}, {256, 256}, {257, 512}, {600, 1024}, {4096, 4096}, {4097, 4097}};
  for (const auto& c : copies) EXPECT_EQ(NXPSerialClass::CopyLength(c.first), c.second) << c.first;
  // GetErrorText takes the code as decimal text. Codes outside its table and negative ones give
  // "Unknown error", and a trailing CR LF still matches.
  EXPECT_STREQ(NXPSerialClass::GetErrorText("19"), "CODE_READ_PROTECTION_ENABLED");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("25"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
  // 14 bytes at 115200 baud give a wait of 2 ms.
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
  long code = -1;
  EXPECT_TRUE(NXPSerialClass::ParseReturnCode("10\r\n", &code));
  EXPECT_EQ(code, 10);
  // A leading echoed command line is skipped and the code is read from what follows. Text that
  // yields no number, such as "OK" or nothing at all, is refused.
  EXPECT_TRUE(NXPSerialClass::ParseReturnCode("P 0 0\r0\r\n", &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(NXPSerialClass::ParseReturnCode("OK\r\n", &code));
  EXPECT_FALSE(NXPSerialClass::ParseReturnCode("", &code));
}

TEST(NXPSerialHelpers, UUEncoding) {
  // Room for one encoded line: a 45-byte line takes 61 characters plus the terminator.
  char line[128];
  // Zero bytes encode as the lone length character '`'. One zero byte gives '!' (length 1) and
  // four '`' characters for its all-zero group.
  NXPSerialClass::uuencode(line, nullptr, 0);
  EXPECT_STREQ(line, "`");
  const unsigned char zero = 0;
  NXPSerialClass::uuencode(line, &zero, 1);
  EXPECT_STREQ(line, "!````");
  const Bytes data = RandomBytes(50, 7);
  // Offered 50 bytes, one call encodes 45 and returns that count, so a caller must loop over the
  // rest.
  EXPECT_EQ(NXPSerialClass::uuencode(line, data.data(), 50), 45u);  // one line carries at most 45 bytes
  // 61 is one length character plus 45 / 3 * 4 = 60 data characters.
  EXPECT_EQ(strlen(line), 61u);
  for (unsigned n : {1u, 2u, 3u, 44u, 45u}) {
    NXPSerialClass::uuencode(line, data.data(), n);
    // One 0xEE guard byte past the n data bytes shows whether decoding wrote beyond them.
    Bytes back(n + 1, 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), n, line), n);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), Bytes(data.begin(), data.begin() + n)) << n;
    EXPECT_EQ(back[n], 0xEE) << "wrote past the data";
    // A buffer one byte short of the announced length makes uudecode return 0.
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), n - 1, line), 0u) << "decoded into too small a buffer";
  }
  // A cut line gives its announced length, the missing bytes zero.
  unsigned char out[45];
  memset(out, 0xEE, sizeof out);
  // 'M' announces 45 bytes but only four characters follow, so decoding still reports 45 and
  // zero-fills the missing bytes; out[44] is the last of them.
  EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, "M````"), 45u);
  EXPECT_EQ(out[44], 0);
}

TEST(NXPSerialConnect, RateChoiceAndMissingPort) {
  // A real pseudo-terminal gives Connect a device node to open.
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  NXPSerialClass nxp;
  // Pairs of requested and resulting rate: 115200 is kept, 100000 becomes 115200, 1000000 becomes
  // 9600 and 0 becomes 2400.
  const std::pair<unsigned, unsigned> rates[] = {{115200, 115200}, {100000, 115200}, {1000000, 9600}, {0, 2400}};
  for (const auto& r : rates) {
    // Connect is called again on the same object for each rate, and every reconnect must succeed.
    ASSERT_EQ(nxp.Connect(pty.name().c_str(), r.first), qErrNone);
    EXPECT_EQ(nxp.baudRate(), r.second) << r.first;
  }
  EXPECT_EQ(nxp.portName(), pty.name());
  // A path that does not exist gives qErrNotFound.
  EXPECT_EQ(nxp.Connect("/dev/no-such-port", 115200), qErrNotFound);
}

// Each test calls Start first. It runs the simulator with the given config, connects at 115200,
// and then does Sync and Unlock, in that order, before any other command.
class NXPSerialSim : public ::testing::Test {
 protected:
  void Start(lpcsim::IspConfig config = lpcsim::IspConfig()) {
    sim_.reset(new lpcsim::LpcSim(config));
    ASSERT_TRUE(sim_->start());
    ASSERT_EQ(nxp_.Connect(sim_->ptyName().c_str(), 115200), qErrNone);
    ASSERT_EQ(nxp_.Sync(), qErrNone);
    ASSERT_EQ(nxp_.Unlock(), qErrNone);
  }
  // Held by pointer so each test can build the simulator with its own IspConfig inside Start.
  std::unique_ptr<lpcsim::LpcSim> sim_;
  NXPSerialClass nxp_;
};

TEST_F(NXPSerialSim, IdentifiesTheChip) {
  lpcsim::IspConfig config;
  // The words include one with only the top bit set and one with all bits set.
  const uint32_t serial[4] = {0xFEEDFACE, 1, 0x80000000, 0xFFFFFFFF};
  memcpy(config.serial, serial, sizeof serial);
  Start(config);
  ASSERT_EQ(nxp_.GetDeviceID(), qErrNone);
  // The four words the driver read are compared byte for byte with those the simulator was given.
  EXPECT_EQ(Bytes((const uint8_t*)nxp_.deviceID(), (const uint8_t*)(nxp_.deviceID() + 4)),
            Bytes((const uint8_t*)serial, (const uint8_t*)(serial + 4)));
  long part = 0;
  ASSERT_EQ(nxp_.GetPartNumber(&part), qErrNone);
  EXPECT_EQ(part, 0x26013F37);
  uint8_t major = 0, minor = 0;
  ASSERT_EQ(nxp_.GetBootLoaderVersion(&major, &minor), qErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);
}

// Write to RAM, read it back, copy it into flash: with the chip's echo on and off.
TEST_F(NXPSerialSim, WritesReadsAndCopiesWithEchoOnAndOff) {
  Start();
  // The same write, read and copy run once with echo on and once with it off, since the answer is
  // read differently in each mode.
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echo on" : "echo off");
    ASSERT_EQ(nxp_.SetEcho(echo), qErrNone);
    EXPECT_EQ(nxp_.echo(), echo);
    const Bytes data = RandomBytes(4096, echo ? 1 : 2);
    ASSERT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), qErrNone);
    Bytes back(4096);
    ASSERT_EQ(nxp_.Read(NXPSerialClass::WRITE_ADDRESS, 4096, back.data()), qErrNone);
    EXPECT_EQ(back, data);
    // 0x2000 lies in sector 2 and 0x18000 in sector 16, one sector of each size.
    const unsigned flash = echo ? 0x2000 : 0x18000;
    const unsigned sector = NXPSerialClass::SectorFromAddress(flash);
    // The sector must be prepared before CopyToFlash, as the failing copy to 0x3000 below shows.
    ASSERT_EQ(nxp_.Prepare(sector, sector), qErrNone);
    ASSERT_EQ(nxp_.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, 4096), qErrNone);
    const Bytes image = sim_->flash();
    EXPECT_EQ(Bytes(image.begin() + flash, image.begin() + flash + 4096), data);
  }
  // The chip's own checks reach the caller as failures.
  EXPECT_EQ(nxp_.CopyToFlash(0x3000, NXPSerialClass::WRITE_ADDRESS, 256), qErrParam) << "sector not prepared";
  EXPECT_EQ(nxp_.Prepare(0, 30), qErrParam) << "no sector 30";
  ASSERT_EQ(nxp_.Prepare(2, 2), qErrNone);
  // Sector 2 holds the data copied to 0x2000 with echo on; after the erase its first byte reads
  // 0xFF.
  ASSERT_EQ(nxp_.Erase(2, 2), qErrNone);
  EXPECT_EQ(sim_->flash()[0x2000], 0xFF);
}

TEST_F(NXPSerialSim, BadArgumentsSendNothing) {
  Start();
  // The command count is noted here because every call below must be refused before anything
  // reaches the simulator.
  const size_t before = sim_->commands().size();
  const Bytes data(8, 0);
  Bytes back(8);
  // A first sector greater than the last is refused.
  EXPECT_EQ(nxp_.Prepare(3, 2), qErrParam);
  EXPECT_EQ(nxp_.Erase(3, 2), qErrParam);
  // Byte counts of 6 and 0 are refused, while 64 and 4096 are accepted elsewhere in this file.
  EXPECT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 6, data.data()), qErrParam);
  EXPECT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 0, data.data()), qErrParam);
  EXPECT_EQ(nxp_.Read(NXPSerialClass::WRITE_ADDRESS, 6, back.data()), qErrParam);
  // A flash destination of 0x80 is refused, while 0x2000 and 0x18000 are accepted.
  EXPECT_EQ(nxp_.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), qErrParam);
  // CopyLength(4097) returns 4097, which is no valid copy size.
  EXPECT_EQ(nxp_.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(4097)), qErrParam);
  EXPECT_EQ(sim_->commands().size(), before);
}

// Two RESEND answers within one write are absorbed by sending the group again; a third fails it.
TEST_F(NXPSerialSim, ResendAbsorbedTwiceNotThrice) {
  Start();
  ASSERT_EQ(nxp_.SetEcho(false), qErrNone);
  const Bytes data = RandomBytes(4096, 3);
  // The simulator answers RESEND to the next two checksums.
  sim_->resendNext(2);
  EXPECT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), qErrNone);
  Bytes back(4096);
  ASSERT_EQ(nxp_.Read(NXPSerialClass::WRITE_ADDRESS, 4096, back.data()), qErrNone);
  EXPECT_EQ(back, data);
  sim_->resendNext(3);
  // The third RESEND within one write ends it with qErrTimeout.
  EXPECT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), qErrTimeout);
}

// A whole-chip erase takes longer than an ordinary answer may; it is waited for.
TEST_F(NXPSerialSim, LongEraseIsWaitedFor) {
  lpcsim::IspConfig config;
  // 40 ms per sector over the 30 sectors 0 to 29 gives 1200 ms, as the assertion below requires to
  // exceed ANSWER_WAIT_MS.
  config.eraseMsPerSector = 40;
  static_assert(40 * 30 > NXPSerialClass::ANSWER_WAIT_MS, "the erase must outlast an ordinary answer");
  Start(config);
  ASSERT_EQ(nxp_.Prepare(0, 29), qErrNone);
  EXPECT_EQ(nxp_.Erase(0, 29), qErrNone);
  // This command can succeed only if no bytes of the erase answer are still waiting on the line.
  EXPECT_EQ(nxp_.SetEcho(false), qErrNone) << "the line is in step after the erase";
}

// A chip played by a script: echo of the command line (while echo is on), then `answer`.
class ScriptedChip {
 public:
  // Attach puts the driver on the scripted stream instead of a port, at 115200.
  explicit ScriptedChip(NXPSerialClass& nxp) : script_(testsupport::ScriptedStream::make()) {
    nxp.Attach(script_->stream(), 115200);
  }
  // Replaces the responder. On each driver write it feeds back the written bytes when echo is
  // true, then the answer. echo and answer are captured by value, so the lambda does not depend on
  // the caller's arguments.
  void Answer(bool echo, const std::string& answer) {
    script_->setResponder([this, echo, answer](const Bytes& written) {
      if (echo) script_->feed(written);
      script_->feed(Bytes(answer.begin(), answer.end()));
    });
  }
  // Public so a test can install its own responder. The responder captures this, so the chip must
  // outlive the driver's use of the stream.
  std::shared_ptr<testsupport::ScriptedStream> script_;
};

TEST(NXPSerialScripted, ErrorCodeFailsTheCommandWithEchoOnAndOff) {
  for (bool echo : {true, false}) {
    NXPSerialClass nxp;
    ScriptedChip chip(nxp);
    // The scripted chip starts by echoing. Turning echo off takes a command answered with an echo
    // and code 0.
    if (!echo) {
      chip.Answer(true, "0\r\n");
      ASSERT_EQ(nxp.SetEcho(false), qErrNone);
    }
    // From here on, every command gets code 10, echoed or not.
    chip.Answer(echo, "10\r\n");
    // Prepare and Unlock both turn code 10 into qErrParam.
    EXPECT_EQ(nxp.Prepare(0, 1), qErrParam) << "echo " << echo;
    EXPECT_EQ(nxp.Unlock(), qErrParam) << "echo " << echo;
  }
}

// Answers that never come, never end or make no sense are failures within a bound, never
// hangs and never a success.
TEST(NXPSerialScripted, MissingOrBrokenAnswersFail) {
  struct Case {
    const char* name;
    std::string answer;
    qErr unlock, deviceId;
  };
  // Expected results of Unlock and then GetDeviceID for each answer. Endless text that never ends
  // a line gives qErrIO rather than a wait. A bare code 0 satisfies Unlock, but GetDeviceID waits
  // for more lines and times out. Lines that are not numbers give qErrIO.
  const Case cases[] = {
      {"silent", "", qErrTimeout, qErrTimeout},
      {"endless noise", std::string(3000, 'x'), qErrIO, qErrIO},
      {"error code", "19\r\n", qErrParam, qErrParam},
      {"code without its lines", "0\r\n", qErrNone, qErrTimeout},
      {"words that are not numbers", "0\r\nOK\r\nOK\r\nOK\r\nOK\r\n", qErrNone, qErrIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NXPSerialClass nxp;
    ScriptedChip chip(nxp);
    chip.Answer(true, c.answer);
    // Monotonic time bounds both calls below, so a hang shows as a failure.
    const uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(nxp.Unlock(), c.unlock);
    EXPECT_EQ(nxp.GetDeviceID(), c.deviceId);
    // No failing case leaves anything in the first device ID word.
    EXPECT_EQ(nxp.deviceID()[0], 0u);
    // Two calls with margin: four times the answer wait plus one second.
    EXPECT_LT(qTime_GetMonotonicMS() - start, 4u * (NXPSerialClass::ANSWER_WAIT_MS + 1000));
  }
  // An erase that is never answered fails after its own, longer bound.
  NXPSerialClass nxp;
  ScriptedChip chip(nxp);
  chip.Answer(true, "");
  // Erase waits with its own, longer bound but still ends with qErrTimeout.
  EXPECT_EQ(nxp.Erase(0, 0), qErrTimeout);
}

// The checksum answer must be OK or RESEND; anything else ends the write.
TEST(NXPSerialScripted, UnexpectedChecksumAnswerFailsTheWrite) {
  NXPSerialClass nxp;
  ScriptedChip chip(nxp);
  chip.Answer(true, "0\r\n");
  ASSERT_EQ(nxp.SetEcho(false), qErrNone);
  int writes = 0;
  // Echo is off now, so nothing is echoed. The first write (the write command) gets code 0, and
  // every later one, including the checksum, gets BUSY.
  chip.script_->setResponder([&](const Bytes&) {
    const std::string answer = writes++ == 0 ? "0\r\n" : "BUSY\r\n";
    chip.script_->feed(Bytes(answer.begin(), answer.end()));
  });
  const Bytes data(64, 0x5A);
  // An answer that is neither OK nor RESEND gives qErrIO, not a timeout.
  EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 64, data.data()), qErrIO);
}

}  // namespace

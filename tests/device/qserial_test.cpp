/*
 * Tests serial qStreams opened on a pseudo-terminal. The stream is created on the path
 * `pty.name()` returns, and the test reads and writes the other side through `pty`. A plain stream
 * must pass every byte value unchanged. A packetized stream must send each write as a
 * CRC8-checked, COBS-encoded, zero-terminated frame, unwrap incoming frames and drop those whose
 * check fails. Other tests cover the termios settings built from index arguments, restoring a
 * port's settings on destroy, open errors, a lost line and writes that stall.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/common/cobs.h"
#include "device/common/crc8.h"
#include "device/common/qSerialStream.h"
#include "device/common/qTermios.h"
#include "support/device/PtyPair.h"
#include "support/device/StreamRead.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::PtyPair;
using testsupport::readBytes;

// Builds the frame the far end would send: the wire bytes, then their CRC8, COBS-encoded, then a
// single 0 delimiter.
Bytes frameOf(const Bytes& wire) {
  Bytes raw = wire;
  raw.push_back(crc8_create(wire.data(), wire.size()));
  // The buffer is sized for the worst case, then shrunk to the length `cobs_encode` reports.
  Bytes f(cobs_encoded_max(raw.size()));
  f.resize(cobs_encode(raw.data(), raw.size(), f.data()));
  f.push_back(0);
  return f;
}

// Returns an empty vector when the trailing 0 delimiter is missing. Otherwise it strips the
// delimiter and decodes in place, so the result still ends with the CRC byte.
Bytes decodeFrame(Bytes frame) {
  if (frame.empty() || frame.back() != 0) return {};
  frame.pop_back();
  frame.resize(cobs_decode_inplace(frame.data(), frame.size()));
  return frame;
}

// `SetUp` fails the test when the pty pair could not be opened. `TearDown` only destroys a stream
// the test left open, because a test that destroys its own stream leaves the handle null.
class SerialTest : public ::testing::Test {
 protected:
  PtyPair pty;
  qStream* stream = nullptr;
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  void TearDown() override {
    if (stream) qStream_Destroy(&stream);
  }
};

TEST_F(SerialTest, PlainBytesBothWays) {
  // Baud index 6 maps to B115200, per the table in `SettingsFromIndexes`. Parity, data and stop
  // indexes 0 mean no parity, 8 bits and one stop bit.
  ASSERT_EQ(qStream_CreateSerial(pty.name().c_str(), 6, 0, 0, 0, &stream), qErrNone);
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));  // no byte is translated
  ASSERT_TRUE(pty.send(all));
  EXPECT_EQ(readBytes(stream, all.size()), all);
  ASSERT_EQ(qStream_Write(stream, all.data(), all.size()), qErrNone);
  EXPECT_EQ(pty.receive(all.size()), all);
  // A lone newline comes out as one byte, so no carriage return is added on output.
  const uint8_t one = '\n';
  ASSERT_EQ(qStream_Write(stream, &one, 1), qErrNone);
  EXPECT_EQ(pty.receive(1), Bytes{'\n'});
}

// Reads of an empty line report qErrNotReady and leave the line usable. That they wait between
// polls instead of spinning shows in CPU time: stream_bench (BM_IdleSerialGet).
TEST_F(SerialTest, EmptyLineReportsNotReady) {
  ASSERT_EQ(qStream_CreateSerial(pty.name().c_str(), 6, 0, 0, 0, &stream), qErrNone);
  // `b` starts at 0x55, so seeing it unchanged shows that a not-ready read stores nothing into the
  // caller's buffer.
  uint8_t b = 0x55;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(qStream_Read(stream, &b, 1), qErrNotReady);
  EXPECT_EQ(b, 0x55);
  // A byte sent after the empty reads still arrives, so those reads left the line usable.
  ASSERT_TRUE(pty.send({0x42}));
  EXPECT_EQ(readBytes(stream, 1), Bytes{0x42});
}

// Starts from a cooked base that has flow control, parity checking, translation and echo set. Each
// row maps baud, parity, data and stop indexes to a speed and frame bits. For example, row
// {0,1,1,1} gives B2400 with CS7, PARENB and CSTOPB, plus IGNPAR on input.
TEST(Termios, SettingsFromIndexes) {
  struct termios base {};
  base.c_iflag = ICRNL | IXON | INPCK | ISTRIP;
  base.c_oflag = OPOST | ONLCR;
  base.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  base.c_cflag = CRTSCTS | HUPCL | PARODD;
  base.c_cc[VMIN] = 1;
  base.c_cc[VTIME] = 5;
  struct Case { uint32_t baud, parity, data, stop; speed_t speed; tcflag_t cflag; tcflag_t iflag; };
  const Case cases[] = {
      {6, 0, 0, 0, B115200, CS8, IGNBRK},
      {0, 1, 1, 1, B2400, CS7 | PARENB | CSTOPB, IGNBRK | IGNPAR},
      {1, 0, 0, 1, B4800, CS8 | CSTOPB, IGNBRK},
      {2, 0, 1, 0, B9600, CS7, IGNBRK},
      {3, 2, 0, 0, B19200, CS8 | PARENB, IGNBRK | IGNPAR},
      {4, 0, 0, 0, B38400, CS8, IGNBRK},
      {5, 0, 0, 0, B57600, CS8, IGNBRK},
      {7, 0, 0, 0, B230400, CS8, IGNBRK},
      {8, 0, 0, 0, B0, CS8, IGNBRK},
  };
  for (const auto& c : cases) {
    struct termios t = qTermios_Raw(base, c.baud, c.parity, c.data, c.stop);
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    // Speed bits are masked out, so every other control bit must match exactly. The base's
    // CRTSCTS, HUPCL and PARODD must therefore be cleared, and CREAD and CLOCAL must be set.
    EXPECT_EQ(t.c_cflag & ~CBAUD & ~(tcflag_t)CBAUDEX, c.cflag | CREAD | CLOCAL) << c.baud;
    const tcflag_t input = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                           ICRNL | IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
    EXPECT_EQ(t.c_iflag & input, c.iflag) << c.baud;  // no INPCK, flow control or translation
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // VMIN and VTIME of 0 make a read return at once with whatever is waiting, which the not-ready
    // tests rely on.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

// A pseudo-terminal keeps speed, stop bits and the raw modes (it forces 8 bits, no parity).
TEST_F(SerialTest, PortSettingsAreAppliedAndRestored) {
  struct termios before;
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  // Starting cooked makes the raw checks below meaningful and lets the comparison after destroy
  // tell restored settings from leftovers.
  ASSERT_TRUE(before.c_lflag & ICANON);  // a cooked terminal to start with
  struct Case { uint32_t baud, stop; speed_t speed; };
  const Case cases[] = {{6, 0, B115200}, {2, 1, B9600}, {7, 0, B230400}};
  for (const auto& c : cases) {
    // Each pass opens and destroys its own stream, so a restore must happen on every destroy, not
    // just the first.
    ASSERT_EQ(qStream_CreateSerial(pty.name().c_str(), c.baud, 0, 0, c.stop, &stream), qErrNone);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), CS8 | (c.stop ? CSTOPB : 0)) << c.baud;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    ASSERT_EQ(qStream_Destroy(&stream), qErrNone);

    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(0, memcmp(after.c_cc, before.c_cc, sizeof before.c_cc));
  }
}

TEST_F(SerialTest, OpenFailures) {
  // `s` starts as a non-null value, so finding it null afterwards shows that a failed create
  // clears the caller's handle.
  qStream* s = reinterpret_cast<qStream*>(1);
  EXPECT_EQ(qStream_CreateSerial("/dev/no-such-port", 6, 0, 0, 0, &s), qErrNotFound);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(qStream_CreateSerial(nullptr, 6, 0, 0, 0, &s), qErrResource);
  // A data index of 2 and a stop index of 2 are rejected as `qErrResource`, as are a null path, a
  // null handle pointer and a 5000-character path.
  EXPECT_EQ(qStream_CreateSerial(pty.name().c_str(), 6, 0, 2, 0, &s), qErrResource);
  EXPECT_EQ(qStream_CreateSerial(pty.name().c_str(), 6, 0, 0, 2, &s), qErrResource);
  EXPECT_EQ(qStream_CreateSerial(pty.name().c_str(), 6, 0, 0, 0, nullptr), qErrResource);
  EXPECT_EQ(qStream_CreateSerial(std::string(5000, 'x').c_str(), 6, 0, 0, 0, &s), qErrResource);
  EXPECT_EQ(qStream_CreateSerial_Packetized("/dev/no-such-port", 6, 0, 0, 0, &s), qErrNotFound);
  // Not a terminal.
  char path[] = "/tmp/qserialXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // A regular file opens but is not a terminal, which is reported as `qErrIO` rather than
  // not-found.
  EXPECT_EQ(qStream_CreateSerial(path, 6, 0, 0, 0, &s), qErrIO);
  // Root bypasses file modes, so the permission-denied case can only be checked for other users.
  if (geteuid() != 0) {
    chmod(path, 0);
    EXPECT_EQ(qStream_CreateSerial(path, 6, 0, 0, 0, &s), qErrPermission);
  }
  unlink(path);
  EXPECT_EQ(s, nullptr);
}

TEST_F(SerialTest, PacketizedFramesOfEverySize) {
  ASSERT_EQ(qStream_CreateSerial_Packetized(pty.name().c_str(), 6, 0, 0, 0, &stream), qErrNone);
  // Sizes 0 to 28 cover an empty payload up to a full one. Data byte 0 is always 0x00, so each
  // frame makes COBS encode a zero.
  for (int size = 0; size <= 28; ++size) {
    Bytes packet = {0x04, uint8_t(size)};
    for (int i = 0; i < size; ++i) packet.push_back(uint8_t(i * 37));  // includes zero bytes
    // Host to module.
    ASSERT_EQ(qStream_Write(stream, packet.data(), packet.size()), qErrNone);
    Bytes frame = pty.receiveFrame();
    EXPECT_EQ(frame, frameOf(packet)) << size;
    Bytes raw = decodeFrame(frame);
    // The decoded frame must be the packet plus exactly one CRC byte.
    ASSERT_EQ(raw.size(), packet.size() + 1) << size;
    EXPECT_TRUE(crc8_check(raw.data(), packet.size(), raw.back())) << size;
    // Module to host.
    ASSERT_TRUE(pty.send(frameOf(packet)));
    // The host side gets back only the packet, with framing and CRC removed.
    EXPECT_EQ(readBytes(stream, packet.size()), packet) << size;
  }
  // Worked frame: code 03 covers 04 02 and the first zero, code 01 stands for the second zero, and
  // code 02 covers the last byte 0x41. By this layout 0x41 is the CRC. The final 00 is the
  // delimiter.
  EXPECT_EQ(frameOf({0x04, 0x02, 0x00, 0x00}), (Bytes{0x03, 0x04, 0x02, 0x01, 0x02, 0x41, 0x00}));
}

TEST_F(SerialTest, CorruptFrameIsDroppedAndTheNextDelivered) {
  ASSERT_EQ(qStream_CreateSerial_Packetized(pty.name().c_str(), 6, 0, 0, 0, &stream), qErrNone);
  Bytes bad = frameOf({0x06, 0x03, 0x01, 0x02, 0x03});
  bad[bad.size() - 2] ^= 0x80;  // the CRC byte
  ASSERT_TRUE(pty.send(bad));
  qErr err = qErrNone;
  // The bad frame yields no data within 2000 ms and the read reports `qErrPacket`.
  EXPECT_TRUE(readBytes(stream, 1, 2000, &err).empty());
  EXPECT_EQ(err, qErrPacket);
  Bytes good = {0x06, 0x01, 0x2A};
  ASSERT_TRUE(pty.send(frameOf(good)));
  // The next valid frame is delivered, so a dropped frame does not leave the decoder stuck.
  EXPECT_EQ(readBytes(stream, good.size()), good);
}

// A line whose far end never reads takes nothing once its buffer is full: the write ends with
// qErrWrite after the stall bound instead of blocking, and the stream stays usable. Plain and
// packetized.
class SerialWriteStall : public SerialTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SerialWriteStall, WriteToALineThatTakesNothingEnds) {
  const bool packetized = GetParam();
  ASSERT_EQ(packetized ? qStream_CreateSerial_Packetized(pty.name().c_str(), 6, 0, 0, 0, &stream)
                       : qStream_CreateSerial(pty.name().c_str(), 6, 0, 0, 0, &stream),
            qErrNone);
  // Whole packets for the framing layer: 04 1C and 28 data bytes, over and over.
  Bytes packet(30, 0x5A);
  packet[0] = 0x04;
  packet[1] = 28;
  Bytes flood;
  while (flood.size() < (4u << 20)) flood.insert(flood.end(), packet.begin(), packet.end());
  EXPECT_EQ(qStream_Write(stream, flood.data(), flood.size()), qErrWrite);
  // Draining the far side frees the line's buffers, so the following short write can succeed.
  pty.drain();
  // A packet with length byte 0 and no data.
  const Bytes one = {0x04, 0x00};
  EXPECT_EQ(qStream_Write(stream, one.data(), one.size()), qErrNone);
  EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}

INSTANTIATE_TEST_SUITE_P(Framing, SerialWriteStall, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "packetized" : "plain");
                         });

TEST_F(SerialTest, LostLineIsAnError) {
  ASSERT_EQ(qStream_CreateSerial(pty.name().c_str(), 6, 0, 0, 0, &stream), qErrNone);
  pty.closeMaster();
  uint8_t b;
  qErr err = qErrNone;
  // Reads may report not-ready a few times before the closed master is noticed. The loop allows up
  // to 10 tries and stops at the first other result.
  for (int i = 0; i < 10 && (err = qStream_Read(stream, &b, 1)) == qErrNotReady; ++i) {
  }
  EXPECT_EQ(err, qErrIO);
}

// A far end that reads nothing: once the line's buffers are full the write gives up.
TEST_F(SerialTest, WriteThatIsNeverTakenGivesUp) {
  ASSERT_EQ(qStream_CreateSerial(pty.name().c_str(), 6, 0, 0, 0, &stream), qErrNone);
  // 4 MiB is well past what the pty buffers, so the write has to stall.
  const Bytes big(4 << 20, 'x');
  EXPECT_EQ(qStream_Write(stream, big.data(), big.size()), qErrWrite);
  // The line still works once the far end reads again.
  pty.drain();
  const Bytes small{1, 2, 3};
  EXPECT_EQ(qStream_Write(stream, small.data(), small.size()), qErrNone);
}

}  // namespace

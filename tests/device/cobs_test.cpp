/*
 * Checks COBS encoding and decoding, both buffer to buffer and in place, the CRC-8 helpers, and
 * the COBS framing stream. In the stream, a frame on the wire is the packet, its CRC byte, the
 * COBS encoding of both, then a zero delimiter; frameOf builds such frames for comparison. A
 * scripted Wire stands in for the transport: it hands out queued bytes and results to reads and
 * records what writes, single-byte puts and deletes reach it. The fixture creates the stream over
 * the Wire in SetUp and destroys it in TearDown.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "device/common/cobs.h"
#include "device/common/crc8.h"
#include "device/common/qCobsStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The counter is an int so that last == 255 ends the loop instead of wrapping a byte counter.
Bytes range(int first, int last) {  // first..last inclusive
  Bytes b;
  for (int i = first; i <= last; ++i) b.push_back(uint8_t(i));
  return b;
}
// Takes a by value, so the caller's vector is untouched and the joined copy is returned.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sizes the buffer to the worst case, then shrinks it to the length cobs_encode reports.
Bytes encode(const Bytes& in) {
  Bytes out(cobs_encoded_max(in.size()));
  out.resize(cobs_encode(in.data(), in.size(), out.data()));
  return out;
}
// The buffer must grow to the worst-case size before encoding, because the encoded form is longer
// than the input and is written over it.
Bytes encodeInPlace(const Bytes& in) {
  Bytes buf = in;
  buf.resize(cobs_encoded_max(in.size()));
  buf.resize(cobs_encode_inplace(buf.data(), in.size()));
  return buf;
}
// A COBS decoding is never longer than its input, so the input length is enough; invalid input
// decodes to length 0 and leaves an empty vector.
Bytes decode(const Bytes& in) {
  Bytes out(in.size());
  out.resize(cobs_decode(in.data(), in.size(), out.data()));
  return out;
}
Bytes decodeInPlace(const Bytes& in) {
  Bytes buf = in;
  buf.resize(cobs_decode_inplace(buf.data(), buf.size()));
  return buf;
}

// Trace of "zero inside": code 0x03 covers 0x11 0x22 and stands for the zero after them; the final
// code 0x02 covers 0x33 and the end of the data.
TEST(Cobs, KnownEncodings) {
  struct Case { const char* what; Bytes plain; Bytes encoded; };
  const std::vector<Case> cases = {
      {"empty", {}, {0x01}},
      {"one zero", {0x00}, {0x01, 0x01}},
      {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
      {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {"no zero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
      {"trailing zeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
      // The classic worked example: an IP header fragment with runs of zeros.
      {"ip header",
       {0x45, 0x00, 0x00, 0x2C, 0x4C, 0x79, 0x00, 0x00, 0x40, 0x06, 0x4F, 0x37},
       {0x02, 0x45, 0x01, 0x04, 0x2C, 0x4C, 0x79, 0x01, 0x05, 0x40, 0x06, 0x4F, 0x37}},
      {"packet 04 02 00 00 with its CRC", {0x04, 0x02, 0x00, 0x00, 0x41},
       {0x03, 0x04, 0x02, 0x01, 0x02, 0x41}},
      // 254 non-zero bytes fill one block; the data's implied end gets its own empty block.
      {"254 bytes", range(1, 254), cat(cat({0xFF}, range(1, 254)), {0x01})},
      {"zero then 254 bytes", cat({0x00}, range(1, 254)), cat(cat({0x01, 0xFF}, range(1, 254)), {0x01})},
      {"255 bytes", range(1, 255), cat(cat({0xFF}, range(1, 254)), {0x02, 0xFF})},
      {"254 bytes then zero", cat(range(2, 255), {0x00}), cat(cat({0xFF}, range(2, 255)), {0x01, 0x01})},
      {"253 bytes, zero, one", cat(cat(range(3, 255), {0x00}), {0x01}),
       cat(cat({0xFE}, range(3, 255)), {0x02, 0x01})},
  };
  // Each case must hold for both encoders and both decoders.
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.encoded) << c.what;
    EXPECT_EQ(encodeInPlace(c.plain), c.encoded) << c.what;
    EXPECT_EQ(decode(c.encoded), c.plain) << c.what;
    EXPECT_EQ(decodeInPlace(c.encoded), c.plain) << c.what;
  }
  // A full block at the very end without the closing empty block decodes the same.
  EXPECT_EQ(decode(cat({0xFF}, range(1, 254))), range(1, 254));
}

TEST(Cobs, InvalidEncodingsDecodeToNothing) {
  const std::vector<Bytes> bad = {
      {0x05, 0x11, 0x22},        // code points beyond the end
      {0x02, 0x11, 0x04, 0x22},  // second block too short
      {0x03, 0x11, 0x00},        // a zero inside encoded data
      {0x00},                    // a zero code
  };
  // The output buffer is a temporary as long as the input, which lives until cobs_decode returns.
  for (const auto& b : bad) EXPECT_EQ(cobs_decode(b.data(), b.size(), Bytes(b.size()).data()), 0u);
}

TEST(Cobs, RoundTripsAroundBlockBoundaries) {
  // A fixed seed keeps the random data the same on every run.
  std::mt19937 rng(7);
  // The sizes sit around one block of 254 data bytes (253 to 256) and two blocks (507 to 509).
  for (size_t n : {1, 2, 30, 31, 253, 254, 255, 256, 507, 508, 509, 1000}) {
    // 0 percent gives data with no zero at all, and 100 percent gives data made only of zeros.
    for (int zeroPercent : {0, 1, 30, 100}) {
      Bytes plain(n);
      // A non-zero byte is drawn from 1 to 255, so zeros come only from the percentage test.
      for (auto& b : plain) b = (int(rng() % 100) < zeroPercent) ? 0 : uint8_t(1 + rng() % 255);
      Bytes enc = encode(plain);
      ASSERT_LE(enc.size(), cobs_encoded_max(n));
      // No zero may appear in the encoding, since the stream uses zero as the frame delimiter.
      for (uint8_t b : enc) ASSERT_NE(b, 0) << n;
      ASSERT_EQ(encodeInPlace(plain), enc) << n << "/" << zeroPercent;
      ASSERT_EQ(decode(enc), plain) << n << "/" << zeroPercent;
      ASSERT_EQ(decodeInPlace(enc), plain) << n << "/" << zeroPercent;
    }
  }
}

TEST(Crc8, KnownValues) {
  struct Case { std::string data; uint8_t crc; };
  // The 4-byte case yields 0x41, the CRC byte that appears in the COBS case "packet 04 02 00 00
  // with its CRC".
  const Case cases[] = {
      {"123456789", 0xA1},
      {"abc", 0x42},
      {std::string("\x04\x02\x00\x00", 4), 0x41},
      {"", 0x00},
  };
  for (const auto& c : cases) {
    auto* p = reinterpret_cast<const uint8_t*>(c.data.data());
    EXPECT_EQ(crc8_create(p, c.data.size()), c.crc) << c.data;
    EXPECT_TRUE(crc8_check(p, c.data.size(), c.crc));
    // Flipping the lowest bit of the CRC must make the check fail.
    EXPECT_FALSE(crc8_check(p, c.data.size(), uint8_t(c.crc ^ 0x01)));
  }
  EXPECT_EQ(crc8_update(0, 0x01), 0x5E);  // the reflected polynomial step
}

// Prefers the absolute path when it is executable and otherwise leaves the lookup to PATH.
std::string pythonCommand() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

// The CRC agrees with an independent implementation on every single byte and on random data.
TEST(Crc8, AgreesWithCrcmod) {
  std::string probe = pythonCommand() + " -c 'import crcmod.predefined' 2>/dev/null";
  // Skips the test unless the crcmod import succeeds; the probe's error output is discarded.
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "python3 with crcmod not available";

  std::mt19937 rng(11);
  std::vector<Bytes> inputs;
  // All 256 single-byte inputs, then 64 random inputs of 1 to 40 bytes.
  for (int i = 0; i < 256; ++i) inputs.push_back({uint8_t(i)});
  for (int i = 0; i < 64; ++i) {
    Bytes b(1 + rng() % 40);
    for (auto& x : b) x = uint8_t(rng());
    inputs.push_back(b);
  }
  // The script prints, one per line, the decimal CRC of each hex argument, in argument order.
  std::string cmd = pythonCommand() +
                    " -c 'import sys, crcmod.predefined as p; f = p.mkPredefinedCrcFun(\"crc-8-maxim\"); "
                    "[print(f(bytes.fromhex(h))) for h in sys.argv[1:]]'";
  for (const auto& b : inputs) {
    cmd += ' ';
    char hex[3];
    for (uint8_t x : b) {
      // Two lowercase hex digits per byte; hex holds both digits and the terminator.
      std::snprintf(hex, sizeof hex, "%02x", x);
      cmd += hex;
    }
  }
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  size_t i = 0;
  unsigned value = 0;
  // Reads one value per input in order; output that is short or unparsable stops the loop, and the
  // count check below catches it.
  while (i < inputs.size() && std::fscanf(p, "%u", &value) == 1) {
    EXPECT_EQ(crc8_create(inputs[i].data(), inputs[i].size()), value) << "input " << i;
    ++i;
  }
  // A non-zero status means the script itself failed.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(i, inputs.size());
}

// Scripted transport under the framing stream.
struct Wire {
  // Each read pops one (result, byte) pair; with the queue empty, get returns qErrNotReady.
  std::deque<std::pair<qErr, uint8_t>> script;
  Bytes written;
  // The size of each write call, to tell one frame per packet from a merged write.
  std::vector<size_t> writes;
  Bytes put;
  int deletes = 0;
  // Returned by every write, so a test can make the transport fail.
  qErr writeResult = qErrNone;

  void feed(const Bytes& b) { for (uint8_t x : b) script.push_back({qErrNone, x}); }
  static qErr get(uint8_t* out, void* ref) {
    auto* w = static_cast<Wire*>(ref);
    if (w->script.empty()) return qErrNotReady;
    auto item = w->script.front();
    w->script.pop_front();
    *out = item.second;
    return item.first;
  }
  static qErr putProc(const uint8_t* b, void* ref) { static_cast<Wire*>(ref)->put.push_back(*b); return qErrNone; }
  static qErr write(const uint8_t* d, size_t n, void* ref) {
    auto* w = static_cast<Wire*>(ref);
    w->writes.push_back(n);
    w->written.insert(w->written.end(), d, d + n);
    return w->writeResult;
  }
  static qErr del(void* ref) { ++static_cast<Wire*>(ref)->deletes; return qErrNone; }
};

// Example: {0xAD, 0x00} plus its CRC is 3 bytes, which encode to 4; the delimiter makes the frame
// 5 bytes.
Bytes frameOf(const Bytes& wire) {
  Bytes raw = wire;
  raw.push_back(crc8_create(wire.data(), wire.size()));
  Bytes f = encode(raw);
  f.push_back(0);
  return f;
}

class CobsStreamTest : public ::testing::Test {
 protected:
  Wire wire;
  qStream* stream = nullptr;
  void SetUp() override {
    ASSERT_EQ(qStream_CreateCobsEncoding(Wire::get, Wire::putProc, Wire::write, Wire::del, &wire, &stream), qErrNone);
  }
  void TearDown() override {
    // Only destroyed here if a test has not already destroyed it and cleared the pointer.
    if (stream) qStream_Destroy(&stream);
  }
  // Bytes handed out until the stream has nothing more; the codes seen on the way.
  Bytes readAll(std::vector<qErr>* errors = nullptr) {
    Bytes out;
    // The bound keeps a stream that keeps returning errors from looping forever.
    for (int i = 0; i < 1000; ++i) {
      uint8_t b;
      qErr err = qStream_Read(stream, &b, 1);
      if (err == qErrNone) {
        out.push_back(b);
        continue;
      }
      // Any other error is recorded and reading goes on, so frames after a bad one are still
      // collected.
      if (err == qErrNotReady) break;
      if (errors) errors->push_back(err);
    }
    return out;
  }
};

TEST_F(CobsStreamTest, WritesOneFramePerPacket) {
  const Bytes packets = {0x04, 0x02, 0x00, 0x00, 0xAD, 0x00};
  ASSERT_EQ(qStream_Write(stream, packets.data(), packets.size()), qErrNone);
  // 4 packet bytes plus the CRC encode to 6 bytes, and the delimiter makes 7; the second packet
  // makes 5 the same way.
  EXPECT_EQ(wire.writes, (std::vector<size_t>{7, 5}));
  EXPECT_EQ(wire.written, cat({0x03, 0x04, 0x02, 0x01, 0x02, 0x41, 0x00}, frameOf({0xAD, 0x00})));

  // A packet split across writes goes out once complete; stray leading zeros are skipped.
  wire.written.clear();
  // The leading zeros are dropped, and the incomplete packet is held until the second write
  // completes it.
  const Bytes first = {0x00, 0x00, 0x06, 0x03};
  const Bytes second = {0x01, 0x02, 0x03};
  ASSERT_EQ(qStream_Write(stream, first.data(), first.size()), qErrNone);
  EXPECT_TRUE(wire.written.empty());
  ASSERT_EQ(qStream_Write(stream, second.data(), second.size()), qErrNone);
  EXPECT_EQ(wire.written, frameOf({0x06, 0x03, 0x01, 0x02, 0x03}));

  // Single bytes pass unframed.
  const uint8_t raw = 0x55;
  ASSERT_EQ(qStream_Write(stream, &raw, 1), qErrNone);
  EXPECT_EQ(wire.put, Bytes{0x55});

  // The largest packet travels in a 33-byte frame.
  Bytes big = {0x08, 28};
  for (int i = 0; i < 28; ++i) big.push_back(uint8_t(i));  // with a zero in it
  wire.written.clear();
  ASSERT_EQ(qStream_Write(stream, big.data(), big.size()), qErrNone);
  EXPECT_EQ(wire.written.size(), 33u);
}

TEST_F(CobsStreamTest, WriteReportsTheLastFailure) {
  // Every write to the wire now fails, yet the stream keeps sending the remaining packets.
  wire.writeResult = qErrIO;
  const Bytes packets = {0x04, 0x00, 0x06, 0x00};
  EXPECT_EQ(qStream_Write(stream, packets.data(), packets.size()), qErrIO);
  EXPECT_EQ(wire.writes.size(), 2u);  // the second packet is still tried
}

TEST_F(CobsStreamTest, ReceivedFramesAndTheirChecks) {
  Bytes badCrc = frameOf({0x04, 0x02, 0x10, 0x20});
  badCrc[badCrc.size() - 2] ^= 0x01;  // the CRC byte, which is non-zero either way
  // Forty non-zero bytes and a delimiter; the stream must report it and still read the frame that
  // follows.
  Bytes overlong(40, 0x11);
  overlong.push_back(0);
  struct Case { const char* what; Bytes line; Bytes packets; std::vector<qErr> errors; };
  const std::vector<Case> cases = {
      {"spec frame", {0x03, 0x04, 0x02, 0x01, 0x02, 0x41, 0x00}, {0x04, 0x02, 0x00, 0x00}, {}},
      {"empty frames are ignored", cat({0, 0, 0}, frameOf({0xAD, 0x00})), {0xAD, 0x00}, {}},
      {"bad crc then good", cat(badCrc, frameOf({0x06, 0x01, 0x07})), {0x06, 0x01, 0x07}, {qErrPacket}},
      {"wrong length", cat(frameOf({0x04, 0x03, 0x01}), frameOf({0x04, 0x00})), {0x04, 0x00}, {qErrPacket}},
      {"too short", cat({0x02, 0x04, 0x00}, frameOf({0x04, 0x00})), {0x04, 0x00}, {qErrPacket}},
      {"invalid code", {0x07, 0x04, 0x00}, {}, {qErrPacket}},
      {"overlong", cat(overlong, frameOf({0x02, 0x00})), {0x02, 0x00}, {qErrPacket}},
      {"two packets", cat(frameOf({0x02, 0x01, 0x00}), frameOf({0x04, 0x00})), {0x02, 0x01, 0x00, 0x04, 0x00}, {}},
  };
  // All cases run on the same stream in turn, so each one must leave the stream ready for the
  // next.
  for (const auto& c : cases) {
    wire.feed(c.line);
    std::vector<qErr> errors;
    EXPECT_EQ(readAll(&errors), c.packets) << c.what;
    EXPECT_EQ(errors, c.errors) << c.what;
    // The whole line must be consumed, including whatever follows a rejected frame.
    EXPECT_TRUE(wire.script.empty()) << c.what;
  }
}

TEST_F(CobsStreamTest, FrameArrivingInPiecesIsHandedOutWhenComplete) {
  Bytes f = frameOf({0x04, 0x01, 0x09});
  // Three bytes give no delimiter yet, so nothing is handed out until the rest arrives.
  wire.feed(Bytes(f.begin(), f.begin() + 3));
  EXPECT_TRUE(readAll().empty());
  wire.feed(Bytes(f.begin() + 3, f.end()));
  EXPECT_EQ(readAll(), (Bytes{0x04, 0x01, 0x09}));
}

TEST_F(CobsStreamTest, TransportFailureIsPassedOn) {
  // A transport error reaches the reader unchanged, while end of file is reported as qErrNotReady.
  wire.script.push_back({qErrIO, 0});
  uint8_t b;
  EXPECT_EQ(qStream_Read(stream, &b, 1), qErrIO);
  wire.script.push_back({qErrEOF, 0});
  EXPECT_EQ(qStream_Read(stream, &b, 1), qErrNotReady);
}

TEST_F(CobsStreamTest, DeleteClosesTheTransport) {
  // Destroying the stream must call the transport's delete exactly once.
  EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
  EXPECT_EQ(wire.deletes, 1);
  qStream* none = nullptr;
  // Creation without an output pointer is refused with qErrParam.
  EXPECT_EQ(qStream_CreateCobsEncoding(Wire::get, Wire::putProc, Wire::write, Wire::del, &wire, nullptr), qErrParam);
  EXPECT_EQ(none, nullptr);
}

}  // namespace

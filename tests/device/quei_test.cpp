/*
 * Exercises the UEI packet helpers: big-endian word conversion, telling UEI from non-UEI commands,
 * building requests of each value type, splitting a bytes value into chunks with a sequence
 * trailer, matching a reply against a pending request, and decoding stream samples. Packets come
 * from qPacket_CreateWithData or the qUEI creators and are released with qPacket_Destroy. The
 * helpers in the anonymous namespace only shorten that setup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvantis/qUEI.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the first dataSize bytes, so comparisons see the payload and not the packet address.
Bytes dataOf(const qPacket* p) { return Bytes(p->data, p->data + p->dataSize); }

qPacket* make(uint8_t address, const Bytes& data) {
  // The payload length is narrowed to uint8_t, so callers keep payloads well under 256 bytes.
  return qPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
}

uei request(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, ueiType type) {
  // Value-initialised, so the value union reads zero except where a caller fills it afterwards.
  uei u{};
  u.module = module;
  u.command = command;
  u.option = option;
  u.specifier = specifier;
  u.type = type;
  return u;
}

}  // namespace

TEST(qUEI, BigEndianHelpers) {
  uint8_t buf[4] = {};
  qUEI_StoreInt(buf, 0x12345678);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(qUEI_RetrieveInt(buf), 0x12345678u);
  qUEI_StoreShort(buf, 0xBEEF);
  EXPECT_EQ(buf[0], 0xBE);
  EXPECT_EQ(buf[1], 0xEF);
  EXPECT_EQ(qUEI_RetrieveShort(buf), 0xBEEF);
  // A set top bit comes back as an unsigned 0xFF000001, with no sign extension.
  const uint8_t high[4] = {0xFF, 0x00, 0x00, 0x01};
  EXPECT_EQ(qUEI_RetrieveInt(high), 0xFF000001u);

  // Words in place, the buffer deliberately unaligned.
  alignas(4) uint8_t raw[1 + 8] = {0, 0x00, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD};
  // raw+1 sits one byte past a 4-aligned start, so both words are unaligned. Bytes 00 00 01 02
  // become the host value 0x102. memcpy reads the words back without an unaligned load.
  qUEI_ModifyIntBuffer(raw + 1, 2);
  uint32_t words[2];
  std::memcpy(words, raw + 1, sizeof(words));
  EXPECT_EQ(words[0], 0x102u);
  EXPECT_EQ(words[1], 0xAABBCCDDu);
}

TEST(qUEI, PayloadKinds) {
  // The first data byte is the command. These thirteen values are the only non-UEI commands; every
  // other value from 0 to 255 must count as UEI.
  const uint8_t nonUEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  for (int cmd = 0; cmd < 256; ++cmd) {
    const bool listed = std::find(std::begin(nonUEI), std::end(nonUEI), cmd) != std::end(nonUEI);
    qPacket* p = make(2, {static_cast<uint8_t>(cmd), 0, 0});
    EXPECT_EQ(qUEI_isNotUEIPayload(p), listed) << cmd;
    EXPECT_EQ(qUEI_isUEIPayload(p), !listed) << cmd;
    qPacket_Destroy(&p);
  }
  // A null packet is neither kind.
  EXPECT_FALSE(qUEI_isNotUEIPayload(nullptr));
  EXPECT_FALSE(qUEI_isUEIPayload(nullptr));
  // With no data there is no command byte, so the packet is not UEI.
  qPacket* magic = make(0xAD, {});
  EXPECT_FALSE(qUEI_isUEIPayload(magic));  // no command byte at all
  qPacket_Destroy(&magic);
}

// Requests of each value type, plain and subindexed.
TEST(qUEI, RequestEncodings) {
  // Plain layout is command, option, specifier, then the value big-endian. Subindexed inserts the
  // subindex after the specifier: short 0x1234 gives 3,0x48,0x20,0x12,0x34 and
  // 3,0x48,0x20,9,0x12,0x34. The module number becomes the packet address.
  struct Case { ueiType type; uint32_t value; Bytes plain; Bytes subindexed; };
  const Case cases[] = {
      {ueiTypeVoid, 0, {3, 0x48, 0x20}, {3, 0x48, 0x20, 9}},
      {ueiTypeByte, 0xA5, {3, 0x48, 0x20, 0xA5}, {3, 0x48, 0x20, 9, 0xA5}},
      {ueiTypeShort, 0x1234, {3, 0x48, 0x20, 0x12, 0x34}, {3, 0x48, 0x20, 9, 0x12, 0x34}},
      {ueiTypeInt, 0xDEADBEEF, {3, 0x48, 0x20, 0xDE, 0xAD, 0xBE, 0xEF}, {3, 0x48, 0x20, 9, 0xDE, 0xAD, 0xBE, 0xEF}},
  };
  for (const auto& c : cases) {
    uei u = request(4, 3, 0x48, 0x20, c.type);
    if (c.type == ueiTypeByte) u.value.byteValue = static_cast<uint8_t>(c.value);
    if (c.type == ueiTypeShort) u.value.shortValue = static_cast<uint16_t>(c.value);
    if (c.type == ueiTypeInt) u.value.intValue = c.value;
    qPacket* p = qUEI_CreatePacket(&u);
    ASSERT_NE(p, nullptr) << c.type;
    EXPECT_EQ(p->address, 4);
    EXPECT_EQ(dataOf(p), c.plain) << c.type;
    qPacket* s = qUEI_CreateSubindexPacket(&u, 9);
    ASSERT_NE(s, nullptr) << c.type;
    EXPECT_EQ(dataOf(s), c.subindexed) << c.type;
    qPacket_Destroy(&p);
    qPacket_Destroy(&s);
  }
  // A bytes value cannot fit one request, so both single-packet creators refuse it. So do type
  // code 3 and a null request.
  uei bytes = request(4, 3, 0x88, 0x20, ueiTypeBytes);
  EXPECT_EQ(qUEI_CreatePacket(&bytes), nullptr);
  EXPECT_EQ(qUEI_CreateSubindexPacket(&bytes, 1), nullptr);
  uei unassigned = request(4, 3, 0x88, 0x20, static_cast<ueiType>(3));
  EXPECT_EQ(qUEI_CreatePacket(&unassigned), nullptr);
  EXPECT_EQ(qUEI_CreatePacket(nullptr), nullptr);
}

// A bytes value as a run of packets, decoded again with the trailer helpers.
TEST(qUEI, BytesRuns) {
  // The trailer keeps the sequence number in its low bits and sets 0x80 while more chunks follow.
  // For 50 bytes that gives chunks 24, 24, 2 with trailers 0x80, 0x81, 0x02. Length 0 still makes
  // one empty chunk.
  struct Case { size_t length; std::vector<size_t> chunks; Bytes trailers; };
  const Case cases[] = {
      {0, {0}, {0x00}},
      {1, {1}, {0x00}},
      {24, {24}, {0x00}},
      {25, {24, 1}, {0x80, 0x01}},
      {50, {24, 24, 2}, {0x80, 0x81, 0x02}},
      {72, {24, 24, 24}, {0x80, 0x81, 0x02}},
  };
  for (const auto& c : cases) {
    Bytes value(c.length);
    // Each position gets a distinct byte, so a misplaced chunk changes the reassembled value.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    uei u = request(6, 40, 0x85, 0x21, ueiTypeBytes);
    u.value.bytes.data = value.data();
    u.value.bytes.length = value.size();
    ASSERT_EQ(qUEI_GetBytesPacketCount(c.length), c.chunks.size()) << c.length;

    Bytes reassembled;
    for (uint32_t n = 0; n < c.chunks.size(); ++n) {
      qPacket* p = qUEI_CreateBytesPacket(&u, n);
      ASSERT_NE(p, nullptr) << c.length << "/" << n;
      // Each packet holds three header bytes, then its chunk, then one trailer byte.
      EXPECT_EQ(p->dataSize, c.chunks[n] + 4);
      EXPECT_EQ((Bytes{p->data[0], p->data[1], p->data[2]}), (Bytes{40, 0x85, 0x21}));
      EXPECT_EQ(p->data[p->dataSize - 1], c.trailers[n]) << c.length << "/" << n;
      EXPECT_EQ(qUEI_getBytesSequence(p), n % 128);
      EXPECT_EQ(qUEI_getBytesContinue(p), n + 1 < c.chunks.size() ? 1 : 0);
      // Only a 24-byte chunk counts as full: the last of the 72-byte case is full, the last of the
      // 50-byte case is not.
      EXPECT_EQ(qUEI_getBytesFullPacket(p), c.chunks[n] == 24);
      reassembled.insert(reassembled.end(), p->data + 3, p->data + 3 + c.chunks[n]);
      qPacket_Destroy(&p);
    }
    EXPECT_EQ(reassembled, value) << c.length;
    // An index equal to the packet count is past the end.
    EXPECT_EQ(qUEI_CreateBytesPacket(&u, static_cast<uint32_t>(c.chunks.size())), nullptr);
  }
}

TEST(qUEI, BytesSequenceWrapsOnTheSendingSide) {
  // 130 chunks force the 7-bit sequence to wrap: packet 128 carries 0, packet 129 carries 1, and
  // only 129 clears the continue bit.
  Bytes value(130 * 24, 0x5A);
  uei u = request(6, 40, 0x85, 0x21, ueiTypeBytes);
  u.value.bytes.data = value.data();
  u.value.bytes.length = value.size();
  ASSERT_EQ(qUEI_GetBytesPacketCount(value.size()), 130u);
  for (uint32_t n : {126u, 127u, 128u, 129u}) {
    qPacket* p = qUEI_CreateBytesPacket(&u, n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qUEI_getBytesSequence(p), n % 128);
    EXPECT_EQ(qUEI_getBytesContinue(p), n < 129 ? 1 : 0);
    qPacket_Destroy(&p);
  }
  uei missing = u;
  missing.value.bytes.data = nullptr;
  EXPECT_EQ(qUEI_CreateBytesPacket(&missing, 0), nullptr);
  EXPECT_EQ(qUEI_getBytesSequence(nullptr), 0);
  EXPECT_EQ(qUEI_getBytesContinue(nullptr), 0);
  qPacket* empty = make(2, {});
  EXPECT_EQ(qUEI_getBytesSequence(empty), 0);  // no trailer to read
  EXPECT_EQ(qUEI_getBytesContinue(empty), 0);
  qPacket_Destroy(&empty);
}

TEST(qUEI, ReplyMatching) {
  // accepted is MatchReply's result; type, value and specifier are what the request holds
  // afterwards.
  struct Case {
    const char* name; uint8_t address; Bytes data; bool accepted;
    ueiType type; uint32_t value; uint8_t specifier;
  };
  // Expecting the reply to a get of option 7 on entity 3 of module 4 (set up below).
  const Case cases[] = {
      {"void", 4, {3, 7, 3}, true, ueiTypeVoid, 0, 3},
      {"byte", 4, {3, 7, 3, 0x42}, true, ueiTypeByte, 0x42, 3},
      {"short", 4, {3, 7, 3, 0x12, 0x34}, true, ueiTypeShort, 0x1234, 3},
      {"int", 4, {3, 7, 0x23, 1, 2, 3, 4}, true, ueiTypeInt, 0x01020304, 3},
      {"other size accepted unchanged", 4, {3, 7, 3, 1, 2, 3}, true, ueiTypeBytes, 0x55, 3},
      {"error reply", 4, {3, 7, 0x83, 13}, true, ueiTypeBytes, 13, 0x83},
      {"error reply without a code", 4, {3, 7, 0x83}, true, ueiTypeBytes, qErrUnknown, 0x83},
      {"other module", 6, {3, 7, 3, 1}, false, ueiTypeBytes, 0x55, 3},
      {"other command", 4, {5, 7, 3, 1}, false, ueiTypeBytes, 0x55, 3},
      {"flags in the option byte", 4, {3, 0x47, 3, 1}, false, ueiTypeBytes, 0x55, 3},
      {"other index", 4, {3, 7, 4, 1}, false, ueiTypeBytes, 0x55, 3},
      {"too short", 4, {3, 7}, false, ueiTypeBytes, 0x55, 3},
  };
  for (const auto& c : cases) {
    // The pending request starts as a bytes type holding 0x55. A rejected or size-mismatched reply
    // leaves exactly that, which the cases expect.
    uei u = request(4, 3, 7, 3, ueiTypeBytes);
    u.value.intValue = 0x55;
    qPacket* p = make(c.address, c.data);
    // The reply must come from the request's module with the same command and exactly the same
    // option byte. Its specifier may carry the 0x20 bit and still match index 3. One, two or four
    // value bytes set the type. A set 0x80 bit marks an error reply: its code goes to byteValue,
    // or qErrUnknown when absent.
    EXPECT_EQ(qUEI_MatchReply(p, &u), c.accepted) << c.name;
    EXPECT_EQ(u.type, c.type) << c.name;
    EXPECT_EQ(u.specifier, c.specifier) << c.name;
    // Reads the union member the resulting type selects. An error reply keeps its code in
    // byteValue.
    uint32_t got = u.type == ueiTypeByte ? u.value.byteValue
                 : u.type == ueiTypeShort ? u.value.shortValue
                 : u.type == ueiTypeInt ? u.value.intValue
                 : (u.specifier & 0x80) ? u.value.byteValue : u.value.intValue;
    if (c.type != ueiTypeVoid) {
      EXPECT_EQ(got, c.value) << c.name;
    }
    qPacket_Destroy(&p);
  }
  uei u = request(4, 3, 7, 3, ueiTypeVoid);
  EXPECT_FALSE(qUEI_MatchReply(nullptr, &u));
}

// Stream packets and single samples.
TEST(qUEI, StreamSamples) {
  // The eight timestamp bytes read big-endian as tsValue.
  const Bytes ts = {0x00, 0x00, 0x01, 0x02, 0x80, 0x00, 0x00, 0x03};
  const uint64_t tsValue = 0x0000010280000003ull;
  // Layout: command 12, option 0x05, specifier with stream bit 0x40, type code, optional subindex,
  // timestamp, value, then a trailer byte.
  auto sample = [&](uint8_t type, bool subindexed, const Bytes& value, uint8_t trailer = 0) {
    Bytes d = {12, 0x05, 0x42, type};
    if (subindexed) d.push_back(0x09);
    d.insert(d.end(), ts.begin(), ts.end());
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(trailer);
    return d;
  };
  struct Case {
    const char* name; Bytes data; bool stream; uint8_t type; bool isSample;
    qErr result; uint32_t value; uint8_t subindex;
  };
  // Types 1-3 are plain byte/short/int and 5-7 the subindexed ones. A nonzero trailer or type 4
  // reports a bytes stream (qErrSize). A value length wrong for its type gives qErrPacket. Failed
  // type queries report 0.
  const Case cases[] = {
      {"byte", sample(1, false, {0xAB}), true, 1, true, qErrNone, 0xAB, 0},
      {"short", sample(2, false, {0xAB, 0xCD}), true, 2, true, qErrNone, 0xABCD, 0},
      {"int", sample(3, false, {1, 2, 3, 4}), true, 3, true, qErrNone, 0x01020304, 0},
      {"subindexed byte", sample(5, true, {0x7F}), true, 5, true, qErrNone, 0x7F, 9},
      {"subindexed short", sample(6, true, {0xFF, 0xFE}), true, 6, true, qErrNone, 0xFFFE, 9},
      {"subindexed int", sample(7, true, {0xFF, 0, 0, 1}), true, 7, true, qErrNone, 0xFF000001, 9},
      {"bytes stream (sequence)", sample(1, false, {0xAB}, 0x01), true, 4, false, qErrSize, 0, 0},
      {"bytes stream (more bit)", sample(1, false, {0xAB}, 0x80), true, 4, false, qErrSize, 0, 0},
      {"wrong size for its type", sample(2, false, {0xAB}), true, 2, false, qErrPacket, 0, 0},
      {"type 4 without trailer bits", sample(4, false, {0xAB}), true, 4, false, qErrSize, 0, 0},
      {"unknown type", sample(9, false, {0xAB}), true, 0, false, qErrPacket, 0, 0},
      {"stream bit clear", {12, 0x05, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false, 0, false, qErrPacket, 0, 0},
      {"get flag set", {12, 0x45, 0x42, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false, 0, false, qErrPacket, 0, 0},
      {"non-UEI command", {73, 0x05, 0x42, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false, 0, false, qErrPacket, 0, 0},
      {"too short", {12, 0x05, 0x42, 1}, false, 0, false, qErrPacket, 0, 0},
  };
  for (const auto& c : cases) {
    qPacket* p = make(2, c.data);
    ASSERT_NE(p, nullptr) << c.name;
    // The 0xEE sentinel shows the type is written even when the query fails.
    uint8_t type = 0xEE;
    EXPECT_EQ(qUEI_GetStreamPacketType(p, &type), c.type != 0) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    if (c.stream) {
      EXPECT_TRUE(qUEI_isStreamPacket(p)) << c.name;
    }
    EXPECT_EQ(qUEI_IsStreamSample(p), c.isSample) << c.name;
    uint64_t t = 0;
    uint32_t v = 0;
    // The sentinel shows a plain sample sets the subindex to 0.
    uint8_t s = 0xEE;
    EXPECT_EQ(qUEI_GetStreamSample(p, &t, &v, &s), c.result) << c.name;
    if (c.result == qErrNone) {
      EXPECT_EQ(t, tsValue) << c.name;
      EXPECT_EQ(v, c.value) << c.name;
      EXPECT_EQ(s, c.subindex) << c.name;
      // Null output pointers are accepted.
      EXPECT_EQ(qUEI_GetStreamSample(p, nullptr, nullptr, nullptr), qErrNone);
    }
    qPacket_Destroy(&p);
  }
  EXPECT_FALSE(qUEI_isStreamPacket(nullptr));
}

/*
 * Checks qPacket, a record holding an address, a data size, up to 28 data bytes and a count of
 * bytes taken. A packet is either built whole by CreateWithData or assembled by AddByte: address
 * first, then size, then data. It is complete when all dataSize + 2 bytes are in. GetBytes writes
 * the same address, size and data layout back out, and feeding that output to AddByte rebuilds the
 * packet. Records without the library's validity mark, and packets whose header was refused, are
 * rejected by every call. Reset is what lets a refused packet be used again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "corvantis/qPacket.h"

namespace {

// Owns one packet for a test and frees it at scope end, skipping the free if the pointer was
// already nulled.
struct PacketHolder {
  qPacket* p = qPacket_Create();
  ~PacketHolder() { if (p != nullptr) qPacket_Destroy(&p); }
};

}  // namespace

TEST(qPacket, CreateWithDataSizeLimits) {
  // Sized 29 so the refused 29-byte request still points at enough bytes; only the first three are
  // nonzero.
  const uint8_t data[29] = {1, 2, 3};
  qPacket* p28 = qPacket_CreateWithData(4, 28, data);
  ASSERT_NE(p28, nullptr);
  EXPECT_TRUE(qPacket_IsComplete(p28));
  // 30 is the two header bytes plus 28 data bytes.
  EXPECT_EQ(p28->count, 30);
  EXPECT_EQ(qPacket_CreateWithData(4, 29, data), nullptr);
  // A nonzero size with no data is refused.
  EXPECT_EQ(qPacket_CreateWithData(4, 3, nullptr), nullptr);

  // Zero data bytes are allowed and the packet is complete at once; its wire form is just the
  // address and a zero size.
  qPacket* empty = qPacket_CreateWithData(6, 0, data);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(qPacket_IsComplete(empty));
  uint8_t wire[2];
  size_t n = 0;
  EXPECT_EQ(qPacket_GetBytes(empty, wire, sizeof(wire), &n), qErrNone);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(wire[0], 6);
  EXPECT_EQ(wire[1], 0);

  qPacket* copy = qPacket_Copy(p28);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, p28);
  EXPECT_EQ(copy->address, 4);
  EXPECT_EQ(copy->dataSize, 28);
  EXPECT_EQ(copy->data[2], 3);
  EXPECT_EQ(qPacket_Copy(nullptr), nullptr);

  EXPECT_EQ(qPacket_Destroy(&p28), qErrNone);
  EXPECT_EQ(p28, nullptr);
  EXPECT_EQ(qPacket_Destroy(&p28), qErrParam);
  EXPECT_EQ(qPacket_Destroy(nullptr), qErrParam);
  qPacket_Destroy(&empty);
  qPacket_Destroy(&copy);
}

TEST(qPacket, UnmarkedRecordIsInvalidEverywhere) {
  // A zeroed record lacks the validity mark. The getters answer qErrPacket, while AddByte, Reset
  // and GetBytes answer qErrParam.
  qPacket fake{};
  fake.dataSize = 3;
  uint8_t out = 0;
  uint8_t wire[32];
  EXPECT_FALSE(qVALIDPACKET(&fake));
  EXPECT_FALSE(qVALIDPACKET(nullptr));
  EXPECT_EQ(qPacket_GetCmd(&fake, &out), qErrPacket);
  EXPECT_EQ(qPacket_AddByte(&fake, 2), qErrParam);
  EXPECT_EQ(qPacket_Reset(&fake), qErrParam);
  EXPECT_EQ(qPacket_GetBytes(&fake, wire, sizeof(wire), nullptr), qErrParam);
  EXPECT_FALSE(qPacket_IsComplete(&fake));
  EXPECT_EQ(qPacket_Copy(&fake), nullptr);
  qPacket* fp = &fake;
  // Destroy refuses the record and leaves the caller's pointer unchanged.
  EXPECT_EQ(qPacket_Destroy(&fp), qErrParam);  // not ours to free
  EXPECT_EQ(fp, &fake);
}

TEST(qPacket, AccessorsMaskFlags) {
  // Byte 0 is the command; the option and index getters drop the high flag bits, so 0xC3 reads as
  // 3 and 0xE2 as 2.
  const uint8_t data[] = {0x05, 0xC3, 0xE2};
  qPacket* p = qPacket_CreateWithData(2, 3, data);
  uint8_t v = 0;
  EXPECT_EQ(qPacket_GetCmd(p, &v), qErrNone);
  EXPECT_EQ(v, 0x05);
  EXPECT_EQ(qPacket_GetOption(p, &v), qErrNone);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(qPacket_GetIndex(p, &v), qErrNone);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(qPacket_GetCmd(p, nullptr), qErrParam);
  qPacket_Destroy(&p);

  // Too short for the byte asked for.
  qPacket* shortPacket = qPacket_CreateWithData(2, 1, data);
  EXPECT_EQ(qPacket_GetCmd(shortPacket, &v), qErrNone);
  EXPECT_EQ(qPacket_GetOption(shortPacket, &v), qErrPacket);
  EXPECT_EQ(qPacket_GetIndex(shortPacket, &v), qErrPacket);
  qPacket_Destroy(&shortPacket);
  qPacket* none = qPacket_CreateWithData(2, 0, data);
  EXPECT_EQ(qPacket_GetCmd(none, &v), qErrPacket);
  qPacket_Destroy(&none);
}

// Byte-by-byte assembly: each case feeds bytes to a fresh packet and lists the result of
// every step and whether the packet is complete afterwards.
TEST(qPacket, ByteWiseAssembly) {
  // For one fed byte: the expected result, and whether the packet is complete afterwards.
  struct Step { uint8_t byte; qErr result; bool complete; };
  struct Case { const char* name; std::vector<Step> steps; };
  // Once the address or size is refused, every later byte is refused until a reset. In the first
  // case, address 2 and size 3 make the packet complete on the fifth byte, and a sixth byte is
  // refused.
  const Case cases[] = {
      {"three data bytes, then one too many",
       {{0x02, qErrNone, false}, {0x03, qErrNone, false}, {0x05, qErrNone, false},
        {0x06, qErrNone, false}, {0x07, qErrNone, true}, {0x08, qErrPacket, false}}},
      {"zero address refused and stays refused",
       {{0x00, qErrPacket, false}, {0x02, qErrPacket, false}, {0x01, qErrPacket, false}}},
      {"length 29 refused",
       {{0x02, qErrNone, false}, {29, qErrPacket, false}, {0x01, qErrPacket, false}}},
      {"zero-length packet is complete after its header; a further byte is refused",
       {{0xAD, qErrNone, false}, {0x00, qErrNone, true}, {0x05, qErrPacket, false}}},
      {"odd address is the caller's concern",
       {{0x03, qErrNone, false}, {0x01, qErrNone, false}, {0x09, qErrNone, true}}},
  };
  for (const auto& c : cases) {
    PacketHolder h;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(qPacket_AddByte(h.p, c.steps[i].byte), c.steps[i].result) << c.name << " step " << i;
      EXPECT_EQ(qPacket_IsComplete(h.p), c.steps[i].complete) << c.name << " step " << i;
    }
  }

  PacketHolder h;
  for (uint8_t b : {0x02, 0x03, 0x05, 0x06, 0x07}) ASSERT_EQ(qPacket_AddByte(h.p, b), qErrNone);
  EXPECT_EQ(h.p->address, 2);
  EXPECT_EQ(h.p->dataSize, 3);
  EXPECT_EQ(h.p->data[0], 5);
  EXPECT_EQ(h.p->data[1], 6);
  EXPECT_EQ(h.p->data[2], 7);

  // A refused size of 29 stays in dataSize, so GetBytes and Copy keep refusing the packet. Reset
  // clears dataSize and count, so assembly starts over from an address.
  PacketHolder bad;
  qPacket_AddByte(bad.p, 2);
  EXPECT_EQ(qPacket_AddByte(bad.p, 29), qErrPacket);
  EXPECT_EQ(bad.p->dataSize, 29);  // recorded until reset
  uint8_t wire[64];
  EXPECT_EQ(qPacket_GetBytes(bad.p, wire, sizeof(wire), nullptr), qErrPacket);
  EXPECT_EQ(qPacket_Copy(bad.p), nullptr);
  EXPECT_EQ(qPacket_Reset(bad.p), qErrNone);
  EXPECT_EQ(bad.p->dataSize, 0);
  EXPECT_EQ(bad.p->count, 0);
  for (uint8_t b : {0x04, 0x01, 0x09}) EXPECT_EQ(qPacket_AddByte(bad.p, b), qErrNone);
  EXPECT_TRUE(qPacket_IsComplete(bad.p));
}

TEST(qPacket, LongFeedOverrunsWithoutWrapping) {
  // A maximal packet, then bytes fed without a reset: every extra byte is an overrun, however
  // many follow (the count must not wrap round into a new header).
  PacketHolder h;
  EXPECT_EQ(qPacket_AddByte(h.p, 2), qErrNone);
  EXPECT_EQ(qPacket_AddByte(h.p, 28), qErrNone);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(qPacket_AddByte(h.p, static_cast<uint8_t>(i)), qErrNone);
  EXPECT_TRUE(qPacket_IsComplete(h.p));
  EXPECT_EQ(h.p->data[27], 27);
  // 600 extra bytes are more than twice 256, so a one-byte count would wrap back to a header
  // position. The unchanged data[27] shows no extra byte is stored.
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(qPacket_AddByte(h.p, 0x11), qErrOverrun) << i;
    EXPECT_FALSE(qPacket_IsComplete(h.p));
  }
  EXPECT_EQ(h.p->data[27], 27);
}

TEST(qPacket, GetBytesBufferSizes) {
  const uint8_t data[] = {9, 8, 7, 6};
  qPacket* p = qPacket_CreateWithData(0x10, 4, data);
  uint8_t exact[6];
  size_t n = 0;
  // 6 is the two header bytes plus four data bytes; a 5-byte buffer is too small and yields
  // qErrOverrun.
  EXPECT_EQ(qPacket_GetBytes(p, exact, sizeof(exact), &n), qErrNone);
  EXPECT_EQ(n, 6u);
  const uint8_t expected[] = {0x10, 4, 9, 8, 7, 6};
  EXPECT_EQ(0, memcmp(exact, expected, sizeof(expected)));
  EXPECT_EQ(qPacket_GetBytes(p, exact, 5, &n), qErrOverrun);
  EXPECT_EQ(qPacket_GetBytes(p, nullptr, 6, &n), qErrParam);
  // The count output is optional.
  EXPECT_EQ(qPacket_GetBytes(p, exact, 6, nullptr), qErrNone);

  // Round trip through assembly.
  PacketHolder h;
  // Feeding the six serialized bytes back through AddByte must rebuild the same data.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(qPacket_AddByte(h.p, exact[i]), qErrNone);
  ASSERT_TRUE(qPacket_IsComplete(h.p));
  EXPECT_EQ(0, memcmp(h.p->data, data, sizeof(data)));
  qPacket_Destroy(&p);
}

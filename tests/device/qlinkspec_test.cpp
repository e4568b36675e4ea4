/*
 * Checks the linkSpec record's lifecycle and how its serial port name is read back. Create returns
 * a record that is all zero except its type. Copy returns a separate record with the same bytes.
 * Destroy nulls the caller's pointer and answers qErrParam once that pointer is null.
 * GetSerialPortName returns the name's full length, limited to the record's own field, while
 * copying at most bufferSize - 1 bytes plus a terminator.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "corvantis/qLinkSpec.h"

TEST(qLinkSpec, CreateCopyDestroy) {
  linkSpec* spec = qLinkSpec_Create(TCPIP);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, TCPIP);
  const linkSpec zero{};
  linkSpec expected = zero;
  expected.type = TCPIP;
  // Comparing the whole record against a zeroed one with only the type set shows that Create
  // leaves every other field zero.
  EXPECT_EQ(0, memcmp(spec, &expected, sizeof(linkSpec)));

  spec->serialNumber = 0x40F5849A;
  spec->ipAddress = 0x0100007F;
  spec->ipPort = 50000;
  // The copy is taken after fields are set, so the byte comparison shows that set values are
  // carried over.
  linkSpec* copy = qLinkSpec_Copy(*spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, spec);
  EXPECT_EQ(0, memcmp(copy, spec, sizeof(linkSpec)));

  EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrNone);
  EXPECT_EQ(spec, nullptr);
  // A second destroy through the already-nulled pointer is refused rather than freeing twice.
  EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrParam);
  EXPECT_EQ(qLinkSpec_Destroy(nullptr), qErrParam);
  EXPECT_EQ(qLinkSpec_Destroy(&copy), qErrNone);
}

TEST(qLinkSpec, SerialPortNameStaysInsideTheRecord) {
  struct Case { const char* name; size_t fill; size_t bufferSize; size_t length; size_t copied; };
  // Each case gives the 'A' fill count (0 means a terminated name), the buffer size passed, the
  // length expected back and the bytes expected in the buffer. For example, "/dev/ttyUSB0" is 12
  // long: a 5-byte buffer gets 4 bytes and a terminator, and the call still returns 12.
  const Case cases[] = {
      {"terminated", 0, 64, 12, 12},
      {"cut to the buffer", 0, 5, 12, 4},
      {"unterminated, 100 bytes", 100, 128, 100, 100},
      {"unterminated, small buffer", 100, 10, 100, 9},
  };
  for (const auto& c : cases) {
    linkSpec* spec = qLinkSpec_Create(SERIAL);
    ASSERT_NE(spec, nullptr);
    if (c.fill > 0) {
      memset(spec->serialPortName, 'A', c.fill);  // as received: no terminator anywhere
    } else {
      strcpy(spec->serialPortName, "/dev/ttyUSB0");
    }
    char buffer[128];
    // Filling with 0x7E means strlen only finds a terminator that the call itself wrote.
    memset(buffer, 0x7E, sizeof(buffer));
    // The unterminated cases expect a length of 100, so the scan stops within the record's field.
    EXPECT_EQ(qLinkSpec_GetSerialPortName(spec, buffer, c.bufferSize), c.length) << c.name;
    EXPECT_EQ(strlen(buffer), c.copied) << c.name;
    EXPECT_EQ(0, strncmp(buffer, spec->serialPortName, c.copied)) << c.name;
    qLinkSpec_Destroy(&spec);
  }
  // With no record, the call returns 0 and, when given a buffer, leaves it as an empty string.
  EXPECT_EQ(qLinkSpec_GetSerialPortName(nullptr, nullptr, 0), 0u);
  char small[4] = "xyz";
  EXPECT_EQ(qLinkSpec_GetSerialPortName(nullptr, small, sizeof(small)), 0u);
  EXPECT_STREQ(small, "");
}

/*
 * Checks that qError_GetErrorText and qError_GetErrorDescription give each code's name and
 * description, and that codes 34 and above, up to 0xFFFFFFFF, fall back to the qErrUnknown texts.
 */
#include <gtest/gtest.h>

#include "corvantis/qErr.h"

TEST(qError, TextsAndOutOfRangeRows) {
  struct Case { uint32_t code; const char* name; const char* description; };
  const Case cases[] = {
      {0, "qErrNone", "Success, no error"},
      {11, "qErrNotReady", "Not ready, no bytes available"},
      {27, "qErrShortCommand", "Corvantis command to short"},
      {34, "qErrUnknown", "Unknown error"},
      {35, "qErrUnknown", "Unknown error"},
      {0xFFFFFFFFu, "qErrUnknown", "Unknown error"},
  };
  // Each failure is tagged with its code, so a wrong row in the table shows which code it belongs
  // to.
  for (const auto& c : cases) {
    EXPECT_STREQ(qError_GetErrorText(c.code), c.name) << c.code;
    EXPECT_STREQ(qError_GetErrorDescription(c.code), c.description) << c.code;
  }
}

#include "PrintChars.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintChars, DumpsBytesReadably) {
  struct Case {
    const char* name;
    const char* bytes;
    int length;
    const char* decimal;
    const char* hex;
  };
  const Case kCases[] = {
      {"letter and control byte", "A\x01", 2, "A[1]", "A[01]"},
      {"high byte, zero byte, space", "\xFF\x00 ", 3, "[255][0] ", "[ff][00] "},
      {"a line feed is a byte like any other", "x\n", 2, "x[10]", "x[0a]"},
      {"only the given length", "ABC", 2, "AB", "AB"},
      {"null pointer", nullptr, 4, "", ""},
      {"zero length", "A", 0, "", ""},
      {"negative length", "A", -3, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    VoroAPI::printchars(c.bytes, c.length);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.decimal);
    testing::internal::CaptureStdout();
    printchars(c.bytes, c.length);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.hex);
  }
}

}  // namespace

#include "PrintChars.h"

#include <gtest/gtest.h>

#include <string>

#include "ServerLog.h"
#include "TestSupport.h"

// The shared library, as the build made it.
std::string SharedLibraryFile();

namespace {

TEST(PrintChars, DumpsBytesReadably) {
  struct Case {
    const char* name;
    const char* bytes;
    int length;
    const char* decimal;
  };
  const Case kCases[] = {
      {"letter and control byte", "A\x01", 2, "A[1]"},
      {"high byte, zero byte, space", "\xFF\x00 ", 3, "[255][0] "},
      {"a line feed is a byte like any other", "x\n", 2, "x[10]"},
      {"only the given length", "ABC", 2, "AB"},
      {"null pointer", nullptr, 4, ""},
      {"zero length", "A", 0, ""},
      {"negative length", "A", -3, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    VoroAPI::printchars(c.bytes, c.length);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.decimal);
  }
}

// A server links the library's code beside its own log: the two dumps are
// different functions, and each keeps its own output.
TEST(PrintChars, TheLibrarysDumpAndTheServersLogLiveSideBySide) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(setupLogging(true, ""));
  printchars("B\x02", 2);
  writeToLog(false, "|");
  flushLog();
  VoroAPI::printchars("A\x01", 2);
  closeLog();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("B[2]|A[1]"), std::string::npos) << out;
}

// Loaded beside a server, a global printchars of the shared library would
// take the place of the server's own (or the other way round).
TEST(PrintChars, TheSharedLibraryExportsNoGlobalPrintchars) {
  const auto r = voro_test::RunCommand("nm -D --defined-only " + voro_test::ShellQuote(SharedLibraryFile()), false);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("_ZN7VoroAPI10printcharsEPKci"), std::string::npos) << "the library's own dump is exported";
  EXPECT_EQ(r.output.find("_Z10printcharsPKci"), std::string::npos);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "Utf32ToUtf8.h"

TEST(Utf32ToUtf8, EncodesScalarsAndReplacesTheRest) {
  struct Case {
    const char* name;
    std::wstring input;
    const char* hex;
  };
  const Case kCases[] = {
      {"ascii", L"Hi", "4869"},
      {"e acute", std::wstring(1, wchar_t(0xE9)), "c3a9"},
      {"euro", std::wstring(1, wchar_t(0x20AC)), "e282ac"},
      {"emoji", std::wstring(1, wchar_t(0x1F600)), "f09f9880"},
      {"last scalar", std::wstring(1, wchar_t(0x10FFFF)), "f48fbfbf"},
      {"high surrogate", std::wstring(1, wchar_t(0xD800)), "efbfbd"},
      {"low surrogate", std::wstring(1, wchar_t(0xDFFF)), "efbfbd"},
      {"above unicode", std::wstring(1, wchar_t(0x110000)), "efbfbd"},
      {"above 21 bits", std::wstring(1, wchar_t(0x200000)), "efbfbd"},
      {"mixed", std::wstring{L'a', wchar_t(0xD83D), L'b'}, "61efbfbd62"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voro_test::Hex(VoroAPI::Utf32ToUtf8(c.input)), c.hex);
  }
}

// Python's strict UTF-8 decoder is the independent judge of validity.
TEST(Utf32ToUtf8, OutputIsValidUtf8ForAnyValue) {
  std::wstring all;
  for (uint32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0xE000u,
                     0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu, 0x110000u, 0x1FFFFFu, 0x200000u, 0x7FFFFFFFu}) {
    all.push_back(static_cast<wchar_t>(c));
  }
  const std::string utf8 = VoroAPI::Utf32ToUtf8(all);
  const voro_test::TempDir dir;
  ASSERT_TRUE(voro_test::WriteFile(dir.file("t.txt"), utf8));
  const auto r = voro_test::RunCommand("python3 -c 'import sys; s=open(sys.argv[1],\"rb\").read().decode(\"utf-8\"); "
                                       "print(len(s))' " + dir.file("t.txt"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, std::to_string(all.size()) + "\n");
}

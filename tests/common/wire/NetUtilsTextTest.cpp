/*
 * Tests the text helpers of NetUtils: rendering bytes in printable form, printf-style formatting
 * into a string, and error texts. Expected values come from fixed tables or from an independent
 * source, which is snprintf for formatting and Python's os.strerror for error texts. Two tests
 * change the process-wide character locale and put it back before they end, since later tests in
 * the same process would otherwise run under it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "NetUtils.h"
#include "PythonPeer.h"

using DavAde::PrintableStrFormat;

namespace {

TEST(PrintableStrTest, RendersEachByteByForm) {
  struct Case {
    const char* name;
    std::string bytes;
    PrintableStrFormat form;
    std::string expected;
  };
  // The length is given because the first byte is NUL and would end the string at once. The bytes
  // sit on the borders of the printable range, which runs from 0x20 to 0x7e.
  const std::string edges("\x00\x1f\x20\x7e\x7f\x80\xff", 7);
  // Hex values have two digits and decimal values no padding, so byte 0 gives [00] or [0].
  // Brackets in the input are not escaped: the text "[0a]" and a line feed render alike in the
  // ascii and hex form, so the output cannot always be turned back into bytes.
  const Case kCases[] = {
      {"A and line feed, ascii and hex", "A\n", DavAde::asciiAndHex, "A[0a]"},
      {"A and line feed, ascii and decimal", "A\n", DavAde::asciiAndDecimal, "A[10]"},
      {"A and line feed, all decimal", "A\n", DavAde::allDecimal, "[65][10]"},
      {"A and line feed, all hex", "A\n", DavAde::allHex, "[41][0a]"},
      {"edges, ascii and hex", edges, DavAde::asciiAndHex, "[00][1f] ~[7f][80][ff]"},
      {"edges, ascii and decimal", edges, DavAde::asciiAndDecimal, "[0][31] ~[127][128][255]"},
      {"edges, all hex", edges, DavAde::allHex, "[00][1f][20][7e][7f][80][ff]"},
      {"edges, all decimal", edges, DavAde::allDecimal, "[0][31][32][126][127][128][255]"},
      {"brackets are printable", "[0a]", DavAde::asciiAndHex, "[0a]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DavAde::printableStr(c.bytes.data(), static_cast<int>(c.bytes.size()), c.form), c.expected);
  }
}

TEST(PrintableStrTest, EmptyForNullOrNoLength) {
  struct Case {
    const char* name;
    const char* p;
    int len;
  };
  // The null row has a positive length, so the pointer itself must be checked and not only the
  // length.
  const Case kCases[] = {{"null pointer", nullptr, 5}, {"zero length", "abc", 0}, {"negative length", "abc", -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto form : {DavAde::allHex, DavAde::allDecimal, DavAde::asciiAndHex, DavAde::asciiAndDecimal}) {
      EXPECT_EQ(DavAde::printableStr(c.p, c.len, form), "");
    }
  }
}

TEST(PrintableStrTest, IgnoresTheProgramLocale) {
  // A Latin-1 or UTF-8 locale must not make bytes above 0x7E print as themselves.
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  // The pointer from setlocale may be overwritten by the next call, so the name is copied before
  // the locale is switched.
  const std::string keep = saved != nullptr ? saved : "C";
  // If C.UTF-8 is not installed, the check still runs under the current locale and there is
  // nothing to restore.
  const bool switched = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  const std::string bytes("\xe9\xa0", 2);
  EXPECT_EQ(DavAde::printableStr(bytes.data(), 2, DavAde::asciiAndHex), "[e9][a0]");
  if (switched) std::setlocale(LC_CTYPE, keep.c_str());
}

// What glibc's snprintf makes of the same call: its count and, in a buffer
// big enough, its text. The helper must never truncate.
template <class... Args>
std::string GlibcFormat(int& count, const char* format, Args... args) {
  // The first call has no buffer and only counts; the second writes into one with room for the
  // closing NUL. The string is built from the count, so a NUL inside the text does not cut it
  // short. A negative count marks a failed conversion.
  count = std::snprintf(nullptr, 0, format, args...);
  if (count < 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(count) + 1);
  std::snprintf(buf.data(), buf.size(), format, args...);
  return std::string(buf.data(), static_cast<size_t>(count));
}

TEST(StringFormatTest, AgreesWithSnprintfAroundTheStackBuffer) {
  struct Case {
    const char* name;
    size_t fill;  // characters of 'x' passed through %s
  };
  // 1023 characters plus the closing NUL just fill a 1024-byte buffer, so 1024 characters is the
  // first size that no longer fits.
  const Case kCases[] = {
      {"empty", 0},          {"one", 1},           {"1022 characters", 1022}, {"1023 characters", 1023},
      {"1024 characters", 1024}, {"1025 characters", 1025}, {"5000 characters", 5000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string fill(c.fill, 'x');
    int count = 0;
    const std::string expected = GlibcFormat(count, "%s", fill.c_str());
    const std::string got = DavAde::string_format("%s", fill.c_str());
    EXPECT_EQ(static_cast<int>(got.size()), count);
    EXPECT_EQ(got, expected);

    // snprintf into the 1024-byte stack size truncates at 1023; the helper
    // agrees below that and returns the whole text above it.
    char stackBuf[1024];
    const int n = std::snprintf(stackBuf, sizeof stackBuf, "%s", fill.c_str());
    EXPECT_EQ(n, static_cast<int>(c.fill));
    if (c.fill <= 1023) EXPECT_EQ(got, std::string(stackBuf));
    else EXPECT_EQ(got.substr(0, 1023), std::string(stackBuf));
  }
}

TEST(StringFormatTest, MixedConversionsMatchSnprintf) {
  // 1020 characters and the six digits of 123456 make 1026, so the limit is crossed in the middle
  // of the number.
  const std::string long1020(1020, 'y');
  int count = 0;
  struct Case {
    const char* name;
    std::string got, expected;
  };
  const Case kCases[] = {
      {"integers and text", DavAde::string_format("%d-%u-%s-%05.2f", -42, 7u, "ok", 3.14159),
       GlibcFormat(count, "%d-%u-%s-%05.2f", -42, 7u, "ok", 3.14159)},
      {"crossing 1024 with a number", DavAde::string_format("%s%d", long1020.c_str(), 123456),
       GlibcFormat(count, "%s%d", long1020.c_str(), 123456)},
      {"embedded NUL counts", DavAde::string_format("a%cb", 0), GlibcFormat(count, "a%cb", 0)},
      {"percent sign", DavAde::string_format("100%%"), "100%"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  // 'a', NUL and 'b' make three characters; a result built up to the first NUL would have one.
  EXPECT_EQ(DavAde::string_format("a%cb", 0).size(), 3u);
}

TEST(StringFormatTest, EncodingErrorGivesEmptyString) {
  // In the C locale a wide character outside ASCII cannot be converted.
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  const std::string keep = saved != nullptr ? saved : "C";
  std::setlocale(LC_CTYPE, "C");
  const wchar_t wide[] = {static_cast<wchar_t>(0xE9), 0};
  int count = 0;
  GlibcFormat(count, "%ls", wide);
  ASSERT_LT(count, 0) << "glibc accepted the conversion; the case proves nothing";
  EXPECT_EQ(DavAde::string_format("%ls", wide), "");
  // Text before the failed conversion is dropped as well, so a caller never gets half a message.
  EXPECT_EQ(DavAde::string_format("abc%ls", wide), "");
  std::setlocale(LC_CTYPE, keep.c_str());
}

TEST(GetStrerrorTest, MatchesPythonOsStrerror) {
  // 99999 and -3 are not error numbers, so these rows check the text for unknown codes, including
  // the sign of a negative one.
  const int kCodes[] = {0, EPERM, ENOENT, EAGAIN, EINTR, ECONNREFUSED, EPIPE, 99999, -3};
  for (int code : kCodes) {
    SCOPED_TRACE(code);
    const std::string expected =
        voro_test::RunPython("import os, sys\nsys.stdout.write(os.strerror(" + std::to_string(code) + "))\n");
    EXPECT_EQ(DavAde::get_strerror(code), expected);
  }
}

TEST(GetStrerrorTest, SameTextFromManyThreads) {
  const std::string refused = DavAde::get_strerror(ECONNREFUSED);
  const std::string unknown = DavAde::get_strerror(12345);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // Each thread counts in its own element of a vector that is not resized, so no lock is needed.
    // The index is captured by value because the loop changes it while threads run. An unknown
    // code is included because its text has to be composed with the number, which is where a
    // shared buffer would show.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (DavAde::get_strerror(ECONNREFUSED) != refused) ++mismatches[t];
        if (DavAde::get_strerror(12345) != unknown) ++mismatches[t];
      }
    });
  }
  // The counts may be read only after all threads have been joined.
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace

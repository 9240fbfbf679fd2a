/*
 * Checks the KS X 1001 code conversions in both directions and the UTF-8 reader, where 0 is the
 * result for input that has no mapping. Fixed tables pin the edges. Two sweeps over the 94 by 94
 * positions then test the code table as a whole, once by mapping each code back and once against
 * iconv, so a wrong entry on which both of our directions agree still shows up.
 */
#include "KSX1001.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <map>

namespace {

// 0xB0A1 is 0x3021 with 0x80 added to each byte and must give 0, whereas 0x13021 differs from
// 0x3021 just above bit 15 and must still give 0xAC00. The lookup may drop the bits above 15 but
// may not mask bit 7 of either byte.
TEST(KsxToUnicode, MapsCodesAndRejectsOthers) {
  struct Case {
    const char* name;
    unsigned int code;
    unsigned int codePoint;
  };
  const Case kCases[] = {
      {"ideographic space", 0x2121, 0x3000},
      {"first Hangul syllable", 0x3021, 0xAC00},
      {"last Hangul syllable", 0x487E, 0xD79D},
      {"first Hanja", 0x4A21, 0x4F3D},
      {"Hangul filler", 0x2454, 0x3164},
      {"unassigned row", 0x2F21, 0},
      {"row 0x7E holds nothing", 0x7E21, 0},
      {"cell below range", 0x3020, 0},
      {"cell above range", 0x307F, 0},
      {"space pair", 0x2020, 0},
      {"bit 7 set (EUC-KR form) is outside the table", 0xB0A1, 0},
      {"higher bits are ignored", 0x13021, 0xAC00},
      {"euro sign came with a later edition", 0x2266, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ksx_to_unicode(c.code), c.codePoint);
  }
}

// The reverse lookup is not a strict inverse: 0x20 and 0x3000 both give 0x2121, and that code maps
// back to 0x3000.
TEST(UnicodeToKsx, FindsCodesAndSpaces) {
  struct Case {
    const char* name;
    unsigned int codePoint;
    unsigned int code;
  };
  const Case kCases[] = {
      {"ASCII space", 0x20, 0x2121},
      {"ideographic space", 0x3000, 0x2121},
      {"first Hangul syllable", 0xAC00, 0x3021},
      {"first Hanja", 0x4F3D, 0x4A21},
      {"lowest code point in the table", 0xA1, 0x222E},
      {"ASCII letter has no code", 0x41, 0},
      {"below every entry", 0x00, 0},
      {"above every entry", 0x10FFFF, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_to_ksx(c.codePoint), c.code);
  }
}

TEST(UnicodeToKsx, EveryAssignedCodeRoundTrips) {
  size_t assigned = 0;
  for (unsigned int row = 0x21; row <= 0x7E; ++row) {
    for (unsigned int cell = 0x21; cell <= 0x7E; ++cell) {
      const unsigned int code = (row << 8) | cell;
      const unsigned int codePoint = ksx_to_unicode(code);
      if (codePoint == 0) {
        continue;
      }
      // Counted before the ideographic space is skipped, so that 0x2121 is part of the total.
      ++assigned;
      if (codePoint == 0x3000) {
        continue;  // the ideographic space is the one code that spaces map to
      }
      ASSERT_EQ(unicode_to_ksx(codePoint), code) << std::hex << code;
    }
  }
  // The loop passes over codes that give 0, so a table that had lost entries would be noticed here
  // and not there.
  EXPECT_EQ(assigned, kKsxAssignedCount);
}

// glibc's EUC-KR converter as the independent table. It follows later
// editions of the standard in these positions, which the 1987 repertoire
// leaves unassigned.
const std::map<unsigned int, unsigned int> kLaterEditionCodes = {
    {0x2266, 0x20AC},  // euro sign, 1998
    {0x2267, 0x00AE},  // registered sign, 1998
    {0x2268, 0x327E},  // circled Hangul ieung u (postal mark), 2002
};

// Setting bit 7 turns row 0x30, cell 0x21 into the EUC-KR bytes 0xB0 0xA1. The result is 0 unless
// iconv consumes both bytes and writes exactly one four-byte code point.
unsigned int GlibcEucKr(iconv_t cd, unsigned int row, unsigned int cell) {
  char in[2] = {static_cast<char>(row | 0x80), static_cast<char>(cell | 0x80)};
  unsigned char out[8] = {};
  char* inPtr = in;
  char* outPtr = reinterpret_cast<char*>(out);
  size_t inLeft = sizeof in;
  size_t outLeft = sizeof out;
  // Null buffers put the descriptor back into its initial state, so a position that failed earlier
  // has no effect on this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || inLeft != 0 ||
      sizeof out - outLeft != 4) {
    return 0;
  }
  // Little-endian: U+AC00 arrives as 00 AC 00 00. The cast precedes the shift by 24 because out[3]
  // would otherwise be promoted to a signed int.
  return out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<unsigned int>(out[3]) << 24);
}

TEST(KsxToUnicode, AgreesWithGlibcEucKrOnEveryPosition) {
  iconv_t cd = iconv_open("UTF-32LE", "EUC-KR");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::map<unsigned int, unsigned int> differences;
  for (unsigned int row = 0x21; row <= 0x7E; ++row) {
    for (unsigned int cell = 0x21; cell <= 0x7E; ++cell) {
      const unsigned int code = (row << 8) | cell;
      const unsigned int ours = ksx_to_unicode(code);
      const unsigned int glibc = GlibcEucKr(cd, row, cell);
      // A difference is tolerated just where our table has no mapping; two different non-zero code
      // points fail at once.
      if (ours != glibc) {
        EXPECT_EQ(ours, 0u) << std::hex << code;
        differences[code] = glibc;
      }
    }
  }
  iconv_close(cd);
  EXPECT_EQ(differences, kLaterEditionCodes);
}

TEST(Utf8ToUnicode, ReadsOneSequence) {
  struct Case {
    const char* name;
    const char* bytes;  // zero-terminated
    unsigned int codePoint;
  };
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. C0 AF would give 0x2F by the same sum, but a slash fits
  // in one byte, so the longer form must be refused.
  const Case kCases[] = {
      {"ASCII", "A", 0x41},
      {"two bytes", "\xC3\xA9", 0xE9},
      {"three bytes", "\xE2\x82\xAC", 0x20AC},
      {"four bytes", "\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"five-byte long form is refused", "\xF8\x88\x80\x80\x80", 0},
      {"six-byte long form is refused", "\xFD\xBF\xBF\xBF\xBF\xBF", 0},
      {"overlong two-byte slash is refused", "\xC0\xAF", 0},
      {"overlong three-byte form is refused", "\xE0\x80\xAF", 0},
      {"surrogate is refused", "\xED\xA0\x80", 0},
      {"above U+10FFFF is refused", "\xF4\x90\x80\x80", 0},
      {"only the first sequence counts", "\xC3\xA9Z", 0xE9},
      {"lead alone before the terminator", "\xC3", 0},
      {"truncated three-byte sequence", "\xE2\x82", 0},
      {"continuation byte as lead", "\x9F", 0},
      {"0xFE is no lead", "\xFE\x80", 0},
      {"0xFF is no lead", "\xFF", 0},
      {"continuation replaced by ASCII", "\xE2\x41\xAC", 0},
      {"empty string", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_unicode(c.bytes), c.codePoint);
  }
  EXPECT_EQ(utf8_to_unicode(nullptr), 0u);
}

}  // namespace

/*
 * Checks the encoder that turns a Unicode code point into CEA-608 caption bytes, first against a
 * table of exact byte strings, then by sweeping the whole scalar range. The sweep uses the length
 * of the result to choose which range checks apply: one byte for a basic character, two for a
 * special one, three for a fallback plus an extended code, four for an escape. Only escapes are
 * decoded again, so the mapping of the shorter shapes is pinned by the table alone.
 */
#include "unicode_to_608.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using voro_test::Hex;

TEST(UnicodeTo608, GivesTheBytesOfEachCharacterClass) {
  struct Case {
    const char* name;
    uint32_t codePoint;
    const char* hex;
  };
  // In a three-byte result the first byte is the fallback character: sharp s gives 42 ("B"), then
  // the extended code 13 34. Surrogates and values above U+10FFFF must give an empty string.
  const Case kCases[] = {
      {"plain letter", 0x41, "41"},
      {"space", 0x20, "20"},
      {"tilde is extended, not ASCII", 0x7E, "2d132f"},
      {"grave accent escapes (0x60 is u acute)", 0x60, "7f102070"},
      {"asterisk is extended (0x2A is a acute)", 0x2A, "2d1228"},
      {"a acute on the asterisk position", 0xE1, "2a"},
      {"divide sign", 0xF7, "7c"},
      {"right single quote becomes apostrophe", 0x2019, "27"},
      {"left single quote is extended", 0x2018, "271226"},
      {"em dash", 0x2014, "2d122a"},
      {"box-drawing horizontal shares the em dash code", 0x2500, "2d122a"},
      {"box-drawing vertical", 0x2502, "2d1337"},
      {"music note is special, no fallback", 0x266A, "1137"},
      {"trade mark", 0x2122, "1134"},
      {"sharp s falls back to B", 0xDF, "421334"},
      {"backslash", 0x5C, "2f132b"},
      {"left curly bracket", 0x7B, "281329"},
      {"NUL escapes and reads back as 0", 0x00, "7f102010"},
      {"line feed escapes when passed", 0x0A, "7f10201a"},
      {"DEL escapes", 0x7F, "7f102120"},
      {"CJK", 0x4E2D, "7f117531"},
      {"euro", 0x20AC, "7f106b37"},
      {"highest code point", 0x10FFFF, "7f795e14"},
      {"surrogate is no character", 0xD800, ""},
      {"above U+10FFFF is no character", 0x110000, ""},
      {"far above, would set bit 7", 0xFFFFFFFF, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(unicode_to_608(c.codePoint)), c.hex);
  }
}

// Undoes the positional packing of an escape; the caller must pass four bytes, and the lead byte
// is not examined. The last byte counts from 0x10 to 0x7E, 111 values, so DEL (127) is 111 + 16:
// the middle byte goes up from 20 to 21 and the last is 10 + 10 hex = 20.
uint32_t ReadEscape(const std::string& bytes) {
  const uint32_t a = static_cast<uint8_t>(bytes[1]) & 0x7F;
  const uint32_t b = static_cast<uint8_t>(bytes[2]) & 0x7F;
  const uint32_t c = static_cast<uint8_t>(bytes[3]) & 0x7F;
  return (a * kUnicodeEscapeMiddle + b) * kUnicodeEscapeBase + c - kUnicodeEscapeOffset;
}

// Every scalar value gives bytes without bit 7 in one of the four shapes, and
// every escape stays in its byte ranges and reads back to its code point.
TEST(UnicodeTo608, EveryScalarValueHasAValidShape) {
  for (uint32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
    // Surrogates encode to nothing, and a zero length would land in the failing default branch.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    const std::string bytes = unicode_to_608(cp);
    // Running this first also keeps the plain char comparisons below free of negative values.
    for (char ch : bytes) {
      ASSERT_EQ(static_cast<uint8_t>(ch) & 0x80, 0) << std::hex << cp;
    }
    switch (bytes.size()) {
      case 1:
        ASSERT_GE(static_cast<uint8_t>(bytes[0]), 0x20) << std::hex << cp;
        // 0x7F is left out because it leads an escape.
        ASSERT_LE(static_cast<uint8_t>(bytes[0]), 0x7E) << std::hex << cp;
        break;
      case 2:
        ASSERT_EQ(bytes[0], 0x11) << std::hex << cp;
        ASSERT_GE(bytes[1], 0x30) << std::hex << cp;
        ASSERT_NE(bytes[1], 0x39) << std::hex << cp;
        break;
      case 3:
        ASSERT_TRUE(bytes[1] == 0x12 || bytes[1] == 0x13) << std::hex << cp;
        ASSERT_GE(bytes[2], 0x20) << std::hex << cp;
        ASSERT_LE(bytes[2], 0x3F) << std::hex << cp;
        // 12 29 is the extended right single quote, which the table expects as the single byte 27.
        ASSERT_FALSE(bytes[1] == 0x12 && bytes[2] == 0x29) << std::hex << cp;
        break;
      case 4:
        ASSERT_EQ(bytes[0], 0x7F) << std::hex << cp;
        ASSERT_GE(bytes[1], 0x10) << std::hex << cp;
        ASSERT_LE(bytes[1], 0x79) << std::hex << cp;
        ASSERT_GE(bytes[2], 0x20) << std::hex << cp;
        ASSERT_LE(bytes[2], 0x7E) << std::hex << cp;
        ASSERT_GE(bytes[3], 0x10) << std::hex << cp;
        ASSERT_LE(bytes[3], 0x7E) << std::hex << cp;
        ASSERT_EQ(ReadEscape(bytes), cp) << std::hex << cp;
        break;
      default:
        FAIL() << "shape of " << bytes.size() << " bytes for " << std::hex << cp;
    }
  }
}

}  // namespace

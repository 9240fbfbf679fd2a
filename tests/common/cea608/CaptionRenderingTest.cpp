#include <gtest/gtest.h>

#include <vector>

#include "CaptionTestHelpers.h"
#include "PopOnCaption.h"
#include "TimedTextChunkInfo.h"

namespace {

using namespace cea608_test;

PopOnCaption Caption(std::vector<PC::ContiguousText> chunks) {
  PopOnCaption caption;
  for (const auto& chunk : chunks) caption.addChunk(chunk);
  return caption;
}

// 'A' plain white, 'B' white italics, 'C' red italics underlined, at 15/3.
PopOnCaption AbcCaption() {
  return Caption({Chunk(15, 3, {TextRun{L"A"}, TextRun{L"B", false, true},
                                TextRun{L"C", true, true, PC::FG_RED}})});
}

TEST(CaptionRendering, WideText) {
  struct Case {
    const char* name;
    PopOnCaption caption;
    bool preserve;
    std::wstring expected;
  };
  const Case kCases[] = {
      {"indented to the leftmost column",
       Caption({Plain(14, 5, L"HELLO"), Plain(15, 3, L"WORLD")}), true, L"  HELLO\nWORLD"},
      {"without whitespace", Caption({Plain(14, 5, L"HELLO"), Plain(15, 3, L"WORLD")}), false,
       L"HELLO\nWORLD"},
      {"gaps between chunks of a row",
       Caption({Plain(14, 1, L"X"), Plain(15, 5, L"AB"), Plain(15, 10, L"CD")}), true,
       L"X\n    AB   CD"},
      {"chunks of a row without whitespace",
       Caption({Plain(15, 5, L"AB"), Plain(15, 10, L"CD")}), false, L"ABCD"},
      {"skipped row is an empty line", Caption({Plain(13, 1, L"a"), Plain(15, 1, L"b")}), true,
       L"a\n\nb"},
      {"single row needs no break", Caption({Plain(15, 1, L"only")}), true, L"only"},
      {"stored out of order", Caption({Plain(15, 1, L"second"), Plain(14, 1, L"first")}), false,
       L"first\nsecond"},
      {"overlapping chunk gets no spaces", Caption({Plain(15, 1, L"ABCD"), Plain(15, 3, L"xy")}),
       true, L"ABCDxy"},
      {"leftmost column capped at 32", Caption({Plain(15, 40, L"z")}), true, L"        z"},
      {"backspaces copied as they are", Caption({Plain(15, 1, L"ab\bc")}), true, L"ab\bc"},
      {"empty caption", PopOnCaption(), true, L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PopOnCaption caption = c.caption;
    EXPECT_EQ(caption.asUnicodeWideText(c.preserve), c.expected);
    EXPECT_EQ(PopOnCaption(c.caption).asSimpleText(c.preserve), PC::utf8Encode(c.expected));
  }
}

TEST(CaptionRendering, RenderingLeavesChunksSorted) {
  PopOnCaption caption = Caption({Plain(15, 1, L"b"), Plain(14, 3, L"a"), Plain(14, 1, L"c")});
  (void)caption.asUnicodeWideText(false);
  const auto chunks = caption.getChunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].getText(), L"c");
  EXPECT_EQ(chunks[1].getText(), L"a");
  EXPECT_EQ(chunks[2].getText(), L"b");
}

TEST(CaptionRendering, SimpleTextIsUtf8) {
  PopOnCaption caption = Caption({Plain(15, 1, std::wstring(L"caf") + wchar_t(0xE9) +
                                                   wchar_t(0x266A))});
  EXPECT_EQ(voro_test::Hex(caption.asSimpleText(false)), "636166c3a9e299aa");
}

TEST(CaptionRendering, TimedTextChunkGoldens) {
  struct Case {
    const char* name;
    PopOnCaption caption;
    std::string expected;
  };
  const std::string kWhite = FontTag("white");
  const std::string kRed = FontTag("red");
  const Case kCases[] = {
      {"empty caption", PopOnCaption(),
       "<p style='popon'  xml:space='preserve'>" + kWhite + "</font></p>"},
      {"colour, italics and underline", AbcCaption(),
       "<p style='popon' origin='3c 15c' xml:space='preserve'>" + kWhite + "A<i>B</i></font>" +
           kRed + "<i><u>C</u></i></font></p>"},
      {"underline and italics closed for a plain section",
       Caption({Chunk(15, 1, {TextRun{L"x", true, true}, TextRun{L"y"}})}),
       "<p style='popon' origin='1c 15c' xml:space='preserve'>" + kWhite +
           "<i><u>x</u></i><u></u>y</font></p>"},
      {"rows, spaces and escaping",
       Caption({Plain(13, 4, L"a<b"), Plain(15, 2, L"&'\"")}),
       "<p style='popon' origin='2c 13c' xml:space='preserve'>" + kWhite +
           "  a&lt;b<br /><br />&amp;&apos;&quot;</font></p>"},
      {"first section's colour opens the paragraph",
       Caption({Chunk(15, 1, {TextRun{L"c", false, false, PC::FG_CYAN}})}),
       "<p style='popon' origin='1c 15c' xml:space='preserve'>" + FontTag("cyan") +
           "c</font></p>"},
      {"italics kept across a colour change",
       Caption({Chunk(15, 1, {TextRun{L"a", true, true}, TextRun{L"b", true, true, PC::FG_BLUE}})}),
       "<p style='popon' origin='1c 15c' xml:space='preserve'>" + kWhite + "<i><u>a</u></i></font>" +
           FontTag("blue") + "<i><u>b</u></i></font></p>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PopOnCaption caption = c.caption;
    const std::string tt = caption.asTimedTextChunk();
    EXPECT_EQ(tt, c.expected);
    EXPECT_EQ(XmlProblems(tt), "");
  }
}

TEST(CaptionRendering, TimedTextChunkInfoGoldens) {
  struct Case {
    const char* name;
    PopOnCaption caption;
    bool simple, preserve, xml;
    TimedTextChunkInfo expected;
  };
  auto Info = [](int row, int col, const std::string& caption) {
    TimedTextChunkInfo t;
    t.style = "popon";
    t.row = row;
    t.col = col;
    t.caption = caption;
    return t;
  };
  TimedTextChunkInfo erase;
  erase.style = "popon";
  erase.isErase = true;
  const std::string kRed = FontTag("red");
  const Case kCases[] = {
      {"white first section opens no font", AbcCaption(), false, true, false,
       Info(15, 3, "A<i>B</i>" + kRed + "<i><u>C</u></i></font>")},
      {"simple format drops fonts", AbcCaption(), true, true, false,
       Info(15, 3, "A<i>B</i><i><u>C</u></i>")},
      {"same with xml conversion", AbcCaption(), false, true, true,
       Info(15, 3, "A<i>B</i>" + kRed + "<i><u>C</u></i></font>")},
      {"coloured first section opens and closes a font",
       Caption({Chunk(14, 5, {TextRun{L"g", false, false, PC::FG_GREEN}}),
                Chunk(15, 3, {TextRun{L"r", false, false, PC::FG_RED}})}),
       false, true, true,
       Info(14, 3, FontTag("green") + "  g<br /></font>" + kRed + "r</font>")},
      {"no whitespace, line feed rows",
       Caption({Plain(14, 5, L"a&b"), Plain(15, 3, L"c")}), false, false, false,
       Info(14, 3, "a&b\nc")},
      {"empty caption is an erase", PopOnCaption(), false, true, true, erase},
      {"empty caption in simple format too", PopOnCaption(), true, false, false, erase},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PopOnCaption caption = c.caption;
    const TimedTextChunkInfo got = caption.asTimedTextChunkInfo(c.simple, c.preserve, c.xml);
    EXPECT_EQ(got.style, c.expected.style);
    EXPECT_EQ(got.row, c.expected.row);
    EXPECT_EQ(got.col, c.expected.col);
    EXPECT_EQ(got.caption, c.expected.caption);
    EXPECT_EQ(got.isErase, c.expected.isErase);
    EXPECT_FALSE(got.isRollupContinuation);
    EXPECT_TRUE(got == c.expected);
    if (c.xml) {
      EXPECT_EQ(XmlFragmentProblems(got.caption), "");
    }
  }
}

TEST(CaptionRendering, EightBitFormWithoutXml) {
  struct Case {
    const char* name;
    std::wstring text;
    std::string expected;
  };
  const Case kCases[] = {
      {"latin-1 letter is its own byte", std::wstring(1, wchar_t(0xE9)), "\xE9"},
      {"markup characters stay raw", L"<&>", "<&>"},
      {"beyond latin-1 becomes a question mark", std::wstring(1, wchar_t(0x266A)), "?"},
      {"beyond the BMP too", std::wstring(1, wchar_t(0x1F600)), "?"},
      {"low byte of 0x141 would be 'A'", std::wstring(1, wchar_t(0x141)), "?"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PopOnCaption caption = Caption({Plain(15, 1, c.text)});
    EXPECT_EQ(caption.asTimedTextChunkInfo(true, false, false).caption, c.expected);
  }
}

TEST(CaptionRendering, XmlEscaping) {
  struct Case {
    const char* name;
    std::wstring input;
    std::string expected;
  };
  const Case kCases[] = {
      {"markup characters", L"a<b & c", "a&lt;b &amp; c"},
      {"all five", L"&'\"<>", "&amp;&apos;&quot;&lt;&gt;"},
      {"latin-1", std::wstring(1, wchar_t(0xE9)), "&#x00e9;"},
      {"beyond the BMP", std::wstring(1, wchar_t(0x1F600)), "&#x1f600;"},
      {"backspace removes a character", L"ab\b", "a"},
      {"backspace removes a whole escape", L"&\b", ""},
      {"backspace removes a numeric reference", std::wstring(L"x") + wchar_t(0xE9) + L"\b", "x"},
      {"lone backspace", L"\b", ""},
      {"more backspaces than characters", L"a\b\bb", "b"},
      {"control character replaced", std::wstring(L"a") + wchar_t(0x01) + L"b", "a&#xfffd;b"},
      {"line feed and tab replaced", L"\n\t", "&#xfffd;&#xfffd;"},
      {"delete and C1 controls replaced", std::wstring{wchar_t(0x7F), wchar_t(0x85)},
       "&#xfffd;&#xfffd;"},
      {"surrogate replaced", std::wstring(1, wchar_t(0xD800)), "&#xfffd;"},
      {"non-characters replaced", std::wstring{wchar_t(0xFFFE), wchar_t(0xFFFF)},
       "&#xfffd;&#xfffd;"},
      {"beyond Unicode replaced", std::wstring(1, wchar_t(0x110000)), "&#xfffd;"},
      {"negative value replaced", std::wstring(1, wchar_t(-5)), "&#xfffd;"},
      {"highest code point kept", std::wstring(1, wchar_t(0x10FFFF)), "&#x10ffff;"},
      {"private use kept", std::wstring(1, wchar_t(0xE000)), "&#xe000;"},
      {"backspace removes a replacement", std::wstring(L"a") + wchar_t(0xD800) + L"\b", "a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string xml = wsToXmlString(c.input);
    EXPECT_EQ(xml, c.expected);
    EXPECT_EQ(XmlFragmentProblems(xml), "");
  }
}

TEST(CaptionRendering, HostileTextStaysWellFormed) {
  // Every control character, a surrogate pair's halves and out-of-range values
  // in every renderer that writes XML.
  std::wstring hostile;
  for (wchar_t c = 0; c < 0x20; ++c) hostile.push_back(c);
  hostile += std::wstring{wchar_t(0x7F), wchar_t(0x9F), wchar_t(0xD83D), wchar_t(0xDE00),
                          wchar_t(0x110000), wchar_t(-1), L'<', L'&', wchar_t(0x2502)};
  PopOnCaption caption = Caption({Chunk(14, 2, {TextRun{hostile, true, false, PC::FG_YELLOW}}),
                                  Chunk(15, 1, {TextRun{hostile, false, true}})});
  // The checker itself must notice a broken document.
  ASSERT_NE(XmlProblems("<p><i>&#x1;</p>"), "");
  PopOnCaption copy = caption;
  EXPECT_EQ(XmlProblems(copy.asTimedTextChunk()), "");
  for (bool simple : {false, true}) {
    for (bool preserve : {false, true}) {
      SCOPED_TRACE(testing::Message() << simple << preserve);
      PopOnCaption c = caption;
      EXPECT_EQ(XmlFragmentProblems(c.asTimedTextChunkInfo(simple, preserve, true).caption), "");
    }
  }
}

TEST(CaptionRendering, Utf8Encode) {
  struct Case {
    const char* name;
    std::wstring input;
    std::string hex;
  };
  const Case kCases[] = {
      {"ascii", L"Az", "417a"},
      {"two bytes", std::wstring(1, wchar_t(0xE9)), "c3a9"},
      {"last two-byte value", std::wstring(1, wchar_t(0x7FF)), "dfbf"},
      {"three bytes", std::wstring(1, wchar_t(0x20AC)), "e282ac"},
      {"four bytes", std::wstring(1, wchar_t(0x1F600)), "f09f9880"},
      {"highest code point", std::wstring(1, wchar_t(0x10FFFF)), "f48fbfbf"},
      {"surrogate becomes U+FFFD", std::wstring(1, wchar_t(0xDC00)), "efbfbd"},
      {"beyond Unicode becomes U+FFFD", std::wstring(1, wchar_t(0x110000)), "efbfbd"},
      {"negative becomes U+FFFD", std::wstring(1, wchar_t(-1)), "efbfbd"},
      {"nul stays one byte", std::wstring(1, wchar_t(0)), "00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voro_test::Hex(PC::utf8Encode(c.input)), c.hex);
  }
}

TEST(CaptionRendering, ColourWords) {
  struct Case {
    PC::foregroundColor_t fgc;
    const char* word;
  };
  const Case kCases[] = {
      {PC::FG_WHITE, "white"}, {PC::FG_GREEN, "green"},     {PC::FG_BLUE, "blue"},
      {PC::FG_CYAN, "cyan"},   {PC::FG_RED, "red"},         {PC::FG_YELLOW, "yellow"},
      {PC::FG_MAGENTA, "magenta"}, {PC::FG_BLACK, "white"},
      {static_cast<PC::foregroundColor_t>(42), "white"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(PC::fgColorStr(c.fgc), c.word);
  }
}

TEST(TimedTextChunkInfo, Equality) {
  TimedTextChunkInfo base;
  base.style = "rollup2";
  base.row = 15;
  base.col = 1;
  base.caption = "x";
  struct Case {
    const char* name;
    void (*change)(TimedTextChunkInfo&);
  };
  const Case kCases[] = {
      {"style", [](TimedTextChunkInfo& t) { t.style = "popon"; }},
      {"row", [](TimedTextChunkInfo& t) { t.row = 14; }},
      {"col", [](TimedTextChunkInfo& t) { t.col = 2; }},
      {"caption", [](TimedTextChunkInfo& t) { t.caption = "y"; }},
      {"erase", [](TimedTextChunkInfo& t) { t.isErase = true; }},
      {"continuation", [](TimedTextChunkInfo& t) { t.isRollupContinuation = true; }},
  };
  EXPECT_TRUE(base == base);
  TimedTextChunkInfo same = base;
  EXPECT_TRUE(base == same);
  EXPECT_FALSE(base != same);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TimedTextChunkInfo other = base;
    c.change(other);
    EXPECT_FALSE(base == other);
    EXPECT_TRUE(base != other);
  }
  const TimedTextChunkInfo fresh;
  EXPECT_EQ(fresh.row, 0);
  EXPECT_EQ(fresh.col, 0);
  EXPECT_TRUE(fresh.style.empty() && fresh.caption.empty());
  EXPECT_FALSE(fresh.isErase || fresh.isRollupContinuation);
}

}  // namespace

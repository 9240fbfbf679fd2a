/*
 * Tests the text model under the captions, from single formatted runs through positioned chunks to
 * whole captions. A chunk has a start position and a list of sections, where neighbouring
 * characters with equal attributes share one section; a caption is a list of chunks that may
 * overlap. The tests build chunks through the shared helpers, apply one operation and then compare
 * text, position and sections, since equal text can still hide a wrong split. Rows and columns
 * count from 1, while text positions in substr and the searches count from 0. The caption tests
 * show how overlapping chunks are resolved into rows when these are asked for.
 */
#include "PopOnCaption.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "CaptionTestHelpers.h"

namespace {

using namespace cea608_test;

// The expected form of one section with all four attributes, so that a split at the wrong
// character or a lost attribute shows up.
struct SectionView {
  std::wstring text;
  bool underline;
  bool italics;
  PC::foregroundColor_t fg;
  PC::backgroundColor_t bg;
};

// Compares section by section, in order. A count mismatch ends the helper before it indexes past
// either list, but the calling test goes on.
void ExpectSections(const PC::ContiguousText& chunk, const std::vector<SectionView>& expected) {
  const auto sections = chunk.getFormattedSections();
  ASSERT_EQ(sections.size(), expected.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sections[i].getText(), expected[i].text);
    EXPECT_EQ(sections[i].underline, expected[i].underline);
    EXPECT_EQ(sections[i].italics, expected[i].italics);
    EXPECT_EQ(sections[i].foregroundColor, expected[i].fg);
    EXPECT_EQ(sections[i].backgroundColor, expected[i].bg);
  }
}

// A new character is compared with the last section alone. White a, red b, white c therefore makes
// three sections; the c does not rejoin the a. A difference in any one of the four attributes is
// enough to start a section.
TEST(ContiguousText, AddCharacterMergesOnlyEqualAttributes) {
  struct Step {
    wchar_t c;
    bool u, i;
    PC::foregroundColor_t fg;
    PC::backgroundColor_t bg;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<SectionView> expected;
  };
  const auto W = PC::FG_WHITE;
  const auto R = PC::FG_RED;
  const auto B = PC::BG_BLACK_OPAQUE;
  const Case kCases[] = {
      {"one character", {{L'a', false, false, W, B}}, {{L"a", false, false, W, B}}},
      {"same attributes extend",
       {{L'a', false, false, W, B}, {L'b', false, false, W, B}},
       {{L"ab", false, false, W, B}}},
      {"background alone differs",
       {{L'a', false, false, W, B}, {L'b', false, false, W, PC::BG_BLUE_OPAQUE}},
       {{L"a", false, false, W, B}, {L"b", false, false, W, PC::BG_BLUE_OPAQUE}}},
      {"underline differs",
       {{L'a', false, false, W, B}, {L'b', true, false, W, B}},
       {{L"a", false, false, W, B}, {L"b", true, false, W, B}}},
      {"italics differs",
       {{L'a', false, false, W, B}, {L'b', false, true, W, B}},
       {{L"a", false, false, W, B}, {L"b", false, true, W, B}}},
      {"colour differs then returns",
       {{L'a', false, false, W, B}, {L'b', false, false, R, B}, {L'c', false, false, W, B}},
       {{L"a", false, false, W, B}, {L"b", false, false, R, B}, {L"c", false, false, W, B}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PC::ContiguousText chunk;
    for (const Step& s : c.steps) chunk.addCharacter(s.c, s.u, s.i, s.fg, s.bg);
    ExpectSections(chunk, c.expected);
  }
}

TEST(ContiguousText, AppendingOperators) {
  struct Case {
    const char* name;
    PC::ContiguousText base;
    // Selects which of the next three fields is appended. The other two are ignored and may stay
    // empty.
    enum { kRun, kChunk, kText } kind;
    PC::FormattedWideString run;
    PC::ContiguousText other;
    std::wstring text;
    std::vector<SectionView> expected;
  };
  const auto W = PC::FG_WHITE;
  const auto R = PC::FG_RED;
  const auto B = PC::BG_BLACK_OPAQUE;
  // Merging happens at the seam: "ab" plus a chunk of "c" and "d" gives "abc" and "d" when "ab"
  // and "c" have equal attributes. The appended chunk's own position, 9,20, is dropped. A bare
  // wide string counts as plain white, so it does not take over the italics of the text before it.
  const Case kCases[] = {
      {"run with equal attributes merges", Chunk(15, 3, {TextRun{L"ab", false, true, R}}), Case::kRun,
       PC::FormattedWideString(L"cd", false, true, R, B), {}, L"",
       {{L"abcd", false, true, R, B}}},
      {"empty run adds nothing", Plain(15, 3, L"ab"), Case::kRun, PC::FormattedWideString(), {},
       L"", {{L"ab", false, false, W, B}}},
      {"chunk whose first section matches merges",
       Chunk(15, 3, {TextRun{L"ab", true, false, W}}), Case::kChunk, {},
       Chunk(9, 20, {TextRun{L"c", true, false, W}, TextRun{L"d", false, false, R}}), L"",
       {{L"abc", true, false, W, B}, {L"d", false, false, R, B}}},
      {"wide string is a plain white run", Chunk(15, 3, {TextRun{L"ab", false, true, W}}), Case::kText,
       {}, {}, L"cd", {{L"ab", false, true, W, B}, {L"cd", false, false, W, B}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The operators change their left side, so the case's base stays untouched for the position
    // checks below.
    PC::ContiguousText chunk = c.base;
    PC::ContiguousText* result = nullptr;
    switch (c.kind) {
      case Case::kRun: result = &(chunk += c.run); break;
      case Case::kChunk: result = &(chunk += c.other); break;
      case Case::kText: result = &(chunk += c.text); break;
    }
    // Comparing addresses proves that the operator returns the chunk itself and not a copy, which
    // chained appends depend on.
    EXPECT_EQ(result, &chunk);
    EXPECT_EQ(chunk.rowNumber, c.base.rowNumber);
    EXPECT_EQ(chunk.columnNumber, c.base.columnNumber);
    ExpectSections(chunk, c.expected);
  }
}

// Source and target are the same object here, so an append that walked its own growing section
// list could run on or use stale iterators. The italic c does not merge with the plain ab that
// follows it, so two sections become four.
TEST(ContiguousText, AppendingItselfDoublesText) {
  PC::ContiguousText chunk = Chunk(15, 3, {TextRun{L"ab"}, TextRun{L"c", false, true}});
  chunk += chunk;
  EXPECT_EQ(chunk.getText(), L"abcabc");
  EXPECT_EQ(chunk.getFormattedSections().size(), 4u);
}

// On a chunk with text a backspace removes the last character and keeps the start column. On an
// empty one it moves the start one column left, stopping at 1. With "a" at column 5, the first
// backspace removes the a and the second moves the start to 4.
TEST(ContiguousText, Backspace) {
  struct Case {
    const char* name;
    PC::ContiguousText chunk;
    int backspaces;
    std::wstring text;
    int column;
    size_t sections;
  };
  const Case kCases[] = {
      {"empty chunk at column 5 moves left", Plain(15, 5, L""), 1, L"", 4, 0},
      {"empty chunk at column 1 stays", Plain(15, 1, L""), 1, L"", 1, 0},
      {"empty chunk never goes below column 1", Plain(15, 2, L""), 3, L"", 1, 0},
      {"removes the last character", Plain(15, 5, L"abc"), 1, L"ab", 5, 1},
      {"removes an emptied section", Chunk(15, 5, {TextRun{L"ab"}, TextRun{L"c", true}}), 1, L"ab", 5, 1},
      {"only section emptied leaves an empty chunk", Plain(15, 5, L"a"), 1, L"", 5, 0},
      {"then moves the start", Plain(15, 5, L"a"), 2, L"", 4, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PC::ContiguousText chunk = c.chunk;
    for (int n = 0; n < c.backspaces; ++n) chunk.backspace();
    EXPECT_EQ(chunk.getText(), c.text);
    EXPECT_EQ(chunk.columnNumber, c.column);
    EXPECT_EQ(chunk.getFormattedSections().size(), c.sections);
    // A section that loses its last character must be removed with it, because a chunk counts as
    // empty exactly when it has no sections.
    EXPECT_EQ(chunk.empty(), c.sections == 0);
    // The caption must agree with the chunk on what empty means: adding a chunk without text
    // leaves the caption empty.
    PopOnCaption caption;
    caption.addChunk(chunk);
    EXPECT_EQ(caption.empty(), chunk.empty());
  }
}

// The source text is "abcde" in three sections, so position 1 with length 3 takes "b" from the
// first section and the whole of "cd" from the second.
TEST(ContiguousText, Substr) {
  const PC::ContiguousText source =
      Chunk(15, 7, {TextRun{L"ab"}, TextRun{L"cd", false, true}, TextRun{L"e", true}});
  struct Case {
    const char* name;
    size_t pos, n;
    bool throws;
    std::vector<SectionView> expected;
  };
  const auto W = PC::FG_WHITE;
  const auto B = PC::BG_BLACK_OPAQUE;
  // A start equal to the size throws, unlike std::wstring::substr, which returns an empty string
  // there. Callers have to check the start first. A length past the end is cut to what is left:
  // position 3 with length 100 gives "d" and "e".
  const Case kCases[] = {
      {"start at size throws", 5, 0, true, {}},
      {"start beyond size throws", 9, 1, true, {}},
      {"empty length gives empty chunk", 0, 0, false, {}},
      {"across sections keeps attributes", 1, 3, false,
       {{L"b", false, false, W, B}, {L"cd", false, true, W, B}}},
      {"length beyond end stops at end", 3, 100, false,
       {{L"d", false, true, W, B}, {L"e", true, false, W, B}}},
      {"npos length", 4, std::wstring::npos, false, {{L"e", true, false, W, B}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.throws) {
      // A plain try block is used because the text of the exception is checked as well as its
      // type.
      try {
        (void)source.substr(c.pos, c.n);
        ADD_FAILURE() << "no exception";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "PopOnCaption::ContiguousText::substr");
      }
      continue;
    }
    const PC::ContiguousText part = source.substr(c.pos, c.n);
    // The part starts at the default position 1,1 and not at the source's 15,7 or an adjusted
    // column, so a caller that needs a position has to set it.
    EXPECT_EQ(part.rowNumber, 1);
    EXPECT_EQ(part.columnNumber, 1);
    ExpectSections(part, c.expected);
  }
  // With size 0 even position 0 equals the size, so an empty chunk has no valid start.
  EXPECT_THROW((void)PC::ContiguousText().substr(0, 0), std::out_of_range);
}

// Positions run across the section boundary: the sections hold four and three characters, so the
// second a, first in its section, is at position 4.
TEST(ContiguousText, Searches) {
  const PC::ContiguousText chunk = Chunk(1, 1, {TextRun{L"  ab"}, TextRun{L"a  ", true}});  // "  aba  "
  const size_t npos = std::wstring::npos;
  struct Case {
    const char* name;
    size_t got;
    size_t expected;
  };
  // The forward searches begin at the given position and include it; the backward ones end at it.
  // Looking back for an a from position 3 finds the one at 2, because the one at 4 lies beyond. A
  // search without a hit gives npos.
  const Case kCases[] = {
      {"first of", chunk.find_first_of(L'a', 0), 2},
      {"first of after a match", chunk.find_first_of(L'a', 3), 4},
      {"first of missing", chunk.find_first_of(L'z', 0), npos},
      {"first not of char", chunk.find_first_not_of(L' ', 0), 2},
      {"first not of char, none left", chunk.find_first_not_of(L' ', 5), npos},
      {"first not of set", chunk.find_first_not_of(L" a", 0), 3},
      {"last of set", chunk.find_last_of(L"ab", npos), 4},
      {"last of set before pos", chunk.find_last_of(L"a", 3), 2},
      {"last not of set", chunk.find_last_not_of(L" ", npos), 4},
      {"last not of set, nothing", chunk.find_last_not_of(L" ab", npos), npos},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

// Backspaces stored as characters are applied as if they had been typed. For "ab\b\b\bc" at column
// 4, the first two remove b and a, the third finds no text and moves the start to 3, and c is then
// added there.
TEST(ContiguousText, FlattenBackspaces) {
  struct Case {
    const char* name;
    PC::ContiguousText chunk;
    std::wstring text;
    int column;
    size_t sections;
  };
  // In the last case the plain run "b\b" cancels itself out, so the two red runs become neighbours
  // and must end up in one section. Keeping the old section borders would give two.
  const Case kCases[] = {
      {"removes the character before", Plain(15, 1, L"ab\bc"), L"ac", 1, 1},
      {"leading backspace moves the start", Plain(15, 3, L"\bxy"), L"xy", 2, 1},
      {"leading backspace at column 1 stays", Plain(15, 1, L"\bxy"), L"xy", 1, 1},
      {"everything removed", Plain(15, 6, L"a\b"), L"", 6, 0},
      {"more backspaces than characters", Plain(15, 4, L"ab\b\b\bc"), L"c", 3, 1},
      {"no backspace", Plain(15, 4, L"abc"), L"abc", 4, 1},
      {"trailing backspaces only", Plain(15, 4, L"\b\b"), L"", 2, 0},
      {"equal runs merge after removal",
       Chunk(15, 2, {TextRun{L"a", false, false, PC::FG_RED}, TextRun{L"b\b"},
                     TextRun{L"c", false, false, PC::FG_RED}}),
       L"ac", 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PC::ContiguousText flat = c.chunk.flattenBackspaces();
    EXPECT_EQ(flat.getText(), c.text);
    EXPECT_EQ(flat.rowNumber, c.chunk.rowNumber);
    EXPECT_EQ(flat.columnNumber, c.column);
    EXPECT_EQ(flat.getFormattedSections().size(), c.sections);
  }
}

// A chunk whose text cancels out is left out of the result, so the result can hold fewer chunks
// than the source.
TEST(PopOnCaption, FlattenBackspacesDropsEmptiedChunks) {
  PopOnCaption caption;
  caption.addChunk(Plain(14, 1, L"a\b"));
  caption.addChunk(Plain(15, 3, L"xy\bz"));
  const auto chunks = caption.flattenBackspaces().getChunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].getText(), L"xz");
  EXPECT_EQ(chunks[0].rowNumber, 15);
  EXPECT_EQ(caption.getChunks().size(), 2u);  // the source is left alone
}

// Later chunks win. Each one cuts its row off at its own column, or pads it up to there with
// spaces, and then appends its text. The row's text starts at column 1, yet its columnNumber is
// that of the chunk applied last.
TEST(PopOnCaption, GetRows) {
  struct RowView {
    int row;
    int col;
    std::wstring text;
  };
  struct Case {
    const char* name;
    std::vector<PC::ContiguousText> chunks;
    std::vector<RowView> expected;
  };
  // HELLO at column 5 gives four spaces and HELLO. AB at column 7 keeps the first six characters,
  // "    HE", and makes "    HEAB"; the LLO is lost although AB covers just two cells. For the
  // same reason a chunk at column 1 wipes out the whole row.
  const Case kCases[] = {
      {"one chunk is padded to its column", {Plain(15, 5, L"HELLO")}, {{15, 5, L"    HELLO"}}},
      {"overwriting chunk cuts the rest of the row",
       {Plain(15, 5, L"HELLO"), Plain(15, 7, L"AB")},
       {{15, 7, L"    HEAB"}}},
      {"chunk right after the row's end", {Plain(15, 1, L"AB"), Plain(15, 3, L"CD")},
       {{15, 3, L"ABCD"}}},
      {"gap between chunks filled", {Plain(15, 1, L"AB"), Plain(15, 6, L"CD")},
       {{15, 6, L"AB   CD"}}},
      {"chunk at column 1 replaces the whole row", {Plain(15, 3, L"ABC"), Plain(15, 1, L"Z")},
       {{15, 1, L"Z"}}},
      {"earlier chunk placed left of text already there",
       {Plain(15, 10, L"LATER"), Plain(15, 2, L"AB")},
       {{15, 2, L" AB"}}},
      {"rows in ascending order", {Plain(14, 1, L"second"), Plain(12, 1, L"first")},
       {{12, 1, L"first"}, {14, 1, L"second"}}},
      {"empty caption", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PopOnCaption caption;
    for (const auto& chunk : c.chunks) caption.addChunk(chunk);
    const auto rows = caption.getRows();
    ASSERT_EQ(rows.size(), c.expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].rowNumber, c.expected[i].row);
      EXPECT_EQ(rows[i].columnNumber, c.expected[i].col);
      EXPECT_EQ(rows[i].getText(), c.expected[i].text);
    }
    // Building the rows must leave the caption's own overlapping chunks in place.
    EXPECT_EQ(caption.getChunks().size(), c.chunks.size());
  }
}

TEST(PopOnCaption, GetRowsKeepsAttributesAndPadsPlain) {
  PopOnCaption caption;
  caption.addChunk(Chunk(15, 3, {TextRun{L"AB", true, true, PC::FG_RED}}));
  caption.addChunk(Chunk(15, 4, {TextRun{L"C", false, false, PC::FG_RED}}));
  const auto rows = caption.getRows();
  ASSERT_EQ(rows.size(), 1u);
  const auto W = PC::FG_WHITE;
  const auto R = PC::FG_RED;
  const auto B = PC::BG_BLACK_OPAQUE;
  // AB at column 3 is padded with two spaces, which are plain even though the text is red and
  // underlined. C at column 4 keeps three characters, the two spaces and the A, and the cut does
  // not change the attributes of the A.
  ExpectSections(rows[0], {{L"  ", false, false, W, B},
                           {L"A", true, true, R, B},
                           {L"C", false, false, R, B}});
}

TEST(PopOnCaption, RowCountAndPositions) {
  PopOnCaption caption;
  EXPECT_EQ(caption.numRows(), 0u);
  caption.addChunk(Plain(14, 1, L"x"));
  caption.addChunk(Plain(15, 5, L"abc"));
  caption.addChunk(Plain(15, 20, L"d"));
  // Rows are counted once however many chunks they hold: rows 14, 15 and 15 make 2.
  EXPECT_EQ(caption.numRows(), 2u);
  struct Case {
    int row, col;
    bool expected;
  };
  // "abc" at column 5 covers columns 5 to 7, so 8 is free again. The gap before column 20 is free
  // too, though a rendered row would have spaces in it.
  const Case kCases[] = {
      {14, 1, true},  {14, 2, false}, {15, 4, false}, {15, 5, true},
      {15, 7, true},  {15, 8, false}, {15, 20, true}, {15, 21, false},
      {13, 1, false}, {16, 5, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.col);
    EXPECT_EQ(caption.hasCharacterAtPosition(c.row, c.col), c.expected);
  }
}

// The caption stores chunks in the order of adding, and getRows depends on that order to decide
// which text wins. Empty chunks are dropped by addChunk and by the constructor alike.
TEST(PopOnCaption, AddChunkKeepsOrderAndSkipsEmpty) {
  PopOnCaption caption(Plain(15, 1, L"b"));
  caption.addChunk(PC::ContiguousText());
  caption.addChunk(Plain(14, 1, L"a"));
  caption.addChunk(Plain(15, 1, L"b"));  // no merging or overlap check
  const auto chunks = caption.getChunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].rowNumber, 15);
  EXPECT_EQ(chunks[1].rowNumber, 14);
  EXPECT_TRUE(PopOnCaption(PC::ContiguousText()).empty());
  caption.clear();
  EXPECT_TRUE(caption.empty());
}

// Orders by row first and by column within a row, so 14,9 comes before 15,1. Equal positions must
// give false, since a sort needs a strict ordering.
TEST(PopOnCaption, SortChunks) {
  struct Case {
    int row1, col1, row2, col2;
    bool expected;
  };
  const Case kCases[] = {
      {14, 9, 15, 1, true}, {15, 1, 14, 9, false}, {15, 2, 15, 3, true},
      {15, 3, 15, 2, false}, {15, 3, 15, 3, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.row1 << "," << c.col1 << " vs " << c.row2 << ","
                                    << c.col2);
    EXPECT_EQ(PC::sortChunks(Plain(c.row1, c.col1, L"x"), Plain(c.row2, c.col2, L"y")),
              c.expected);
  }
}

// The colour comes from the low bits of the second byte: 0x42 and 0x62 both give green, so bit 5
// has no influence. Codes that name no colour fall back to white.
TEST(PopOnCaption, FgColorFromPac) {
  struct Case {
    BYTE byte2;
    PC::foregroundColor_t expected;
  };
  const Case kCases[] = {
      {0x40, PC::FG_WHITE},   {0x42, PC::FG_GREEN},  {0x44, PC::FG_BLUE},
      {0x46, PC::FG_CYAN},    {0x48, PC::FG_RED},    {0x4A, PC::FG_YELLOW},
      {0x4C, PC::FG_MAGENTA}, {0x4E, PC::FG_WHITE},  {0x50, PC::FG_WHITE},
      {0x5E, PC::FG_WHITE},   {0x62, PC::FG_GREEN},  {0x6C, PC::FG_MAGENTA},
      {0x70, PC::FG_WHITE},
  };
  for (const Case& c : kCases) {
    // The cast makes the byte print as a hex number and not as a character.
    SCOPED_TRACE(testing::Message() << std::hex << int(c.byte2));
    EXPECT_EQ(PC::fgColorFromPac(c.byte2), c.expected);
    EXPECT_EQ(PC::fgColorFromPac(c.byte2 | 0x01), c.expected);  // underline bit
  }
}

// Each case changes one property of the base, so a comparison that left out a field would fail
// exactly one of them.
TEST(FormattedWideString, EqualityAndClear) {
  const PC::FormattedWideString base(L"ab", true, false, PC::FG_RED, PC::BG_BLACK_OPAQUE);
  struct Case {
    const char* name;
    PC::FormattedWideString other;
    bool expected;
  };
  const Case kCases[] = {
      {"identical", PC::FormattedWideString(L"ab", true, false, PC::FG_RED, PC::BG_BLACK_OPAQUE),
       true},
      {"italics differs",
       PC::FormattedWideString(L"ab", true, true, PC::FG_RED, PC::BG_BLACK_OPAQUE), false},
      {"underline differs",
       PC::FormattedWideString(L"ab", false, false, PC::FG_RED, PC::BG_BLACK_OPAQUE), false},
      {"colour differs",
       PC::FormattedWideString(L"ab", true, false, PC::FG_BLUE, PC::BG_BLACK_OPAQUE), false},
      {"background differs",
       PC::FormattedWideString(L"ab", true, false, PC::FG_RED, PC::BG_TRANSPARENT), false},
      {"text differs",
       PC::FormattedWideString(L"ac", true, false, PC::FG_RED, PC::BG_BLACK_OPAQUE), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.isEqual(c.other), c.expected);
  }
  PC::FormattedWideString run(L'x', true, true, PC::FG_CYAN, PC::BG_RED_OPAQUE);
  run.backspace();
  EXPECT_TRUE(run.empty());
  // A backspace on an empty run has to be harmless; the size must stay 0 and not wrap around.
  run.backspace();
  EXPECT_EQ(run.size(), 0u);
  run.addCharacter(L'y');
  run.clear();
  // Clearing resets the attributes as well as the text. This run was cyan on red with underline
  // and italics, so it would differ from a default one if just the text had gone.
  EXPECT_TRUE(run.isEqual(PC::FormattedWideString()));
}

}  // namespace

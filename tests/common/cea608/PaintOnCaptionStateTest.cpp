/*
 * Runs short scripts of cursor moves, painted text and erases against a fresh paint-on state and
 * compares what can be read from it. The state holds two things: a current run that is still being
 * painted, and a caption of runs already placed by endCurrentChunk. The display is the placed runs
 * followed by the current one. Each script is a list of closures applied in order, so a table row
 * can describe a whole sequence of calls. The later tests cover text attributes, the timed-text
 * record and the effect that rendering it has on the order of the placed runs.
 */
#include "PaintOnCaptionState.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "CaptionTestHelpers.h"

namespace {

using namespace cea608_test;
using State = PaintOnCaptionState;
using Op = std::function<void(State&)>;

// The closure copies its arguments, so it can sit in a case table after the temporaries passed
// here are gone. A \b in the text goes in as an ordinary character; Backspace below calls the
// state's own backspace instead.
Op Paint(const std::wstring& text, bool italics = false,
         PC::foregroundColor_t fg = PC::FG_WHITE) {
  return [=](State& s) {
    for (wchar_t c : text) s.addCharacter(c, false, italics, fg, PC::BG_BLACK_OPAQUE);
  };
}
Op Cursor(int row, int col) {
  return [=](State& s) {
    s.setCursorRow(row);
    s.setCursorColumn(col);
  };
}
Op Column(int col) {
  return [=](State& s) { s.setCursorColumn(col); };
}
Op End() {
  return [](State& s) { s.endCurrentChunk(); };
}
Op Backspace() {
  return [](State& s) { s.backspace(); };
}
Op Erase() {
  return [](State& s) { s.eraseDisplayedMemory(); };
}
Op Clear() {
  return [](State& s) { s.clear(); };
}

// Holds position and text but no formatting, so a comparison through it can't notice a wrong
// colour or underline.
struct ChunkView {
  int row, col;
  std::wstring text;
};

std::vector<ChunkView> View(const std::vector<PC::ContiguousText>& chunks) {
  std::vector<ChunkView> v;
  for (const auto& c : chunks) v.push_back({c.rowNumber, c.columnNumber, c.getText()});
  return v;
}

// The size check must be fatal because the loop indexes both vectors. It leaves just this helper,
// though; the calling test carries on with its next check.
void ExpectChunks(const std::vector<ChunkView>& got, const std::vector<ChunkView>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].row, expected[i].row);
    EXPECT_EQ(got[i].col, expected[i].col);
    EXPECT_EQ(got[i].text, expected[i].text);
  }
}

TEST(PaintOnCaptionState, PaintingRuns) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    ChunkView run;                   // the run being painted
    std::vector<ChunkView> placed;   // the caption's chunks
    std::vector<ChunkView> display;  // getCurrentDisplay
    bool empty;
  };
  // Ending a run resets the cursor to row 1, column 1 even if nothing was painted, which is why x
  // lands at 1,1 after Cursor(15, 3) and End. Setting the column during a run moves the whole run:
  // an a painted at column 3 shows at column 7 after Column(7).
  const Case kCases[] = {
      {"new state", {}, {1, 1, L""}, {}, {}, true},
      {"ending an empty run adds nothing and resets it", {Cursor(15, 3), End()}, {1, 1, L""}, {},
       {}, true},
      {"cursor without characters is lost at the end", {Cursor(15, 3), End(), Paint(L"x")},
       {1, 1, L"x"}, {}, {{1, 1, L"x"}}, false},
      {"cursor kept when characters follow", {Cursor(15, 3), Paint(L"ab"), End()}, {1, 1, L""},
       {{15, 3, L"ab"}}, {{15, 3, L"ab"}}, false},
      {"painted run shows without being placed", {Cursor(15, 3), Paint(L"ab")}, {15, 3, L"ab"},
       {}, {{15, 3, L"ab"}}, false},
      {"placed runs then the current one",
       {Cursor(14, 1), Paint(L"one"), End(), Cursor(15, 5), Paint(L"two")}, {15, 5, L"two"},
       {{14, 1, L"one"}}, {{14, 1, L"one"}, {15, 5, L"two"}}, false},
      {"backspace after ending changes nothing", {Cursor(15, 1), Paint(L"ab"), End(), Backspace()},
       {1, 1, L""}, {{15, 1, L"ab"}}, {{15, 1, L"ab"}}, false},
      {"backspace takes back a painted character", {Cursor(15, 2), Paint(L"ab"), Backspace()},
       {15, 2, L"a"}, {}, {{15, 2, L"a"}}, false},
      {"typed backspace is recorded", {Cursor(15, 2), Paint(L"AB\b")}, {15, 2, L"AB\b"}, {},
       {{15, 2, L"AB\b"}}, false},
      {"backspace on an empty run moves its start", {Column(5), Backspace()}, {1, 4, L""}, {}, {},
       true},
      {"start never moves below column 1", {Column(1), Backspace(), Backspace()}, {1, 1, L""}, {},
       {}, true},
      {"tab offset moves the start of the current run",
       {Cursor(15, 3), Paint(L"a"), Column(7)}, {15, 7, L"a"}, {}, {{15, 7, L"a"}}, false},
      {"painting over placed text is another chunk",
       {Cursor(15, 1), Paint(L"abc"), End(), Cursor(15, 2), Paint(L"X"), End()}, {1, 1, L""},
       {{15, 1, L"abc"}, {15, 2, L"X"}}, {{15, 1, L"abc"}, {15, 2, L"X"}}, false},
      {"erase clears run and caption", {Cursor(14, 1), Paint(L"a"), End(), Paint(L"b"), Erase()},
       {1, 1, L""}, {}, {}, true},
      {"clear does the same", {Cursor(14, 1), Paint(L"a"), End(), Paint(L"b"), Clear()},
       {1, 1, L""}, {}, {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    State s;
    for (const Op& op : c.ops) op(s);
    // Copied before the display is read, so the checks below work on the run as the script left
    // it.
    const PC::ContiguousText run = s.getCurrentChunk();
    ExpectChunks(View({run}), {c.run});
    // Kept so that the run can be compared before and after getCurrentDisplay.
    const State before = s;
    ExpectChunks(View(s.getCurrentDisplay().getChunks()), c.display);
    EXPECT_EQ(s.empty(), c.empty);
    // Reading the display leaves the state as it was.
    ExpectChunks(View({s.getCurrentChunk()}), View({before.getCurrentChunk()}));
    // The placed runs can't be read alone while a run is open, so a copy ends its run and its
    // display is taken instead. With "one" placed and "two" being painted, the copy must show
    // both. An empty run adds nothing, hence the condition. Working on a copy leaves s alone.
    State probe = s;
    probe.endCurrentChunk();
    std::vector<ChunkView> placedAfterEnd = c.placed;
    if (!run.empty()) placedAfterEnd.push_back(c.run);
    ExpectChunks(View(probe.getCurrentDisplay().getChunks()), placedAfterEnd);
  }
}

TEST(PaintOnCaptionState, Attributes) {
  State s;
  s.setCursorRow(15);
  s.setCursorColumn(1);
  s.addCharacter(L'a', false, false, PC::FG_WHITE, PC::BG_BLACK_OPAQUE);
  s.addCharacter(L'b', true, false, PC::FG_WHITE, PC::BG_BLACK_OPAQUE);
  s.addCharacter(L'c', true, false, PC::FG_WHITE, PC::BG_BLACK_OPAQUE);
  // The first character is plain and the next two are underlined, so three characters make two
  // sections, "a" and "bc".
  const auto sections = s.getCurrentChunk().getFormattedSections();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[1].getText(), L"bc");
  EXPECT_TRUE(sections[1].underline);
}

TEST(PaintOnCaptionState, TimedText) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool simple, preserve, xml;
    TimedTextChunkInfo expected;
  };
  // The style is "popon" for paint-on captions too, and an empty display is reported as an erase
  // at row 0, column 0.
  auto Info = [](int row, int col, const std::string& caption, bool erase = false) {
    TimedTextChunkInfo t;
    t.style = "popon";
    t.row = row;
    t.col = col;
    t.caption = caption;
    t.isErase = erase;
    return t;
  };
  // In the two-row case the run at row 14 was painted last but comes first, so the record takes
  // its position, 14,3. The second row begins at column 5 and gets two spaces, the distance from
  // column 3.
  const Case kCases[] = {
      {"nothing shown is an erase", {}, false, true, true, Info(0, 0, "", true)},
      {"current run only", {Cursor(15, 3), Paint(L"hi")}, false, true, true, Info(15, 3, "hi")},
      {"placed and current runs in display order",
       {Cursor(15, 5), Paint(L"low"), End(), Cursor(14, 3), Paint(L"up", true, PC::FG_RED)},
       false, true, true,
       // Markup stays open across the row break; the colour change reopens
       // the italics before the plain section closes them.
       Info(14, 3, FontTag("red") + "<i>up<br />  </i></font>" + FontTag("white") +
                       "<i></i>low</font>")},
      {"placed runs only", {Cursor(14, 1), Paint(L"a&b"), End()}, true, false, true,
       Info(14, 1, "a&amp;b")},
      {"typed backspace applied in xml", {Cursor(15, 1), Paint(L"AB\b")}, true, false, true,
       Info(15, 1, "A")},
      {"typed backspace kept as a byte without xml", {Cursor(15, 1), Paint(L"AB\b")}, true, false,
       false, Info(15, 1, "AB\b")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    State s;
    for (const Op& op : c.ops) op(s);
    const TimedTextChunkInfo got = s.asTimedTextChunkInfo(c.simple, c.preserve, c.xml);
    EXPECT_EQ(got.style, c.expected.style);
    EXPECT_EQ(got.row, c.expected.row);
    EXPECT_EQ(got.col, c.expected.col);
    EXPECT_EQ(got.caption, c.expected.caption);
    EXPECT_EQ(got.isErase, c.expected.isErase);
    // Without xml the text is neither escaped nor stripped of \b, so it need not be well-formed.
    if (c.xml) {
      EXPECT_EQ(XmlFragmentProblems(got.caption), "");
    }
  }
}

// Rendering can reorder the state itself. The runs are placed as row 15, then row 14; with no open
// run the call leaves them sorted as 14, 15, and with one open they stay in the order of placing.
TEST(PaintOnCaptionState, TimedTextSortsPlacedRunsOnlyWhenNothingIsPainted) {
  struct Case {
    const char* name;
    bool paintAfter;
    std::vector<ChunkView> placed;  // order afterwards
  };
  const Case kCases[] = {
      {"no current run: the caption itself is sorted", false, {{14, 1, L"b"}, {15, 1, L"a"}}},
      {"with a current run: a copy is rendered", true, {{15, 1, L"a"}, {14, 1, L"b"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    State s;
    Cursor(15, 1)(s);
    Paint(L"a")(s);
    End()(s);
    Cursor(14, 1)(s);
    Paint(L"b")(s);
    End()(s);
    if (c.paintAfter) {
      Cursor(13, 1)(s);
      Paint(L"c")(s);
    }
    (void)s.asTimedTextChunkInfo(false, false, true);
    std::vector<PC::ContiguousText> placed = s.getCurrentDisplay().getChunks();
    // The display lists the open run last, so dropping the last entry leaves the placed runs.
    if (c.paintAfter) placed.pop_back();
    ExpectChunks(View(placed), c.placed);
  }
}

}  // namespace

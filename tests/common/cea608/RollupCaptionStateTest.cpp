/*
 * Drives the roll-up state through scripts of typing, attribute changes and new lines, and checks
 * both the visible rows and the timed text handed out along the way. Row 0 is the active bottom
 * row; a new line moves each row up by one and starts an empty row 0. The pops are incremental:
 * the state remembers how far it has handed out a row, and a later pop gives just what came after,
 * so the order of typing, new lines and pops decides the output. The first tests cover depth,
 * offsets and row contents; the later ones follow the two pop functions step by step. Expected
 * debug prints are part of the checks in some of them.
 */
#include "RollupCaptionState.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "CaptionTestHelpers.h"

namespace {

using namespace cea608_test;
using State = RollupCaptionState;
using Op = std::function<void(State&)>;

// Each character goes through addChar, so a \b in the text is stored in the row. To take a
// character back, a script uses Backspace.
Op Type(const std::wstring& text) {
  return [text](State& s) {
    for (wchar_t c : text) s.addChar(c);
  };
}
Op Attr(bool u, bool i, PC::foregroundColor_t fg) {
  return [=](State& s) { s.setAttributes(u, i, fg); };
}
Op NewLine() {
  return [](State& s) { s.newLine(); };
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
Op Rows(int n) {
  return [n](State& s) { s.setNumRows(n); };
}
Op Base(int n) {
  return [n](State& s) { s.setBaseRow(n); };
}
Op Col(int n) {
  return [n](State& s) { s.setColOffset(n); };
}

// Returns the finished state by value for tests that look just at the end result of a script.
State Build(const std::vector<Op>& ops) {
  State s;
  for (const Op& op : ops) op(s);
  return s;
}

// The capture of standard output is global to the process and can't be nested, so f must not call
// Printed or start a capture of its own.
std::string Printed(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The search resumes one character after each hit, so overlapping hits count too. It is used here
// for tags, which can't overlap.
int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

const std::string kWhite = FontTag("white");
const std::string kRed = FontTag("red");

// Takes the column before the row, in the order of the origin attribute: Head("rollup2", 6, 12)
// has origin='6c 12c'. Rec further down takes the row first.
std::string Head(const std::string& style, int col, int row) {
  return "<p style='" + style + "' origin='" + std::to_string(col) + "c " + std::to_string(row) +
         "c' xml:space='preserve'>";
}

// Depth is accepted from 2 to 4 and the base row from 2 to 15; other values leave the state as it
// was. The base row may not be smaller than the depth, or the top rows would lie above row 1, and
// the depth wins when the two conflict.
TEST(RollupCaptionState, DepthAndBaseRow) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    int numRows, baseRow;
    std::string printed;
  };
  // With base row 2, a depth of 4 lifts the base to 4. With depth 4, a base row of 3 is raised to
  // 4 as well. Both adjustments print a trace line, whereas a rejected value prints nothing. Clear
  // removes text but keeps both settings.
  const Case kCases[] = {
      {"initial", {}, 2, 15, ""},
      {"depth 1 ignored", {Rows(1)}, 2, 15, ""},
      {"depth 5 ignored", {Rows(5)}, 2, 15, ""},
      {"depth 4 over base row 2 lifts the base",
       {Base(2), Rows(4)}, 4, 4, "TRACE: num rows priority activated, on set num rows to 4\n"},
      {"base row below depth kept at depth",
       {Rows(4), Base(3)}, 4, 4, "TRACE: num rows priority activated, on set base row to 3\n"},
      {"base row equal to depth accepted", {Rows(4), Base(4)}, 4, 4, ""},
      {"base row 1 ignored", {Base(1)}, 2, 15, ""},
      {"base row 16 ignored", {Base(16)}, 2, 15, ""},
      {"base row 2 accepted", {Base(2)}, 2, 2, ""},
      {"clear keeps depth and base row", {Rows(3), Base(10), Clear()}, 3, 10, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    State s;
    // The whole script runs inside one capture, so the expected text is the output of its steps
    // together.
    const std::string printed = Printed([&] {
      for (const Op& op : c.ops) op(s);
    });
    EXPECT_EQ(s.getNumRows(), c.numRows);
    EXPECT_EQ(s.getBaseRow(), c.baseRow);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(RollupCaptionState, ColumnOffsets) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<int> offsets;  // rows 0 to 3
  };
  // Each row has its own offset, which moves up with the row. Col(5) sets row 0; the new line
  // moves the 5 to row 1 and resets row 0 to 1; Col(9) and another new line then give 1, 9, 5, 1.
  const Case kCases[] = {
      {"initial", {}, {1, 1, 1, 1}},
      {"0 ignored", {Col(0)}, {1, 1, 1, 1}},
      {"33 ignored", {Col(33)}, {1, 1, 1, 1}},
      {"32 accepted", {Col(32)}, {32, 1, 1, 1}},
      {"new line carries the offset up", {Rows(3), Col(5), NewLine(), Col(9), NewLine()},
       {1, 9, 5, 1}},
      {"clear resets every offset", {Col(5), NewLine(), Clear()}, {1, 1, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const State s = Build(c.ops);
    for (int row = 0; row < 4; ++row) EXPECT_EQ(s.getColOffset(row), c.offsets[row]) << row;
    // A row index outside 0 to 3 gives the offset of the active row.
    EXPECT_EQ(s.getColOffset(-1), c.offsets[0]);
    EXPECT_EQ(s.getColOffset(4), c.offsets[0]);
  }
}

TEST(RollupCaptionState, RowsScrollAndDepthChanges) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::wstring> rows;  // rows 0 to 3
    std::string display;
  };
  // Typed from the top down, so the names match the indexes at the end: r3 has been moved up three
  // times and r0 is still active.
  const std::vector<Op> fourRows = {Rows(4), Type(L"r3"), NewLine(), Type(L"r2"), NewLine(),
                                    Type(L"r1"), NewLine(), Type(L"r0")};
  // Copies the base script before appending, so each case starts from the same four rows.
  auto with = [&](std::vector<Op> more) {
    std::vector<Op> ops = fourRows;
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
  };
  // The display lists rows from the top with a newline between them, and empty rows within the
  // depth keep their newline. Lowering the depth to 2 deletes rows 2 and 3 for good: going back to
  // 4 shows them empty. An erase empties the rows but not the depth, so three newlines remain.
  const Case kCases[] = {
      {"four rows", fourRows, {L"r0", L"r1", L"r2", L"r3"}, "r3\nr2\nr1\nr0"},
      {"depth 2 drops the top rows", with({Rows(2)}), {L"r0", L"r1", L"", L""}, "r1\nr0"},
      {"depth back to 4 shows empty rows", with({Rows(2), Rows(4)}), {L"r0", L"r1", L"", L""},
       "\n\nr1\nr0"},
      {"two rows scroll", {Type(L"top"), NewLine(), Type(L"mid"), NewLine(), Type(L"new")},
       {L"new", L"mid", L"", L""}, "mid\nnew"},
      {"new line empties the active row", {Type(L"x"), NewLine()}, {L"", L"x", L"", L""}, "x\n"},
      {"three rows, text only at the bottom", {Rows(3), Type(L"HI")}, {L"HI", L"", L"", L""},
       "\n\nHI"},
      {"erase empties everything", with({Erase()}), {L"", L"", L"", L""}, "\n\n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const State s = Build(c.ops);
    const auto rows = s.getRowText();
    // Four rows are returned whatever the depth is; those above it are empty.
    ASSERT_EQ(rows.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      std::wstring text;
      for (const auto& chunk : rows[i]) text += chunk.getText();
      EXPECT_EQ(text, c.rows[i]) << "row " << i;
    }
    EXPECT_EQ(s.plaintextCurrentDisplay(), c.display);
  }
}

TEST(RollupCaptionState, AttributesAndBackspace) {
  struct ChunkView {
    std::wstring text;
    bool underline, italics;
    PC::foregroundColor_t fg;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<ChunkView> chunks;
  };
  const auto W = PC::FG_WHITE;
  const auto R = PC::FG_RED;
  // An attribute change after text opens an empty chunk, and another change before any typing
  // alters that chunk and adds none. A backspace at that moment removes just the empty chunk:
  // after a and an italics change, the a survives the first backspace. A chunk that loses its last
  // character is removed too, so the chunk before it becomes the last one again.
  const Case kCases[] = {
      {"backspace on an empty row", {Backspace()}, {}},
      {"backspace after an attribute change removes the empty chunk",
       {Type(L"a"), Attr(false, true, W), Backspace()}, {{L"a", false, false, W}}},
      {"attribute change alone then backspace", {Attr(true, false, R), Backspace()}, {}},
      {"same attributes twice make one chunk",
       {Attr(false, true, R), Attr(false, true, R), Type(L"x")}, {{L"x", false, true, R}}},
      {"italics after text starts a second chunk", {Type(L"a"), Attr(false, true, W), Type(L"b")},
       {{L"a", false, false, W}, {L"b", false, true, W}}},
      {"change before any text retypes the chunk",
       {Attr(true, false, R), Attr(false, true, W), Type(L"x")}, {{L"x", false, true, W}}},
      {"default attributes on a fresh row add one empty chunk", {Attr(false, false, W)},
       {{L"", false, false, W}}},
      {"backspace removes the last character", {Type(L"ab"), Backspace()},
       {{L"a", false, false, W}}},
      {"backspace empties and removes a chunk",
       {Type(L"a"), Attr(false, false, R), Type(L"b"), Backspace()}, {{L"a", false, false, W}}},
      {"typed backspace is stored", {Type(L"ab\b")}, {{L"ab\b", false, false, W}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const State s = Build(c.ops);
    // Index 0 is the active row, the one that attributes and backspaces act on.
    const auto active = s.getRowText()[0];
    ASSERT_EQ(active.size(), c.chunks.size());
    for (size_t i = 0; i < active.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(active[i].getText(), c.chunks[i].text);
      EXPECT_EQ(active[i].underline, c.chunks[i].underline);
      EXPECT_EQ(active[i].italics, c.chunks[i].italics);
      EXPECT_EQ(active[i].foregroundColor, c.chunks[i].fg);
      EXPECT_EQ(active[i].backgroundColor, PC::BG_BLACK_OPAQUE);
    }
  }
}

TEST(RollupCaptionState, ActiveRowViews) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::wstring text;
    size_t size;
    int row, col;
    size_t sections;
    std::string display;
  };
  // In the second case the a is followed by a chunk that turns italic and then plain again before
  // b is typed. The row thus holds two plain chunks, and the view joins them into one section.
  // Characters above 0xFF become a question mark in the narrow display, while 0xE9 passes through
  // as a single byte.
  const Case kCases[] = {
      {"backspace counts as a character", {Type(L"AB\b")}, L"AB\b", 3, 15, 1, 1, "AB\b"},
      {"equal neighbours merge", {Type(L"a"), Attr(false, true, PC::FG_WHITE),
                                  Attr(false, false, PC::FG_WHITE), Type(L"b")},
       L"ab", 2, 15, 1, 1, "ab"},
      {"base row and offset", {Base(9), Col(7), Type(L"x"), Attr(true, false, PC::FG_RED),
                               Type(L"y")},
       L"xy", 2, 9, 7, 2, "xy"},
      {"above latin-1 narrows to a question mark",
       {Type(std::wstring{L'a', wchar_t(0x141), wchar_t(0xE9)})},
       std::wstring{L'a', wchar_t(0x141), wchar_t(0xE9)}, 3, 15, 1, 1, "a?\xE9"},
      {"empty row", {}, L"", 0, 15, 1, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const State s = Build(c.ops);
    const PC::ContiguousText chunk = s.getActiveRowContiguousText();
    EXPECT_EQ(chunk.rowNumber, c.row);
    EXPECT_EQ(chunk.columnNumber, c.col);
    EXPECT_EQ(chunk.getFormattedSections().size(), c.sections);
    EXPECT_EQ(s.getActiveRowText(), c.text);
    EXPECT_EQ(s.getActiveRowSize(), c.size);
    // The scripts leave the depth at 2, so one empty row and its newline come before the active
    // row.
    EXPECT_EQ(s.plaintextCurrentDisplay(), std::string("\n") + c.display);
  }
}

TEST(RollupCaptionState, Empty) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool empty;
  };
  // Empty means that no characters are left, so the empty chunk made by an attribute change does
  // not count. At depth 2 the second new line pushes the a out of view, and the state is empty
  // again.
  const Case kCases[] = {
      {"new object", {}, true},
      {"after a character", {Type(L"a")}, false},
      {"after an attribute change only", {Attr(false, true, PC::FG_RED)}, true},
      {"text scrolled up", {Type(L"a"), NewLine()}, false},
      {"text scrolled off the top", {Type(L"a"), NewLine(), NewLine()}, true},
      {"after clear", {Type(L"a"), Clear()}, true},
      {"after erase", {Type(L"a"), NewLine(), Erase()}, true},
      {"characters all taken back", {Type(L"a"), Backspace()}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.ops).empty(), c.empty);
  }
}

// One step of a hand-out script: an operation, or a pop with what it must give.
struct Step {
  // An empty function marks the step as a pop, and the fields below are read just for those.
  Op op;
  // Passed on to the pop; when true, only rows finished by a new line may be handed out, not the
  // one being typed.
  bool require = false;
  bool result = false;
  std::string out;
  std::string printed;  // expected standard output of the pop
};
Step Do(Op op) {
  Step s;
  s.op = std::move(op);
  return s;
}
Step Pop(bool require, bool result, std::string out, std::string printed = "") {
  // The braces fill the members in the order of their declaration, so reordering them in Step
  // would silently swap the two flags.
  return Step{nullptr, require, result, std::move(out), std::move(printed)};
}

// A break at the start of a paragraph marks a new row; a paragraph without one continues the row
// handed out before. After AB and a pop, typing C gives just C with no break. A finished row goes
// out before the active one, and a pending erase goes out before either.
TEST(RollupCaptionState, PopTimedTextRow) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string h2 = Head("rollup2", 1, 15);
  // Each paragraph closes its own font, so a continuation has to open one again even if the colour
  // is unchanged.
  const std::string kEnd = "</font></p>";
  // The erase paragraph is empty and has the style "popon" in spite of the roll-up mode, with no
  // origin.
  const std::string kErase = "<p style='popon' xml:space='preserve'></p>";
  // Printed when the continue position is already at the end of a chunk, here after the second
  // character of chunk 0.
  const std::string kNoNew0 = "DEBUG: no new data from this chunk! Chunk 0, Idx 2\n";
  // The continue position is clamped to the text but never moved back to fetch replaced
  // characters. ABC is handed out up to 3; two backspaces and an X leave AX, so the position
  // becomes 2 and the pop returns true with an empty paragraph. The Y typed next is handed out
  // alone. A new line ends the continuation: after AB has gone out, XYZW on the next row appears
  // in full and not from its third character. A finished row keeps the offset it was typed with, 6
  // and not the later 9.
  const Case kCases[] = {
      {"nothing typed", {Pop(false, false, ""), Pop(true, false, "")}},
      {"active row, then what was typed since",
       {Do(Type(L"AB")), Pop(false, true, h2 + kWhite + "<br/>AB" + kEnd),
        Pop(false, false, ""), Do(Type(L"C")), Pop(false, true, h2 + kWhite + "C" + kEnd)}},
      {"finished rows only",
       {Do(Type(L"AB")), Pop(true, false, ""), Do(NewLine()),
        Pop(true, true, h2 + kWhite + "<br/>AB" + kEnd), Pop(true, false, "")}},
      {"row handed out in full before it scrolled",
       {Do(Type(L"AB")), Pop(false, true, h2 + kWhite + "<br/>AB" + kEnd), Do(NewLine()),
        Pop(true, false, ""), Pop(true, false, ""), Do(Type(L"C")),
        Pop(false, true, h2 + kWhite + "<br/>C" + kEnd)}},
      {"finished row continues where the active pop stopped",
       {Do(Type(L"AB")), Pop(false, true, h2 + kWhite + "<br/>AB" + kEnd), Do(Type(L"C")),
        Do(NewLine()), Pop(false, true, h2 + kWhite + "C" + kEnd), Pop(false, false, ""),
        Do(Type(L"D")), Pop(false, true, h2 + kWhite + "<br/>D" + kEnd)}},
      {"finished row carries its own offset and the base row",
       {Do(Base(12)), Do(Col(6)), Do(Type(L"x")), Do(NewLine()), Do(Col(9)),
        Pop(false, true, Head("rollup2", 6, 12) + kWhite + "<br/>x" + kEnd)}},
      {"erase comes before a finished row",
       {Do(Type(L"AB")), Do(NewLine()), Do(Erase()), Pop(false, true, kErase),
        Pop(false, false, "")}},
      {"erase reported even when only finished rows are asked for",
       {Do(Erase()), Pop(true, true, kErase), Pop(true, false, "")}},
      {"erase survives clear", {Do(Erase()), Do(Clear()), Pop(false, true, kErase)}},
      {"typed backspace applied in the paragraph",
       {Do(Type(L"AB\b")), Pop(false, true, h2 + kWhite + "<br/>A" + kEnd)}},
      {"three chunks nest italics and underline",
       {Do(Type(L"a")), Do(Attr(false, true, PC::FG_WHITE)), Do(Type(L"b")),
        Do(Attr(true, true, PC::FG_WHITE)), Do(Type(L"c")),
        Pop(false, true, h2 + kWhite + "<br/>a<i>b<u>c</u></i>" + kEnd)}},
      {"colour change inside the row",
       {Do(Type(L"a")), Do(Attr(false, false, PC::FG_RED)), Do(Type(L"b")),
        Pop(false, true, h2 + kWhite + "<br/>a</font>" + kRed + "b" + kEnd)}},
      {"opening colour is that of the first chunk handed out",
       {Do(Attr(false, false, PC::FG_RED)), Do(Type(L"a")),
        Pop(false, true, h2 + kRed + "<br/>a" + kEnd)}},
      {"continuation opens with the colour where it resumes",
       {Do(Type(L"a")), Pop(false, true, h2 + kWhite + "<br/>a" + kEnd),
        Do(Attr(false, false, PC::FG_RED)), Do(Type(L"b")),
        Pop(false, true, h2 + kWhite + "</font>" + kRed + "b" + kEnd,
            "DEBUG: no new data from this chunk! Chunk 0, Idx 1\n")}},
      {"style words follow the depth",
       {Do(Rows(3)), Do(Type(L"a")), Pop(false, true, Head("rollup3", 1, 15) + kWhite +
                                                         "<br/>a" + kEnd),
        Do(Rows(4)), Do(Base(10)), Do(Col(5)), Do(Type(L"b")),
        Pop(false, true, Head("rollup4", 5, 10) + kWhite + "b" + kEnd)}},
      {"markup characters escaped",
       {Do(Type(L"<&>")), Pop(false, true, h2 + kWhite + "<br/>&lt;&amp;&gt;" + kEnd)}},
      {"empty finished row gives nothing",
       {Do(Type(L"AB")), Do(NewLine()), Do(NewLine()), Pop(false, false, ""),
        Pop(true, false, "")}},
      {"attribute change alone is handed out as an empty row",
       {Do(Attr(false, true, PC::FG_WHITE)),
        Pop(false, true, h2 + kWhite + "<br/><i></i>" + kEnd,
            "DEBUG: no new data from this chunk! Chunk 0, Idx 0\n")}},
      {"extended character replacing handed-out text does not move back",
       {Do(Type(L"AB")), Pop(false, true, h2 + kWhite + "<br/>AB" + kEnd), Do(Backspace()),
        Do(Type(std::wstring(1, wchar_t(0xC9)))), Pop(false, true, h2 + kWhite + kEnd, kNoNew0)}},
      // The continue position never points past the row's text.
      {"backspaces beyond what was handed out",
       {Do(Type(L"ABC")), Pop(false, true, h2 + kWhite + "<br/>ABC" + kEnd), Do(Backspace()),
        Do(Backspace()), Do(Type(L"X")), Pop(false, true, h2 + kWhite + kEnd, kNoNew0),
        Do(Type(L"Y")), Pop(false, true, h2 + kWhite + "Y" + kEnd)}},
      {"backspace removed a handed-out chunk",
       {Do(Type(L"a")), Do(Attr(false, true, PC::FG_WHITE)), Do(Type(L"b")),
        Pop(false, true, h2 + kWhite + "<br/>a<i>b</i>" + kEnd), Do(Backspace()),
        Do(Type(L"c")),
        Pop(false, true, h2 + kWhite + kEnd, "DEBUG: no new data from this chunk! Chunk 0, Idx 2\n"),
        Do(Attr(false, false, PC::FG_RED)), Do(Type(L"d")),
        Pop(false, true, h2 + kWhite + "</font>" + kRed + "d" + kEnd, kNoNew0)}},
      {"several new lines between two hand-outs",
       {Do(Type(L"AB")), Pop(false, true, h2 + kWhite + "<br/>AB" + kEnd), Do(NewLine()),
        Do(Type(L"XYZW")), Do(NewLine()), Pop(false, true, h2 + kWhite + "<br/>XYZW" + kEnd),
        Pop(false, false, "")}},
      {"several new lines with the row in chunks",
       {Do(Type(L"AB")), Do(Attr(false, true, PC::FG_WHITE)), Do(Type(L"CD")),
        Pop(false, true, h2 + kWhite + "<br/>AB<i>CD</i>" + kEnd), Do(NewLine()),
        Do(Type(L"x")), Do(NewLine()), Pop(false, true, h2 + kWhite + "<br/>x" + kEnd)}},
      {"clear forgets a finished row",
       {Do(Type(L"AB")), Do(NewLine()), Do(Clear()), Pop(false, false, ""),
        Do(Type(L"C")), Pop(false, true, h2 + kWhite + "<br/>C" + kEnd)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    State s;
    int n = 0;
    // The steps share one state, so a pop moves the continue position for those after it.
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "step " << n++);
      if (step.op) {
        step.op(s);
        continue;
      }
      // Starts with text that no case expects, so a pop that returns false but leaves the string
      // alone would be noticed.
      std::string out = "stale";
      bool result = false;
      const std::string printed = Printed([&] { result = s.popTimedTextRow(out, step.require); });
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(out, step.out);
      EXPECT_EQ(printed, step.printed);
      // An empty result has no paragraph to check; whatever is handed out must be a well-formed
      // document by itself.
      if (result) {
        EXPECT_EQ(XmlProblems(out), "");
      }
    }
  }
}

// The record variant writes position and style into fields, puts just the text and markup into the
// caption and flags continuations. A font may stay open from one record to the next, so the state
// also has to remember the last colour. Each record that comes in is chosen by the case, because
// some outcomes leave part of it as it was.
TEST(RollupCaptionState, PopTimedTextRowInfo) {
  struct Flags {
    // The order matters: the named sets below fill these fields by position.
    bool require = false, close = false, simple = false, xml = true;
  };
  struct InfoStep {
    Op op;
    Flags flags;
    bool result = false;
    TimedTextChunkInfo expected;
    TimedTextChunkInfo input;  // the record handed to the pop
  };
  // Wraps an operation as a step that checks nothing.
  auto D = [](Op op) {
    InfoStep s;
    s.op = std::move(op);
    return s;
  };
  auto Rec = [](const std::string& style, int row, int col, const std::string& caption,
                bool continuation) {
    TimedTextChunkInfo t;
    t.style = style;
    t.row = row;
    t.col = col;
    t.caption = caption;
    t.isRollupContinuation = continuation;
    return t;
  };
  // The incoming record is blank unless a case passes one in.
  auto P = [](Flags f, bool result, TimedTextChunkInfo expected,
              TimedTextChunkInfo input = TimedTextChunkInfo()) {
    InfoStep s;
    s.flags = f;
    s.result = result;
    s.expected = std::move(expected);
    s.input = std::move(input);
    return s;
  };
  const Flags plain;
  const Flags close{false, true, false, true};
  const Flags simple{false, false, true, true};
  const Flags simpleClose{false, true, true, true};
  const Flags narrow{false, true, false, false};
  const Flags require{true, false, false, true};

  // Each field differs from its default, so any field that the pop touches without need shows up.
  TimedTextChunkInfo marked;  // a record the pop must leave or reset as told
  marked.style = "mine";
  marked.row = 7;
  marked.col = 8;
  marked.caption = "keep";
  marked.isErase = true;
  marked.isRollupContinuation = true;
  // The erase flag is already true in marked, so an erase changes nothing but the style here.
  TimedTextChunkInfo erased = marked;
  erased.style = "popon";
  // When nothing was typed, the pop returns false but still clears the erase flag. With only
  // finished rows asked for and none there, even the flag stays, and that case expects marked
  // itself.
  TimedTextChunkInfo unerased = marked;
  unerased.isErase = false;

  struct Case {
    const char* name;
    std::vector<InfoStep> steps;
  };
  // Without closing tags the red font stays open: AB opens it and the continuation is just C. With
  // them each record ends its font, so C needs a new opening tag. White is the assumed default,
  // and a white first record has neither font nor break. The caption is appended to, "pre"
  // becoming "preAB", so a reused record must be emptied by the caller.
  const Case kCases[] = {
      {"erase touches only style and the erase flag",
       {D(Type(L"x")), D(Erase()), P(plain, true, erased, marked)}},
      {"nothing typed clears the erase flag of the record",
       {P(plain, false, unerased, marked)}},
      {"finished rows only leaves the record untouched",
       {D(Type(L"x")), P(require, false, marked, marked)}},
      {"white active row opens no font and no break",
       {D(Type(L"AB")), P(plain, true, Rec("rollup2", 15, 1, "AB", false))}},
      {"coloured active row opens a font and a break",
       {D(Attr(false, false, PC::FG_RED)), D(Type(L"AB")),
        P(plain, true, Rec("rollup2", 15, 1, kRed + "<br/>AB", false)),
        D(Type(L"C")), P(plain, true, Rec("rollup2", 15, 1, "C", true))}},
      {"closing font tags on every record",
       {D(Attr(false, false, PC::FG_RED)), D(Type(L"AB")),
        P(close, true, Rec("rollup2", 15, 1, kRed + "<br/>AB</font>", false)),
        D(Type(L"C")), P(close, true, Rec("rollup2", 15, 1, kRed + "C</font>", true))}},
      {"simple format drops colour",
       {D(Attr(false, false, PC::FG_RED)), D(Type(L"AB")),
        P(simple, true, Rec("rollup2", 15, 1, "AB", false)), D(Type(L"C")),
        P(simple, true, Rec("rollup2", 15, 1, "C", true))}},
      {"a closed continuation reopens its colour even in simple format",
       {D(Attr(false, false, PC::FG_RED)), D(Type(L"AB")),
        P(simpleClose, true, Rec("rollup2", 15, 1, "AB", false)), D(Type(L"C")),
        P(simpleClose, true, Rec("rollup2", 15, 1, kRed + "C</font>", true))}},
      {"continuation in a new colour opens its font",
       {D(Type(L"AB")), P(plain, true, Rec("rollup2", 15, 1, "AB", false)),
        D(Attr(false, false, PC::FG_RED)), D(Type(L"C")),
        P(close, true, Rec("rollup2", 15, 1, kRed + "C</font>", true))}},
      {"continuation after a colour change since the last record",
       {D(Attr(false, false, PC::FG_RED)), D(Type(L"A")),
        P(plain, true, Rec("rollup2", 15, 1, kRed + "<br/>A", false)),
        D(Attr(false, false, PC::FG_WHITE)), D(Type(L"B")),
        P(plain, true, Rec("rollup2", 15, 1, kWhite + "B", true)),
        D(Attr(false, false, PC::FG_RED)), D(Type(L"C")),
        // This record opened no font, so it closes none.
        P(plain, true, Rec("rollup2", 15, 1, kRed + "C", true))}},
      {"nothing typed since the last pop",
       {D(Attr(false, true, PC::FG_WHITE)), P(plain, false, TimedTextChunkInfo())}},
      {"caption is appended to",
       {D(Type(L"AB")), P(plain, true, Rec("rollup2", 15, 1, "preAB", false),
                          Rec("", 0, 0, "pre", false))}},
      {"without xml one byte per character",
       {D(Type(std::wstring{L'<', L'&', wchar_t(0xE9), wchar_t(0x266A)})),
        P(narrow, true, Rec("rollup2", 15, 1, "<&\xE9?", false))}},
      {"finished row continues with the row's own offset",
       {D(Base(11)), D(Col(4)), D(Type(L"AB")),
        P(plain, true, Rec("rollup2", 11, 4, "AB", false)), D(Type(L"C")), D(NewLine()),
        D(Col(20)), P(plain, true, Rec("rollup2", 11, 4, "C", true)),
        P(plain, false, TimedTextChunkInfo())}},
      // The paragraph pop sets the continuation without a colour; the last
      // colour counts as white until a record says otherwise.
      {"after a paragraph pop the last colour is white",
       {D(Type(L"A")), D([](State& s) {
          std::string out;
          // Both pop functions share the continue position. The A goes out here, so the record
          // that follows holds just B and is marked as a continuation.
          s.popTimedTextRow(out, false);
        }),
        D(Type(L"B")), P(plain, true, Rec("rollup2", 15, 1, "B", true))}},
      {"empty finished row gives an empty record",
       {D(Type(L"AB")), D(NewLine()), D(NewLine()),
        P(plain, true, Rec("rollup2", 15, 1, "", false))}},
      {"italics and underline closed inside the record",
       {D(Attr(true, true, PC::FG_WHITE)), D(Type(L"u")), D(Attr(false, false, PC::FG_WHITE)),
        D(Type(L"p")), P(plain, true, Rec("rollup2", 15, 1, "<i><u>u</u></i><u></u>p", false))}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    State s;
    int n = 0;
    for (const InfoStep& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "step " << n++);
      if (step.op) {
        // Swallows debug output, which this test does not compare; the row pop inside one of the
        // operations may print some.
        testing::internal::CaptureStdout();
        step.op(s);
        (void)testing::internal::GetCapturedStdout();
        continue;
      }
      // The pop works on a copy, as the step's own record is const.
      TimedTextChunkInfo got = step.input;
      bool result = false;
      (void)Printed([&] {
        result = s.popTimedTextRowInfo(got, step.flags.require, step.flags.close,
                                       step.flags.simple, step.flags.xml);
      });
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(got.style, step.expected.style);
      EXPECT_EQ(got.row, step.expected.row);
      EXPECT_EQ(got.col, step.expected.col);
      EXPECT_EQ(got.caption, step.expected.caption);
      EXPECT_EQ(got.isErase, step.expected.isErase);
      EXPECT_EQ(got.isRollupContinuation, step.expected.isRollupContinuation);
      if (result && step.flags.xml) {
        // A record may leave its font open for the next one; close it to check.
        std::string doc = got.caption;
        // "<font" does not occur in "</font>", so the difference is the number of fonts left open.
        // A red "AB" with its font still open counts 1 - 0 and gets one closing tag. With a
        // surplus of closing tags the loop adds nothing and the check below would report it.
        for (int k = Count(doc, "<font") - Count(doc, "</font>"); k > 0; --k) doc += "</font>";
        EXPECT_EQ(XmlFragmentProblems(doc), "");
      }
    }
  }
}

// Puts characters that XML forbids or reserves through both pop functions; the result has to stay
// well-formed whatever is typed.
TEST(RollupCaptionState, HostileTextStaysWellFormed) {
  std::wstring hostile;
  // Starts at 1, so NUL is left out. The range includes 0x08, which the pops apply as a backspace
  // and do not write out.
  for (wchar_t c = 1; c < 0x20; ++c) hostile.push_back(c);
  // A lone surrogate, a noncharacter and two values outside the Unicode range, followed by two
  // characters that need escaping in XML.
  hostile += std::wstring{wchar_t(0xD800), wchar_t(0xFFFF), wchar_t(0x110000), wchar_t(-7),
                          L'&', L'"'};
  State s;
  Type(hostile)(s);
  // The change of attributes puts the second copy of the text into its own chunk, inside italics,
  // underline and a new font.
  s.setAttributes(true, true, PC::FG_MAGENTA);
  Type(hostile)(s);
  // Copied before the first pop, because that pop marks the text as handed out and a second one on
  // the same state would find nothing new.
  State copy = s;
  std::string out;
  ASSERT_TRUE(s.popTimedTextRow(out, false));
  EXPECT_EQ(XmlProblems(out), "");
  TimedTextChunkInfo info;
  // Closing tags are requested so that the caption can be checked as it is, with no font left
  // open.
  ASSERT_TRUE(copy.popTimedTextRowInfo(info, false, true, false, true));
  EXPECT_EQ(XmlFragmentProblems(info.caption), "");
}

}  // namespace

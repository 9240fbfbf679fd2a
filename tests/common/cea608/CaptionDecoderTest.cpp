/*
 * Feeds hand-built CEA-608 byte strings to CaptionDecoder and compares what comes back: 8-bit and
 * wide text, errors, the finished and erase flags, and the decoder's captions and screens
 * flattened to a short string by the Describe overloads. One table of cases drives two tests. The
 * first checks the results of a call against written expectations; the second joins the bytes of a
 * case, cuts them elsewhere and demands an equal Transcript. Further tests cover the round trip of
 * code points, the pair-wise pop-on call, the style query, rejected buffers and move assignment. A
 * decoder carries state from call to call (a waiting byte, the mode, the caption being loaded), so
 * the order of calls matters and cases start from a new decoder.
 */
#include "CaptionDecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CaptionScreen.h"
#include "unicode_to_608.h"

namespace {

using cea608_test::Ctrl;
using cea608_test::Indent;
using cea608_test::Once;
using cea608_test::Pac;
using cea608_test::Text;
using cea608_test::Utf8;

// Ctrl gives the pair twice, the way 608 sends control codes, and Once gives it a single time. The
// decoder acts on the first and drops an immediate copy, so kEDM erases once, while Once(0x14,
// 0x2C) + kEDM is three pairs and erases twice: act, drop, act.
const std::string kRCL = Ctrl(0x14, 0x20);
const std::string kBS = Ctrl(0x14, 0x21);
const std::string kRU2 = Ctrl(0x14, 0x25);
const std::string kRU4 = Ctrl(0x14, 0x27);
const std::string kRDC = Ctrl(0x14, 0x29);
const std::string kEDM = Ctrl(0x14, 0x2C);
const std::string kCR = Ctrl(0x14, 0x2D);
const std::string kENM = Ctrl(0x14, 0x2E);
const std::string kEOC = Ctrl(0x14, 0x2F);

// Indexed by the numeric value of getErrorCode(), so the names must stay in the order of that enum
// and a new code needs its name at the same position.
const char* const kErrorNames[] = {
    "INVALID_CONTROL_CODE",
    "INVALID_PAC",
    "INVALID_TAB_OFFSET",
    "ROLL_UP_BASE_ROW_CONFLICT",
    "COLUMN_LIMIT_EXCEEDED",
    "ROW_LIMIT_EXCEEDED",
    "BACKSPACE_IN_FIRST_COLUMN",
    "CR_IN_POP_ON_OR_PAINT_ON_MODE",
    "OVERWRITING_TEXT_IN_NON_DISPLAYED_MEMORY",
    "EXTENDED_COLOR_ATTR_NOT_PRECEDED_BY_SPACE",
    "EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR",
    "BLANK_CAPTION",
    "LOADED_CAPTION_NOT_DISPLAYED",
    "RCL_WHILE_LOADING_CAPTION",
};

// "NAME PAIR" and, for the errors that carry numbers, "(n,m)".
std::string Describe(const CEA608DecodeError& error) {
  // Two bytes print as four hex digits, which with the terminator take five of the eight
  // characters.
  char pair[8];
  std::snprintf(pair, sizeof pair, "%02X%02X", error.getOffendingBytePair().first, error.getOffendingBytePair().second);
  std::string s = std::string(kErrorNames[error.getErrorCode()]) + " " + pair;
  // The numbers live in the derived error classes, so the parameter has to stay a reference: a
  // copy would be sliced to the base and the casts would fail. An error of another class keeps
  // just name and pair, as in "INVALID_PAC 1060".
  if (const auto* e = dynamic_cast<const RollUpBaseRowConflict*>(&error)) {
    s += "(" + std::to_string(e->getBaseRow()) + "," + std::to_string(e->getRowCount()) + ")";
  } else if (const auto* e = dynamic_cast<const ColumnLimitExceeded*>(&error)) {
    s += "(" + std::to_string(e->getRowNumber()) + ")";
  } else if (const auto* e = dynamic_cast<const RowLimitExceeded*>(&error)) {
    s += "(" + std::to_string(e->getNumRows()) + ")";
  } else if (const auto* e = dynamic_cast<const OverwritingTextInNonDisplayedMemory*>(&error)) {
    // Row first, then column: a character typed over row 15, column 1 ends in "(15,1)".
    s += "(" + std::to_string(e->getRowPos()) + "," + std::to_string(e->getColPos()) + ")";
  }
  return s;
}

std::string AttributeMark(const PopOnCaption::FormattedWideString& section) {
  // The position of a letter is the colour number it stands for, and the mask with 7 keeps the
  // index within the eight letters. Number 2 with italics gives "{Bi}".
  static const char kColours[] = "WGBCRYMK";
  std::string mark = "{";
  mark += kColours[section.foregroundColor & 7];
  if (section.italics) {
    mark += "i";
  }
  if (section.underline) {
    mark += "u";
  }
  return mark + "}";
}

// Must test the same attributes that AttributeMark prints; otherwise a first section could differ
// from plain white without showing it in the expected string.
bool IsPlain(const PopOnCaption::FormattedWideString& section) {
  return !section.italics && !section.underline && section.foregroundColor == PopOnCaption::FG_WHITE;
}

// row.column'text', sections after the first (and a first one that is not
// plain white) marked with their attributes: {B} blue, {Wiu} white italics underlined.
std::string Describe(const PopOnCaption::ContiguousText& chunk) {
  std::string s = std::to_string(chunk.rowNumber) + "." + std::to_string(chunk.columnNumber) + "'";
  bool bFirst = true;
  for (const PopOnCaption::FormattedWideString& section : chunk.getFormattedSections()) {
    // Later sections are marked even when plain, because the mark is also the border between
    // sections. In "a {B}b{W} {Bi}c" the {W} shows where the blue run ended.
    if (!bFirst || !IsPlain(section)) {
      s += AttributeMark(section);
    }
    s += Utf8(section.getText());
    bFirst = false;
  }
  return s + "'";
}

std::string Describe(const PopOnCaption& caption) {
  // A finished caption can be empty, for example after RCL and EOC with no text. "F:()" then tells
  // it apart from a call that finished nothing, where the F part is missing altogether.
  if (caption.empty()) {
    return "()";
  }
  std::string s;
  for (const PopOnCaption::ContiguousText& chunk : caption.getChunks()) {
    s += (s.empty() ? "" : " ") + Describe(chunk);
  }
  return s;
}

std::string OneLine(std::string screen) {
  // The search resumes at the position just replaced. That ends because the replacement holds no
  // line feed: "14|TWO\n15|THREE" becomes "14|TWO / 15|THREE".
  for (size_t pos = screen.find('\n'); pos != std::string::npos; pos = screen.find('\n', pos)) {
    screen.replace(pos, 1, " / ");
  }
  return screen;
}

// F: captions finished by the last call; L: the caption being loaded and,
// after "+", its open chunk; R: the roll-up rows; P: the paint-on display.
std::string Describe(CaptionDecoder& decoder, bool bWithFinished = true) {
  // Parts with nothing to show are left out, so a decoder with no captions and blank screens gives
  // "". Cases rely on this when they expect an empty model after EDM or ENM.
  std::vector<std::string> parts;
  if (bWithFinished && !decoder.getFinishedCaptions().empty()) {
    std::string f;
    for (const PopOnCaption& caption : decoder.getFinishedCaptions()) {
      f += (f.empty() ? "" : " | ") + Describe(caption);
    }
    parts.push_back("F:" + f);
  }
  if (!decoder.getLoadingCaption().empty() || !decoder.getLoadingChunk().empty()) {
    // The closed chunks come before the "+" and are skipped when there are none, since Describe
    // would put "()" there. A row code closes the chunk before it: "AB" on row 1 and then "EF" on
    // row 15 give "L:1.1'AB' +15.1'EF'".
    const std::string loaded = decoder.getLoadingCaption().empty() ? "" : Describe(decoder.getLoadingCaption()) + " ";
    parts.push_back("L:" + loaded + "+" + Describe(decoder.getLoadingChunk()));
  }
  const std::string rollup = cea608_test::ScreenOf(decoder.getRollupStateRef());
  if (!rollup.empty()) {
    parts.push_back("R:" + OneLine(rollup));
  }
  const std::string paintOn = cea608_test::ScreenOf(decoder.getPaintOnStateRef().getCurrentDisplay());
  if (!paintOn.empty()) {
    parts.push_back("P:" + OneLine(paintOn));
  }
  std::string s;
  for (const std::string& part : parts) {
    s += (s.empty() ? "" : "; ") + part;
  }
  return s;
}

// One call to the decoder and what it must produce. The defaults are expectations too: a step that
// gives no errors, flags or model demands no errors, both flags false and an empty description.
struct Step {
  // A literal turned into a string ends at its first zero byte, so null bytes are written as 0x80,
  // which is zero once the parity bit is ignored.
  std::string bytes;
  std::string text;  // 8-bit text of the call
  std::string wide;  // wide text of the call, as UTF-8
  std::vector<std::string> errors = {};
  bool finished = false;
  bool erase = false;
  std::string model = "";
};

// The steps run in order on one decoder and build on each other. A second step can therefore
// supply the partner of a byte left over by the first, or pass no bytes to see the flags go back
// to false.
struct Case {
  std::string name;
  // 1 to 4 select CC1 to CC4; 0 builds a decoder without a service, which reads text mode.
  int svc;
  std::vector<Step> steps;
  bool bStrip = false;
};

struct CallResult {
  std::string text;
  std::wstring wide;
  std::vector<std::string> errors;
};

CallResult Decode(CaptionDecoder& decoder, const std::string& bytes) {
  CallResult result;
  // The decoder appends heap objects that the caller owns. They are turned into strings and
  // deleted here, so the tests compare text and hold no pointers.
  std::vector<CEA608DecodeError*> errors;
  decoder.outtask608(bytes.data(), result.text, static_cast<int>(bytes.size()), &errors, &result.wide, false);
  for (CEA608DecodeError* error : errors) {
    result.errors.push_back(Describe(*error));
    delete error;
  }
  return result;
}

// Marks bytes as field 2 the way the transport does.
std::string WithField2(std::string bytes) {
  // The mark is bit 7, the same bit that otherwise carries parity: 0x15 becomes 0x95. With
  // stripping enabled the decoder uses it to choose the field, so such bytes cannot also carry
  // parity.
  for (char& c : bytes) {
    c = static_cast<char>(c | 0x80);
  }
  return bytes;
}

// Exactly as long as a caption row, so one more character is the 33rd and brings
// COLUMN_LIMIT_EXCEEDED.
const std::string k32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
// Stays below k32, because strings at namespace scope are initialised in order of definition.
// Thirty characters leave the cursor at column 31, where tab offset 3 would lead to 34; it is held
// at 32, so the expected text has one space and X stands at 15.32.
const std::string k30 = k32.substr(0, 30);

// Built on the first call and then shared by reference. One test uses bytes and expectations, the
// other just the bytes, so a case added here is also tried with its stream cut at different
// places.
const std::vector<Case>& Cases() {
  // Text fills an odd count up to a whole pair, as the offending pair 4300 for "C" shows; a raw
  // literal such as "A" is used where a byte must stay waiting. Hex escapes take as many hex
  // digits as follow, so "\xC1" and "AB" are joined with + and not written as one literal. The
  // four-byte escapes here fit (b2-0x10)*10545 + (b3-0x20)*111 + (b4-0x10): 7F 11 75 31 gives
  // 10545 + 9435 + 33 = 20013, which is U+4E2D.
  static const std::vector<Case> kCases = {
      // Pairs, repetition and channels.
      {"a byte waits for its partner across calls", 1, {{kRCL + "A", "", ""}, {"B", "AB", "AB", {}, false, false, "L:+1.1'AB'"}}},
      {"EDM sent twice erases once", 1, {{kEDM, "\n", "\n", {}, false, true}}},
      {"EDM three times acts twice", 1, {{Once(0x14, 0x2C) + kEDM, "\n\n", "\n\n", {}, false, true}}},
      {"an invalid control code twice is reported twice", 1,
       {{kRCL + Ctrl(0x16, 0x20), "", "", {"INVALID_CONTROL_CODE 1620", "INVALID_CONTROL_CODE 1620"}}}},
      {"AOF is marked, so its copy is dropped", 1, {{kRCL + Ctrl(0x14, 0x22), "", "", {"INVALID_CONTROL_CODE 1422"}}}},
      {"a code of the other data channel silences text until one of ours", 1,
       {{kRCL + Text("AB") + Ctrl(0x1C, 0x20) + Text("CD") + Pac(15) + Text("EF"), "AB\nEF", "AB\nEF", {}, false, false,
         "L:1.1'AB' +15.1'EF'"}}},
      {"a control byte in the second position starts the next pair", 1,
       {{kRCL + "\x41\x14\x2C\x42", "A\n", "A\n", {}, false, true, "L:+1.1'A'"},
        {"C", "BC", "BC", {}, false, false, "L:+1.1'ABC'"}}},
      {"a control byte whose partner was split off", 1,
       {{kRCL + "\x14" + kEDM, "\n", "\n", {"INVALID_CONTROL_CODE 1400"}, false, true}}},
      {"parity bits are ignored", 1,
       {{cea608_test::WithParity(kRCL + Pac(15) + Text("Hi") + kEOC), "\nHi", "\nHi", {}, true, false, "F:15.1'Hi'"}}},

      // The 0x7F escape.
      {"0x7F after a character starts an escape", 1,
       {{kRCL + "\x41\x7F\x11\x75\x31", "A?", "A\u4E2D", {}, false, false, "L:+1.1'A\u4E2D'"}}},
      {"the solid block follows a null byte", 1,
       {{kRCL + Once(0x80, 0x7F), "\x7F", "\u220E", {}, false, false, "L:+1.1'\u220E'"}}},
      {"a pad pair inside an escape keeps it waiting", 1,
       {{kRCL + "\x7F\x11\x80\x80\x75\x31", "?", "\u4E2D", {}, false, false, "L:+1.1'\u4E2D'"}}},
      {"a control pair inside an escape is decoded", 1,
       {{kRCL + "\x7F\x11" + Once(0x14, 0x70) + "\x75\x31", "\n?", "\n\u4E2D", {}, false, false, "L:+15.1'\u4E2D'"}}},
      {"an escape split across calls", 1,
       {{kRCL + "\x7F\x11\x75", "", ""}, {"\x31", "?", "\u4E2D", {}, false, false, "L:+1.1'\u4E2D'"}}},
      {"escapes that carry no Unicode scalar value show nothing", 1,
       {{kRCL + "\x7F\x10\x20\x0F"     // -1
             + "\x7F\x7A\x20\x10"      // above U+10FFFF
             + "\x7F\x15\x37\x22"      // U+D800
             + "\x7F\x10\x20\x10"      // U+0000
             + Text("A"),
         "A", "A", {}, false, false, "L:+1.1'A'"}}},
      // Its first half was skipped, so its second half is swallowed, not shown as "u1".
      {"an escape is followed while characters do not apply", 1, {{"\x7F\x11" + kRCL + "\x75\x31", "", ""}}},

      // KS X 1001.
      {"KS X 1001 pairs; spaces show nothing; letters are codes too", 1,
       {{kRCL + Once(0x17, 0x29) + "\x30\x21\x20\x20\x41\x42", "??", "\uAC00\uC88C", {}, false, false,
         "L:+1.1'\uAC00\uC88C'"}}},
      {"0x17 0x24 returns to standard characters", 1,
       {{kRCL + Once(0x17, 0x29) + "\x30\x21" + Once(0x17, 0x24) + "\x30\x21", "?0!", "\uAC000!", {}, false, false,
         "L:+1.1'\uAC000!'"}}},
      {"the escape takes precedence over KS X 1001", 1,
       {{kRCL + Once(0x17, 0x29) + "\x7F\x11\x75\x31", "?", "\u4E2D", {}, false, false, "L:+1.1'\u4E2D'"}}},
      {"0x1F 0x29 on CC2 is an invalid code, not a switch", 2,
       {{Ctrl(0x1C, 0x20) + Once(0x1F, 0x29) + "\x30\x21", "0!", "0!", {"INVALID_CONTROL_CODE 1F29"}, false, false,
         "L:+1.1'0!'"}}},
      {"0x17 0x29 switches on CC2", 2, {{Ctrl(0x1C, 0x20) + Once(0x17, 0x29) + "\x30\x21", "?", "\uAC00", {}, false, false,
                                         "L:+1.1'\uAC00'"}}},
      {"0x17 0x29 switches on CC3", 3, {{Ctrl(0x15, 0x20) + Once(0x17, 0x29) + "\x30\x21", "?", "\uAC00", {}, false, false,
                                         "L:+1.1'\uAC00'"}}},
      {"the switch works before captions start", 1, {{Once(0x17, 0x29) + kRCL + "\x30\x21", "?", "\uAC00", {}, false, false, "L:+1.1'\uAC00'"}}},

      // Pop-on.
      {"pop-on caption with an indent", 1,
       {{kRCL + Pac(15, Indent(4)) + Text("HI") + kEOC, "\n    HI", "\n    HI", {}, true, false, "F:15.5'HI'"},
        {"", "", ""}}},
      {"text after an EOC starts the next caption", 1,
       {{kRCL + Pac(15) + Text("AB") + kEOC + Pac(14) + Text("CD"), "\nAB\nCD", "\nAB\nCD", {}, true, false,
         "F:15.1'AB'; L:+14.1'CD'"},
        {kEOC, "", "", {}, true, false, "F:14.1'CD'"}}},
      {"two EOCs in one buffer keep both captions", 1,
       {{kRCL + Pac(15) + Text("ONE") + kEOC + Pac(15) + Text("TWO") + kEOC, "\nONE\nTWO", "\nONE\nTWO", {}, true, false,
         "F:15.1'ONE' | 15.1'TWO'"}}},
      {"RCL after an EOC in the same buffer starts the next caption", 1,
       {{kRCL + Pac(15) + Text("A") + kEOC + kRCL + Pac(15) + Text("B"), "\nA\nB", "\nA\nB", {}, true, false,
         "F:15.1'A'; L:+15.1'B'"}}},
      {"RCL in the middle of a caption", 1,
       {{kRCL + Pac(15) + Text("A") + kRCL, "\nA", "\nA", {"RCL_WHILE_LOADING_CAPTION 1420"}, false, false, "L:+15.1'A'"}}},
      {"ENM of a caption never shown", 1,
       {{kRCL + Pac(15) + Text("A") + kENM, "\nA\n", "\nA\n", {"LOADED_CAPTION_NOT_DISPLAYED 142E"}}}},
      {"EOC on an empty caption", 1, {{kRCL + kEOC, "", "", {}, true, false, "F:()"}}},
      {"a character over one already loaded", 1,
       {{kRCL + Pac(15) + Text("AB") + Pac(15) + Text("C"), "\nABC", "\nABC",
         {"OVERWRITING_TEXT_IN_NON_DISPLAYED_MEMORY 4300(15,1)"}, false, false, "L:15.1'AB' +15.1'C'"}}},
      {"a caption of five rows", 1,
       {{kRCL + Pac(11) + Text("A") + Pac(12) + Text("B") + Pac(13) + Text("C") + Pac(14) + Text("D") + Pac(15) +
             Text("E") + kEOC,
         "\nA\nB\nC\nD\nE", "\nA\nB\nC\nD\nE", {"ROW_LIMIT_EXCEEDED 142F(5)"}, true, false,
         "F:11.1'A' 12.1'B' 13.1'C' 14.1'D' 15.1'E'"}}},
      {"CR in pop-on", 1,
       {{kRCL + Pac(15) + Text("A") + kCR, "\nA", "\nA", {"CR_IN_POP_ON_OR_PAINT_ON_MODE 142D"}, false, false,
         "L:+15.1'A'"}}},
      {"backspace in pop-on removes the character", 1,
       {{kRCL + Pac(15) + Text("AB") + kBS, "\nAB\b", "\nAB\b", {}, false, false, "L:+15.1'A'"}}},
      {"backspace in the first column", 1,
       {{kRCL + Pac(15) + kBS, "\n\b", "\n\b", {"BACKSPACE_IN_FIRST_COLUMN 1421"}}}},
      {"the 33rd character on a row; a row code ends the condition", 1,
       {{kRCL + Pac(15) + Text(k32), "\n" + k32, "\n" + k32, {}, false, false, "L:+15.1'" + k32 + "'"},
        {Text("X"), "X", "X", {"COLUMN_LIMIT_EXCEEDED 5800(15)"}, false, false, "L:+15.1'" + k32 + "X'"},
        {Pac(14) + Text("Y"), "\nY", "\nY", {}, false, false, "L:15.1'" + k32 + "X' +14.1'Y'"}}},
      {"tab offset 3 at column 31", 1,
       {{kRCL + Pac(15) + Text(k30) + Ctrl(0x17, 0x23) + Text("X"), "\n" + k30 + " X", "\n" + k30 + " X",
         {"COLUMN_LIMIT_EXCEEDED 5800(15)"}, false, false, "L:15.1'" + k30 + "' +15.32'X'"}}},
      {"text before a tab offset stays where it was typed", 1,
       {{kRCL + Pac(15) + Text("AB") + Ctrl(0x17, 0x22) + Text("C"), "\nAB  C", "\nAB  C", {}, false, false,
         "L:15.1'AB' +15.5'C'"}}},
      {"a tab offset right after a row code moves the chunk", 1,
       {{kRCL + Pac(15, Indent(4)) + Ctrl(0x17, 0x21) + Text("C"), "\n     C", "\n     C", {}, false, false,
         "L:+15.6'C'"}}},
      {"tab offset 0", 1, {{kRCL + Ctrl(0x17, 0x20), "", "", {"INVALID_TAB_OFFSET 1720", "INVALID_TAB_OFFSET 1720"}}}},
      {"an extended character with nothing before it", 1,
       {{kRCL + Pac(15) + Ctrl(0x12, 0x20) + Text("X"), "\n\b\xC1X", "\n\b\u00C1X",
         {"EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR 1220"}, false, false, "L:+15.1'\u00C1X'"}}},
      {"an extended quote has no 8-bit form", 1,
       {{kRCL + Pac(15) + Text("'") + Ctrl(0x12, 0x26), "\n'", "\n'\b\u2018", {}, false, false, "L:+15.1'\u2018'"}}},
      {"an extended A acute replaces its fallback in both texts", 1,
       {{kRCL + Pac(15) + Text("A") + Ctrl(0x12, 0x20), "\nA\b\xC1", "\nA\b\u00C1", {}, false, false, "L:+15.1'\u00C1'"}}},
      {"special characters", 1,
       {{kRCL + Pac(15) + Ctrl(0x11, 0x37) + Ctrl(0x11, 0x34) + Ctrl(0x11, 0x30), "\nM\x99\xAE", "\n\u266A\u2122\u00AE", {},
         false, false, "L:+15.1'\u266A\u2122\u00AE'"}}},
      {"standard characters that are not ASCII", 1,
       {{kRCL + Pac(15) + Text("*\\^_`{|}~"), "\n\xE1\xE9\xED\xF3\xFA\xE7%\xD1\xF1",
         "\n\u00E1\u00E9\u00ED\u00F3\u00FA\u00E7\u00F7\u00D1\u00F1", {}, false, false,
         "L:+15.1'\u00E1\u00E9\u00ED\u00F3\u00FA\u00E7\u00F7\u00D1\u00F1'"}}},
      {"mid-row italics keep the colour; a colour ends italics", 1,
       {{kRCL + Pac(15) + Text("a") + Ctrl(0x11, 0x24) + Text("b") + Ctrl(0x11, 0x2E) + Text("c") + Ctrl(0x11, 0x22) +
             Text("d"),
         "\na b c d", "\na b c d", {}, false, false, "L:+15.1'a {B}b{W} {Bi}c{W} {G}d'"}}},
      {"row code attributes", 1,
       {{kRCL + Pac(14, 0x09) + Text("r") + Pac(15, 0x0F) + Text("u"), "\nr\nu", "\nr\nu", {}, false, false,
         "L:14.1'{Ru}r' +15.1'{Wiu}u'"}}},
      {"attribute codes want a space before them", 1,
       {{kRCL + Pac(15) + Text("A") + Ctrl(0x10, 0x20) + Text(" ") + Ctrl(0x10, 0x2E) + Ctrl(0x17, 0x2D) +
             Ctrl(0x10, 0x30),
         "\nA ", "\nA ",
         {"EXTENDED_COLOR_ATTR_NOT_PRECEDED_BY_SPACE 1020", "INVALID_CONTROL_CODE 1030", "INVALID_CONTROL_CODE 1030"},
         false, false, "L:+15.1'A '"}}},
      {"0x17 codes that are neither tab nor attribute", 1,
       {{kRCL + Once(0x17, 0x25), "", "", {"INVALID_CONTROL_CODE 1725"}}}},
      {"a misc code with a second byte beyond 0x2F", 1, {{kRCL + Once(0x14, 0x30), "", "", {"INVALID_CONTROL_CODE 1430"}}}},
      {"row code 0x10 0x60 has no row; 0x10 0x40 is row 11", 1,
       {{kRCL + Once(0x10, 0x60) + Ctrl(0x10, 0x40) + Text("R"), "\nR", "\nR", {"INVALID_PAC 1060"}, false, false,
         "L:+11.1'R'"}}},
      {"row code 0x18 0x60 has no row on CC2 either", 2,
       {{Ctrl(0x1C, 0x20) + Once(0x18, 0x60), "", "", {"INVALID_PAC 1860"}}}},
      {"characters before any caption mode are ignored", 1, {{Text("AB") + Pac(15) + Text("CD"), "", ""}}},

      // Roll-up.
      {"roll-up lines", 1,
       {{kRU2 + kCR + Pac(15) + Text("ONE") + kCR + Text("TWO") + kCR + Text("THREE"), "\nONE\nTWO\nTHREE",
         "\nONE\nTWO\nTHREE", {}, false, false, "R:14|TWO / 15|THREE"}}},
      {"a roll-up base row above the depth", 1,
       {{kRU4 + Pac(2) + Text("X"), "X", "X", {"ROLL_UP_BASE_ROW_CONFLICT 1160(2,4)"}, false, false, "R:4|X"}}},
      {"roll-up entered again starts at row 15", 1,
       {{kRU2 + Pac(12) + Text("A") + kRCL + kRU2 + Pac(15) + Text("B"), "AB", "AB", {}, false, false, "R:15|B"}}},
      {"text before a roll-up tab offset stays where it was typed", 1,
       {{kRU2 + kCR + Pac(15) + Text("AB") + Ctrl(0x17, 0x22) + Text("C"), "\nAB  C", "\nAB  C", {}, false, false,
         "R:15|AB  C"}}},
      {"a roll-up backspace is kept and applied on screen", 1,
       {{kRU2 + kCR + Text("AB") + kBS + Text("C"), "\nAB\bC", "\nAB\bC", {}, false, false, "R:15|AC"}}},
      {"an extended character at the start of a roll-up row", 1,
       {{kRU2 + Ctrl(0x12, 0x20), "\b\xC1", "\b\u00C1", {"EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR 1220"}, false, false,
         "R:15|\u00C1"}}},
      {"CR in roll-up ends the column limit", 1,
       {{kRU2 + kCR + Text(k32) + kCR + Text("X"), "\n" + k32 + "\nX", "\n" + k32 + "\nX", {}, false, false,
         "R:14|" + k32 + " / 15|X"}}},
      {"EDM empties the roll-up rows", 1, {{kRU2 + kCR + Text("X") + kEDM, "\nX\n", "\nX\n", {}, false, true}}},

      // Paint-on.
      {"paint-on rows", 1,
       {{kRDC + Pac(15) + Text("PAINT") + Pac(14, Indent(4)) + Text("up"), "\nPAINT\n    up", "\nPAINT\n    up", {}, false,
         false, "P:14|    up / 15|PAINT"}}},
      {"text before a paint-on tab offset stays where it was typed", 1,
       {{kRDC + Pac(15) + Text("AB") + Ctrl(0x17, 0x21) + Text("C"), "\nAB C", "\nAB C", {}, false, false, "P:15|AB C"}}},
      {"EOC ends paint-on and clears its display", 1, {{kRDC + Pac(15) + Text("P") + kEOC, "\nP", "\nP", {}, true, false, "F:()"}}},

      // Services, stripping and XDS.
      {"CC3 with field-bit stripping keeps only field-2 bytes", 3, {{"\x41\x95\xAC\x42", "\n", "\n", {}, false, true}}, true},
      {"CC1 with field-bit stripping drops field-2 bytes", 1,
       {{kRCL + "\xC1" + Text("AB"), "AB", "AB", {}, false, false, "L:+1.1'AB'"}}, true},
      {"XDS packets on field 2 are skipped", 3,
       {{Ctrl(0x15, 0x20) + "\x01\x03" + Text("AB") + "\x0F\x1D" + Pac(15) + Text("CD"), "\nCD", "\nCD", {}, false, false,
         "L:+15.1'CD'"}}},
      {"a null-class pair on field 1 shows its second byte", 1,
       {{kRCL + "\x01\x41", "A", "A", {}, false, false, "L:+1.1'A'"}}},
      {"CC1 rejects the field-2 misc codes", 1,
       {{Ctrl(0x15, 0x20) + Text("A"), "", "", {"INVALID_CONTROL_CODE 1520", "INVALID_CONTROL_CODE 1520"}}}},
      {"CC2 pop-on", 2,
       {{Ctrl(0x1C, 0x20) + Pac(15, 0, true) + Text("Y") + Ctrl(0x1C, 0x2F), "\nY", "\nY", {}, true, false, "F:15.1'Y'"}}},
      {"CC4 pop-on", 4,
       {{Ctrl(0x1D, 0x20) + Pac(15, 0, true) + Text("Z") + Ctrl(0x1D, 0x2F), "\nZ", "\nZ", {}, true, false, "F:15.1'Z'"}}},
      {"CC2 ignores CC1", 2, {{kRCL + Pac(15) + Text("A") + kEOC, "", ""}}},
      {"a decoder without a service reads text mode", 0,
       {{Ctrl(0x1C, 0x2A) + Text("AB"), "\nAB", "\nAB", {}, false, false, "R:15|AB"}}},
  };
  return kCases;
}

TEST(CaptionDecoder, DecodesEachCaseToTextFlagsModelAndErrors) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    CaptionDecoder decoder(c.svc);
    // Set before the first byte goes in, because it decides which bytes take part in decoding at
    // all.
    decoder.EnableVoroFieldBitStripping(c.bStrip);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      // The flags and finished captions read below describe this call alone and are replaced by
      // the next one, so they are checked inside the loop. After RCL, row 15, "AB", EOC, row 14,
      // "CD", call 1 shows "F:15.1'AB'; L:+14.1'CD'"; the EOC of call 2 gives "F:14.1'CD'".
      const CallResult result = Decode(decoder, step.bytes);
      EXPECT_EQ(result.text, step.text);
      // Compared as UTF-8, so the expectations can be ordinary string literals like those for the
      // 8-bit text.
      EXPECT_EQ(Utf8(result.wide), step.wide);
      EXPECT_EQ(result.errors, step.errors);
      EXPECT_EQ(decoder.getCurrentCaptionFinished(), step.finished);
      EXPECT_EQ(decoder.getSendErase(), step.erase);
      EXPECT_EQ(Describe(decoder), step.model);
    }
  }
}

// What a run of calls produced, independent of where the calls began.
struct Transcript {
  // Text and errors are joined over the calls, and finished captions are collected in order.
  // Results are thus kept in a form where the number of calls leaves no trace.
  std::string text;
  std::string wide;
  std::vector<std::string> errors;
  std::vector<std::string> finished;
  // True when at least one call reported an erase; which call it was depends on the cuts and is
  // not kept.
  bool bErased = false;
  std::string model;

  bool operator==(const Transcript& o) const {
    return text == o.text && wide == o.wide && errors == o.errors && finished == o.finished && bErased == o.bErased &&
           model == o.model;
  }
};

// Found by GoogleTest through argument-dependent lookup when a comparison fails. PrintToString
// escapes line feeds and backspaces, which keeps the output on one line.
std::ostream& operator<<(std::ostream& os, const Transcript& t) {
  os << "text=" << testing::PrintToString(t.text) << " errors=" << testing::PrintToString(t.errors)
     << " finished=" << testing::PrintToString(t.finished) << " erased=" << t.bErased << " model=" << t.model;
  return os;
}

// Decodes `bytes` cut at `cuts`, each piece from a heap buffer of its own exact size.
Transcript DecodeInPieces(int svc, bool bStrip, const std::string& bytes, const std::vector<size_t>& cuts) {
  CaptionDecoder decoder(svc);
  decoder.EnableVoroFieldBitStripping(bStrip);
  Transcript t;
  size_t start = 0;
  // n cuts make n+1 pieces, and the extra round takes the rest up to the end. Cuts must ascend and
  // not exceed the size. A cut at 0, at the end or equal to its neighbour makes an empty piece,
  // which is decoded like the others.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    const std::vector<char> piece(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const CallResult r = Decode(decoder, std::string(piece.begin(), piece.end()));
    t.text += r.text;
    t.wide += Utf8(r.wide);
    t.errors.insert(t.errors.end(), r.errors.begin(), r.errors.end());
    // Fetched after each piece, since the next call discards the captions finished by this one. A
    // caption whose EOC falls into an early piece would otherwise be missing from the result.
    for (const PopOnCaption& caption : decoder.getFinishedCaptions()) {
      t.finished.push_back(Describe(caption));
    }
    t.bErased = t.bErased || decoder.getSendErase();
    start = end;
  }
  // Finished captions are left out here: the decoder still holds those of the last piece, and
  // which ones these are depends on the cuts. They are already in t.finished.
  t.model = Describe(decoder, false);
  return t;
}

TEST(CaptionDecoder, SplittingAnywhereGivesTheSameResult) {
  struct Stream {
    std::string name;
    int svc;
    bool bStrip;
    std::string bytes;
  };
  std::vector<Stream> streams;
  for (const Case& c : Cases()) {
    // The steps of a case are joined into one stream and their expectations are not used. The
    // uncut decoding serves as the reference, so this test shows consistency and leaves
    // correctness to the table test.
    std::string bytes;
    for (const Step& step : c.steps) {
      bytes += step.bytes;
    }
    streams.push_back({c.name, c.svc, c.bStrip, bytes});
  }
  // Changes between pop-on, roll-up and paint-on in one stream, so cuts also fall around mode
  // changes. The final 0x41 has no partner and is still waiting at the end, however the stream was
  // cut.
  streams.push_back({"every style, escapes and KS X 1001 in one stream", 1, false,
                     kRCL + Pac(14, Indent(4)) + Text("pop") + Ctrl(0x11, 0x2E) + "\x7F\x11\x75\x31" + kEOC +
                         Pac(15) + Text("next") + kRU2 + kCR + Pac(15) + Text("roll") + kBS + Ctrl(0x12, 0x20) + kCR +
                         Once(0x17, 0x29) + "\x30\x21\x41\x42" + Once(0x17, 0x24) + kRDC + Pac(13) + Text("paint") +
                         Ctrl(0x17, 0x22) + Text("x") + kEDM + kRCL + Pac(15) + Text("last") + kEOC + "\x41"});
  // A fixed seed makes a failing round repeatable. The output of mt19937 is laid down by the
  // standard, and the plain remainder below keeps the cuts equal on different libraries, which a
  // distribution object would not promise.
  std::mt19937 random(608);
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.name);
    const Transcript whole = DecodeInPieces(stream.svc, stream.bStrip, stream.bytes, {});
    // Both ends are included, so a call with no bytes before or after the stream must change
    // nothing.
    for (size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
      ASSERT_EQ(DecodeInPieces(stream.svc, stream.bStrip, stream.bytes, {cut}), whole) << "cut at " << cut;
    }
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> cuts;
      // Gaps are 1 to 5 bytes, for example cuts at 0, 3, 4 and 9. Several cuts can then fall
      // within one four-byte escape or one doubled control code, which the single cuts above
      // cannot do.
      for (size_t pos = 0; pos < stream.bytes.size(); pos += 1 + random() % 5) {
        cuts.push_back(pos);
      }
      ASSERT_EQ(DecodeInPieces(stream.svc, stream.bStrip, stream.bytes, cuts), whole) << "round " << round;
    }
  }
}

// The character that one converted code point put on the row: the wide text
// after the line feeds of ENM and the row code, an extended character
// replacing its fallback.
std::wstring Shown(const std::wstring& wide) {
  // ENM and the row code put out one line feed each. A wide text that lacks them, even one shorter
  // than two characters, comes back with a label that equals no expected character, so the
  // comparison fails visibly.
  if (wide.compare(0, 2, L"\n\n") != 0) {
    return L"<no row code>" + wide;
  }
  const std::wstring rest = wide.substr(2);
  if (rest.size() == 3 && rest[1] == L'\b') {
    return rest.substr(2);
  }
  return rest;
}

// Every code point written by unicode_to_608 reads back as itself, except
// the two that the conversion deliberately folds and those that are no
// Unicode scalar value (or U+0000), which show nothing.
TEST(CaptionDecoder, EveryCodePointRoundTripsThroughTheConversion) {
  // One decoder serves the whole range. The ENM in the prefix empties the caption being loaded
  // before each code point, so the row never fills up.
  CaptionDecoder decoder(1);
  const std::string prefix = Once(0x14, 0x2E) + Once(0x14, 0x70);  // ENM, row 15: a fresh row each time
  std::string text;
  std::wstring wide;
  std::vector<uint32_t> codePoints;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    codePoints.push_back(cp);
  }
  // Values beyond the Unicode range, up to the largest 32-bit number; they must show nothing.
  for (uint32_t cp : {0x110000u, 0x1FFFFFu, 0xFFFFFFFFu}) {
    codePoints.push_back(cp);
  }
  // Characters are ignored until a caption mode is chosen, so the first buffer begins with RCL.
  // The string is cleared after that because the mode persists.
  std::string first = kRCL;
  size_t failures = 0;
  for (uint32_t cp : codePoints) {
    const std::string converted = unicode_to_608(cp);
    // A lone standard character gets a pad byte; everything else ends on a
    // pair boundary by itself (the fallback of an extended character pairs
    // alone because a control byte follows it).
    std::string bytes = first + prefix + converted + (converted.size() == 1 ? "\x80" : "");
    first.clear();
    // The output strings are reused without clearing, which works because the call replaces their
    // content. No error list is passed, as the test judges by the character shown.
    decoder.outtask608(bytes.data(), text, static_cast<int>(bytes.size()), nullptr, &wide, false);
    // Stays empty for U+0000, surrogates and values above U+10FFFF, which means that nothing may
    // appear. U+2019 and U+2014 are the two folded ones, to an apostrophe and to U+2500.
    std::wstring expected;
    if (cp == 0x2019) {
      expected = L"'";
    } else if (cp == 0x2014) {
      expected = L"\u2500";
    } else if (cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      // Holds the code point in a single wchar_t, which needs a 32-bit wchar_t as on Linux.
      expected = std::wstring(1, static_cast<wchar_t>(cp));
    }
    if (Shown(wide) != expected) {
      ADD_FAILURE() << "U+" << std::hex << cp << " shows " << Utf8(Shown(wide));
      // Gives up at the 21st mismatch, so a general break does not print more than a million
      // lines.
      if (++failures > 20) {
        return;
      }
    }
  }
}

TEST(CaptionDecoder, DecodePopOn608) {
  struct Case {
    const char* name;
    // Must not be empty. The earlier pairs just bring the decoder into the wanted state, and their
    // results are discarded.
    std::vector<std::pair<BYTE, BYTE>> pairs;  // the last one is checked
    bool bThrows;
    std::string caption;
    // True does not imply a caption: EDM gives true with an empty one to report the erase. The
    // repeated EOC gives false because it is dropped as a copy.
    bool bResult;
  };
  const Case kCases[] = {
      {"roll-up 2 is refused", {{0x14, 0x25}}, true, "", false},
      {"roll-up 3 is refused", {{0x14, 0x26}}, true, "", false},
      {"roll-up 4 is refused with its parity bit", {{0x94, 0xA7}}, true, "", false},
      {"paint-on is refused", {{0x14, 0x29}}, true, "", false},
      {"a character", {{0x14, 0x20}, {0x41, 0x42}}, false, "()", false},
      {"EOC after a loaded caption gives it", {{0x14, 0x20}, {0x14, 0x70}, {0x48, 0x49}, {0x14, 0x2F}}, false,
       "15.1'HI'", true},
      {"its copy gives nothing", {{0x14, 0x20}, {0x41, 0x80}, {0x14, 0x2F}, {0x14, 0x2F}}, false, "()", false},
      {"EDM reports the erase", {{0x14, 0x2C}}, false, "()", true},
      {"a roll-up code of CC2 is decoded", {{0x1C, 0x25}}, false, "()", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptionDecoder decoder(1);
    // Written as i + 1 < size, so that no subtraction is made on an unsigned size.
    for (size_t i = 0; i + 1 < c.pairs.size(); ++i) {
      (void)decoder.DecodePopOn608(c.pairs[i].first, c.pairs[i].second);
    }
    const auto [b1, b2] = c.pairs.back();
    if (c.bThrows) {
      // A try block instead of EXPECT_THROW, because the message is checked as well. The failure
      // line is reached when the call returns normally, and an exception of another type leaves
      // the test and fails it.
      try {
        (void)decoder.DecodePopOn608(b1, b2);
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid byte pair: paint-on and roll-up modes not supported");
      }
      continue;
    }
    const auto [caption, bResult] = decoder.DecodePopOn608(b1, b2);
    EXPECT_EQ(Describe(caption), c.caption);
    EXPECT_EQ(bResult, c.bResult);
  }
}

TEST(CaptionDecoder, CheckCaptionStyle) {
  struct Case {
    const char* name;
    // Decoded first to set the current style. The RCL and EOC rows start in roll-up and paint-on
    // because pop-on is also the initial style: from a new decoder they would pass even if the
    // pair were not recognised.
    std::string before;
    BYTE byte1;
    BYTE byte2;
    int style;
  };
  const Case kCases[] = {
      {"RU2 selects roll-up", "", 0x14, 0x25, CaptionDecoder::kStyleRollUp},
      {"RU4 with parity bits", "", 0x94, 0xA7, CaptionDecoder::kStyleRollUp},
      {"RDC selects paint-on", "", 0x14, 0x29, CaptionDecoder::kStylePaintOn},
      {"RCL selects pop-on", kRU2, 0x14, 0x20, CaptionDecoder::kStylePopOn},
      {"EOC selects pop-on", kRDC, 0x14, 0x2F, CaptionDecoder::kStylePopOn},
      {"another pair gives the current style: initial", "", 0x41, 0x42, CaptionDecoder::kStylePopOn},
      {"another pair gives the current style: roll-up", kRU2, 0x41, 0x42, CaptionDecoder::kStyleRollUp},
      {"another pair gives the current style: paint-on", kRDC, 0x14, 0x2C, CaptionDecoder::kStylePaintOn},
      {"CC2 codes are other pairs", kRDC, 0x1C, 0x25, CaptionDecoder::kStylePaintOn},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptionDecoder decoder(1);
    (void)Decode(decoder, c.before);
    // 0x94 0xA7 is 0x14 0x27 with parity bits, so it must select roll-up just as the bare pair
    // would.
    EXPECT_EQ(decoder.checkCaptionStyle(c.byte1, c.byte2), c.style);
  }
}

TEST(CaptionDecoder, GetCurrentCaptionGivesTheLastFinishedCaptionThenTheNextOne) {
  CaptionDecoder decoder(1);
  (void)Decode(decoder, kRCL + Pac(15) + Text("ONE") + kEOC + Pac(15) + Text("TWO") + kEOC + Pac(14) + Text("3"));
  // The call finished two captions and began a third; the last finished one is given, not "ONE"
  // and not the "3" being loaded.
  EXPECT_EQ(Describe(decoder.getCurrentCaption()), "15.1'TWO'");
  (void)Decode(decoder, Pac(15) + Text("4"));
  // This call finished nothing, so the caption being loaded is given. It holds the chunks already
  // closed: the code for row 15 closed "3", while "4" is still in the open chunk and does not
  // appear.
  EXPECT_EQ(Describe(decoder.getCurrentCaption()), "14.1'3'");
  EXPECT_FALSE(decoder.getCurrentCaptionFinished());
  (void)Decode(decoder, kEOC);
  // EOC closes the open chunk into the caption before finishing it, so "4" appears now.
  EXPECT_EQ(Describe(decoder.getCurrentCaption()), "14.1'3' 15.1'4'");
}

TEST(CaptionDecoder, BadBuffersDecodeNothingAndLoseNothing) {
  struct Case {
    const char* name;
    const char* buffer;
    int length;
  };
  // Two EDM pairs, valid data on purpose: if a rejected length let them through, a line feed and
  // the erase flag would give it away.
  const char bytes[] = "\x14\x2C\x14\x2C";
  const Case kCases[] = {
      {"null buffer", nullptr, 4},
      {"negative length", bytes, -1},
      {"most negative length", bytes, INT32_MIN},
      {"zero length", bytes, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptionDecoder decoder(1);
    (void)Decode(decoder, kRCL + Pac(15) + Text("X") + kEOC + "A");
    // The flag has to be true beforehand, or finding it false afterwards would not show that the
    // rejected call reset it.
    ASSERT_TRUE(decoder.getCurrentCaptionFinished());
    // Content from before the call, to show that both output strings are emptied even when nothing
    // is decoded.
    std::string text = "stale";
    std::wstring wide = L"stale";
    // The error list is treated differently from the strings: the decoder adds to it and leaves
    // existing entries alone. This object belongs to the test, which deletes it after comparing
    // the pointer.
    CEA608DecodeError* earlier = CEA608DecodeError::create(INVALID_PAC, {0x10, 0x60}, 0, 0, 0, 0, 0);
    std::vector<CEA608DecodeError*> errors = {earlier};
    decoder.outtask608(c.buffer, text, c.length, &errors, &wide, false);
    EXPECT_EQ(text, "");
    EXPECT_EQ(wide, L"");
    // An ASSERT, because the element access below needs exactly this one entry.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], earlier);
    delete earlier;
    EXPECT_FALSE(decoder.getCurrentCaptionFinished());
    EXPECT_FALSE(decoder.getSendErase());
    // The byte that waited for its partner is still there.
    EXPECT_EQ(Decode(decoder, "B").text, "AB");
  }
}

TEST(CaptionDecoder, MoveAssignmentReplacesTheWholeDecoder) {
  // A decoder built without arguments has channel 0, the same number as a decoder without a
  // service.
  CaptionDecoder decoder;
  EXPECT_EQ(decoder.GetChannel(), 0);
  decoder = CaptionDecoder(1);
  (void)Decode(decoder, kRCL + Once(0x17, 0x29) + Pac(15) + Text("AB") + "C");
  // Replaces a decoder that has a waiting "C", KS X 1001 mode and an open chunk. If the "C"
  // survived, it would pair with the next byte, and the surviving mode would read "DE" as one
  // two-byte code and not as two letters.
  decoder = CaptionDecoder(3);
  decoder.EnableVoroFieldBitStripping(true);
  EXPECT_EQ(decoder.GetChannel(), 3);
  EXPECT_TRUE(decoder.IsEnabledVoroFieldBitStripping());
  // An empty description shows that neither the open chunk "AB" nor any screen content came
  // through the assignment.
  EXPECT_EQ(Describe(decoder), "");
  // No leftover byte, no KS X 1001 mode, field 2 only.
  EXPECT_EQ(Decode(decoder, WithField2(Ctrl(0x15, 0x20) + Text("DE")) + kRCL).text, "DE");
}

}  // namespace

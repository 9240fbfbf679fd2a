/*
 * Builds captions from positioned runs of formatted characters and renders them as plain text or
 * timed-text markup. Characters enter a ContiguousText, which starts a new section where an
 * attribute changes; addChunk then copies the run into the caption. The renderers find the
 * leftmost column, sort the chunks by row and column, and pass them to layOutChunks, which decides
 * on row breaks and padding and leaves the output format to a writer. They read the first section
 * of the first chunk unchecked, and so rely on addChunk refusing empty runs.
 */
#include "PopOnCaption.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

namespace {

using FormattedWideString = PopOnCaption::FormattedWideString;
using ContiguousText = PopOnCaption::ContiguousText;

// Can sit in a run like any other character; flattenBackspaces is what applies it.
constexpr wchar_t kBackspace = 0x08;
// No caption starts right of the last column, so the leftmost column starts here.
constexpr int kLastColumn = 32;

bool isUnicodeScalarValue(wchar_t c) {
  const long v = static_cast<long>(c);
  return v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

// Walks the sorted chunks as a screen would show them: row breaks for every
// row passed, spaces up to each chunk's column when asked for, then the
// chunk's sections.
template <typename Writer>
void layOutChunks(const std::vector<ContiguousText>& chunks, int leftmostCol, bool bWriteSpaces,
                  Writer& writer) {
  bool bFirst = true;
  int nRowActive = 0;
  int nColCursor = leftmostCol;
  for (const ContiguousText& chunk : chunks) {
    // The first chunk sets the starting row, so empty rows above it give no breaks.
    if (bFirst) {
      bFirst = false;
      nRowActive = chunk.rowNumber;
      nColCursor = leftmostCol;
    } else if (chunk.rowNumber > nRowActive) {
      // One break per row passed: going from row 12 to row 14 writes two, which leaves row 13 as a
      // blank line.
      for (int n = nRowActive; n < chunk.rowNumber; ++n) writer.rowBreak();
      nRowActive = chunk.rowNumber;
      nColCursor = leftmostCol;
    }
    // Padding counts from leftmostCol, not from column 1: with a leftmost column of 5, a chunk at
    // column 9 on a new row gets 4 spaces. A chunk that starts at or before the cursor is appended
    // as it is.
    if (bWriteSpaces && nColCursor < chunk.columnNumber) {
      writer.spaces(static_cast<size_t>(chunk.columnNumber - nColCursor));
      nColCursor = chunk.columnNumber;
    }
    for (const FormattedWideString& section : chunk.getFormattedSections()) {
      writer.section(section);
      // Counts the section's own characters, not what the writer put out, so tags and escapes do
      // not shift the padding of the next chunk.
      nColCursor += static_cast<int>(section.size());
    }
  }
}

struct WideTextWriter {
  std::wstring text;
  void rowBreak() { text.push_back(L'\n'); }
  void spaces(size_t n) { text.append(n, L' '); }
  void section(const FormattedWideString& s) { text += s.getText(); }
};

// Markup of the timed-text renderers: font encloses italics, which encloses
// underline, so every change closes and reopens what it must.
struct MarkupWriter {
  // A reference: the string must outlive the writer, and the caller may write to it before and
  // after the layout.
  std::string& out;
  bool bWriteFonts;
  bool bConvertToXML;
  std::string sRowBreak;
  // Must start as the colour already in effect, or the first section writes a font change of its
  // own.
  PopOnCaption::foregroundColor_t fgcActive;
  bool bFontOpen;
  bool bItalicsActive = false;
  bool bUnderlineActive = false;

  void rowBreak() { out += sRowBreak; }
  void spaces(size_t n) { out.append(n, ' '); }

  void section(const FormattedWideString& s) {
    // Font is the outermost element, so the inner ones close before the change and reopen after
    // it. Going from white italics to red italics closes the italics, closes the font if one is
    // open, opens the red font and reopens the italics.
    if (s.foregroundColor != fgcActive) {
      if (bUnderlineActive) out += "</u>";
      if (bItalicsActive) out += "</i>";
      fgcActive = s.foregroundColor;
      if (bWriteFonts) {
        if (bFontOpen) out += "</font>";
        out += PopOnCaption::fontTag(fgcActive);
        bFontOpen = true;
      }
      if (bItalicsActive) out += "<i>";
      if (bUnderlineActive) out += "<u>";
    }
    // The underline is reopened in its old state here; the test below then compares it with the
    // section's own.
    if (s.italics != bItalicsActive) {
      if (bUnderlineActive) out += "</u>";
      out += s.italics ? "<i>" : "</i>";
      bItalicsActive = s.italics;
      if (bUnderlineActive) out += "<u>";
    }
    if (s.underline != bUnderlineActive) {
      out += s.underline ? "<u>" : "</u>";
      bUnderlineActive = s.underline;
    }
    out += bConvertToXML ? wsToXmlString(s.getText()) : narrowCaptionText(s.getText());
  }

  // Innermost first. The font element is left to the caller, who may have opened it before the
  // writer existed.
  void closeInline() {
    if (bUnderlineActive) out += "</u>";
    if (bItalicsActive) out += "</i>";
  }
};

}  // namespace

// ---- FormattedWideString ----

PopOnCaption::FormattedWideString::FormattedWideString(const std::wstring& t, bool u, bool i,
                                                       foregroundColor_t fgc,
                                                       backgroundColor_t bgc)
    : underline(u), italics(i), foregroundColor(fgc), backgroundColor(bgc), text(t) {}

PopOnCaption::FormattedWideString::FormattedWideString(wchar_t c, bool u, bool i,
                                                       foregroundColor_t fgc,
                                                       backgroundColor_t bgc)
    : underline(u), italics(i), foregroundColor(fgc), backgroundColor(bgc), text(1, c) {}

void PopOnCaption::FormattedWideString::backspace() {
  // pop_back on an empty string is undefined behaviour, hence the test.
  if (!text.empty()) text.pop_back();
}

void PopOnCaption::FormattedWideString::clear() { *this = FormattedWideString(); }

bool PopOnCaption::FormattedWideString::isEqual(FormattedWideString toCompare) const {
  return underline == toCompare.underline && italics == toCompare.italics &&
         foregroundColor == toCompare.foregroundColor &&
         backgroundColor == toCompare.backgroundColor && text == toCompare.text;
}

// ---- ContiguousText ----

std::wstring PopOnCaption::ContiguousText::getText() const {
  std::wstring ws;
  for (const FormattedWideString& s : formattedSections) ws += s.getText();
  return ws;
}

size_t PopOnCaption::ContiguousText::size() const {
  size_t n = 0;
  for (const FormattedWideString& s : formattedSections) n += s.size();
  return n;
}

void PopOnCaption::ContiguousText::addCharacter(wchar_t c, bool underline, bool italics,
                                                foregroundColor_t foregroundColor,
                                                backgroundColor_t backgroundColor) {
  // Only the last section is compared, so text keeps its order: white, red, white again makes
  // three sections, not two.
  if (!formattedSections.empty()) {
    FormattedWideString& last = formattedSections.back();
    if (last.underline == underline && last.italics == italics &&
        last.foregroundColor == foregroundColor && last.backgroundColor == backgroundColor) {
      last.addCharacter(c);
      return;
    }
  }
  formattedSections.emplace_back(c, underline, italics, foregroundColor, backgroundColor);
}

void PopOnCaption::ContiguousText::backspace() {
  // With no character to take back, the start of the run moves left instead, but not past column
  // 1: an empty run at column 10 goes to column 9.
  if (formattedSections.empty()) {
    if (columnNumber > 1) --columnNumber;
    return;
  }
  formattedSections.back().backspace();
  // An emptied section must go, or the next backspace would stop at it and not reach the section
  // before.
  if (formattedSections.back().empty()) formattedSections.pop_back();
}

void PopOnCaption::ContiguousText::clear() { *this = ContiguousText(); }

PopOnCaption::ContiguousText PopOnCaption::ContiguousText::substr(size_t pos, size_t n) const {
  // Position equal to the size throws too, so an empty run has no valid substr.
  if (pos >= size()) throw std::out_of_range("PopOnCaption::ContiguousText::substr");
  ContiguousText ret;
  // Compares with the remaining length because pos + n could wrap for a huge n. With size 5, pos 3
  // and n 10, end is 5.
  const size_t end = (n > size() - pos) ? size() : pos + n;
  size_t index = 0;
  for (const FormattedWideString& s : formattedSections) {
    const std::wstring t = s.getText();
    for (wchar_t c : t) {
      if (index >= pos && index < end) {
        ret.addCharacter(c, s.underline, s.italics, s.foregroundColor, s.backgroundColor);
      }
      ++index;
    }
    if (index >= end) break;
  }
  return ret;
}

size_t PopOnCaption::ContiguousText::find_first_of(wchar_t c, size_t pos) const {
  // Like the finders below, searches the joined text of the sections, so the index counts from the
  // start of the run and fits substr; npos means no match.
  return getText().find_first_of(c, pos);
}

size_t PopOnCaption::ContiguousText::find_first_not_of(wchar_t c, size_t pos) const {
  return getText().find_first_not_of(c, pos);
}

size_t PopOnCaption::ContiguousText::find_first_not_of(const wchar_t* c, size_t pos) const {
  return getText().find_first_not_of(c, pos);
}

size_t PopOnCaption::ContiguousText::find_last_of(const wchar_t* c, size_t pos) const {
  return getText().find_last_of(c, pos);
}

size_t PopOnCaption::ContiguousText::find_last_not_of(const wchar_t* c, size_t pos) const {
  return getText().find_last_not_of(c, pos);
}

PopOnCaption::ContiguousText PopOnCaption::ContiguousText::flattenBackspaces() const {
  ContiguousText ret;
  ret.rowNumber = rowNumber;
  ret.columnNumber = columnNumber;
  size_t searchPos = 0;
  // Traced on A, B, U+0008, C: the first pass appends AB, takes B back and moves searchPos to 3;
  // the second finds no backspace and appends C, giving AC. A leading U+0008 meets an empty result
  // and moves its column left, which is why row and column are copied first. The loop condition
  // also keeps searchPos valid for substr.
  while (searchPos < size()) {
    const size_t bsPos = find_first_of(kBackspace, searchPos);
    if (bsPos == std::wstring::npos) {
      ret += substr(searchPos, size() - searchPos);
      return ret;
    }
    if (bsPos > searchPos) ret += substr(searchPos, bsPos - searchPos);
    ret.backspace();
    searchPos = bsPos + 1;
  }
  return ret;
}

bool PopOnCaption::ContiguousText::hasCharacterAtPosition(int row, int col) const {
  // The end is exclusive: 3 characters at column 5 cover columns 5 to 7. The sum is made in long
  // long so that a large column cannot overflow int.
  return rowNumber == row && columnNumber <= col &&
         static_cast<long long>(col) < static_cast<long long>(columnNumber) +
                                           static_cast<long long>(size());
}

PopOnCaption::ContiguousText& PopOnCaption::ContiguousText::operator+=(
    const FormattedWideString& run) {
  const std::wstring t = run.getText();
  // Going through addCharacter merges the text into the last section when the attributes match.
  for (wchar_t c : t) addCharacter(c, run.underline, run.italics, run.foregroundColor,
                                   run.backgroundColor);
  return *this;
}

PopOnCaption::ContiguousText& PopOnCaption::ContiguousText::operator+=(
    const ContiguousText& other) {
  // Copy first: other may be this very chunk.
  const std::vector<FormattedWideString> sections = other.formattedSections;
  for (const FormattedWideString& s : sections) *this += s;
  return *this;
}

PopOnCaption::ContiguousText& PopOnCaption::ContiguousText::operator+=(const std::wstring& text) {
  // Plain text joins as white on opaque black without italics or underline; getRows pads its rows
  // this way.
  return *this += FormattedWideString(text, false, false, FG_WHITE, BG_BLACK_OPAQUE);
}

// ---- PopOnCaption: model ----

PopOnCaption::PopOnCaption(const ContiguousText& chunk) { addChunk(chunk); }

void PopOnCaption::addChunk(const ContiguousText& chunk) {
  if (!chunk.empty()) chunks.push_back(chunk);
}

std::vector<PopOnCaption::ContiguousText> PopOnCaption::getRows() const {
  std::map<int, ContiguousText> rowNumberToText;
  // Chunks apply in stored order, so where two overlap the later one wins.
  for (const ContiguousText& chunk : chunks) {
    ContiguousText row = rowNumberToText[chunk.rowNumber];
    const size_t nRowSize = row.size();
    const long long nColumn = chunk.columnNumber;
    // Index 0 of the row text is column 1. Take a row of 5 characters: a chunk at column 8 first
    // gets 7 - 5 = 2 blanks, one at column 6 follows directly, and one at column 3 keeps 2
    // characters and replaces the rest.
    if (static_cast<long long>(nRowSize) + 1 < nColumn) {
      row += std::wstring(static_cast<size_t>(nColumn - 1) - nRowSize, L' ');
    } else if (static_cast<long long>(nRowSize) >= nColumn && nRowSize > 0) {
      // Everything from the chunk's column on is replaced by the chunk.
      ContiguousText cut;
      if (nColumn > 1) cut = row.substr(0, static_cast<size_t>(nColumn - 1));
      row = cut;
    }
    row += chunk;
    row.rowNumber = chunk.rowNumber;
    row.columnNumber = chunk.columnNumber;
    rowNumberToText[chunk.rowNumber] = row;
  }
  std::vector<ContiguousText> rows;
  rows.reserve(rowNumberToText.size());
  // The map iterates by ascending row number, and rows without a chunk have no entry.
  for (const auto& entry : rowNumberToText) rows.push_back(entry.second);
  return rows;
}

size_t PopOnCaption::numRows() const {
  // A set, because several chunks can share a row.
  std::set<int> rowNumbers;
  for (const ContiguousText& chunk : chunks) rowNumbers.insert(chunk.rowNumber);
  return rowNumbers.size();
}

bool PopOnCaption::hasCharacterAtPosition(int row, int col) const {
  return std::any_of(chunks.begin(), chunks.end(), [&](const ContiguousText& chunk) {
    return chunk.hasCharacterAtPosition(row, col);
  });
}

PopOnCaption PopOnCaption::flattenBackspaces() const {
  PopOnCaption ret;
  // Each chunk is flattened alone, so a backspace cannot reach into the chunk before it; a chunk
  // left without text is dropped by addChunk.
  for (const ContiguousText& chunk : chunks) ret.addChunk(chunk.flattenBackspaces());
  return ret;
}

bool PopOnCaption::displayOrderLess(const ContiguousText& i, const ContiguousText& j) {
  if (i.rowNumber != j.rowNumber) return i.rowNumber < j.rowNumber;
  return i.columnNumber < j.columnNumber;
}

bool PopOnCaption::sortChunks(ContiguousText i, ContiguousText j) {
  return displayOrderLess(i, j);
}

PopOnCaption::foregroundColor_t PopOnCaption::fgColorFromPac(BYTE byte2) {
  // The shift drops the lowest bit, the underline flag of a preamble code, so the plain and
  // underlined forms of a colour meet in one case.
  switch ((byte2 & kColorMask) >> 1) {
    case 1: return FG_GREEN;
    case 2: return FG_BLUE;
    case 3: return FG_CYAN;
    case 4: return FG_RED;
    case 5: return FG_YELLOW;
    case 6: return FG_MAGENTA;
    default: return FG_WHITE;  // white, white italics and the indent codes
  }
}

// ---- PopOnCaption: rendering ----

void PopOnCaption::sortIntoDisplayOrder() {
  // Stable, so chunks at the same position keep their order. This reorders the caption itself,
  // which also changes the order in which getRows applies chunks.
  std::stable_sort(chunks.begin(), chunks.end(), displayOrderLess);
}

int PopOnCaption::leftmostColumn() const {
  int leftmostCol = kLastColumn;
  // Looks at every chunk because display order goes by row first: row 14, column 5 lies left of a
  // first chunk at row 12, column 9.
  for (const ContiguousText& chunk : chunks) leftmostCol = std::min(leftmostCol, chunk.columnNumber);
  return leftmostCol;
}

std::wstring PopOnCaption::asUnicodeWideText(bool preserve_whitespace) {
  if (chunks.empty()) return std::wstring();
  const int leftmostCol = leftmostColumn();
  sortIntoDisplayOrder();
  WideTextWriter writer;
  // Without preserve_whitespace only the padding is left out; row breaks and spaces inside the
  // text remain.
  layOutChunks(chunks, leftmostCol, preserve_whitespace, writer);
  return writer.text;
}

std::string PopOnCaption::asSimpleText(bool preserve_whitespace) {
  const std::wstring wsResult = asUnicodeWideText(preserve_whitespace);
  return utf8Encode(wsResult);
}

std::string PopOnCaption::asTimedTextChunk() {
  int leftmostCol = kLastColumn;
  std::string achOrigin;
  foregroundColor_t fgcActive = FG_WHITE;
  // An empty caption skips this and still gives a paragraph, without an origin and with an empty
  // white font element.
  if (!chunks.empty()) {
    leftmostCol = leftmostColumn();
    sortIntoDisplayOrder();
    char buf[64];
    // Column first, then row. Two ints of 11 characters each make 34 in total, well within the
    // buffer.
    std::snprintf(buf, sizeof buf, "origin='%dc %dc'", leftmostCol, chunks.front().rowNumber);
    achOrigin = buf;
    // Read after the sort, so it is the colour of the section written first.
    fgcActive = chunks.front().getFormattedSections().front().foregroundColor;
  }
  std::string sTT = "<p style='popon' " + achOrigin + " xml:space='preserve'>";
  sTT += PopOnCaption::fontTag(fgcActive);
  MarkupWriter writer{sTT, true, true, "<br />", fgcActive, true};
  layOutChunks(chunks, leftmostCol, true, writer);
  writer.closeInline();
  sTT += "</font></p>";
  return sTT;
}

TimedTextChunkInfo PopOnCaption::asTimedTextChunkInfo(bool bSimpleFormat, bool preserveWhitespace,
                                                      bool bConvertToXML) {
  TimedTextChunkInfo ttci;
  ttci.style = "popon";
  // Nothing to show is reported as an erase, with row, column and caption left as constructed.
  if (chunks.empty()) {
    ttci.isErase = true;
    return ttci;
  }
  const int leftmostCol = leftmostColumn();
  sortIntoDisplayOrder();
  ttci.row = chunks.front().rowNumber;
  ttci.col = leftmostCol;
  ttci.isErase = false;

  const foregroundColor_t fgcActive = chunks.front().getFormattedSections().front().foregroundColor;
  // A white first section opens no font element.
  const bool bFontOpen = !bSimpleFormat && fgcActive != FG_WHITE;
  if (bFontOpen) ttci.caption += PopOnCaption::fontTag(fgcActive);
  // Appends straight to ttci.caption. The simple format turns off font tags only; italics and
  // underline are still written.
  MarkupWriter writer{ttci.caption, !bSimpleFormat, bConvertToXML,
                      bConvertToXML ? "<br />" : "\n", fgcActive, bFontOpen};
  layOutChunks(chunks, leftmostCol, preserveWhitespace, writer);
  writer.closeInline();
  // Asks the writer, not the local flag: a caption that starts white and turns red opens its font
  // element during the layout.
  if (writer.bFontOpen) ttci.caption += "</font>";
  return ttci;
}

std::string PopOnCaption::utf8Encode(std::wstring ws_in) {
  std::string sOut;
  sOut.reserve(ws_in.size());
  for (wchar_t c : ws_in) {
    // Surrogates and values outside Unicode become U+FFFD, so the output stays valid UTF-8.
    const unsigned long v = isUnicodeScalarValue(c) ? static_cast<unsigned long>(c) : 0xFFFDul;
    if (v < 0x80) {
      sOut.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      // U+00E9 gives 0xC3 0xA9: the top bits go in the lead byte and the low six in the
      // continuation byte.
      sOut.push_back(static_cast<char>(0xC0 | (v >> 6)));
      sOut.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
      // U+266A gives 0xE2 0x99 0xAA.
      sOut.push_back(static_cast<char>(0xE0 | (v >> 12)));
      sOut.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      sOut.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      // U+1F600 gives 0xF0 0x9F 0x98 0x80.
      sOut.push_back(static_cast<char>(0xF0 | (v >> 18)));
      sOut.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      sOut.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      sOut.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  return sOut;
}

std::string PopOnCaption::fontTag(foregroundColor_t fgc) { return "<font color=\"" + fgColorStr(fgc) + "\">"; }

std::string PopOnCaption::fgColorStr(foregroundColor_t fgc) {
  switch (fgc) {
    case FG_WHITE: return "white";
    case FG_GREEN: return "green";
    case FG_BLUE: return "blue";
    case FG_CYAN: return "cyan";
    case FG_RED: return "red";
    case FG_YELLOW: return "yellow";
    case FG_MAGENTA: return "magenta";
    // Black is written as white, as is a value outside the enum.
    case FG_BLACK: return "white";
  }
  return "white";
}

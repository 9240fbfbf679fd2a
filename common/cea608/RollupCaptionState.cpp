/*
 * Keeps the rows of a roll-up caption with the active row at index 0 and older rows at higher
 * indexes, and turns text not yet handed out into markup. Typing, attribute changes and backspaces
 * act on index 0; newLine copies the rows upward, so a finished row is then found at index 1. Both
 * pops take one path: choosePop picks the row, clampContinuePosition makes the stored position
 * valid, walkChunks writes from there and finishPop settles the flags. They share those flags and
 * that position, so a hand-out through one moves the other on too.
 */
#include "RollupCaptionState.h"

#include <cstdio>

namespace {

using FormattedWideString = PopOnCaption::FormattedWideString;
using foregroundColor_t = PopOnCaption::foregroundColor_t;

constexpr int kMinRows = 2;
constexpr int kMinBaseRow = 2;
constexpr int kMaxBaseRow = 15;
constexpr int kMinColumn = 1;
constexpr int kMaxColumn = 32;

// Inline markup of one hand-out: italics enclose underline; what a colour
// change writes differs between the two pops, so it is passed in.
template <typename FontChange>
struct InlineMarkup {
  // Refers to the caller's string, which onFontChange writes to as well, so tags and text land in
  // call order.
  std::string& out;
  FontChange onFontChange;
  foregroundColor_t fgcActive;
  bool bItalicsActive = false;
  bool bUnderlineActive = false;

  void attributesOf(const FormattedWideString& chunk) {
    // Tags must nest, so the inner ones close before the font changes and open again after it:
    // white italics to red italics closes i, changes the font, then opens i.
    if (chunk.foregroundColor != fgcActive) {
      if (bUnderlineActive) out += "</u>";
      if (bItalicsActive) out += "</i>";
      fgcActive = chunk.foregroundColor;
      onFontChange(fgcActive);
      if (bItalicsActive) out += "<i>";
      if (bUnderlineActive) out += "<u>";
    }
    // Going from underlined to underlined italics closes u, opens i and opens u again, which keeps
    // underline the inner tag.
    if (chunk.italics != bItalicsActive) {
      if (bUnderlineActive) out += "</u>";
      out += chunk.italics ? "<i>" : "</i>";
      if (bUnderlineActive) out += "<u>";
      bItalicsActive = chunk.italics;
    }
    if (chunk.underline != bUnderlineActive) {
      out += chunk.underline ? "<u>" : "</u>";
      bUnderlineActive = chunk.underline;
    }
  }

  // Each hand-out starts with both styles off and ends with both closed, so an italic chunk
  // continued in a later hand-out gets its own pair of tags there.
  void close() {
    if (bUnderlineActive) out += "</u>";
    if (bItalicsActive) out += "</i>";
  }
};

// Lets the compiler deduce the lambda's type, which the callers cannot name.
template <typename FontChange>
InlineMarkup<FontChange> makeMarkup(std::string& out, FontChange onFontChange,
                                    foregroundColor_t fgc) {
  return InlineMarkup<FontChange>{out, onFontChange, fgc};
}

}  // namespace

// The hand-out record goes together with the rows, because a leftover position or ready flag would
// refer to text that is gone.
void RollupCaptionState::clear() {
  for (Row& row : _rowText) row.clear();
  _colOffsets.fill(1);
  _bTimedTextRowReady = false;
  _bTimedTextCharReady = false;
  _bTimedTextRowContinue = false;
  _nTimedTextContinueCharIdx = 0;
  _nTimedTextContinueChunkIdx = 0;
}

void RollupCaptionState::eraseDisplayedMemory() {
  clear();
  _bTimedTextErase = true;
}

void RollupCaptionState::setNumRows(int numRows) {
  if (numRows < kMinRows || numRows > kMaxRows) return;
  _numRows = numRows;
  // Rows stack upward from the base row, so it may not be less than the depth: with base row 2, a
  // depth of 4 moves it to 4 and the top row lands on 1.
  if (_baseRow < _numRows) {
    _baseRow = _numRows;
    std::printf("TRACE: num rows priority activated, on set num rows to %d\n", numRows);
  }
  // empty and getRowText look at all four rows, so text left beyond the depth would still count.
  for (int i = _numRows; i < kMaxRows; ++i) _rowText[static_cast<size_t>(i)].clear();
}

void RollupCaptionState::setBaseRow(int baseRow) {
  if (baseRow < kMinBaseRow || baseRow > kMaxBaseRow) return;
  _baseRow = baseRow;
  if (_numRows > _baseRow) {
    _baseRow = _numRows;
    std::printf("TRACE: num rows priority activated, on set base row to %d\n", baseRow);
  }
}

void RollupCaptionState::setColOffset(int colSet) {
  if (colSet < kMinColumn || colSet > kMaxColumn) return;
  _colOffsets[0] = colSet;
}

void RollupCaptionState::_newChunk() { _rowText[0].emplace_back(); }

void RollupCaptionState::_checkInitRow() {
  if (_rowText[0].empty()) _newChunk();
}

void RollupCaptionState::addChar(wchar_t wcIn) {
  // back() needs at least one chunk, and the row has none after a clear or a newLine.
  _checkInitRow();
  _rowText[0].back().addCharacter(wcIn);
  _bTimedTextCharReady = true;
}

void RollupCaptionState::setAttributes(bool bUnderline, bool bItalics, foregroundColor_t fgc) {
  _checkInitRow();
  FormattedWideString* last = &_rowText[0].back();
  if (last->foregroundColor == fgc && last->italics == bItalics && last->underline == bUnderline) {
    return;
  }
  // Attributes belong to a whole chunk, so one with text stays as it is and a new one begins,
  // while an empty one is just relabelled. Repeated changes without typing therefore do not pile
  // up empty chunks.
  if (!last->empty()) {
    _newChunk();
    last = &_rowText[0].back();
  }
  last->underline = bUnderline;
  last->italics = bItalics;
  last->foregroundColor = fgc;
}

void RollupCaptionState::backspace() {
  Row& active = _rowText[0];
  if (active.empty()) return;
  active.back().backspace();
  // Dropping the emptied chunk drops its attributes too, so the next character joins the chunk
  // before it.
  if (active.back().empty()) active.pop_back();
}

void RollupCaptionState::newLine() {
  // Otherwise the position is kept, since it describes the active row that now becomes row 1. If
  // "HEL" was handed out and "LO" typed since, character index 3 stays and the next pop yields
  // "LO".
  if (_bTimedTextRowReady) {
    // The previous finished row scrolls on unhanded; the continue position
    // referred to it, and row 1 now holds a row that was never handed out.
    _bTimedTextRowContinue = false;
    _nTimedTextContinueCharIdx = 0;
    _nTimedTextContinueChunkIdx = 0;
  }
  // Runs from the top down so that each row is copied before it is overwritten. At depth 3, row 1
  // goes to 2 and row 0 to 1; the old row 2 is lost.
  for (int i = _numRows - 1; i >= 1; --i) {
    _rowText[static_cast<size_t>(i)] = _rowText[static_cast<size_t>(i - 1)];
    _colOffsets[static_cast<size_t>(i)] = _colOffsets[static_cast<size_t>(i - 1)];
  }
  _rowText[0].clear();
  _colOffsets[0] = 1;
  _bTimedTextRowReady = true;
}

int RollupCaptionState::getColOffset(int rowNum) const {
  if (rowNum < 0 || rowNum >= kMaxRows) return _colOffsets[0];
  return _colOffsets[static_cast<size_t>(rowNum)];
}

std::vector<RollupCaptionState::Row> RollupCaptionState::getRowText() const {
  return std::vector<Row>(_rowText.begin(), _rowText.end());
}

PopOnCaption::ContiguousText RollupCaptionState::getActiveRowContiguousText() const {
  PopOnCaption::ContiguousText text;
  text.rowNumber = _baseRow;
  text.columnNumber = _colOffsets[0];
  for (const FormattedWideString& chunk : _rowText[0]) text += chunk;
  return text;
}

std::wstring RollupCaptionState::getActiveRowText() const {
  return getActiveRowContiguousText().getText();
}

size_t RollupCaptionState::getActiveRowSize() const {
  return getActiveRowContiguousText().size();
}

bool RollupCaptionState::empty() const {
  for (const Row& row : _rowText) {
    for (const FormattedWideString& chunk : row) {
      // setAttributes can leave a chunk without text, so a row that has chunks may still show
      // nothing.
      if (!chunk.empty()) return false;
    }
  }
  return true;
}

std::string RollupCaptionState::plaintextCurrentDisplay() const {
  std::string s;
  // Empty rows keep their line break: at depth 3 with only "HI" on the active row, the result is
  // two line breaks and then "HI".
  for (int i = _numRows - 1; i >= 0; --i) {
    for (const FormattedWideString& chunk : _rowText[static_cast<size_t>(i)]) {
      s += narrowCaptionText(chunk.getText());
    }
    if (i > 0) s += "\n";
  }
  return s;
}

std::string RollupCaptionState::styleWord() const {
  if (_numRows == 2) return "rollup2";
  if (_numRows == 3) return "rollup3";
  return "rollup4";
}

RollupCaptionState::PopChoice RollupCaptionState::choosePop(bool bRequireFinishedRow,
                                                            bool bInfo) {
  // An erase goes out before any text and is reported once. Characters typed after it keep their
  // mark and wait for the next poll.
  if (_bTimedTextErase) {
    _bTimedTextErase = false;
    return PopChoice::kErase;
  }
  if (_bTimedTextRowReady) {
    if (!_bTimedTextCharReady) {
      // The finished row was handed out in full before it scrolled.
      _bTimedTextRowReady = false;
      _bTimedTextRowContinue = false;
      _nTimedTextContinueCharIdx = 0;
      _nTimedTextContinueChunkIdx = 0;
      return PopChoice::kNothing;
    }
    return PopChoice::kFinishedRow;
  }
  // The flags stay as they are, so the typed text gathers until newLine finishes the row.
  if (bRequireFinishedRow) return PopChoice::kNotAsked;
  if (!_bTimedTextCharReady && (bInfo || _bTimedTextRowContinue)) return PopChoice::kNothing;
  return PopChoice::kActiveRow;
}

// Must run before the position is used: the pops index the row by it, and substr in walkChunks
// throws when the start lies past the end. Character index 5 in a chunk cut down to three
// characters becomes 3.
void RollupCaptionState::clampContinuePosition(const Row& row) {
  // Backspaces can take away text that was already handed out; the position
  // then stands at the end of what is left.
  if (row.empty()) {
    _nTimedTextContinueChunkIdx = 0;
    _nTimedTextContinueCharIdx = 0;
    return;
  }
  if (_nTimedTextContinueChunkIdx >= row.size()) {
    _nTimedTextContinueChunkIdx = static_cast<uint32_t>(row.size() - 1);
    _nTimedTextContinueCharIdx = static_cast<uint32_t>(row.back().size());
    return;
  }
  const size_t nChunkSize = row[_nTimedTextContinueChunkIdx].size();
  if (_nTimedTextContinueCharIdx > nChunkSize) {
    _nTimedTextContinueCharIdx = static_cast<uint32_t>(nChunkSize);
  }
}

void RollupCaptionState::finishPop() {
  // Read before it is cleared below, as it tells which row was just written. After a finished row
  // the next pop starts the active row from 0; an active row may still grow, so its position is
  // kept for resuming.
  if (_bTimedTextRowReady) {
    _nTimedTextContinueCharIdx = 0;
    _nTimedTextContinueChunkIdx = 0;
    _bTimedTextRowContinue = false;
  } else {
    _bTimedTextRowContinue = true;
  }
  _bTimedTextRowReady = false;
  _bTimedTextCharReady = false;
}

template <typename Markup, typename Convert>
void RollupCaptionState::walkChunks(const Row& row, Markup& markup, Convert convert) {
  for (size_t k = _nTimedTextContinueChunkIdx; k < row.size(); ++k) {
    const FormattedWideString& chunk = row[k];
    markup.attributesOf(chunk);
    // The position already names the previous chunk here, so each later chunk starts at 0. With
    // chunks "AB" and "CD" and position chunk 0, character 1, the output is "B" and "CD", and the
    // position ends at chunk 1, character 2.
    if (k > _nTimedTextContinueChunkIdx) _nTimedTextContinueCharIdx = 0;
    const std::wstring text = chunk.getText();
    const std::wstring taken = text.substr(_nTimedTextContinueCharIdx);
    markup.out += convert(taken);
    _nTimedTextContinueCharIdx += static_cast<uint32_t>(taken.size());
    _nTimedTextContinueChunkIdx = static_cast<uint32_t>(k);
    if (taken.empty()) {
      std::printf("DEBUG: no new data from this chunk! Chunk %d, Idx %d\n", static_cast<int>(k),
                  static_cast<int>(_nTimedTextContinueCharIdx));
    }
  }
  markup.close();
}

bool RollupCaptionState::popTimedTextRow(std::string& srOut, bool bRequireFinishedRow) {
  srOut.clear();
  const PopChoice choice = choosePop(bRequireFinishedRow, false);
  switch (choice) {
    case PopChoice::kErase:
      srOut = "<p style='popon' xml:space='preserve'></p>";
      return true;
    case PopChoice::kNothing:
    case PopChoice::kNotAsked:
      return false;
    case PopChoice::kFinishedRow:
    case PopChoice::kActiveRow:
      break;
  }
  const int rowIndex = choice == PopChoice::kFinishedRow ? 1 : 0;
  const Row& displayRow = _rowText[static_cast<size_t>(rowIndex)];
  if (displayRow.empty()) return false;
  clampContinuePosition(displayRow);

  const foregroundColor_t fgcActive = displayRow[_nTimedTextContinueChunkIdx].foregroundColor;
  char achOrigin[64];
  // Column comes before row: column 5 on base row 15 gives "5c 15c".
  std::snprintf(achOrigin, sizeof achOrigin, "origin='%dc %dc'", getColOffset(rowIndex), _baseRow);
  srOut = "<p style='" + styleWord() + "' " + achOrigin + " xml:space='preserve'>" +
          PopOnCaption::fontTag(fgcActive);
  // Only the first part of a row starts a new line; a continuation carries on in the same one.
  if (!_bTimedTextRowContinue) srOut += "<br/>";

  auto markup = makeMarkup(
      srOut, [&srOut](foregroundColor_t fgc) { srOut += "</font>" + PopOnCaption::fontTag(fgc); }, fgcActive);
  walkChunks(displayRow, markup, [](const std::wstring& ws) { return wsToXmlString(ws); });
  srOut += "</font></p>";
  finishPop();
  return true;
}

bool RollupCaptionState::popTimedTextRowInfo(TimedTextChunkInfo& ttci, bool bRequireFinishedRow,
                                             bool bCloseFontTag, bool bSimpleFormat,
                                             bool bConvertToXML) {
  const PopChoice choice = choosePop(bRequireFinishedRow, true);
  switch (choice) {
    case PopChoice::kErase:
      ttci.style = "popon";
      // Row, column and caption keep what the caller had in them.
      ttci.isErase = true;
      return true;
    case PopChoice::kNotAsked:
      return false;
    case PopChoice::kNothing:
      ttci.isErase = false;
      return false;
    case PopChoice::kFinishedRow:
    case PopChoice::kActiveRow:
      break;
  }
  ttci.isErase = false;
  const int rowIndex = choice == PopChoice::kFinishedRow ? 1 : 0;
  const Row& displayRow = _rowText[static_cast<size_t>(rowIndex)];
  clampContinuePosition(displayRow);
  ttci.style = styleWord();
  ttci.col = getColOffset(rowIndex);
  ttci.row = _baseRow;

  // An empty row has no chunk to read a colour from.
  const foregroundColor_t fgcActive = displayRow.empty()
                                          ? PopOnCaption::FG_WHITE
                                          : displayRow[_nTimedTextContinueChunkIdx].foregroundColor;
  std::string& out = ttci.caption;
  bool bFontOpen = false;
  if (_bTimedTextRowContinue) {
    ttci.isRollupContinuation = true;
    // With bCloseFontTag the previous record closed its own font, so a coloured continuation has
    // to open it again.
    if (bCloseFontTag && fgcActive != PopOnCaption::FG_WHITE) {
      out += PopOnCaption::fontTag(fgcActive);
      bFontOpen = true;
    } else if (bSimpleFormat || fgcActive == _fgTimedTextLastForeground) {
      // The previous record's font is still open, or colours are not shown.
    } else {
      out += PopOnCaption::fontTag(fgcActive);
      bFontOpen = true;
    }
  } else {
    ttci.isRollupContinuation = false;
    if (!bSimpleFormat && fgcActive != PopOnCaption::FG_WHITE) {
      out += PopOnCaption::fontTag(fgcActive) + "<br/>";
      bFontOpen = true;
    }
  }
  // Set after the comparison above, which needs the colour the previous record ended with.
  _fgTimedTextLastForeground = fgcActive;

  auto markup = makeMarkup(
      out,
      [&](foregroundColor_t fgc) {
        if (!bSimpleFormat) {
          if (bFontOpen) out += "</font>";
          out += PopOnCaption::fontTag(fgc);
          bFontOpen = true;
        }
        _fgTimedTextLastForeground = fgc;
      },
      fgcActive);
  // Only the text is converted; the tags are written as markup either way.
  walkChunks(displayRow, markup, [bConvertToXML](const std::wstring& ws) {
    return bConvertToXML ? wsToXmlString(ws) : narrowCaptionText(ws);
  });
  if (bCloseFontTag && bFontOpen) out += "</font>";
  finishPop();
  return true;
}

// What a roll-up caption shows: two to four rows stacked up from a base row,
// the bottom (active) row typed character by character. The decoder owns one
// and drives it from roll-up codes and characters on its own thread.
//
// Beside the display it keeps what it has handed out as timed text, so that a
// caller polling popTimedTextRow or popTimedTextRowInfo receives each stretch
// of text once: what was typed on the active row since the last poll, the
// rest of a row that has just scrolled up, or an erase.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "PopOnCaption.h"
#include "TimedTextChunkInfo.h"
#include "VoroExport.h"

class VORO_API RollupCaptionState {
 public:
  using Row = std::vector<PopOnCaption::FormattedWideString>;
  static constexpr int kMaxRows = 4;

  RollupCaptionState() = default;

  // Empties every row; the erase mark, depth, base row and last handed-out
  // colour stay.
  void clear();
  // clear(), and the next pop reports an erase.
  void eraseDisplayedMemory();
  // 2 to 4; rows at or above the new depth are emptied.
  void setNumRows(int numRows);
  // 2 to 15; never below the depth.
  void setBaseRow(int baseRow);
  // Starting column of the active row, 1 to 32.
  void setColOffset(int colSet);
  // Appends to the active row; U+0008 is stored, not applied.
  void addChar(wchar_t wcIn);
  void setAttributes(bool bUnderline, bool bItalics, PopOnCaption::foregroundColor_t fgc);
  // Removes the last character of the active row.
  void backspace();
  // Scrolls one row up; the active row starts empty at column 1.
  void newLine();

  int getNumRows() const { return _numRows; }
  int getBaseRow() const { return _baseRow; }
  // Row 0 is the active row; an index outside 0 to 3 answers for row 0.
  int getColOffset(int rowNum) const;
  std::vector<Row> getRowText() const;
  PopOnCaption::ContiguousText getActiveRowContiguousText() const;
  std::wstring getActiveRowText() const;
  size_t getActiveRowSize() const;
  // True when no row holds a character.
  bool empty() const;
  // Shown rows from the top, one byte per character, "\n" between rows.
  std::string plaintextCurrentDisplay() const;

  // An XML paragraph of what is new; false when there is nothing.
  bool popTimedTextRow(std::string& srOut, bool bRequireFinishedRow);
  // Appends what is new to ttci.caption and sets its other fields; false
  // when there is nothing.
  bool popTimedTextRowInfo(TimedTextChunkInfo& ttci, bool bRequireFinishedRow,
                           bool bCloseFontTag, bool bSimpleFormat, bool bConvertToXML);

 private:
  // kNotAsked: only finished rows were asked for; the record stays untouched.
  enum class PopChoice { kErase, kNothing, kNotAsked, kFinishedRow, kActiveRow };

  void _newChunk();
  void _checkInitRow();
  PopChoice choosePop(bool bRequireFinishedRow, bool bInfo);
  void clampContinuePosition(const Row& row);
  void finishPop();
  // Appends the row from the continue position on and moves the position.
  template <typename Markup, typename Convert>
  void walkChunks(const Row& row, Markup& markup, Convert convert);
  std::string styleWord() const;

  bool _bTimedTextRowReady = false;
  bool _bTimedTextCharReady = false;
  bool _bTimedTextErase = false;
  bool _bTimedTextRowContinue = false;
  uint32_t _nTimedTextContinueCharIdx = 0;
  uint32_t _nTimedTextContinueChunkIdx = 0;
  PopOnCaption::foregroundColor_t _fgTimedTextLastForeground = PopOnCaption::FG_WHITE;
  int _numRows = 2;
  int _baseRow = 15;
  std::array<Row, kMaxRows> _rowText;
  std::array<int, kMaxRows> _colOffsets = {1, 1, 1, 1};
};

// What a paint-on caption shows: runs already placed on screen plus the run
// being painted at the cursor. The decoder owns one and feeds it in direct
// captioning style; readers render getCurrentDisplay with the pop-on
// renderers. One thread at a time.
#pragma once

#include "PopOnCaption.h"
#include "TimedTextChunkInfo.h"
#include "VoroExport.h"

class VORO_API PaintOnCaptionState {
 public:
  PaintOnCaptionState() = default;

  void setCursorRow(int rowNumber) { _currentChunk.rowNumber = rowNumber; }
  void setCursorColumn(int columnNumber) { _currentChunk.columnNumber = columnNumber; }
  // U+0008 is recorded like any other character, not applied.
  void addCharacter(wchar_t c, bool underline, bool italics,
                    PopOnCaption::foregroundColor_t foregroundColor,
                    PopOnCaption::backgroundColor_t backgroundColor);
  // Places the run (when it holds text) and starts a new one at row 1, column 1.
  void endCurrentChunk();
  // Takes back the last painted character of the run; placed text stays.
  void backspace() { _currentChunk.backspace(); }
  void eraseDisplayedMemory();
  void clear() { eraseDisplayedMemory(); }
  bool empty() const { return _currentChunk.empty() && _currentCaption.empty(); }
  PopOnCaption::ContiguousText getCurrentChunk() const { return _currentChunk; }
  // The placed runs with the current one added; the state is not changed.
  PopOnCaption getCurrentDisplay() const;
  // May sort the placed runs into display order.
  TimedTextChunkInfo asTimedTextChunkInfo(bool bSimpleFormat, bool preserveWhitespace,
                                          bool bConvertToXML);

 private:
  PopOnCaption::ContiguousText _currentChunk;
  PopOnCaption _currentCaption;
};

/*
 * Collects painted characters in a current run, moves finished runs into a PopOnCaption, and
 * renders the two together through that class.
 */
#include "PaintOnCaptionState.h"

void PaintOnCaptionState::addCharacter(wchar_t c, bool underline, bool italics,
                                       PopOnCaption::foregroundColor_t foregroundColor,
                                       PopOnCaption::backgroundColor_t backgroundColor) {
  _currentChunk.addCharacter(c, underline, italics, foregroundColor, backgroundColor);
}

void PaintOnCaptionState::endCurrentChunk() {
  // addChunk stores a copy, so the clear that follows does not touch the placed text.
  _currentCaption.addChunk(_currentChunk);
  _currentChunk.clear();
}

void PaintOnCaptionState::eraseDisplayedMemory() {
  _currentChunk.clear();
  _currentCaption.clear();
}

PopOnCaption PaintOnCaptionState::getCurrentDisplay() const {
  PopOnCaption display = _currentCaption;
  display.addChunk(_currentChunk);
  return display;
}

TimedTextChunkInfo PaintOnCaptionState::asTimedTextChunkInfo(bool bSimpleFormat,
                                                             bool preserveWhitespace,
                                                             bool bConvertToXML) {
  // With no run in progress the placed runs are rendered, and sorted, in place; otherwise the work
  // is done on a temporary copy and their stored order stays.
  if (_currentChunk.empty()) {
    return _currentCaption.asTimedTextChunkInfo(bSimpleFormat, preserveWhitespace, bConvertToXML);
  }
  return getCurrentDisplay().asTimedTextChunkInfo(bSimpleFormat, preserveWhitespace,
                                                  bConvertToXML);
}

// Arbitrary operation sequences on the roll-up, paint-on and pop-on models,
// rendered after every step: nothing may crash or read out of bounds, and
// XML output never carries a raw control or non-ASCII byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PaintOnCaptionState.h"
#include "PopOnCaption.h"
#include "RollupCaptionState.h"

namespace {

void CheckXml(const std::string& xml) {
  for (unsigned char c : xml) {
    if (c < 0x20 || c >= 0x7F) std::abort();
  }
}

wchar_t CharFrom(uint8_t a, uint8_t b) {
  // Mostly printable text, with backspaces and hostile values mixed in.
  switch (a & 0x07) {
    case 0: return 0x08;
    case 1: return static_cast<wchar_t>(0xD800 + b);
    case 2: return static_cast<wchar_t>(0x110000 + b);
    case 3: return static_cast<wchar_t>(-static_cast<int>(b) - 1);
    case 4: return static_cast<wchar_t>(b);
    default: return static_cast<wchar_t>(0x20 + (b % 0x5F));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RollupCaptionState rollup;
  PaintOnCaptionState paintOn;
  PopOnCaption::ContiguousText chunk;
  PopOnCaption popOn;
  const auto fg = [](uint8_t b) { return static_cast<PopOnCaption::foregroundColor_t>(b % 9); };
  for (size_t i = 0; i + 2 < size; i += 3) {
    const uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
    const wchar_t c = CharFrom(a, b);
    switch (op % 16) {
      case 0: rollup.addChar(c); break;
      case 1: rollup.setAttributes(a & 1, a & 2, fg(b)); break;
      case 2: rollup.backspace(); break;
      case 3: rollup.newLine(); break;
      case 4: rollup.setNumRows(a % 6); rollup.setBaseRow(b % 17); break;
      case 5: rollup.setColOffset(a % 34); break;
      case 6: (a & 1) ? rollup.clear() : rollup.eraseDisplayedMemory(); break;
      case 7: {
        std::string out;
        if (rollup.popTimedTextRow(out, a & 1)) CheckXml(out);
        break;
      }
      case 8: {
        TimedTextChunkInfo info;
        if (rollup.popTimedTextRowInfo(info, a & 1, a & 2, a & 4, true)) CheckXml(info.caption);
        break;
      }
      case 9: paintOn.addCharacter(c, a & 1, a & 2, fg(b), PopOnCaption::BG_BLACK_OPAQUE); break;
      case 10: paintOn.setCursorRow(1 + a % 15); paintOn.setCursorColumn(1 + b % 32); break;
      case 11: (a & 1) ? paintOn.endCurrentChunk() : paintOn.backspace(); break;
      case 12: CheckXml(paintOn.asTimedTextChunkInfo(a & 1, a & 2, true).caption); break;
      case 13:
        chunk.addCharacter(c, a & 1, a & 2, fg(b), PopOnCaption::BG_BLACK_OPAQUE);
        break;
      case 14:
        chunk.rowNumber = 1 + a % 15;
        chunk.columnNumber = 1 + b % 40;
        popOn.addChunk(chunk);
        chunk.clear();
        break;
      case 15: {
        PopOnCaption flat = popOn.flattenBackspaces();
        (void)flat.getRows();
        (void)popOn.getRows();
        (void)popOn.asSimpleText(a & 1);
        CheckXml(popOn.asTimedTextChunk());
        CheckXml(popOn.asTimedTextChunkInfo(a & 1, a & 2, true).caption);
        (void)popOn.asTimedTextChunkInfo(a & 1, a & 2, false);
        break;
      }
    }
    (void)rollup.plaintextCurrentDisplay();
    (void)rollup.getActiveRowSize();
  }
  return 0;
}

// The timed-text record that the pop-on, roll-up and paint-on renderers hand
// out, and the two ways caption text is written into it: escaped as XML
// character data, or narrowed to one byte per character.
#pragma once

#include <string>

#include "VoroExport.h"

struct VORO_API TimedTextChunkInfo {
  TimedTextChunkInfo() = default;

  bool operator==(const TimedTextChunkInfo& other) const;
  bool operator!=(const TimedTextChunkInfo& other) const { return !(*this == other); }

  std::string style;      // "popon", "rollup2", "rollup3" or "rollup4"
  int row = 0;            // row at which the rendered text starts
  int col = 0;            // column at which the rendered text starts
  std::string caption;    // markup or plain text
  bool isErase = false;   // the display is to be erased
  bool isRollupContinuation = false;
};

// XML character data for caption text. A U+0008 removes the whole written
// form of the nearest earlier character of the same call. Characters that XML
// cannot carry (control characters, surrogates, non-characters, values beyond
// U+10FFFF) are written as U+FFFD.
VORO_API std::string wsToXmlString(std::wstring ws);

// The 8-bit form of one caption character: its own byte up to U+00FF, "?"
// for anything else.
VORO_API char narrowCaptionChar(wchar_t c);
// The same for every character of ws.
VORO_API std::string narrowCaptionText(const std::wstring& ws);

#include "ShowableText.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t kEscape = 0x1B;
constexpr uint32_t kBell = 0x07;
constexpr uint32_t kC1Csi = 0x9B;
constexpr uint32_t kC1StringIntroducers[] = {0x90, 0x98, 0x9D, 0x9E, 0x9F};  // DCS, SOS, OSC, PM, APC
constexpr uint32_t kC1StringTerminator = 0x9C;

struct Range {
  uint32_t first;
  uint32_t last;
};

// Code points no caption shows: they draw nothing, or a glyph CEA-608 and
// teletext lack (the escape would put a box or a question mark on air).
constexpr Range kUnshowable[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors, vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, LRM, RLM
    {0x2028, 0x202E},    // line and paragraph separators, embeddings, overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates
    {0x20D0, 0x20FF},    // combining marks for symbols (the emoji keycap)
    {0x231A, 0x231B},    // watch, hourglass
    {0x23E9, 0x23FA},    // media-control pictographs
    {0x2600, 0x2669},    // miscellaneous symbols, but the note (CEA-608 0x11 0x37),
    {0x266B, 0x27BF},    // and dingbats
    {0x2B00, 0x2BFF},    // symbols and arrows (stars, squares, circles)
    {0x3164, 0x3164},    // Hangul filler
    {0xD800, 0xDFFF},    // surrogates
    {0xE000, 0xF8FF},    // private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFD},    // specials, interlinear annotation, replacement character
    {0x1D173, 0x1D17A},  // musical format controls
    {0x1F000, 0x1FBFF},  // tiles, cards, enclosed supplements, emoji, pictographs
    {0xE0000, 0xEFFFF},  // tags, variation selectors supplement
    {0xF0000, 0x10FFFF}, // supplementary private use
};

constexpr Range kBlanks[] = {
    {0x00A0, 0x00A0},  // no-break space
    {0x1680, 0x1680},  // Ogham space mark
    {0x2000, 0x200A},  // en quad to hair space
    {0x202F, 0x202F},  // narrow no-break space
    {0x205F, 0x205F},  // medium mathematical space
    {0x3000, 0x3000},  // ideographic space
};

template <size_t N>
bool InRanges(uint32_t cp, const Range (&ranges)[N]) {
  for (const Range& r : ranges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool IsNoncharacter(uint32_t cp) { return (cp & 0xFFFE) == 0xFFFE; }

// One code point from `text` at `i`; false (and `i` one byte on) for bad
// UTF-8: a stray continuation byte, an overlong form, a cut sequence.
bool ReadCodePoint(const std::string& text, size_t& i, uint32_t& cp) {
  const auto lead = static_cast<uint8_t>(text[i]);
  size_t more = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1F;
    more = 1;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0F;
    more = 2;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    cp = lead & 0x07;
    more = 3;
    min = 0x10000;
  } else {
    ++i;
    return false;
  }
  if (text.size() - i - 1 < more) {
    ++i;
    return false;
  }
  for (size_t k = 1; k <= more; ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) {
    ++i;
    return false;
  }
  i += 1 + more;
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code points of a text, each read once, with a look at the next.
class CodePoints {
 public:
  explicit CodePoints(const std::string& text) : _text(text) {}

  // The next valid code point; false at the end.
  bool next(uint32_t& cp) {
    while (_i < _text.size()) {
      if (ReadCodePoint(_text, _i, cp)) return true;
    }
    return false;
  }

 private:
  const std::string& _text;
  size_t _i = 0;
};

// ECMA-48: a control sequence ends with its final byte (0x40-0x7E), after
// parameter (0x30-0x3F) and intermediate (0x20-0x2F) bytes.
void SkipControlSequence(CodePoints& in) {
  for (uint32_t cp = 0; in.next(cp);) {
    if (cp >= 0x40 && cp <= 0x7E) return;
    if (cp < 0x20 || cp > 0x3F) return;  // broken: what follows is text again
  }
}

// A control string (OSC, DCS, ...) runs to BEL, ST (ESC \) or C1 ST.
void SkipControlString(CodePoints& in) {
  for (uint32_t cp = 0; in.next(cp);) {
    if (cp == kBell || cp == kC1StringTerminator) return;
    if (cp == kEscape) {
      uint32_t after = 0;
      (void)in.next(after);
      return;
    }
  }
}

// ESC and what it introduces.
void SkipEscapeSequence(CodePoints& in) {
  uint32_t cp = 0;
  if (!in.next(cp)) return;
  if (cp == '[') {
    SkipControlSequence(in);
  } else if (cp == ']' || cp == 'P' || cp == 'X' || cp == '^' || cp == '_') {
    SkipControlString(in);
  } else if (cp >= 0x20 && cp <= 0x2F) {
    // Intermediate bytes, then one final byte.
    while (in.next(cp) && cp >= 0x20 && cp <= 0x2F) {
    }
  }
  // Otherwise a two-byte sequence: ESC and one byte, both gone.
}

bool IsC1StringIntroducer(uint32_t cp) {
  for (uint32_t c : kC1StringIntroducers) {
    if (cp == c) return true;
  }
  return false;
}

}  // namespace

std::string showableCaptionText(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  CodePoints in(utf8);
  for (uint32_t cp = 0; in.next(cp);) {
    if (cp == kEscape) {
      SkipEscapeSequence(in);
    } else if (cp == kC1Csi) {
      SkipControlSequence(in);
    } else if (IsC1StringIntroducer(cp)) {
      SkipControlString(in);
    } else if (InRanges(cp, kBlanks)) {
      out.push_back(' ');
    } else if (!(IsControl(cp) || IsNoncharacter(cp) || InRanges(cp, kUnshowable))) {
      AppendUtf8(out, cp);
    }
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

#include "TeletextCoding.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace teletext {
namespace {

// EN 300 706 §8.2: data bits D1-D4 with protection bits P1-P4, sent
// P1 D1 P2 D2 P3 D3 P4 D4 from bit 0 up.
constexpr uint8_t kHamming84[16] = {
    0x15, 0x02, 0x49, 0x5E, 0x64, 0x73, 0x38, 0x2F,  // 0-7
    0xD0, 0xC7, 0x8C, 0x9B, 0xA1, 0xB6, 0xFD, 0xEA,  // 8-F
};

// Spacing attributes (§12.2), each shown as a space.
constexpr uint8_t kEndBox = 0x0A;
constexpr uint8_t kStartBox = 0x0B;  // takes effect when sent twice
constexpr uint8_t kDoubleHeight = 0x0D;
constexpr uint8_t kSpace = 0x20;
constexpr uint8_t kQuestionMark = 0x3F;
constexpr int kCaptionColumnOffset = 4;  // 32 caption columns centred in 40
constexpr int kRowPrefixCells = 4;       // colour, double height, start box twice
constexpr int kRowSuffixCells = 2;       // end box twice

// The positions of a Latin G0 set that each national option subset fills (§15.2).
constexpr uint8_t kNationalPositions[13] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D, 0x5E,
                                            0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};

struct NationalSubset {
  uint8_t designation;
  const wchar_t* chars;  // 13 characters, one per national position
};

constexpr NationalSubset kNationalSubsets[] = {
    {0x00, L"\u00A3$@\u2190\u00BD\u2192\u2191#\u2015\u00BC\u2016\u00BE\u00F7"},  // English
    {0x01, L"#$\u00A7\u00C4\u00D6\u00DC^_\u00B0\u00E4\u00F6\u00FC\u00DF"},        // German
    {0x02, L"#\u00A4\u00C9\u00C4\u00D6\u00C5\u00DC_\u00E9\u00E4\u00F6\u00E5\u00FC"},  // Swedish, Finnish, Hungarian
    {0x03, L"\u00A3$\u00E9\u00B0\u00E7\u2192\u2191#\u00F9\u00E0\u00F2\u00E8\u00EC"},  // Italian
    {0x04, L"\u00E9\u00EF\u00E0\u00EB\u00EA\u00F9\u00EE#\u00E8\u00E2\u00F4\u00FB\u00E7"},  // French
    {0x05, L"\u00E7$\u00A1\u00E1\u00E9\u00ED\u00F3\u00FA\u00BF\u00FC\u00F1\u00E8\u00E0"},  // Portuguese, Spanish
    {0x06, L"#\u016F\u010D\u0165\u017E\u00FD\u00ED\u0159\u00E9\u00E1\u011B\u00FA\u0161"},  // Czech, Slovak
    {0x08, L"#\u0144\u0105\u01B5\u015A\u0141\u0107\u00F3\u0119\u017C\u015B\u0142\u017A"},  // Polish
    {0x16, L"\u20BA\u011F\u0130\u015E\u00D6\u00C7\u00DC\u011E\u0131\u015F\u00F6\u00E7\u00FC"},  // Turkish
    {0x1D, L"#\u00CB\u010C\u0106\u017D\u0110\u0160\u00EB\u010D\u0107\u017E\u0111\u0161"},  // Serbian, Croatian, Slovenian
    {0x1F, L"#\u00A4\u0162\u00C2\u015E\u0102\u00CE\u0131\u0163\u00E2\u015F\u0103\u00EE"},  // Romanian
    {0x22, L"#\u00F5\u0160\u00C4\u00D6\u017D\u00DC\u00D5\u0161\u00E4\u00F6\u017E\u00FC"},  // Estonian
    {0x23, L"#$\u0160\u0117\u0119\u017D\u010D\u016B\u0161\u0105\u0173\u017E\u012F"},  // Lettish, Lithuanian
};

// Default G0 designation by language value (§15.2, option group << 3 | national option).
constexpr std::pair<ttxt_lang_val, uint8_t> kDesignations[] = {
    {TTXT_LANG_ENGLISH, 0x00},  {TTXT_LANG_GERMAN, 0x01},   {TTXT_LANG_SWEDISH, 0x02},
    {TTXT_LANG_ITALIAN, 0x03},  {TTXT_LANG_FRENCH, 0x04},   {TTXT_LANG_SPANISH, 0x05},
    {TTXT_LANG_CZECH, 0x06},    {TTXT_LANG_POLISH, 0x08},   {TTXT_LANG_TURKISH, 0x16},
    {TTXT_LANG_SERBIAN, 0x1D},  {TTXT_LANG_ROMANIAN, 0x1F}, {TTXT_LANG_ESTONIAN, 0x22},
    {TTXT_LANG_LITHUANIAN, 0x23}, {TTXT_LANG_RUSSIAN, 0x24}, {TTXT_LANG_UKRAINIAN, 0x25},
    {TTXT_LANG_GREEK, 0x37},    {TTXT_LANG_ARABIC, 0x47},   {TTXT_LANG_HEBREW, 0x55},
};

// Base letters of U+00C0 to U+017F; '?' where there is none.
constexpr char kFoldLatin1[] =
    "AAAAAA?CEEEEIIII"
    "DNOOOOO?OUUUUY?s"
    "aaaaaa?ceeeeiiii"
    "dnooooo?ouuuuy?y";
constexpr char kFoldLatinA[] =
    "AaAaAaCcCcCcCcDd"
    "DdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIi"
    "Ii??JjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOo"
    "Oo??RrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUu"
    "UuUuWwYyYZzZzZzs";

const NationalSubset* FindSubset(uint8_t designation) {
  for (const auto& s : kNationalSubsets) {
    if (s.designation == designation) {
      return &s;
    }
  }
  return nullptr;
}

// A plain letter or sign for `c`, or `c` itself when there is none.
wchar_t Fold(wchar_t c) {
  if (c >= 0xC0 && c <= 0xFF) {
    return static_cast<wchar_t>(kFoldLatin1[c - 0xC0]);
  }
  if (c >= 0x100 && c <= 0x17F) {
    return static_cast<wchar_t>(kFoldLatinA[c - 0x100]);
  }
  switch (c) {
    case 0x00A0: return L' ';
    case 0x2018: case 0x2019: case 0x201A: return L'\'';
    case 0x201C: case 0x201D: case 0x201E: return L'"';
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: return L'-';
    case 0x2026: return L'.';
    case 0x266A: return L'#';  // the caption music note
    default: return c;
  }
}

bool IsNationalPosition(wchar_t c) {
  return std::find(std::begin(kNationalPositions), std::end(kNationalPositions), c) != std::end(kNationalPositions);
}

// The code of `c` in the set, or 0 when the set lacks it.
uint8_t DirectCode(wchar_t c, uint8_t designation) {
  if (const NationalSubset* subset = FindSubset(designation)) {
    for (size_t i = 0; i < 13; ++i) {
      if (subset->chars[i] == c) {
        return kNationalPositions[i];
      }
    }
    if (c >= 0x20 && c <= 0x7E && !IsNationalPosition(c)) {
      return static_cast<uint8_t>(c);
    }
    return 0;
  }
  // Cyrillic, Greek, Arabic and Hebrew sets: only the space, digits and
  // common signs are shared with ASCII.
  if (c >= 0x20 && c <= 0x3F && c != 0x23 && c != 0x24) {
    return static_cast<uint8_t>(c);
  }
  return 0;
}

// Alpha colour codes (§12.2) by caption colour.
uint8_t AlphaColour(int32_t fg) {
  switch (fg) {
    case FG_RED: return 0x01;
    case FG_GREEN: return 0x02;
    case FG_YELLOW: return 0x03;
    case FG_BLUE: return 0x04;
    case FG_MAGENTA: return 0x05;
    case FG_CYAN: return 0x06;
    // Black text would vanish in the black subtitle box.
    case FG_WHITE: case FG_BLACK: case FG_INVALID: return 0x07;
  }
  return 0x07;
}

struct Cell {
  wchar_t c;
  uint8_t colour;
};

// The row's characters with their colours, each run bounded by its array.
std::vector<Cell> RowCells(const ContiguousText_C& row) {
  std::vector<Cell> cells;
  const size_t runs = std::min<size_t>(row.num_nonempty_sections, TTXT_MAX_RUNS);
  for (size_t r = 0; r < runs; ++r) {
    const FormattedWideString_C& run = row.formattedSections[r];
    // The caller's record may hold any 32-bit value there.
    int32_t fg = 0;
    std::memcpy(&fg, &run.foregroundColor, sizeof fg);
    const uint8_t colour = AlphaColour(fg);
    for (size_t i = 0; i < TTXT_RUN_TEXT_CHARS && run.ws_text[i] != 0; ++i) {
      cells.push_back({run.ws_text[i], colour});
    }
  }
  return cells;
}

}  // namespace

uint8_t Hamming84(unsigned value) { return kHamming84[value & 0x0F]; }

uint8_t OddParity(unsigned value) {
  const uint8_t b = value & 0x7F;
  const bool odd = __builtin_parity(b) != 0;
  return odd ? b : static_cast<uint8_t>(b | 0x80);
}

std::array<uint8_t, kAddressBytes> PacketAddress(unsigned magazine, unsigned packet) {
  const unsigned m = magazine & 0x07;  // magazine 8 is sent as 0
  return {Hamming84(m | ((packet & 0x01) << 3)), Hamming84((packet >> 1) & 0x0F)};
}

uint8_t PackPacketNumber(unsigned magazine, unsigned packet) {
  return static_cast<uint8_t>(((magazine & 0x07) << 5) | (packet & 0x1F));
}

std::array<uint8_t, kAddressBytes> AddressOfPacketNumber(uint8_t pktNum) {
  return PacketAddress(pktNum >> 5, pktNum & 0x1F);
}

uint8_t DesignationOf(ttxt_lang_val lang) {
  for (const auto& [value, designation] : kDesignations) {
    if (value == lang) {
      return designation;
    }
  }
  return 0x00;
}

Payload HeaderPayload(uint16_t page, uint8_t designation, const HeaderFlags& flags) {
  Payload p{};
  const unsigned national = designation & 0x07;
  p[0] = Hamming84(page & 0x0F);         // page units
  p[1] = Hamming84((page >> 4) & 0x0F);  // page tens
  p[2] = Hamming84(0);                   // S1
  p[3] = Hamming84(flags.erasePage ? 0x08 : 0);  // S2, C4
  p[4] = Hamming84(0);                           // S3
  p[5] = Hamming84(flags.subtitle ? 0x08 : 0);   // S4, C5, C6
  p[6] = Hamming84(flags.suppressHeader ? 0x01 : 0);  // C7 to C10
  // C11 (parallel magazines) clear; C12 to C14 the national option, C12 its high bit.
  p[7] = Hamming84(((national & 0x04) >> 1) | ((national & 0x02) << 1) | ((national & 0x01) << 3));
  for (size_t i = 8; i < p.size(); ++i) {
    p[i] = OddParity(kSpace);
  }
  return p;
}

uint8_t G0CodeFor(wchar_t c, uint8_t designation) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    return kSpace;  // never a spacing attribute
  }
  if (const uint8_t code = DirectCode(c, designation)) {
    return code;
  }
  const wchar_t folded = Fold(c);
  if (folded != c) {
    if (const uint8_t code = DirectCode(folded, designation)) {
      return code;
    }
  }
  return kQuestionMark;
}

Payload RowPayload(const ContiguousText_C& row, uint8_t designation) {
  Payload p;
  p.fill(OddParity(kSpace));
  std::vector<Cell> cells = RowCells(row);
  size_t first = 0;
  while (first < cells.size() && cells[first].c == L' ') {
    ++first;
  }
  size_t end = cells.size();
  while (end > first && cells[end - 1].c == L' ') {
    --end;
  }
  if (first == end) {
    return p;  // a blank row overwrites what the row showed before
  }

  // Only the first 40 cells can show, so the sequence stops there.
  std::array<uint8_t, kColumns> seq{};
  long len = 0;
  auto push = [&](uint8_t cell) {
    if (len < kColumns) {
      seq[static_cast<size_t>(len++)] = cell;
    }
  };
  uint8_t colour = cells[first].colour;
  push(colour);
  push(kDoubleHeight);
  push(kStartBox);
  push(kStartBox);
  for (size_t i = first; i < end && len < kColumns; ++i) {
    if (cells[i].colour != colour) {
      colour = cells[i].colour;
      push(colour);
    }
    push(G0CodeFor(cells[i].c, designation));
  }
  for (int i = 0; i < kRowSuffixCells; ++i) {
    push(kEndBox);
  }

  const long column = std::clamp<long>(row.columnNumber, 0, kColumns);
  long start = column + static_cast<long>(first) + kCaptionColumnOffset - kRowPrefixCells;
  if (start + len > kColumns) {
    start = std::max<long>(0, kColumns - len);
  }
  for (long i = 0; i < len && start + i < kColumns; ++i) {
    p[static_cast<size_t>(start + i)] = OddParity(seq[static_cast<size_t>(i)]);
  }
  return p;
}

}  // namespace teletext

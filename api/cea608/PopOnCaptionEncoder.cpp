#include "PopOnCaptionEncoder.h"

#include "CEA608CharacterTables.h"

namespace {

constexpr unsigned char kMisc = 0x14;          // miscellaneous control codes, channel 1
constexpr unsigned char kSpecial = 0x11;       // special characters
constexpr unsigned char kExtended1 = 0x12;     // Spanish, miscellaneous, French
constexpr unsigned char kExtended2 = 0x13;     // Portuguese, German, Danish
constexpr unsigned char kResumeLoading = 0x20;  // RCL
constexpr unsigned char kEraseDisplayed = 0x2C;     // EDM
constexpr unsigned char kEraseNonDisplayed = 0x2E;  // ENM
constexpr unsigned char kEndOfCaption = 0x2F;       // EOC
// A null with its parity bit: caption command messages end at a zero byte.
constexpr unsigned char kNull = 0x80;

struct RowCode {
  unsigned char first;
  unsigned char second;
};

// Preamble address codes, white, column 1, for rows 1 to 15 of channel 1.
constexpr RowCode kRowCodes[15] = {
    {0x11, 0x40},  // row 1
    {0x11, 0x60},  // row 2
    {0x12, 0x40},  // row 3
    {0x12, 0x60},  // row 4
    {0x15, 0x40},  // row 5
    {0x15, 0x60},  // row 6
    {0x16, 0x40},  // row 7
    {0x16, 0x60},  // row 8
    {0x17, 0x40},  // row 9
    {0x17, 0x60},  // row 10
    {0x10, 0x40},  // row 11
    {0x13, 0x40},  // row 12
    {0x13, 0x60},  // row 13
    {0x14, 0x40},  // row 14
    {0x14, 0x60},  // row 15
};

// The standard character each extended one replaces on older decoders, in
// the order of cea608::kExtendedCharsWide.
constexpr char kExtendedFallback[65] =
    "AEOUUu'!.'-cs.\"\"AACEEEeIIiOUuU\"\""  // after 0x12
    "AaIIiOoOo()/'-!-AaOosYo!AaOo++++";   // after 0x13

// Decodes one code point; bad sequences become U+FFFD and advance one byte.
char32_t NextCodePoint(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  char32_t cp = 0xFFFD;
  if (b0 < 0x80) {
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMinOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (len > 1 && (cp < kMinOfLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) cp = 0xFFFD;
  i += len;
  return cp;
}

bool IsSpace(char32_t c) { return c == ' ' || c == '\t'; }

// Words wrapped at the column limit; a word longer than a row is split.
std::vector<std::u32string> WrapRows(const std::u32string& text) {
  std::vector<std::u32string> rows;
  std::u32string row;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    if (end == i) break;
    std::u32string word = text.substr(i, end - i);
    i = end;
    while (!word.empty()) {
      const size_t kColumns = PopOnCaptionEncoder::kColumns;
      // A full row has no room left, not even for the blank before a word.
      const size_t room = row.empty() ? kColumns : (row.size() + 1 >= kColumns ? 0 : kColumns - row.size() - 1);
      if (word.size() <= room) {
        if (!row.empty()) row += U' ';
        row += word;
        word.clear();
      } else if (row.empty()) {
        row = word.substr(0, PopOnCaptionEncoder::kColumns);
        word.erase(0, PopOnCaptionEncoder::kColumns);
        rows.push_back(row);
        row.clear();
      } else {
        rows.push_back(row);
        row.clear();
      }
    }
  }
  if (!row.empty()) rows.push_back(row);
  return rows;
}

}  // namespace

PopOnCaptionEncoder::PopOnCaptionEncoder(int channel) : _channelBit(channel == 2 ? 0x08 : 0x00) {}

std::vector<std::string> PopOnCaptionEncoder::EncodeLine(const std::string& utf8Text) const {
  std::u32string text;
  for (size_t i = 0; i < utf8Text.size();) {
    const char32_t cp = NextCodePoint(utf8Text, i);
    // Control characters of the input are word breaks, never caption bytes.
    text.push_back(cp < 0x20 || cp == 0x7F ? U' ' : cp);
  }
  const std::vector<std::u32string> rows = WrapRows(text);
  std::vector<std::string> captions;
  for (size_t first = 0; first < rows.size(); first += kMaxRows) {
    const size_t n = rows.size() - first < kMaxRows ? rows.size() - first : kMaxRows;
    captions.push_back(EncodeRows(std::vector<std::u32string>(rows.begin() + first, rows.begin() + first + n)));
  }
  return captions;
}

std::string PopOnCaptionEncoder::EncodeRows(const std::vector<std::u32string>& rows) const {
  std::string out;
  AppendControl(out, kMisc, kResumeLoading);
  AppendControl(out, kMisc, kEraseNonDisplayed);
  const size_t n = rows.size() < kMaxRows ? rows.size() : kMaxRows;
  // The caption sits on the bottom rows, its last row on row 15.
  for (size_t r = 0; r < n; ++r) {
    const RowCode code = kRowCodes[15 - n + r];
    AppendControl(out, code.first, code.second);
    std::string pending;
    for (char32_t cp : rows[r].substr(0, kColumns)) AppendCharacter(out, pending, cp);
    if (!pending.empty()) {
      out += pending;
      out.push_back(static_cast<char>(kNull));
    }
  }
  AppendControl(out, kMisc, kEndOfCaption);
  return out;
}

std::string PopOnCaptionEncoder::EraseDisplayed() const {
  std::string out;
  AppendControl(out, kMisc, kEraseDisplayed);
  return out;
}

void PopOnCaptionEncoder::AppendControl(std::string& out, unsigned char first, unsigned char second) const {
  for (int k = 0; k < 2; ++k) {
    out.push_back(static_cast<char>(first | _channelBit));
    out.push_back(static_cast<char>(second));
  }
}

// Standard characters go two to a pair; `pending` holds a lone first one
// until its partner comes, or a control pair forces a null partner.
void PopOnCaptionEncoder::AppendCharacter(std::string& out, std::string& pending, char32_t cp) const {
  auto standard = [&](unsigned char b) {
    pending.push_back(static_cast<char>(b));
    if (pending.size() == 2) {
      out += pending;
      pending.clear();
    }
  };
  auto flush = [&] {
    if (pending.empty()) return;
    out += pending;
    out.push_back(static_cast<char>(kNull));
    pending.clear();
  };
  for (unsigned b = 0x20; b < 0x80; ++b) {
    if (static_cast<char32_t>(cea608::standardCharWide(static_cast<BYTE>(b))) == cp) {
      standard(static_cast<unsigned char>(b));
      return;
    }
  }
  for (unsigned k = 0; k < 16; ++k) {
    // 0x39 is the transparent space; a plain space is a standard character.
    if (k != 0x09 && static_cast<char32_t>(cea608::kSpecialCharsWide[k]) == cp) {
      flush();
      AppendControl(out, kSpecial, static_cast<unsigned char>(0x30 + k));
      return;
    }
  }
  for (unsigned k = 0; k < 64; ++k) {
    if (static_cast<char32_t>(cea608::kExtendedCharsWide[k]) == cp) {
      // The extended character replaces the standard one sent before it.
      standard(static_cast<unsigned char>(kExtendedFallback[k]));
      flush();
      AppendControl(out, k < 32 ? kExtended1 : kExtended2, static_cast<unsigned char>(0x20 + k % 32));
      return;
    }
  }
  standard('?');
}

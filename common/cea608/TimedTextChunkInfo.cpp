/*
 * Converts caption text to escaped XML or to single bytes, and compares timed-text records field
 * by field. The XML path writes one character at a time and remembers each written length, which
 * is how it can take characters back.
 */
#include "TimedTextChunkInfo.h"

#include <cstdio>
#include <vector>

namespace {

constexpr wchar_t kBackspace = 0x08;
constexpr wchar_t kReplacementChar = 0xFFFD;

// The Char production of XML 1.0 without the control characters, which a
// caption never needs and a reader may choke on.
bool isXmlWritable(wchar_t c) {
  // Widened first because the size and sign of wchar_t depend on the platform.
  const long v = static_cast<long>(c);
  if (v < 0x20 || (v >= 0x7F && v <= 0x9F)) return false;
  if (v >= 0xD800 && v <= 0xDFFF) return false;
  if (v == 0xFFFE || v == 0xFFFF) return false;
  return v <= 0x10FFFF;
}

std::string xmlFormOf(wchar_t c) {
  switch (c) {
    case L'&': return "&amp;";
    case L'\'': return "&apos;";
    case L'"': return "&quot;";
    case L'<': return "&lt;";
    case L'>': return "&gt;";
    default: break;
  }
  if (!isXmlWritable(c)) c = kReplacementChar;
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  char achRef[16];
  // At least four hex digits: U+00E9 becomes an ampersand, "#x00e9" and a semicolon. The longest
  // form, for U+10FFFF, takes ten characters and fits the buffer.
  std::snprintf(achRef, sizeof achRef, "&#x%04x;", static_cast<unsigned>(c));
  return achRef;
}

}  // namespace

bool TimedTextChunkInfo::operator==(const TimedTextChunkInfo& other) const {
  if (this == &other) return true;
  return style == other.style && row == other.row && col == other.col &&
         caption == other.caption && isErase == other.isErase &&
         isRollupContinuation == other.isRollupContinuation;
}

std::string wsToXmlString(std::wstring ws) {
  std::string sOut;
  // Written length of each character still standing, so that a backspace
  // removes a whole escape sequence.
  std::vector<size_t> writtenLengths;
  for (wchar_t c : ws) {
    if (c == kBackspace) {
      // A backspace with nothing before it is dropped. After an ampersand it removes all five
      // bytes of the escape.
      if (!writtenLengths.empty()) {
        sOut.resize(sOut.size() - writtenLengths.back());
        writtenLengths.pop_back();
      }
      continue;
    }
    const std::string sForm = xmlFormOf(c);
    sOut += sForm;
    writtenLengths.push_back(sForm.size());
  }
  return sOut;
}

char narrowCaptionChar(wchar_t c) {
  // The test for negative values matters where wchar_t is signed. U+00E9 gives the single byte
  // 0xE9, which is not UTF-8.
  if (c < 0 || c > 0xFF) return '?';
  return static_cast<char>(static_cast<unsigned char>(c));
}

std::string narrowCaptionText(const std::wstring& ws) {
  std::string s;
  s.reserve(ws.size());
  for (wchar_t c : ws) s.push_back(narrowCaptionChar(c));
  return s;
}


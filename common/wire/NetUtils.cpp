#include "NetUtils.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

namespace DavAde {

namespace {

constexpr size_t kFormatStackBuffer = 1024;
constexpr size_t kStrerrorBuffer = 1024;

// Locale-independent on purpose: a log line must not change with the
// program's locale.
bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// strerror_r comes in a GNU form (returns the text) and an XSI form (returns
// a status and fills the buffer); accept whichever the headers declare.
[[maybe_unused]] const char* StrerrorText(const char* result, const char* /*buf*/) { return result; }
[[maybe_unused]] const char* StrerrorText(int result, const char* buf) { return result == 0 ? buf : nullptr; }

}  // namespace

std::string printableStr(const char* cpChars, int nLen, PrintableStrFormat form) {
  std::string out;
  if (cpChars == nullptr || nLen < 1) return out;
  const bool bKeepAscii = form == asciiAndHex || form == asciiAndDecimal;
  const bool bHex = form == allHex || form == asciiAndHex;
  out.reserve(static_cast<size_t>(nLen) * 2);
  for (int i = 0; i < nLen; ++i) {
    const auto c = static_cast<unsigned char>(cpChars[i]);
    if (bKeepAscii && IsPrintableAscii(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char item[8];
    std::snprintf(item, sizeof item, bHex ? "[%02x]" : "[%u]", static_cast<unsigned>(c));
    out += item;
  }
  return out;
}

std::string vstring_format(const char* format, va_list args) {
  char stackBuf[kFormatStackBuffer];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof stackBuf) return std::string(stackBuf, static_cast<size_t>(n));

  std::vector<char> heapBuf(static_cast<size_t>(n) + 1);
  const int m = std::vsnprintf(heapBuf.data(), heapBuf.size(), format, args);
  if (m < 0) return std::string();
  return std::string(heapBuf.data(), std::min(static_cast<size_t>(m), static_cast<size_t>(n)));
}

std::string string_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstring_format(format, args);
  va_end(args);
  return out;
}

std::string get_strerror(int error_num) {
  char buf[kStrerrorBuffer];
  buf[0] = '\0';
  const char* text = StrerrorText(strerror_r(error_num, buf, sizeof buf), buf);
  if (text == nullptr) text = std::strerror(error_num);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace DavAde

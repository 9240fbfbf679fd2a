#include "Utf32ToUtf8.h"

#include <cstdint>
#include <cstdio>

namespace VoroAPI {

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr uint32_t kMaxUnicode = 0x10FFFF;
constexpr uint32_t kMax21Bit = 0x1FFFFF;

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void AppendScalar(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string Utf32ToUtf8(const std::wstring& wsUtf32) {
  std::string out;
  out.reserve(wsUtf32.size());
  for (wchar_t wc : wsUtf32) {
    const auto c = static_cast<uint32_t>(wc);
    if (c > kMax21Bit) {
      std::printf("WARNING: UTF32 character out of 21-bit Unicode range!\n");
    }
    AppendScalar(IsSurrogate(c) || c > kMaxUnicode ? kReplacementCharacter : c, out);
  }
  return out;
}

}  // namespace VoroAPI

#include "KSX1001.h"

namespace {

constexpr unsigned int kKsxFirstByte = 0x21;
constexpr unsigned int kKsxLastRow = 0x7D;  // row 0x7E has no assigned position
constexpr unsigned int kKsxLastCell = 0x7E;
constexpr unsigned int kKsxIdeographicSpace = 0x2121;

struct Utf8Lead {
  unsigned char first;
  unsigned char last;
  int length;
  unsigned char payloadMask;
};

// One row per lead-byte range; 0x80-0xBF and 0xFE-0xFF are not leads.
constexpr Utf8Lead kUtf8Leads[] = {
    {0x00, 0x7F, 1, 0x7F},
    {0xC0, 0xDF, 2, 0x1F},
    {0xE0, 0xEF, 3, 0x0F},
    {0xF0, 0xF7, 4, 0x07},
    {0xF8, 0xFB, 5, 0x03},
    {0xFC, 0xFD, 6, 0x01},
};

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

unsigned int ksx_to_unicode(unsigned int code) {
  const unsigned int row = (code >> 8) & 0xFF;
  const unsigned int cell = code & 0xFF;
  if (row < kKsxFirstByte || row > kKsxLastRow || cell < kKsxFirstByte || cell > kKsxLastCell) {
    return 0;
  }
  return ksx_to_unicode_map[(row - kKsxFirstByte) * kKsxRowCount + (cell - kKsxFirstByte)];
}

unsigned int unicode_to_ksx(unsigned int codePoint) {
  if (codePoint == 0x20 || codePoint == 0x3000) {
    return kKsxIdeographicSpace;
  }
  size_t low = 0;
  size_t high = kKsxAssignedCount;  // half-open, so no index ever goes below 0
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const unsigned int found = ksx_to_unicode(unicode_to_ksx_map[mid]);
    if (found < codePoint) {
      low = mid + 1;
    } else if (found > codePoint) {
      high = mid;
    } else {
      return unicode_to_ksx_map[mid];
    }
  }
  return 0;
}

unsigned int utf8_to_unicode(const char* s) {
  if (s == nullptr) {
    return 0;
  }
  const auto lead = static_cast<unsigned char>(s[0]);
  for (const Utf8Lead& form : kUtf8Leads) {
    if (lead < form.first || lead > form.last) {
      continue;
    }
    unsigned int value = static_cast<unsigned int>(lead & form.payloadMask) << (6 * (form.length - 1));
    for (int i = 1; i < form.length; ++i) {
      const auto next = static_cast<unsigned char>(s[i]);
      if (!IsContinuationByte(next)) {
        return 0;
      }
      value |= static_cast<unsigned int>(next & 0x3F) << (6 * (form.length - 1 - i));
    }
    return value;
  }
  return 0;
}

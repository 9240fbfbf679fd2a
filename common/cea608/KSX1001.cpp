/*
 * Turns a KS X 1001 code into a code point by direct table index, finds the reverse by binary
 * search over the codes, and reads one UTF-8 sequence through utf8-cpp.
 */
#include "KSX1001.h"

#include <utf8.h>

#include <cstring>

namespace {

constexpr unsigned int kKsxFirstByte = 0x21;
constexpr unsigned int kKsxLastRow = 0x7D;  // row 0x7E has no assigned position
constexpr unsigned int kKsxLastCell = 0x7E;
constexpr unsigned int kKsxIdeographicSpace = 0x2121;

}  // namespace

unsigned int ksx_to_unicode(unsigned int code) {
  const unsigned int row = (code >> 8) & 0xFF;
  const unsigned int cell = code & 0xFF;
  if (row < kKsxFirstByte || row > kKsxLastRow || cell < kKsxFirstByte || cell > kKsxLastCell) {
    return 0;
  }
  // Code 0x2221 has row 0x22 and cell 0x21, so it reads index 1 * 94 + 0 = 94.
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
    // The map stores codes, so each probe is translated to the code point the order is based on.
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
  // One sequence is at most four bytes; never read past the terminator.
  const char* end = s + strnlen(s, 4);
  try {
    const char* it = s;
    // Throws on a malformed or truncated sequence, and on an empty string.
    return utf8::next(it, end);
  } catch (const utf8::exception&) {
    return 0;
  }
}

#pragma once
// KS X 1001 (the Korean national character set) to Unicode and back, and a
// one-sequence UTF-8 reader. Free functions over constant tables: no state,
// safe from any thread. A KS X 1001 code holds the row byte in bits 8-15 and
// the cell byte in bits 0-7, both 0x21-0x7E (bit 7 clear).

#include <cstddef>
#include <cstdint>

constexpr size_t kKsxRowCount = 94;
constexpr size_t kKsxTableSize = kKsxRowCount * kKsxRowCount;
constexpr size_t kKsxAssignedCount = 8224;

// Indexed by (row - 0x21) * 94 + (cell - 0x21); 0 where nothing is assigned.
extern const uint32_t ksx_to_unicode_map[kKsxTableSize];
// The assigned codes, sorted by the code point each stands for.
extern const uint32_t unicode_to_ksx_map[kKsxAssignedCount];

// The code point of `code`, or 0 for a code outside the table or unassigned.
[[nodiscard]] unsigned int ksx_to_unicode(unsigned int code);

// The KS X 1001 code of `codePoint`, or 0. Both the ASCII space and the
// ideographic space give the ideographic space 0x2121.
[[nodiscard]] unsigned int unicode_to_ksx(unsigned int codePoint);

// The value of the UTF-8 sequence at `s`, or 0 for anything but one valid
// sequence of one to four bytes (overlong forms, surrogates and the old five-
// and six-byte forms included). Reads no further than the terminator or the
// fourth byte, so a zero-terminated string is never overrun.
[[nodiscard]] unsigned int utf8_to_unicode(const char* s);

#pragma once
// Unicode to CEA-608 bytes, for the caption formatter. Pure function over
// constant tables; any thread.
//
// The result is one of: a standard character (one byte), a special-character
// pair 0x11 0x30-0x3F (two bytes), a fallback character followed by an
// extended-character pair 0x12/0x13 0x20-0x3F (three bytes), or the 0x7F
// escape that carries any other code point (four bytes). Control codes are
// those of data channel 1 and no byte carries a parity bit. Nothing is padded
// or aligned: whoever assembles byte pairs puts control pairs and escapes on
// pair boundaries.

#include <cstdint>
#include <string>

// Escape layout, shared with the decoder that reads it back: 0x7F, then
// A = cp / 10545 + 0x10, B = (cp / 111) % 95 + 0x20, C = cp % 111 + 0x10.
// The decoder computes (A * 95 + B) * 111 + C - kUnicodeEscapeOffset.
constexpr uint8_t kUnicodeEscapeByte = 0x7F;
constexpr uint32_t kUnicodeEscapeBase = 111;   // values of C
constexpr uint32_t kUnicodeEscapeMiddle = 95;  // values of B
constexpr uint32_t kUnicodeEscapeOffset = (0x10 * kUnicodeEscapeMiddle + 0x20) * kUnicodeEscapeBase + 0x10;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// The CEA-608 bytes that show `codePoint`. A value that is no Unicode scalar
// value (a surrogate, or above U+10FFFF) gives an empty string: its escape
// would either decode to nothing or carry bytes with bit 7 set, which the
// transport reads as field-2 data.
[[nodiscard]] std::string unicode_to_608(uint32_t codePoint);

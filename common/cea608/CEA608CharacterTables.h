// The fixed CEA-608 tables: rows of preamble address codes and the wide and
// 8-bit forms of the standard, special and extended characters. Constant
// data, safe to read from any thread.
#pragma once

typedef unsigned char BYTE;

namespace cea608 {

// Row of a preamble address code, indexed by the first byte's low three bits
// (0x10-0x17, or 0x18-0x1F on data channel 2); 0 marks an unassigned code.
// kPacRowsHigh serves second bytes 0x40-0x5F, kPacRowsLow 0x60-0x7F.
inline constexpr BYTE kPacRowsHigh[8] = {11, 1, 3, 12, 14, 5, 7, 9};
inline constexpr BYTE kPacRowsLow[8] = {0, 2, 4, 13, 15, 6, 8, 10};

// Special characters, second byte 0x30-0x3F after 0x11 (0x19).
inline constexpr wchar_t kSpecialCharsWide[16] = {
    0x00AE,  // 0x30 registered sign
    0x00B0,  // 0x31 degree sign
    0x00BD,  // 0x32 one half
    0x00BF,  // 0x33 inverted question mark
    0x2122,  // 0x34 trade mark
    0x00A2,  // 0x35 cent sign
    0x00A3,  // 0x36 pound sign
    0x266A,  // 0x37 eighth note
    0x00E0,  // 0x38 a grave
    0x0020,  // 0x39 transparent space
    0x00E8,  // 0x3A e grave
    0x00E2,  // 0x3B a circumflex
    0x00EA,  // 0x3C e circumflex
    0x00EE,  // 0x3D i circumflex
    0x00F4,  // 0x3E o circumflex
    0x00FB,  // 0x3F u circumflex
};
inline constexpr const char* kSpecialChars8Bit[16] = {
    "\xAE",  // 0x30
    "\xB0",  // 0x31
    "\xBD",  // 0x32
    "\xBF",  // 0x33
    "\x99",  // 0x34 trade mark in the Windows-1252 position
    "\xA2",  // 0x35
    "\xA3",  // 0x36
    "M",     // 0x37 no 8-bit note; M for music
    "\xE0",  // 0x38
    " ",     // 0x39
    "\xE8",  // 0x3A
    "\xE2",  // 0x3B
    "\xEA",  // 0x3C
    "\xEE",  // 0x3D
    "\xF4",  // 0x3E
    "\xFB",  // 0x3F
};

// Extended characters, second byte 0x20-0x3F: entries 0-31 after 0x12 (0x1A),
// the Spanish, miscellaneous and French set; entries 32-63 after 0x13 (0x1B),
// the Portuguese, German and Danish set.
inline constexpr wchar_t kExtendedCharsWide[64] = {
    // after 0x12
    0x00C1,  // 0x20 A acute
    0x00C9,  // 0x21 E acute
    0x00D3,  // 0x22 O acute
    0x00DA,  // 0x23 U acute
    0x00DC,  // 0x24 U diaeresis
    0x00FC,  // 0x25 u diaeresis
    0x2018,  // 0x26 left single quotation mark
    0x00A1,  // 0x27 inverted exclamation mark
    0x002A,  // 0x28 asterisk
    0x0027,  // 0x29 apostrophe
    0x2500,  // 0x2A box-drawing horizontal line
    0x00A9,  // 0x2B copyright sign
    0x2120,  // 0x2C service mark
    0x2022,  // 0x2D bullet
    0x201C,  // 0x2E left double quotation mark
    0x201D,  // 0x2F right double quotation mark
    0x00C0,  // 0x30 A grave
    0x00C2,  // 0x31 A circumflex
    0x00C7,  // 0x32 C cedilla
    0x00C8,  // 0x33 E grave
    0x00CA,  // 0x34 E circumflex
    0x00CB,  // 0x35 E diaeresis
    0x00EB,  // 0x36 e diaeresis
    0x00CE,  // 0x37 I circumflex
    0x00CF,  // 0x38 I diaeresis
    0x00EF,  // 0x39 i diaeresis
    0x00D4,  // 0x3A O circumflex
    0x00D9,  // 0x3B U grave
    0x00F9,  // 0x3C u grave
    0x00DB,  // 0x3D U circumflex
    0x00AB,  // 0x3E left guillemet
    0x00BB,  // 0x3F right guillemet
    // after 0x13
    0x00C3,  // 0x20 A tilde
    0x00E3,  // 0x21 a tilde
    0x00CD,  // 0x22 I acute
    0x00CC,  // 0x23 I grave
    0x00EC,  // 0x24 i grave
    0x00D2,  // 0x25 O grave
    0x00F2,  // 0x26 o grave
    0x00D5,  // 0x27 O tilde
    0x00F5,  // 0x28 o tilde
    0x007B,  // 0x29 left brace
    0x007D,  // 0x2A right brace
    0x005C,  // 0x2B backslash
    0x005E,  // 0x2C caret
    0x005F,  // 0x2D underscore
    0x007C,  // 0x2E vertical bar
    0x007E,  // 0x2F tilde
    0x00C4,  // 0x30 A diaeresis
    0x00E4,  // 0x31 a diaeresis
    0x00D6,  // 0x32 O diaeresis
    0x00F6,  // 0x33 o diaeresis
    0x00DF,  // 0x34 sharp s
    0x00A5,  // 0x35 yen sign
    0x00A4,  // 0x36 currency sign
    0x2502,  // 0x37 box-drawing vertical line
    0x00C5,  // 0x38 A ring
    0x00E5,  // 0x39 a ring
    0x00D8,  // 0x3A O stroke
    0x00F8,  // 0x3B o stroke
    0x250C,  // 0x3C box-drawing down and right
    0x2510,  // 0x3D box-drawing down and left
    0x2514,  // 0x3E box-drawing up and right
    0x2518,  // 0x3F box-drawing up and left
};

// Row of a preamble address code pair, 0 when the code has none. Reads the
// low seven bits; byte1 must be 0x10-0x1F and byte2 0x40-0x7F to have a row.
int pacRow(BYTE byte1, BYTE byte2);

// A standard character byte (low seven bits, also 0x08 and 0x0A) in the wide
// text and in the 8-bit text: its ASCII character except the CEA-608
// positions 0x2A, 0x5C, 0x5E-0x60 and 0x7B-0x7F.
wchar_t standardCharWide(BYTE b);
char standardChar8Bit(BYTE b);

}  // namespace cea608

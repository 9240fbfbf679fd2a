#include "CEA608CharacterTables.h"

namespace cea608 {

namespace {

struct StandardCharForm {
  BYTE code;
  wchar_t wide;
  unsigned char eightBit;
};

// The positions where CEA-608 departs from ASCII.
constexpr StandardCharForm kStandardExceptions[] = {
    {0x2A, 0x00E1, 0xE1},  // a acute
    {0x5C, 0x00E9, 0xE9},  // e acute
    {0x5E, 0x00ED, 0xED},  // i acute
    {0x5F, 0x00F3, 0xF3},  // o acute
    {0x60, 0x00FA, 0xFA},  // u acute
    {0x7B, 0x00E7, 0xE7},  // c cedilla
    {0x7C, 0x00F7, 0x25},  // division sign; '%' in 8-bit text
    {0x7D, 0x00D1, 0xD1},  // N tilde
    {0x7E, 0x00F1, 0xF1},  // n tilde
    {0x7F, 0x220E, 0x7F},  // solid block
};

const StandardCharForm* exceptionFor(BYTE b) {
  for (const StandardCharForm& form : kStandardExceptions) {
    if (form.code == b) return &form;
  }
  return nullptr;
}

}  // namespace

int pacRow(BYTE byte1, BYTE byte2) {
  const BYTE b1 = byte1 & 0x7F;
  const BYTE b2 = byte2 & 0x7F;
  if (b1 < 0x10 || b1 > 0x1F || b2 < 0x40) return 0;
  const BYTE index = b1 & 0x07;
  return b2 < 0x60 ? kPacRowsHigh[index] : kPacRowsLow[index];
}

wchar_t standardCharWide(BYTE b) {
  const BYTE c = b & 0x7F;
  const StandardCharForm* form = exceptionFor(c);
  return form ? form->wide : static_cast<wchar_t>(c);
}

char standardChar8Bit(BYTE b) {
  const BYTE c = b & 0x7F;
  const StandardCharForm* form = exceptionFor(c);
  return static_cast<char>(form ? form->eightBit : c);
}

}  // namespace cea608

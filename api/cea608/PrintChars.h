#pragma once
// Debug dumps of raw byte buffers on standard output, printable bytes as they
// are and every other byte as a bracketed number; no line feed is added.
// Nothing is printed for a null pointer or a length below 1.

namespace VoroAPI {

// Other bytes in decimal: 'A', 0x01 prints "A[1]".
void printchars(const char* cpChars, int nLen);

}  // namespace VoroAPI

// Other bytes in hexadecimal: 'A', 0x01 prints "A[01]".
void printchars(const char* cpChars, int nLen);

#pragma once

#include <string>

// Hexadecimal text to bytes, two characters per byte, high nibble first;
// digits 0-9, a-f and A-F. Any other character makes the whole result empty.
// An odd last character becomes a byte of its own value (low nibble only).
std::string hexStringToBinaryString(const std::string& text);

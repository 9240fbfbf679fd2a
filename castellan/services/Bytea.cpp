#include "Bytea.h"

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int DecodeHex(const std::string& text, gsl::span<unsigned char> out) {
  const size_t digits = text.size() - 2;
  if (digits % 2 != 0 || digits / 2 > out.size()) return 0;
  size_t written = 0;
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[written++] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return static_cast<int>(written);
}

int DecodeEscape(const std::string& text, gsl::span<unsigned char> out) {
  size_t written = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    size_t used = 1;
    if (text[i] == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\\') {
        used = 2;
      } else if (i + 3 >= text.size()) {
        break;  // ends inside an escape: keep what was decoded
      } else if (text[i + 1] <= '3' && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) && IsOctal(text[i + 3])) {
        byte = static_cast<unsigned char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
        used = 4;
      }
    }
    if (written == out.size()) return 0;  // does not fit: treated as empty
    out[written++] = byte;
    i += used;
  }
  return static_cast<int>(written);
}

}  // namespace

void ArrayToBytea(std::string& out, const unsigned char* bytes, int count) {
  out.clear();
  if (bytes == nullptr || count <= 0) return;
  out.reserve(static_cast<size_t>(count) * 5);
  for (int i = 0; i < count; ++i) {
    const unsigned value = bytes[i];
    out += "\\\\";
    out += static_cast<char>('0' + ((value >> 6) & 7));
    out += static_cast<char>('0' + ((value >> 3) & 7));
    out += static_cast<char>('0' + (value & 7));
  }
}

void ByteaToArray(std::string text, gsl::span<unsigned char> out, int& count) {
  const bool bHexForm = text.size() >= 2 && text[0] == '\\' && text[1] == 'x';
  count = bHexForm ? DecodeHex(text, out) : DecodeEscape(text, out);
}

#include "HexString.h"

namespace {

int NibbleOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexStringToBinaryString(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 2 + 1);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = NibbleOf(text[i]);
    if (high < 0) return {};
    if (i + 1 == text.size()) {
      out.push_back(static_cast<char>(high));
      break;
    }
    const int low = NibbleOf(text[i + 1]);
    if (low < 0) return {};
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

#include "CaptionCommandSplitter.h"

namespace VoroAPI {

namespace {

constexpr unsigned char kCtrlA = 0x01;
constexpr unsigned char kCr = 0x0D;

// Encoders ignore bit 7 (the 608 parity bit) when they look for commands.
unsigned char Low7(const char* data, size_t i) { return static_cast<unsigned char>(data[i]) & 0x7F; }

// Length of the unit that starts at i: a whole command line, a byte pair,
// or a single byte where the next one starts a command line.
size_t UnitLengthAt(const char* data, size_t len, size_t i) {
  if (Low7(data, i) == kCtrlA) {
    size_t end = i + 1;
    while (end < len && Low7(data, end) != kCr) {
      ++end;
    }
    return (end < len ? end + 1 : end) - i;
  }
  if (i + 1 < len && Low7(data, i + 1) != kCtrlA) {
    return 2;
  }
  return 1;
}

}  // namespace

std::vector<std::string> SplitCaptionCommand(const char* data, size_t len, size_t maxPerMessage) {
  std::vector<std::string> pieces;
  if (data == nullptr || len == 0 || maxPerMessage < 2) {
    return pieces;
  }
  // A unit that fills more than a whole message is cut at even offsets.
  const size_t evenMax = maxPerMessage & ~static_cast<size_t>(1);
  std::string current;
  size_t i = 0;
  while (i < len) {
    size_t unit = UnitLengthAt(data, len, i);
    if (current.size() + unit > maxPerMessage && !current.empty()) {
      pieces.push_back(std::move(current));
      current.clear();
    }
    while (unit > maxPerMessage) {
      pieces.emplace_back(data + i, evenMax);
      i += evenMax;
      unit -= evenMax;
    }
    current.append(data + i, unit);
    i += unit;
  }
  if (!current.empty()) {
    pieces.push_back(std::move(current));
  }
  return pieces;
}

}  // namespace VoroAPI

#include "Bytea.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace {

// libpq skips what is not a hex digit; a key must be whole byte pairs.
bool IsWholeHex(const std::string& text) {
  if ((text.size() - 2) % 2 != 0) return false;
  for (size_t i = 2; i < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

struct PqFree {
  void operator()(unsigned char* p) const { PQfreemem(p); }
};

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
  count = 0;
  const bool bHexForm = text.size() >= 2 && text[0] == '\\' && text[1] == 'x';
  if (bHexForm && !IsWholeHex(text)) return;
  size_t length = 0;
  std::unique_ptr<unsigned char, PqFree> bytes(
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &length));
  if (!bytes || length > out.size()) return;  // does not fit: treated as empty
  if (length > 0) std::memcpy(out.data(), bytes.get(), length);
  count = static_cast<int>(length);
}

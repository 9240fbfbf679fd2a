// Arbitrary text -> ByteaToArray into a small span: nothing may be written past
// the span, the count must fit it, and bytes encoded by ArrayToBytea (after the
// database's unescaping of the doubled backslashes) must decode to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Bytea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t room = size > 0 ? data[0] % 64 : 0;
  std::vector<unsigned char> out(room);
  int count = -1;
  ByteaToArray(text, gsl::span<unsigned char>(out.data(), out.size()), count);
  if (count < 0 || static_cast<size_t>(count) > room) std::abort();

  std::string literal;
  ArrayToBytea(literal, data, static_cast<int>(size));
  std::string asServerSees;  // E'...' turns each "\\" into "\"
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 1 < literal.size() && literal[i + 1] == '\\') ++i;
    asServerSees += literal[i];
  }
  std::vector<unsigned char> back(size);
  ByteaToArray(asServerSees, gsl::span<unsigned char>(back.data(), back.size()), count);
  if (static_cast<size_t>(count) != size) std::abort();
  for (size_t i = 0; i < size; ++i) {
    if (back[i] != data[i]) std::abort();
  }
  return 0;
}

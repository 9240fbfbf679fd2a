// Caption bytes from clients reach the archive unchecked. Batches of any
// bytes must give snapshot lines of the fixed shape (time, tab, groups of
// four hex digits, CR LF CR LF) and a payload with no raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "SccPChunker.h"

namespace {

boost::posix_time::ptime gNow(boost::gregorian::date(2024, 1, 1));
boost::posix_time::ptime FakeNow() { return gNow; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void CheckSnapshot(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (digits == 0 || s.compare(i, 1, ".") != 0) std::abort();
    ++i;
    for (int k = 0; k < 3; ++k, ++i) if (i >= s.size() || s[i] < '0' || s[i] > '9') std::abort();
    if (s.compare(i, 1, "\t") != 0) std::abort();
    ++i;
    for (bool bFirst = true;; bFirst = false) {
      if (!bFirst) {
        if (s.compare(i, 4, "\r\n\r\n") == 0) break;
        if (s.compare(i, 1, " ") != 0) std::abort();
        ++i;
      }
      for (int k = 0; k < 4; ++k, ++i) if (i >= s.size() || !IsHex(s[i])) std::abort();
    }
    i += 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gNow = boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1));
  SccPChunker chunker(1, &FakeNow);
  // Each batch: a length byte, then that many bytes; a length of 0 clears.
  size_t i = 0;
  while (i < size) {
    const size_t len = data[i++];
    const size_t take = len < size - i ? len : size - i;
    if (len == 0) {
      chunker.clear();
    } else {
      chunker.add(std::string(reinterpret_cast<const char*>(data + i), take));
    }
    i += take;
    gNow += boost::posix_time::microseconds((len % 3) * 500);  // some batches share a time
  }
  CheckSnapshot(chunker.bufSccPSnapshot(true));
  CheckSnapshot(chunker.bufSccPSnapshot(false));
  const std::string payload = chunker.getChunkPayloadJson();
  for (const char c : payload) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (chunker.getBufferedSize() != 0) std::abort();
  return 0;
}

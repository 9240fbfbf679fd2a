// Little-endian 32-bit fields, the byte order of every binary integer on the
// wire (headers, datagram prefixes, tickets, user records).
#pragma once

#include <cstdint>
#include <string>

namespace DavAde {

inline uint32_t GetLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t GetLE32(const char* p) { return GetLE32(reinterpret_cast<const unsigned char*>(p)); }

inline void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
inline void PutLE32(char* p, uint32_t v) { PutLE32(reinterpret_cast<unsigned char*>(p), v); }

inline void AppendLE32(std::string& out, uint32_t v) {
  char bytes[4];
  PutLE32(bytes, v);
  out.append(bytes, sizeof bytes);
}

}  // namespace DavAde

// Helpers for the message catalogue tests: framing a message as a sender
// does, taking frames off a byte stream as a receiver does, and building a
// received message from its body text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NetMessage.h"

namespace voro_test {

// The stream frame of a message, exactly as it goes on the wire.
inline std::string Frame(DavAde::NetMessage& m) {
  std::string out;
  m.GetSendBuffer(true, out);
  return out;
}

// The messages a receiver takes off a stream: length byte N, then 2N - 1
// bytes. A trailing incomplete frame is reported by clearing *complete.
inline std::vector<std::string> Dequeue(const std::string& stream, bool* complete = nullptr) {
  std::vector<std::string> out;
  size_t i = 0;
  if (complete != nullptr) *complete = true;
  while (i < stream.size()) {
    const size_t n = static_cast<unsigned char>(stream[i]);
    if (n == 0) {
      ++i;
      continue;
    }
    const size_t need = 2 * n - 1;
    if (i + 1 + need > stream.size()) {
      if (complete != nullptr) *complete = false;
      break;
    }
    out.push_back(stream.substr(i + 1, need));
    i += 1 + need;
  }
  return out;
}

// Frame, then take the one message back off the stream.
inline std::string Transmit(DavAde::NetMessage& m) {
  const std::vector<std::string> got = Dequeue(Frame(m));
  return got.size() == 1 ? got[0] : std::string();
}

// A received message: a 9-byte header of the given type from sender 77 to
// destination 88, then the body as given.
inline std::string Received(long lType, const std::string& sBody) {
  std::string m(9, '\0');
  m[0] = static_cast<char>(lType & 0xFF);
  m[1] = 77;
  m[5] = 88;
  return m + sBody;
}

inline std::string BodyOf(const DavAde::NetMessage& m) {
  return m.Length() > 9 ? std::string(m.Data() + 9, static_cast<size_t>(m.Length() - 9)) : std::string();
}

inline std::string Bytes(const char* p, size_t n) { return std::string(p, n); }
inline std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace voro_test

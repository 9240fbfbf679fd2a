#include "WebSocketFrames.h"

#include <cstring>

void MaskWebSocketPayload(const char* in, size_t len, const uint8_t (&key)[4], char* out) {
  // The key repeated over a word applies key[j % 4] to byte j of the word
  // whatever the host's byte order.
  uint8_t wide[8];
  for (size_t j = 0; j < sizeof wide; ++j) wide[j] = key[j % 4];
  uint64_t mask = 0;
  std::memcpy(&mask, wide, sizeof mask);
  size_t i = 0;
  for (; i + sizeof mask <= len; i += sizeof mask) {
    uint64_t word = 0;
    std::memcpy(&word, in + i, sizeof word);
    word ^= mask;
    std::memcpy(out + i, &word, sizeof word);
  }
  for (; i < len; ++i) out[i] = static_cast<char>(static_cast<uint8_t>(in[i]) ^ key[i % 4]);
}

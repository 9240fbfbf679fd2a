#include "WebSocketFrames.h"

#include <openssl/rand.h>

#include <cstring>

websocketpp::frame::masking_key_type WebSocketMaskingKeys::next() {
  std::lock_guard<std::mutex> lock(_mutex);
  websocketpp::frame::masking_key_type key;
  if (_next == kBlockKeys) {
    // Should the generator fail, every key comes from the system's device.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(_keys), sizeof _keys) != 1) {
      key.i = _device();
      return key;
    }
    _next = 0;
  }
  key.i = _keys[_next];
  // A used key is not left behind in memory.
  _keys[_next++] = 0;
  return key;
}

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

void MaskBinaryFrameInto(const char* data, size_t len, WebSocketMaskingKeys& keys, std::string* frame) {
  // RFC 6455 §5.2, written here: websocketpp's header helpers keep a lazily
  // set static that two threads would race on.
  const websocketpp::frame::masking_key_type key = keys.next();
  char header[14];
  size_t at = 0;
  header[at++] = static_cast<char>(0x80 | websocketpp::frame::opcode::binary);  // FIN, binary
  if (len <= 125) {
    header[at++] = static_cast<char>(0x80 | len);  // masked, length
  } else if (len <= 0xffff) {
    header[at++] = static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) header[at++] = static_cast<char>((len >> shift) & 0xff);
  } else {
    header[at++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      header[at++] = static_cast<char>((static_cast<uint64_t>(len) >> shift) & 0xff);
    }
  }
  std::memcpy(header + at, key.c, 4);
  at += 4;
  // Sized, not cleared: every byte is written below.
  frame->resize(at + len);
  std::memcpy(&(*frame)[0], header, at);
  MaskWebSocketPayload(data, len, key.c, &(*frame)[at]);
}

std::string MaskedBinaryFrame(const char* data, size_t len, WebSocketMaskingKeys& keys) {
  std::string frame;
  MaskBinaryFrameInto(data, len, keys, &frame);
  return frame;
}

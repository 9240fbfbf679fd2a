// The word-at-a-time mask of a client's frames against websocketpp's own
// byte-at-a-time one, at lengths around every word edge and an audio frame's;
// whole frames against the header websocketpp prepares for their key.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <websocketpp/frame.hpp>

#include "WebSocketFrames.h"

namespace {

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xff);
  return s;
}

TEST(WebSocketFrames, MaskMatchesTheByteMaskAtEveryLength) {
  const size_t kLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 639, 640, 641};
  websocketpp::frame::masking_key_type key;
  key.c[0] = 0x12;
  key.c[1] = 0xa5;
  key.c[2] = 0x00;
  key.c[3] = 0xff;
  for (const size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string in = Bytes(n);
    std::string expected(n, '\0');
    websocketpp::frame::byte_mask(in.begin(), in.end(), expected.begin(), key);
    std::string out(n, '\0');
    MaskWebSocketPayload(in.data(), n, key.c, &out[0]);
    EXPECT_EQ(out, expected);
    // In place, and masking twice gives the payload back.
    MaskWebSocketPayload(out.data(), n, key.c, &out[0]);
    EXPECT_EQ(out, in);
  }
}

void ExpectFrameOf(const std::string& frame, const std::string& in) {
  const size_t n = in.size();
  const size_t headerBytes = n <= 125 ? 6 : n <= 0xffff ? 8 : 14;
  ASSERT_EQ(frame.size(), headerBytes + n);
  websocketpp::frame::masking_key_type key;
  std::memcpy(key.c, frame.data() + headerBytes - 4, 4);
  const std::string expected = websocketpp::frame::prepare_header(
      websocketpp::frame::basic_header(websocketpp::frame::opcode::binary, n, true, true),
      websocketpp::frame::extended_header(n, key.i));
  EXPECT_EQ(frame.substr(0, headerBytes), expected);
  std::string payload = frame.substr(headerBytes);
  websocketpp::frame::byte_mask(payload.begin(), payload.end(), payload.begin(), key);
  EXPECT_EQ(payload, in);
}

TEST(WebSocketFrames, WholeFrameIsWebsocketppsHeaderAndTheMaskedPayload) {
  // Each length form of the header (7-bit, 16-bit, 64-bit) at its edges,
  // growing and then shrinking, so that a reused string holds a longer and
  // a shorter frame before each.
  const size_t kLengths[] = {0, 1, 125, 126, 640, 65535, 65536, 100000, 65536, 640, 126, 125, 1, 0};
  WebSocketMaskingKeys keys;
  std::string reused;
  for (const size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string in = Bytes(n);
    ExpectFrameOf(MaskedBinaryFrame(in.data(), n, keys), in);
    MaskBinaryFrameInto(in.data(), n, keys, &reused);
    ExpectFrameOf(reused, in);
  }
}

TEST(WebSocketFrames, KeysDifferAcrossManyFrames) {
  // Keys come a block at a time: those after the first block must be as
  // fresh as the first ones (a chance repeat among 1,000 is about 1 in 8,600).
  WebSocketMaskingKeys keys;
  std::set<uint32_t> seen;
  constexpr int kKeys = 1000;
  for (int i = 0; i < kKeys; ++i) seen.insert(keys.next().i);
  EXPECT_GE(seen.size(), static_cast<size_t>(kKeys - 2));
}

}  // namespace

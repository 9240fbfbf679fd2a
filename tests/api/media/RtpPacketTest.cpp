/*
 * Checks the RTP packet parser against datagrams built byte by byte, and the sequence window
 * against runs of sequence numbers. Packet cases extend one common 12-byte header whose first byte
 * announces the parts that follow. Window verdicts depend on all numbers pushed before, through
 * the head, the floor and a probation run, so the steps of a case only make sense in their order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VoroRtpPacket.h"
#include "VoroRtpSequenceHistory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The high bits of b0 hold version, padding and extension flags, the low four the CSRC count: 0x80
// is plain version 2, 0x82 adds two CSRCs, 0x90 an extension and 0xa0 padding. The default b1 is
// payload type 98 without the marker. Callers must append whatever b0 announces.
Bytes Header(uint8_t b0, uint8_t b1 = 0x62) {
  return {
      b0, b1,                  // V/P/X/CC, M/PT
      0x12, 0x34,              // sequence
      0x00, 0x00, 0x03, 0x20,  // timestamp 800
      0xde, 0xad, 0xbe, 0xef,  // SSRC
  };
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// The last three fields are compared only when bValid is true.
struct ParseCase {
  const char* name;
  Bytes datagram;
  bool bValid;
  std::string payload;
  size_t nCsrcs;
  size_t nExtension;
};

TEST(RtpPacket, ParsesEveryLayoutAndRefusesShortOnes) {
  // Each CSRC takes 4 bytes, so a count of 15 needs 12 + 60 = 72 bytes. An extension has a 4-byte
  // header whose length counts 32-bit words, not bytes. The last padding byte counts itself: 'a',
  // 'b', 0, 2 leaves "ab", 3 can consume a three-byte payload entirely, and 0 is invalid.
  const ParseCase kCases[] = {
      {"12-byte header only", Header(0x80), true, "", 0, 0},
      {"11 bytes", Zeros(11), false, "", 0, 0},
      {"plain payload", Concat(Header(0x80), {'a', 'b', 'c'}), true, "abc", 0, 0},
      {"version 1 is kept, not refused", Concat(Header(0x40), {'x'}), true, "x", 0, 0},
      {"two CSRCs", Concat(Concat(Header(0x82), Zeros(8)), {'p'}), true, "p", 2, 0},
      {"CC 15 in 60 bytes", Concat(Header(0x8f), Zeros(48)), false, "", 0, 0},
      {"CC 15 in 72 bytes", Concat(Header(0x8f), Zeros(60)), true, "", 15, 0},
      {"extension of one word",
       Concat(Concat(Header(0x90), {0xbe, 0xde, 0x00, 0x01, 1, 2, 3, 4}), {'z'}), true, "z", 0, 4},
      {"extension of zero words", Concat(Header(0x90), {0xbe, 0xde, 0x00, 0x00, 'q'}), true, "q", 0, 0},
      {"extension header cut", Concat(Header(0x90), {0xbe, 0xde, 0x00}), false, "", 0, 0},
      {"extension longer than datagram", Concat(Header(0x90), {0xbe, 0xde, 0x00, 0x02, 1, 2, 3, 4}), false, "", 0, 0},
      {"extension length 0xffff", Concat(Header(0x90), {0xbe, 0xde, 0xff, 0xff}), false, "", 0, 0},
      {"padding of 2", Concat(Header(0xa0), {'a', 'b', 0, 2}), true, "ab", 0, 0},
      {"padding counting whole payload", Concat(Header(0xa0), {'a', 3, 3}), true, "", 0, 0},
      {"padding count 0", Concat(Header(0xa0), {'a', 0}), false, "", 0, 0},
      {"padding count past payload", Concat(Header(0xa0), {'a', 5}), false, "", 0, 0},
      {"padding flag on bare header reads into header", Header(0xa0), false, "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VoroRtpPacket packet(c.datagram.data(), c.datagram.size());
    ASSERT_EQ(packet.isValid(), c.bValid);
    if (!c.bValid) continue;
    EXPECT_EQ(packet.getPayload(), c.payload);
    EXPECT_EQ(packet.getCsrcs().size(), c.nCsrcs);
    EXPECT_EQ(packet.getExtensionLength(), c.nExtension);
    EXPECT_EQ(packet.getSeqNum(), 0x1234);
    EXPECT_EQ(packet.getTimestamp(), 800u);
    EXPECT_EQ(packet.getSSRC(), 0xdeadbeefu);

    // Neither value is a possible answer for these datagrams, so a call that left them unwritten
    // would show.
    size_t offset = 99, length = 99;
    VoroRtpPacket::getPayloadExtents(c.datagram.data(), c.datagram.size(), offset, length);
    // A datagram that is only a header reports offset 0, not 12, along with length 0.
    if (c.datagram.size() > 12) {
      EXPECT_EQ(length, c.payload.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.datagram.data()) + offset, length), c.payload);
    } else {
      EXPECT_EQ(offset, 0u);
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST(RtpPacket, HeaderFieldsAndBasicHeader) {
  // CSRCs, marker and padding: the basic header keeps none of CC, P or the list.
  const Bytes datagram = Concat(Header(0xa1, 0xe3), {0, 0, 0, 7, 'h', 'i', 0, 0, 3});
  // 0xa1 announces padding and one CSRC, here 0, 0, 0, 7, and 0xe3 is the marker plus type 99. The
  // final 3 removes itself and the two zeros before it, leaving "hi".
  VoroRtpPacket packet(datagram.data(), datagram.size());
  ASSERT_TRUE(packet.isValid());
  EXPECT_TRUE(packet.hasMarker());
  EXPECT_EQ(packet.getPayloadType(), 99);
  EXPECT_EQ(packet.getVersion(), 2);
  ASSERT_EQ(packet.getCsrcs().size(), 1u);
  EXPECT_EQ(packet.getCsrcs()[0], 7u);
  EXPECT_EQ(packet.getPayload(), "hi");
  const std::string basic = packet.getBasicPackedHeader();
  // The first byte falls from 0xa1 to 0x80, while marker and payload type stay as they were.
  const Bytes expected = Header(0x80, 0xe3);
  EXPECT_EQ(basic, std::string(expected.begin(), expected.end()));

  const Bytes withExtension = Concat(Header(0x90), {0xab, 0xcd, 0x00, 0x01, 9, 8, 7, 6});
  VoroRtpPacket extended(withExtension.data(), withExtension.size());
  ASSERT_TRUE(extended.isValid());
  EXPECT_EQ(extended.getExtensionID(), 0xabcd);
  EXPECT_EQ(extended.getExtensionData(), std::string("\x09\x08\x07\x06"));
  // Unlike padding and the CSRC count, the extension flag survives in the basic header.
  EXPECT_EQ(static_cast<uint8_t>(extended.getBasicPackedHeader()[0]), 0x90);

  // The sequence number occupies bytes 2 and 3 and the SSRC bytes 8 to 11, so 4 and 12 bytes are
  // the least that can be read. Shorter input gives 0, which a caller cannot tell from a real 0.
  EXPECT_EQ(VoroRtpPacket::readSequenceNumber(datagram.data(), 3), 0);
  EXPECT_EQ(VoroRtpPacket::readSequenceNumber(datagram.data(), 4), 0x1234);
  EXPECT_EQ(VoroRtpPacket::readSSRC(datagram.data(), 11), 0u);
  EXPECT_EQ(VoroRtpPacket::readSSRC(datagram.data(), 12), 0xdeadbeefu);

  VoroRtpPacket built(77, "abc", 3);
  EXPECT_TRUE(built.isValid());
  EXPECT_EQ(built.getSeqNum(), 77);
  EXPECT_EQ(built.getSSRC(), 0u);
  EXPECT_EQ(built.getPayload(), "abc");
}

// The verdict sequences of the window, from a fresh window or one whose
// stream was adopted at `start`.
struct WindowStep {
  uint16_t sequence;
  VORO_SEQUENCE_RC verdict;
};
// The values in head and extended are those expected after the last step.
struct WindowCase {
  const char* name;
  int adoptAt;  // -1: no stream tracked
  std::vector<WindowStep> steps;
  uint16_t head;
  uint64_t extended;
};

constexpr auto S = VSRC_START_NEW_SEQ;
constexpr auto A = VSRC_ACCEPT_CURR_SEQ;
constexpr auto R = VSRC_REJECT_CURR_SEQ;

TEST(RtpSequenceHistory, VerdictsByCase) {
  // Three consecutive numbers adopt a stream, and the reorder threshold is 30: from head 100, 130
  // is accepted, but from 130 the number 161 is 31 ahead and goes on probation. In the case with a
  // late packet, 100 is refused, 101 is above the floor and only 29 behind the head, so it is
  // accepted and ends the probation, and 131 then follows on normally.
  const WindowCase kCases[] = {
      {"new stream on its third number", -1, {{5, R}, {6, R}, {7, S}}, 7, 7},
      {"a gap restarts probation", -1, {{5, R}, {6, R}, {9, R}, {10, R}, {11, S}}, 11, 11},
      {"repeat during probation", -1, {{5, R}, {5, R}, {6, R}, {7, S}}, 7, 7},
      {"wrap at 65535", 65535, {{0, A}}, 0, 65536},
      {"head repeated", 100, {{101, A}, {101, R}}, 101, 101},
      {"ahead by exactly the threshold", 100, {{130, A}}, 130, 130},
      {"ahead by threshold + 1 is probation", 100, {{130, A}, {161, R}}, 130, 130},
      {"behind by threshold is probation, then a late packet ends it",
       100,
       {{130, A}, {161, R}, {100, R}, {101, A}, {131, A}},
       131,
       131},
      {"late packet at or before the floor", 100, {{99, R}, {100, R}}, 100, 100},
      {"far jump adopted after three", 100, {{5000, R}, {5001, R}, {5002, S}}, 5002, 5002},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VoroRtpSequenceHistory window;
    if (c.adoptAt >= 0) {
      const auto a = static_cast<uint16_t>(c.adoptAt);
      // Two rejected numbers lead up to adoptAt, which the third push adopts; for 65535 they are
      // 65533 and 65534.
      ASSERT_EQ(window.pushNewSeqNum(static_cast<uint16_t>(a - 2)), R);
      ASSERT_EQ(window.pushNewSeqNum(static_cast<uint16_t>(a - 1)), R);
      ASSERT_EQ(window.pushNewSeqNum(a), S);
    }
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.sequence);
      EXPECT_EQ(window.pushNewSeqNum(step.sequence), step.verdict);
    }
    EXPECT_EQ(window.getMaxValidSequence(), c.head);
    // Only the low 16 bits are compared in general; the wrap case also checks the full value,
    // where passing 65535 must give 65536.
    EXPECT_EQ(window.getMaxValidExtendedSequence() % 65536, c.extended % 65536);
    if (c.adoptAt == 65535) {
      EXPECT_EQ(window.getMaxValidExtendedSequence(), c.extended);
    }
  }
}

TEST(RtpSequenceHistory, LatePacketsAboveTheFloorAreAcceptedTwice) {
  VoroRtpSequenceHistory window;
  (void)window.pushNewSeqNum(98);
  (void)window.pushNewSeqNum(99);
  ASSERT_EQ(window.pushNewSeqNum(100), S);  // floor 100
  ASSERT_EQ(window.pushNewSeqNum(110), A);
  EXPECT_EQ(window.pushNewSeqNum(105), A);
  // The second 105 gets the same verdict as the first, so acceptance of a late packet does not
  // rule out a duplicate.
  EXPECT_EQ(window.pushNewSeqNum(105), A);
  // This is the number accepted last, not the head, which is still 110.
  EXPECT_EQ(window.getMostRecentValidSequence(), 105);
  // The floor itself is excluded: 105 and 104 are now refused and 106 is the lowest number that
  // passes.
  window.setAcceptFloor(105);
  EXPECT_EQ(window.pushNewSeqNum(105), R);
  EXPECT_EQ(window.pushNewSeqNum(104), R);
  EXPECT_EQ(window.pushNewSeqNum(106), A);

  // The result is the second argument minus the first, taken across the wrap, so going from 65535
  // to 0 is one step forward.
  EXPECT_EQ(VoroRtpSequenceHistory::signed_diff(65535, 0), 1);
  EXPECT_EQ(VoroRtpSequenceHistory::signed_diff(0, 65535), -1);

  window.setReorderThreshold(5);
  window.reset();
  EXPECT_FALSE(window.inValidSequence());
  EXPECT_EQ(window.getReorderThreshold(), 5) << "reset keeps the threshold";
}

TEST(RtpSequenceHistory, LateNoticeOnlyBeyondTheThreshold) {
  VoroRtpSequenceHistory window;
  (void)window.pushNewSeqNum(98);
  (void)window.pushNewSeqNum(99);
  ASSERT_EQ(window.pushNewSeqNum(100), S);
  ASSERT_EQ(window.pushNewSeqNum(130), A);
  // The two pushes are captured separately, because both are rejected and only the text tells them
  // apart: 161 jumps ahead and prints no such notice, while 100 lies 30 behind the head and does.
  testing::internal::CaptureStdout();
  EXPECT_EQ(window.pushNewSeqNum(161), R);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("being probationed"), std::string::npos) << out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(window.pushNewSeqNum(100), R);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Packet seq 100 being probationed, current floor is 100 current head is 130, reorder threshold "
                     "was 30"),
            std::string::npos)
      << out;
}

}  // namespace

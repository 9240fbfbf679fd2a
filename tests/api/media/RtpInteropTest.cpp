// Packets of payload type 99 against an independent implementation in
// Python (python3-cryptography), both ways, across the sequence and
// rollover wraps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "RtpSocketTestSupport.h"
#include "TestSupport.h"
#include "VoroRtpSocket.h"

namespace {

using namespace media_test;

const std::string kPeer = std::string(VORO_SOURCE_DIR) + "/tests/api/media/rtp_gcm_peer.py";

TEST(RtpAesInterop, OurPacketsOpenInPython) {
  VoroRtpSocket tx, catcher;
  const int catcherPort = OpenOnLoopback(catcher);
  ASSERT_GT(catcherPort, 0);
  ASSERT_GT(OpenOnLoopback(tx), 0);
  ASSERT_TRUE(tx.setAesMasterKey(kMasterHex));
  tx.setEncryptionMode(EM_SRTP_AES_GCM);
  tx.setSSRC(0x01020304);
  tx.setRtpTimestampIncrement(20.0);
  tx.jamTxSequence(65530, 0xffffffffu);  // both counters wrap on the way
  ASSERT_EQ(tx.addDestination(boost::asio::ip::address_v4::loopback(), catcherPort), 0);

  const int kPackets = 12;
  std::string lines;
  std::vector<std::string> frames;
  for (int n = 0; n < kPackets; ++n) {
    frames.push_back("frame number " + std::to_string(n) + std::string(static_cast<size_t>(n), '!'));
    const std::string buffer = WithSenderId(31337, frames.back());
    ASSERT_EQ(tx.sendPacket(buffer.data(), buffer.size()), 0);
    char datagram[2048];
    const ssize_t len = recv(catcher.getRawSocket(), datagram, sizeof(datagram), 0);
    ASSERT_GT(len, 0);
    lines += voro_test::Hex(datagram, static_cast<size_t>(len)) + "\n";
  }
  const voro_test::TempDir dir;
  ASSERT_TRUE(voro_test::WriteFile(dir.file("packets.hex"), lines));
  const auto result =
      voro_test::RunCommand("python3 " + kPeer + " check " + kMasterHex + " " + dir.file("packets.hex"), false);
  ASSERT_EQ(result.exitCode, 0) << result.output;

  std::istringstream in(result.output);
  for (int n = 0; n < kPackets; ++n) {
    SCOPED_TRACE(n);
    unsigned seq = 0, roc = 0, ssrc = 0, sender = 0;
    std::string plain;
    ASSERT_TRUE(in >> seq >> roc >> ssrc >> sender >> plain) << result.output;
    EXPECT_EQ(seq, (65530u + n) % 65536);
    EXPECT_EQ(roc, n < 6 ? 0xffffffffu : 0u);
    EXPECT_EQ(ssrc, 0x01020304u);
    EXPECT_EQ(sender, 31337u);
    EXPECT_EQ(plain, voro_test::Hex(frames[static_cast<size_t>(n)]));
  }
}

TEST(RtpAesInterop, PythonPacketsOpenHere) {
  VoroRtpSocket rx;
  const int port = OpenOnLoopback(rx);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(rx.setAesMasterKey(kMasterHex));
  rx.init_rx_sequence(65532);  // where the playout would start reading
  const int kPackets = 12;
  const auto result = voro_test::RunCommand("python3 " + kPeer + " make " + kMasterHex + " " +
                                            std::to_string(port) + " 99 65530 4294967295 " +
                                            std::to_string(kPackets));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  ASSERT_TRUE(PollUntilReceived(rx, kPackets));
  EXPECT_EQ(rx.getPacketsInvalidStat(), 0u);
  // The first two wait out the probation of a new stream.
  for (int n = 2; n < kPackets; ++n) {
    SCOPED_TRACE(n);
    auto packet = rx.pktPop();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->getSeqNum(), (65530 + n) % 65536);
    EXPECT_EQ(packet->getPayload(), "py " + std::to_string(n));
    EXPECT_EQ(packet->getSSRC(), 99u);
  }
  EXPECT_EQ(rx.pktPop(), nullptr);
  EXPECT_EQ(rx.getPacketsUnrecoverableStat(), 0u) << "after the first pop nothing is skipped";
}

}  // namespace

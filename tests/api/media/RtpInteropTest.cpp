// Packets of payload type 99 against an independent implementation in
// Python (python3-cryptography), both ways, across the sequence and
// rollover wraps; and replayed or foreign packets of that peer refused.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "RtpSocketTestSupport.h"
#include "TestDirs.h"
#include "TestSupport.h"
#include "VoroRtpSocket.h"

namespace {

using namespace media_test;

const std::string kPeer = voro_test::SourcePath("tests/api/media/rtp_gcm_peer.py");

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

// Seq:roc arguments for the peer, seq counting up from first within roc.
std::vector<std::string> Packets(unsigned first, unsigned roc, unsigned count) {
  std::vector<std::string> out;
  for (unsigned n = 0; n < count; ++n) {
    const unsigned seq = first + n;
    out.push_back(std::to_string(seq % 65536) + ":" + std::to_string(roc + seq / 65536));
  }
  return out;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Real packets of the peer reach one receiving socket in order, step after
// step; identical arguments make byte-identical datagrams, so a repeated
// step is a replay of what was recorded. One datagram is read per poll, so
// each step's packets are counted on their own.
TEST(RtpAesInterop, ReplayedAndForeignPacketsAreDropped) {
  VoroRtpSocket rx;
  const int port = OpenOnLoopback(rx);
  ASSERT_GT(port, 0);
  GrowReceiveBuffer(rx.getRawSocket());
  rx.setMaxPacketsPerPoll(1);
  ASSERT_TRUE(rx.setAesMasterKey(kMasterHex));
  rx.setAcceptedSources({boost::asio::ip::address_v4::loopback()});
  // The playout's own window would drop some of these for its own reasons:
  // here only the replay check and the source check decide.
  rx.enableSequenceProbation(false);

  struct Step {
    const char* name;
    std::vector<std::string> packets;
    const char* from;
    size_t accepted, replayed, foreign;
  };
  const Step steps[] = {
      {"a stream at ROC 8", Packets(65000, 8, 10), "127.0.0.1", 10, 0, 0},
      {"it wraps into ROC 9", Packets(65530, 8, 106), "127.0.0.1", 106, 0, 0},
      {"the ten packets recorded at ROC 8, again", Packets(65000, 8, 10), "127.0.0.1", 0, 10, 0},
      {"ROC 9, sequence numbers already heard (far back and inside the window)",
       Join(Packets(10, 9, 10), Packets(95, 9, 5)), "127.0.0.1", 0, 15, 0},
      {"ROC 11, two beyond the current", Packets(100, 11, 5), "127.0.0.1", 0, 5, 0},
      {"fresh packets from another address", Packets(100, 9, 5), "127.0.0.2", 0, 0, 5},
      {"the same packets from the relay's address", Packets(100, 9, 5), "127.0.0.1", 5, 0, 0},
      {"reordered inside the window", Join(Packets(110, 9, 1), Packets(106, 9, 4)), "127.0.0.1", 5, 0, 0},
      {"a packet heard twice in one burst", Join(Packets(111, 9, 1), Packets(111, 9, 1)), "127.0.0.1", 1, 1, 0},
      {"the next ROC", Packets(3, 10, 2), "127.0.0.1", 2, 0, 0},
  };
  std::string cmd = "python3 " + kPeer + " send " + kMasterHex + " " + std::to_string(port) + " 4242";
  for (const auto& step : steps) {
    for (const auto& p : step.packets) cmd += " " + p + "@" + step.from;
  }
  const auto result = voro_test::RunCommand(cmd);
  ASSERT_EQ(result.exitCode, 0) << result.output;

  size_t nRead = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t replayed = rx.getPacketsReplayedStat(), foreign = rx.getPacketsForeignSourceStat();
    const size_t invalid = rx.getPacketsInvalidStat();
    nRead += step.packets.size();
    ASSERT_TRUE(PollUntilReceived(rx, nRead));
    const size_t nReplayed = rx.getPacketsReplayedStat() - replayed;
    const size_t nForeign = rx.getPacketsForeignSourceStat() - foreign;
    EXPECT_EQ(rx.getPacketsInvalidStat(), invalid) << "every packet passes its tag";
    EXPECT_EQ(nReplayed, step.replayed);
    EXPECT_EQ(nForeign, step.foreign);
    EXPECT_EQ(step.packets.size() - nReplayed - nForeign, step.accepted);
  }
}

}  // namespace

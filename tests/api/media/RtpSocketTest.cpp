#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "RtpSocketTestSupport.h"
#include "TestSupport.h"
#include "VoroRtpSocket.h"

namespace {

using namespace media_test;

// A sender and a receiver on loopback, keyed alike.
class RtpSocketPair : public testing::Test {
 protected:
  void SetUp() override {
    rxPort = OpenOnLoopback(rx);
    ASSERT_GT(rxPort, 0);
    ASSERT_GT(OpenOnLoopback(tx), 0);
    ASSERT_EQ(tx.addDestination(boost::asio::ip::address_v4::loopback(), rxPort), 0);
    for (VoroRtpSocket* s : {&tx, &rx}) {
      s->setDesKey(TestDesSchedule());
      ASSERT_TRUE(s->setAesMasterKey(kMasterHex));
    }
    tx.setSSRC(4242);
    tx.setRtpTimestampIncrement(20.0);
  }

  // Sends one frame and reads it back, popping it from the store.
  std::shared_ptr<VoroRtpPacket> SendAndPop(const std::string& frame) {
    const size_t before = rx.getPacketsReceivedStat();
    const std::string buffer = WithSenderId(4242, frame);
    if (tx.sendPacket(buffer.data(), buffer.size()) != 0) return nullptr;
    if (!PollUntilReceived(rx, before + 1)) return nullptr;
    return rx.pktPop();
  }

  VoroRtpSocket tx, rx;
  int rxPort = 0;
};

TEST_F(RtpSocketPair, BothFormsCrossTheSequenceAndRolloverWrap) {
  for (const auto mode : {EM_DES, EM_SRTP_AES_GCM}) {
    SCOPED_TRACE(mode);
    tx.setEncryptionMode(mode);
    tx.jamTxSequence(65533, 0xffffffffu);
    rx.reset();
    rxPort = OpenOnLoopback(rx);
    tx.resetDestinations();
    ASSERT_EQ(tx.addDestination(boost::asio::ip::address_v4::loopback(), rxPort), 0);

    // Two refused by probation, then the stream.
    EXPECT_EQ(SendAndPop("probation 1"), nullptr);
    EXPECT_EQ(SendAndPop("probation 2"), nullptr);
    const boost::posix_time::ptime before = rx.getLastTimeRx();
    auto first = SendAndPop("seq 65535");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getSeqNum(), 65535);
    EXPECT_EQ(first->getPayload(), "seq 65535");
    EXPECT_EQ(first->getSSRC(), 4242u);
    EXPECT_EQ(first->getPayloadType(), mode == EM_DES ? 98 : 99);
    EXPECT_FALSE(rx.getLastTimeRx().is_not_a_date_time());
    EXPECT_GE(rx.getLastTimeRx(), before.is_not_a_date_time() ? rx.getLastTimeRx() : before);
    EXPECT_EQ(tx.GetTxRolloverCount(), 0u) << "the counter wrapped with the sequence";

    for (uint16_t seq : {0, 1, 2}) {
      const std::string frame = "frame " + std::to_string(seq);
      auto packet = SendAndPop(frame);
      ASSERT_NE(packet, nullptr) << seq;
      EXPECT_EQ(packet->getSeqNum(), seq);
      EXPECT_EQ(packet->getPayload(), frame);
      EXPECT_EQ(packet->getTimestamp() % 20, 0u);
    }
    EXPECT_EQ(rx.getExtendedHighestSequenceNumber(), 65536u + 2);
    EXPECT_EQ(rx.getPacketsInvalidStat(), 0u);
    EXPECT_EQ(rx.getPacketsUnrecoverableStat(), 0u);
  }
}

TEST_F(RtpSocketPair, ReceivedFormNeverChangesTheSendingForm) {
  rx.setEncryptionMode(EM_DES);
  tx.setEncryptionMode(EM_SRTP_AES_GCM);
  for (int i = 0; i < 4; ++i) (void)SendAndPop("aes");
  EXPECT_EQ(rx.getEncryptionMode(), EM_DES);
  EXPECT_EQ(rx.pktStoreNumBuffered(), 0u);
  tx.setEncryptionMode(EM_DES);
  auto packet = SendAndPop("des after aes");
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->getPayload(), "des after aes");
  EXPECT_EQ(rx.getEncryptionMode(), EM_DES);
  rx.setEncryptionMode(EM_SRTP_AES_GCM);
  packet = SendAndPop("des into an aes sender");
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(rx.getEncryptionMode(), EM_SRTP_AES_GCM);
}

TEST_F(RtpSocketPair, RefusedSendsUseUpNothing) {
  VoroRtpSocket noKey;
  ASSERT_GT(OpenOnLoopback(noKey), 0);
  noKey.setEncryptionMode(EM_SRTP_AES_GCM);
  VoroRtpSocket closed;
  VoroRtpSocket none;
  ASSERT_GT(OpenOnLoopback(none), 0);
  none.setEncryptionMode(EM_NONE);

  struct Case {
    const char* name;
    VoroRtpSocket* socket;
    VoroRtpSocketEncryptionMode mode;
    size_t length;
  };
  const Case kCases[] = {
      {"socket not open", &closed, EM_DES, 20},
      {"sender id only", &tx, EM_DES, 4},
      {"shorter than a sender id", &tx, EM_SRTP_AES_GCM, 3},
      {"AES without a key", &noKey, EM_SRTP_AES_GCM, 20},
      {"DES frame beyond the length byte", &tx, EM_DES, 4 + 256},
      {"AES packet above 2048 bytes", &tx, EM_SRTP_AES_GCM, 2048 - 12 - 4 - 16 + 1},
      {"no protection selected", &none, EM_NONE, 20},
  };
  const std::string big(4096, 'x');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.socket->setEncryptionMode(c.mode);
    const uint16_t last = c.socket->GetLastTxSequenceNumber();
    EXPECT_EQ(c.socket->sendPacket(big.data(), c.length), -1);
    EXPECT_EQ(c.socket->GetLastTxSequenceNumber(), last);
  }
  tx.setEncryptionMode(EM_SRTP_AES_GCM);
  EXPECT_EQ(tx.sendPacket(big.data(), 2048 - 12 - 4 - 16), 0) << "exactly 2048 bytes";
  tx.setEncryptionMode(EM_DES);
  EXPECT_EQ(tx.sendPacket(big.data(), 4 + 255), 0);
  EXPECT_TRUE(PollUntilReceived(rx, 2));
  EXPECT_EQ(rx.getPacketsInvalidStat(), 0u);
}

// Datagrams that must each be refused, built from one good AES packet.
TEST_F(RtpSocketPair, BadDatagramsAreRefusedWithoutTouchingTheStore) {
  tx.setEncryptionMode(EM_SRTP_AES_GCM);
  // A catching socket records one real packet.
  VoroRtpSocket catcher;
  RawUdp raw;
  const int catcherPort = OpenOnLoopback(catcher);
  tx.resetDestinations();
  ASSERT_EQ(tx.addDestination(boost::asio::ip::address_v4::loopback(), catcherPort), 0);
  const std::string buffer = WithSenderId(4242, "a good frame");
  ASSERT_EQ(tx.sendPacket(buffer.data(), buffer.size()), 0);
  char good[2048];
  const ssize_t goodLen = recv(catcher.getRawSocket(), good, sizeof(good), 0);
  ASSERT_GT(goodLen, 12 + 8 + 16);
  const std::string packet(good, static_cast<size_t>(goodLen));

  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t cut = 0; cut < packet.size(); ++cut) cases.push_back({"cut to " + std::to_string(cut), packet.substr(0, cut)});
  std::string tag = packet;
  tag.back() ^= 1;
  cases.push_back({"tampered tag", tag});
  std::string body = packet;
  body[12 + 8] ^= 1;
  cases.push_back({"tampered ciphertext", body});
  std::string roc = packet;
  roc[12 + 4] ^= 1;
  cases.push_back({"tampered rollover counter", roc});
  std::string seq = packet;
  seq[3] ^= 1;
  cases.push_back({"tampered header", seq});
  std::string type = packet;
  type[1] = static_cast<char>((type[1] & 0x80) | 98);
  cases.push_back({"payload type 98 on an AES packet", type});
  std::string padded = packet;
  padded[0] = static_cast<char>(padded[0] | 0x20);
  cases.push_back({"padding flag added", padded});
  cases.push_back({"longer than any packet", std::string(3000, 'x')});

  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(raw.SendTo(rxPort, c.second.data(), c.second.size()));
    ++sent;
    ASSERT_TRUE(PollUntilReceived(rx, sent));
    EXPECT_EQ(rx.getPacketsInvalidStat(), sent);
  }
  EXPECT_EQ(rx.pktStoreNumBuffered(), 0u);
  EXPECT_TRUE(rx.getLastTimeRx().is_not_a_date_time());

  // The receiver without a key refuses AES packets too.
  VoroRtpSocket unkeyed;
  size_t invalid = 0;
  unkeyed.handleReceivedPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), invalid);
  EXPECT_EQ(invalid, 1u);

  // The untouched packet is still fine once probation is off.
  rx.enableSequenceProbation(false);
  ASSERT_TRUE(raw.SendTo(rxPort, packet.data(), packet.size()));
  ASSERT_TRUE(PollUntilReceived(rx, sent + 1));
  EXPECT_EQ(rx.getPacketsInvalidStat(), sent);
  EXPECT_EQ(rx.pktStoreNumBuffered(), 1u);
}

TEST_F(RtpSocketPair, FloodsOfRandomBytesAreSurvivedQuietly) {
  std::mt19937 draw(7);
  RawUdp raw;
  testing::internal::CaptureStdout();
  const size_t kDatagrams = 3000;
  std::string datagram;
  for (size_t i = 0; i < kDatagrams; ++i) {
    datagram.resize(draw() % 120);
    for (char& c : datagram) c = static_cast<char>(draw());
    if (datagram.size() >= 2 && i % 2 == 0) datagram[1] = 99;  // half of them claim AES
    ASSERT_TRUE(raw.SendTo(rxPort, datagram.data(), datagram.size()));
    if (i % 100 == 99) {
      ASSERT_TRUE(PollUntilReceived(rx, i + 1));
    }
  }
  ASSERT_TRUE(PollUntilReceived(rx, kDatagrams));
  EXPECT_GT(rx.getPacketsInvalidStat(), kDatagrams * 9 / 10);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_LT(lines, 200u) << "per-packet lines are limited";
}

TEST_F(RtpSocketPair, StoreWalksAcrossTheWrap) {
  rx.init_rx_sequence(65531);  // cursor 65530
  EXPECT_EQ(rx.getReadCursor(), 65530);
  tx.jamTxSequence(65534, 0);
  for (int i = 0; i < 5; ++i) {  // 65534, 65535 on probation; 0 adopts; 1, 2
    const std::string buffer = WithSenderId(4242, "f" + std::to_string(i));
    ASSERT_EQ(tx.sendPacket(buffer.data(), buffer.size()), 0);
  }
  ASSERT_TRUE(PollUntilReceived(rx, 5));
  ASSERT_EQ(rx.pktStoreNumBuffered(), 3u);
  rx.markSeqAsUsed(0);
  ASSERT_EQ(rx.pktStoreNumBuffered(), 2u);

  auto peeked = rx.pktPeek();
  ASSERT_NE(peeked, nullptr);
  EXPECT_EQ(peeked->getSeqNum(), 1);
  auto popped = rx.pktPop();
  ASSERT_EQ(popped, peeked);
  EXPECT_EQ(rx.getPacketsUnrecoverableStat(), 6u) << "65531 to 65535 and 0";
  EXPECT_EQ(rx.getReadCursor(), 1);

  rx.sendPktBack(popped);
  EXPECT_EQ(rx.getReadCursor(), 0);
  EXPECT_EQ(rx.pktPeek(), popped);
  EXPECT_EQ(rx.pktPop(), popped);
  EXPECT_EQ(rx.pktPop()->getSeqNum(), 2);
  EXPECT_EQ(rx.pktPop(), nullptr);
  EXPECT_EQ(rx.getPacketsUnrecoverableStat(), 6u);

  // The head again and a packet at the floor count as out of order.
  const size_t outOfOrder = rx.getPacketsOutOfOrderStat();
  tx.jamTxSequence(2, 0);
  const std::string buffer = WithSenderId(4242, "again");
  ASSERT_EQ(tx.sendPacket(buffer.data(), buffer.size()), 0);
  ASSERT_TRUE(PollUntilReceived(rx, 6));
  EXPECT_EQ(rx.getPacketsOutOfOrderStat(), outOfOrder + 1);
  EXPECT_EQ(rx.pktStoreNumBuffered(), 0u);
}

// Packets in another sender's name, while the sender whose packets opened
// is live, are dropped before any decryption; once it has been quiet for
// the hold, another sender's packets open again.
TEST_F(RtpSocketPair, AnotherSendersPacketsWaitWhileTheExpectedSenderIsLive) {
  VoroRtpSocket catcher;
  const int catcherPort = OpenOnLoopback(catcher);
  ASSERT_GT(catcherPort, 0);
  VoroRtpSocket other;
  ASSERT_GT(OpenOnLoopback(other), 0);
  other.setDesKey(TestDesSchedule());
  ASSERT_TRUE(other.setAesMasterKey(kMasterHex));
  other.setSSRC(5353);
  for (VoroRtpSocket* s : {&tx, &other}) {
    s->setEncryptionMode(EM_SRTP_AES_GCM);
    s->resetDestinations();
    ASSERT_EQ(s->addDestination(boost::asio::ip::address_v4::loopback(), catcherPort), 0);
  }
  auto capture = [&](VoroRtpSocket& from, uint32_t id) {
    const std::string buffer = WithSenderId(id, "a frame");
    EXPECT_EQ(from.sendPacket(buffer.data(), buffer.size()), 0);
    char bytes[2048];
    const ssize_t n = recv(catcher.getRawSocket(), bytes, sizeof(bytes), 0);
    return std::string(bytes, static_cast<size_t>(n > 0 ? n : 0));
  };
  boost::posix_time::ptime now(boost::gregorian::date(2026, 1, 1));
  rx.setClock([&now] { return now; });
  rx.enableSequenceProbation(false);
  struct Step {
    const char* what;
    long atMillis;
    bool bFromOther;
    bool bOpens;
  } const kSteps[] = {
      {"the first sender opens", 0, false, true},
      {"another sender while it is live", 500, true, false},
      {"the first sender again", 900, false, true},
      {"another sender within the hold of that", 1800, true, false},
      {"another sender once the first is quiet", 2000, true, true},
      {"the first sender is now the other", 2100, false, false},
  };
  const boost::posix_time::ptime start = now;
  size_t foreign = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    const std::string packet = step.bFromOther ? capture(other, 5353) : capture(tx, 4242);
    ASSERT_GT(packet.size(), 12u + 8u + 16u);
    now = start + boost::posix_time::milliseconds(step.atMillis);
    size_t invalid = 0;
    rx.handleReceivedPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), invalid);
    EXPECT_EQ(invalid, step.bOpens ? 0u : 1u);
    foreign += step.bOpens ? 0 : 1;
    EXPECT_EQ(rx.getPacketsForeignSenderStat(), foreign);
    EXPECT_EQ(rx.getPacketsInvalidStat(), 0u) << "dropped unopened, not failed";
  }
}

// Connected to its sender, the socket is never handed another port's
// datagrams, also after it opens again; port 0 takes every source again.
TEST_F(RtpSocketPair, OnlyTheConnectedSendersDatagramsAreQueued) {
  RawUdp other;
  const std::string junk(40, '\x5a');
  const auto loopback = boost::asio::ip::address_v4::loopback();
  auto sendBoth = [&] {
    ASSERT_TRUE(other.SendTo(rxPort, junk.data(), junk.size()));
    const std::string buffer = WithSenderId(4242, "frame");
    ASSERT_EQ(tx.sendPacket(buffer.data(), buffer.size()), 0);
  };
  rx.connectToSender(loopback, static_cast<uint16_t>(LocalPort(tx.getRawSocket())));
  for (const char* round : {"connected", "opened again"}) {
    SCOPED_TRACE(round);
    sendBoth();
    ASSERT_TRUE(PollUntilReceived(rx, 1));
    EXPECT_FALSE(rx.pollForNewData()) << "nothing else queued";
    EXPECT_EQ(rx.getPacketsReceivedStat(), 1u);
    EXPECT_EQ(rx.getPacketsInvalidStat(), 0u);
    rx.reset();
    ASSERT_EQ(rx.init(rxPort, loopback), 0);
  }
  rx.connectToSender(loopback, 0);
  sendBoth();
  ASSERT_TRUE(PollUntilReceived(rx, 2));
  EXPECT_EQ(rx.getPacketsInvalidStat(), 1u) << "the other port's junk is read again";
}

TEST(RtpSocket, ReceiveBufferIsAsLargeAsTheKernelAllows) {
  VoroRtpSocket socket;
  ASSERT_GT(OpenOnLoopback(socket), 0);
  const long allowed = std::stol(voro_test::ReadFile("/proc/sys/net/core/rmem_max"));
  int granted = 0;
  socklen_t len = sizeof(granted);
  ASSERT_EQ(getsockopt(socket.getRawSocket(), SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
  // The kernel reports twice what it was given, for its bookkeeping.
  EXPECT_EQ(granted, 2 * std::min<long>(VoroRtpSocket::kReceiveBufferBytes, allowed)) << "allowed " << allowed;
}

TEST(RtpSocket, LifeCycleAndDestinations) {
  testing::internal::CaptureStdout();
  VoroRtpSocket socket;
  EXPECT_FALSE(socket.isInitialized());
  EXPECT_EQ(socket.addDestination(boost::asio::ip::address_v4::loopback(), 9), -1);
  EXPECT_FALSE(socket.pollForNewData());
  const int port = OpenOnLoopback(socket);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(socket.isInitialized());
  VoroRtpSocket second;
  EXPECT_EQ(second.init(port, boost::asio::ip::address_v4::loopback()), -1) << "port taken";
  EXPECT_FALSE(second.isInitialized());
  EXPECT_EQ(socket.addDestination(boost::asio::ip::address_v4::loopback(), 9), 0);
  EXPECT_FALSE(socket.pollForNewData()) << "nothing waiting";
  socket.setMaxPacketsPerPoll(5000);
  EXPECT_EQ(socket.getMaxPacketsPerPoll(), 1024u);
  socket.reset();
  EXPECT_FALSE(socket.isInitialized());
  EXPECT_EQ(socket.getRawSocket(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Could not initiate UDP open for RTP at port " + std::to_string(port)), std::string::npos);
  EXPECT_NE(out.find("Added RTP destination 127.0.0.1:9 on primary TX"), std::string::npos);
  EXPECT_NE(out.find("Resetting RTP Socket"), std::string::npos);
}

}  // namespace

// The playout of one audio program driven tick by tick with a hand-ticked
#define OPENSSL_SUPPRESS_DEPRECATED
// timer and a recording player, fed real Opus packets over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "PlayoutTestSupport.h"
#include "RTPConnection.h"
#include "RtpSocketTestSupport.h"
#include "UdpRegistrationPacer.h"
#include "VoroException.h"
#include "VoroOpusCodecV1.h"
#include "VoroPOSIXTimer.h"

namespace {

using namespace media_test;
using VoroAPI::RTPConnection;

std::string OpusFrame() {
  VoroAPI::VoroOpusCodecV1 coder;
  std::string pcm(640, '\0');
  for (int i = 0; i < 320; ++i) {
    const auto v = static_cast<short>(6000 * std::sin(2 * 3.14159265 * 440 * i / 16000.0));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  // The first four bytes carry the sender id, as the library sends it.
  char out[204] = {77, 0, 0, 0};
  int len = 0;
  EXPECT_TRUE(coder.EncodePacket(pcm.data(), 640, out, &len));
  return std::string(out, static_cast<size_t>(len));
}

class Playout : public testing::Test {
 public:
  void SetUp() override {
    frame = OpusFrame();
    auto fake = std::make_unique<FakeTimer>();
    timer = fake.get();
    conn.SetAudioTimer(std::move(fake));
    conn.SetAudioPlayer(&player);
    conn.SetDESKey(TestDesSchedule());
    conn.SetNetMsgID(55);
    ASSERT_GT(OpenOnLoopback(tx), 0);
    tx.setDesKey(TestDesSchedule());
    tx.setSSRC(77);
  }

  void Start() {
    ASSERT_TRUE(conn.StartAudioPlayout());
    timer->Tick();  // the first tick opens the socket
    ASSERT_GT(conn.GetRTPFileDescriptor(), 0);
    tx.resetDestinations();
    ASSERT_EQ(tx.addDestination(boost::asio::ip::address_v4::loopback(), LocalPort(conn.GetRTPFileDescriptor())), 0);
  }

  void Send(uint16_t seq) {
    tx.jamTxSequence(seq, 0);
    ASSERT_EQ(tx.sendPacket(frame.data(), frame.size()), 0);
  }

  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) timer->Tick();
  }

  // Sends one packet a tick from `first` on until playing has begun (the
  // first two wait out the socket's probation, the first tick already
  // flushed); the next packet to send is returned.
  uint16_t Warm(uint16_t first) {
    Send(first);
    Send(static_cast<uint16_t>(first + 1));
    Send(static_cast<uint16_t>(first + 2));
    Tick();
    uint16_t next = static_cast<uint16_t>(first + 3);
    for (int i = 0; i < 3; ++i) {
      Send(next++);
      Tick();
    }
    EXPECT_EQ(conn.GetPacketPlayCount(), 1u) << "the fourth tick with a packet ends startup and plays";
    return next;
  }

  uint16_t Steady(uint16_t next, int ticks) {
    for (int i = 0; i < ticks; ++i) {
      Send(next++);
      Tick();
    }
    return next;
  }

  RecordingPlayer player;  // outlives the connection
  RTPConnection conn;
  FakeTimer* timer = nullptr;
  VoroRtpSocket tx;
  std::string frame;
};

TEST_F(Playout, SteadyStreamPlaysOneFrameATick) {
  Start();
  uint16_t next = Warm(1000);
  next = Steady(next, 200);
  const auto s = conn.GetStats();
  EXPECT_EQ(s.packetsPlayedOut, 201u);
  // Three stored, below the target of 8: once the adaptation period has
  // passed, one frame is stretched.
  EXPECT_EQ(s.packetsRepeated, 1u);
  EXPECT_EQ(s.framesOnTime, 199u);
  EXPECT_EQ(s.packetGaps, 0u);
  EXPECT_EQ(s.restarts, 1u) << "only the first tick's";
  EXPECT_EQ(player.nLastLength, 3840) << "48 kHz stereo by default";
  EXPECT_EQ(player.nInitialize, 1);
  EXPECT_EQ(conn.GetPacketLoss(), 0.0);
}

TEST_F(Playout, ConcealmentCases) {
  struct Case {
    const char* name;
    int skipAfter;  // packets into the steady run after which one is withheld
    bool bLateArrival;
    uint32_t gaps, missing, late, repeated;
  };
  const Case kCases[] = {
      {"one missing packet repeats the previous frame once", 10, false, 1, 1, 0, 1},
      {"the missing packet arriving after its successor is refused", 10, true, 1, 1, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlayer recorder;
    RTPConnection local;
    auto fake = std::make_unique<FakeTimer>();
    FakeTimer* t = fake.get();
    local.SetAudioTimer(std::move(fake));
    local.SetAudioPlayer(&recorder);
    local.SetDESKey(TestDesSchedule());
    ASSERT_TRUE(local.StartAudioPlayout());
    t->Tick();
    tx.resetDestinations();
    ASSERT_EQ(tx.addDestination(boost::asio::ip::address_v4::loopback(), LocalPort(local.GetRTPFileDescriptor())), 0);
    auto send = [&](uint16_t seq) {
      tx.jamTxSequence(seq, 0);
      ASSERT_EQ(tx.sendPacket(frame.data(), frame.size()), 0);
    };
    send(1);
    send(2);
    send(3);
    t->Tick();
    uint16_t next = 4;
    for (int i = 0; i < 3; ++i) {
      send(next++);
      t->Tick();
    }
    for (int i = 0; i < c.skipAfter; ++i) {
      send(next++);
      t->Tick();
    }
    const uint16_t withheld = next++;
    for (int i = 0; i < 6; ++i) {
      send(next++);
      t->Tick();
    }
    if (c.bLateArrival) {
      send(withheld);
      for (int i = 0; i < 3; ++i) {
        send(next++);
        t->Tick();
      }
    }
    const auto s = local.GetStats();
    EXPECT_EQ(s.packetGaps, c.gaps);
    EXPECT_EQ(s.framesMissing, c.missing);
    EXPECT_EQ(s.framesLate, c.late) << "a late packet refused by the socket's floor never reaches the buffer";
    EXPECT_EQ(s.packetsRepeated, c.repeated);
    EXPECT_EQ(s.restarts, 1u);
    local.StopAudioPlayout();
  }
}

TEST_F(Playout, SequenceWrapPlaysOnTime) {
  Start();
  uint16_t next = Warm(65530);
  next = Steady(next, 20);
  const auto s = conn.GetStats();
  EXPECT_EQ(s.packetsPlayedOut, 21u);
  EXPECT_EQ(s.framesOnTime, 20u);
  EXPECT_EQ(s.packetGaps + s.framesLate + s.framesMissing, 0u);
}

// A jump past the socket's reorder threshold costs two more numbers to its
// probation: jumps of 48 and 49 leave 50 and 51 frames missing in a row.
void RunEarlyStreak(Playout& t, int jump, uint32_t restartsAfter) {
  t.Start();
  uint16_t next = t.Warm(500);
  next = t.Steady(next, 5);
  next = static_cast<uint16_t>(next + jump);
  t.Steady(next, 60);
  EXPECT_EQ(t.conn.GetStats().restarts, restartsAfter);
  EXPECT_GT(t.player.nSilent, 0) << "repeat streaks above 2 play silence";
}

TEST_F(Playout, EarlyStreakOfFiftyKeepsPlaying) { RunEarlyStreak(*this, 48, 1); }
TEST_F(Playout, EarlyStreakOfFiftyOneRestarts) { RunEarlyStreak(*this, 49, 2); }

TEST_F(Playout, SilentProgramRestartsAfterItsStartupTimeout) {
  conn.setStartupTimeout(3);
  Start();
  Tick(149);
  EXPECT_EQ(conn.GetStats().restarts, 1u);
  Tick(2);
  EXPECT_EQ(conn.GetStats().restarts, 2u);
  EXPECT_EQ(player.nReset, 2);
}

TEST_F(Playout, RebuildAfterUnderflowRaisesTheTarget) {
  Start();
  uint16_t next = Warm(100);
  next = Steady(next, 10);
  Tick(45);  // nothing arrives: drain, then rebuild with silence
  auto s = conn.GetStats();
  EXPECT_EQ(s.emptyEvents, 1u);
  EXPECT_GT(player.nSilent, 30);
  EXPECT_EQ(s.latencyTarget, 8u);
  for (int i = 0; i < 9; ++i) Send(next++);
  Tick();
  EXPECT_EQ(conn.GetStats().latencyTarget, 8u) << "nine stored: still rebuilding";
  Send(next++);
  Tick();
  s = conn.GetStats();
  EXPECT_EQ(s.latencyTarget, 8u + 0 / 10 + 3) << "the ninth reset the underflow count";
  Tick(3);
  EXPECT_GT(conn.GetStats().packetsPlayedOut, s.packetsPlayedOut) << "playing again";
}

TEST_F(Playout, PlainCodecIsReplacedByOpusWithItsFormat) {
  VoroAPI::VoroCodecV1 format(true);
  ASSERT_TRUE(format.SetOutputFormat(16000, 1, 16));
  conn.SetAudioCodec(&format);
  Start();
  uint16_t next = Warm(10);
  Steady(next, 3);
  EXPECT_EQ(player.nLastLength, 640) << "16 kHz mono as the plain codec asked";
  ASSERT_NE(conn.GetAudioCodec(), &format);
  EXPECT_EQ(conn.GetAudioCodec()->GetRtpPayloadType(), 98);
  EXPECT_EQ(format.GetRtpPayloadType(), -1) << "the application's codec is left alone";
}

// What queued behind a full read is taken in within the same tick: the
// program's packet behind 200 datagrams of junk from the relay's own port.
TEST_F(Playout, ATickReadsOnWhileReadsComeBackFull) {
  Start();
  const uint16_t next = Warm(3000);
  const size_t before = conn.GetSocket().getPacketsReceivedStat();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(LocalPort(conn.GetRTPFileDescriptor())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string junk(120, '\x5a');
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(sendto(tx.getRawSocket(), junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(junk.size()));
  }
  Send(next);
  Tick();
  EXPECT_EQ(conn.GetSocket().getPacketsReceivedStat() - before, 201u);
  EXPECT_EQ(conn.GetSocket().getExtendedHighestSequenceNumber() & 0xffff, next);
}

// 20,000 junk datagrams a second from another port of the relay's address
// while the program's stream comes at its 50 a second, for three seconds:
// the junk never reaches the socket and no packet of the stream is lost.
TEST_F(Playout, AFloodFromAnotherPortLosesNoGenuinePacket) {
  conn.SetRemoteAddress(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(LocalPort(tx.getRawSocket())));
  Start();
  uint16_t next = Warm(2000);
  const auto before = conn.GetStats();
  const int port = LocalPort(conn.GetRTPFileDescriptor());
  std::atomic<bool> bStop{false};
  std::atomic<long> nJunk{0};
  std::thread flood([&] {
    RawUdp junk;
    std::mt19937 draw(5);
    std::string bytes(120, '\0');
    for (auto& b : bytes) b = static_cast<char>(draw());
    const auto begin = std::chrono::steady_clock::now();
    while (!bStop) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
      while (nJunk < 20 * ms.count() && !bStop) {
        (void)junk.SendTo(port, bytes.data(), bytes.size());
        ++nJunk;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const int kPackets = 150;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    Send(next++);
    Tick();
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(20 * (i + 1)));
  }
  bStop = true;
  flood.join();
  const auto s = conn.GetStats();
  SCOPED_TRACE(std::to_string(nJunk) + " junk datagrams sent");
  EXPECT_EQ(s.packetGaps, before.packetGaps);
  EXPECT_EQ(s.framesMissing, 0u);
  EXPECT_EQ(s.restarts, 1u);
  EXPECT_EQ(conn.GetSocket().getExtendedHighestSequenceNumber() & 0xffff, static_cast<uint16_t>(next - 1));
  EXPECT_EQ(conn.GetSocket().getPacketsInvalidStat(), 0u) << "junk was read";
}

TEST_F(Playout, StartWithoutPlayerOrCodecThrows) {
  RTPConnection bare;
  EXPECT_THROW(bare.StartAudioPlayout(), VoroAPI::VoroAudioException);
  bare.SetAudioPlayer(&player);
  EXPECT_THROW(bare.StartAudioPlayout(), VoroAPI::VoroAudioException) << "no timer";
  EXPECT_FALSE(bare.bAudioPlaying());
}

// Six silent programs of one client restarting every second: their
// re-registrations stay within the relay's nine tickets per 10 s.
TEST(PlayoutRegistration, SilentProgramsNeverExceedTheRelaysTicketLimit) {
  auto now = std::chrono::steady_clock::time_point{};
  VoroAPI::UdpRegistrationPacer::Global().SetClock([&] { return now; });
  RawUdp relay;
  sockaddr_in relayAddr{};
  relayAddr.sin_family = AF_INET;
  relayAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(relay.fd(), reinterpret_cast<sockaddr*>(&relayAddr), sizeof(relayAddr)), 0);
  const int relayPort = LocalPort(relay.fd());

  RecordingPlayer player;
  std::vector<std::unique_ptr<RTPConnection>> programs;
  std::vector<FakeTimer*> timers;
  const unsigned char ticket[16] = {1, 2, 3};
  for (int p = 0; p < 6; ++p) {
    auto conn = std::make_unique<RTPConnection>();
    auto fake = std::make_unique<FakeTimer>();
    timers.push_back(fake.get());
    conn->SetAudioTimer(std::move(fake));
    conn->SetAudioPlayer(&player);
    conn->SetNetMsgID(4321);
    conn->setStartupTimeout(1);
    conn->SetRemoteAddress(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(relayPort));
    DavAde::RelayConnectNetMessage registration(4321, ticket, sizeof(ticket));
    conn->StoreUDPTicket(registration);
    ASSERT_TRUE(conn->StartAudioPlayout());
    programs.push_back(std::move(conn));
  }
  std::vector<double> arrivals;  // seconds
  std::vector<int> perProgram(6, 0);
  for (int tick = 0; tick < 50 * 60; ++tick) {
    now += std::chrono::milliseconds(20);
    for (int p = 0; p < 6; ++p) {
      timers[static_cast<size_t>(p)]->Tick();
      char d[600];
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      while (recvfrom(relay.fd(), d, sizeof(d), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen) > 0) {
        arrivals.push_back(tick * 0.02);
        ++perProgram[static_cast<size_t>(p)];
      }
    }
  }
  size_t worst = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    size_t inWindow = 0;
    for (size_t j = i; j < arrivals.size() && arrivals[j] - arrivals[i] < 10.0; ++j) ++inWindow;
    worst = std::max(worst, inWindow);
  }
  EXPECT_LE(worst, 9u);
  EXPECT_GT(arrivals.size(), 20u) << "re-registrations still go out";
  for (int p = 0; p < 6; ++p) EXPECT_GE(perProgram[static_cast<size_t>(p)], 2) << "program " << p;
  for (auto& conn : programs) conn->StopAudioPlayout();
  VoroAPI::UdpRegistrationPacer::Global().SetClock(nullptr);
}

// Real time: 50 packets a second with jitter and 1% loss on the POSIX timer.
TEST(PlayoutRealTime, JitteryLossyStreamPlaysWithoutRestarts) {
  RecordingPlayer player;
  RTPConnection conn;
  conn.SetAudioPlayer(&player);
  conn.SetDESKey(TestDesSchedule());
  conn.SetAudioTimer(std::make_unique<VoroAPI::VoroPOSIXTimer>());
  ASSERT_TRUE(conn.StartAudioPlayout());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (conn.GetRTPFileDescriptor() <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(conn.GetRTPFileDescriptor(), 0);
  VoroRtpSocket tx;
  ASSERT_GT(OpenOnLoopback(tx), 0);
  tx.setDesKey(TestDesSchedule());
  ASSERT_EQ(tx.addDestination(boost::asio::ip::address_v4::loopback(), LocalPort(conn.GetRTPFileDescriptor())), 0);
  const std::string frame = OpusFrame();
  std::mt19937 draw(11);
  const int kPackets = 250;
  int dropped = 0;
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kPackets; ++n) {
    // Each packet leaves 0 to 15 ms after its slot.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * n + static_cast<int>(draw() % 16)));
    if (draw() % 100 == 0) {
      tx.jamTxSequence(static_cast<uint32_t>(n + 1), 0);
      ++dropped;
      continue;
    }
    tx.jamTxSequence(static_cast<uint32_t>(n), 0);
    ASSERT_EQ(tx.sendPacket(frame.data(), frame.size()), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  conn.StopAudioPlayout();
  const auto s = conn.GetStats();
  EXPECT_EQ(s.restarts, 1u);
  // Startup takes a few packets; the rest play, less those a loaded machine
  // delivers past their tick (the simulated-clock tests pin the exact counts).
  EXPECT_GE(static_cast<int>(s.packetsPlayedOut), (kPackets - dropped) * 60 / 100);
  EXPECT_LE(static_cast<int>(s.packetsPlayedOut), kPackets) << "repeats of a frame count as played";
  EXPECT_EQ(player.nShutdown, 1);
}

// Starting and stopping while packets keep coming: for ThreadSanitizer.
TEST(PlayoutRealTime, StartAndStopRepeatedly) {
  RecordingPlayer player;
  RTPConnection conn;
  conn.SetAudioPlayer(&player);
  conn.SetDESKey(TestDesSchedule());
  conn.SetLocalAddress("127.0.0.1");
  std::atomic<bool> bStop{false};
  const std::string frame = OpusFrame();
  const int basePort = conn.GetLocalPort();
  std::thread sender([&] {
    VoroRtpSocket tx;
    if (OpenOnLoopback(tx) <= 0) return;
    tx.setDesKey(TestDesSchedule());
    for (int i = 0; i < 5; ++i) (void)tx.addDestination(boost::asio::ip::address_v4::loopback(), basePort + 2 * i);
    while (!bStop) {
      (void)tx.sendPacket(frame.data(), frame.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 10; ++round) {
    conn.SetAudioTimer(std::make_unique<VoroAPI::VoroPOSIXTimer>());
    ASSERT_TRUE(conn.StartAudioPlayout());
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 10 * (round % 3)));
    conn.StopAudioPlayout();
    EXPECT_FALSE(conn.bAudioPlaying());
    EXPECT_EQ(conn.GetRTPFileDescriptor(), 0);
  }
  bStop = true;
  sender.join();
  EXPECT_EQ(player.nInitialize, 10);
  EXPECT_EQ(player.nShutdown, 10);
}

}  // namespace

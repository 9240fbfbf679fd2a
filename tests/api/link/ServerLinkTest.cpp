// The server link over plain TCP against independent peers: link_peer.py
// (Python) and small in-process acceptors, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "HeartbeatNetMessage.h"
#include "LinkTestSupport.h"
#include "ServerConnection.h"
#include "StatusKeyPostNetMessage.h"
#include "TestSupport.h"
#include "VoroException.h"

namespace {

using namespace std::chrono_literals;
using link_test::IoThread;
using link_test::Outcomes;
using link_test::PeerProcess;
using VoroAPI::ServerConnection;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A link on its own I/O thread; the thread stops before the link goes.
struct Link {
  Outcomes outcomes;
  IoThread io;
  std::unique_ptr<ServerConnection> link = std::make_unique<ServerConnection>(io.ios());

  ~Link() {
    io.Stop();
    link.reset();
  }
  void Open(const std::string& host, int port) {
    io.Run([&] {
      link->SetAddress(host, port);
      link->OpenConnection(outcomes.Handler());
    });
  }
  bool OpenAndWait(const std::string& host, int port) {
    const size_t before = outcomes.Count();
    Open(host, port);
    auto o = outcomes.WaitFor(before + 1, 10s);
    return o.size() == before + 1 && !o.back().ec && !o.back().bTimedOut;
  }
  void Send(DavAde::NetMessage& msg) {
    io.Run([&] { link->SendNetMsg(&msg); });
  }
};

std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> args) {
  args.insert(args.begin(), {link_test::kPython, link_test::PeerScript()});
  return std::make_unique<PeerProcess>(args);
}

// The message of a "FRAME <time> <hex>" line of the peer.
struct PeerFrame {
  double at = 0;
  std::string bytes;  // length byte included
};
PeerFrame ParseFrame(const std::string& line) {
  PeerFrame f;
  const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  f.at = std::stod(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string hex = line.substr(sp2 + 1);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) f.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return f;
}

std::string FrameOf(DavAde::NetMessage&& msg) {
  std::string out;
  msg.GetSendBuffer(true, out);
  return out;
}

TEST(ServerLinkTest, HeartbeatsLeaveEveryFourSecondsWithTheSenderId) {
  auto peer = StartPeer({"record"});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  Link l;
  l.io.Run([&] { l.link->SetNetMsgID(77); });
  ASSERT_TRUE(l.OpenAndWait("127.0.0.1", port));
  std::vector<PeerFrame> beats;
  for (int i = 0; i < 3; ++i) {
    auto line = peer->WaitLine("FRAME ", 7s);
    ASSERT_TRUE(line) << "heartbeat " << i;
    beats.push_back(ParseFrame(*line));
  }
  const DavAde::NetMessageType heartbeatType = DavAde::HeartbeatNetMessage().GetNetMsgType();
  for (const auto& b : beats) {
    DavAde::NetMessage msg(b.bytes.data() + 1, static_cast<int>(b.bytes.size()) - 1);
    uint32_t sender = 0;
    msg.GetSenderID(sender);
    EXPECT_EQ(sender, 77u);
    EXPECT_EQ(msg.GetNetMsgType(), heartbeatType);
  }
  for (size_t i = 1; i < beats.size(); ++i) {
    const double gap = beats[i].at - beats[i - 1].at;
    EXPECT_GT(gap, 3.7) << "gap " << i;
    EXPECT_LT(gap, 6.0) << "gap " << i;
  }
}

TEST(ServerLinkTest, IdleAfterTenSecondsWithoutAReceivedMessage) {
  const std::string greeting = FrameOf(DavAde::StatusKeyPostNetMessage("k", "v"));
  auto peer = StartPeer({"record", "--send", voro_test::Hex(greeting)});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  std::atomic<time_t> now{1000};
  Link l;
  l.io.Run([&] { l.link->SetClock([&] { return now.load(); }); });
  ASSERT_TRUE(l.OpenAndWait("127.0.0.1", port));

  now = 1009;
  EXPECT_TRUE(l.io.Run([&] { return l.link->CheckHeartbeat(); }));
  // A received message counts as activity; our own heartbeats do not.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!l.io.Run([&] { return l.link->HasData(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the peer's message never arrived";
    std::this_thread::sleep_for(5ms);
  }
  DavAde::NetMessage msg;
  ASSERT_TRUE(l.io.Run([&] { return l.link->RecvNetMsg(msg); }));
  EXPECT_EQ(DavAde::StatusKeyPostNetMessage(msg.Data(), msg.Length()).GetKey(), "k");

  now = 1018;
  EXPECT_TRUE(l.io.Run([&] { return l.link->CheckHeartbeat(); }));
  now = 1019;
  EXPECT_THROW(l.io.Run([&] { return l.link->CheckHeartbeat(); }), VoroAPI::VoroIdleTimeoutException);
}

TEST(ServerLinkTest, PeerResetReachesTheLossHookAtTheFirstWrite) {
  auto peer = StartPeer({"reset"});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  Link l;
  std::promise<boost::system::error_code> lost;
  l.io.Run([&] { l.link->set_loss_handler([&](const boost::system::error_code& ec) { lost.set_value(ec); }); });
  ASSERT_TRUE(l.OpenAndWait("127.0.0.1", port));
  ASSERT_TRUE(peer->WriteLine("go"));
  ASSERT_TRUE(peer->WaitLine("RESET", 5s));

  DavAde::StatusKeyPostNetMessage msg("k", "v");
  l.Send(msg);
  auto f = lost.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The link is closed at once: senders and readers are told so.
  EXPECT_THROW(l.Send(msg), VoroAPI::VoroNoConnectionException);
  EXPECT_FALSE(l.io.Run([&] { return l.link->IsConnected(); }));
  DavAde::NetMessage in;
  EXPECT_THROW(l.io.Run([&] { return l.link->RecvNetMsg(in); }), VoroAPI::VoroBrokenConnectionException);
}

TEST(ServerLinkTest, SendsFromSeveralThreadsArriveWholeAndInOrder) {
  auto peer = StartPeer({"record"});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  Link l;
  ASSERT_TRUE(l.OpenAndWait("127.0.0.1", port));
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        DavAde::StatusKeyPostNetMessage msg("t" + std::to_string(t), std::to_string(i));
        l.link->SendNetMsg(&msg);
      }
    });
  }
  for (auto& s : senders) s.join();
  std::map<std::string, int> next;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto line = peer->WaitLine("FRAME ", 5s);
    ASSERT_TRUE(line) << "after " << n << " messages";
    const PeerFrame f = ParseFrame(*line);
    DavAde::StatusKeyPostNetMessage msg(f.bytes.data() + 1, static_cast<int>(f.bytes.size()) - 1);
    EXPECT_EQ(msg.GetValue(), std::to_string(next[msg.GetKey()]++)) << msg.GetKey();
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
}

TEST(ServerLinkTest, AsyncOnlyModeFramesWhatTheReadsHandIn) {
  const std::string two = FrameOf(DavAde::StatusKeyPostNetMessage("a", "1")) +
                          FrameOf(DavAde::StatusKeyPostNetMessage("b", "2"));
  auto peer = StartPeer({"record", "--send", voro_test::Hex(two)});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  Link l;
  l.io.Run([&] { l.link->UseSocketAsyncOnly(true); });
  ASSERT_TRUE(l.OpenAndWait("127.0.0.1", port));

  std::promise<std::vector<std::string>> got;
  std::vector<std::string> keys;
  std::function<void(const boost::system::error_code&, size_t)> onRead;
  onRead = [&](const boost::system::error_code& ec, size_t n) {
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(l.link->AddAsyncDataToBuffer(n));
    // As the connection's inbox reads: while the link says it has data. The
    // peer wrote both frames at once and nothing after them, so a frame the
    // link kept quiet about would wait here for bytes that never come.
    DavAde::NetMessage msg;
    while (l.link->HasData()) {
      if (l.link->RecvNetMsg(msg)) keys.push_back(DavAde::StatusKeyPostNetMessage(msg.Data(), msg.Length()).GetKey());
    }
    if (keys.size() >= 2) {
      got.set_value(keys);
    } else {
      l.link->StartAsyncReadSignal(onRead);
    }
  };
  // Unread bytes on the socket are not "data" in this mode.
  ASSERT_TRUE(peer->WaitLine("SENT", 5s));
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < deadline) EXPECT_FALSE(l.io.Run([&] { return l.link->HasData(); }));
  ASSERT_TRUE(l.io.Run([&] { return l.link->StartAsyncReadSignal(onRead); }));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"a", "b"}));
}

TEST(ServerLinkTest, MisuseGetsAClearError) {
  auto peer = StartPeer({"record"});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  Link l;
  DavAde::HeartbeatNetMessage hb;
  EXPECT_THROW(l.Send(hb), VoroAPI::VoroNoConnectionException);
  EXPECT_THROW(l.io.Run([&] {
    l.link->SetAddress("127.0.0.1", port);
    l.link->OpenConnection(l.outcomes.Handler());
    l.link->OpenConnection(l.outcomes.Handler());
  }),
               VoroAPI::VoroConnectPendingException);
  ASSERT_EQ(l.outcomes.WaitFor(1, 5s).size(), 1u);
  EXPECT_THROW(l.Open("127.0.0.1", port), VoroAPI::VoroAlreadyConnectedException);
  l.io.Run([&] { l.link->CloseConnection(); });
  EXPECT_FALSE(l.io.Run([&] { return l.link->CheckHeartbeat(); }));
  EXPECT_EQ(l.io.Run([&] { return l.link->GetSocketHandle(); }), -1);
}

TEST(ServerLinkTest, RefusedConnectAndBindFailuresReachTheHandler) {
  struct Case {
    const char* name;
    std::string bind;
    bool bRefusedPort;
    bool bSuccess;
  };
  const uint16_t freePort = voro_test::FreeLoopbackPort();
  asio::io_context acceptorIos;
  tcp::acceptor acceptor(acceptorIos, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int openPort = acceptor.local_endpoint().port();
  const Case cases[] = {
      {"nobody listens", "", true, false},
      {"bound to loopback", "127.0.0.1", false, true},
      {"bound to text that is no address", "not an address", false, true},
      {"IPv6 bind on the IPv4 socket", "::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.io.Run([&] { l.link->SetBindAddress(c.bind); });
    l.Open("127.0.0.1", c.bRefusedPort ? freePort : openPort);
    auto o = l.outcomes.WaitFor(1, 5s);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_FALSE(o[0].bTimedOut);
    EXPECT_EQ(!o[0].ec, c.bSuccess) << o[0].ec.message();
  }
}

TEST(ServerLinkTest, ExactlyOneOutcomeWhenTheTimeOutRacesTheConnect) {
  IoThread acceptorThread;
  tcp::acceptor acceptor(acceptorThread.ios(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::function<void()> acceptNext = [&] {
    acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket) {
      if (!ec) acceptNext();
    });
  };
  acceptorThread.Run([&] { acceptNext(); });
  const int port = acceptor.local_endpoint().port();

  Link l;
  constexpr int kAttempts = 150;
  int nTimedOut = 0;
  for (int i = 0; i < kAttempts; ++i) {
    l.io.Run([&] { l.link->SetAttemptTimeouts(boost::posix_time::microseconds(i % 40), boost::posix_time::seconds(6)); });
    l.Open("127.0.0.1", port);
    auto o = l.outcomes.WaitFor(i + 1, 5s);
    ASSERT_EQ(o.size(), static_cast<size_t>(i + 1));
    if (o.back().bTimedOut) ++nTimedOut;
    l.io.Run([&] { l.link->CloseConnection(); });
  }
  for (int i = 0; i < 3; ++i) l.io.Run([] {});
  EXPECT_EQ(l.outcomes.Count(), static_cast<size_t>(kAttempts));
  RecordProperty("timed_out", nTimedOut);
  acceptorThread.Run([&] { acceptor.close(); });
}

TEST(ServerLinkTest, AThrowingHandlerDoesNotStopTheIoThread) {
  auto peer = StartPeer({"record"});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  Link l;
  std::atomic<int> calls{0};
  l.io.Run([&] {
    l.link->SetAddress("127.0.0.1", port);
    l.link->OpenConnection([&](const boost::system::error_code&, bool) {
      ++calls;
      throw std::runtime_error("application bug");
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) l.io.Run([] {});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(l.io.Run([&] { return l.link->IsConnected(); }));
  DavAde::StatusKeyPostNetMessage msg("still", "running");
  l.Send(msg);
  EXPECT_TRUE(peer->WaitLine("FRAME ", 5s));
}

TEST(ServerLinkTest, DestroyingALinkMidWayLeavesNothingRunning) {
  auto peer = StartPeer({"record"});
  const int port = peer->WaitPort();
  ASSERT_GT(port, 0);
  {
    Link l;
    l.io.Run([&] { l.link->SetNetMsgID(5); });
    ASSERT_TRUE(l.OpenAndWait("127.0.0.1", port));
    ASSERT_TRUE(peer->WaitLine("FRAME ", 5s));
    // Destroyed connected, without CloseConnection, heartbeat thread running.
  }
  EXPECT_TRUE(peer->WaitLine("EOF", 5s));
  {
    // On its own I/O context, destroyed while the connect is under way.
    ServerConnection own;
    Outcomes outcomes;
    own.SetAddress("127.0.0.1", port);
    own.OpenConnection(outcomes.Handler());
    own.GetBoostIOService().run_one_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

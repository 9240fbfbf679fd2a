// The id a session object stamps on what it sends the connection server.
// A fresh log-in (after the application closes and opens again, or after the
// server refuses to continue the last session) sends nothing that names the
// last session's id, since the server drops a logged-in client whose
// messages name another; a continued session keeps its id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChallengeNetMessage.h"
#include "LoopbackPeers.h"
#include "NetMessageType.h"
#include "ResponseNetMessage.h"
#include "VoroConnection.h"

namespace connection_test {
namespace {

using namespace std::chrono_literals;
using DavAde::NetMessageType;
using DavAde::ReturnCode;
using VoroAPI::VoroConnection;

struct Frame {
  long type = 0;
  uint32_t sender = 0;
};

// A connection server driven from the test's own thread: accepts one link at
// a time, sends its challenge and hands back the frames the client sent.
class ScriptedServer {
 public:
  ScriptedServer() {
    _fd = ListenOnLoopback(&_port, 4);
  }
  ~ScriptedServer() {
    Drop();
    if (_fd >= 0) close(_fd);
  }
  uint16_t port() const { return _port; }
  bool linked() const { return _peer >= 0; }

  // One step: takes a waiting connection (and challenges it) and reads what
  // has arrived on the current one.
  void Poll() {
    if (_peer < 0) {
      _peer = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (_peer >= 0) {
        _in.clear();
        frames.clear();
        DavAde::ChallengeNetMessage challenge(4242);
        Send(challenge);
      }
      return;
    }
    char buf[4096];
    const ssize_t n = recv(_peer, buf, sizeof buf, 0);
    if (n > 0) _in.append(buf, static_cast<size_t>(n));
    while (!_in.empty() && static_cast<uint8_t>(_in[0]) != 0) {
      const size_t len = 2 * static_cast<uint8_t>(_in[0]) - 1;
      if (_in.size() < 1 + len) break;
      DavAde::NetMessage msg(_in.data() + 1, static_cast<int>(len));
      _in.erase(0, 1 + len);
      Frame f;
      f.type = msg.GetNetMsgType().lValue;
      msg.GetSenderID(f.sender);
      frames.push_back(f);
    }
  }
  void Send(DavAde::NetMessage& msg) {
    std::string frame;
    msg.GetSendBuffer(true, frame);
    (void)send(_peer, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  bool Saw(long type) const {
    for (const auto& f : frames) {
      if (f.type == type) return true;
    }
    return false;
  }
  void Drop() {
    if (_peer >= 0) close(_peer);
    _peer = -1;
  }

  std::vector<Frame> frames;  // of the current link

 private:
  int _fd = -1;
  uint16_t _port = 0;
  int _peer = -1;
  std::string _in;
};

TEST(ConnectionSessionId, AFreshLogInNeverNamesTheLastSessionsIdAndAContinuedOneKeepsIt) {
  Silent quiet;
  VoroAPI::SetVoroAPILogPrinter(&quiet);
  voro_test::TempDir dir;
  ASSERT_TRUE(WriteServerPublicKey(dir));
  ScriptedServer server;
  ASSERT_NE(server.port(), 0);
  VoroConnection conn(dir.path() + "/");
  PointAtLoopback(conn, server.port());
  auto& ios = conn.GetBoostIOService();
  auto runUntil = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (ios.stopped()) ios.restart();
      ios.run_for(2ms);
      server.Poll();
    }
    return done();
  };
  auto grant = [&](uint32_t id) {
    ASSERT_TRUE(runUntil([&] { return server.Saw(NetMessageType::lLOGIN); }));
    DavAde::ResponseNetMessage ok(id, ReturnCode(ReturnCode::lOK));
    server.Send(ok);
    ASSERT_TRUE(runUntil([&] { return server.Saw(NetMessageType::lTICK_REQ); }));
    EXPECT_EQ(conn.GetCurrentID(), id);
  };
  // What the client sent on this link up to its ticket request: the
  // heartbeat thread starts with the link, so a stale id shows by then.
  auto sendersBeforeTicket = [&] {
    std::vector<uint32_t> out;
    for (const auto& f : server.frames) {
      if (f.type == NetMessageType::lTICK_REQ) break;
      out.push_back(f.sender);
    }
    return out;
  };
  const uint32_t kFirst = 5151, kSecond = 6262, kThird = 7373;

  conn.Open(false);
  grant(kFirst);

  // The application closes and opens again: a new session.
  conn.Close();
  server.Drop();
  conn.Open(false);
  ASSERT_TRUE(runUntil([&] { return server.linked(); }));
  grant(kSecond);
  for (uint32_t sender : sendersBeforeTicket()) EXPECT_NE(sender, kFirst);

  // The link drops: the client asks to continue, as the session it had.
  server.Drop();
  ASSERT_TRUE(runUntil([&] { return server.linked() && server.Saw(NetMessageType::lLOGIN); }));
  for (uint32_t sender : sendersBeforeTicket()) EXPECT_EQ(sender, kSecond);

  // The server will not continue it: the client starts afresh, and nothing
  // on the new link names the refused session.
  DavAde::ResponseNetMessage no(kSecond, ReturnCode(ReturnCode::lNO_CONTINUE));
  server.Send(no);
  ASSERT_TRUE(runUntil([&] { return conn.GetCSState() != VoroConnection::vcs_LOGIN_RESP_WAIT; }));
  server.Drop();
  ASSERT_TRUE(runUntil([&] { return server.linked(); }));
  grant(kThird);
  for (uint32_t sender : sendersBeforeTicket()) EXPECT_NE(sender, kSecond);
  for (const auto& f : server.frames) {
    if (f.type == NetMessageType::lTICK_REQ) {
      EXPECT_EQ(f.sender, kThird);
    }
  }
  conn.Close();
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
}

}  // namespace
}  // namespace connection_test

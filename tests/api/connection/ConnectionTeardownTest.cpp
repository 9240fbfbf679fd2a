// Destroying a session object at any point of its log-in: nothing leaks (the
// sanitizers' builds check that) and no thread of it stays behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChallengeNetMessage.h"
#include "LoopbackPeers.h"
#include "RelayFront.h"
#include "VoroConnection.h"

namespace connection_test {
namespace {

using namespace std::chrono_literals;
using VoroAPI::VoroConnection;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A connection server that accepts, sends a challenge when asked to, and
// never answers a log-in.
class SilentServer {
 public:
  explicit SilentServer(bool bChallenge) : _bChallenge(bChallenge) {
    _fd = ListenOnLoopback(&_port, 16);
    _thread = std::thread([this] { Run(); });
  }
  ~SilentServer() {
    _bStop = true;
    _thread.join();
    for (int fd : _peers) close(fd);
    close(_fd);
  }
  uint16_t port() const { return _port; }
  int bytesIn() const { return _nIn; }

 private:
  void Run() {
    while (!_bStop) {
      std::vector<pollfd> fds{{_fd, POLLIN, 0}};
      for (int fd : _peers) fds.push_back({fd, POLLIN, 0});
      (void)poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          _peers.push_back(fd);
          if (_bChallenge) {
            DavAde::ChallengeNetMessage challenge(4242);
            std::string frame;
            challenge.GetSendBuffer(true, frame);
            (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        char buf[1024];
        if (fds[i].revents & POLLIN) {
          const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
          if (n > 0) _nIn += static_cast<int>(n);
        }
      }
    }
  }

  bool _bChallenge;
  int _fd = -1;
  uint16_t _port = 0;
  std::vector<int> _peers;
  std::atomic<bool> _bStop{false};
  std::atomic<int> _nIn{0};
  std::thread _thread;
};

TEST(ConnectionTeardown, DestroyedMidLogInLeavesNoThreadBehind) {
  Silent quiet;
  VoroAPI::SetVoroAPILogPrinter(&quiet);
  voro_test::TempDir dir;
  ASSERT_TRUE(WriteServerPublicKey(dir));
  SilentServer challenging(true), mute(false);
  const uint16_t deadPort = FreeTcpPort("127.0.0.1");
  struct Case {
    const char* name;
    uint16_t port;
    VoroConnection::voro_cs_state reached;  // destroyed once the machine is here
    bool bOwnContext;
  };
  const Case cases[] = {
      {"connect pending", mute.port(), VoroConnection::vcs_CONNECT_PENDING, true},
      {"waiting for the challenge", mute.port(), VoroConnection::vcs_CHALL_WAIT, true},
      {"log-in sent", challenging.port(), VoroConnection::vcs_LOGIN_RESP_WAIT, true},
      {"log-in sent, application's context", challenging.port(), VoroConnection::vcs_LOGIN_RESP_WAIT, false},
      {"connect refused", deadPort, VoroConnection::vcs_START, true},
  };
  const int nBefore = ThreadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      boost::asio::io_context appIos;
      auto conn = c.bOwnContext ? std::make_unique<VoroConnection>(dir.path() + "/")
                                : std::make_unique<VoroConnection>(appIos, dir.path() + "/");
      PointAtLoopback(*conn, c.port);
      conn->Open(false);
      auto& ios = conn->GetBoostIOService();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (conn->GetCSState() != c.reached && std::chrono::steady_clock::now() < deadline) {
        if (ios.stopped()) ios.restart();
        ios.run_for(5ms);
      }
      EXPECT_EQ(conn->GetCSState(), c.reached);
      conn.reset();
      // What the application's context still holds runs after the object is gone.
      appIos.restart();
      appIos.run_for(50ms);
    }
  }
  EXPECT_GT(challenging.bytesIn(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ThreadCount() > nBefore && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadCount(), nBefore);
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
}

}  // namespace
}  // namespace connection_test

// The socket, epoll and TLS helpers of the listeners, and an accept thread
// handing connections over and stopping when woken.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CastellanGlobals.h"
#include "ChallengeNetMessage.h"
#include "CastellanSettings.h"
#include "EpollSet.h"
#include "Listener.h"
#include "ServerLog.h"
#include "SupervisedThread.h"
#include "TlsSetup.h"

namespace {

// ep_fd for one test, closed afterwards.
class EpollFixture : public testing::Test {
 protected:
  void SetUp() override {
    ep_fd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep_fd, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, _pair), 0);
  }
  void TearDown() override {
    close(_pair[0]);
    close(_pair[1]);
    close(ep_fd);
    ep_fd = -1;
  }
  // The events the fd is registered for, read back from a wait: the pair's
  // other end has written a byte, so the fd is both readable and writable.
  uint32_t ReadyEvents() {
    epoll_event ev{};
    const int n = epoll_wait(ep_fd, &ev, 1, 0);
    return n == 1 ? ev.events : 0;
  }
  int _pair[2] = {-1, -1};
};

TEST_F(EpollFixture, RegistrationsKeepTheFirstKindAndRemovalReportsAMissingOne) {
  ASSERT_EQ(write(_pair[1], "x", 1), 1);
  const int fd = _pair[0];
  testing::internal::CaptureStderr();
  EXPECT_TRUE(addToEpollForWrite(fd));
  EXPECT_TRUE(addToEpollForRead(fd));  // already registered: stays write-only
  EXPECT_EQ(ReadyEvents(), static_cast<uint32_t>(EPOLLOUT));
  EXPECT_TRUE(removeFromEpoll(fd));
  EXPECT_EQ(ReadyEvents(), 0u);
  EXPECT_FALSE(removeFromEpoll(fd));  // not registered: false, quietly
  EXPECT_TRUE(addToEpollForRead(fd));
  EXPECT_EQ(ReadyEvents() & (EPOLLIN | EPOLLOUT), static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A descriptor that is not open is a real failure, printed with its prefix.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(addToEpollForRead(-5));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("epoll_ctl add read"), std::string::npos);
}

TEST(TlsSetup, ErrorCodesHaveTheirNames) {
  struct Case {
    int code;
    const char* text;
  };
  const Case kCases[] = {
      {0, "SSL_ERROR_NONE"},
      {1, "SSL_ERROR_SSL"},
      {2, "SSL_ERROR_WANT_READ"},
      {3, "SSL_ERROR_WANT_WRITE"},
      {4, "SSL_ERROR_WANT_X509_LOOKUP"},
      {6, "SSL_ERROR_ZERO_RETURN"},
      {7, "SSL_ERROR_WANT_CONNECT"},
      {8, "SSL_ERROR_WANT_ACCEPT"},
      {9, "SSL_ERROR_WANT_ASYNC"},
      {10, "SSL_ERROR_WANT_ASYNC_JOB"},
      {11, "SSL_ERROR_WANT_CLIENT_HELLO_CB"},
      {12, "Unknown ssl error"},
      {-1, "Unknown ssl error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sslErrorToString(c.code), c.text);
  }
  errno = ECONNRESET;
  EXPECT_EQ(sslErrorToString(5), std::string("SSL_ERROR_SYSCALL: ") + std::strerror(ECONNRESET));
}

int FlagsOf(int fd) { return fcntl(fd, F_GETFL); }

bool NoDelayOf(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v != 0;
}

// What a client finds on its new connection before it sends anything.
std::string ReadWhatIsThere(int fd) {
  std::string got;
  char buf[256];
  for (int i = 0; i < 200; ++i) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n <= 0 && !got.empty()) break;
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

// Without the flag (TLS listener, standby) the main loop challenges; with it
// the accept thread has sent each connection its own challenge already.
class ListenerChallenge : public testing::TestWithParam<bool> {};

TEST_P(ListenerChallenge, AcceptThreadHandsOverNonBlockingSocketsAndStopsWhenWoken) {
  const bool bChallenge = GetParam();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(setupLogging(true, ""));
  sBindAddr = "127.0.0.1";
  const ListenerOpenResult listener = OpenListener(ListenerKind::kPlain, 0);
  ASSERT_EQ(listener.exitValue, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(NoDelayOf(listener.fd));

  plain_ata.inbound_sock = listener.fd;
  plain_ata.sDescription = "Plain";
  plain_ata.requestClose = false;
  plain_ata.bChallengeOnAccept = bChallenge;
  ASSERT_EQ(sem_init(&plain_ata.vAcceptedClientsLock, 0, 1), 0);
  SupervisedThread thread;
  ASSERT_TRUE(thread.Start("accept_thread Plain", [] { accept_thread(&plain_ata); }));

  int clients[3];
  for (int& c : clients) {
    c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  std::vector<accepted_client_params> taken;
  for (int i = 0; i < 500 && taken.size() < 3; ++i) {
    sem_wait(&plain_ata.vAcceptedClientsLock);
    taken.insert(taken.end(), plain_ata.vAcceptedClients.begin(), plain_ata.vAcceptedClients.end());
    plain_ata.vAcceptedClients.clear();
    sem_post(&plain_ata.vAcceptedClientsLock);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(taken.size(), 3u);
  for (size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FlagsOf(taken[i].fd) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_TRUE(NoDelayOf(taken[i].fd));
    // The peer address is the client's own local address.
    sockaddr_in local{};
    socklen_t l = sizeof local;
    getsockname(clients[i], reinterpret_cast<sockaddr*>(&local), &l);
    EXPECT_EQ(taken[i].si.sin_port, local.sin_port);
    if (bChallenge) {
      EXPECT_GT(taken[i].challenge, 0);
      std::string frame;
      DavAde::ChallengeNetMessage(taken[i].challenge).GetSendBuffer(true, frame);
      EXPECT_EQ(ReadWhatIsThere(clients[i]), frame);
      if (i > 0) {
        EXPECT_NE(taken[i].challenge, taken[i - 1].challenge);
      }
    } else {
      EXPECT_EQ(taken[i].challenge, 0);
      char c;
      EXPECT_EQ(recv(clients[i], &c, 1, MSG_DONTWAIT), -1);
    }
    close(taken[i].fd);
    close(clients[i]);
  }

  // The thread waits in poll; the close request alone would not reach it.
  plain_ata.requestClose = true;
  WakeAcceptThreads();
  EXPECT_TRUE(thread.JoinUntil(SupervisedThread::Clock::now() + std::chrono::seconds(10)));
  close(listener.fd);
  sem_destroy(&plain_ata.vAcceptedClientsLock);
  closeLog();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Using system default interface\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Accept thread Plain closing\n"), std::string::npos) << log;
  sBindAddr.clear();
  plain_ata.bChallengeOnAccept = false;
}

INSTANTIATE_TEST_SUITE_P(Listener, ListenerChallenge, testing::Bool());

TEST(SupervisedThread, JoinWaitsForTheBodyOnlyUntilTheDeadline) {
  std::atomic<bool> release{false};
  SupervisedThread thread;
  ASSERT_TRUE(thread.Start("test body", [&release] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_FALSE(thread.JoinUntil(SupervisedThread::Clock::now()));
  EXPECT_TRUE(thread.Running());
  release = true;
  EXPECT_TRUE(thread.JoinUntil(SupervisedThread::Clock::now() + std::chrono::seconds(30)));
  EXPECT_FALSE(thread.Running());
}

}  // namespace

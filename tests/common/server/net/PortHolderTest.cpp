#include "PortHolder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

uint32_t Ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return a.s_addr;
}

// A TCP listener on address:port (port 0: any), or -1.
int Listen(uint32_t address, uint16_t port, uint16_t* bound = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(a.sin_port);
  return fd;
}

// A child process that listens on address:port until killed.
class ListeningChild {
 public:
  ListeningChild(uint32_t address, uint16_t port) {
    int ready[2];
    if (pipe(ready) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      close(ready[0]);
      const char ok = Listen(address, port) >= 0 ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = '0';
    _bListening = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~ListeningChild() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  bool listening() const { return _bListening; }
  std::string pidText() const { return "(pid " + std::to_string(_pid) + ")"; }

 private:
  pid_t _pid = -1;
  bool _bListening = false;
};

// Each query names the process bound where the query's bind would go: the
// same address or a wildcard, never a listener on another address that shares
// only the port number.
TEST(PortHolder, NamesTheProcessBoundAtTheAddressNotOneOnAnotherAddress) {
  uint16_t port = 0;
  const int mine = Listen(Ip("127.0.0.2"), 0, &port);
  ASSERT_GE(mine, 0);
  ListeningChild other(Ip("127.0.0.3"), port);
  ASSERT_TRUE(other.listening());
  const std::string self = "(pid " + std::to_string(getpid()) + ")";

  EXPECT_NE(DescribePortHolder(Ip("127.0.0.2"), port, PortKind::kTcp).find(self), std::string::npos);
  EXPECT_NE(DescribePortHolder(Ip("127.0.0.3"), port, PortKind::kTcp).find(other.pidText()), std::string::npos);
  EXPECT_EQ(DescribePortHolder(Ip("127.0.0.4"), port, PortKind::kTcp), "");
  EXPECT_NE(DescribePortHolder(0, port, PortKind::kTcp), "") << "a wildcard bind meets every address";
  EXPECT_EQ(PortHolderPhrase(Ip("127.0.0.4"), port, PortKind::kTcp), " by another program");
  close(mine);

  uint16_t wildPort = 0;
  const int probe = Listen(0, 0, &wildPort);
  ASSERT_GE(probe, 0);
  close(probe);
  ListeningChild wildcard(0, wildPort);
  ASSERT_TRUE(wildcard.listening());
  EXPECT_NE(DescribePortHolder(Ip("127.0.0.5"), wildPort, PortKind::kTcp).find(wildcard.pidText()),
            std::string::npos);
}

}  // namespace

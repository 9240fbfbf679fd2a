// Connections that never log in are dropped at the log-in time-out (more than
// 30 s of silence), whether they stall before, during or after the TLS
// handshake. The server's loop clock runs five times as fast, so the time-out
// comes after some 6 s; the handshake that must finish first has that long.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "CastellanHarness.h"

namespace castellan_test {
namespace {

// How the server sees this end of the connection: "address(port)".
std::string LocalEnd(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return std::string(text) + "(" + std::to_string(ntohs(sa.sin_port)) + ")";
}

struct SilentCase {
  const char* name;
  bool bTlsPort;
  bool bFinishHandshake;  // through openssl s_client, which then sends nothing
  const char* dropLine;   // a prefix; the plain and post-handshake lines name the peer
};

TEST(CastellanTimeout, SilentConnectionsAreDroppedAtTheLogInTimeOut) {
  RunningServer s;
  std::string err;
  ASSERT_TRUE(s.Start("timeout_silent", true, "[Group]\nskip_standby = 1\n[General]\nloop_clock_rate = 5\n", &err))
      << err;
  const SilentCase kCases[] = {
      {"plain, nothing sent", false, false, "timed out - no login packet received\n"},
      {"TLS port, no ClientHello", true, false, "SSL handshake timed out on socket "},
      {"TLS done, no log-in", true, true, "timed out - no login packet received\n"},
  };
  struct Open {
    int fd = -1;
    std::unique_ptr<ChildProcess> tlsClient;
  };
  std::vector<Open> open;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open o;
    if (c.bFinishHandshake) {
      o.tlsClient = std::make_unique<ChildProcess>("exec openssl s_client -quiet -connect " + s.ep.address + ":" +
                                                   std::to_string(s.ep.tlsPort));
    } else {
      o.fd = ConnectTcp(s.ep.address, c.bTlsPort ? s.ep.tlsPort : s.ep.plainPort);
      ASSERT_GE(o.fd, 0);
    }
    open.push_back(std::move(o));
  }
  ASSERT_TRUE(s.process.WaitForOutput("Completed SSL handshake on socket ", 20)) << s.process.Output();

  // Each stream ends from the server's side; nothing before it but the challenge.
  for (size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    if (open[i].fd >= 0) {
      const std::string end = LocalEnd(open[i].fd);
      ReadOutcome r = ReadBytes(open[i].fd, 1 << 20, 90);
      EXPECT_TRUE(r.bClosed);
      if (!kCases[i].bTlsPort) {
        EXPECT_TRUE(s.process.WaitForOutput("client " + end + " " + kCases[i].dropLine, 10))
            << s.process.Output();
      }
      close(open[i].fd);
    } else {
      // s_client ends when the server closes the connection.
      EXPECT_NE(open[i].tlsClient->WaitExit(90), -1);
    }
  }
  // The log thread may write a drop's line only after its socket has gone.
  EXPECT_TRUE(s.process.WaitForOutput("SSL handshake timed out on socket ", 10));
  EXPECT_TRUE(s.process.WaitForOutput("timed out - no login packet received\n", 10, 2));
  const std::string out = s.process.Output();
  EXPECT_EQ(CountOf(out, "SSL handshake timed out on socket "), 1) << out;
  EXPECT_EQ(CountOf(out, "timed out - no login packet received\n"), 2) << out;
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace castellan_test

// Shutting castellan down by signal: the exit value, the lines of every
// thread's end, and a server held in its bind retry.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CastellanHarness.h"

namespace castellan_test {
namespace {

struct StopCase {
  const char* name;
  int signal;
  bool bWithTls;
  int workers;
};

TEST(CastellanShutdown, SignalStopsEveryThreadInOrderAndExitsWithZero) {
  const StopCase kCases[] = {
      {"SIGTERM, TLS, three workers", SIGTERM, true, 3},
      {"SIGINT, plain only, one worker", SIGINT, false, 1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunningServer s;
    std::string err;
    ASSERT_TRUE(s.Start("shutdown_" + std::to_string(n++), c.bWithTls,
                        "[Group]\nskip_standby = 1\n[General]\nmessage_worker_threads = " +
                            std::to_string(c.workers) + "\n",
                        &err))
        << err;
    // A connected client does not hold the shut-down up.
    const int fd = ConnectTcp(s.ep.address, s.ep.plainPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(s.process.WaitForOutput("New client request received", 10));
    s.process.Signal(c.signal);
    EXPECT_EQ(s.process.WaitExit(30), 0);
    close(fd);
    const std::string out = s.process.Output();
    const std::vector<std::string> inOrder = {
        "Stopping heartbeat thread\n",
        "All local threads closed, moving to DBLog\n",
        "DB Log shutdown complete\n",
        "Cleaning up main method\n",
        "signal handler thread joined\n",
    };
    size_t at = 0;
    for (const auto& line : inOrder) {
      const size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(CountOf(out, "Heartbeat thread closing\n"), 1) << out;
    EXPECT_EQ(CountOf(out, "Accept thread Plain closing\n"), 1) << out;
    EXPECT_EQ(CountOf(out, "Accept thread SSL closing\n"), c.bWithTls ? 1 : 0) << out;
    EXPECT_EQ(CountOf(out, "Waiting for join on message answer thread\n"), c.workers) << out;
    for (int w = 0; w < c.workers; ++w) {
      EXPECT_EQ(CountOf(out, "Message answer worker thread " + std::to_string(w) + " closing\n"), 1) << out;
    }
    EXPECT_EQ(CountOf(out, "did not close before timeout"), 0) << out;
    EXPECT_EQ(CountOf(out, "FATAL"), 0) << out;
  }
}

// Holds a listening socket on address:port for as long as it lives.
class PortHolder {
 public:
  PortHolder(const std::string& address, uint16_t port) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    _bOk = bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(_fd, 1) == 0;
  }
  ~PortHolder() { Release(); }
  bool ok() const { return _bOk; }
  void Release() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
  }

 private:
  int _fd = -1;
  bool _bOk = false;
};

TEST(CastellanShutdown, BusyPortIsRetriedUntilFreeAndASignalEndsTheRetry) {
  for (bool bFreeIt : {true, false}) {
    SCOPED_TRACE(bFreeIt ? "port freed while retrying" : "signal while retrying");
    ServerDatabase db;
    std::string err;
    auto created = ServerDatabase::Create(bFreeIt ? "bind_retry_free" : "bind_retry_signal", &err);
    ASSERT_TRUE(created) << err;
    db = *created;
    ServerEndpoints ep;
    ep.address = UniqueLoopbackAddress();
    ep.plainPort = FreePortOn(ep.address);
    PortHolder holder(ep.address, ep.plainPort);
    ASSERT_TRUE(holder.ok());
    ServerFiles files;
    ASSERT_TRUE(files.WriteRsaKey());
    files.WriteConfig(ConfigText(db, ep, "[Group]\nskip_standby = 1\n"));
    CastellanProcess p;
    ASSERT_TRUE(p.Start(files.dir(), {"-d"}));
    ASSERT_TRUE(p.WaitForOutput("Error: Couldn't bind server. Address already in use\n", 30)) << p.Output();
    if (bFreeIt) {
      holder.Release();
      ASSERT_TRUE(p.WaitForOutput("Heartbeat thread created successfully\n", 30)) << p.Output();
      const int fd = ConnectTcp(ep.address, ep.plainPort);
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(30), 0) << p.Output();
    if (!bFreeIt) {
      EXPECT_EQ(CountOf(p.Output(), "Heartbeat thread created"), 0);
    }
  }
}

}  // namespace
}  // namespace castellan_test

// What a peer sees when it connects to castellan: the challenge on the plain
// port, a TLS handshake with openssl s_client and the challenge after it, and
// a server that runs out of descriptors without losing its footing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CastellanHarness.h"
#include "PgCluster.h"

namespace castellan_test {
namespace {

using voro_test::ShellQuote;

const std::string kServing = "[Group]\nskip_standby = 1\n";

// Reads one whole frame: the length byte first, then what it announces.
std::optional<Frame> ReadOneFrame(int fd, int seconds) {
  ReadOutcome head = ReadBytes(fd, 1, seconds);
  if (head.bytes.empty()) return std::nullopt;
  const size_t total = 2 * static_cast<size_t>(static_cast<uint8_t>(head.bytes[0]));
  ReadOutcome rest = ReadBytes(fd, total - head.bytes.size(), seconds);
  return ParseFrame(head.bytes + rest.bytes);
}

TEST(CastellanConnection, PlainClientIsChallengedUnderTheServersOwnId) {
  RunningServer s;
  std::string err;
  ASSERT_TRUE(s.Start("conn_plain", false, kServing, &err)) << err;
  const std::string ownId = s.db.Scalar("SELECT cid FROM connclients WHERE connflags & 16 > 0");
  ASSERT_FALSE(ownId.empty());

  std::set<long long> seen;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const int fd = ConnectTcp(s.ep.address, s.ep.plainPort);
    ASSERT_GE(fd, 0);
    auto frame = ReadOneFrame(fd, 10);
    close(fd);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 14);
    EXPECT_EQ(std::to_string(frame->senderId), ownId);
    EXPECT_EQ(frame->destId, 0u);
    auto number = ChallengeNumber(*frame);
    ASSERT_TRUE(number) << voro_test::Hex(frame->body);
    EXPECT_GE(*number, 1);
    EXPECT_LE(*number, 2147483647LL);
    seen.insert(*number);
  }
  // Drawn afresh for every connection.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(s.process.WaitForOutput("New client request received from ", 10, 3));
  EXPECT_EQ(s.Stop(), 0);
}

TEST(CastellanConnection, OwnSenderIdSurvivesARestart) {
  std::string err;
  std::string firstId;
  {
    RunningServer s;
    ASSERT_TRUE(s.Start("conn_own_id", false, kServing, &err)) << err;
    EXPECT_NE(s.process.Output().find("Randomized new ID "), std::string::npos);
    firstId = s.db.Scalar("SELECT cid FROM connclients WHERE connflags & 16 > 0");
    ASSERT_FALSE(firstId.empty());
    EXPECT_EQ(s.Stop(), 0);
  }
  // The same database again, with one session left behind by the last run.
  RunningServer s;
  s.db = *ServerDatabase::Create("conn_own_id_unused", &err);
  auto again = ServerDatabase{s.db};
  again.name = "conn_own_id";
  ASSERT_TRUE(again.Exec("INSERT INTO connclients (cid, organization, username) VALUES (4242, 'SampleCo', 'c1')"));
  s.db = again;
  s.ep.address = UniqueLoopbackAddress();
  s.ep.plainPort = FreePortOn(s.ep.address);
  ASSERT_TRUE(s.files.WriteRsaKey());
  s.files.WriteConfig(ConfigText(s.db, s.ep, kServing));
  ASSERT_TRUE(s.process.Start(s.files.dir(), {"-d"}));
  ASSERT_TRUE(s.process.WaitForOutput("Heartbeat thread created successfully\n", 60)) << s.process.Output();
  const std::string out = s.process.Output();
  EXPECT_NE(out.find("Picking up ID " + firstId + " for use as our sender\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Setting initial disconnect timestamps for 1 users to re-identify\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Randomized new ID"), std::string::npos) << out;
  EXPECT_EQ(s.db.Scalar("SELECT count(*) FROM connclients WHERE connflags & 16 > 0"), "1");

  const int fd = ConnectTcp(s.ep.address, s.ep.plainPort);
  ASSERT_GE(fd, 0);
  auto frame = ReadOneFrame(fd, 10);
  close(fd);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::to_string(frame->senderId), firstId);
  EXPECT_EQ(s.Stop(), 0);
}

struct TlsCase {
  const char* name;
  const char* clientOptions;
  bool bHandshakes;
};

TEST(CastellanConnection, TlsClientsHandshakeAtTls12OrNewerAndAreChallenged) {
  RunningServer s;
  std::string err;
  ASSERT_TRUE(s.Start("conn_tls", true, kServing, &err)) << err;
  const TlsCase kCases[] = {
      {"default client", "", true},
      {"TLS 1.2 only", "-tls1_2", true},
      {"TLS 1.3 only", "-tls1_3", true},
      {"TLS 1.1 is refused", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
  };
  int handshakes = 0;
  int failures = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess client("exec openssl s_client -quiet -connect " + s.ep.address + ":" + std::to_string(s.ep.tlsPort) +
                        " -CAfile " + ShellQuote(s.files.file("tls.pem")) + " -verify_return_error " +
                        c.clientOptions);
    if (c.bHandshakes) {
      ++handshakes;
      // s_client -quiet writes verification lines, then the server's bytes.
      ReadOutcome got = ReadBytes(client.stdoutFd(), 4096, 5);
      std::string bytes = got.bytes;
      for (int i = 0; i < 20 && bytes.find('\x0e') == std::string::npos; ++i) {
        bytes += ReadBytes(client.stdoutFd(), 4096, 1).bytes;
      }
      const size_t at = bytes.find('\x0e');
      ASSERT_NE(at, std::string::npos) << bytes;
      ASSERT_GE(at, 1u);
      auto frame = ParseFrame(bytes.substr(at - 1));
      ASSERT_TRUE(frame) << voro_test::Hex(bytes);
      EXPECT_TRUE(ChallengeNumber(*frame)) << voro_test::Hex(frame->body);
      EXPECT_TRUE(s.process.WaitForOutput("Completed SSL handshake on socket ", 10, handshakes));
    } else {
      ++failures;
      EXPECT_NE(client.WaitExit(20), 0);
      EXPECT_TRUE(s.process.WaitForOutput("SSL handshake failed on socket ", 10, failures)) << s.process.Output();
    }
  }
  EXPECT_TRUE(s.process.WaitForOutput("New SSL client request received from ", 10, 4));
  EXPECT_EQ(s.Stop(), 0);
}

// Idle TLS connections that never say a word, slowly (eight a second from
// one address, under what a per-second bound lets through) and fast (from
// a hundred addresses): each kind of their lines gets the bound's full
// lines in a window, then counts, so the log stays under a byte a
// connection (100 KB per 100,000) at any rate; a client that finishes its
// handshake is told in full.
TEST(CastellanConnection, SlowAndFastFloodsOfIdleTlsConnectionsKeepTheLogBounded) {
  RunningServer s;
  std::string err;
  ASSERT_TRUE(s.Start("conn_tls_flood", true, kServing, &err)) << err;
  // The full lines of one kind a window lets through.
  constexpr int kFullLinesPerWindow = 20;
  const std::string handshake = "echo | openssl s_client -connect " + s.ep.address + ":" + std::to_string(s.ep.tlsPort) +
                                " -CAfile " + ShellQuote(s.files.file("tls.pem")) + " >/dev/null 2>&1";
  struct Row {
    const char* name;
    int units;
    int perSecond;  // 0: as fast as it goes
    int addresses;
  } const kRows[] = {
      {"slowly, from one address", 40, 8, 1},
      {"fast, from a hundred addresses", 8000, 0, 100},
  };
  int completed = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const size_t before = s.process.Output().size();
    std::deque<int> open;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < row.units; ++i) {
      if (row.perSecond > 0) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1000LL * i / row.perSecond));
      }
      const std::string source = "127.0.105." + std::to_string(i % row.addresses + 1);
      const int fd = ConnectTcp(s.ep.address, s.ep.tlsPort, source);
      ASSERT_GE(fd, 0) << i;
      open.push_back(fd);
      // The server closes the oldest handshakes beyond its bounds; ours go
      // once many are open.
      if (open.size() > 400) {
        close(open.front());
        open.pop_front();
      }
    }
    // A client that finishes its handshake behind them: once it is told,
    // every connection before it has been taken.
    EXPECT_EQ(voro_test::RunCommand(handshake).exitCode, 0);
    EXPECT_TRUE(s.process.WaitForOutput("Completed SSL handshake on socket ", 30, ++completed));
    const std::string out = s.process.Output();
    const std::string grown = out.substr(before);
    std::printf("%s: %d lines, %zu bytes for %d idle connections\n", row.name, CountOf(grown, "\n"), grown.size(),
                row.units);
    EXPECT_LE(CountOf(grown, "New SSL client request received from 127.0.105."), kFullLinesPerWindow);
    EXPECT_LE(CountOf(grown, "Closing the oldest SSL handshake"), kFullLinesPerWindow);
    if (row.perSecond == 0) {
      EXPECT_LT(grown.size(), static_cast<size_t>(row.units)) << grown;
    }
    // The client that finished is there in full, its accept before it.
    const size_t completedAt = grown.rfind("Completed SSL handshake on socket ");
    ASSERT_NE(completedAt, std::string::npos);
    const std::string accepted = "New SSL client request received from ";
    const size_t acceptedAt = grown.rfind(accepted, completedAt);
    ASSERT_NE(acceptedAt, std::string::npos) << grown.substr(grown.size() > 4000 ? grown.size() - 4000 : 0);
    EXPECT_NE(grown.compare(acceptedAt + accepted.size(), 10, "127.0.105."), 0) << grown.substr(acceptedAt, 200);
    for (int fd : open) close(fd);
  }
  EXPECT_EQ(s.Stop(), 0);
}

TEST(CastellanConnection, RunningOutOfDescriptorsBacksOffAndRecovers) {
#if defined(VORO_TEST_ASAN)
  // The sanitizers' runtime opens pipes to check memory; without descriptors
  // its checks report objects that are fine as broken.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  RunningServer s;
  std::string err;
  // Enough for start-up, not for the connections below.
  ASSERT_TRUE(s.Start("conn_fd_limit", false, kServing, &err, 48)) << err;
  std::vector<int> clients;
  for (int i = 0; i < 60; ++i) {
    const int fd = ConnectTcp(s.ep.address, s.ep.plainPort);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(s.process.WaitForOutput("WARNING: accept call failed: Too many open files\n", 30)) << s.process.Output();
  // Freeing descriptors: the server reads the ends of stream and drops them.
  for (int fd : clients) close(fd);
  const int fresh = [&s] {
    for (int i = 0; i < 200; ++i) {
      const int fd = ConnectTcp(s.ep.address, s.ep.plainPort);
      if (fd < 0) return -1;
      auto frame = ReadOneFrame(fd, 1);
      if (frame && ChallengeNumber(*frame)) return fd;
      close(fd);
    }
    return -1;
  }();
  EXPECT_GE(fresh, 0) << s.process.Output();
  if (fresh >= 0) {
    close(fresh);
  }
  // Within one run of failures (until an accept succeeds) at most ten lines.
  const std::string out = s.process.Output();
  size_t at = 0;
  for (;;) {
    const size_t next = out.find("New client request received", at);
    EXPECT_LE(CountOf(out.substr(at, next == std::string::npos ? std::string::npos : next - at),
                      "WARNING: accept call failed:"),
              10)
        << out;
    if (next == std::string::npos) break;
    at = next + 1;
  }
  EXPECT_EQ(s.Stop(), 0);
}

// Another session holds connclients locked far longer than any client
// would wait: the main thread's statements run out soon and take their
// failure path, so a new client is still challenged at once.
TEST(CastellanConnection, AHeldTableLockDoesNotStallTheChallenge) {
  RunningServer s;
  std::string err;
  ASSERT_TRUE(s.Start("conn_held_lock", false, kServing, &err)) << err;
  const voro_test::PgCluster& pg = *voro_test::PgCluster::Shared();
  ChildProcess holder("PGPASSWORD=" + ShellQuote(pg.password()) + " exec psql -X -q -h " + pg.host() + " -p " +
                      std::to_string(pg.port()) + " -U " + pg.superuser() + " -d " + ShellQuote(s.db.name) +
                      " -c 'BEGIN; LOCK TABLE connclients IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60)'");
  const std::string holderPid =
      "SELECT l.pid FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'connclients' "
      "AND l.mode = 'AccessExclusiveLock' AND l.granted";
  const auto lockDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.db.Scalar(holderPid).empty() && std::chrono::steady_clock::now() < lockDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(s.db.Scalar(holderPid).empty()) << "the lock is held";
  // The loop's periodic clean-up comes to the table within ten seconds,
  // and its statement gives up after a short wait for the lock.
  ASSERT_TRUE(s.process.WaitForOutput("ran out of its lock wait", 40)) << s.process.Output();

  const auto start = std::chrono::steady_clock::now();
  const int fd = ConnectTcp(s.ep.address, s.ep.plainPort);
  ASSERT_GE(fd, 0);
  auto frame = ReadOneFrame(fd, 10);
  const auto waited = std::chrono::steady_clock::now() - start;
  close(fd);
  (void)s.db.Scalar("SELECT pg_terminate_backend(pid) FROM (" + holderPid + ") AS h");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, 14);
  EXPECT_LT(waited, std::chrono::milliseconds(3500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace castellan_test

// How the library's role connections recover against a real castellan and a
// real ferryman: a forced log-out ends the session, or with automatic
// reconnect leads to a continuation the server refuses and a fresh session
// that restores the access code and caption control; and a relay that
// drops every connection at once sees the clients come back no faster than
// their back-off allows, measured where the relay listens; and a relay
// killed and started again 20 s later (on a clock the test moves) has the
// captioner back within the first minute's longest wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CastellanHarness.h"
#include "LibraryClients.h"
#include "RedirectRequestNetMessage.h"
#include "ReconnectBackoff.h"
#include "ReconnectTimer.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands where the relay was: takes each connection, notes when it came and
// the client id its relay-connect frame carries, and closes it at once.
class DroppingRelay {
 public:
  struct Attempt {
    Clock::time_point at;
    uint32_t clientId = 0;
  };
  ~DroppingRelay() {
    _bStop = true;
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) ::close(_fd);
  }
  bool Listen(const std::string& address, uint16_t port) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 64) != 0) return false;
    _thread = std::thread([this] { Run(); });
    return true;
  }
  std::map<uint32_t, std::vector<Clock::time_point>> ByClient() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::map<uint32_t, std::vector<Clock::time_point>> out;
    for (const auto& a : _attempts) out[a.clientId].push_back(a.at);
    return out;
  }
  std::vector<Attempt> All() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _attempts;
  }

 private:
  void Run() {
    while (!_bStop) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Attempt a;
      a.at = Clock::now();
      a.clientId = FirstFrameSender(c);
      ::close(c);
      std::lock_guard<std::mutex> lock(_mutex);
      _attempts.push_back(a);
    }
  }
  // The sender id of the first frame, 0 when none came within a second.
  static uint32_t FirstFrameSender(int fd) {
    std::string bytes;
    const auto deadline = Clock::now() + 1s;
    while (Clock::now() < deadline) {
      if (auto f = castellan_test::ParseFrame(bytes)) return f->senderId;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    return 0;
  }

  int _fd = -1;
  std::thread _thread;
  std::atomic<bool> _bStop{false};
  std::mutex _mutex;
  std::vector<Attempt> _attempts;
};

// A reconnect timer for a connection that runs on its own I/O thread, on a
// clock that moves only when the test lets a wait pass: the wait asked for
// stays until then, and its task then runs on the connection's thread.
class SteppedTimer : public VoroAPI::ReconnectTimer {
 public:
  explicit SteppedTimer(boost::asio::io_context& ios) : _ios(ios) {}
  void Arm(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _task = std::move(task);
    _delay = delay;
  }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(_mutex);
    _task = nullptr;
  }
  Clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(_mutex);
    return _now;
  }
  double NextJitter() override { return 0.5; }
  // The wait asked for, when one is.
  std::optional<std::chrono::milliseconds> Waiting() const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_task) return std::nullopt;
    return _delay;
  }
  void Elapse() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_task) return;
    _now += _delay;
    boost::asio::post(_ios, std::move(_task));
    _task = nullptr;
  }

 private:
  boost::asio::io_context& _ios;
  mutable std::mutex _mutex;
  std::function<void()> _task;
  std::chrono::milliseconds _delay{0};
  Clock::time_point _now{std::chrono::hours(1)};
};

class ClientRecoveryTest : public EncoderCaptionerMonitorTest {};

TEST_F(ClientRecoveryTest, ARelayBackAfterTwentySecondsHasTheCaptionerBackWithinTheFirstMinutesLongestWait) {
  auto enc = OpenEncoder("enc1");
  auto cap = OpenCaptioner("cap1");
  ASSERT_FALSE(HasFailure());
  Join(*cap, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  auto owned = std::make_unique<SteppedTimer>(cap->conn.GetBoostIOService());
  SteppedTimer* timer = owned.get();
  cap->Call([&] { cap->conn.SetReconnectTimer(std::move(owned)); });
  const auto captioning = [&] {
    bool b = false;
    cap->Call([&] {
      b = cap->conn.GetRSState() == VoroAPI::VoroConnection::vrs_ACTIVE && cap->conn.IsActiveCaptioner() &&
          cap->conn.GetCurrentAccessCode() == e2e_test::kCode;
    });
    return b;
  };

  const auto lost = timer->Now();
  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  ASSERT_TRUE(cap->WaitUntil([&] { return cap->conn.GetRSState() != VoroAPI::VoroConnection::vrs_ACTIVE; }));

  // Each wait the captioner asks for passes at once on its clock; the wait
  // that would end 20 s or more after the loss first has the relay started
  // again. The real seconds the restart takes do not count.
  constexpr auto kOutage = std::chrono::seconds(20);
  bool bRelayBack = false;
  std::string waits;
  const auto limit = Clock::now() + 120s;
  while (!captioning()) {
    ASSERT_LT(Clock::now(), limit) << "waits: " << waits << "\n" << cap->heard.All() << _log.Tail();
    const auto wait = timer->Waiting();
    if (!wait) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (!bRelayBack && timer->Now() + *wait - lost >= kOutage) {
      std::string err;
      ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
      bRelayBack = true;
    }
    waits += std::to_string(wait->count()) + " ";
    timer->Elapse();
  }
  ASSERT_TRUE(bRelayBack) << waits;
  // Waits of 1, 2, 4, 8 and 16 s had it back 31 s after the loss; with
  // waits of at most 8 s (and a tenth more) it is back before 29 s.
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(timer->Now() - lost);
  const auto most = std::chrono::milliseconds(kOutage) + VoroAPI::ReconnectBackoff::kEarlyMaxDelay * 11 / 10;
  EXPECT_LE(back.count(), most.count()) << "ms after the loss; waits: " << waits;
  EXPECT_TRUE(cap->heard.WaitEvent("reconnected")) << cap->heard.All();
}

// Both servers gone for 30 s (on the clock of the captioner's waits). Once
// they are back the application opens the session itself while the
// library's own wait still stands; the log-in it gets brings a fresh ticket,
// and that ticket is used at once: the relay admits the captioner within
// 2 s of the log-in, with the wait never let pass.
TEST_F(ClientRecoveryTest, AFreshTicketAfterAnOutageOfBothServersIsUsedAtOnce) {
  auto enc = OpenEncoder("enc1");
  auto cap = OpenCaptioner("cap1");
  ASSERT_FALSE(HasFailure());
  auto owned = std::make_unique<SteppedTimer>(cap->conn.GetBoostIOService());
  SteppedTimer* timer = owned.get();
  cap->Call([&] { cap->conn.SetReconnectTimer(std::move(owned)); });

  const auto lost = timer->Now();
  ASSERT_NE(server.Stop(), -1) << "castellan ended";
  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  ASSERT_TRUE(cap->WaitUntil([&] { return cap->conn.GetRSState() != VoroAPI::VoroConnection::vrs_ACTIVE; }));
  // Every wait passes at once until 30 s have gone on the captioner's clock;
  // each attempt in them fails.
  constexpr auto kOutage = std::chrono::seconds(30);
  const auto limit = Clock::now() + 60s;
  while (timer->Now() - lost < kOutage) {
    ASSERT_LT(Clock::now(), limit) << cap->heard.All() << _log.Tail();
    if (timer->Waiting()) {
      timer->Elapse();
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return timer->Waiting().has_value(); }));

  std::string err;
  ASSERT_TRUE(server.Start("", false, "[Group]\nskip_standby = 1\n[Security]\nenable_argon2_passwords = 1\n", &err))
      << err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
  // The wait stays where it is; the application's open comes first.
  ASSERT_TRUE(cap->WaitUntil([&] { return !cap->conn.bConnectionActiveOrPending(); }));
  cap->Call([&] { cap->conn.Open(false); });
  ASSERT_TRUE(cap->WaitUntil([&] { return cap->conn.GetCSState() == VoroAPI::VoroConnection::vcs_ACTIVE; }, 30s))
      << _log.Tail();
  const auto loggedIn = Clock::now();
  const bool bAdmitted =
      cap->WaitUntil([&] { return cap->conn.GetRSState() == VoroAPI::VoroConnection::vrs_ACTIVE; }, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loggedIn);
  ASSERT_TRUE(bAdmitted) << "no relay within 10 s of the log-in\n" << _log.Tail();
  EXPECT_LT(took.count(), 2000) << _log.Tail();
}

TEST_F(ClientRecoveryTest, ForcedLogOutEndsTheSessionOrRestartsItWhenContinuationIsRefused) {
  cap->conn.SetAutoReconnectOnForcedLogout(true);
  ASSERT_TRUE(Open(*enc)) << enc->heard.All();
  cap->Call([&] { cap->conn.Open(false); });
  mon->Call([&] { mon->conn.Open(false); });
  ASSERT_TRUE(cap->heard.WaitEvent("connected:ok")) << cap->heard.All();
  ASSERT_TRUE(mon->heard.WaitEvent("connected:ok")) << mon->heard.All();
  cap->Call([&] { cap->conn.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(cap->heard.WaitEvent("access:ok")) << cap->heard.All();
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  uint32_t oldCapId = 0;
  cap->Call([&] { oldCapId = cap->conn.GetCurrentID(); });

  // The operators' remove list: castellan logs both users out through the
  // relay and forgets their sessions.
  _log.Watch("denied request to continue previous session");
  _log.Watch("received logout command from relay server");
  ASSERT_TRUE(Exec(std::string("INSERT INTO removelist VALUES ('") + e2e_test::kCompany + "', 'mon1'), ('" +
                   e2e_test::kCompany + "', 'cap1')"));

  // Without automatic reconnect: the session ends and the listener is told.
  const std::string why = mon->heard.WaitPrefix("error:", 30s);
  EXPECT_NE(why.find("requested that you log out"), std::string::npos) << mon->heard.All();
  bool bIdle = false;
  ASSERT_TRUE(WaitUntil([&] {
    mon->Call([&] {
      bIdle = mon->conn.GetCSState() == VoroAPI::VoroConnection::vcs_START &&
              mon->conn.GetRSState() == VoroAPI::VoroConnection::vrs_START && !mon->conn.bConnectionActiveOrPending();
    });
    return bIdle;
  }));

  // With it: the continuation the new log-in asks for is refused, a fresh
  // session under a new id rejoins the code and retakes caption control.
  ASSERT_TRUE(cap->heard.WaitEvent("reconnected", 40s)) << cap->heard.All();
  EXPECT_GE(_log.Count("received logout command from relay server"), 2);
  EXPECT_EQ(_log.Count("denied request to continue previous session"), 1);
  uint32_t newCapId = 0;
  bool bCaptioning = false;
  std::string sAC;
  cap->Call([&] {
    newCapId = cap->conn.GetCurrentID();
    bCaptioning = cap->conn.IsActiveCaptioner();
    sAC = cap->conn.GetCurrentAccessCode();
  });
  EXPECT_NE(newCapId, oldCapId);
  EXPECT_TRUE(bCaptioning);
  EXPECT_EQ(sAC, e2e_test::kCode);
  EXPECT_EQ(Sql("SELECT count(*) FROM connclients WHERE cid = " + std::to_string(oldCapId)), "0");
  // The restored session is not a new connection to the application, and
  // the monitor, logged out for good, tried nothing more.
  EXPECT_EQ(castellan_test::CountOf(cap->heard.All(), "|connected:ok"), 0) << cap->heard.All();
  EXPECT_EQ(castellan_test::CountOf(mon->heard.All(), "connected:ok"), 1) << mon->heard.All();
  EXPECT_EQ(castellan_test::CountOf(mon->heard.All(), "error:"), 1) << mon->heard.All();
}

TEST_F(ClientRecoveryTest, RelayDroppingEveryConnectionSeesAttemptsNoFasterThanTheBackOff) {
  enc->Call([&] { enc->conn.Open(false); });
  cap->Call([&] { cap->conn.Open(false); });
  mon->Call([&] { mon->conn.Open(false); });
  ASSERT_TRUE(enc->heard.WaitEvent("connected:ok")) << enc->heard.All();
  ASSERT_TRUE(cap->heard.WaitEvent("connected:ok")) << cap->heard.All();
  ASSERT_TRUE(mon->heard.WaitEvent("connected:ok")) << mon->heard.All();
  cap->Call([&] { cap->conn.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(cap->heard.WaitEvent("access:ok")) << cap->heard.All();
  std::vector<uint32_t> ids(3);
  enc->Call([&] { ids[0] = enc->conn.GetCurrentID(); });
  cap->Call([&] { ids[1] = cap->conn.GetCurrentID(); });
  mon->Call([&] { ids[2] = mon->conn.GetCurrentID(); });

  // A second relay that castellan knows, on a port where a listener takes
  // every connection and drops it again; then ferryman goes, dropping all
  // three clients at once. Their tickets lead to the second relay next.
  const uint16_t dropPort = castellan_test::FreePortOn("127.0.0.1");
  DroppingRelay dropping;
  auto second = StartOtherRelay("relay2", dropPort);
  const std::string dropAddress =
      Sql("SELECT (ipaddr & 255) || '.' || ((ipaddr >> 8) & 255) || '.' || ((ipaddr >> 16) & 255) || '.' || "
          "(ipaddr >> 24) FROM connrelays WHERE cid = " + std::to_string(second->id()));
  ASSERT_TRUE(dropping.Listen(dropAddress, dropPort)) << dropAddress;
  run.Stop();
  const auto dropped = Clock::now();

  // No client comes back sooner than the first wait (1 s) after the drop,
  // nor sooner than that after its own attempt before: the waits grow from
  // there, and start over only when castellan grants a log-in, at most once
  // in 10 s. Timer slack makes attempts late, never early.
  constexpr size_t kAttempts = 3;
  constexpr auto kEarly = 50ms;
  const auto kFirst = VoroAPI::ReconnectBackoff::kFirstDelay;
  const auto enough = [&] {
    const auto by = dropping.ByClient();
    for (uint32_t id : ids) {
      const auto it = by.find(id);
      if (it == by.end() || it->second.size() < kAttempts) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil(enough, 90s)) << _log.Tail();
  const auto by = dropping.ByClient();
  for (uint32_t id : ids) {
    SCOPED_TRACE("client " + std::to_string(id));
    const auto& at = by.at(id);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(at[0] - dropped);
    EXPECT_GE(after, kFirst - kEarly) << "the first attempt came " << after.count() << " ms after the drop";
    for (size_t j = 1; j < at.size(); ++j) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[j] - at[j - 1]);
      EXPECT_GE(gap, kFirst - kEarly) << "attempt " << j + 1 << " came " << gap.count() << " ms after the one before";
    }
  }
  // Nobody else came knocking: every attempt carried one of our ids.
  for (const auto& a : dropping.All()) {
    EXPECT_TRUE(a.clientId == ids[0] || a.clientId == ids[1] || a.clientId == ids[2]) << a.clientId;
  }
}

// Castellan also takes TLS on the port a redirect leads to (9738), on its
// own loopback address; clients start on its plain port.
class ClientRedirectTest : public EncoderCaptionerMonitorTest {
 protected:
  void SetUp() override {
    server.ep.address = castellan_test::UniqueLoopbackAddress();
    server.ep.tlsPort = VoroAPI::VoroConnectionInfo::CS_SSL_DEFAULT_PORT;
    ASSERT_TRUE(server.files.WriteCertificate("tls"));
    EncoderCaptionerMonitorTest::SetUp();
  }
};

// A redirect as the relay link delivers it from the connection server.
DavAde::NetMessage RedirectTo(const std::string& address) {
  DavAde::RedirectRequestNetMessage m(address, "");
  std::string bytes;
  m.GetSendBuffer(false, bytes);
  DavAde::NetMessage received(bytes.data(), static_cast<int>(bytes.size()));
  received.ChangeSenderID(0);
  return received;
}

TEST_F(ClientRedirectTest, RedirectStartsAFreshSessionOnTheNamedServerAndRestoresCaptionControl) {
  // Kept across the redirect: the new server's certificate is checked too.
  cap->conn.SetTrustedCAFile(server.files.file("tls.pem"));
  cap->conn.SetVerifyHostName("localhost");
  enc->Call([&] { enc->conn.Open(false); });
  ASSERT_TRUE(enc->heard.WaitEvent("connected:ok")) << enc->heard.All();
  cap->Call([&] { cap->conn.Open(false); });
  ASSERT_TRUE(cap->heard.WaitEvent("connected:ok")) << cap->heard.All();
  cap->Call([&] { cap->conn.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(cap->heard.WaitEvent("access:ok")) << cap->heard.All();
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  uint32_t oldId = 0;
  cap->Call([&] { oldId = cap->conn.GetCurrentID(); });
  const std::string kFresh = "Login granted for Newsroom cap1 (new session requested)";
  // The server's log writer may be a moment behind the answer.
  ASSERT_TRUE(server.process.WaitForOutput(kFresh, 10));
  ASSERT_EQ(castellan_test::CountOf(server.process.Output(), kFresh), 1);

  // A redirect that names no server changes nothing.
  bool bReady = false;
  uint32_t id = 0;
  cap->Call([&] {
    cap->conn.ProcessRSMessage(RedirectTo(""));
    bReady = cap->conn.bConnectionReady();
    id = cap->conn.GetCurrentID();
  });
  EXPECT_TRUE(bReady);
  EXPECT_EQ(id, oldId);

  // Named: the session ends here and starts afresh there, on 9738 with TLS
  // to the connection server, and the code and caption control come back.
  cap->Call([&] { cap->conn.ProcessRSMessage(RedirectTo(server.ep.address)); });
  ASSERT_TRUE(cap->heard.WaitEvent("reconnected", 40s)) << cap->heard.All();
  int nPort = 0;
  int nMask = 0;
  bool bCaptioning = false;
  std::string sAC;
  cap->Call([&] {
    nPort = cap->conn.GetConnectionInfo().GetRemotePort();
    nMask = cap->conn.GetConnectionInfo().GetSSLModeMask();
    id = cap->conn.GetCurrentID();
    bCaptioning = cap->conn.IsActiveCaptioner();
    sAC = cap->conn.GetCurrentAccessCode();
  });
  EXPECT_EQ(nPort, VoroAPI::VoroConnectionInfo::CS_SSL_DEFAULT_PORT);
  EXPECT_NE(nMask & VoroAPI::VoroConnectionInfo::kSSLModeCS, 0);
  EXPECT_NE(id, oldId);
  EXPECT_TRUE(bCaptioning);
  EXPECT_EQ(sAC, e2e_test::kCode);
  // A fresh log-in (the product function, no continuation), and no second
  // report of a new connection to the application.
  EXPECT_TRUE(server.process.WaitForOutput(kFresh, 10, 2)) << server.process.Output();
  const std::string out = server.process.Output();
  EXPECT_EQ(castellan_test::CountOf(out, kFresh), 2) << out;
  EXPECT_EQ(castellan_test::CountOf(out, "Login granted for Newsroom cap1 (continue session requested)"), 0);
  EXPECT_EQ(castellan_test::CountOf(cap->heard.All(), "connected:ok"), 1) << cap->heard.All();
}

}  // namespace
}  // namespace ferryman_test

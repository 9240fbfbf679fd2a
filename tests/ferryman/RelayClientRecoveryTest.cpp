// How the library's role connections recover against a real castellan and a
// real ferryman: a forced log-out ends the session, or with automatic
// reconnect leads to a continuation the server refuses and a fresh session
// that restores the access code and caption control; and a relay that
// drops every connection at once sees the clients come back no faster than
// their back-off allows, measured where the relay listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CastellanHarness.h"
#include "LibraryClients.h"
#include "RedirectRequestNetMessage.h"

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

class ClientRecoveryTest : public LibraryRelayTest {};

TEST_F(ClientRecoveryTest, ForcedLogOutEndsTheSessionOrRestartsItWhenContinuationIsRefused) {
  Heard encHeard, capHeard, monHeard;
  EncoderListener encListener(encHeard);
  CaptionerListener capListener(capHeard);
  MonitorListener monListener(monHeard);
  VoroAPI::VoroEncoderConnection enc(_dataDir);
  Configure(enc, "enc1");
  enc.SetVoroEncoderEventListener(&encListener);
  VoroAPI::VoroCaptionerConnection cap(_dataDir);
  Configure(cap, "cap1");
  cap.SetVoroCaptionerEventListener(&capListener);
  cap.SetAutoReconnectOnForcedLogout(true);
  const auto players = GivePlayers(cap);
  VoroAPI::VoroMultiMonConnection mon(_dataDir);
  Configure(mon, "mon1");
  mon.SetVoroMultiMonEventListener(&monListener);

  IoThread encIo(enc.GetBoostIOService());
  IoThread capIo(cap.GetBoostIOService());
  IoThread monIo(mon.GetBoostIOService());
  const Closer closeAll{[&] {
    monIo.Call([&] { mon.Close(); });
    capIo.Call([&] { cap.Close(); });
    encIo.Call([&] { enc.Close(); });
  }};
  encIo.Call([&] { enc.Open(false); });
  ASSERT_TRUE(encHeard.WaitEvent("connected:ok")) << encHeard.All();
  capIo.Call([&] { cap.Open(false); });
  monIo.Call([&] { mon.Open(false); });
  ASSERT_TRUE(capHeard.WaitEvent("connected:ok")) << capHeard.All();
  ASSERT_TRUE(monHeard.WaitEvent("connected:ok")) << monHeard.All();
  capIo.Call([&] { cap.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(capHeard.WaitEvent("access:ok")) << capHeard.All();
  capIo.Call([&] { (void)cap.StartCaptionControl(); });
  ASSERT_TRUE(capHeard.WaitEvent("control:ok")) << capHeard.All();
  uint32_t oldCapId = 0;
  capIo.Call([&] { oldCapId = cap.GetCurrentID(); });

  // The operators' remove list: castellan logs both users out through the
  // relay and forgets their sessions.
  _log.Watch("denied request to continue previous session");
  _log.Watch("received logout command from relay server");
  ASSERT_TRUE(Exec(std::string("INSERT INTO removelist VALUES ('") + e2e_test::kCompany + "', 'mon1'), ('" +
                   e2e_test::kCompany + "', 'cap1')"));

  // Without automatic reconnect: the session ends and the listener is told.
  const std::string why = monHeard.WaitPrefix("error:", 30s);
  EXPECT_NE(why.find("requested that you log out"), std::string::npos) << monHeard.All();
  bool bIdle = false;
  ASSERT_TRUE(WaitUntil([&] {
    monIo.Call([&] {
      bIdle = mon.GetCSState() == VoroAPI::VoroConnection::vcs_START &&
              mon.GetRSState() == VoroAPI::VoroConnection::vrs_START && !mon.bConnectionActiveOrPending();
    });
    return bIdle;
  }));

  // With it: the continuation the new log-in asks for is refused, a fresh
  // session under a new id rejoins the code and retakes caption control.
  ASSERT_TRUE(capHeard.WaitEvent("reconnected", 40s)) << capHeard.All();
  EXPECT_GE(_log.Count("received logout command from relay server"), 2);
  EXPECT_EQ(_log.Count("denied request to continue previous session"), 1);
  uint32_t newCapId = 0;
  bool bCaptioning = false;
  std::string sAC;
  capIo.Call([&] {
    newCapId = cap.GetCurrentID();
    bCaptioning = cap.IsActiveCaptioner();
    sAC = cap.GetCurrentAccessCode();
  });
  EXPECT_NE(newCapId, oldCapId);
  EXPECT_TRUE(bCaptioning);
  EXPECT_EQ(sAC, e2e_test::kCode);
  EXPECT_EQ(Sql("SELECT count(*) FROM connclients WHERE cid = " + std::to_string(oldCapId)), "0");
  // The restored session is not a new connection to the application, and
  // the monitor, logged out for good, tried nothing more.
  EXPECT_EQ(castellan_test::CountOf(capHeard.All(), "|connected:ok"), 0) << capHeard.All();
  EXPECT_EQ(castellan_test::CountOf(monHeard.All(), "connected:ok"), 1) << monHeard.All();
  EXPECT_EQ(castellan_test::CountOf(monHeard.All(), "error:"), 1) << monHeard.All();
}

TEST_F(ClientRecoveryTest, RelayDroppingEveryConnectionSeesAttemptsNoFasterThanTheBackOff) {
  Heard encHeard, capHeard, monHeard;
  EncoderListener encListener(encHeard);
  CaptionerListener capListener(capHeard);
  MonitorListener monListener(monHeard);
  VoroAPI::VoroEncoderConnection enc(_dataDir);
  Configure(enc, "enc1");
  enc.SetVoroEncoderEventListener(&encListener);
  VoroAPI::VoroCaptionerConnection cap(_dataDir);
  Configure(cap, "cap1");
  cap.SetVoroCaptionerEventListener(&capListener);
  const auto players = GivePlayers(cap);
  VoroAPI::VoroMultiMonConnection mon(_dataDir);
  Configure(mon, "mon1");
  mon.SetVoroMultiMonEventListener(&monListener);
  IoThread encIo(enc.GetBoostIOService());
  IoThread capIo(cap.GetBoostIOService());
  IoThread monIo(mon.GetBoostIOService());
  const Closer closeAll{[&] {
    monIo.Call([&] { mon.Close(); });
    capIo.Call([&] { cap.Close(); });
    encIo.Call([&] { enc.Close(); });
  }};
  encIo.Call([&] { enc.Open(false); });
  capIo.Call([&] { cap.Open(false); });
  monIo.Call([&] { mon.Open(false); });
  ASSERT_TRUE(encHeard.WaitEvent("connected:ok")) << encHeard.All();
  ASSERT_TRUE(capHeard.WaitEvent("connected:ok")) << capHeard.All();
  ASSERT_TRUE(monHeard.WaitEvent("connected:ok")) << monHeard.All();
  capIo.Call([&] { cap.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(capHeard.WaitEvent("access:ok")) << capHeard.All();
  std::vector<uint32_t> ids(3);
  encIo.Call([&] { ids[0] = enc.GetCurrentID(); });
  capIo.Call([&] { ids[1] = cap.GetCurrentID(); });
  monIo.Call([&] { ids[2] = mon.GetCurrentID(); });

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

  // Each attempt at the second relay follows at least one more back-off
  // step than the one before it: with waits of 1, 2, 4 ... s the j-th
  // attempt (from 0) comes 2^(j+1) - 1 s after the drop or later, and 2^j s
  // or more after the one before. Timer slack makes attempts late, never
  // early. Two attempts each take about 15 s; a third would take 30 more.
  constexpr size_t kAttempts = 2;
  constexpr auto kEarly = 50ms;
  const auto enough = [&] {
    const auto by = dropping.ByClient();
    for (uint32_t id : ids) {
      const auto it = by.find(id);
      if (it == by.end() || it->second.size() < kAttempts) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil(enough, 60s)) << _log.Tail();
  const auto by = dropping.ByClient();
  for (uint32_t id : ids) {
    SCOPED_TRACE("client " + std::to_string(id));
    const auto& at = by.at(id);
    std::chrono::milliseconds step = 1000ms;
    std::chrono::milliseconds sinceDrop = 1000ms;
    for (size_t j = 0; j < at.size(); ++j) {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(at[j] - dropped);
      EXPECT_GE(after, sinceDrop - kEarly) << "attempt " << j + 1 << " came " << after.count() << " ms after the drop";
      if (j > 0) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[j] - at[j - 1]);
        EXPECT_GE(gap, step - kEarly) << "attempt " << j + 1 << " came " << gap.count() << " ms after the one before";
      }
      step *= 2;
      sinceDrop += step;
    }
  }
  // Nobody else came knocking: every attempt carried one of our ids.
  for (const auto& a : dropping.All()) {
    EXPECT_TRUE(a.clientId == ids[0] || a.clientId == ids[1] || a.clientId == ids[2]) << a.clientId;
  }
}

// Castellan also takes TLS on the port a redirect leads to (9738), on its
// own loopback address; clients start on its plain port.
class ClientRedirectTest : public LibraryRelayTest {
 protected:
  void SetUp() override {
    server.ep.address = castellan_test::UniqueLoopbackAddress();
    server.ep.tlsPort = VoroAPI::VoroConnectionInfo::CS_SSL_DEFAULT_PORT;
    ASSERT_TRUE(server.files.WriteCertificate("tls"));
    LibraryRelayTest::SetUp();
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
  Heard encHeard, capHeard;
  EncoderListener encListener(encHeard);
  CaptionerListener capListener(capHeard);
  VoroAPI::VoroEncoderConnection enc(_dataDir);
  Configure(enc, "enc1");
  enc.SetVoroEncoderEventListener(&encListener);
  VoroAPI::VoroCaptionerConnection cap(_dataDir);
  Configure(cap, "cap1");
  cap.SetVoroCaptionerEventListener(&capListener);
  // Kept across the redirect: the new server's certificate is checked too.
  cap.SetTrustedCAFile(server.files.file("tls.pem"));
  cap.SetVerifyHostName("localhost");
  const auto players = GivePlayers(cap);
  IoThread encIo(enc.GetBoostIOService());
  IoThread capIo(cap.GetBoostIOService());
  const Closer closeAll{[&] {
    capIo.Call([&] { cap.Close(); });
    encIo.Call([&] { enc.Close(); });
  }};
  encIo.Call([&] { enc.Open(false); });
  ASSERT_TRUE(encHeard.WaitEvent("connected:ok")) << encHeard.All();
  capIo.Call([&] { cap.Open(false); });
  ASSERT_TRUE(capHeard.WaitEvent("connected:ok")) << capHeard.All();
  capIo.Call([&] { cap.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(capHeard.WaitEvent("access:ok")) << capHeard.All();
  capIo.Call([&] { (void)cap.StartCaptionControl(); });
  ASSERT_TRUE(capHeard.WaitEvent("control:ok")) << capHeard.All();
  uint32_t oldId = 0;
  capIo.Call([&] { oldId = cap.GetCurrentID(); });
  const std::string kFresh = "Login granted for Newsroom cap1 (new session requested)";
  // The server's log writer may be a moment behind the answer.
  ASSERT_TRUE(server.process.WaitForOutput(kFresh, 10));
  ASSERT_EQ(castellan_test::CountOf(server.process.Output(), kFresh), 1);

  // A redirect that names no server changes nothing.
  bool bReady = false;
  uint32_t id = 0;
  capIo.Call([&] {
    cap.ProcessRSMessage(RedirectTo(""));
    bReady = cap.bConnectionReady();
    id = cap.GetCurrentID();
  });
  EXPECT_TRUE(bReady);
  EXPECT_EQ(id, oldId);

  // Named: the session ends here and starts afresh there, on 9738 with TLS
  // to the connection server, and the code and caption control come back.
  capIo.Call([&] { cap.ProcessRSMessage(RedirectTo(server.ep.address)); });
  ASSERT_TRUE(capHeard.WaitEvent("reconnected", 40s)) << capHeard.All();
  int nPort = 0;
  int nMask = 0;
  bool bCaptioning = false;
  std::string sAC;
  capIo.Call([&] {
    nPort = cap.GetConnectionInfo().GetRemotePort();
    nMask = cap.GetConnectionInfo().GetSSLModeMask();
    id = cap.GetCurrentID();
    bCaptioning = cap.IsActiveCaptioner();
    sAC = cap.GetCurrentAccessCode();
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
  EXPECT_EQ(castellan_test::CountOf(capHeard.All(), "connected:ok"), 1) << capHeard.All();
}

}  // namespace
}  // namespace ferryman_test

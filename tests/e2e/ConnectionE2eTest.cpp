// The client library's session object against the real castellan: log-in
// over plain TCP and TLS, the connect order's ticket presented to the
// stand-in relay (checked with its key), the six UDP registrations byte for
// byte, asynchronous and blocking opens, refusals reaching the listener, and
// twenty sessions at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ClientFiles.h"
#include "E2eFixture.h"
#include "LogPrint.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "RelayFront.h"
#include "TestDirs.h"
#include "TestSupport.h"
#include "VoroConnection.h"

namespace e2e_test {
namespace {

using namespace std::chrono_literals;
using connection_test::Presented;
using connection_test::RelayFront;
using DavAde::ReturnCode;
using VoroAPI::VoroConnection;

// Keeps what the listener was told.
class Recorder : public VoroAPI::VoroEventListener {
 public:
  // Counted, not just flagged, so a test can expect exactly one success per Open().
  void OnConnectionSuccess(VoroAPI::VoroResponse) override { ++nSuccess; }
  void OnConnectionError(VoroAPI::VoroResponse resp) override {
    std::lock_guard<std::mutex> lock(_mutex);
    // A response without an exception is stored as an empty string. It still counts as an error,
    // so done() turns true and the wait ends.
    errors.push_back(resp._pie ? resp.GetException().what() : "");
  }
  // Returns a copy made under the lock, so the caller can index it freely while callbacks go on
  // adding to the original.
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(_mutex);
    return errors;
  }
  // Either outcome ends a wait, so a refused log-in does not hold the test until its deadline.
  bool done() {
    std::lock_guard<std::mutex> lock(_mutex);
    return nSuccess > 0 || !errors.empty();
  }
  std::atomic<int> nSuccess{0};

 private:
  std::mutex _mutex;
  std::vector<std::string> errors;
};

// The library's log lines are kept quiet unless a test fails.
class QuietLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& s) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _text += s;
    // Drops the oldest half once the limit is passed: 200,050 characters become 100,050. The
    // newest lines stay, and those are what TearDown() prints.
    if (_text.size() > 200000) _text.erase(0, 100000);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _text;
  }

 private:
  std::mutex _mutex;
  std::string _text;
};

// Runs the client library against a server with both a plain and a TLS port. SetUp() prepares the
// server's files and the client's key directory, StartFrontedRelay() adds a relay that clients can
// really connect to, and MakeConnection() returns sessions set up but not yet opened. A test must
// call StartFrontedRelay() itself before opening any session that is to reach a relay.
class ConnectionE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    // The address, TLS port and certificate have to be in place before E2eTest::SetUp(), because
    // that call starts the server.
    server.ep.address = castellan_test::UniqueLoopbackAddress();
    server.ep.tlsPort = castellan_test::FreePortOn(server.ep.address);
    ASSERT_TRUE(server.files.WriteCertificate("tls"));
    E2eTest::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function only, so this one has to
    // check and stop by itself.
    if (HasFatalFailure()) return;
    // The client's user data directory: the connection server's key.
    _dataDir = server.files.WriteClientKeyDir("client");
    ASSERT_FALSE(_dataDir.empty());
    _dataDir += "/";
    // The library keeps a pointer to this fixture's log, so TearDown() has to put the default
    // printer back before _log is destroyed.
    VoroAPI::SetVoroAPILogPrinter(&_log);
  }
  void TearDown() override {
    // The front goes first because its ticket check calls into the relay, which the base
    // TearDown() stops.
    _front.reset();
    E2eTest::TearDown();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
    if (HasFailure()) {
      const std::string t = _log.text();
      std::printf("---- library log (end) ----\n%s\n", t.size() > 8000 ? t.substr(t.size() - 8000).c_str() : t.c_str());
    }
  }

  // The relay's sockets on the address castellan will see it at, then the
  // stand-in relay announcing them; tickets are checked with its key.
  void StartFrontedRelay(RelayFront::Decide decide = {}) {
    const std::string addr = connection_test::SourceAddressFor(server.ep.address);
    // Made before the front, whose ticket check dereferences relay as soon as a client presents
    // something.
    relay = std::make_unique<voro_standins::StandInRelay>(voro_standins::Account{kCompany, "relay1", "relay1-pw"}, key);
    // The optional decide runs first and can only refuse: any code but lOK is returned before
    // Admit() is reached, while lOK still leaves the ticket to the real check. The lambda holds
    // decide by value because the front keeps it after this function has returned.
    auto check = [this, decide](const Presented& p) -> long {
      if (decide) {
        const long code = decide(p);
        if (code != ReturnCode::lOK) return code;
      }
      std::string err;
      // Admit() is given a bare pointer with no length, so a ticket of any other size has to be
      // turned away before its bytes are read.
      if (p.ticket.size() != 16) return ReturnCode::lUNAUTHORIZED;
      const bool ok = relay->Admit(p.clientId, reinterpret_cast<const unsigned char*>(p.ticket.data()),
                                   std::make_shared<voro_standins::Inbox>(), &err);
      return ok ? ReturnCode::lOK : ReturnCode::lUNAUTHORIZED;
    };
    std::string err;
    std::random_device rd;
    // A port found free can be taken before the front binds it, so up to 20 fresh pairs are tried.
    // If all fail, _front stays null and the assertion below shows the last error.
    for (int attempt = 0; attempt < 20 && !_front; ++attempt) {
      const uint16_t tcp = castellan_test::FreePortOn(addr);
      // The base is even and runs from 20000 to 59998: a remainder of 19999 gives 20000 + 39998.
      // It fits 16 bits and leaves room above it for the other programs' ports.
      const uint16_t udp = static_cast<uint16_t>(20000 + (rd() % 20000) * 2);
      auto f = std::make_unique<RelayFront>(addr, tcp, udp, check);
      if (f->Start(&err)) _front = std::move(f);
    }
    ASSERT_TRUE(_front) << err;
    // The relay announces the front's ports, so the front must already be listening on them.
    ASSERT_TRUE(relay->Start(server.ep.address, server.ep.plainPort, &err, _front->tcpPort(), _front->udpBase()))
        << err;
    // Waits until the database holds the announced port, so that no client logs in before the
    // server knows where to send it.
    ASSERT_TRUE(WaitSql("SELECT tcpport FROM connrelays WHERE cid = " + std::to_string(relay->id()),
                        std::to_string(_front->tcpPort()), 10));
  }

  // Returns a connection that is configured but not opened. When ios is given the session runs on
  // that context, which the caller must drive and keep alive longer than the connection; otherwise
  // RunUntilDone() drives the connection's own.
  std::unique_ptr<VoroConnection> MakeConnection(const std::string& user, const std::string& password, bool bTls,
                                                 boost::asio::io_context* ios = nullptr,
                                                 const std::string& company = kCompany) {
    auto c = ios ? std::make_unique<VoroConnection>(*ios, _dataDir) : std::make_unique<VoroConnection>(_dataDir);
    VoroAPI::VoroLoginInfo who(company, user, password);
    VoroAPI::VoroConnectionInfo where(server.ep.address, bTls ? server.ep.tlsPort : server.ep.plainPort);
    // Plain TCP has to be asked for; for TLS the mode is left as VoroConnectionInfo sets it.
    if (!bTls) {
      where.SetSSLMode(0);
      where.SetRemotePort(server.ep.plainPort);
    } else {
      c->SetTrustedCAFile(server.files.file("tls.pem"));
      // The server is reached by its loopback address, so the name to check in the certificate has
      // to be given separately.
      c->SetVerifyHostName("localhost");
    }
    c->SetLoginInfo(who);
    c->SetConnectionInfo(where);
    c->EnableAlternateServerUse(false);
    // The same 20 seconds as the default limit of RunUntilDone(), so blocking and asynchronous
    // opens get equal time.
    c->SetBlockingOpenTimeout(20s);
    return c;
  }

  // Runs the connection's own I/O context until the listener heard something.
  static void RunUntilDone(VoroConnection& c, Recorder& r, std::chrono::seconds limit = 20s) {
    // Returns without complaint when the limit passes; the caller's checks on the recorder then
    // report the missing event.
    auto& ios = c.GetBoostIOService();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!r.done() && std::chrono::steady_clock::now() < deadline) {
      // A Boost context that has run out of work stays stopped, and run_for() would return at once
      // without handling anything until restart() is called.
      if (ios.stopped()) ios.restart();
      // Short slices let the loop look at the recorder and the deadline again at least every 50 ms
      // or so.
      ios.run_for(50ms);
    }
  }

  std::string _dataDir;
  QuietLog _log;
  std::unique_ptr<RelayFront> _front;
};

TEST_F(ConnectionE2eTest, LogsInConnectsToTheRelayAndRegistersSixProgramsInEveryMode) {
  StartFrontedRelay();
  struct Case {
    const char* name;
    bool bTls;
    bool bBlocking;
  };
  const Case cases[] = {
      {"plain TCP, asynchronous", false, false},
      {"plain TCP, blocking", false, true},
      {"TLS, asynchronous", true, false},
      {"TLS, blocking", true, true},
  };
  // The front's list of tickets grows through the whole test, so this counts the entries earlier
  // cases used. The first case waits for one entry and reads index 0, the fourth waits for four
  // and reads index 3.
  size_t nPresented = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection holds only a pointer to the recorder, so the recorder is declared first and
    // outlives it.
    Recorder rec;
    // Declared before the connection, whose playout uses them until it ends.
    std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> players;
    auto conn = MakeConnection("cap1", "cap1-pw", c.bTls);
    conn->SetVoroEventListener(&rec);
    std::random_device rd;
    for (unsigned i = 0; i < 6; ++i) {
      players.push_back(std::make_unique<VoroAPI::VoroAudioPlayer>());
      conn->SetAudioPlayer(i, players.back().get(), nullptr);
      // Above the ephemeral range: only explicit binds go there, so other
      // programs on a shared machine do not take them first.
      conn->SetLocalAudioPort(i, static_cast<int>(61000 + (rd() % 1900) * 2));
    }
    if (c.bBlocking) {
      // The outcome is checked straight after this call, with no loop in between: a blocking open
      // has to have told the listener before it returns.
      conn->Open(true);
    } else {
      conn->SetAutoAsyncLooping(true);
      conn->Open(false);
      RunUntilDone(*conn, rec);
    }
    ASSERT_EQ(rec.nSuccess, 1);
    // The streamed text is evaluated only when the expectation fails, and then there is at least
    // one error, so index 0 exists.
    EXPECT_TRUE(rec.Errors().empty()) << rec.Errors()[0];
    EXPECT_TRUE(conn->bConnectionReady());
    EXPECT_GT(conn->GetCurrentID(), 0u);
    EXPECT_EQ(static_cast<uint32_t>(conn->GetCurrentRelayID()), relay->id());
    ASSERT_TRUE(_front->WaitPresented(nPresented + 1, 5));
    const Presented p = _front->presented().at(nPresented++);
    EXPECT_EQ(p.clientId, conn->GetCurrentID());
    EXPECT_TRUE(relay->IsAttached(conn->GetCurrentID()));

    // An application's own select loop is handed both links' descriptors.
    fd_set watched;
    FD_ZERO(&watched);
    // Starting at -1 makes the scan below run zero times if no descriptor is reported.
    int maxFd = -1;
    conn->GetFDSet(&watched, -1, &maxFd);
    std::vector<int> peerPorts;
    for (int fd = 0; fd <= maxFd; ++fd) {
      if (!FD_ISSET(fd, &watched)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // Descriptor numbers say nothing about which link they belong to, so each is identified by
      // the port at its far end.
      ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
      peerPorts.push_back(ntohs(peer.sin_port));
    }
    std::vector<int> wantPorts{c.bTls ? server.ep.tlsPort : server.ep.plainPort, _front->tcpPort()};
    // Descriptor order need not follow link order, so both lists are sorted before they are
    // compared.
    std::sort(peerPorts.begin(), peerPorts.end());
    std::sort(wantPorts.begin(), wantPorts.end());
    EXPECT_EQ(peerPorts, wantPorts);
    // The result counts the connection's own descriptors in the set: both links here, none in the
    // empty set below.
    EXPECT_EQ(conn->CheckFDSet(&watched), 2);
    fd_set none;
    FD_ZERO(&none);
    EXPECT_EQ(conn->CheckFDSet(&none), 0);

    // Each program registers at its own audio port of the relay once it plays.
    std::vector<size_t> before;
    // The front also keeps datagrams from earlier cases. Taking the counts before reception is
    // enabled makes index before[i] the first datagram this session sends to that port.
    for (int i = 0; i < 6; ++i) before.push_back(_front->Datagrams(i).size());
    for (unsigned i = 0; i < 6; ++i) conn->EnableAudioRx(i);
    DavAde::RelayConnectNetMessage expected(conn->GetCurrentID(), reinterpret_cast<const unsigned char*>(p.ticket.data()),
                                            static_cast<int>(p.ticket.size()));
    expected.SetDestID(1);  // receive
    expected.ChangeSenderID(conn->GetCurrentID());
    // Twelve zero bytes, the client id in clear, then the message: its type,
    // sender and destination (the receive flag), then the packed body.
    const uint32_t id = conn->GetCurrentID();
    // Lowest byte first, whatever the host's byte order: 258 becomes 02 01 00 00.
    auto le32 = [](uint32_t v) {
      return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
    };
    // The header is spelled out by hand and only the body is taken from the library's message. One
    // type byte, four of sender and four of destination make the 9 bytes skipped; with the 12
    // zeros and the id in front, the body begins at offset 25.
    const std::string want = std::string(12, '\0') + le32(id) +
                             std::string(1, static_cast<char>(DavAde::NetMessageType::lREL_CONN)) + le32(id) +
                             le32(1) + std::string(expected.Data() + 9, static_cast<size_t>(expected.Length() - 9));
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE("program " + std::to_string(i));
      ASSERT_TRUE(_front->WaitDatagrams(i, before[i] + 1, 5));
      // Compared as hex because the bytes include zeros and unprintable values that would make a
      // mismatch unreadable.
      EXPECT_EQ(Hex(_front->Datagrams(i).at(before[i])), Hex(want));
    }
    conn->Close();
  }
}

TEST_F(ConnectionE2eTest, RefusalsReachTheListenerWithTheirReason) {
  // Set by the test and counted down by the front's callback, hence atomic. It must be declared
  // before StartFrontedRelay() because the callback refers to it.
  std::atomic<int> nRefuse{0};
  StartFrontedRelay([&](const Presented&) -> long {
    // Each presented ticket uses up one refusal. With a count of 1 the first is refused here and
    // the second goes on to the relay's own check.
    if (nRefuse > 0) {
      --nRefuse;
      return ReturnCode::lUNAUTHORIZED;
    }
    return ReturnCode::lOK;
  });
  // Taken from the library's exception, so the test follows its wording. Wrong passwords, unknown
  // companies and endlessly refused tickets all have to end in this same text.
  const std::string kUnauthorized = VoroAPI::VoroUnauthorizedException().what();
  struct Case {
    const char* name;
    const char* company;
    const char* user;
    const char* password;
    int nRefusals;  // tickets the relay refuses first
    bool bSuccess;
    bool bBothModes;  // else asynchronous only (the slow reconnect path is mode-blind)
  };
  const Case cases[] = {
      {"wrong password", kCompany, "cap1", "not-the-password", 0, false, true},
      {"unknown company", "NoSuchCompany", "cap1", "cap1-pw", 0, false, true},
      {"one refused ticket, then the next", kCompany, "cap2", "cap2-pw", 1, true, true},
      {"every ticket refused", kCompany, "cap2", "cap2-pw", 1000, false, false},
  };
  for (const auto& c : cases) {
    for (const bool bBlocking : {false, true}) {
      if (bBlocking && !c.bBothModes) continue;
      SCOPED_TRACE(std::string(c.name) + (bBlocking ? ", blocking" : ", asynchronous"));
      // Set afresh for every run, so refusals left over from an earlier one cannot leak into the
      // next.
      nRefuse = c.nRefusals;
      const size_t nBefore = _front->presented().size();
      Recorder rec;
      auto conn = MakeConnection(c.user, c.password, false, nullptr, c.company);
      conn->SetVoroEventListener(&rec);
      if (bBlocking) {
        conn->Open(true);
      } else {
        conn->SetAutoAsyncLooping(true);
        conn->Open(false);
        // Refused tickets are retried on the reconnect back-off (1, 2, 4 s).
        RunUntilDone(*conn, rec, 60s);
      }
      if (c.bSuccess) {
        EXPECT_EQ(rec.nSuccess, 1);
        EXPECT_TRUE(rec.Errors().empty());
        // Every refusal costs one ticket and the success one more: one refusal means two
        // presented.
        EXPECT_EQ(_front->presented().size() - nBefore, static_cast<size_t>(c.nRefusals) + 1);
      } else {
        EXPECT_EQ(rec.nSuccess, 0);
        // Fatal because the next line reads index 0. Exactly one error also means the retries in
        // between were not reported one by one.
        ASSERT_EQ(rec.Errors().size(), 1u);
        EXPECT_EQ(rec.Errors()[0], kUnauthorized);
        // After the final error the connection must have given up, with no further attempt
        // waiting.
        EXPECT_FALSE(conn->bConnectionActiveOrPending());
      }
      conn->Close();
    }
  }
}

TEST_F(ConnectionE2eTest, TwentySessionsLogInAtOnce) {
  StartFrontedRelay();
  constexpr int kClients = 20;
  std::string sql;
  for (int i = 0; i < kClients; ++i) {
    const std::string name = "many" + std::to_string(i);
    // Adds one captioner account per client straight to the login table, using the same name plus
    // "-pw" password rule as the fixture's accounts.
    sql += "INSERT INTO login (company, username, usertype, password) VALUES ('" + std::string(kCompany) + "', '" +
           name + "', 'captioner', '" + castellan_test::Argon2idHash(name + "-pw", 256, 1, 1) + "');\n";
  }
  ASSERT_TRUE(Exec(sql));
  // Declared before the recorders and connections, so it is destroyed after them; all twenty
  // sessions use this one context on the test's thread.
  boost::asio::io_context ios;
  std::vector<std::unique_ptr<Recorder>> recs;
  std::vector<std::unique_ptr<VoroConnection>> conns;
  for (int i = 0; i < kClients; ++i) {
    const std::string name = "many" + std::to_string(i);
    // Each recorder has its own allocation, so its address stays valid for the connection when the
    // vector grows.
    recs.push_back(std::make_unique<Recorder>());
    // Even numbers use TLS and odd ones plain TCP, ten of each.
    conns.push_back(MakeConnection(name, name + "-pw", i % 2 == 0, &ios));
    conns.back()->SetVoroEventListener(recs.back().get());
    conns.back()->SetAutoAsyncLooping(true);
    conns.back()->Open(false);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // True once every client has heard something, good or bad, so a single refusal does not make the
  // loop wait out the full minute.
  auto allDone = [&] {
    for (auto& r : recs) {
      if (!r->done()) return false;
    }
    return true;
  };
  while (!allDone() && std::chrono::steady_clock::now() < deadline) {
    if (ios.stopped()) ios.restart();
    ios.run_for(50ms);
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(recs[i]->nSuccess, 1);
    EXPECT_TRUE(recs[i]->Errors().empty()) << (recs[i]->Errors().empty() ? "" : recs[i]->Errors()[0]);
    EXPECT_TRUE(relay->IsAttached(conns[i]->GetCurrentID()));
  }
  // All are closed before any is destroyed, while the context and the recorders still exist.
  for (auto& c : conns) c->Close();
  conns.clear();
}

}  // namespace
}  // namespace e2e_test

namespace e2e_test {
namespace {

// The command-line client: one line per listener event, status by outcome;
// a failed connect says what failed; with --quiet only its own lines.
TEST_F(ConnectionE2eTest, CommandLineClientPrintsEventsAndExitsByOutcome) {
  StartFrontedRelay();
  const std::string plain = "--no-tls --port " + std::to_string(server.ep.plainPort);
  const std::string tls = "--tls --port " + std::to_string(server.ep.tlsPort);
  const std::string trusted = " --ca-file " + voro_test::ShellQuote(server.files.file("tls.pem"));
  const std::string noKeyDir = server.files.file("no-key") + "/";
  // The directory exists but is empty, so the failure is about the missing pub.key and not about
  // the directory.
  ASSERT_EQ(voro_test::RunCommand("mkdir -p " + voro_test::ShellQuote(noKeyDir)).exitCode, 0);
  // A key dir whose pub.key is not the server's key: one made since.
  const std::string staleKeyDir = server.files.file("stale-key") + "/";
  // The shell reports the status of the last command in the pipe. A failed key generation still
  // shows, because the second openssl then has no key to read.
  ASSERT_EQ(voro_test::RunCommand("mkdir -p " + voro_test::ShellQuote(staleKeyDir) +
                                  " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null"
                                  " | openssl pkey -pubout -out " + voro_test::ShellQuote(staleKeyDir + "pub.key"))
                .exitCode,
            0);
  // The client cannot tell a wrong password from a stale key, so both cases expect this same hint.
  const std::string refusedStale = "(or the key in pub.key does not match the connection server's current key)";
  struct Case {
    const char* name;
    const char* password;
    std::string how;  // transport, port and trust
    std::string keyDir;
    int status;
    std::string lastLine;
  };
  const Case cases[] = {
      {"right password", "cap1-pw", plain, _dataDir, 0, "logged-in id="},
      {"right password, blocking", "cap1-pw", plain + " --blocking", _dataDir, 0, "logged-in id="},
      {"right password, TLS", "cap1-pw", tls + trusted + " --verify-name localhost", _dataDir, 0, "logged-in id="},
      {"wrong password", "nope", plain, _dataDir, 1,
       "connection-error Voro server has rejected the provided login credentials. " + refusedStale},
      {"a key that is not the server's", "cap1-pw", plain, staleKeyDir, 1,
       "connection-error Voro server has rejected the provided login credentials. " + refusedStale},
      {"TLS to the plain port", "cap1-pw", "--tls --port " + std::to_string(server.ep.plainPort), _dataDir, 1,
       VoroAPI::VoroNotTlsException().what()},
      {"a certificate of an authority not trusted", "cap1-pw", tls + " --verify-name localhost", _dataDir, 1,
       VoroAPI::VoroCertificateUntrustedException().what()},
      {"a certificate for another name", "cap1-pw", tls + trusted + " --verify-name elsewhere.test", _dataDir, 1,
       VoroAPI::VoroHostNameMismatchException().what()},
      {"no server key", "cap1-pw", plain, noKeyDir, 1,
       std::string(VoroAPI::VoroInvalidKeyException().what()) + " (cannot open " + noKeyDir + "pub.key"},
  };
  // What the client itself prints: one event word, then its details.
  const std::vector<std::string> kEvents = {"connection-success", "connection-error", "outbound-attempt",
                                            "logged-in", "version-notice", "status", "chat", "reconnect-attempt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pwFile = server.files.file("pw.txt");
    // The file ends in a newline, yet the right password is accepted, so the client must not count
    // the newline as part of it.
    ASSERT_TRUE(voro_test::WriteFile(pwFile, std::string(c.password) + "\n"));
    const std::string cmd = voro_test::ShellQuote(voro_test::ClientBinary()) + " --quiet --host " + server.ep.address + " " +
                            c.how + " --company " + kCompany + " --user cap1 --password-file " +
                            voro_test::ShellQuote(pwFile) + " --key-dir " + voro_test::ShellQuote(c.keyDir) +
                            " --timeout 20";
    const auto r = voro_test::RunCommand(cmd, false);
    EXPECT_EQ(r.exitCode, c.status) << r.output;
    // Only cases with the server's real key are required to report an outbound attempt; the stale
    // and missing key cases are not checked for it.
    if (c.keyDir == _dataDir) {
      EXPECT_NE(r.output.find("outbound-attempt " + server.ep.address + "\n"), std::string::npos) << r.output;
    }
    if (c.status == 0) {
      EXPECT_NE(r.output.find("connection-success\n"), std::string::npos) << r.output;
    }
    // Cuts the final newline, then keeps what follows the last one left: "a\nb\n" gives "b". With
    // a single line rfind() finds nothing, and npos + 1 wraps to 0, which keeps the whole line.
    std::string last = r.output.substr(0, r.output.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    if (c.status == 0) {
      // rfind() from position 0 is a prefix test; the id that follows differs from run to run.
      EXPECT_EQ(last.rfind(c.lastLine, 0), 0u) << r.output;
    } else {
      // A search anywhere in the line, because some expected texts leave out the leading event
      // word or the end of the message.
      EXPECT_NE(last.find(c.lastLine), std::string::npos) << r.output;
    }
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      // A line without a space is taken whole, as with "connection-success". An empty line gives
      // an empty word, which is not in the list and fails.
      const std::string word = line.substr(0, line.find(' '));
      EXPECT_NE(std::find(kEvents.begin(), kEvents.end(), word), kEvents.end()) << "not the client's own: " << line;
    }
  }
}

}  // namespace
}  // namespace e2e_test

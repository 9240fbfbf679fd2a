// The client library's server link and log-in against the real castellan,
// over plain TCP and over TLS: challenge, RSA log-in, the granted id, the
// connect order naming the stand-in relay and the server list.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ChallengeNetMessage.h"
#include "ClientFiles.h"
#include "ConnectOrderNetMessage.h"
#include "E2eFixture.h"
#include "LinkTestSupport.h"
#include "LoginMessage.h"
#include "NetMessageType.h"
#include "ResponseNetMessage.h"
#include "ServerConnection.h"
#include "ServerListNetMessage.h"

namespace e2e_test {
namespace {

using namespace std::chrono_literals;
using DavAde::NetMessageType;
using VoroAPI::ServerConnection;

// A library link on its own I/O thread, reading asynchronously and keeping
// every complete message it receives.
class ClientLink {
 public:
  // _io is declared before _link and so already exists here, which the link needs for its I/O
  // service.
  ClientLink() : _link(std::make_unique<ServerConnection>(_io.ios())) {}
  ~ClientLink() {
    // The I/O thread is stopped before the link goes, because the read handler uses _link, the
    // mutex and the queue from that thread.
    _io.Stop();
    _link.reset();
  }

  // Connects (TLS when caFile is given, checked against verifyName).
  bool Open(const std::string& address, int port, const std::string& caFile = "",
            const std::string& verifyName = "") {
    // Address and TLS settings are made before OpenConnection, and on the I/O thread, like the
    // other calls on the link. The result comes later through the outcome handler.
    _io.Run([&] {
      _link->SetAddress(address, port);
      _link->UseSocketAsyncOnly(true);
      if (!caFile.empty()) {
        _link->SetTrustedCAFile(caFile);
        _link->SetVerifyHostName(verifyName);
        _link->UseSSL();
      }
      _link->OpenConnection(_outcomes.Handler());
    });
    // Exactly one outcome, with no error and no timeout, counts as connected; reading starts only
    // after that.
    auto o = _outcomes.WaitFor(1, 15s);
    if (o.size() != 1 || o[0].ec || o[0].bTimedOut) return false;
    return _io.Run([&] { return _link->StartAsyncReadSignal(ReadHandler()); });
  }

  // Takes the oldest message of the given type and leaves the others queued, so a test may ask for
  // types in another order than they arrived.
  std::optional<DavAde::NetMessage> WaitFor(long type, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    // Fixed once, so that messages of other types, which also wake the wait, do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = _received.begin(); it != _received.end(); ++it) {
        if (it->GetNetMsgType().lValue == type) {
          // Copied before the erase, which invalidates the iterator.
          DavAde::NetMessage m = *it;
          _received.erase(it);
          return m;
        }
      }
      if (_cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  void Send(DavAde::NetMessage& msg) {
    _io.Run([&] { _link->SendNetMsg(&msg); });
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _bClosed;
  }

 private:
  // Each call handles one finished read and then starts the next with a new handler. An error ends
  // the chain, since no further read is started.
  ServerConnection::AsyncReadHandler ReadHandler() {
    return [this](const boost::system::error_code& ec, size_t n) {
      if (ec) {
        std::lock_guard<std::mutex> lock(_mutex);
        _bClosed = true;
        _cv.notify_all();
        return;
      }
      if (!_link->AddAsyncDataToBuffer(n)) return;
      DavAde::NetMessage msg;
      // One TCP read can bring several messages or only part of one, so the loop runs until
      // RecvNetMsg has no more to give. The lock is held just for the push, letting WaitFor look
      // at the queue in between.
      while (_link->RecvNetMsg(msg)) {
        std::lock_guard<std::mutex> lock(_mutex);
        _received.push_back(msg);
        _cv.notify_all();
      }
      _link->StartAsyncReadSignal(ReadHandler());
    };
  }

  link_test::Outcomes _outcomes;
  // Declared ahead of _link, which is constructed with this thread's I/O service.
  link_test::IoThread _io;
  std::unique_ptr<ServerConnection> _link;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<DavAde::NetMessage> _received;
  bool _bClosed = false;
};

class ClientLinkE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    // castellan listens for TLS too, with a self-signed certificate for "localhost".
    server.ep.address = castellan_test::UniqueLoopbackAddress();
    // Address, TLS port and certificate are settled before the base class's SetUp runs; the
    // server's public key is read after it.
    server.ep.tlsPort = castellan_test::FreePortOn(server.ep.address);
    ASSERT_TRUE(server.files.WriteCertificate("tls"));
    E2eTest::SetUp();
    std::string err;
    _key = VoroAPI::LoadServerPublicKey(server.files.file("pub.pem"), &err);
    ASSERT_TRUE(_key) << err;
  }

  // Answers the challenge with a log-in; the server's answer code and id.
  std::pair<long, uint32_t> LogIn(ClientLink& link, const VoroAPI::VoroLoginInfo& who) {
    // The server speaks first. If the challenge or the answer fails to arrive in time, the result
    // is {-1, 0}.
    auto challenge = link.WaitFor(NetMessageType::lCHALLENGE, 10s);
    if (!challenge) return {-1, 0};
    // The queue holds plain NetMessage objects, so the typed message is built again from the raw
    // bytes; the answer below is treated likewise.
    DavAde::ChallengeNetMessage c(challenge->Data(), challenge->Length());
    unsigned char desKey[8];
    VoroAPI::MakeClientDESKey(desKey);
    DavAde::LogInNetMessage login;
    std::string err;
    // The number from this connection's challenge goes into the log-in together with the new DES
    // key, so a log-in has to be built afresh for each link.
    if (!VoroAPI::BuildEncryptedLogin(who, DavAde::Function::lCAPTION, desKey, c.GetLoginNumber(), _key.get(), login,
                                      &err)) {
      ADD_FAILURE() << err;
      return {-1, 0};
    }
    link.Send(login);
    auto answer = link.WaitFor(NetMessageType::lRESPONSE, 15s);
    if (!answer) return {-1, 0};
    DavAde::ResponseNetMessage r(answer->Data(), answer->Length());
    return {r.GetReturnCode().lValue, r.GetClientID()};
  }

  VoroAPI::PublicKeyPtr _key;
};

TEST_F(ClientLinkE2eTest, LogsInOverPlainTcpAndTlsAndGetsItsRelayAndServers) {
  // The relay must be up before the log-in, as the connect order is expected to name its id.
  StartRelay();
  struct Case {
    const char* name;
    bool bTls;
  };
  for (const Case& c : {Case{"plain TCP", false}, Case{"TLS", true}}) {
    SCOPED_TRACE(c.name);
    ClientLink link;
    // The TLS link dials a loopback address but checks the certificate against "localhost", the
    // name it was issued for. The self-signed certificate is itself the trusted CA file.
    ASSERT_TRUE(c.bTls ? link.Open(server.ep.address, server.ep.tlsPort, server.files.file("tls.pem"), "localhost")
                       : link.Open(server.ep.address, server.ep.plainPort));
    const auto [code, id] = LogIn(link, VoroAPI::VoroLoginInfo(kCompany, "cap1", "cap1-pw"));
    ASSERT_EQ(code, DavAde::ReturnCode::lOK);
    EXPECT_GT(id, 0u);

    auto order = link.WaitFor(NetMessageType::lCONN_ORDER, 10s);
    ASSERT_TRUE(order);
    DavAde::ConnectOrderNetMessage o(order->Data(), order->Length());
    EXPECT_EQ(static_cast<uint32_t>(o.GetToID()), relay->id());
    // The port is held in network byte order: 9750 is 0x2616, which a little-endian machine would
    // read as 0x1626, or 5670, without ntohs.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(o.GetTcpPort())), 9750);
    unsigned char ticket[64];
    int len = 0;
    o.GetTicket(ticket, len);
    EXPECT_GT(len, 0);

    auto list = link.WaitFor(NetMessageType::lSERVER_LIST, 10s);
    ASSERT_TRUE(list);
    DavAde::ServerListNetMessage sl(list->Data(), list->Length());
    uint32_t addrs[16];
    int n = 0;
    sl.GetAddresses(addrs, &n);
    // An empty list passes too; only the range of the count is checked.
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 16);
  }
}

TEST_F(ClientLinkE2eTest, WrongCredentialsAreRefusedAndAWrongNameFailsTheHandshake) {
  struct Case {
    const char* name;
    VoroAPI::VoroLoginInfo who;
  };
  // The first two rows change one part of a log-in that works in the test above; the third changes
  // both user and password.
  const Case cases[] = {
      {"wrong password", VoroAPI::VoroLoginInfo(kCompany, "cap1", "not-the-password")},
      {"unknown company", VoroAPI::VoroLoginInfo("NoSuchCompany", "cap1", "cap1-pw")},
      {"unknown user", VoroAPI::VoroLoginInfo(kCompany, "nobody", "nobody-pw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each row, so each attempt gets its own challenge.
    ClientLink link;
    ASSERT_TRUE(link.Open(server.ep.address, server.ep.plainPort));
    const auto [code, id] = LogIn(link, c.who);
    // The same code is expected in all three cases, so the answer does not tell which part was
    // wrong.
    EXPECT_EQ(code, DavAde::ReturnCode::lUNAUTHORIZED);
  }
  // Port and certificate file match the TLS case that succeeds above. Only the expected name
  // differs, so the failure comes from the host name check.
  ClientLink wrongName;
  EXPECT_FALSE(
      wrongName.Open(server.ep.address, server.ep.tlsPort, server.files.file("tls.pem"), "castellan.example"));
}

}  // namespace
}  // namespace e2e_test

// Disconnect processing, the relays' out-queues and the confirmed attachment
// to a relay, run against a real session database with clients over socket
// pairs in the process's client table.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CastellanGlobals.h"
#include "ChatNetMessage.h"
#include "Client.h"
#include "Disconnect.h"
#include "EpollSet.h"
#include "HeartbeatNetMessage.h"
#include "MainLoop.h"
#include "MessageSocketImpl.h"
#include "RelayAttachment.h"
#include "RelayOutbox.h"
#include "RelayTickets.h"
#include "SessionDatabase.h"
#include "SessionTestKit.h"

namespace {

using DavAde::Client;

class SessionHandover : public voro_test::SessionDatabaseSuite<SessionHandover> {
 public:
  static constexpr const char* kDatabaseName = "session_handover";

 protected:
  static void SetUpTestSuite() {
    SessionDatabaseSuite::SetUpTestSuite();
    if (ep_fd < 0) ep_fd = epoll_create1(0);
  }
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    ASSERT_TRUE(_admin->Exec("TRUNCATE connclients, login, connrelays, relayvertex, connac, encoderlivecaptioners"));
    _conn = _db->Connect();
    ASSERT_NE(_conn, nullptr);
    MarkMainThread();
  }
  void TearDown() override {
    for (auto& c : _clients) ctClients.bRemoveFromTableByFileDesc(c->getMsgSockFileDesc());
    _clients.clear();
    for (int fd : _peers) close(fd);
    _peers.clear();
  }
  void Session(uint32_t id, const std::string& name, const std::string& type, uint32_t relay) {
    ASSERT_TRUE(_admin->Exec("INSERT INTO login (company, username, usertype) VALUES ('Acme', '" + name + "', '" + type +
                          "') ON CONFLICT DO NOTHING"));
    ASSERT_TRUE(_admin->Exec("INSERT INTO connclients (cid, organization, username, relayid) VALUES (" +
                          std::to_string(id) + ", 'Acme', '" + name + "', " + std::to_string(relay) + ")"));
  }
  // A connected client over a socket pair; returns the far end.
  std::shared_ptr<Client> Connect(uint32_t id, int* peerFd = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sockaddr_in si{};
    si.sin_family = AF_INET;
    auto client = std::make_shared<Client>(std::make_unique<DavAde::MessageSocketImpl>(sv[0], si));
    client->SetClientID(static_cast<int>(id));
    ctClients.AddToTable(client);
    _clients.push_back(client);
    _peers.push_back(sv[1]);
    if (peerFd) *peerFd = sv[1];
    return client;
  }
  std::string Lost(uint32_t id) {
    return _admin->Scalar("SELECT lostsince IS NOT NULL FROM connclients WHERE cid = " + std::to_string(id));
  }

  std::unique_ptr<VoroDBConn> _conn;
  std::vector<std::shared_ptr<Client>> _clients;
  std::vector<int> _peers;
};

TEST_F(SessionHandover, LossOfTheDirectConnection) {
  struct Case {
    const char* name;
    bool bRelayConnected;
    uint32_t relay;
    const char* lost;
  } const kCases[] = {
      {"no relay", false, 0, "t"},
      {"relay connected", true, 700, "f"},
      {"relay recorded but not connected", false, 700, "t"},
  };
  uint32_t id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++id;
    Session(id, "cap" + std::to_string(id), "captioner", c.relay);
    if (c.bRelayConnected) {
      Session(700, "relay700", "relay", 0);
      (void)Connect(700);
    }
    auto client = Connect(id);
    DisconnectFromCS(*_conn, client);
    EXPECT_FALSE(ctClients.bLookUp(static_cast<int>(id)));
    EXPECT_EQ(Lost(id), c.lost);
    TearDown();
    SetUp();
  }
}

TEST_F(SessionHandover, RelayLossMarksClientsWithoutOwnConnection) {
  Session(900, "relay900", "relay", 0);
  Session(1, "cap1", "captioner", 900);
  Session(2, "cap2", "captioner", 900);
  Session(3, "enc3", "encoder", 900);
  Session(4, "cap4", "captioner", 0);
  (void)Connect(2);
  auto relay = Connect(900);
  DisconnectFromCS(*_conn, relay);
  struct Case {
    uint32_t id;
    const char* lost;
  } const kCases[] = {{1, "t"}, {2, "f"}, {3, "t"}, {4, "f"}, {900, "t"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Lost(c.id), c.lost);
  }
  // The sessions keep their relay until purged or re-attached.
  EXPECT_EQ(_admin->Scalar("SELECT relayid FROM connclients WHERE cid = 1"), "900");
}

TEST_F(SessionHandover, RelayQueueKeepsOrderAndSurvivesBrokenSocket) {
  Session(800, "relay800", "relay", 0);
  int peer = -1;
  auto relay = Connect(800, &peer);
  // Relay 0 has no queue to take it.
  DavAde::HeartbeatNetMessage stray;
  QueueRelayMessage(0, &stray);
  EXPECT_EQ(nmQueue.getQueueSize(0), 0u);

  // Two threads queue; each one's messages keep their order.
  auto queueChats = [](const std::string& who) {
    for (int i = 0; i < 20; ++i) {
      const std::string text = who + std::to_string(i);
      DavAde::ChatNetMessage chat("SERVER", text.data(), static_cast<int>(text.size()));
      QueueRelayMessage(800, &chat);
    }
  };
  std::thread a(queueChats, "a");
  std::thread b(queueChats, "b");
  a.join();
  b.join();
  EXPECT_EQ(SendRelayQueue(*_conn, 800, relay->GetMessageSocket()), 0);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
  for (const char* who : {"a", "b"}) {
    SCOPED_TRACE(who);
    size_t at = 0;
    for (int i = 0; i < 20; ++i) {
      const size_t next = got.find(std::string(who) + std::to_string(i) + "~", at);
      ASSERT_NE(next, std::string::npos) << i;
      at = next;
    }
  }

  // The far end is gone: the relay is dropped, the rest stays queued.
  close(peer);
  _peers.clear();
  QueueRelayMessage(800, &stray);
  QueueRelayMessage(800, &stray);
  EXPECT_EQ(SendRelayQueue(*_conn, 800, relay->GetMessageSocket()), -1);
  EXPECT_FALSE(ctClients.bLookUp(800));
  EXPECT_EQ(nmQueue.getQueueSize(800), 2u);
  while (nmQueue.getQueueSize(800) > 0) nmQueue.popMsgQueue(800);
}

TEST_F(SessionHandover, AttachmentToRelay) {
  Session(500, "relay500", "relay", 0);
  Session(501, "relay501", "relay", 0);
  Session(10, "cap10", "captioner", 0);
  ASSERT_TRUE(_admin->Exec("UPDATE connclients SET lostsince = now() WHERE cid = 10"));
  struct Case {
    const char* name;
    uint32_t client;
    int relay;
    const char* relayid;  // of the client's row afterwards
    const char* vertices;  // confirmed trunks afterwards
  } const kCases[] = {
      {"first confirmation", 10, 500, "500", "0"},
      {"repeated confirmation", 10, 500, "500", "0"},
      {"switch of relay", 10, 501, "501", "0"},
      {"relay confirming itself", 500, 500, "0", "0"},
      {"relay-to-relay trunk", 501, 500, "0", "1"},
      {"trunk reconfirmed", 501, 500, "0", "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client_info ci(c.client);
    ASSERT_TRUE(_conn->GetClientDataByID(ci));
    EXPECT_EQ(AttachClientToRelay(*_conn, ci, c.relay), 1);
    EXPECT_EQ(_admin->Scalar("SELECT relayid FROM connclients WHERE cid = " + std::to_string(c.client)), c.relayid);
    EXPECT_EQ(_admin->Scalar("SELECT count(*) FROM relayvertex WHERE pendingsince IS NULL"), c.vertices);
  }
  EXPECT_EQ(Lost(10), "f");
}

TEST_F(SessionHandover, EncoderLeavingItsRelay) {
  Session(600, "relay600", "relay", 0);
  Session(20, "enc20", "encoder", 600);
  Session(21, "cap21", "captioner", 600);
  ASSERT_TRUE(_admin->Exec("INSERT INTO connac (agency, accesscode, primeencid) VALUES ('Acme', 'empty', 20)"));
  ASSERT_TRUE(_admin->Exec("INSERT INTO encoderlivecaptioners (encid, service, actcapid) VALUES (20, 1, 21)"));
  client_info ci(20);
  ASSERT_TRUE(_conn->GetClientDataByID(ci));
  DisconnectFromRS(*_conn, ci);
  EXPECT_EQ(_admin->Scalar("SELECT primeencid FROM connac WHERE accesscode = 'empty'"), "0");
  EXPECT_EQ(_admin->Scalar("SELECT count(*) FROM encoderlivecaptioners"), "0");
  EXPECT_EQ(_admin->Scalar("SELECT relayid FROM connclients WHERE cid = 20"), "0");
  EXPECT_EQ(Lost(20), "t");
}

}  // namespace

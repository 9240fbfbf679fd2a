// The session workers over a real session database: log-ins of one account
// take each other's place in posting order while other accounts' log-ins go
// on beside them, and a log-in whose connection is gone is skipped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Tickets are single DES, as the wire carries them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "AccessResponseNetMessage.h"
#include "CastellanGlobals.h"
#include "CastellanSettings.h"
#include "Client.h"
#include "ConnectOrderNetMessage.h"
#include "DBConnImpl.h"
#include "LogInSession.h"
#include "ResponseNetMessage.h"
#include "RelayTickets.h"
#include "RedundancySpool.h"
#include "VoroDBConn.h"
#include "MessageSocketImpl.h"
#include "NetMessageType.h"
#include "SessionTestKit.h"
#include "SessionWorkers.h"

namespace {

using DavAde::Client;

class SessionWorkersTest : public voro_test::SessionDatabaseSuite<SessionWorkersTest> {
 public:
  static constexpr const char* kDatabaseName = "session_workers";

 protected:
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    _db->SetAsDefaults();
    sPostgresHost = _db->cluster().host();
    sPostgresDatabaseName = _db->name();
    sPostgresUser = voro_test::SessionDatabase::kServerRole;
    sPostgresPassword = voro_test::SessionDatabase::kServerPassword;
    // One weighted relay, so that log-ins are served.
    ASSERT_TRUE(_admin->Exec(
        "TRUNCATE connclients, login, connrelays, relayweights;"
        "INSERT INTO login (company, username, usertype) VALUES ('Relays', 'r1', 'relay');"
        "INSERT INTO connclients (cid, organization, username, relayid) VALUES (700, 'Relays', 'r1', 0);"
        "INSERT INTO connrelays (cid, ipaddr, tcpport, udpport, sslport) VALUES (700, 16777343, 1, 2, 3);"
        "INSERT INTO relayweights VALUES ('Relays', 'r1', 10);"));
  }
  void TearDown() override {
    for (int fd : _fds) close(fd);
  }
  std::shared_ptr<Client> NewConnection() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    _fds.push_back(sv[1]);
    sockaddr_in si{};
    si.sin_family = AF_INET;
    return std::make_shared<Client>(std::make_unique<DavAde::MessageSocketImpl>(sv[0], si));
  }
  static void AddAccount(const std::string& name) {
    ASSERT_TRUE(_admin->Exec("INSERT INTO login (company, username, usertype) VALUES ('Acme', '" + name +
                             "', 'captioner') ON CONFLICT DO NOTHING"));
  }
  static SessionWorkers::Job NewSessionJob(uint64_t serial, const std::shared_ptr<Client>& client,
                                           const std::string& name) {
    SessionWorkers::Job job;
    job.serial = serial;
    job.request.client = client;
    job.request.company = "Acme";
    job.request.name = name;
    for (int i = 0; i < 8; ++i) job.request.key[i] = static_cast<unsigned char>(0x10 + 2 * i + serial % 2);
    job.request.clientAddress = 16777343;
    return job;
  }
  // Every outcome of n jobs, by serial.
  static std::map<uint64_t, SessionOutcome> TakeAll(SessionWorkers& workers, size_t n) {
    std::map<uint64_t, SessionOutcome> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      for (auto& r : workers.TakeResults()) out[r.serial] = std::move(r.outcome);
      if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  std::vector<int> _fds;
};

TEST_F(SessionWorkersTest, OneAccountsLogInsReplaceEachOtherInPostingOrder) {
  const std::vector<std::string> others = {"b", "c", "d", "e"};
  AddAccount("a");
  for (const auto& name : others) AddAccount(name);
  SessionWorkers workers;
  ASSERT_TRUE(workers.Start(4));
  std::vector<std::shared_ptr<Client>> connections;
  std::map<uint64_t, std::string> accountOf;
  uint64_t serial = 0;
  for (int round = 0; round < 6; ++round) {
    for (const std::string& name : {std::string("a"), others[static_cast<size_t>(round) % others.size()]}) {
      connections.push_back(NewConnection());
      workers.Post(NewSessionJob(++serial, connections.back(), name));
      accountOf[serial] = name;
    }
  }
  auto outcomes = TakeAll(workers, accountOf.size());
  workers.RequestStop();
  ASSERT_TRUE(workers.JoinUntil(SupervisedThread::Clock::now() + std::chrono::seconds(30)));
  ASSERT_EQ(outcomes.size(), accountOf.size());

  std::map<std::string, uint32_t> lastId;  // each account's last-posted session
  for (auto& [s, o] : outcomes) {
    SCOPED_TRACE(s);
    EXPECT_EQ(o.end, SessionOutcome::End::kComplete);
    ASSERT_NE(o.id, 0u);
    ASSERT_FALSE(o.frames.empty());
    // The first answer is the positive response.
    EXPECT_EQ(static_cast<uint8_t>(o.frames[0][1]), DavAde::NetMessageType::lRESPONSE);
    lastId[accountOf[s]] = o.id;
  }
  // Only the last log-in of each account keeps a session: each removed the
  // one before it, which had been made by then.
  for (const auto& [name, id] : lastId) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Q("SELECT string_agg(cid::text, ',') FROM connclients WHERE username = '" + name + "'"),
              std::to_string(id));
  }
}

TEST_F(SessionWorkersTest, LogInWhoseConnectionIsGoneIsSkipped) {
  AddAccount("gone");
  SessionWorkers workers;
  ASSERT_TRUE(workers.Start(2));
  SessionWorkers::Job job;
  {
    auto connection = NewConnection();
    job = NewSessionJob(1, connection, "gone");
  }
  workers.Post(std::move(job));
  auto outcomes = TakeAll(workers, 1);
  workers.RequestStop();
  ASSERT_TRUE(workers.JoinUntil(SupervisedThread::Clock::now() + std::chrono::seconds(30)));
  ASSERT_EQ(outcomes.size(), 1u);
  const SessionOutcome& o = outcomes[1];
  EXPECT_EQ(o.end, SessionOutcome::End::kSkipped);
  EXPECT_EQ(o.id, 0u);
  EXPECT_EQ(Q("SELECT count(*) FROM connclients WHERE username = 'gone'"), "0");
}

// The relay of a ticket: its row and its session's key come in one read;
// a relay without a session, with a bad key or without a connection here is
// passed over for the next candidate.
TEST_F(SessionWorkersTest, TicketIsMadeWithTheFirstUsableRelaysKey) {
  // 701 usable; 702 has no session row; 703 a key of four bytes; 704 is not
  // connected to this server.
  ASSERT_TRUE(_admin->Exec(
      "INSERT INTO connrelays (cid, ipaddr, tcpport, udpport, sslport) VALUES "
      "(701, 33554559, 9750, 9751, 9752), (702, 1, 1, 1, 1), (703, 1, 1, 1, 1), (704, 1, 1, 1, 1);"
      "INSERT INTO connclients (cid, organization, username, personalkey) VALUES "
      "(701, 'Relays', 'r701', decode('0123456789abcdef', 'hex')), (703, 'Relays', 'r703', decode('01234567', 'hex')),"
      "(704, 'Relays', 'r704', decode('0123456789abcdef', 'hex'));"));
  std::vector<std::shared_ptr<Client>> relays;
  for (int id : {701, 702, 703}) {
    relays.push_back(NewConnection());
    relays.back()->SetClientID(id);
    ctClients.AddToTable(relays.back());
  }
  FileSystemOpsImpl ops;
  VoroDBConn db(DBConnImpl::Create(), &ops);
  ASSERT_TRUE(db.mConnect(sPostgresHost, sPostgresDatabaseName, sPostgresUser, sPostgresPassword));

  struct Case {
    int relay;
    TicketOutcome outcome;
  };
  const Case kCases[] = {{701, TicketOutcome::kMade},
                         {702, TicketOutcome::kNoRelay},
                         {703, TicketOutcome::kNoRelay},
                         {704, TicketOutcome::kNoRelay}};
  constexpr uint32_t kClient = 4242;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.relay);
    std::atomic<int32_t> granted{0};
    std::vector<DavAde::ConnectOrderNetMessage> orders;
    const TicketOutcome outcome =
        MakeRelayTicket(db, granted, kClient, 16777343, c.relay, DavAde::RequestCode(DavAde::RequestCode::lCONNECT),
                        [&orders](DavAde::NetMessage& m) {
                          orders.push_back(static_cast<DavAde::ConnectOrderNetMessage&>(m));
                        });
    EXPECT_EQ(outcome, c.outcome);
    ASSERT_EQ(orders.size(), c.outcome == TicketOutcome::kMade ? 1u : 0u);
    if (orders.empty()) continue;
    const DavAde::ConnectOrderNetMessage& order = orders[0];
    EXPECT_EQ(order.GetToID(), c.relay);
    EXPECT_EQ(order.GetAddress(), 33554559u);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(order.GetTcpPort())), 9750);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(order.GetUdpPort())), 9751);
    // The relay reads the client's id with its own key.
    unsigned char ticket[64];
    int len = 0;
    order.GetTicket(ticket, len);
    ASSERT_EQ(len, 16);
    DES_cblock key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    unsigned char plain[8];
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(ticket), reinterpret_cast<DES_cblock*>(plain), &schedule,
                    DES_DECRYPT);
    const uint32_t id = static_cast<uint32_t>(plain[0]) | (static_cast<uint32_t>(plain[1]) << 8) |
                        (static_cast<uint32_t>(plain[2]) << 16) | (static_cast<uint32_t>(plain[3]) << 24);
    EXPECT_EQ(id, kClient);
  }
  for (const auto& relay : relays) EXPECT_TRUE(ctClients.bRemoveFromTableByFileDesc(relay->getMsgSockFileDesc()));
  db.mDisconnectFromSQL();
}

// A new session as the log-in leaves it: its row's access code, the log
// lines of a code it could not start in, an encoder's keys as the database
// holds them, and the account's earlier session gone.
TEST_F(SessionWorkersTest, NewSessionStartsAsItsAccountTypeWants) {
  ASSERT_TRUE(_admin->Exec(
      "INSERT INTO sessions (agency, accesscode) VALUES ('Crew', 'defaultchat'), ('Other', 'defaultchat') "
      "ON CONFLICT DO NOTHING;"
      "INSERT INTO login (company, username, usertype) VALUES ('Crew', 'cap', 'captioner'), "
      "('Crew', 'mon', 'monitor'), ('Bare', 'mon', 'monitor'), ('Crew', 'enc', 'encoder'), "
      "('Crew', 'busy', 'captioner'), ('Relays', 'r2', 'relay');"
      "INSERT INTO connclients (cid, organization, username) VALUES (801, 'Crew', 'cap'), (802, 'Relays', 'r2')"));
  FileSystemOpsImpl ops;
  VoroDBConn db(DBConnImpl::Create(), &ops);
  ASSERT_TRUE(db.mConnect(sPostgresHost, sPostgresDatabaseName, sPostgresUser, sPostgresPassword));
  struct Case {
    const char* company;
    const char* name;
    int32_t ticketsGranted;
    SessionOutcome::End end;
    const char* accessCode;     // of the new row
    bool bAbsentLogged;         // that the company has no such code
    uint32_t earlier;           // a session of the account before (0: none)
  };
  const Case kCases[] = {
      {"Crew", "cap", 0, SessionOutcome::End::kComplete, "defaultchat", false, 801},
      {"Crew", "mon", 0, SessionOutcome::End::kComplete, "defaultchat", false, 0},
      {"Bare", "mon", 0, SessionOutcome::End::kComplete, "", true, 0},
      {"Crew", "enc", 0, SessionOutcome::End::kComplete, "", false, 0},
      {"Crew", "busy", 1000, SessionOutcome::End::kDrop, "", false, 0},
      {"Relays", "r2", 0, SessionOutcome::End::kComplete, "", false, 802},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.company) + " " + c.name);
    auto connection = NewConnection();
    connection->GetTicketsGranted().store(c.ticketsGranted);
    SessionWorkers::Job job = NewSessionJob(1, connection, c.name);
    job.request.company = c.company;
    // A personal key the keys can be wrapped with (odd parity).
    const unsigned char kPersonal[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    std::memcpy(job.request.key, kPersonal, sizeof kPersonal);
    voro_test::LogCapture log;
    SessionOutcome o = OpenNewSession(db, job.request);
    EXPECT_EQ(o.end, c.end);
    ASSERT_NE(o.id, 0u);
    const std::string sid = std::to_string(o.id);
    EXPECT_EQ(Q("SELECT accesscode FROM connclients WHERE cid=" + sid), c.accessCode);
    const std::string absent = std::string("access code ") + c.company + " defaultchat does not exist\n";
    EXPECT_EQ(log.Count(absent), c.bAbsentLogged ? 1 : 0) << log.Text();
    if (c.earlier != 0) {
      EXPECT_EQ(Q("SELECT count(*) FROM connclients WHERE cid=" + std::to_string(c.earlier)), "0");
      EXPECT_TRUE(log.Contains(std::string("TRACE: cleaning up a previous connection still registered for user ") +
                               c.company + " " + c.name + "\n"))
          << log.Text();
    }
    if (std::string(c.name) == "enc") {
      // The keys frame as the keys read back from the database make it.
      unsigned char des[8] = {};
      unsigned char aes[88] = {};
      ASSERT_TRUE(GetEncryptedAudioKeys(db, static_cast<int>(o.id), static_cast<int>(o.id), des, aes));
      DavAde::AccessResponseNetMessage keys(c.name, c.company, "", des, DavAde::ReturnCode(DavAde::ReturnCode::lOK),
                                            aes);
      std::string expected;
      keys.GetSendBuffer(true, expected);
      ASSERT_FALSE(o.frames.empty());
      EXPECT_EQ(o.frames.back(), expected);
      EXPECT_NE(Q("SELECT aes256audiokey FROM connclients WHERE cid=" + sid), "");
    }
    o.Wipe();
  }
  db.mDisconnectFromSQL();
}

}  // namespace

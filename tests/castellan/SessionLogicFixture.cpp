#include "SessionLogicFixture.h"

#include "ChatNetMessage.h"
#include "EventLog.h"

namespace voro_test {

SessionDatabase* SessionLogicTest::_db = nullptr;
AdminConn* SessionLogicTest::_admin = nullptr;
const char* SessionLogicTest::_sDatabaseName = "session_logic_test";

void SessionLogicTest::SetUpTestSuite() {
  // One database for every suite of the binary: each test empties the tables.
  if (_db == nullptr) {
    std::string err;
    _db = SessionDatabase::Create(_sDatabaseName, &err).release();
    ASSERT_NE(_db, nullptr) << err;
    _admin = new AdminConn(*_db);
    ASSERT_TRUE(_admin->ok());
  }
  _db->SetAsDefaults();
  DavAde::nSenderID = kServerId;
}

void SessionLogicTest::TearDownTestSuite() { FlushEvents(); }

void SessionLogicTest::SetUp() {
  ASSERT_NE(_db, nullptr);
  LogCapture warmUp;  // the log writer must run before anything logs
  FlushEvents();
  ASSERT_TRUE(_admin->Exec(
      "TRUNCATE login, sessions, secondaryencoders, sharedsessions, connclients, connac, multiac, "
      "encoderlivecaptioners, currentlink, proxyendpointassignments, namedendpoints, removelist, modifiedac, "
      "eventlog, connrelays, relayvertex, captionlog"));
  nmQueue.clear();
  _dbc = ConnectWithOps(*_db, nullptr);
  ASSERT_NE(_dbc, nullptr);
}

void SessionLogicTest::TearDown() { nmQueue.clear(); }

std::vector<Queued> SessionLogicTest::Drain(int relayId) {
  std::vector<Queued> out;
  while (auto msg = nmQueue.frontMsgQueue(relayId)) {
    out.push_back({msg});
    nmQueue.popMsgQueue(relayId);
  }
  return out;
}

std::vector<std::string> SessionLogicTest::ChatTexts(const std::vector<Queued>& msgs) {
  std::vector<std::string> out;
  for (const Queued& q : msgs) {
    if (q.type() != DavAde::NetMessageType::lCHAT) continue;
    auto chat = q.as<DavAde::ChatNetMessage>();
    if (chat.GetName() != "SERVER") continue;
    char text[DavAde::ChatNetMessage::nMAX_CHAT_LEN + 1] = {};
    int len = 0;
    chat.GetChat(text, len);
    out.emplace_back(text, static_cast<size_t>(len));
  }
  return out;
}

void SessionLogicTest::Account(const std::string& company, const std::string& user, const std::string& type) {
  Exec("INSERT INTO login VALUES (" + Lit(company) + "," + Lit(user) + "," + Lit(type) + ", 'x')");
}

void SessionLogicTest::Session(uint32_t id, const std::string& company, const std::string& user,
                               const std::string& code, uint32_t flags, uint32_t relay) {
  Exec("INSERT INTO connclients (cid, organization, username, accesscode, connflags, relayid) VALUES (" +
       std::to_string(id) + "," + Lit(company) + "," + Lit(user) + "," + Lit(code) + "," + std::to_string(flags) +
       "," + std::to_string(relay) + ")");
}

void SessionLogicTest::Code(const std::string& company, const std::string& code, int service,
                            const std::string& primaryEncoderUser) {
  Exec("INSERT INTO sessions VALUES (" + Lit(company) + "," + Lit(code) + "," + std::to_string(service) + "," +
       Lit(company) + "," + Lit(primaryEncoderUser) + ")");
}

void SessionLogicTest::FlushEvents() { DBLog("", "", "", "", true, true); }

int SessionLogicTest::Links(uint32_t to, uint32_t from, int cls) {
  return Count("SELECT count(*) FROM currentlink WHERE clientto=" + std::to_string(to) +
               " AND clientfrom=" + std::to_string(from) + " AND msgclass=" + std::to_string(cls));
}

}  // namespace voro_test

#include "E2eFixture.h"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>
#include <tuple>
#include <vector>

#include "AccessResponseNetMessage.h"
#include "MultiACResponseNetMessage.h"
#include "NetMessageType.h"

namespace e2e_test {

using DavAde::NetMessageType;

const char* const kCompany = "Newsroom";
const char* const kCode = "NEWS";

namespace {


const char* TypeText(Role r) {
  switch (r) {
    case Role::kEncoder: return "encoder";
    case Role::kCaptioner: return "captioner";
    case Role::kMonitor: return "monitor";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

long FunctionOf(Role r) {
  switch (r) {
    case Role::kEncoder: return DavAde::Function::lENCODE;
    case Role::kCaptioner: return DavAde::Function::lCAPTION;
    case Role::kMonitor: return DavAde::Function::lMONITOR;
  }
  return DavAde::Function::lCAPTION;
}

// Works only while a test is running, as there is no current test otherwise. The name is cut to 60
// characters, so tests must differ before that: "e2e_connectione2etest_" takes 22 and leaves 38
// for the test's own name.
std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("e2e_") + info->test_suite_name() + "_" + info->name();
  // tolower() is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.substr(0, 60);
}

// Builds one line of links in a fixed order: from 5 to 7 with class 16 reads "5>7:10", the class
// being in hex. An id of 0 selects all rows. string_agg over no rows is NULL, so COALESCE turns
// that into an empty string. Routes() has to print the same format.
std::string LinkSql(const std::string& table, uint32_t id) {
  std::string sql = "SELECT COALESCE(string_agg(clientfrom || '>' || clientto || ':' || to_hex(msgclass), ' ' "
                    "ORDER BY clientfrom, clientto, msgclass), '') FROM " + table;
  if (id != 0) sql += " WHERE clientfrom = " + std::to_string(id) + " OR clientto = " + std::to_string(id);
  return sql;
}

}  // namespace

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  // Taken as unsigned char so that a byte such as 0xff prints as "ff" and is not sign-extended to
  // eight digits.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

bool IsChat(const Received& m, const std::string& text) {
  // The type is tested first, so ChatText() is given chat messages only.
  return m.type == NetMessageType::lCHAT && voro_standins::ChatText(m) == text;
}

void E2eTest::SetUp() {
  std::string err;
  // [General] comes last so that ExtraGeneralSettings() lands inside it; what
  // ExtraServerSections() adds must therefore open a section of its own.
  const std::string extra =
      "[Group]\nskip_standby = 1\n[Security]\nenable_argon2_passwords = 1\n[General]\nmessage_worker_threads = 3\n" +
      ExtraGeneralSettings() + ExtraServerSections();
  ASSERT_TRUE(server.Start(TestName(), false, extra, &err)) << err;
  ASSERT_EQ(voro_test::RunCommand("openssl pkey -in " + voro_test::ShellQuote(server.files.file("priv.key")) +
                                  " -pubout -out " + voro_test::ShellQuote(server.files.file("pub.pem")))
                .exitCode,
            0);
  key = voro_standins::PublicKey::FromPemFile(server.files.file("pub.pem"), &err);
  ASSERT_TRUE(key) << err;

  struct Row {
    const char* name;
    const char* type;
  } const kAccounts[] = {
      {"relay1", "relay"},   {"enc1", "encoder"},     {"enc2", "encoder"},     {"cap1", "captioner"},
      {"cap2", "captioner"}, {"mon1", "monitor"},   {"relay2", "relay"},
  };
  std::string sql;
  for (const auto& a : kAccounts) {
    // Every password is the account name plus "-pw", so "cap1" has "cap1-pw". StartRelay(),
    // StartOtherRelay() and Attached() build their log-ins on this rule.
    const std::string hash = castellan_test::Argon2idHash(std::string(a.name) + "-pw", 256, 1, 1);
    ASSERT_FALSE(hash.empty());
    sql += "INSERT INTO login (company, username, usertype, password) VALUES ('" + std::string(kCompany) + "', '" +
           a.name + "', '" + a.type + "', '" + hash + "');\n";
  }
  sql += "INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) VALUES ('" +
         std::string(kCompany) + "', '" + kCode + "', 1, '" + kCompany + "', 'enc1');\n";
  // Attached() waits for an answer about this code, so non-encoder clients depend on this row.
  sql += "INSERT INTO sessions (agency, accesscode) VALUES ('" + std::string(kCompany) + "', 'defaultchat');\n";
  sql += "INSERT INTO relayweights VALUES ('" + std::string(kCompany) + "', 'relay1', 10);\n";
  sql += "INSERT INTO relayweights VALUES ('" + std::string(kCompany) + "', 'relay2', 10);\n";
  ASSERT_TRUE(Exec(sql));
}

void E2eTest::TearDown() {
  // A test that failed early or never started a relay has none to stop.
  if (relay) relay->Stop();
  if (HasFailure()) {
    const std::string out = server.process.Output();
    // The whole log is kept beside the test binary; its end says what it did last.
    const std::string keep = TestName() + ".castellan.out";
    voro_test::WriteFile(keep, out);
    std::printf("---- castellan output (last 6000 bytes; all of it in %s) ----\n%s\n", keep.c_str(),
                out.size() > 6000 ? out.substr(out.size() - 6000).c_str() : out.c_str());
  }
}

void E2eTest::StartRelay() {
  relay = std::make_unique<StandInRelay>(voro_standins::Account{kCompany, "relay1", "relay1-pw"}, key);
  std::string err;
  // No ports are passed, so the relay announces its defaults, and 9750 is the TCP port awaited
  // below.
  ASSERT_TRUE(relay->Start(server.ep.address, server.ep.plainPort, &err)) << err;
  // Ports recorded: tickets can be made for this relay.
  ASSERT_TRUE(WaitSql("SELECT tcpport FROM connrelays WHERE cid = " + std::to_string(relay->id()), "9750", 10));
}

std::unique_ptr<StandInRelay> E2eTest::StartOtherRelay(const std::string& name, uint16_t tcpPort) {
  auto r = std::make_unique<StandInRelay>(voro_standins::Account{kCompany, name, name + "-pw"}, key);
  std::string err;
  // EXPECT is used because a function that returns a value cannot use ASSERT. The relay is
  // returned even after a failure, so callers should check for one. The UDP port is the one after
  // tcpPort.
  EXPECT_TRUE(r->Start(server.ep.address, server.ep.plainPort, &err, tcpPort, static_cast<uint16_t>(tcpPort + 1)))
      << err;
  EXPECT_TRUE(WaitSql("SELECT tcpport FROM connrelays WHERE cid = " + std::to_string(r->id()), std::to_string(tcpPort),
                      10));
  return r;
}

// Logs in, attaches and waits until the server has recorded the relay, so a test can act on the
// client at once. Without via the fixture's own relay is used and must already be started.
std::unique_ptr<StandInClient> E2eTest::Attached(const std::string& name, Role role, StandInRelay* via) {
  StandInRelay& target = via != nullptr ? *via : *relay;
  auto c = std::make_unique<StandInClient>(voro_standins::Account{kCompany, name, name + "-pw"}, FunctionOf(role),
                                           key);
  std::string err;
  EXPECT_TRUE(c->LogIn(server.ep.address, server.ep.plainPort, &err)) << err;
  EXPECT_TRUE(c->AttachTo(target, &err)) << err;
  EXPECT_TRUE(WaitSql("SELECT relayid FROM connclients WHERE cid = " + std::to_string(c->id()),
                      std::to_string(target.id()), 10))
      << name << " (" << TypeText(role) << ") never attached";
  if (role != Role::kEncoder) {
    auto first = c->inbox().Take(
        [](const Received& m) {
          return m.type == NetMessageType::lACC_RESP &&
                 m.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == "defaultchat";
        },
        10);
    EXPECT_TRUE(first) << name << " got no defaultchat answer";
  }
  return c;
}

// Returns only when the member's chat links exist. A failed ASSERT leaves just this function, so
// the caller has to check for failures itself.
void E2eTest::JoinCode(StandInClient& c, const std::string& code) {
  ASSERT_TRUE(c.Join(code));
  auto answer = c.inbox().Take(
      [&](const Received& m) {
        return m.type == NetMessageType::lACC_RESP && m.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == code;
      },
      10);
  ASSERT_TRUE(answer) << c.account().name << " got no answer for " << code;
  ASSERT_EQ(answer->As<DavAde::AccessResponseNetMessage>().GetReturnCode().lValue, DavAde::ReturnCode::lOK);
  // The answer goes out before the chat links are made; the notice comes
  // after them, along the member's own link.
  ASSERT_TRUE(TakeChat(c, "Client " + c.account().name + " has joined " + kCompany + " " + code + ".\r\n"));
}

bool E2eTest::WaitSql(const std::string& sql, const std::string& want, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Sql(sql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look, so a value that arrived during the final sleep still counts; with 0 seconds
  // this is the only query.
  return Sql(sql) == want;
}

std::string E2eTest::Links(uint32_t id) const { return Sql(LinkSql("currentlink", id)); }

std::string E2eTest::Routes(uint32_t id) const {
  std::vector<std::tuple<uint32_t, uint32_t, int>> rows;
  for (const auto& r : relay->Routes()) {
    if (id == 0 || r.from == id || r.to == id) rows.emplace_back(r.from, r.to, r.msgClass);
  }
  // Tuples sort by sender, receiver and class, the same order as the ORDER BY in LinkSql().
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& [from, to, cls] : rows) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u>%u:%x", from, to, cls);
    if (!out.empty()) out += " ";
    out += buf;
  }
  return out;
}

bool E2eTest::RoutesBecome(const char* want, uint32_t id, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // With no wanted text the routes are compared with the server's links, read again on each
    // round because both sides may still be changing. The check comes before the deadline, so it
    // runs at least once.
    if (Routes(id) == (want != nullptr ? std::string(want) : Links(id))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string E2eTest::Events(const std::string& user) const {
  // Events with equal times are ordered by ctid, the row's place in the table, to keep the result
  // steady.
  return Sql("SELECT COALESCE(string_agg(event, '|' ORDER BY eventtime, ctid), '') FROM eventlog WHERE username = '" +
             user + "'");
}

std::optional<Received> E2eTest::TakeChat(StandInClient& c, const std::string& text, int seconds) {
  return c.inbox().Take([&](const Received& m) { return IsChat(m, text); }, seconds);
}

// Reads the 8-byte key from either kind of answer and unwraps it with this client, giving
// lower-case hex that can be compared with StoredDesKeyHex(). Anything but lACC_RESP is read as
// the multiple answer, so callers must pass one of the two.
std::string E2eTest::AnswerDesKeyHex(StandInClient& c, const Received& answer) const {
  unsigned char des[8];
  if (answer.type == NetMessageType::lACC_RESP) {
    answer.As<DavAde::AccessResponseNetMessage>().GetAudioDESKey(des);
  } else {
    answer.As<DavAde::MultiACResponseNetMessage>().GetAudioDESKey(des);
  }
  return Hex(c.Unwrap(des, sizeof des));
}

std::string E2eTest::StoredDesKeyHex(uint32_t encoder) const {
  return Sql("SELECT encode(audiokey, 'hex') FROM connclients WHERE cid = " + std::to_string(encoder));
}

void EncoderAndTwoCaptioners::SetUp() {
  E2eTest::SetUp();
  // Without this a failed server start would be followed by StartRelay() using a key that may be
  // null.
  if (HasFatalFailure()) return;
  StartRelay();
  enc = Attached("enc1", Role::kEncoder);
  a = Attached("cap1", Role::kCaptioner);
  b = Attached("cap2", Role::kCaptioner);
  JoinCode(*a, kCode);
  JoinCode(*b, kCode);
  // Attached() reports with EXPECT, which is not fatal. This makes any such failure fatal, so
  // GoogleTest skips the test body.
  ASSERT_FALSE(HasFailure());
}

}  // namespace e2e_test

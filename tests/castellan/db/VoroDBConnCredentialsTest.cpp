// Log-in checks, stored passwords, session ids and session keys against a real
// PostgreSQL server; reference hashes come from md5sum and Debian's argon2 tool.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "Argon2Block.h"
#include "DBConnImpl.h"
#include "ServerLog.h"
#include "SessionDatabase.h"
#include "TestDirs.h"
#include "TestSupport.h"
#include "VoroDBConn.h"

namespace {

using voro_test::Hex;
using voro_test::RunCommand;
using voro_test::SessionDatabase;
using voro_test::ShellQuote;

// The encoded hash printed by the argon2 tool ends in a newline, which would spoil both the exact
// length check and the text stored in the login table. Testing for empty before back() makes empty
// output harmless: it comes back empty.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Reference digests and hashes from independent tools.
std::string Md5Tool(const std::string& text) {
  // printf '%s' adds no newline, so the digest covers exactly the bytes of the text. md5sum prints
  // the 32 hex digits followed by a file name, hence the cut at 32.
  auto r = RunCommand("printf '%s' " + ShellQuote(text) + " | md5sum", false);
  return r.output.substr(0, 32);
}

// Runs the tool with time cost 3, 65536 KiB and 4 lanes, the same parameters the tests expect in
// hashes made by VoroDBConn. With -e the tool prints just the encoded hash. The variant argument
// exists so that a test can ask for argon2i, which must not pass for argon2id.
std::string Argon2Tool(const std::string& password, const std::string& salt, const std::string& variant = "-id") {
  auto r = RunCommand("printf '%s' " + ShellQuote(password) + " | argon2 " + ShellQuote(salt) + " " + variant +
                          " -t 3 -k 65536 -p 4 -l 32 -e",
                      false);
  return Trimmed(r.output);
}

// A text value for psql that survives any quotes, backslashes or encoding.
std::string Lit(const std::string& text) { return "convert_from(decode('" + Hex(text) + "', 'hex'), 'UTF8')"; }

// What a call printed and logged (the log writes to standard output in simple mode).
template <typename Fn>
std::string Logged(Fn&& fn) {
  // The flush has to come before the capture ends, or buffered log lines would be missed here and
  // reach the terminal later. GoogleTest allows one stdout capture at a time, so fn must not start
  // its own. Callers get fn's result through a variable the lambda captures by reference.
  testing::internal::CaptureStdout();
  fn();
  flushLog();
  return testing::internal::GetCapturedStdout();
}

// One database serves the whole suite, while rows and the connection under test are renewed for
// each test. Tests therefore reuse fixed names and session ids freely, as long as they touch just
// login and connclients; rows put in other tables must be removed by the test itself.
class CredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(setupLogging(true, ""));
    std::string err;
    // The static pointer takes ownership from release(), and TearDownTestSuite deletes it. When
    // creation fails, it stays null and SetUp fails each test instead of letting it dereference
    // null.
    _db = SessionDatabase::Create("credentials_test", &err).release();
    ASSERT_NE(_db, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete _db;
    _db = nullptr;
    closeLog();
  }
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    ASSERT_TRUE(_db->Exec("DELETE FROM login; DELETE FROM connclients;"));
    _dbc = _db->Connect();
    ASSERT_NE(_dbc, nullptr);
  }
  // The switch is static and outlives the connection object, so a test that turned it on would
  // otherwise change how later tests check and upgrade MD5 passwords.
  void TearDown() override { VoroDBConn::SetArgon2Enabled(false); }

  static bool AddAccount(const std::string& company, const std::string& user, const std::string& type,
                         const std::string& stored) {
    // The values go through Lit as hex, so names with quotes or statement text are stored exactly
    // as given and any trouble with them must come from the code under test.
    return _db->Exec("INSERT INTO login (company, username, usertype, password) VALUES (" + Lit(company) + ", " +
                     Lit(user) + ", " + Lit(type) + ", " + Lit(stored) + ")");
  }
  static std::string StoredPassword(const std::string& company, const std::string& user) {
    return _db->Scalar("SELECT password FROM login WHERE company=" + Lit(company) + " AND username=" + Lit(user));
  }
  // NULL when hexKey is empty.
  static bool AddSession(uint32_t id, const std::string& column, const char* hexKey) {
    // A null pointer stores SQL NULL, while "" goes through decode() and stores a bytea of length
    // zero. The two cases are kept apart because the tests cover both. The column name is put into
    // the statement as it is, so it must be a plain identifier.
    std::string value = hexKey == nullptr ? "NULL" : "decode('" + std::string(hexKey) + "', 'hex')";
    return _db->Exec("INSERT INTO connclients (cid, " + column + ") VALUES (" + std::to_string(id) + ", " + value +
                     ")");
  }

  static SessionDatabase* _db;
  std::unique_ptr<VoroDBConn> _dbc;
};
SessionDatabase* CredentialsTest::_db = nullptr;

// Each case is one log-in, judged by three things: the return code, the log and the stored
// password afterwards. The codes seen here are 1 for accepted, 0 for refused, -1 for a failed
// query and -2 for a website administrator, who is turned away even with the right password.
TEST_F(CredentialsTest, Authenticate) {
  // The length limit applies to company, user and password added together: 40 + 40 + 20 = 100
  // still logs in, while 41 + 40 + 20 = 101 is refused although the password is right.
  const std::string company40(40, 'c');
  const std::string user40(40, 'u');
  const std::string company41(41, 'c');
  const std::string password20 = "p4ssw0rd-twenty-chrs";
  ASSERT_EQ(password20.size(), 20u);

  // kUpgraded means that a successful log-in replaced the MD5 digest with an argon2id hash. That
  // takes both the right password and the switch being on; a wrong password must leave the digest
  // as it was.
  enum class After { kUnchanged, kUpgraded };
  struct Case {
    const char* name;
    std::string company, user, usertype;
    std::string stored;  // empty: no account
    std::string given;
    bool argon2Switch;
    int want;
    After after;
    const char* log = nullptr;  // a line the check logs, if any
    bool connected = true;
  };
  // The length of 97 follows from the format: 31 characters up to and including the $ after p=4,
  // 22 for the 16-byte salt in unpadded base64, one more $, and 43 for the 32-byte hash. A missing
  // or failing argon2 tool shows up here rather than as puzzling log-in failures below.
  const std::string cliHash = Argon2Tool("right horse", "0123456789abcdef");
  ASSERT_EQ(cliHash.size(), 97u) << cliHash;
  const Case kCases[] = {
      {"argon2id right, switch off", "acme", "a1", "captioner", cliHash, "right horse", false, 1, After::kUnchanged},
      {"argon2id right, switch on", "acme", "a2", "captioner", cliHash, "right horse", true, 1, After::kUnchanged},
      {"argon2id wrong, switch off", "acme", "a3", "captioner", cliHash, "wrong horse", false, 0, After::kUnchanged},
      {"argon2id wrong, switch on", "acme", "a4", "captioner", cliHash, "wrong horse", true, 0, After::kUnchanged},
      {"argon2id from this code", "acme", "a5", "encoder", VoroDBConn::ComputeArgon2Hash("battery staple"),
       "battery staple", false, 1, After::kUnchanged},
      {"argon2i is not argon2id", "acme", "a6", "captioner", Argon2Tool("right horse", "0123456789abcdef", "-i"),
       "right horse", false, 0, After::kUnchanged},
      {"md5 right, switch off", "acme", "m1", "captioner", Md5Tool("staple"), "staple", false, 1, After::kUnchanged},
      {"md5 right, switch on", "acme", "m2", "captioner", Md5Tool("staple"), "staple", true, 1, After::kUpgraded},
      {"md5 wrong, switch on", "acme", "m3", "captioner", Md5Tool("staple"), "stapler", true, 0, After::kUnchanged},
      {"md5 wrong, switch off", "acme", "m4", "captioner", Md5Tool("staple"), "Staple", false, 0, After::kUnchanged},
      {"md5 in upper case never matches", "acme", "m5", "captioner",
       [] {
         // The password is right and only the letter case of the digest differs, so the refusal
         // shows that stored digests are compared case-sensitively and must be kept in lower case.
         std::string s = Md5Tool("staple");
         std::transform(s.begin(), s.end(), s.begin(), ::toupper);
         return s;
       }(),
       "staple", true, 0, After::kUnchanged},
      {"stored text only the argon2id prefix", "acme", "m6", "captioner", "$argon2id", "$argon2id", true, 0,
       After::kUnchanged},
      {"non-ascii password", "acme", "m7", "captioner", Md5Tool("p\xc3\xa4ssw\xc3\xb6rd"), "p\xc3\xa4ssw\xc3\xb6rd",
       false, 1, After::kUnchanged},
      {"administrator type", "acme", "d1", "administrator", Md5Tool("staple"), "staple", true, -2, After::kUnchanged,
       "WARNING: website admin user attempting connection\n"},
      {"type admin exactly", "acme", "d2", "admin", cliHash, "right horse", false, -2, After::kUnchanged,
       "WARNING: website admin user attempting connection\n"},
      {"type adm goes on to the password", "acme", "d3", "adm", Md5Tool("staple"), "staple", false, 1,
       After::kUnchanged},
      {"unknown account", "acme", "nobody", "", "", "staple", false, 0, After::kUnchanged},
      {"same user in another company", "other", "m1", "", "", "staple", false, 0, After::kUnchanged},
      {"100 characters together pass", company40, user40, "captioner", Md5Tool(password20), password20, false, 1,
       After::kUnchanged},
      {"101 characters together are refused", company41, user40, "captioner", Md5Tool(password20), password20, false, 0,
       After::kUnchanged, "WARNING: Too much data in the nAuthenicate query!\n"},
      {"quotes, backslashes and non-ascii names",
       "O'Reilly \\ M\xc3\xa9"
       "dia",
       "j\xc3\xbcrgen'; --", "captioner", Md5Tool("staple"), "staple", true, 1, After::kUpgraded},
      {"name that looks like a statement", "x' OR '1'='1", "x' OR '1'='1", "captioner", Md5Tool("staple"), "wrong",
       true, 0, After::kUnchanged},
      {"no database connection", "acme", "m1", "", "", "staple", false, -1, After::kUnchanged, "Database query error\n",
       false},
  };
  // Accounts are inserted before the first log-in, so a lookup that ignored the company, or ran a
  // name as SQL, would have other rows to match by mistake.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.stored.empty()) {
      ASSERT_TRUE(AddAccount(c.company, c.user, c.usertype, c.stored));
    }
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The switch keeps its value from the previous case, so it is set anew each time.
    VoroDBConn::SetArgon2Enabled(c.argon2Switch);
    // This object wraps a DBConnImpl that was never connected, so its query fails. That must give
    // -1, which callers can tell from the 0 of a wrong password.
    VoroDBConn unconnected(DBConnImpl::Create(), nullptr);
    VoroDBConn& dbc = c.connected ? *_dbc : unconnected;
    // No case expects 2, so a result that was never assigned cannot pass for a real one.
    int got = 2;
    const std::string logged = Logged([&] { got = dbc.nAuthenticate(c.company, c.user, c.given); });
    EXPECT_EQ(got, c.want);
    if (c.log != nullptr) {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find("WARNING"), std::string::npos) << logged;
    }
    // Neither the password nor its hash or digest is ever printed or logged.
    EXPECT_EQ(logged.find(c.given), std::string::npos) << logged;
    // Without an account there is no stored text to look for. Searching for an empty string would
    // match at position 0 and fail the check below.
    if (c.stored.empty()) continue;
    EXPECT_EQ(logged.find(c.stored), std::string::npos) << logged;
    const std::string now = StoredPassword(c.company, c.user);
    switch (c.after) {
      case After::kUnchanged:
        EXPECT_EQ(now, c.stored);
        break;
      case After::kUpgraded:
        // The new hash has a random salt, so it cannot be compared with a fixed text. Its length,
        // its parameters and a successful verification together stand in for that comparison.
        EXPECT_EQ(now.size(), 97u) << now;
        EXPECT_EQ(now.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << now;
        EXPECT_TRUE(VoroDBConn::VerifyArgon2Hash(now, c.given));
        // The next log-in is checked against the new hash, which stays.
        EXPECT_EQ(dbc.nAuthenticate(c.company, c.user, c.given), 1);
        EXPECT_EQ(dbc.nAuthenticate(c.company, c.user, c.given + "x"), 0);
        // Hashing again would draw another salt and change the text, so equality shows that the
        // second log-in wrote nothing.
        EXPECT_EQ(StoredPassword(c.company, c.user), now);
        break;
    }
  }
}

// An unknown account, or a website administrator's (which never logs in
// here), costs what a known one does: it is checked against a hash at the
// production cost in the thread's block (which then holds that cost's
// memory), unless stored passwords are MD5 digests.
// The README's statements for a site, run as an operator would: the hash
// from its argon2 command line, its account and the rows beside it; the
// account then logs in.
TEST_F(CredentialsTest, TheReadmesStatementsMakeAnAccountThatLogsIn) {
  const std::string readme = voro_test::ReadFile(voro_test::SourcePath("README.md"));
  const size_t hashAt = readme.find("\nhash=$(");
  ASSERT_NE(hashAt, std::string::npos);
  // hashAt is the newline before the command. Adding 1 skips it, and the length runs up to the
  // next newline, which leaves exactly one shell line.
  const std::string hashLine = readme.substr(hashAt + 1, readme.find('\n', hashAt + 1) - hashAt - 1);
  // The password travels in the environment, where the README's command expects it. The added
  // printf hands back the shell variable without a newline, so made.output is the bare hash.
  const auto made = RunCommand("PASSWORD='correct horse' sh -c " + ShellQuote(hashLine + "; printf '%s' \"$hash\""), false);
  const std::string hash = made.output;
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << hash;

  const size_t loginAt = readme.find("<<'SQL'\n");
  ASSERT_NE(loginAt, std::string::npos);
  // The marker <<'SQL' with its newline is 8 characters long, so the text starts on the first SQL
  // line and stops before the closing SQL line.
  const size_t loginFrom = loginAt + 8;
  std::string login = readme.substr(loginFrom, readme.find("\nSQL\n", loginFrom) - loginFrom);
  const size_t var = login.find(":'hash'");
  ASSERT_NE(var, std::string::npos) << login;
  // In psql, :'hash' stands for a quoted variable. Exec receives finished SQL, so those 7
  // characters are replaced by a literal that carries the hash.
  login.replace(var, 7, Lit(hash));
  // The search begins at loginAt, so it finds the first sql block after the account statement and
  // not an earlier one in the README. The opening fence with its newline is 7 characters, which
  // the substr below skips.
  const size_t rowsAt = readme.find("```sql\n", loginAt);
  ASSERT_NE(rowsAt, std::string::npos);
  const std::string rows = readme.substr(rowsAt + 7, readme.find("```", rowsAt + 7) - rowsAt - 7);
  std::string out;
  ASSERT_TRUE(_db->Exec(login, &out)) << login << out;
  EXPECT_TRUE(_db->Exec(rows, &out)) << rows << out;

  std::string usertype;
  EXPECT_EQ(_dbc->nAuthenticate("Newsroom", "cap1", "correct horse", &usertype), 1);
  EXPECT_EQ(usertype, "captioner");
  EXPECT_EQ(_dbc->nAuthenticate("Newsroom", "cap1", "correct horsE"), 0);
  EXPECT_EQ(_db->Scalar("SELECT primaryencoder FROM sessions WHERE agency='Newsroom' AND accesscode='NEWS'"), "enc1");
  // SetUp does not clear these tables, so the rows from the README are removed here to keep later
  // tests from seeing them.
  EXPECT_TRUE(_db->Exec("DELETE FROM sessions WHERE agency='Newsroom'; DELETE FROM relayweights WHERE "
                        "relaycompany='Newsroom'; DELETE FROM authserveraddresses WHERE ipaddr=3221225994;"));
}

// Work is measured by the memory left in the Argon2Block, not by time, which would vary with the
// load of the machine. An unknown user must leave as much behind as a known one, although there is
// no stored hash to check.
TEST_F(CredentialsTest, UnknownAccountsCostAsMuchAsKnownOnes) {
  ASSERT_TRUE(AddAccount("acme", "known", "captioner", Argon2Tool("right horse", "0123456789abcdef")));
  ASSERT_TRUE(AddAccount("acme", "webadmin", "admin", Argon2Tool("right horse", "0123456789abcdef")));
  struct Case {
    const char* name;
    const char* user;
    bool argon2Switch;
    int want;
    // Memory the block should still hold after the log-in. Zero means that no argon2 work went
    // through it, as expected when the switch is off and the account is unknown or an
    // administrator's.
    std::size_t keptBytes;
  } const kCases[] = {
      {"known account", "known", true, 0, std::size_t{VoroDBConn::kArgon2MemoryKiB} * 1024},
      {"unknown account", "nobody", true, 0, std::size_t{VoroDBConn::kArgon2MemoryKiB} * 1024},
      {"unknown account, md5 passwords", "nobody", false, 0, 0},
      {"administrator", "webadmin", true, -2, std::size_t{VoroDBConn::kArgon2MemoryKiB} * 1024},
      {"administrator, md5 passwords", "webadmin", false, -2, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VoroDBConn::SetArgon2Enabled(c.argon2Switch);
    // A new block for each case starts with nothing kept, so KeptBytes reports this log-in alone.
    Argon2Block block;
    _dbc->UseArgon2Block(&block);
    EXPECT_EQ(_dbc->nAuthenticate("acme", c.user, "wrong horse"), c.want);
    EXPECT_EQ(block.KeptBytes(), c.keptBytes);
    // The connection holds a pointer to the block, which is about to go out of scope, so it has to
    // be detached first.
    _dbc->UseArgon2Block(nullptr);
  }
}

TEST_F(CredentialsTest, Md5DigestsMatchTheReferenceVectors) {
  // RFC 1321, appendix A.5.
  struct Case {
    const char* text;
    const char* digest;
  };
  // The digests are in lower-case hex, the form that log-ins compare with. The last text has 80
  // characters and so needs more than one 64-byte MD5 block.
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VoroDBConn::ComputeMD5Hash(c.text), c.digest);
  }
}

// Recognition looks at the start of the text, not at whether the rest is a valid hash: "$argon2id"
// alone is too short, while "$argon2id$" already counts. Whether such a text verifies is a
// separate question for VerifyArgon2Hash.
TEST_F(CredentialsTest, RecognisesArgon2idHashes) {
  struct Case {
    const char* name;
    std::string stored;
    bool argon2;
  };
  const Case kCases[] = {
      {"empty", "", false},
      {"md5 digest", "0cc175b9c0f1b6a831c399e269772661", false},
      {"prefix alone", "$argon2id", false},
      {"prefix and one more", "$argon2id$", true},
      {"argon2i", "$argon2i$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaA", false},
      {"full hash", Argon2Tool("x", "0123456789abcdef"), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VoroDBConn::IsArgon2Hash(c.stored), c.argon2);
  }
}

TEST_F(CredentialsTest, NewArgon2HashesHaveTheCostAndAFreshSalt) {
  const std::string first = VoroDBConn::ComputeArgon2Hash("correct horse");
  const std::string second = VoroDBConn::ComputeArgon2Hash("correct horse");
  for (const std::string& hash : {first, second}) {
    EXPECT_EQ(hash.size(), 97u) << hash;
    EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << hash;
    EXPECT_TRUE(VoroDBConn::VerifyArgon2Hash(hash, "correct horse"));
    EXPECT_FALSE(VoroDBConn::VerifyArgon2Hash(hash, "correct horsf"));
  }
  EXPECT_NE(first, second);
  // This text has the argon2id prefix but cannot be decoded. Verification must answer false for
  // it, so a damaged stored hash refuses the log-in.
  EXPECT_FALSE(VoroDBConn::VerifyArgon2Hash("$argon2id$garbage", "correct horse"));
}

TEST_F(CredentialsTest, SessionIdsArePositive31BitNumbers) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    // The range runs from 1 to 2^31 - 1, so an id fits a signed int and is neither zero nor
    // negative.
    int id = VoroDBConn::AssignNewID();
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 2147483647);
    seen.insert(id);
  }
  // Collisions among 2000 draws from 2^31 are all but impossible.
  EXPECT_GE(seen.size(), 1998u);
  // The top bit of the 31 is used: some draw lands in the upper half.
  EXPECT_GT(*seen.rbegin(), 1 << 30);
}

TEST_F(CredentialsTest, PersonalKeySchedule) {
  struct Case {
    const char* name;
    uint32_t id;
    const char* hexKey;  // nullptr: NULL column
    bool rowExists;
    bool want;
    const char* log;
  };
  const char* const kBadLength = "Bad key length for personalkey\n";
  // DES wants an odd number of one bits in each byte. 0x5c has four, so that key fails on parity,
  // whereas the weak and semi-weak keys have correct parity and get as far as the weak-key check.
  // The expected messages end right after the colon, so the key itself is not in them.
  const Case kCases[] = {
      // Odd-parity bytes that the escape output form writes as octal or as themselves.
      {"valid key", 11, "265d0180fe7f205b", true, true, nullptr},
      {"valid key, other bytes", 12, "0123456789abcdef", true, true, nullptr},
      {"bad parity with a backslash and a quote", 13, "5c27010101010101", true, false,
       "E507: bad parity for DES key: \n"},
      {"weak key", 14, "0101010101010101", true, false, "E507: weak DES key: \n"},
      {"semi-weak key", 15, "01fe01fe01fe01fe", true, false, "E507: weak DES key: \n"},
      {"7 bytes", 16, "265d0180fe7f20", true, false, kBadLength},
      {"9 bytes", 17, "265d0180fe7f205b01", true, false, kBadLength},
      {"empty key", 18, "", true, false, kBadLength},
      {"NULL key", 19, nullptr, true, false, kBadLength},
      {"unknown session", 20, nullptr, false, false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.rowExists) {
      ASSERT_TRUE(AddSession(c.id, "personalkey", c.hexKey));
    }
    DES_key_schedule got;
    // Zeroing keeps a schedule left on the stack by an earlier case from passing for the new one
    // in the memcmp below.
    std::memset(&got, 0, sizeof(got));
    // Starts as the opposite of the expected result, so the check fails if the call never assigns
    // it.
    bool ok = !c.want;
    const std::string logged = Logged([&] { ok = _dbc->GetDESKeySchedule(c.id, got); });
    EXPECT_EQ(ok, c.want);
    if (c.log != nullptr) {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    if (!c.want) continue;
    DES_cblock key;
    // Two hex digits make one byte: "265d..." gives key[0] = 0x26 and key[1] = 0x5d.
    for (int i = 0; i < 8; ++i)
      key[i] = static_cast<unsigned char>(std::stoi(std::string(c.hexKey + 2 * i, 2), nullptr, 16));
    DES_key_schedule expected;
    // The unchecked call just derives the schedule. Parity and weakness are what the code under
    // test has to judge, so they are not repeated here.
    DES_set_key_unchecked(&key, &expected);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(expected)), 0);
  }
}

// Zero, quote, backslash and high bytes are the ones that get escaped or cut short when binary
// data passes through text. Parity is not required of audio keys on reading: 0x00 has no one bits
// and still has to come back.
TEST_F(CredentialsTest, AudioKeysReadBackByteForByte) {
  struct Case {
    const char* name;
    const char* hexKey;
  };
  const Case kCases[] = {
      {"zero, quote and backslash bytes", "00275c5c27005c01"},
      {"high bytes", "80fffe7f9aa0c0e0"},
      {"printable text", "6b65793a20414243"},
  };
  uint32_t id = 30;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_TRUE(AddSession(id, "audiokey", c.hexKey));
    std::array<unsigned char, 8> key{};
    // AddSession sets no AES key, so the old content must be replaced by an empty string and not
    // left for the caller to mistake for a key.
    std::string aes = "stale";
    EXPECT_TRUE(_dbc->GetAudioKeys(id, key, aes));
    EXPECT_EQ(Hex(key.data(), key.size()), c.hexKey);
    EXPECT_EQ(aes, "");
  }
}

TEST_F(CredentialsTest, AssignedAudioKeysAreFreshAndReadBack) {
  ASSERT_TRUE(_db->Exec("INSERT INTO connclients (cid) VALUES (40)"));
  std::string previousDes;
  std::string previousAes;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    _dbc->DB_AssignAudioKeys(40);
    std::array<unsigned char, 8> key{};
    std::string aes;
    ASSERT_TRUE(_dbc->GetAudioKeys(40, key, aes));
    const std::string desHex = Hex(key.data(), key.size());
    // Reading the columns directly as well shows that the getter returns what was really stored,
    // not just something consistent with itself.
    EXPECT_EQ(desHex, _db->Scalar("SELECT encode(audiokey, 'hex') FROM connclients WHERE cid=40"));
    EXPECT_EQ(aes, _db->Scalar("SELECT aes256audiokey FROM connclients WHERE cid=40"));
    // 88 lower-case hex digits, which is 44 bytes.
    ASSERT_EQ(aes.size(), 88u);
    EXPECT_EQ(aes.find_first_not_of("0123456789abcdef"), std::string::npos) << aes;
    DES_cblock block;
    std::memcpy(block, key.data(), 8);
    // A generated key has to meet the same parity and weak-key rules that GetDESKeySchedule
    // applies to personal keys.
    EXPECT_EQ(DES_check_key_parity(&block), 1);
    EXPECT_EQ(DES_is_weak_key(&block), 0);
    EXPECT_NE(desHex, previousDes);
    EXPECT_NE(aes, previousAes);
    previousDes = desHex;
    previousAes = aes;
  }
  // The keys of other sessions are left alone.
  ASSERT_TRUE(AddSession(41, "audiokey", "0123456789abcdef"));
  _dbc->DB_AssignAudioKeys(40);
  EXPECT_EQ(_db->Scalar("SELECT encode(audiokey, 'hex') FROM connclients WHERE cid=41"), "0123456789abcdef");
}

// Within a request the keys just written come back with the change itself:
// the reads after it answer from memory what the database then held.
TEST_F(CredentialsTest, AssignedAudioKeysComeBackWithTheChange) {
  struct Case {
    const char* name;
    uint32_t id;
    const char* personal;  // hex of the session's personal key (nullptr: NULL; empty: no session)
  };
  const Case kCases[] = {
      {"a session", 60, "133457799bbcdff1"},
      {"a session without a personal key", 61, nullptr},
      {"no such session", 62, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null pointer still means a session, one without a personal key; an empty string means no
    // row at all. The null test must come first because the second half dereferences the pointer.
    const bool bSession = c.personal == nullptr || *c.personal != '\0';
    if (bSession) {
      ASSERT_TRUE(AddSession(c.id, "personalkey", c.personal));
    }
    const std::string sid = std::to_string(c.id);
    std::array<unsigned char, 8> key{};
    std::string aes = "stale";
    {
      // Remembered values live as long as this scope, so the inner braces mark the request and the
      // reads after them reach the database.
      const VoroDBConn::RequestCacheScope scope(*_dbc);
      _dbc->DB_AssignAudioKeys(c.id);
      // The stored keys are read through the separate _db connection, so the comparison below does
      // not rely on the memory being tested.
      const std::string storedDes = _db->Scalar("SELECT encode(audiokey, 'hex') FROM connclients WHERE cid=" + sid);
      const std::string storedAes = _db->Scalar("SELECT aes256audiokey FROM connclients WHERE cid=" + sid);
      ASSERT_EQ(storedDes.empty(), !bSession);
      // Changed elsewhere: only memory still gives the keys as written.
      ASSERT_TRUE(_db->Exec("UPDATE connclients SET personalkey=decode('0e329232ea6d0d73', 'hex'), "
                            "audiokey=decode('0808080808080808', 'hex'), aes256audiokey='bb' WHERE cid=" +
                            sid));
      EXPECT_EQ(_dbc->GetAudioKeys(c.id, key, aes), bSession);
      EXPECT_EQ(aes, storedAes);
      if (bSession) {
        EXPECT_EQ(Hex(key.data(), key.size()), storedDes);
      }
      DES_key_schedule schedule;
      // Nothing in this request has read the personal key before, so getting the old value here
      // shows that the key assignment brought it along.
      const bool bSchedule = _dbc->GetDESKeySchedule(c.id, schedule);
      EXPECT_EQ(bSchedule, c.personal != nullptr && bSession);
      if (bSchedule) {
        DES_cblock personal;
        for (int i = 0; i < 8; ++i) {
          personal[i] = static_cast<unsigned char>(std::stoi(std::string(c.personal + 2 * i, 2), nullptr, 16));
        }
        DES_key_schedule expected;
        DES_set_key_unchecked(&personal, &expected);
        EXPECT_EQ(std::memcmp(&expected, &schedule, sizeof schedule), 0) << "the personal key as it was";
      }
    }
    // Outside the request every read goes to the database again.
    EXPECT_EQ(_dbc->GetAudioKeys(c.id, key, aes), bSession);
    if (bSession) {
      EXPECT_EQ(aes, "bb");
      EXPECT_EQ(Hex(key.data(), key.size()), "0808080808080808");
    }
  }
}

// The return value says whether the session exists, not whether it has a usable key: a missing or
// wrongly sized key still gives true. Callers must not take true as proof that the key buffer was
// filled.
TEST_F(CredentialsTest, AudioKeysOfSessionsWithoutThem) {
  struct Case {
    const char* name;
    uint32_t id;
    const char* hexKey;
    bool rowExists;
    bool want;
    const char* log;
  };
  const Case kCases[] = {
      {"unknown session", 50, nullptr, false, false, ""},
      {"no keys yet", 51, nullptr, true, true, ""},
      {"key of the wrong length", 52, "0102030405060708090a", true, true, "Bad key length for audiokey\n"},
      {"short key", 53, "010203", true, true, "Bad key length for audiokey\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.rowExists) {
      ASSERT_TRUE(AddSession(c.id, "audiokey", c.hexKey));
    }
    std::array<unsigned char, 8> key;
    // A recognisable pattern, so that even a partial write by a rejected key, such as the 3-byte
    // one, would show.
    key.fill(0xa5);
    std::string aes = "stale";
    bool ok = !c.want;
    const std::string logged = Logged([&] { ok = _dbc->GetAudioKeys(c.id, key, aes); });
    EXPECT_EQ(ok, c.want);
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    EXPECT_EQ(aes, "");
    // The caller's buffer keeps what it held: no half-written key.
    EXPECT_EQ(Hex(key.data(), key.size()), "a5a5a5a5a5a5a5a5");
  }
}

}  // namespace

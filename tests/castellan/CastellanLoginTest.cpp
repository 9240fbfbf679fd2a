// Log-ins against the real server: clients, encoders and a stand-in relay over
// plain TCP and TLS, built on the project's own message classes; the refusal
// table; tickets and wrapped audio keys checked by an independent Python
// peer; continuation after a dropped connection; ticket requests.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AccessResponseNetMessage.h"
#include "CastellanHarness.h"
#include "LoginPeer.h"
#include "ChallengeNetMessage.h"
#include "ChatNetMessage.h"
#include "ConnectOrderNetMessage.h"
#include "LogInNetMessage.h"
#include "NetMessage.h"
#include "RSACrypt.h"
#include "ResponseNetMessage.h"
#include "ServerListNetMessage.h"
#include "TestDirs.h"
#include "TicketRequestNetMessage.h"

namespace castellan_test {
namespace {

using DavAde::NetMessageType;
using DavAde::ReturnCode;
using voro_test::Hex;
using voro_test::ShellQuote;

// Decrypts single-DES data with code that shares nothing with the server. TripleDES over the same
// key three times collapses to plain DES, because the middle step undoes the first. The mode is
// ECB without padding, so the data must be whole 8-byte blocks. Input and output are hex, two
// characters per byte.
std::string PythonDesDecrypt(const std::string& keyHex, const std::string& dataHex) {
  // The import is tried in two places because newer releases of the cryptography package moved
  // TripleDES to its decrepit module. Warnings are switched off before the import, since loading
  // or using the old cipher may raise deprecation notices.
  const std::string script =
      "import sys\n"
      "import warnings\n"
      "warnings.simplefilter('ignore')\n"
      "try:\n"
      "    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES\n"
      "except ImportError:\n"
      "    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, modes\n"
      "k = bytes.fromhex(sys.argv[1])\n"
      "d = Cipher(TripleDES(k * 3), modes.ECB()).decryptor()\n"
      "print((d.update(bytes.fromhex(sys.argv[2])) + d.finalize()).hex())\n";
  voro_test::TempDir d;
  voro_test::WriteFile(d.file("des.py"), script);
  std::string out;
  // A failing script is recorded but does not stop the caller, which gets back whatever was
  // printed. A caller that indexes into the result should check its length first. The two hex
  // strings need no quoting, having no characters special to the shell.
  EXPECT_EQ(Shell("/usr/bin/python3 " + ShellQuote(d.file("des.py")) + " " + keyHex + " " + dataHex, &out, false), 0);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

// Reads four bytes of a hex string as a little-endian number; the second argument counts bytes,
// not hex digits. The loop starts at the highest byte: "78563412" at 0 takes 12, 34, 56, 78 and
// gives 0x12345678. An offset past the end of the string makes substr throw.
uint32_t LE32(const std::string& hex, size_t byte) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<uint32_t>(std::stoul(hex.substr(2 * (byte + i), 2), nullptr, 16));
  return v;
}

// The company and user name here must match the relayweights row in SetUp and the relayexclusion
// row in the ticket request test.
const Account kRelay{"Relays", "relay1", "rpw", "relay"};
const Account kCaptioner{"Acme", "cap1", "cpw", "captioner"};
const Account kEncoder{"Acme", "enc1", "epw", "encoder"};

// Each test gets its own server and its own database. Client tests that need a relay call
// LogInRelay first and keep that Peer in scope to the end, so the relay stays connected while
// clients log in.
class CastellanLogin : public ::testing::Test {
 protected:
  // The server has to be started before the accounts and rows are added, as they go through its
  // database. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(ls.Start(dbName(), &err)) << err;
    for (const auto& a : {kRelay, kCaptioner, kEncoder}) ls.AddAccount(a);
    ls.AddAccount({"Acme", "boss", "apw", "admin"});
    // A weight alone does not make the relay available: it must also be logged in, which
    // NoRelayLeavesEarlierSessionAlone relies on.
    ASSERT_TRUE(ls.s.db.Exec("INSERT INTO relayweights VALUES ('Relays', 'relay1', 10)"));
    // The captioner's connection row is later expected to carry this access code, although the
    // client never names one here.
    ASSERT_TRUE(ls.s.db.Exec("INSERT INTO sessions (agency, accesscode) VALUES ('Acme', 'defaultchat')"));
    RandomKey(relayKey);
  }
  // Names the database after the running test, for example login_RefusalTable, so tests do not
  // share rows.
  virtual std::string dbName() const { return "login_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

  // The stand-in relay logs in, and the ports a relay reports are stored.
  void LogInRelay(Peer& relay, bool bTls) {
    // The key passed here is the one the server later encrypts tickets with, so a test can open
    // them with relayKey. A relay gets no connect order, only the response and the server list.
    Session r = LogIn(ls, relay, kRelay, relayKey, DavAde::Function::lRELAY);
    ASSERT_EQ(r.types, (std::vector<uint8_t>{NetMessageType::lRESPONSE, NetMessageType::lSERVER_LIST})) << bTls;
    relayId = r.id;
    ASSERT_NE(relayId, 0u);
    ASSERT_TRUE(ls.s.db.Exec("UPDATE connrelays SET tcpport = 9736, udpport = 9740, sslport = 9738, privateipaddr = " +
                             std::to_string(PrivateAddressValue()) + " WHERE cid = " + std::to_string(relayId)));
  }
  // 127.1.2.3 as the network-order value stored for addresses.
  static uint32_t PrivateAddressValue() { return htonl(0x7f010203); }

  LoginServer ls;
  unsigned char relayKey[8];
  // Zero until LogInRelay has succeeded; connect orders must name this id.
  uint32_t relayId = 0;
};

TEST_F(CastellanLogin, ClientsAndRelayLogInOverPlainAndTls) {
  Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
  ASSERT_TRUE(relay.ok());
  LogInRelay(relay, false);
  // Waits until the server has the relay in its table, so that the first client does not log in
  // too early to be given it.
  EXPECT_TRUE(ls.s.process.WaitForOutput("TRACE: addition to relay table", 10));

  struct Case {
    const char* name;
    Account account;
    bool bTls;
    std::vector<uint8_t> expected;
  } const kCases[] = {
      {"captioner, plain", kCaptioner, false,
       {NetMessageType::lRESPONSE, NetMessageType::lCONN_ORDER, NetMessageType::lSERVER_LIST}},
      {"captioner, TLS", kCaptioner, true,
       {NetMessageType::lRESPONSE, NetMessageType::lCONN_ORDER, NetMessageType::lSERVER_LIST}},
      {"encoder, TLS", kEncoder, true,
       {NetMessageType::lRESPONSE, NetMessageType::lCONN_ORDER, NetMessageType::lACC_RESP,
        NetMessageType::lSERVER_LIST}},
      {"encoder, plain", kEncoder, false,
       {NetMessageType::lRESPONSE, NetMessageType::lCONN_ORDER, NetMessageType::lACC_RESP,
        NetMessageType::lSERVER_LIST}},
  };
  // Every case opens a new connection with a fresh key, while the one relay serves them all.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer peer(ls.s.ep.address, c.bTls ? ls.s.ep.tlsPort : ls.s.ep.plainPort, c.bTls);
    ASSERT_TRUE(peer.ok());
    unsigned char key[8];
    RandomKey(key);
    // Taken on both sides of the log-in, so the time inside the ticket can be held between them
    // without a guessed tolerance.
    const time_t before = time(nullptr);
    Session s = LogIn(ls, peer, c.account, key);
    const time_t after = time(nullptr);
    // Must stop the case on a mismatch: the fixed indexes into messages below are valid only if
    // the sequence is exactly the expected one.
    ASSERT_EQ(s.types, c.expected);
    ASSERT_NE(s.id, 0u);
    const std::string row = ls.s.db.Scalar("SELECT accesscode || '/' || usertype FROM connclients c JOIN login l ON "
                                           "l.company = c.organization AND l.username = c.username WHERE cid = " +
                                           std::to_string(s.id));
    if (c.account.type == "captioner") {
      EXPECT_EQ(row, "defaultchat/captioner");
    }

    // The connect order and its ticket, decrypted by Python with the relay's key.
    DavAde::ConnectOrderNetMessage order(s.messages[1].data(), static_cast<int>(s.messages[1].size()));
    EXPECT_EQ(order.GetToID(), static_cast<int>(relayId));
    // The order carries ports in network byte order. 9736 is 0x2608, so a little-endian machine
    // reads 0x0826, or 2086, from the field.
    EXPECT_EQ(order.GetTcpPort(), htons(9736));
    EXPECT_EQ(order.GetUdpPort(), htons(9740));
    EXPECT_EQ(order.GetSslTcpPort(), htons(9738));
    // Client and relay both in 127.0.0.0/8: the relay's private address.
    EXPECT_EQ(order.GetAddress(), PrivateAddressValue());
    unsigned char ticket[64];
    int len = 0;
    order.GetTicket(ticket, len);
    // Sixteen bytes are two DES blocks, which the unpadded decryption needs.
    ASSERT_EQ(len, 16);
    const std::string plain = PythonDesDecrypt(Hex(std::string(reinterpret_cast<char*>(relayKey), 8)),
                                               Hex(std::string(reinterpret_cast<char*>(ticket), 16)));
    // Guards the reads below: 16 bytes give 32 hex digits, and a failed script would give fewer.
    ASSERT_EQ(plain.size(), 32u) << plain;
    // The plain ticket is four 32-bit fields: session id at byte 0, relay address at 4, time at 8
    // and zero at 12. The last is checked as text, from hex digit 24.
    EXPECT_EQ(LE32(plain, 0), s.id);
    EXPECT_EQ(LE32(plain, 4), PrivateAddressValue());
    const long stamp = static_cast<long>(LE32(plain, 8));
    // Stamped while the log-in was answered, however long its check took.
    EXPECT_GE(stamp, static_cast<long>(before));
    EXPECT_LE(stamp, static_cast<long>(after));
    EXPECT_EQ(plain.substr(24), "00000000");

    // Only encoders get an access response, and it comes third, ahead of the server list.
    if (c.account.type == "encoder") {
      DavAde::AccessResponseNetMessage keys(s.messages[2].data(), static_cast<int>(s.messages[2].size()));
      EXPECT_EQ(keys.GetReturnCode(), ReturnCode::lOK);
      // The wrapped DES key is one block. The wrapped AES key is 88 bytes, or eleven blocks, and
      // holds text rather than raw bytes.
      unsigned char des[8];
      unsigned char aes[88];
      keys.GetAudioDESKey(des);
      keys.GetAudioAESKey(aes);
      // Audio keys are wrapped with the key this client chose at log-in, not with the relay's key
      // that protects the ticket.
      const std::string keyHex = Hex(std::string(reinterpret_cast<char*>(key), 8));
      // Both stored keys are fetched as one string, the DES key as hex and the AES key as the text
      // it is kept in, to match the form built below.
      const std::string stored = ls.s.db.Scalar("SELECT encode(audiokey, 'hex') || '/' || aes256audiokey FROM "
                                                "connclients WHERE cid = " + std::to_string(s.id));
      const std::string desPlain = PythonDesDecrypt(keyHex, Hex(std::string(reinterpret_cast<char*>(des), 8)));
      const std::string aesPlain = PythonDesDecrypt(keyHex, Hex(std::string(reinterpret_cast<char*>(aes), 88)));
      std::string aesText;
      // Turns hex back into characters, so "41" becomes "A". Testing i + 1 against the size also
      // copes with an empty result, where size() - 1 would wrap round to a huge number.
      for (size_t i = 0; i + 1 < aesPlain.size(); i += 2) {
        aesText.push_back(static_cast<char>(std::stoi(aesPlain.substr(i, 2), nullptr, 16)));
      }
      EXPECT_EQ(desPlain + "/" + aesText, stored);
    }
  }
}

// Each row changes one thing about an otherwise good log-in, then checks the reply, whether a new
// challenge follows, and the server's log line. The relay is logged in first so that a refusal
// cannot come from having no relay.
TEST_F(CastellanLogin, RefusalTable) {
  Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
  ASSERT_TRUE(relay.ok());
  LogInRelay(relay, false);

  unsigned char good[8];
  RandomKey(good);
  const unsigned char zero[8] = {};
  // Even parity everywhere: the server sets odd parity, it does not refuse.
  unsigned char evenParity[8];
  std::memcpy(evenParity, good, 8);
  // The lowest bit of each DES key byte is parity and takes no part in the cipher, so flipping it
  // leaves the key equivalent.
  for (auto& b : evenParity) b ^= 1;
  const std::string longName(120, 'x');

  // The four outcomes differ in what the client can read: nothing, a refusal alone, a refusal
  // followed by a fresh challenge, or a granted log-in.
  enum class Answer { kNone, kUnauthorized, kUnauthorizedAndChallenge, kAccepted };
  struct Case {
    const char* name;
    std::string company, user, password;
    const unsigned char* key;
    int challengeDelta;  // added to the right answer
    bool bGarbleBody;
    Answer answer;
    std::string logLine;
  } const kCases[] = {
      {"wrong password", "Acme", "cap1", "nope", good, 0, false, Answer::kUnauthorizedAndChallenge,
       "cap1 with incorrect password guess denied access"},
      {"wrong challenge", "Acme", "cap1", "cpw", good, 1, false, Answer::kUnauthorizedAndChallenge,
       "challenge presented was "},
      {"weak key", "Acme", "cap1", "cpw", zero, 0, false, Answer::kUnauthorizedAndChallenge,
       "login for cap1 denied due to passing of invalid/weak personal generated DES key"},
      {"undecryptable body", "Acme", "cap1", "cpw", good, 0, true, Answer::kUnauthorized,
       "could not decrypt login packet"},
      {"administrator account", "Acme", "boss", "apw", good, 0, false, Answer::kUnauthorized,
       "Connection to authentication server error"},
      {"empty name", "Acme", "", "cpw", good, 0, false, Answer::kNone, " with incorrect password guess denied access"},
      {"over-long name", "Acme", longName, "cpw", good, 0, false, Answer::kUnauthorizedAndChallenge,
       longName + " with incorrect password guess"},
      {"key with even parity", "Acme", "cap1", "cpw", evenParity, 0, false, Answer::kAccepted, "Login granted for Acme cap1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer peer(ls.s.ep.address, ls.s.ep.plainPort, false);
    ASSERT_TRUE(peer.ok());
    // The server speaks first. Its challenge has to be read before the log-in can be built,
    // because the answer to it is part of the message.
    const int challenge = ChallengeOf(peer.ReadMessage());
    ASSERT_GT(challenge, 0);
    std::string bytes = ls.LogInBytes(c.company, c.user, c.password, DavAde::Function::lCAPTION, c.key,
                                      challenge + c.challengeDelta);
    // Changed after the message is built, so its length stays the same. XOR with a non-zero value
    // always alters the byte, so the damage does not depend on the random key.
    if (c.bGarbleBody) bytes[20] = static_cast<char>(bytes[20] ^ 0x55);
    ASSERT_TRUE(peer.Write(bytes));
    // Where silence is expected the whole wait is spent, hence the shorter limit.
    const auto first = peer.ReadMessage(c.answer == Answer::kNone ? 2 : 10);
    switch (c.answer) {
      case Answer::kNone:
        EXPECT_FALSE(first);
        break;
      case Answer::kAccepted: {
        ASSERT_TRUE(first);
        DavAde::ResponseNetMessage r(first->data(), static_cast<int>(first->size()));
        EXPECT_EQ(r.GetReturnCode(), ReturnCode::lOK);
        const std::string stored =
            ls.s.db.Scalar("SELECT encode(personalkey, 'hex') FROM connclients WHERE cid = " + std::to_string(r.GetClientID()));
        // Compared with good, not with the key that was sent: a byte sent as 0x00 must be stored
        // as 0x01.
        EXPECT_EQ(stored, Hex(std::string(reinterpret_cast<const char*>(good), 8)));
        break;
      }
      case Answer::kUnauthorized:
      case Answer::kUnauthorizedAndChallenge: {
        ASSERT_TRUE(first);
        ASSERT_EQ(TypeOf(*first), NetMessageType::lRESPONSE);
        DavAde::ResponseNetMessage r(first->data(), static_cast<int>(first->size()));
        EXPECT_EQ(r.GetReturnCode(), ReturnCode::lUNAUTHORIZED);
        // A refused client is given no session id.
        EXPECT_EQ(r.GetClientID(), 0u);
        if (c.answer == Answer::kUnauthorizedAndChallenge) {
          const int next = ChallengeOf(peer.ReadMessage());
          EXPECT_GT(next, 0);
          // The new challenge opens the door again.
          if (std::string(c.name) == "wrong challenge") {
            // Uses the challenge just received, showing that a refusal leaves the connection
            // usable for a correct second try.
            ASSERT_TRUE(peer.Write(ls.LogInBytes("Acme", "cap1", "cpw", DavAde::Function::lCAPTION, good, next)));
            const auto again = peer.ReadMessage();
            ASSERT_TRUE(again);
            DavAde::ResponseNetMessage ok(again->data(), static_cast<int>(again->size()));
            EXPECT_EQ(ok.GetReturnCode(), ReturnCode::lOK);
          }
        } else {
          EXPECT_FALSE(peer.ReadMessage(1)) << "no new challenge";
        }
        break;
      }
    }
    // Several refusals look the same to the client, so the log line is what tells which check
    // turned the log-in down.
    EXPECT_TRUE(ls.s.process.WaitForOutput(c.logLine, 10));
  }
}

// Counts refusals on one connection: a wrong password, a right password with a used challenge,
// then three more wrong passwords. Both kinds count towards the same limit of five.
TEST_F(CastellanLogin, ReusedChallengeAndRepeatedRefusals) {
  Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
  ASSERT_TRUE(relay.ok());
  LogInRelay(relay, false);
  unsigned char key[8];
  RandomKey(key);

  // An answer to a challenge that was already consumed is refused.
  Peer peer(ls.s.ep.address, ls.s.ep.plainPort, false);
  const int challenge = ChallengeOf(peer.ReadMessage());
  ASSERT_TRUE(peer.Write(ls.LogInBytes("Acme", "cap1", "nope", DavAde::Function::lCAPTION, key, challenge)));
  ASSERT_TRUE(peer.ReadMessage());
  const int next = ChallengeOf(peer.ReadMessage());
  ASSERT_GT(next, 0);
  // The password is right and the old challenge is sent although a newer one has arrived, so the
  // stale challenge is the only reason to refuse.
  ASSERT_TRUE(peer.Write(ls.LogInBytes("Acme", "cap1", "cpw", DavAde::Function::lCAPTION, key, challenge)));
  auto refused = peer.ReadMessage();
  ASSERT_TRUE(refused);
  DavAde::ResponseNetMessage r(refused->data(), static_cast<int>(refused->size()));
  EXPECT_EQ(r.GetReturnCode(), ReturnCode::lUNAUTHORIZED);

  // Three more wrong guesses make five: the connection is closed.
  for (int i = 0; i < 3; ++i) {
    // The first pass reads the challenge that followed the refusal above. Each later pass reads
    // the one sent after the previous wrong guess.
    const int c = ChallengeOf(peer.ReadMessage());
    ASSERT_GT(c, 0) << i;
    ASSERT_TRUE(peer.Write(ls.LogInBytes("Acme", "cap1", "nope", DavAde::Function::lCAPTION, key, c)));
    ASSERT_TRUE(peer.ReadMessage()) << i;
  }
  // After the fifth refusal no further challenge arrives.
  EXPECT_FALSE(peer.ReadMessage(10));
  EXPECT_TRUE(ls.s.process.WaitForOutput("after 5 refused log-ins", 10));
}

// The relay account and its weight exist, but no relay logs in, so there is nowhere to send the
// client.
TEST_F(CastellanLogin, NoRelayLeavesEarlierSessionAlone) {
  unsigned char key[8];
  RandomKey(key);
  Peer peer(ls.s.ep.address, ls.s.ep.plainPort, false);
  Session s = LogIn(ls, peer, kCaptioner, key);
  // No answer to the log-in, no session: the server's notice says why, then
  // the connection ends.
  ASSERT_EQ(s.types, (std::vector<uint8_t>{static_cast<uint8_t>(NetMessageType::lCHAT)}));
  DavAde::ChatNetMessage notice(s.messages[0].data(), static_cast<int>(s.messages[0].size()));
  EXPECT_EQ(notice.GetName(), "SERVER");
  char text[DavAde::NetMessage::nMAX_MSG_LEN] = {};
  int n = 0;
  notice.GetChat(text, n);
  // The length comes back as a signed int; clamping it at zero keeps a negative value from turning
  // into a huge size.
  EXPECT_EQ(std::string(text, static_cast<size_t>(std::max(n, 0))),
            "No relay server is available to serve this log-in; try again later\r\n");
  EXPECT_TRUE(ls.s.process.WaitForOutput("Login rejected for Acme cap1 - no weighted relays available", 10));
  // The rejected log-in must leave no connection row behind.
  EXPECT_EQ(ls.s.db.Scalar("SELECT count(*) FROM connclients WHERE username = 'cap1'"), "0");
}

// A dropped session can be taken up again by asking for its id with lCONTINUE, using the same
// account and key. Asking for a different id is refused.
TEST_F(CastellanLogin, ContinuationAfterDropKeepsSessionId) {
  Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
  ASSERT_TRUE(relay.ok());
  LogInRelay(relay, false);
  unsigned char key[8];
  RandomKey(key);
  uint32_t id = 0;
  {
    // The inner scope ends the connection: the Peer is destroyed at the closing brace, while the
    // id and key live on for the second log-in.
    Peer first(ls.s.ep.address, ls.s.ep.plainPort, false);
    Session s = LogIn(ls, first, kCaptioner, key);
    id = s.id;
    ASSERT_NE(id, 0u);
  }
  // The drop is handled in the server's own time. Continuing before the session is marked as lost
  // would make the result depend on timing.
  EXPECT_TRUE(ls.s.process.WaitForOutput("Set disconnect timestamp on user " + std::to_string(id), 10));

  // The refused case runs first, so the second also shows that a failed attempt does not use up
  // the lost session. XOR with a non-zero constant always gives a different id: 1 becomes 23131.
  struct Case {
    const char* name;
    uint32_t asked;
    bool bContinued;
  } const kCases[] = {
      {"another id", id ^ 0x5a5a, false},
      {"own id", id, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer again(ls.s.ep.address, ls.s.ep.plainPort, false);
    Session s = LogIn(ls, again, kCaptioner, key, DavAde::Function::lCONTINUE, c.asked);
    ASSERT_FALSE(s.messages.empty());
    DavAde::ResponseNetMessage r(s.messages[0].data(), static_cast<int>(s.messages[0].size()));
    if (c.bContinued) {
      EXPECT_EQ(r.GetReturnCode(), ReturnCode::lOK);
      EXPECT_EQ(r.GetClientID(), id);
      EXPECT_EQ(s.types, (std::vector<uint8_t>{NetMessageType::lRESPONSE, NetMessageType::lCONN_ORDER,
                                               NetMessageType::lSERVER_LIST}));
      // The mark left by the drop is cleared; "t" is how PostgreSQL prints true. The count below
      // shows the old row was taken over rather than a second one added.
      EXPECT_EQ(ls.s.db.Scalar("SELECT lostsince IS NULL FROM connclients WHERE cid = " + std::to_string(id)), "t");
      EXPECT_EQ(ls.s.db.Scalar("SELECT count(*) FROM connclients WHERE username = 'cap1'"), "1");
    } else {
      EXPECT_EQ(r.GetReturnCode(), ReturnCode::lNO_CONTINUE);
      // Guards the index below. After refusing to continue, the server sends a new challenge on
      // the same connection.
      ASSERT_GE(s.types.size(), 2u);
      EXPECT_EQ(s.types[1], NetMessageType::lCHALLENGE);
    }
  }
}

TEST_F(CastellanLogin, TicketRequestsOnOwnConnection) {
  Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
  ASSERT_TRUE(relay.ok());
  LogInRelay(relay, false);
  unsigned char key[8];
  RandomKey(key);
  Peer peer(ls.s.ep.address, ls.s.ep.plainPort, false);
  Session s = LogIn(ls, peer, kCaptioner, key);
  ASSERT_NE(s.id, 0u);
  // Added only after the log-in, since the client needs this same relay to get its session. The
  // row bars company Acme from relay1 of Relays.
  ASSERT_TRUE(ls.s.db.Exec("INSERT INTO relayexclusion VALUES ('Acme', 'Relays', 'relay1')"));

  struct Case {
    const char* name;
    uint32_t sender;
    int relay;
    bool bTicket;
    bool bClosed;
  } const kCases[] = {
      // Excluded for the company: refused also when named.
      {"excluded relay named", s.id, static_cast<int>(relayId), false, false},
      {"foreign sender id", s.id + 1, 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The sender id is a global that messages pick up while being built, so it is set just before
    // the constructor. It goes back to 0 ahead of the ASSERT, which could leave the test early and
    // let the value leak into later messages.
    DavAde::nSenderID = c.sender;
    DavAde::TicketRequestNetMessage request(c.relay, DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
    DavAde::nSenderID = 0;
    ASSERT_TRUE(peer.Send(request));
    const auto answer = peer.ReadMessage(3);
    EXPECT_EQ(static_cast<bool>(answer), c.bTicket);
  }
  // Both requests end without an answer, so these two lines tell the reasons apart: a barred relay
  // in the first, a sender id that is not the session's own in the second.
  EXPECT_TRUE(ls.s.process.WaitForOutput("refused, relay not available to it", 10));
  EXPECT_TRUE(ls.s.process.WaitForOutput("Message with invalid sender id string", 10));
}

// Logs in with a client written in Python, so a mistake shared by the project's own message
// classes on both ends would still show up.
TEST_F(CastellanLogin, IndependentPythonClientLogsIn) {
  Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
  ASSERT_TRUE(relay.ok());
  LogInRelay(relay, false);
  for (bool bTls : {false, true}) {
    SCOPED_TRACE(bTls ? "TLS" : "plain");
    std::string out;
    // The client gets the address, port, public key file, company, user and password in that
    // order, with a trailing "tls" only for the TLS port.
    const std::string cmd = "/usr/bin/python3 " + ShellQuote(voro_test::SourcePath("tests/castellan/login_client.py")) + " " +
                            ls.s.ep.address + " " + std::to_string(bTls ? ls.s.ep.tlsPort : ls.s.ep.plainPort) + " " +
                            ShellQuote(ls.s.files.file("pub.pem")) + " Acme cap1 cpw" + (bTls ? " tls" : "");
    ASSERT_EQ(Shell(cmd, &out), 0) << out;
    // Response with the id and "OK", the connect order, the server list.
    EXPECT_EQ(out.rfind("0 ", 0), 0u) << out;
    // The first line: type 0, the server's id, no destination, "<id>|OK"
    // (a frame's pad byte may add one empty field).
    const std::string first = out.substr(0, out.find('\n'));
    // The body is what follows the last space of the first line. With a body of "7|OK", the first
    // bar is also where "|OK" starts, so nothing but the id stands before it.
    const std::string body = first.substr(first.rfind(' ') + 1);
    EXPECT_TRUE(body.find("|OK") != std::string::npos && body.find("|OK") == body.find('|')) << out;
    EXPECT_GT(std::stoll(body.substr(0, body.find('|'))), 0) << out;
    // The leading newline ties the match to the start of a line, where the message type is
    // printed, so the same digits inside a body do not count.
    EXPECT_NE(out.find("\n15 "), std::string::npos) << out;
    EXPECT_NE(out.find("\n99 "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace castellan_test

// Access-code membership against a real PostgreSQL: joins (links, key
// answers, notices, event rows), refusals, the "defaultchat" code, monitors'
// further access codes and encoders coming online.
// The members' keys are single-DES keys, deprecated as a cipher in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AccessCodeMembership.h"
#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "CaptionControl.h"
#include "CaptionControlNetMessage.h"
#include "ConnTables.h"
#include "MultiACControlNetMessage.h"
#include "MultiACResponseNetMessage.h"
#include "RoutingLinks.h"
#include "RoutingUpdateNetMessage.h"
#include "SessionLogicFixture.h"

namespace {

using voro_test::LogCapture;
using voro_test::Queued;

constexpr uint32_t kRelay = 900;
constexpr uint32_t kEnc = 21;
constexpr uint32_t kEnc2 = 22;
constexpr uint32_t kCapA = 11;
constexpr uint32_t kCapB = 12;
constexpr uint32_t kMon = 13;

// Valid single-DES keys (odd parity, not weak), one per member.
std::string KeyHex(uint32_t id) {
  const unsigned char base[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  unsigned char key[8];
  std::copy(base, base + 8, key);
  key[0] = static_cast<unsigned char>(0x01 + 2 * (id % 64));
  DES_set_odd_parity(reinterpret_cast<DES_cblock*>(key));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : key) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// As the session logic sent them before its statements were combined.
const char* const kJoinTranscript =
    "== defaultchat 11\n"
    "t9 77>11 resp 0 defaultchat\n"
    "t17 77>0 route 0 11>11 c128\n"
    "links 11<11:128\n"
    "== defaultchat 12\n"
    "t9 77>12 resp 0 defaultchat\n"
    "t17 77>0 route 0 12>12 c128\n"
    "links 11<11:128 12<12:128\n"
    "== defaultchat 13\n"
    "t9 77>13 resp 0 defaultchat\n"
    "t17 77>0 route 0 13>13 c128\n"
    "links 11<11:128 12<12:128 13<13:128\n"
    "== capa joins news\n"
    "t3 11>0 chat capa has left acme defaultchat.\r\n"
    "\n"
    "t17 77>0 route 1 11>11 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 0 21>21 c192\n"
    "t101 77>21\n"
    "t9 77>21 resp 0 \n"
    "t17 77>0 route 0 21>21 c64\n"
    "t17 77>0 route 0 21>21 c128\n"
    "t9 77>21 resp 0 news\n"
    "t17 77>0 route 0 21>22 c192\n"
    "t101 77>21\n"
    "t17 77>0 route 0 21>22 c64\n"
    "t17 77>0 route 0 21>22 c128\n"
    "t9 77>22 resp 0 news\n"
    "t17 77>0 route 0 21>11 c192\n"
    "t101 77>21\n"
    "t17 77>0 route 0 21>11 c64\n"
    "t17 77>0 route 0 21>11 c128\n"
    "t9 77>11 resp 0 news\n"
    "t17 77>0 route 0 11>11 c128\n"
    "t17 77>0 route 0 11>21 c128\n"
    "t17 77>0 route 0 11>22 c128\n"
    "t17 77>0 route 0 22>11 c128\n"
    "t3 11>0 chat Client capa has joined acme news.\r\n"
    "\n"
    "links 11<11:128 11<21:64 11<21:128 11<21:192 11<22:128 12<12:128 13<13:128 21<11:128 21<21:64 21<21:128 "
    "21<21:192 22<11:128 22<21:64 22<21:128 22<21:192\n"
    "== capa captions\n"
    "t11 77>11\n"
    "t17 77>0 route 0 11>21 c160\n"
    "t17 77>0 route 0 11>22 c160\n"
    "t3 11>0 chat capa is captioning\r\n"
    "\n"
    "links 11<11:128 11<21:64 11<21:128 11<21:192 11<22:128 12<12:128 13<13:128 21<11:128 21<11:160 21<21:64 "
    "21<21:128 21<21:192 22<11:128 22<11:160 22<21:64 22<21:128 22<21:192\n"
    "== capb joins news\n"
    "t3 12>0 chat capb has left acme defaultchat.\r\n"
    "\n"
    "t17 77>0 route 1 12>12 c128\n"
    "t17 77>0 route 1 12>900 c128\n"
    "t17 77>0 route 0 21>12 c192\n"
    "t101 77>21\n"
    "t17 77>0 route 0 21>12 c64\n"
    "t9 77>12 resp 0 news\n"
    "t17 77>0 route 0 11>12 c128\n"
    "t17 77>0 route 0 12>11 c128\n"
    "t17 77>0 route 0 12>12 c128\n"
    "t17 77>0 route 0 12>21 c128\n"
    "t17 77>0 route 0 12>22 c128\n"
    "t17 77>0 route 0 21>12 c128\n"
    "t17 77>0 route 0 22>12 c128\n"
    "t3 12>0 chat Client capb has joined acme news.\r\n"
    "\n"
    "t3 77>12 chat capa is captioning on this access code.\r\n"
    "\n"
    "links 11<11:128 11<12:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<21:64 12<21:128 "
    "12<21:192 12<22:128 13<13:128 21<11:128 21<11:160 21<12:128 21<21:64 21<21:128 21<21:192 22<11:128 "
    "22<11:160 22<12:128 22<21:64 22<21:128 22<21:192\n"
    "== mon joins news\n"
    "t3 13>0 chat mon has left acme defaultchat.\r\n"
    "\n"
    "t17 77>0 route 1 13>13 c128\n"
    "t17 77>0 route 1 13>900 c128\n"
    "t17 77>0 route 0 21>13 c192\n"
    "t101 77>21\n"
    "t17 77>0 route 0 21>13 c64\n"
    "t9 77>13 resp 0 news\n"
    "t17 77>0 route 0 11>13 c128\n"
    "t17 77>0 route 0 12>13 c128\n"
    "t17 77>0 route 0 13>11 c128\n"
    "t17 77>0 route 0 13>12 c128\n"
    "t17 77>0 route 0 13>13 c128\n"
    "t17 77>0 route 0 13>21 c128\n"
    "t17 77>0 route 0 13>22 c128\n"
    "t17 77>0 route 0 21>13 c128\n"
    "t17 77>0 route 0 22>13 c128\n"
    "t3 13>0 chat Client mon has joined acme news.\r\n"
    "\n"
    "t3 77>13 chat capa is captioning on this access code.\r\n"
    "\n"
    "links 11<11:128 11<12:128 11<13:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<13:128 "
    "12<21:64 12<21:128 12<21:192 12<22:128 13<11:128 13<12:128 13<13:128 13<21:64 13<21:128 13<21:192 13<22:128 "
    "21<11:128 21<11:160 21<12:128 21<13:128 21<21:64 21<21:128 21<21:192 22<11:128 22<11:160 22<12:128 "
    "22<13:128 22<21:64 22<21:128 22<21:192\n"
    "== capa joins news again\n"
    "t17 77>0 route 1 21>11 c192\n"
    "t17 77>0 route 1 21>11 c64\n"
    "t101 77>21\n"
    "t17 77>0 route 1 11>11 c128\n"
    "t17 77>0 route 1 11>12 c128\n"
    "t17 77>0 route 1 11>13 c128\n"
    "t17 77>0 route 1 11>21 c128\n"
    "t17 77>0 route 1 11>22 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 12>11 c128\n"
    "t17 77>0 route 1 13>11 c128\n"
    "t17 77>0 route 1 21>11 c128\n"
    "t17 77>0 route 1 22>11 c128\n"
    "t17 77>0 route 0 21>11 c192\n"
    "t101 77>21\n"
    "t17 77>0 route 0 21>11 c64\n"
    "t9 77>11 resp 0 news\n"
    "t17 77>0 route 0 11>11 c128\n"
    "t17 77>0 route 0 11>12 c128\n"
    "t17 77>0 route 0 11>13 c128\n"
    "t17 77>0 route 0 11>21 c128\n"
    "t17 77>0 route 0 11>22 c128\n"
    "t17 77>0 route 0 12>11 c128\n"
    "t17 77>0 route 0 13>11 c128\n"
    "t17 77>0 route 0 21>11 c128\n"
    "t17 77>0 route 0 22>11 c128\n"
    "t3 11>0 chat Client capa has joined acme news.\r\n"
    "\n"
    "t3 77>11 chat capa is captioning on this access code.\r\n"
    "\n"
    "links 11<11:128 11<12:128 11<13:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<13:128 "
    "12<21:64 12<21:128 12<21:192 12<22:128 13<11:128 13<12:128 13<13:128 13<21:64 13<21:128 13<21:192 13<22:128 "
    "21<11:128 21<11:160 21<12:128 21<13:128 21<21:64 21<21:128 21<21:192 22<11:128 22<11:160 22<12:128 "
    "22<13:128 22<21:64 22<21:128 22<21:192\n"
    "== mon adds sports\n"
    "t102 77>13 multi 0 21\n"
    "links 11<11:128 11<12:128 11<13:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<13:128 "
    "12<21:64 12<21:128 12<21:192 12<22:128 13<11:128 13<12:128 13<13:128 13<21:64 13<21:128 13<21:192 13<22:128 "
    "21<11:128 21<11:160 21<12:128 21<13:128 21<21:64 21<21:128 21<21:192 22<11:128 22<11:160 22<12:128 "
    "22<13:128 22<21:64 22<21:128 22<21:192\n"
    "== capb moves to sports\n"
    "t3 12>0 chat capb has left acme news.\r\n"
    "\n"
    "t17 77>0 route 1 21>12 c192\n"
    "t17 77>0 route 1 21>12 c64\n"
    "t101 77>21\n"
    "t17 77>0 route 1 11>12 c128\n"
    "t17 77>0 route 1 12>11 c128\n"
    "t17 77>0 route 1 12>12 c128\n"
    "t17 77>0 route 1 12>13 c128\n"
    "t17 77>0 route 1 12>21 c128\n"
    "t17 77>0 route 1 12>22 c128\n"
    "t17 77>0 route 1 12>900 c128\n"
    "t17 77>0 route 1 12>900 c128\n"
    "t17 77>0 route 1 12>900 c128\n"
    "t17 77>0 route 1 12>900 c128\n"
    "t17 77>0 route 1 12>900 c128\n"
    "t17 77>0 route 1 13>12 c128\n"
    "t17 77>0 route 1 21>12 c128\n"
    "t17 77>0 route 1 22>12 c128\n"
    "t17 77>0 route 0 21>12 c192\n"
    "t101 77>21\n"
    "t17 77>0 route 0 21>12 c64\n"
    "t9 77>12 resp 0 sports\n"
    "t17 77>0 route 0 11>12 c128\n"
    "t17 77>0 route 0 12>11 c128\n"
    "t17 77>0 route 0 12>12 c128\n"
    "t17 77>0 route 0 12>13 c128\n"
    "t17 77>0 route 0 12>21 c128\n"
    "t17 77>0 route 0 12>22 c128\n"
    "t17 77>0 route 0 13>12 c128\n"
    "t17 77>0 route 0 21>12 c128\n"
    "t17 77>0 route 0 22>12 c128\n"
    "t3 12>0 chat Client capb has joined acme sports.\r\n"
    "\n"
    "links 11<11:128 11<12:128 11<13:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<13:128 "
    "12<21:64 12<21:128 12<21:192 12<22:128 13<11:128 13<12:128 13<13:128 13<21:64 13<21:128 13<21:192 13<22:128 "
    "21<11:128 21<11:160 21<12:128 21<13:128 21<21:64 21<21:128 21<21:192 22<11:128 22<11:160 22<12:128 "
    "22<13:128 22<21:64 22<21:128 22<21:192\n"
    "== capa moves to sports\n"
    "t17 77>0 route 1 11>21 c160\n"
    "t17 77>0 route 1 11>22 c160\n"
    "t11 77>11\n"
    "t3 11>0 chat capa has left acme news.\r\n"
    "\n"
    "t17 77>0 route 1 21>11 c192\n"
    "t17 77>0 route 1 21>11 c64\n"
    "t101 77>21\n"
    "t17 77>0 route 1 11>11 c128\n"
    "t17 77>0 route 1 11>12 c128\n"
    "t17 77>0 route 1 11>13 c128\n"
    "t17 77>0 route 1 11>21 c128\n"
    "t17 77>0 route 1 11>22 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 11>900 c128\n"
    "t17 77>0 route 1 12>11 c128\n"
    "t17 77>0 route 1 13>11 c128\n"
    "t17 77>0 route 1 21>11 c128\n"
    "t17 77>0 route 1 22>11 c128\n"
    "t17 77>0 route 0 21>11 c192\n"
    "t101 77>21\n"
    "t17 77>0 route 0 21>11 c64\n"
    "t9 77>11 resp 0 sports\n"
    "t17 77>0 route 0 11>11 c128\n"
    "t17 77>0 route 0 11>12 c128\n"
    "t17 77>0 route 0 11>13 c128\n"
    "t17 77>0 route 0 11>21 c128\n"
    "t17 77>0 route 0 11>22 c128\n"
    "t17 77>0 route 0 12>11 c128\n"
    "t17 77>0 route 0 13>11 c128\n"
    "t17 77>0 route 0 21>11 c128\n"
    "t17 77>0 route 0 22>11 c128\n"
    "t3 11>0 chat Client capa has joined acme sports.\r\n"
    "\n"
    "links 11<11:128 11<12:128 11<13:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<13:128 "
    "12<21:64 12<21:128 12<21:192 12<22:128 13<11:128 13<12:128 13<13:128 13<21:64 13<21:128 13<21:192 13<22:128 "
    "21<11:128 21<12:128 21<13:128 21<21:64 21<21:128 21<21:192 22<11:128 22<12:128 22<13:128 22<21:64 22<21:128 "
    "22<21:192\n"
    "== refused: another company\n"
    "t9 77>13 resp 2 news\n"
    "links 11<11:128 11<12:128 11<13:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<13:128 "
    "12<21:64 12<21:128 12<21:192 12<22:128 13<11:128 13<12:128 13<13:128 13<21:64 13<21:128 13<21:192 13<22:128 "
    "21<11:128 21<12:128 21<13:128 21<21:64 21<21:128 21<21:192 22<11:128 22<12:128 22<13:128 22<21:64 22<21:128 "
    "22<21:192\n"
    "== refused: no such code\n"
    "t9 77>13 resp 2 nothing\n"
    "links 11<11:128 11<12:128 11<13:128 11<21:64 11<21:128 11<21:192 11<22:128 12<11:128 12<12:128 12<13:128 "
    "12<21:64 12<21:128 12<21:192 12<22:128 13<11:128 13<12:128 13<13:128 13<21:64 13<21:128 13<21:192 13<22:128 "
    "21<11:128 21<12:128 21<13:128 21<21:64 21<21:128 21<21:192 22<11:128 22<12:128 22<13:128 22<21:64 22<21:128 "
    "22<21:192\n";
const char* const kJoinEvents =
    "capa defaultchat JOIN,"
    "capb defaultchat JOIN,"
    "mon defaultchat JOIN,"
    "capa defaultchat Left Access Code,"
    "capa news JOIN,"
    "capa news START CAPTIONING,"
    "capb defaultchat Left Access Code,"
    "capb news JOIN,"
    "mon defaultchat Left Access Code,"
    "mon news JOIN,"
    "capa news JOIN,"
    "mon sports JOIN,"
    "capb news Left Access Code,"
    "capb sports JOIN,"
    "capa news STOP CAPTIONING,"
    "capa news Left Access Code,"
    "capa sports JOIN";

class MembershipTest : public voro_test::SessionLogicTest {
 protected:
  void SetUp() override {
    SessionLogicTest::SetUp();
    Account("net", "relay1", "relay");
    Session(kRelay, "net", "relay1", "", 0x8, 0);
    Code("acme", "news", 1, "enc");
  }
  void Member(uint32_t id, const std::string& user, const std::string& type, const std::string& code,
              uint32_t relay = kRelay) {
    Account("acme", user, type);
    Session(id, "acme", user, code, type == "encoder" ? 0x1 : (type == "monitor" ? 0x100 : 0), relay);
    Exec("UPDATE connclients SET personalkey = decode('" + KeyHex(id) + "', 'hex') WHERE cid=" + std::to_string(id));
    if (type == "encoder") _dbc->DB_AssignAudioKeys(id);
  }
  void Join(uint32_t id, const std::string& name, const std::string& agency, const std::string& code) {
    DavAde::AccessControlNetMessage msg(name, "pw", agency, code);
    ProcessAccessCodeJoin(*_dbc, msg, id, kRelay);
  }
  static std::vector<Queued> To(const std::vector<Queued>& all, uint32_t dest, long type) {
    std::vector<Queued> out;
    for (const Queued& q : all) {
      if (q.dest() == dest && q.type() == type) out.push_back(q);
    }
    return out;
  }
  // The encoder's DES audio key as the member decrypts its answer.
  std::string DecryptedDesKey(uint32_t member, const unsigned char* wrapped) {
    const std::string key = FromHex(KeyHex(member));
    DES_cblock k;
    std::copy(key.begin(), key.end(), k);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_cblock in, out;
    std::copy(wrapped, wrapped + 8, in);
    DES_ecb_encrypt(&in, &out, &ks, DES_DECRYPT);
    return std::string(reinterpret_cast<char*>(out), 8);
  }
  std::string AudioKey(uint32_t encoder) {
    return FromHex(Q("SELECT encode(audiokey, 'hex') FROM connclients WHERE cid=" + std::to_string(encoder)));
  }
  std::string Events() {
    FlushEvents();
    return Q("SELECT string_agg(username || ' ' || accesscode || ' ' || event, ',' ORDER BY eventtime) FROM eventlog");
  }
};

TEST_F(MembershipTest, CaptionersAndEncoderMeetInAnAccessCode) {
  Member(kEnc, "enc", "encoder", "news");
  Member(kCapA, "capa", "captioner", "defaultchat");
  Member(kCapB, "capb", "captioner", "defaultchat");

  Join(kCapA, "capa", "acme", "news");
  std::vector<Queued> sent = Drain(kRelay);
  EXPECT_EQ(Q("SELECT accesscode FROM connclients WHERE cid=11"), "news");
  EXPECT_EQ(Q("SELECT primeencid FROM connac WHERE agency='acme' AND accesscode='news'"), "21");
  for (int cls : {0x40, 0x80, 0xc0}) EXPECT_EQ(Links(kCapA, kEnc, cls), 1) << cls;
  EXPECT_EQ(Links(kEnc, kCapA, 0xa0), 0) << "not captioning";
  EXPECT_EQ(Links(kEnc, kCapA, 0x80), 1) << "chat both ways";
  std::vector<Queued> answers = To(sent, kCapA, DavAde::NetMessageType::lACC_RESP);
  ASSERT_EQ(answers.size(), 1u);
  {
    auto answer = answers[0].as<DavAde::AccessResponseNetMessage>();
    EXPECT_EQ(answer.GetReturnCode().lValue, DavAde::ReturnCode::lOK);
    EXPECT_EQ(answer.GetAccessCode(), "news");
    unsigned char des[8] = {};
    answer.GetAudioDESKey(des);
    EXPECT_EQ(DecryptedDesKey(kCapA, des), AudioKey(kEnc)) << "the encoder's key, wrapped for this member";
  }
  std::vector<std::string> chats = ChatTexts(sent);
  EXPECT_NE(std::find(chats.begin(), chats.end(), "capa has left acme defaultchat.\r\n"), chats.end());
  EXPECT_NE(std::find(chats.begin(), chats.end(), "Client capa has joined acme news.\r\n"), chats.end());

  {
    DavAde::CaptionControlNetMessage start("capa", "pw", "acme", "news",
                                           DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
    ProcessCaptionControl(*_dbc, start, kCapA, kRelay);
  }
  Drain(kRelay);
  Join(kCapB, "capb", "acme", "news");
  sent = Drain(kRelay);
  EXPECT_EQ(Links(kCapB, kCapA, 0x80), 1);
  EXPECT_EQ(Links(kCapA, kCapB, 0x80), 1);
  chats = ChatTexts(To(sent, kCapB, DavAde::NetMessageType::lCHAT));
  EXPECT_EQ(chats, std::vector<std::string>{"capa is captioning on this access code.\r\n"});
  EXPECT_EQ(Events(),
            "capa defaultchat Left Access Code,capa news JOIN,capa news START CAPTIONING,"
            "capb defaultchat Left Access Code,capb news JOIN");
}

// Another member's join can record the code's primary encoder after this
// join has read the code's state. A trigger on the first link the join
// removes stands in for that join: the member is still linked to the
// encoder and answered with its keys.
TEST_F(MembershipTest, AJoinIsAnsweredWhenAnotherRecordsThePrimaryEncoderMeanwhile) {
  Member(kEnc, "enc", "encoder", "news");
  Member(kCapA, "capa", "captioner", "news");
  ASSERT_EQ(CreateLink(*_dbc, kCapA, kCapA, 0x80, kRelay, kRelay), 1);
  Exec("CREATE FUNCTION primary_meanwhile() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES ('acme', 'news', 0, 21) "
       "ON CONFLICT (agency, accesscode) DO UPDATE SET primeencid = 21; RETURN NULL; END $$");
  Exec("CREATE TRIGGER meanwhile AFTER DELETE ON currentlink FOR EACH STATEMENT EXECUTE FUNCTION primary_meanwhile()");
  struct Dropper {
    std::function<void()> f;
    ~Dropper() { f(); }
  } const drop{[this] { Exec("DROP TRIGGER meanwhile ON currentlink; DROP FUNCTION primary_meanwhile()"); }};

  client_info ci(kCapA);
  ASSERT_TRUE(_dbc->GetClientDataByID(ci));
  EXPECT_EQ(LinkUserToAccessCode(*_dbc, ci, "acme", "news"), 1);
  const std::vector<Queued> sent = Drain(kRelay);
  for (int cls : {0x40, 0xc0}) EXPECT_EQ(Links(kCapA, kEnc, cls), 1) << cls;
  const std::vector<Queued> answers = To(sent, kCapA, DavAde::NetMessageType::lACC_RESP);
  ASSERT_EQ(answers.size(), 1u);
  unsigned char des[8] = {};
  answers[0].as<DavAde::AccessResponseNetMessage>().GetAudioDESKey(des);
  EXPECT_EQ(DecryptedDesKey(kCapA, des), AudioKey(kEnc));
}

// A member chats with the attached members of every code of its service that
// its code's primary encoder serves, and of no other.
TEST_F(MembershipTest, ChatReachesTheCodesOfTheSameServiceThePrimaryEncoderServes) {
  constexpr uint32_t kLate = 14;
  Code("acme", "sports", 1, "enc");
  Code("acme", "weather", 2, "enc");
  Code("acme", "quiet", 1, "other");
  Member(kEnc, "enc", "encoder", "news");
  Exec("INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES "
       "('acme', 'news', 0, 21), ('acme', 'sports', 0, 21), ('acme', 'weather', 0, 21), ('acme', 'quiet', 0, 0)");
  Member(kCapB, "capb", "captioner", "sports");
  Member(kMon, "mon", "monitor", "weather");
  Member(kEnc2, "backup", "captioner", "quiet");
  Member(kLate, "late", "captioner", "sports", 0);
  Member(kCapA, "capa", "captioner", "defaultchat");
  Join(kCapA, "capa", "acme", "news");
  struct Case {
    uint32_t member;
    int links;  // chat links both ways with capa
  };
  const Case kCases[] = {{kCapA, 1}, {kEnc, 2}, {kCapB, 2}, {kMon, 0}, {kEnc2, 0}, {kLate, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(Links(kCapA, c.member, 0x80) + (c.member == kCapA ? 0 : Links(c.member, kCapA, 0x80)), c.links);
  }
}

TEST_F(MembershipTest, RefusedJoinsChangeNothingButEndCaptioning) {
  Member(kEnc, "enc", "encoder", "news");
  Member(kCapA, "capa", "captioner", "news");
  Exec("INSERT INTO connac VALUES ('acme', 'news', 11, 21)");
  Exec("INSERT INTO encoderlivecaptioners VALUES (21, 1, 11)");
  Exec("INSERT INTO sessions VALUES ('other', 'news', 1, 'other', 'enc')");
  struct Case {
    const char* agency;
    const char* code;
  };
  const Case kCases[] = {{"acme", "missing"}, {"other", "sports"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.agency) + " " + c.code);
    Join(kCapA, "capa", c.agency, c.code);
    const std::vector<Queued> sent = Drain(kRelay);
    const std::vector<Queued> answers = To(sent, kCapA, DavAde::NetMessageType::lACC_RESP);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].as<DavAde::AccessResponseNetMessage>().GetReturnCode().lValue,
              DavAde::ReturnCode::lUNAUTHORIZED);
    EXPECT_EQ(Q("SELECT accesscode FROM connclients WHERE cid=11"), "news");
  }
  EXPECT_EQ(Q("SELECT actcapid FROM connac WHERE accesscode='news'"), "0") << "the captioner stopped anyway";
  EXPECT_EQ(Count("SELECT count(*) FROM encoderlivecaptioners"), 0);
}

TEST_F(MembershipTest, DefaultChatGetsSelfLinkAndNullKeysOnly) {
  Member(kCapA, "capa", "captioner", "defaultchat");
  client_info ci(kCapA);
  ASSERT_TRUE(_dbc->GetClientDataByID(ci));
  EXPECT_EQ(LinkUserToAccessCode(*_dbc, ci, "acme", "defaultchat"), 1);
  const std::vector<Queued> sent = Drain(kRelay);
  EXPECT_EQ(Links(kCapA, kCapA, 0x80), 1);
  EXPECT_TRUE(ChatTexts(sent).empty());
  const std::vector<Queued> answers = To(sent, kCapA, DavAde::NetMessageType::lACC_RESP);
  ASSERT_EQ(answers.size(), 1u);
  auto answer = answers[0].as<DavAde::AccessResponseNetMessage>();
  EXPECT_EQ(answer.GetAccessCode(), "defaultchat");
  unsigned char des[8] = {};
  answer.GetAudioDESKey(des);
  EXPECT_EQ(DecryptedDesKey(kCapA, des), std::string(8, '\0'));
  EXPECT_EQ(Events(), "capa defaultchat JOIN");
}

TEST_F(MembershipTest, PrimaryEncoderNotices) {
  Exec("INSERT INTO secondaryencoders VALUES ('acme', 'news', 'acme', 'backup')");
  struct Case {
    bool preferredOnline, backupOnline;
    std::string notice;
  };
  const Case kCases[] = {
      {false, false, "The primary encoder for this access code is not online.\r\n"},
      {false, true,
       "The primary encoder for this access code is not online.\r\n Backup encoder providing current audio stream.\r\n"},
      {true, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.preferredOnline) + std::to_string(c.backupOnline));
    Exec("TRUNCATE connclients, login, connac, currentlink");
    Member(kCapA, "capa", "captioner", "defaultchat");
    if (c.preferredOnline) Member(kEnc, "enc", "encoder", "news");
    if (c.backupOnline) Member(kEnc2, "backup", "encoder", "news");
    Join(kCapA, "capa", "acme", "news");
    std::vector<std::string> chats = ChatTexts(To(Drain(kRelay), kCapA, DavAde::NetMessageType::lCHAT));
    if (c.notice.empty()) {
      EXPECT_TRUE(chats.empty());
    } else {
      EXPECT_EQ(chats, std::vector<std::string>{c.notice});
    }
  }
}

TEST_F(MembershipTest, MonitorAddsAndDropsFurtherCodes) {
  Code("acme", "sports", 2, "enc");
  Member(kEnc, "enc", "encoder", "news");
  Member(kMon, "mon", "monitor", "weather");
  Member(kCapA, "capa", "captioner", "sports");
  Exec("INSERT INTO connac VALUES ('acme', 'sports', 11, 21)");
  auto control = [&](long request, int flags) {
    DavAde::MultiACControlNetMessage msg("mon", "acme", "sports", DavAde::RequestCode(request));
    msg.SetFlags(flags);
    ProcessMultiACControl(*_dbc, msg, kMon, kRelay);
    return Drain(kRelay);
  };
  using M = DavAde::MultiACControlNetMessage;
  std::vector<Queued> sent = control(DavAde::RequestCode::lCONNECT, M::AUDIO_REQ_MASK | M::CMD_REQ_MASK);
  std::vector<Queued> answers = To(sent, kMon, DavAde::NetMessageType::lMULTI_AC_RESP);
  ASSERT_EQ(answers.size(), 1u);
  auto answer = answers[0].as<DavAde::MultiACResponseNetMessage>();
  EXPECT_EQ(answer.GetReturnCode().lValue, DavAde::ReturnCode::lOKS2);
  EXPECT_EQ(answer.GetPrimaryEncoderID(), static_cast<int>(kEnc));
  EXPECT_EQ(Q("SELECT audio || ',' || rxcmds FROM multiac WHERE cid=13"), "1,1");
  EXPECT_EQ(Links(kMon, kEnc, 0x40), 1);
  EXPECT_EQ(Links(kMon, kEnc, 0xc0), 1);
  EXPECT_EQ(Links(kMon, kCapA, 0xa0), 1) << "commands of the active captioner";

  // A connect never lowers a flag.
  control(DavAde::RequestCode::lCONNECT, 0);
  EXPECT_EQ(Q("SELECT audio || ',' || rxcmds FROM multiac WHERE cid=13"), "1,1");

  control(DavAde::RequestCode::lDISCONNECT, M::AUDIO_REQ_MASK);
  EXPECT_EQ(Links(kMon, kEnc, 0x40), 0);
  EXPECT_EQ(Links(kMon, kEnc, 0xc0), 1);
  EXPECT_EQ(Links(kMon, kCapA, 0xa0), 1);

  control(DavAde::RequestCode::lDISCONNECT, M::MON_REQ_MASK | M::AUDIO_REQ_MASK);
  EXPECT_EQ(Count("SELECT count(*) FROM multiac"), 0);
  EXPECT_EQ(Links(kMon, kEnc, 0xc0), 0) << "the monitor bit ends the whole membership";
  EXPECT_EQ(Links(kMon, kEnc, 0x80), 0);
  EXPECT_EQ(Links(kMon, kCapA, 0xa0), 0);
  EXPECT_EQ(Links(kMon, kCapA, 0x80), 0);

  sent = control(DavAde::RequestCode::lCONNECT, 0);
  (void)sent;
  DavAde::MultiACControlNetMessage foreign("mon", "other", "news", DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
  foreign.SetFlags(M::AUDIO_REQ_MASK);
  ProcessMultiACControl(*_dbc, foreign, kMon, kRelay);
  answers = To(Drain(kRelay), kMon, DavAde::NetMessageType::lMULTI_AC_RESP);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].as<DavAde::MultiACResponseNetMessage>().GetReturnCode().lValue,
            DavAde::ReturnCode::lUNAUTHORIZED);
}

TEST_F(MembershipTest, EncoderComingOnlineTakesTheActiveCaptionersCommands) {
  Member(kCapA, "capa", "captioner", "news");
  Member(kCapB, "capb", "captioner", "news");
  Exec("INSERT INTO connac VALUES ('acme', 'news', 11, 0)");
  Member(kEnc, "enc", "encoder", "news");

  EXPECT_EQ(UpdateConnTables(*_dbc, static_cast<int>(kEnc), NEW_ENC), 0);

  EXPECT_EQ(Q("SELECT primeencid FROM connac"), "21");
  EXPECT_EQ(Q("SELECT encid || ':' || service || ':' || actcapid FROM encoderlivecaptioners"), "21:1:11");
  EXPECT_EQ(Links(kEnc, kCapA, 0xa0), 1);
  const std::vector<Queued> sent = Drain(kRelay);
  for (uint32_t member : {kCapA, kCapB}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(Links(member, kEnc, 0x40), 1);
    EXPECT_EQ(Links(member, kEnc, 0xc0), 1);
    EXPECT_EQ(To(sent, member, DavAde::NetMessageType::lACC_RESP).size(), 1u);
  }
  EXPECT_EQ(UpdateConnTables(*_dbc, static_cast<int>(kEnc), NO_OP), -1);
  EXPECT_EQ(UpdateConnTables(*_dbc, 999, NEW_ENC), -1);
}

// Route lines that come in the order the database happens to list rows: a
// removal's withdrawals and a batch of chat links. Each run of them is sorted.
std::vector<std::string> InRunsSorted(const std::vector<std::string>& lines) {
  auto kind = [](const std::string& line) {
    if (line.find(" route 1 ") != std::string::npos) return 1;
    if (line.find(" route 0 ") != std::string::npos && line.size() > 5 && line.substr(line.size() - 5) == " c128") {
      return 2;
    }
    return 0;
  };
  std::vector<std::string> out(lines);
  for (size_t i = 0; i < out.size();) {
    size_t j = i + 1;
    if (kind(out[i]) != 0) {
      while (j < out.size() && kind(out[j]) == kind(out[i])) ++j;
      std::sort(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(j));
    }
    i = j;
  }
  return out;
}

// Everything a run of joins sends, in order, and the links it leaves, as text.
class JoinTranscriptTest : public MembershipTest {
 protected:
  std::string Describe(const Queued& q) {
    std::ostringstream out;
    out << "t" << q.type() << " " << q.sender() << ">" << q.dest();
    switch (q.type()) {
      case DavAde::NetMessageType::lROUTE_UPDATE: {
        auto u = q.as<DavAde::RoutingUpdateNetMessage>();
        out << " route " << u.GetRequestCode().lValue << " " << u.GetFromID() << ">" << u.GetToID() << " c"
            << u.GetMsgClass();
        break;
      }
      case DavAde::NetMessageType::lCHAT: {
        std::vector<std::string> text = ChatTexts({q});
        if (!text.empty()) out << " chat " << text[0];
        break;
      }
      case DavAde::NetMessageType::lACC_RESP: {
        auto a = q.as<DavAde::AccessResponseNetMessage>();
        out << " resp " << a.GetReturnCode().lValue << " " << a.GetAccessCode();
        break;
      }
      case DavAde::NetMessageType::lMULTI_AC_RESP: {
        auto a = q.as<DavAde::MultiACResponseNetMessage>();
        out << " multi " << a.GetReturnCode().lValue << " " << a.GetPrimaryEncoderID();
        break;
      }
      default:
        break;
    }
    return out.str();
  }
  void Step(const std::string& name, const std::function<void()>& act) {
    {
      // As a message worker runs each entry.
      const VoroDBConn::RequestCacheScope scope(*_dbc);
      act();
    }
    _transcript += "== " + name + "\n";
    std::vector<std::string> lines;
    for (const Queued& q : Drain(kRelay)) lines.push_back(Describe(q));
    for (const std::string& line : InRunsSorted(lines)) _transcript += line + "\n";
    _transcript += "links " +
                   Q("SELECT string_agg(clientto || '<' || clientfrom || ':' || msgclass, ' ' "
                     "ORDER BY clientto, clientfrom, msgclass) FROM currentlink") +
                   "\n";
  }
  std::string _transcript;
};

// What each kind of join sends and stores, message by message.
TEST_F(JoinTranscriptTest, JoinsSendTheirAnswersRoutesAndNoticesInOrder) {
  Code("acme", "sports", 1, "enc");
  Exec("INSERT INTO sessions (agency, accesscode) VALUES ('acme', 'defaultchat')");
  Exec("INSERT INTO secondaryencoders VALUES ('acme', 'news', 'acme', 'backup')");
  Member(kEnc, "enc", "encoder", "news");
  Member(kEnc2, "backup", "encoder", "news");
  Member(kCapA, "capa", "captioner", "defaultchat");
  Member(kCapB, "capb", "captioner", "defaultchat");
  Member(kMon, "mon", "monitor", "defaultchat");
  for (uint32_t id : {kCapA, kCapB, kMon}) {
    Step("defaultchat " + std::to_string(id), [&] { LinkUserToAccessCode(*_dbc, id, "acme", "defaultchat"); });
  }
  Step("capa joins news", [&] { Join(kCapA, "capa", "acme", "news"); });
  Step("capa captions", [&] {
    DavAde::CaptionControlNetMessage start("capa", "pw", "acme", "news",
                                           DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
    ProcessCaptionControl(*_dbc, start, kCapA, kRelay);
  });
  Step("capb joins news", [&] { Join(kCapB, "capb", "acme", "news"); });
  Step("mon joins news", [&] { Join(kMon, "mon", "acme", "news"); });
  Step("capa joins news again", [&] { Join(kCapA, "capa", "acme", "news"); });
  Step("mon adds sports", [&] {
    using M = DavAde::MultiACControlNetMessage;
    DavAde::MultiACControlNetMessage msg("mon", "acme", "sports", DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
    msg.SetFlags(M::AUDIO_REQ_MASK | M::CMD_REQ_MASK);
    ProcessMultiACControl(*_dbc, msg, kMon, kRelay);
  });
  Step("capb moves to sports", [&] { Join(kCapB, "capb", "acme", "sports"); });
  Step("capa moves to sports", [&] { Join(kCapA, "capa", "acme", "sports"); });
  Step("refused: another company", [&] { Join(kMon, "mon", "other", "news"); });
  Step("refused: no such code", [&] { Join(kMon, "mon", "acme", "nothing"); });
  EXPECT_EQ(_transcript, kJoinTranscript);
  EXPECT_EQ(Events(), kJoinEvents);
}

}  // namespace

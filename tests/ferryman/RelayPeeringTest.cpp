// Two real ferrymen peered by the real castellan: the encoder on relay1, one
// captioner on relay2 and one on relay1. Castellan orders the trunk; the
// relays register with each other over UDP; captions, commands and audio
// cross the trunk in both directions and every listener gets each message
// and each datagram exactly once (a loop between the relays would deliver
// duplicates to the listener on the encoder's relay).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "CaptionControlNetMessage.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "RelayFixture.h"
#include "RelayMember.h"

namespace ferryman_test {
namespace {

using DavAde::NetMessageType;
using e2e_test::Role;

bool IsAnswerFor(const Received& r, const std::string& code) {
  return r.type == NetMessageType::lACC_RESP && r.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == code;
}

class RelayPeering : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (HasFatalFailure()) return;
    // The second relay keeps its routes in a database of its own.
    std::string err;
    auto db = castellan_test::ServerDatabase::Create(server.db.name + "_r2", &err);
    ASSERT_TRUE(db) << err;
    farDb = *db;
    ASSERT_TRUE(far.WritePublicKey(server));
    far.WriteConfig(far.ConfigFor(server, RelayAccount{"Newsroom", "relay2", "relay2-pw"},
                                  "[Database]\ndbname = " + farDb.name + "\n"));
    ASSERT_TRUE(far.StartAndLogIn(server, &farId, &err)) << err;
    const std::string c = e2e_test::kCompany;
    ASSERT_TRUE(Exec("INSERT INTO relaypreference VALUES ('" + c + "', 'enc1', '" + c + "', 'relay1'), ('" + c +
                     "', 'cap1', '" + c + "', 'relay2'), ('" + c + "', 'cap2', '" + c + "', 'relay1')"));
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string out = far.Output();
      std::printf("---- relay2 output (last 8000 bytes) ----\n%s\n",
                  out.size() > 8000 ? out.substr(out.size() - 8000).c_str() : out.c_str());
    }
    far.Stop();
    RelayTest::TearDown();
  }

  std::unique_ptr<Member> Attach(const std::string& name, Role role, RelayRun& via) {
    Ticket t;
    LoggedIn(name, role, &t);
    auto m = std::make_unique<Member>(t.clientId, t);
    EXPECT_TRUE(m->Attach(via.address(), via.tcpPort()));
    EXPECT_TRUE(m->inbox().TakeType(NetMessageType::lRESPONSE, 10)) << name << " not admitted";
    if (role != Role::kEncoder) {
      EXPECT_TRUE(m->inbox().Take([](const Received& r) { return IsAnswerFor(r, "defaultchat"); }, 10)) << name;
    }
    return m;
  }
  void Join(Member& m, const std::string& name) {
    DavAde::AccessControlNetMessage join(name, "", e2e_test::kCompany, e2e_test::kCode);
    ASSERT_TRUE(m.Send(join));
    auto answer = m.inbox().Take([](const Received& r) { return IsAnswerFor(r, e2e_test::kCode); }, 10);
    ASSERT_TRUE(answer) << name;
    ASSERT_EQ(answer->As<DavAde::AccessResponseNetMessage>().GetReturnCode().lValue, DavAde::ReturnCode::lOK);
  }
  // A route as the relay wrote it to its own table.
  static bool WaitRoute(const castellan_test::ServerDatabase& db, uint32_t from, uint32_t to, int cls) {
    const std::string sql = "SELECT count(*) FROM iopatch WHERE clientfrom = " + std::to_string(from) +
                            " AND clientto = " + std::to_string(to) + " AND msgclass = " + std::to_string(cls);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (db.Scalar(sql) == "1") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  castellan_test::ServerDatabase farDb;
  RelayRun far;
  uint32_t farId = 0;
};

// Datagrams read from a socket until it stays quiet for the socket's time-out.
std::multiset<std::string> Drain(int sock) {
  std::multiset<std::string> got;
  char buf[2048];
  for (;;) {
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.emplace(buf, static_cast<size_t>(n));
  }
}

TEST_F(RelayPeering, CastellanPeersTwoRelaysThatForwardWithoutLoops) {
  auto enc = Attach("enc1", Role::kEncoder, run);
  auto a = Attach("cap1", Role::kCaptioner, far);
  auto b = Attach("cap2", Role::kCaptioner, run);
  ASSERT_FALSE(HasFailure());
  Join(*b, "cap2");
  Join(*a, "cap1");
  ASSERT_FALSE(HasFailure());

  // The trunk: relay1 dials relay2, both end up registered with the other
  // for every program.
  ASSERT_TRUE(WaitRelayOutput("received OK message from relay " + std::to_string(farId), 15));
  ASSERT_TRUE(far.process().WaitForOutput("Client " + std::to_string(relayId) + " registered to rx audio program 5", 15));
  ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(farId) + " registered to rx audio program 5", 15));
  for (int cls : {0xc0, 0x40}) {
    EXPECT_TRUE(WaitRoute(server.db, enc->id(), farId, cls)) << "trunk route on relay1, class " << cls;
    EXPECT_TRUE(WaitRoute(server.db, enc->id(), b->id(), cls)) << cls;
    EXPECT_TRUE(WaitRoute(farDb, enc->id(), a->id(), cls)) << "relay2's own route, class " << cls;
  }
  ASSERT_FALSE(HasFailure());

  // Caption control and commands from relay2's captioner reach the encoder.
  DavAde::CaptionControlNetMessage control("cap1", "", e2e_test::kCompany, e2e_test::kCode,
                                           DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
  ASSERT_TRUE(a->Send(control));
  ASSERT_TRUE(a->inbox().TakeType(NetMessageType::lCAP_RESP, 10));
  DavAde::CaptionCommandNetMessage cmd(true, "across", 6);
  ASSERT_TRUE(a->Send(cmd));
  EXPECT_TRUE(enc->inbox().Take(
      [](const Received& r) { return r.type == NetMessageType::lCAP_COMMAND && CommandBytes(r) == "across"; }, 10));

  // The encoder's feedback reaches both captioners once.
  DavAde::CaptionNetMessage feedback(true, "\x94\x20", 2);
  ASSERT_TRUE(enc->Send(feedback));
  auto isFeedback = [](const Received& r) { return r.type == NetMessageType::lCAPTION && CaptionBytes(r) == "\x94\x20"; };
  for (Member* m : {a.get(), b.get()}) EXPECT_TRUE(m->inbox().WaitFor(isFeedback, 10)) << m->id();

  // Audio: the encoder sends on relay1; the listeners receive on their relays.
  const std::string local = "127.0.0.1";
  const int encSock = UdpSocketOn(local), aSock = UdpSocketOn(local), bSock = UdpSocketOn(local);
  ASSERT_TRUE(encSock >= 0 && aSock >= 0 && bSock >= 0);
  for (int s : {encSock, aSock, bSock}) {
    timeval tv{0, 700000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  auto audioPort = [](RelayRun& r) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(r.rtpBase());
    inet_pton(AF_INET, r.address().c_str(), &to.sin_addr);
    return to;
  };
  sockaddr_in nearAudio = audioPort(run), farAudio = audioPort(far);
  struct Reg {
    Member* m;
    int sock;
    uint32_t flags;
    sockaddr_in to;
    RelayRun* relay;
    const char* line;
  } const kRegs[] = {{enc.get(), encSock, 4, nearAudio, &run, "registered to send audio program 0"},
                     {a.get(), aSock, 1, farAudio, &far, "registered to rx audio program 0"},
                     {b.get(), bSock, 1, nearAudio, &run, "registered to rx audio program 0"}};
  for (const auto& r : kRegs) {
    DavAde::RelayConnectNetMessage reg(r.m->id(), reinterpret_cast<const unsigned char*>(r.m->ticket().bytes.data()),
                                       static_cast<int>(r.m->ticket().bytes.size()));
    reg.ChangeSenderID(r.m->id());
    reg.SetDestID(r.flags);
    ASSERT_GT(reg.SendTo(r.sock, r.to), 0);
    ASSERT_TRUE(r.relay->process().WaitForOutput("Client " + std::to_string(r.m->id()) + " " + r.line, 10));
  }

  const int kPackets = 200;
  std::multiset<std::string> sent;
  for (int i = 0; i < kPackets; ++i) {
    std::string pkt(80, '\0');
    pkt[0] = static_cast<char>(0x80);
    pkt[1] = 98;
    pkt[2] = static_cast<char>(i >> 8);
    pkt[3] = static_cast<char>(i);
    const uint32_t id = enc->id();
    std::memcpy(&pkt[12], &id, 4);
    for (size_t k = 16; k < pkt.size(); ++k) pkt[k] = static_cast<char>(i * 7 + k);
    sent.insert(pkt);
    ASSERT_EQ(sendto(encSock, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&nearAudio), sizeof nearAudio),
              static_cast<ssize_t>(pkt.size()));
    // Paced a little: loopback buffers are large, but the test must not
    // depend on them.
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Drain(aSock), sent) << "relay2's listener: every packet once, unchanged";
  EXPECT_EQ(Drain(bSock), sent) << "relay1's listener: every packet once, none came back from relay2";
  EXPECT_TRUE(Drain(encSock).empty()) << "nothing goes back to the source";
  EXPECT_EQ(a->inbox().Count(isFeedback), 1);
  EXPECT_EQ(b->inbox().Count(isFeedback), 1);
  for (int s : {encSock, aSock, bSock}) close(s);
}

}  // namespace
}  // namespace ferryman_test

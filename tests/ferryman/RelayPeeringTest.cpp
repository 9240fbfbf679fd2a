// Two real ferrymen peered by the real castellan, with the client library's
// connections as clients: the encoder on relay1, one captioner on relay2 and
// one on relay1. Castellan orders the trunk; the relays register with each
// other over UDP; caption commands and feedback cross the trunk, and every
// listener gets each message and each audio datagram exactly once. A loop
// would send the encoder's audio back from relay2 to relay1, which the
// capture of the trunk shows never happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibraryClients.h"
#include "NetMessageType.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using DavAde::NetMessageType;

class RelayPeering : public LibraryRelayTest {
 protected:
  void SetUp() override {
    LibraryRelayTest::SetUp();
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
    LibraryRelayTest::TearDown();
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

TEST_F(RelayPeering, CastellanPeersTwoRelaysThatForwardWithoutLoops) {
  auto enc = OpenEncoder("enc1");
  auto a = OpenCaptioner("cap1");
  auto b = OpenCaptioner("cap2");
  ASSERT_FALSE(HasFailure());
  const uint32_t encId = enc->id(), aId = a->id(), bId = b->id();
  // Each followed castellan's connect order to its preferred relay.
  int encRelay = 0, aRelay = 0, bRelay = 0;
  enc->Call([&] { encRelay = enc->conn.GetCurrentRelayID(); });
  a->Call([&] { aRelay = a->conn.GetCurrentRelayID(); });
  b->Call([&] { bRelay = b->conn.GetCurrentRelayID(); });
  EXPECT_EQ(static_cast<uint32_t>(encRelay), relayId);
  EXPECT_EQ(static_cast<uint32_t>(aRelay), farId);
  EXPECT_EQ(static_cast<uint32_t>(bRelay), relayId);
  Join(*b, e2e_test::kCode);
  Join(*a, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());

  // The trunk: one relay dials the other (which one depends on the link
  // castellan makes first), both end up registered with the other for every
  // program.
  bool bDialled = false;
  for (int i = 0; i < 30 && !bDialled; ++i) {
    bDialled = run.process().WaitForOutput("received OK message from relay " + std::to_string(farId), 1) ||
               far.process().WaitForOutput("received OK message from relay " + std::to_string(relayId), 0);
  }
  ASSERT_TRUE(bDialled) << "no relay answered the other's call";
  ASSERT_TRUE(far.process().WaitForOutput("Client " + std::to_string(relayId) + " registered to rx audio program 5", 15));
  ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(farId) + " registered to rx audio program 5", 15));
  for (int cls : {0xc0, 0x40}) {
    EXPECT_TRUE(WaitRoute(server.db, encId, farId, cls)) << "trunk route on relay1, class " << cls;
    EXPECT_TRUE(WaitRoute(server.db, encId, bId, cls)) << cls;
    EXPECT_TRUE(WaitRoute(farDb, encId, aId, cls)) << "relay2's own route, class " << cls;
  }
  ASSERT_FALSE(HasFailure());

  // Caption control and commands from relay2's captioner reach the encoder.
  a->Call([&] { (void)a->conn.StartCaptionControl(); });
  ASSERT_TRUE(a->heard.WaitEvent("control:ok")) << a->heard.All();
  const std::string command = "\x01" "3 1 1\r" "ACROSS\x03";
  a->Call([&] { a->conn.SendCaptionCommands(command.data(), static_cast<int>(command.size())); });
  ASSERT_TRUE(enc->heard.WaitBytes(command.size())) << voro_test::Hex(enc->heard.Bytes());
  EXPECT_EQ(enc->heard.Bytes(), command);

  // The encoder's feedback reaches both captioners.
  const std::string hello = PopOnFeedback("HELLO");
  enc->Call([&] { enc->conn.SendCaptionFeedback(hello.data(), static_cast<int>(hello.size())); });
  auto isHello = [&](const Arrival& r) { return r.type == NetMessageType::lCAPTION && r.text == hello; };
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_TRUE(c->conn.arrivals.WaitCount(isHello, 1, 10s)) << c->id();
    EXPECT_NE(c->heard.WaitPrefix("text:").find("HELLO"), std::string::npos) << c->heard.All();
  }

  // Audio: the encoder sends on relay1; the listeners receive on their relays.
  const std::string program0 = " registered to rx audio program 0";
  ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(encId) + " registered to send audio program 0", 10));
  ASSERT_TRUE(far.process().WaitForOutput("Client " + std::to_string(aId) + program0, 10));
  ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(bId) + program0, 10));
  uint16_t aPort = 0, bPort = 0, encPort = 0;
  a->Call([&] { aPort = LocalPortOf(a->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  b->Call([&] { bPort = LocalPortOf(b->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  enc->Call([&] { encPort = LocalPortOf(enc->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  ASSERT_TRUE(aPort != 0 && bPort != 0 && encPort != 0);
  LoopbackCapture capture("udp and (host " + run.address() + " or host " + far.address() + ") and " +
                          LoopbackCapture::NoRegistrations());
  ASSERT_TRUE(capture.Started()) << "tshark could not capture on lo: " << capture.Log();

  unsigned frameBytes = 0;
  enc->Call([&] { frameBytes = enc->conn.GetAudioFrameSize(); });
  ASSERT_GT(frameBytes, 0u);
  std::vector<int16_t> pcm(frameBytes / 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(6000 * ((i / 5) % 2 ? 1 : -1));
  const size_t kPackets = 200;
  for (size_t i = 0; i < kPackets; ++i) {
    enc->conn.PushAudioFrame(reinterpret_cast<const char*>(pcm.data()), frameBytes);
  }
  auto countTo = [](const std::vector<LoopbackCapture::Datagram>& seen, uint16_t port) {
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [port](const auto& d) { return d.to == port; }));
  };
  ASSERT_TRUE(capture.WaitFor(
      [&](const auto& seen) { return countTo(seen, aPort) >= kPackets && countTo(seen, bPort) >= kPackets; }, 20s))
      << countTo(capture.Seen(), aPort) << " and " << countTo(capture.Seen(), bPort) << " of " << kPackets;

  // Each listener got every packet once and unchanged, each packet crossed
  // the trunk once, and nothing came back from relay2 or to the source.
  std::vector<std::string> sent, trunk, back, toA, toB, toEnc;
  for (const auto& d : capture.Seen()) {
    if (d.toAddress == run.address() && d.to == run.rtpBase() && d.fromAddress != far.address()) {
      sent.push_back(d.payload);
    } else if (d.fromAddress == run.address() && d.toAddress == far.address()) {
      trunk.push_back(d.payload);
    } else if (d.fromAddress == far.address() && d.toAddress == run.address()) {
      back.push_back(d.payload);
    } else if (d.to == aPort) {
      toA.push_back(d.payload);
    } else if (d.to == bPort) {
      toB.push_back(d.payload);
    } else if (d.to == encPort) {
      toEnc.push_back(d.payload);
    }
  }
  EXPECT_EQ(sent.size(), kPackets);
  EXPECT_TRUE(toA == sent) << "relay2's listener: " << toA.size() << " of " << sent.size();
  EXPECT_TRUE(toB == sent) << "relay1's listener: " << toB.size() << " of " << sent.size();
  EXPECT_TRUE(trunk == sent) << trunk.size() << " crossed the trunk";
  EXPECT_TRUE(back.empty()) << back.size() << " came back from relay2";
  EXPECT_TRUE(toEnc.empty()) << "nothing goes back to the source";

  // Feedback came once: an answer each asks for now comes behind any copy.
  auto isList = [](const Arrival& r) { return r.type == NetMessageType::lAC_INFO_RESP; };
  for (auto* c : {a.get(), b.get()}) {
    const int lists = c->conn.arrivals.Count(isList);
    c->Call([&] { c->conn.GetCurrentAccessCodeUsers(); });
    EXPECT_TRUE(c->conn.arrivals.WaitCount(isList, lists + 1, 20s));
    EXPECT_EQ(c->conn.arrivals.Count(isHello), 1) << c->id();
  }
}

}  // namespace
}  // namespace ferryman_test

// Caption control against a real PostgreSQL: start, pre-emption, stop, the
// answers and notices, encoder bindings, and the end-caption-mode command an
// encoder gets a minute after release (on a stepped clock).
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "CaptionCommandNetMessage.h"
#include "CaptionControl.h"
#include "CaptionControlNetMessage.h"
#include "CaptionResponseNetMessage.h"
#include "MultiServiceCaptionCommandNetMessage.h"
#include "SessionLogicFixture.h"

namespace {

using voro_test::LogCapture;
using voro_test::Queued;

constexpr uint32_t kRelay = 900;
constexpr uint32_t kEnc = 21;
constexpr uint32_t kCapA = 11;
constexpr uint32_t kCapB = 12;

time_t fakeNow = 1000000;

class CaptionControlTest : public voro_test::SessionLogicTest {
 protected:
  void SetUp() override {
    SessionLogicTest::SetUp();
    SetEndCaptionClock([] { return fakeNow; });
    Account("net", "relay1", "relay");
    Session(kRelay, "net", "relay1", "", 0x8, 0);
  }
  void TearDown() override {
    // Nothing queued by one test may fall due in another.
    RemoveElementsEndCaptioningQueue(kEnc, 1);
    RemoveElementsEndCaptioningQueue(kEnc, 2);
    SetEndCaptionClock(nullptr);
    SetEndCaptionWait(kEndCaptionWaitSecs);
    SessionLogicTest::TearDown();
  }
  // An access code with one encoder online and two captioners.
  void Room(int service) {
    Code("acme", "news", service, "enc");
    Account("acme", "enc", "encoder");
    Account("acme", "capa", "captioner");
    Account("acme", "capb", "captioner");
    Session(kEnc, "acme", "enc", "news", 0x1, kRelay);
    Session(kCapA, "acme", "capa", "news", 0, kRelay);
    Session(kCapB, "acme", "capb", "news", 0, kRelay);
    Exec("INSERT INTO connac VALUES ('acme', 'news', 0, " + std::to_string(kEnc) + ")");
  }
  void Request(uint32_t sender, const std::string& name, long request, const std::string& code = "news") {
    DavAde::CaptionControlNetMessage msg(name, "pw", "acme", code, DavAde::RequestCode(request));
    ProcessCaptionControl(*_dbc, msg, sender, kRelay);
  }
  static std::vector<long> Responses(const std::vector<Queued>& msgs, uint32_t dest) {
    std::vector<long> out;
    for (const Queued& q : msgs) {
      if (q.type() == DavAde::NetMessageType::lCAP_RESP && q.dest() == dest) {
        out.push_back(q.as<DavAde::CaptionResponseNetMessage>().GetReturnCode().lValue);
      }
    }
    return out;
  }
  std::string Bindings() {
    return Q("SELECT string_agg(encid::text || ':' || service || ':' || actcapid, ',' ORDER BY encid, service) "
             "FROM encoderlivecaptioners");
  }
  std::string Events() {
    FlushEvents();
    return Q("SELECT string_agg(username || ' ' || event, ',' ORDER BY eventtime) FROM eventlog");
  }
};

TEST_F(CaptionControlTest, ServiceReturnCodes) {
  const std::pair<int, long> kCases[] = {{1, 0}, {2, 5}, {3, 6}, {4, 7}, {5, 9}, {6, 10}, {0, 0}, {7, 0}, {-1, 0}};
  for (const auto& [service, rc] : kCases) {
    SCOPED_TRACE(service);
    EXPECT_EQ(GetLanguageRC(service), rc);
  }
}

TEST_F(CaptionControlTest, StartPreemptAndStop) {
  Room(1);
  Request(kCapA, "capa", DavAde::RequestCode::lCONNECT);
  std::vector<Queued> sent = Drain(kRelay);
  EXPECT_EQ(Responses(sent, kCapA), std::vector<long>{DavAde::ReturnCode::lOK});
  EXPECT_EQ(ChatTexts(sent), std::vector<std::string>{"capa is captioning\r\n"});
  EXPECT_EQ(Q("SELECT actcapid FROM connac"), std::to_string(kCapA));
  EXPECT_EQ(Bindings(), "21:1:11");
  EXPECT_EQ(Links(kEnc, kCapA, 0xa0), 1);

  Request(kCapB, "capb", DavAde::RequestCode::lCONNECT);
  sent = Drain(kRelay);
  EXPECT_EQ(Responses(sent, kCapB), std::vector<long>{DavAde::ReturnCode::lOK});
  EXPECT_EQ(Responses(sent, kCapA), std::vector<long>{DavAde::ReturnCode::lOK}) << "the stop of the pre-empted one";
  EXPECT_EQ(ChatTexts(sent), (std::vector<std::string>{"Your captioning session has been taken over by another user.\r\n",
                                                       "capb is captioning\r\n"}));
  EXPECT_EQ(Q("SELECT actcapid FROM connac"), std::to_string(kCapB));
  EXPECT_EQ(Bindings(), "21:1:12");
  EXPECT_EQ(Links(kEnc, kCapA, 0xa0), 0);
  EXPECT_EQ(Links(kEnc, kCapB, 0xa0), 1);
  EXPECT_EQ(EndCaptionQueueLength(), 0u) << "the new captioner took the encoder over at once";

  Request(kCapB, "capb", DavAde::RequestCode::lDISCONNECT);
  sent = Drain(kRelay);
  EXPECT_EQ(Responses(sent, kCapB), std::vector<long>{DavAde::ReturnCode::lOK});
  EXPECT_EQ(ChatTexts(sent), std::vector<std::string>{"capb has finished captioning\r\n"});
  EXPECT_EQ(Q("SELECT actcapid FROM connac"), "0");
  EXPECT_EQ(Bindings(), "");
  EXPECT_EQ(Links(kEnc, kCapB, 0xa0), 0);
  EXPECT_EQ(EndCaptionQueueLength(), 1u);
  EXPECT_EQ(Events(), "capa START CAPTIONING,capa STOP CAPTIONING (INT),capb START CAPTIONING,capb STOP CAPTIONING");
}

TEST_F(CaptionControlTest, RepeatedStartAndStopChangeNothingMore) {
  Room(1);
  Request(kCapA, "capa", DavAde::RequestCode::lCONNECT);
  Drain(kRelay);
  LogCapture log;
  Request(kCapA, "capa", DavAde::RequestCode::lCONNECT);
  std::vector<Queued> sent = Drain(kRelay);
  EXPECT_EQ(Responses(sent, kCapA), std::vector<long>{DavAde::ReturnCode::lOK});
  EXPECT_TRUE(ChatTexts(sent).empty());
  EXPECT_TRUE(log.Contains("capa (11) sent redundant start captioning for AC acme news\n"));
  EXPECT_EQ(Bindings(), "21:1:11");

  // A stop from a member that holds nothing is acknowledged, nothing more.
  Request(kCapB, "capb", DavAde::RequestCode::lDISCONNECT);
  sent = Drain(kRelay);
  EXPECT_EQ(Responses(sent, kCapB), std::vector<long>{DavAde::ReturnCode::lOK});
  EXPECT_TRUE(ChatTexts(sent).empty());
  EXPECT_EQ(Bindings(), "21:1:11");
  EXPECT_EQ(Events(), "capa START CAPTIONING");
}

TEST_F(CaptionControlTest, RequestsThatAreRefusedOrIgnored) {
  Room(1);
  Account("acme", "out", "captioner");
  Session(13, "acme", "out", "sports", 0, kRelay);
  struct Case {
    uint32_t sender;
    const char* name;
    long request;
    std::vector<long> answers;
    const char* logLine;
  };
  const Case kCases[] = {
      {13, "out", DavAde::RequestCode::lCONNECT, {DavAde::ReturnCode::lUNAUTHORIZED},
       "CapCtrlNetMsg: captioner out (13) does not belong to acme news\n"},
      {99, "ghost", DavAde::RequestCode::lCONNECT, {},
       "WARNING: could not process caption control message, id 99 not in our db\n"},
      {kCapA, "capa", DavAde::RequestCode::lUDP_REG, {},
       "CaptionControlMessage: unexpected request code, value UDP_REG\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Request(c.sender, c.name, c.request);
    EXPECT_EQ(Responses(Drain(kRelay), c.sender), c.answers);
    EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    EXPECT_EQ(Bindings(), "");
  }
}

TEST_F(CaptionControlTest, EndCommandFallsDueAfterAMinute) {
  struct Case {
    int service;
    long type;
    char seventh;
  };
  const Case kCases[] = {
      {1, DavAde::NetMessageType::lCAP_COMMAND, '1'},
      {2, DavAde::NetMessageType::lMULTILANGCAP_COMMAND, '3'},
      {4, DavAde::NetMessageType::lMULTILANGCAP_COMMAND, '3'},
  };
  Account("acme", "enc", "encoder");
  Session(kEnc, "acme", "enc", "news", 0x1, kRelay);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.service);
    Exec("INSERT INTO encoderlivecaptioners VALUES (21, " + std::to_string(c.service) + ", 11)");
    const time_t released = fakeNow;
    EndCaptioningSingleEncoder(*_dbc, kCapA, kEnc);
    EXPECT_EQ(Bindings(), "");
    Drain(kRelay);

    for (time_t later : {0, 30, 59}) {
      fakeNow = released + later;
      CheckEndCaptionQueue(*_dbc);
      EXPECT_TRUE(Drain(kRelay).empty()) << later << " s";
    }
    fakeNow = released + 60;
    CheckEndCaptionQueue(*_dbc);
    const std::vector<Queued> sent = Drain(kRelay);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), c.type);
    EXPECT_EQ(sent[0].dest(), kEnc);
    char bytes[512] = {};
    int len = 0;
    if (c.service == 1) {
      DavAde::CaptionCommandNetMessage(false, sent[0].msg->Data(), sent[0].msg->Length()).GetCaptionCommand(bytes, len);
    } else {
      DavAde::MultiServiceCaptionCommandNetMessage multi(false, sent[0].msg->Data(), sent[0].msg->Length(), 0);
      multi.GetMultiServiceCaptionCommand(bytes, len);
      EXPECT_EQ(multi.GetServiceNum(), c.service);
    }
    const std::string expected = {0x03, 0x01, '7', ' ', 'c', 'c', c.seventh, 0x0D};
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(len)), expected);
    EXPECT_EQ(EndCaptionQueueLength(), 0u);
    fakeNow += 1000;
  }
}

TEST_F(CaptionControlTest, TheWaitIsASetting) {
  Account("acme", "enc", "encoder");
  Session(kEnc, "acme", "enc", "news", 0x1, kRelay);
  for (const time_t wait : {time_t{5}, time_t{0}}) {
    SCOPED_TRACE(wait);
    SetEndCaptionWait(wait);
    Exec("INSERT INTO encoderlivecaptioners VALUES (21, 1, 11)");
    const time_t released = fakeNow;
    EndCaptioningSingleEncoder(*_dbc, kCapA, kEnc);
    Drain(kRelay);
    CheckEndCaptionQueue(*_dbc);
    fakeNow = released + wait;
    CheckEndCaptionQueue(*_dbc);
    EXPECT_TRUE(Drain(kRelay).empty());
    fakeNow = released + wait + 1;
    CheckEndCaptionQueue(*_dbc);
    EXPECT_EQ(Drain(kRelay).size(), 1u);
    fakeNow += 1000;
  }
}

TEST_F(CaptionControlTest, BindingAnEncoderCancelsOnlyItsOwnServicesEndCommand) {
  Account("acme", "enc", "encoder");
  Session(kEnc, "acme", "enc", "news", 0x1, kRelay);
  Exec("INSERT INTO encoderlivecaptioners VALUES (21, 1, 11), (21, 2, 12)");
  EndCaptioningSingleEncoder(*_dbc, kCapA, kEnc);
  EndCaptioningSingleEncoder(*_dbc, kCapB, kEnc);
  ASSERT_EQ(EndCaptionQueueLength(), 2u);
  Drain(kRelay);
  RemoveElementsEndCaptioningQueue(kEnc, 2);
  EXPECT_EQ(EndCaptionQueueLength(), 1u);
  RemoveElementsEndCaptioningQueue(kEnc + 1, 1);
  EXPECT_EQ(EndCaptionQueueLength(), 1u);
  fakeNow += 60;
  CheckEndCaptionQueue(*_dbc);
  const std::vector<Queued> sent = Drain(kRelay);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), DavAde::NetMessageType::lCAP_COMMAND);
}

TEST_F(CaptionControlTest, EndCommandForAGoneEncoderIsDropped) {
  Exec("INSERT INTO encoderlivecaptioners VALUES (21, 1, 11)");
  EndCaptioningSingleEncoder(*_dbc, kCapA, kEnc);
  fakeNow += 60;
  LogCapture log;
  CheckEndCaptionQueue(*_dbc);
  EXPECT_EQ(EndCaptionQueueLength(), 0u);
  EXPECT_TRUE(log.Contains("DEBUG: asked to forward message to ID-less relay\n"));
}

}  // namespace

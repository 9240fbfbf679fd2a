// Caption control end to end: a captioner starts, a second one pre-empts it,
// stops; the encoder then gets the end-caption-mode command (after a wait the
// server is set to keep short; the minute itself is timed on a stepped clock
// in the unit tests).
#include <string>

#include "CaptionCommandNetMessage.h"
#include "CaptionResponseNetMessage.h"
#include "E2eFixture.h"
#include "NetMessageType.h"

namespace e2e_test {
namespace {

using DavAde::NetMessageType;

bool IsCaptionResponse(const Received& m) { return m.type == NetMessageType::lCAP_RESP; }

std::string CommandBytes(const Received& m) {
  DavAde::CaptionCommandNetMessage cmd(false, m.bytes.data(), static_cast<int>(m.bytes.size()));
  char buf[512];
  int len = 0;
  cmd.GetCaptionCommand(buf, len);
  return std::string(buf, static_cast<size_t>(len > 0 ? len : 0));
}

bool IsCommand(const Received& m, const std::string& bytes) {
  return m.type == NetMessageType::lCAP_COMMAND && CommandBytes(m) == bytes;
}

class CaptionControl : public EncoderAndTwoCaptioners {
 protected:
  // Short, yet long enough that a pre-emption's own end command is always
  // withdrawn before a check could send it.
  std::string ExtraGeneralSettings() const override { return "end_caption_wait_seconds = 2\n"; }
  std::string Bindings() const {
    return Sql("SELECT COALESCE(string_agg(encid || '/' || service || '/' || actcapid, ' ' ORDER BY encid), '') "
               "FROM encoderlivecaptioners");
  }
  std::string ActiveCaptioner() const { return Sql("SELECT actcapid FROM connac WHERE accesscode = 'NEWS'"); }
  // The caption response of a request, with its return code.
  long CaptionAnswer(StandInClient& c) {
    auto r = c.inbox().Take(IsCaptionResponse, 10);
    EXPECT_TRUE(r) << c.account().name << " got no caption response";
    return r ? r->As<DavAde::CaptionResponseNetMessage>().GetReturnCode().lValue : -1;
  }

};

TEST_F(CaptionControl, StartPreemptStopAndDelayedEndCommand) {
  const uint32_t E = enc->id(), A = a->id(), B = b->id();
  const std::string e = std::to_string(E), sa = std::to_string(A), sb = std::to_string(B);

  // cap1 starts: bound to the encoder, its commands reach it, cap2 is told.
  ASSERT_TRUE(a->CaptionControl(kCode, DavAde::RequestCode::lCONNECT));
  EXPECT_EQ(CaptionAnswer(*a), DavAde::ReturnCode::lOK);
  EXPECT_TRUE(TakeChat(*b, "cap1 is captioning\r\n"));
  EXPECT_TRUE(WaitSql("SELECT actcapid FROM connac WHERE accesscode = 'NEWS'", sa, 10));
  EXPECT_EQ(Bindings(), e + "/1/" + sa);
  EXPECT_TRUE(relay->WaitForRoute(A, E, 0xa0, true, 10));
  EXPECT_EQ(Sql("SELECT count(*) FROM currentlink WHERE msgclass = 160"), "1");
  ASSERT_TRUE(a->CaptionCommand("from cap1"));
  EXPECT_TRUE(enc->inbox().Take([](const Received& m) { return IsCommand(m, "from cap1"); }, 10));

  // A second start of the same captioner: answered, nothing changes, no notice.
  ASSERT_TRUE(a->CaptionControl(kCode, DavAde::RequestCode::lCONNECT));
  EXPECT_EQ(CaptionAnswer(*a), DavAde::ReturnCode::lOK);
  EXPECT_FALSE(TakeChat(*b, "cap1 is captioning\r\n", 2));

  // cap2 pre-empts cap1.
  ASSERT_TRUE(b->CaptionControl(kCode, DavAde::RequestCode::lCONNECT));
  EXPECT_EQ(CaptionAnswer(*b), DavAde::ReturnCode::lOK);
  EXPECT_TRUE(TakeChat(*a, "Your captioning session has been taken over by another user.\r\n"));
  EXPECT_EQ(CaptionAnswer(*a), DavAde::ReturnCode::lOK);
  EXPECT_TRUE(TakeChat(*a, "cap2 is captioning\r\n"));
  EXPECT_TRUE(WaitSql("SELECT actcapid FROM connac WHERE accesscode = 'NEWS'", sb, 10));
  EXPECT_EQ(Bindings(), e + "/1/" + sb);
  EXPECT_TRUE(relay->WaitForRoute(A, E, 0xa0, false, 10));
  EXPECT_TRUE(relay->WaitForRoute(B, E, 0xa0, true, 10));
  EXPECT_EQ(Links(), Routes());
  // Only the new captioner's commands get through.
  ASSERT_TRUE(a->CaptionCommand("late cap1"));
  ASSERT_TRUE(b->CaptionCommand("from cap2"));
  EXPECT_TRUE(enc->inbox().Take([](const Received& m) { return IsCommand(m, "from cap2"); }, 10));
  EXPECT_EQ(enc->inbox().Count([](const Received& m) { return IsCommand(m, "late cap1"); }), 0);

  // A stop from cap1, which holds nothing now: answered, but no notice.
  ASSERT_TRUE(a->CaptionControl(kCode, DavAde::RequestCode::lDISCONNECT));
  EXPECT_EQ(CaptionAnswer(*a), DavAde::ReturnCode::lOK);
  EXPECT_FALSE(TakeChat(*b, "cap1 has finished captioning\r\n", 2));
  EXPECT_EQ(ActiveCaptioner(), sb);

  // cap2 stops: unbound, cap1 is told; the encoder's end command waits.
  ASSERT_TRUE(b->CaptionControl(kCode, DavAde::RequestCode::lDISCONNECT));
  EXPECT_EQ(CaptionAnswer(*b), DavAde::ReturnCode::lOK);
  EXPECT_TRUE(TakeChat(*a, "cap2 has finished captioning\r\n"));
  EXPECT_TRUE(WaitSql("SELECT actcapid FROM connac WHERE accesscode = 'NEWS'", "0", 10));
  EXPECT_EQ(Bindings(), "");
  EXPECT_TRUE(relay->WaitForRoute(B, E, 0xa0, false, 10));
  EXPECT_EQ(Sql("SELECT count(*) FROM currentlink WHERE msgclass = 160"), "0");

  // The event rows follow the real changes only.
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM eventlog WHERE event LIKE '%CAPTION%'", "4", 15));
  auto captionEvents = [this](const std::string& user) {
    return Sql("SELECT string_agg(event, '|' ORDER BY eventtime, ctid) FROM eventlog WHERE username = '" + user +
               "' AND event LIKE '%CAPTION%'");
  };
  EXPECT_EQ(captionEvents("cap1"), "START CAPTIONING|STOP CAPTIONING (INT)");
  EXPECT_EQ(captionEvents("cap2"), "START CAPTIONING|STOP CAPTIONING");

  // The end-caption-mode command for service 1, addressed to the encoder,
  // at the queue's next check (every few seconds).
  const std::string endCommand("\x03\x01\x37\x20\x63\x63\x31\x0d", 8);
  auto isEnd = [&](const Received& m) { return m.type == NetMessageType::lCAP_COMMAND && m.dest == E; };
  const auto end = enc->inbox().Take(isEnd, 20);
  ASSERT_TRUE(end);
  EXPECT_EQ(CommandBytes(*end), endCommand);
  // One end command: the pre-emption's was dropped when cap2 took the encoder.
  EXPECT_FALSE(enc->inbox().Take(isEnd, 2));
}

}  // namespace
}  // namespace e2e_test

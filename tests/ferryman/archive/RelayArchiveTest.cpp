// The real ferryman with its archive on, posting to a Python http.server
// endpoint: captions an admitted captioner sends arrive as one JSON chunk
// whose snapshot decodes with ffmpeg to the captions sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArchiveEndpoint.h"
#include "CaptionNetMessage.h"
#include "CaptionScreen.h"
#include "RelayFixture.h"
#include "SnapshotScc.h"

namespace ferryman_test {
namespace {

using e2e_test::Role;

std::string Pair(int b1, int b2) { return std::string{static_cast<char>(b1), static_cast<char>(b2)}; }
std::string Misc(int code) { return Pair(0x14, code) + Pair(0x14, code); }
std::string PopOn(std::string text) {
  if (text.size() % 2 != 0) text.push_back('\0');
  return Misc(0x2E) + Misc(0x20) + Pair(0x14, 0x60) + Pair(0x14, 0x60) + text + Misc(0x2F);
}

std::string CaptionFrame(uint32_t sender, const std::string& bytes) {
  DavAde::CaptionNetMessage msg(true, bytes.data(), static_cast<int>(bytes.size()));
  msg.ChangeSenderID(sender);
  std::string frame;
  msg.GetSendBuffer(true, frame);
  return frame;
}

class RelayArchive : public RelayTest {
 protected:
  void SetUp() override {
    ASSERT_NE(endpoint.port(), 0);
    RelayTest::SetUp();
  }
  // Interval 0: a pass, every 15 s, sends whatever has arrived.
  std::string ExtraConfig() const override {
    return "[Archive]\nenable = yes\nendpoint = " + endpoint.url() + "\ninterval = 0\n";
  }

  archive_test::ArchiveEndpoint endpoint{"ok"};
};

TEST_F(RelayArchive, CaptionsOfAClientArePostedAsOneChunk) {
  Ticket t;
  LoggedIn("cap1", Role::kCaptioner, &t);
  std::optional<voro_standins::Received> answer;
  auto peer = Present(t.clientId, t.bytes, &answer);
  ASSERT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK);

  for (const std::string& bytes : {PopOn("HELLO"), Misc(0x2C), PopOn("FROM THE RELAY"), std::string()}) {
    ASSERT_TRUE(peer->Send(CaptionFrame(t.clientId, bytes)));
  }
  ASSERT_TRUE(WaitRelayOutput("Newly collecting caption feedback from source " + std::to_string(t.clientId), 10));

  const Json::Value post = endpoint.NextPost(std::chrono::seconds(40));
  ASSERT_TRUE(post.isObject()) << "no archive post";
  const Json::Value& payload = post["json"];
  ASSERT_TRUE(payload.isObject()) << post["json_error"].asString() << "\n" << post["body"].asString();
  EXPECT_EQ(post["path"].asString(), "/archive");
  EXPECT_EQ(payload["feedID"].asString(), std::to_string(t.clientId));
  EXPECT_EQ(payload["CaptionData"]["format"].asString(), "SCCP");
  EXPECT_EQ(payload["CaptionData"]["S2data"].asString(), "");

  // All three messages may land in one pass or be split over two.
  std::string snapshot = payload["CaptionData"]["S1data"].asString();
  const auto popOns = [](const std::string& text) {  // each starts with a doubled erase of the back buffer
    size_t n = 0;
    for (size_t at = text.find("94ae 94ae"); at != std::string::npos; at = text.find("94ae 94ae", at + 1)) ++n;
    return n;
  };
  if (popOns(snapshot) < 2) {
    const Json::Value more = endpoint.NextPost(std::chrono::seconds(20));
    ASSERT_TRUE(more.isObject());
    snapshot += more["json"]["CaptionData"]["S1data"].asString();
  }
  std::vector<cea608_test::PeerCue> cues;
  std::string error;
  ASSERT_TRUE(cea608_test::RunFfmpeg(scc_test::SccFromSnapshot(snapshot), cues, error)) << error;
  std::vector<std::string> screens;
  for (const auto& cue : cues) screens.push_back(cue.screen);
  EXPECT_EQ(screens, (std::vector<std::string>{"15|HELLO", "15|FROM THE RELAY"})) << snapshot;
}

}  // namespace
}  // namespace ferryman_test

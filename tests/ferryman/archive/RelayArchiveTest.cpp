// The real ferryman with its archive on, posting to a Python http.server
// endpoint: captions an admitted captioner sends arrive as one JSON chunk
// whose snapshot decodes with ffmpeg to the captions sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
    endpoint = std::make_unique<archive_test::ArchiveEndpoint>(EndpointMode());
    ASSERT_NE(endpoint->port(), 0);
    RelayTest::SetUp();
  }
  virtual std::string EndpointMode() const { return "ok"; }
  // Interval 0: a pass, every 15 s, sends whatever has arrived.
  std::string ExtraConfig() const override {
    return "[Archive]\nenable = yes\nendpoint = " + endpoint->url() + "\ninterval = 0\n";
  }
  // An admitted captioner's link.
  std::unique_ptr<RelayPeer> AdmittedCaptioner(Ticket& t) {
    LoggedIn("cap1", Role::kCaptioner, &t);
    std::optional<voro_standins::Received> answer;
    auto peer = Present(t.clientId, t.bytes, &answer);
    EXPECT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK);
    return peer;
  }

  std::unique_ptr<archive_test::ArchiveEndpoint> endpoint;
};

TEST_F(RelayArchive, CaptionsOfAClientArePostedAsOneChunk) {
  Ticket t;
  auto peer = AdmittedCaptioner(t);
  ASSERT_FALSE(HasFailure());

  for (const std::string& bytes : {PopOn("HELLO"), Misc(0x2C), PopOn("FROM THE RELAY"), std::string()}) {
    ASSERT_TRUE(peer->Send(CaptionFrame(t.clientId, bytes)));
  }
  ASSERT_TRUE(WaitRelayOutput("Newly collecting caption feedback from source " + std::to_string(t.clientId), 10));

  const Json::Value post = endpoint->NextPost(std::chrono::seconds(40));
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
    const Json::Value more = endpoint->NextPost(std::chrono::seconds(20));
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

// An endpoint that answers each post with 64 MiB: the relay keeps no more
// than the start of it, its resident memory stays where it was, and the
// next post still goes out.
class RelayArchiveHugeAnswers : public RelayArchive {
 protected:
  std::string EndpointMode() const override { return "big:" + std::to_string(64 << 20); }
};

TEST_F(RelayArchiveHugeAnswers, AreNotKeptAndTheNextPostsGoOn) {
  Ticket t;
  auto peer = AdmittedCaptioner(t);
  ASSERT_FALSE(HasFailure());
  const pid_t pid = run.process().pid();
  const long before = ResidentKiB(pid);
  for (const char* text : {"FIRST", "SECOND"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(peer->Send(CaptionFrame(t.clientId, PopOn(text))));
    const Json::Value post = endpoint->NextPost(std::chrono::seconds(40));
    ASSERT_TRUE(post.isObject()) << "no archive post";
    EXPECT_TRUE(post["json"].isObject()) << post["body"].asString();
    // The relay's memory is read while the answer comes and for a while
    // after it, when a kept answer would still be held.
    std::atomic<long> peak{ResidentKiB(pid)};
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
      while (!stop) {
        peak = std::max(peak.load(), ResidentKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const Json::Value answered = endpoint->NextPost(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    sampler.join();
    ASSERT_TRUE(answered.isMember("answered")) << answered;
    std::printf("resident memory: %ld KiB before, at most %ld KiB while %lld bytes of answer were sent\n", before,
                peak.load(), static_cast<long long>(answered["answered"].asInt64()));
    EXPECT_LE(peak, before + 4096);
  }
}

}  // namespace
}  // namespace ferryman_test

// The relay's caption archive on a hand-moved clock, posting through the real
// poster to a Python http.server endpoint: which captions are kept, when a
// pass sends them, what the endpoint receives (read by Python's json and, as
// a Scenarist SCC file, by ffmpeg), and the pass's warnings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ArchiveEndpoint.h"
#include "CaptionArchive.h"
#include "CaptionNetMessage.h"
#include "CaptionScreen.h"
#include "ServerLog.h"
#include "SnapshotScc.h"
#include "TestSupport.h"

namespace {

namespace pt = boost::posix_time;
using archive_test::ArchiveEndpoint;
using namespace std::chrono_literals;

const pt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
constexpr time_t kStart = 1700000000;
// Shared by all tests in the process, so SetUp must reset it. The archive reads it through
// FakeNow, while the tests move it with Advance and pass its whole seconds to the passes through
// Now.
pt::ptime gNow = kEpoch + pt::seconds(kStart);
pt::ptime FakeNow() { return gNow; }
// Cuts off fractions of a second: the 40000 steps of one microsecond in the oversized-buffer test
// add only 0.04 s.
time_t Now() { return static_cast<time_t>((gNow - kEpoch).total_seconds()); }

// A poster clock that never lets a retry pause end, so payloads stay where
// the test can count them.
class StuckClock final : public PosterClock {
 public:
  time_t Now() override { return kStart; }
  // Ignores the requested pause and has no timeout, so the worker wakes for good only when bStop
  // turns true. Until then it keeps the batch it has already taken, and later payloads pile up in
  // the queue.
  void Pause(std::chrono::seconds, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             const std::function<bool()>& bStop) override {
    cv.wait(lock, bStop);
  }
};

class CaptionArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = kEpoch + pt::seconds(kStart);
    std::filesystem::create_directories(_logDir.path() + "/sys");
    // Names the log file before logging is set up, so that the log lands in the relay.log that
    // LogText reads.
    ASSERT_TRUE(voro_test::WriteFile(_logDir.path() + "/sys/currentlyusedlogfile.name", "relay.log\n"));
    ASSERT_TRUE(setupLogging(false, _logDir.path() + "/"));
  }
  // Closes the log while the directory it lies in still exists; _logDir is removed only when the
  // fixture is destroyed, after this.
  void TearDown() override { closeLog(); }

  std::string LogText() {
    flushLog();
    return voro_test::ReadFile(_logDir.path() + "/relay.log");
  }
  static void Advance(pt::time_duration d) { gNow += d; }
  // One loop pass a second until `seconds` have gone by.
  static void RunLoopFor(CaptionArchive& archive, int seconds) {
    // The clock moves before the pass, so a call with 15 ends with a pass that sees the time
    // exactly 15 s later.
    for (int i = 0; i < seconds; ++i) {
      Advance(pt::seconds(1));
      archive.RunArchivePassIfDue(Now());
    }
  }

  voro_test::TempDir _logDir;
};

// Passes the length along with the pointer, so zero padding bytes inside the caption are kept.
DavAde::CaptionNetMessage Caption(const std::string& bytes) {
  return DavAde::CaptionNetMessage(true, bytes.data(), static_cast<int>(bytes.size()));
}

// Built from a list of two chars rather than a C string, so a zero byte does not end it.
std::string Pair(int b1, int b2) { return std::string{static_cast<char>(b1), static_cast<char>(b2)}; }
// CEA-608 control codes are sent twice in a row; a decoder acts on the pair once.
std::string Misc(int code) { return Pair(0x14, code) + Pair(0x14, code); }
// Erases the hidden buffer, selects pop-on loading, addresses row 15, writes the text and flips it
// onto the screen. Odd text gets a zero byte, so HELLO becomes six bytes and the closing code
// still starts on a pair boundary. Row 15 is why the decoded screens read "15|HELLO".
std::string PopOn(std::string text) {
  if (text.size() % 2 != 0) text.push_back('\0');
  return Misc(0x2E) + Misc(0x20) + Pair(0x14, 0x60) + Pair(0x14, 0x60) + text + Misc(0x2F);
}

// Polls in real time, since the poster works on its own thread and the hand-moved clock says
// nothing about its progress.
bool WaitForStatus(const CaptionPoster& poster, const std::string& status) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (poster.getLastStatusCode() != status) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(CaptionArchiveTest, PostsEachClientsCaptionsOnceTheyHaveWaitedTheInterval) {
  ArchiveEndpoint endpoint("ok");
  ASSERT_NE(endpoint.port(), 0);
  CaptionArchive archive(Now(), SystemPosterClock(), &FakeNow);
  archive.Configure(true, endpoint.url(), 60u);

  // Client 77 captions just after the start; client 78 sends once; a relay
  // peer forwards captions that its own relay archives.
  Advance(pt::seconds(1));
  archive.CaptureCaption(77, false, Caption(PopOn("HELLO")));
  archive.CaptureCaption(78, false, Caption(PopOn("OTHER")));
  archive.CaptureCaption(79, true, Caption(PopOn("PEER")));
  Advance(pt::seconds(2));
  // Clears the displayed caption, so that HELLO and WORLD! decode as two separate screens.
  archive.CaptureCaption(77, false, Caption(Misc(0x2C)));
  Advance(pt::seconds(2));
  archive.CaptureCaption(77, false, Caption(PopOn("WORLD!")));
  Advance(pt::seconds(2));
  archive.CaptureCaption(77, false, Caption(Misc(0x2C)));
  // The peer flag keeps source 79 from even getting a buffer.
  EXPECT_EQ(archive.ChunkCollector.getSourceBuffer(79), nullptr);

  // Passes at 15, 30, 45 and 60 s find the oldest data 59 s old at most.
  RunLoopFor(archive, 60 - 7);
  EXPECT_TRUE(endpoint.NextPost(300ms).isNull());
  RunLoopFor(archive, 15);  // the pass at 75 s sends both

  struct Expected {
    std::string feed;
    std::vector<std::string> screens;
  } const kExpected[] = {{"77", {"15|HELLO", "15|WORLD!"}}, {"78", {"15|OTHER"}}};
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.feed);
    const Json::Value post = endpoint.NextPost();
    ASSERT_TRUE(post.isObject());
    const Json::Value& payload = post["json"];
    ASSERT_TRUE(payload.isObject()) << post["json_error"].asString() << "\n" << post["body"].asString();
    EXPECT_EQ(post["ctype"].asString(), "text/json; charset=utf-8");
    EXPECT_EQ(payload["feedID"].asString(), e.feed);
    EXPECT_EQ(payload["time"].asInt64(), kStart + 75);
    // 75 - 1 = 74: the duration runs from the first caption at 1 s to the pass that sends it.
    EXPECT_EQ(payload["dur"].asInt64(), 74) << "since the source's first caption";
    EXPECT_EQ(payload["CaptionData"]["format"].asString(), "SCCP");
    EXPECT_EQ(payload["CaptionData"]["S2data"].asString(), "");
    const std::string snapshot = payload["CaptionData"]["S1data"].asString();
    // rfind with position 0 tests for a prefix. The words are the opening codes of PopOn with odd
    // parity in the top bit: 0x14 0x2E becomes 94ae, and 0x14 0x20 becomes 9420 because 0x20
    // already has an odd number of ones.
    EXPECT_EQ(snapshot.rfind(std::to_string(kStart + 1) + ".000\t94ae 94ae 9420 9420 94e0 94e0 ", 0), 0u)
        << snapshot;

    std::vector<cea608_test::PeerCue> cues;
    std::string error;
    ASSERT_TRUE(cea608_test::RunFfmpeg(scc_test::SccFromSnapshot(snapshot), cues, error)) << error;
    std::vector<std::string> screens;
    for (const auto& cue : cues) screens.push_back(cue.screen);
    EXPECT_EQ(screens, e.screens) << snapshot;
  }
  // The endpoint can report a post before the poster has handled the answer, so the status has to
  // be waited for.
  EXPECT_TRUE(WaitForStatus(archive.ArchivePostThreader, "HTTP OK"));

  // Emptied by the pass; nothing more goes out until new captions arrive.
  EXPECT_EQ(archive.ChunkCollector.getSourceBuffer(77)->getBufferedSize(), 0u);
  RunLoopFor(archive, 90);
  EXPECT_TRUE(endpoint.NextPost(300ms).isNull());
  const std::string log = LogText();
  EXPECT_NE(log.find("Newly collecting caption feedback from source 77 for archive\n"), std::string::npos);
  EXPECT_EQ(log.find("source 79"), std::string::npos);
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

TEST_F(CaptionArchiveTest, ArchiveOffKeepsNothing) {
  CaptionArchive archive(Now(), SystemPosterClock(), &FakeNow);
  archive.Configure(false, std::string("http://127.0.0.1:9/archive"), 60u);
  archive.CaptureCaption(5, false, Caption(PopOn("HELLO")));
  EXPECT_EQ(archive.ChunkCollector.size(), 0u);
  // Twice the configured interval, enough for several passes that would have sent a kept caption.
  RunLoopFor(archive, 120);
  EXPECT_EQ(archive.ArchivePostThreader.getLastStatusCode(), "Idle");
  EXPECT_EQ(LogText(), "");
}

TEST_F(CaptionArchiveTest, CaptionWithoutBytesStartsTheBufferOnly) {
  CaptionArchive archive(Now(), SystemPosterClock(), &FakeNow);
  archive.Configure(true, std::nullopt, std::nullopt);
  archive.CaptureCaption(5, false, Caption(""));
  ASSERT_NE(archive.ChunkCollector.getSourceBuffer(5), nullptr);
  EXPECT_EQ(archive.ChunkCollector.getSourceBuffer(5)->getBufferedSize(), 0u);
}

TEST_F(CaptionArchiveTest, WithoutDestinationPayloadsFailAndEachPassWarns) {
  CaptionArchive archive(Now(), SystemPosterClock(), &FakeNow);
  archive.Configure(true, std::nullopt, 30u);  // both keys are needed
  // The interval of 30 came without an endpoint, so neither is taken and the interval stays at 60.
  EXPECT_EQ(archive.nArchiveInterval, 60u);
  archive.CaptureCaption(5, false, Caption(PopOn("HELLO")));
  // The caption is exactly 60 s old at the last of these passes, which is enough for it to be
  // sent.
  RunLoopFor(archive, 60);
  // The warning reports the status a pass finds, so the failure must have settled before the clock
  // moves on to the pass at 75 s.
  ASSERT_TRUE(WaitForStatus(archive.ArchivePostThreader, "Send Error"));
  EXPECT_EQ(archive.ArchivePostThreader.getPayloadQueueSize(), 0u);
  RunLoopFor(archive, 15);
  const std::string log = LogText();
  EXPECT_NE(log.find("WARNING: Archive posting issue - Send Error\n"), std::string::npos) << log;
}

TEST_F(CaptionArchiveTest, OversizedBufferIsCancelled) {
  struct Case {
    size_t entries;
    bool bSent;
  } const kCases[] = {{40000, true}, {40001, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entries);
    CaptionArchive archive(Now(), SystemPosterClock(), &FakeNow);
    archive.Configure(true, std::nullopt, std::nullopt);
    for (size_t i = 0; i < c.entries; ++i) {
      // Gives each entry a time of its own while the whole fill takes about 0.04 s, so it hardly
      // shifts the passes.
      Advance(pt::microseconds(1));
      archive.CaptureCaptionBytes(5, "AB", 2);
    }
    RunLoopFor(archive, 75);
    // The buffer is emptied in both cases, whether its content was queued or cancelled.
    EXPECT_EQ(archive.ChunkCollector.getSourceBuffer(5)->getBufferedSize(), 0u);
    const std::string warning =
        "WARNING: Archive: Attempt to send " + std::to_string(c.entries) + " data bytes collected from client 5, cancelling\n";
    if (c.bSent) {
      EXPECT_TRUE(WaitForStatus(archive.ArchivePostThreader, "Send Error")) << "the payload was queued";
      EXPECT_EQ(LogText().find(warning), std::string::npos);
    } else {
      EXPECT_EQ(archive.ArchivePostThreader.getLastStatusCode(), "Idle");
      EXPECT_NE(LogText().find(warning), std::string::npos);
    }
  }
}

TEST_F(CaptionArchiveTest, StalledEndpointLeavesThePassesRunning) {
  ArchiveEndpoint endpoint("stall");
  CaptionArchive archive(Now(), SystemPosterClock(), &FakeNow);
  archive.Configure(true, endpoint.url(), 15u);
  archive.CaptureCaption(1, false, Caption(PopOn("HELLO")));
  RunLoopFor(archive, 15);
  // Makes sure the worker has taken the first payload alone before others are queued; the count of
  // two below depends on it.
  ASSERT_TRUE(endpoint.NextPost().isObject());  // the post hangs there
  // Later passes only queue behind it.
  for (uint32_t source = 2; source <= 3; ++source) {
    archive.CaptureCaption(source, false, Caption(PopOn("HELLO")));
    RunLoopFor(archive, 15);
  }
  // Only sources 2 and 3 are counted, because the payload being posted has left the queue.
  EXPECT_EQ(archive.ArchivePostThreader.getPayloadQueueSize(), 2u);
  EXPECT_EQ(archive.ArchivePostThreader.getLastStatusCode(), "Attempting");
  EXPECT_NE(LogText().find("WARNING: Archive posting issue - Attempting\n"), std::string::npos);
}

TEST_F(CaptionArchiveTest, FullBacklogDropsNewPayloads) {
  // Declared before the archive so that it is destroyed after it; the poster's worker is still
  // waiting in Pause when the archive goes.
  StuckClock clock;
  CaptionArchive archive(Now(), clock, &FakeNow);
  archive.Configure(true, "http://127.0.0.1:" + std::to_string(voro_test::FreeLoopbackPort()) + "/archive", 60u);
  CaptionPoster& poster = archive.ArchivePostThreader;
  poster.queuePayload("{}");
  // Without this wait the first payload might still be in the queue and be counted among those
  // waiting.
  ASSERT_TRUE(WaitForStatus(poster, "Can't connect to server"));  // the worker holds its batch
  // Starts at 1 because the worker already holds one payload, which leaves 9999 in the queue.
  for (size_t i = 1; i < CaptionArchive::kMaxArchiveBacklogPayloads; ++i) poster.queuePayload("{}");
  const size_t waiting = poster.getPayloadQueueSize();
  ASSERT_EQ(waiting, CaptionArchive::kMaxArchiveBacklogPayloads - 1);

  // 9999 waiting: still room. The pass at 60 s sends it.
  archive.CaptureCaption(5, false, Caption(PopOn("KEPT")));
  RunLoopFor(archive, 60);
  EXPECT_EQ(poster.getPayloadQueueSize(), waiting + 1);
  EXPECT_EQ(LogText().find("backlog is full"), std::string::npos);

  // 10000 waiting: the next payload is lost.
  archive.CaptureCaption(5, false, Caption(PopOn("LOST")));
  RunLoopFor(archive, 75);
  EXPECT_EQ(poster.getPayloadQueueSize(), waiting + 1);
  // The pass empties the source's buffer even though its payload was dropped, so those captions
  // are not tried again.
  EXPECT_EQ(archive.ChunkCollector.getSourceBuffer(5)->getBufferedSize(), 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("WARNING: CCArchive local backlog is full, we are currently dropping data\n"), std::string::npos);
  EXPECT_NE(log.find("WARNING: Archive posting issue - Can't connect to server\n"), std::string::npos);
}

}  // namespace

// The caption poster against a Python http.server endpoint on 127.0.0.1:
// what arrives and how, what each failure does to the status and the queue,
// and, on a clock whose pauses pass only when the test says so, how retries
// are spaced and the backlog is cut while the endpoint is down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveEndpoint.h"
#include "CaptionPoster.h"
#include "TestSupport.h"

namespace {

using archive_test::ArchiveEndpoint;
using namespace std::chrono_literals;

// Records each pause, moves its own time on by the pause's length, and holds
// the worker inside the pause until the test allows it through.
class GatedClock final : public PosterClock {
 public:
  time_t Now() override { return _now.load(); }

  void Pause(std::chrono::seconds length, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             const std::function<bool()>& bStop) override {
    int index = 0;
    {
      std::lock_guard<std::mutex> guard(_mPauses);
      index = static_cast<int>(_pauses.size());
      _pauses.push_back(length);
    }
    _cvPauses.notify_all();
    _now += length.count();
    while (!bStop() && _allowed.load() <= index) {
      cv.wait_for(lock, 5ms);
    }
  }

  void Allow(int n) { _allowed += n; }
  void AllowAll() { _allowed = 1 << 30; }

  // Waits until n pauses have begun; false after 20 s.
  bool WaitForPauses(size_t n) {
    std::unique_lock<std::mutex> lock(_mPauses);
    return _cvPauses.wait_for(lock, 20s, [&] { return _pauses.size() >= n; });
  }
  std::vector<std::chrono::seconds> pauses() {
    std::lock_guard<std::mutex> lock(_mPauses);
    return _pauses;
  }

  static constexpr time_t kStart = 1700000000;

 private:
  std::atomic<time_t> _now{kStart};
  std::atomic<int> _allowed{0};
  std::mutex _mPauses;
  std::condition_variable _cvPauses;
  std::vector<std::chrono::seconds> _pauses;
};

// Waits up to 20 s for the poster's status to read `status`.
bool WaitForStatus(const CaptionPoster& poster, const std::string& status) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (poster.getLastStatusCode() != status) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Payload(int n) { return "{\"n\" : " + std::to_string(n) + "}"; }

TEST(CaptionPoster, PostsEachPayloadOnceInOrder) {
  ArchiveEndpoint endpoint("ok");
  ASSERT_NE(endpoint.port(), 0);
  GatedClock clock;
  CaptionPoster poster(clock);
  EXPECT_EQ(poster.getLastStatusCode(), "Idle");
  poster.setDestination(endpoint.url());
  poster.queuePayload(Payload(1));
  poster.queuePayload("");  // never posted
  poster.queuePayload(Payload(2));
  for (int n : {1, 2}) {
    const Json::Value post = endpoint.NextPost();
    ASSERT_TRUE(post.isObject()) << "post " << n;
    EXPECT_EQ(post["path"].asString(), "/archive");
    EXPECT_EQ(post["ctype"].asString(), "text/json; charset=utf-8");
    EXPECT_EQ(post["json"]["n"].asInt(), n);
  }
  ASSERT_TRUE(WaitForStatus(poster, "HTTP OK"));
  EXPECT_EQ(poster.getLastOK(), GatedClock::kStart);
  EXPECT_EQ(poster.getLastResponse(), "received " + std::to_string(Payload(2).size()));

  poster.setContentType("application/json");
  poster.queuePayload(Payload(3));
  const Json::Value post = endpoint.NextPost();
  EXPECT_EQ(post["ctype"].asString(), "application/json; charset=utf-8");
  EXPECT_EQ(post["json"]["n"].asInt(), 3);
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_EQ(poster.getPayloadQueueSize(), 0u);
}

// An endpoint that answers with 64 MiB: the poster keeps the first 4 KiB,
// ends the transfer long before the rest, judges the post by its code and
// goes on to the next.
TEST(CaptionPoster, KeepsOnlyTheStartOfAHugeAnswerAndEndsItsTransfer) {
  ArchiveEndpoint endpoint("big:" + std::to_string(64 << 20));
  ASSERT_NE(endpoint.port(), 0);
  GatedClock clock;
  CaptionPoster poster(clock);
  poster.setDestination(endpoint.url());
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    poster.queuePayload(Payload(n));
    EXPECT_EQ(endpoint.NextPost()["json"]["n"].asInt(), n);
    const Json::Value answered = endpoint.NextPost();
    ASSERT_TRUE(answered.isMember("answered")) << answered;
    EXPECT_LT(answered["answered"].asInt64(), 64 << 20) << "the whole answer was read";
    ASSERT_TRUE(WaitForStatus(poster, "HTTP OK"));
    EXPECT_EQ(poster.getLastResponse(), std::string(CaptionPoster::kAnswerKeptBytes, 'x'));
  }
  EXPECT_TRUE(clock.pauses().empty()) << "nothing was retried";
}

TEST(CaptionPoster, DelayedPayloadWaitsItsTime) {
  ArchiveEndpoint endpoint("ok");
  GatedClock clock;
  CaptionPoster poster(clock);
  poster.setDestination(endpoint.url());
  poster.queuePayload(Payload(1), 30);
  ASSERT_TRUE(clock.WaitForPauses(1));
  EXPECT_EQ(clock.pauses(), std::vector<std::chrono::seconds>{30s});
  clock.AllowAll();
  EXPECT_EQ(endpoint.NextPost()["json"]["n"].asInt(), 1);
}

// Failures that drop the payload after one attempt, without a pause.
TEST(CaptionPoster, AnswersOtherThanOkDropThePayload) {
  struct Case {
    const char* name;
    std::string mode;
    std::string status;
  } const kCases[] = {
      {"server error", "status:500", "HTTP 500"},
      {"not found", "status:404", "HTTP 404"},
      {"wrong digest credentials", "digest:archiver:other", "HTTP 401"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveEndpoint endpoint(c.mode);
    GatedClock clock;
    CaptionPoster poster(clock);
    poster.setDestination(endpoint.url());
    const bool bDigest = c.mode.rfind("digest:", 0) == 0;
    if (bDigest) poster.setDigestAuth("archiver", "s3cret");
    poster.queuePayload(Payload(1));
    poster.queuePayload(Payload(2));
    if (!bDigest) {
      EXPECT_EQ(endpoint.NextPost()["json"]["n"].asInt(), 1);
      EXPECT_EQ(endpoint.NextPost()["json"]["n"].asInt(), 2) << "the first was not retried";
    }
    ASSERT_TRUE(WaitForStatus(poster, c.status));
    EXPECT_EQ(poster.getLastOK(), 0);
    EXPECT_TRUE(clock.pauses().empty());
  }
}

TEST(CaptionPoster, DigestCredentialsReachTheEndpoint) {
  ArchiveEndpoint endpoint("digest:archiver:s3cret");
  CaptionPoster poster;
  poster.setDestination(endpoint.url());
  poster.setDigestAuth("archiver", "s3cret");
  poster.queuePayload(Payload(7));
  const Json::Value post = endpoint.NextPost();
  EXPECT_TRUE(post["authorized"].asBool());
  EXPECT_EQ(post["json"]["n"].asInt(), 7);
  EXPECT_TRUE(WaitForStatus(poster, "HTTP OK"));
}

TEST(CaptionPoster, SequenceParameterNumbersAttemptsAndRetriesKeepTheirUrl) {
  const uint16_t port = voro_test::FreeLoopbackPort();
  GatedClock clock;
  CaptionPoster poster(clock);
  poster.setDestination("http://127.0.0.1:" + std::to_string(port) + "/archive?feed=9");
  poster.appendSeqToURI(true);
  poster.queuePayload(Payload(1));
  ASSERT_TRUE(clock.WaitForPauses(1));  // attempt 2 refused
  EXPECT_EQ(poster.getLastStatusCode(), "Can't connect to server");
  ArchiveEndpoint endpoint("ok", port);
  ASSERT_EQ(endpoint.port(), port);
  clock.AllowAll();
  EXPECT_EQ(endpoint.NextPost()["path"].asString(), "/archive?feed=9&seq=2");  // attempt 3, same URL
  poster.queuePayload(Payload(2));
  EXPECT_EQ(endpoint.NextPost()["path"].asString(), "/archive?feed=9&seq=4");
}

TEST(CaptionPoster, RefusedPostsAreSpacedAndTheBacklogIsCut) {
  struct Case {
    const char* name;
    int queuedBehind;  // payloads queued behind the first once it has failed
    int firstPosted;   // the first payload the endpoint receives once it is up
  } const kCases[] = {
      {"thirty waiting: cut to the newest twenty", 29, 11},
      {"five waiting: nothing to cut", 4, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = voro_test::FreeLoopbackPort();
    GatedClock clock;
    CaptionPoster poster(clock);
    poster.setDestination("http://127.0.0.1:" + std::to_string(port) + "/archive");
    poster.queuePayload(Payload(1));
    ASSERT_TRUE(clock.WaitForPauses(1));
    const int total = 1 + c.queuedBehind;
    for (int n = 2; n <= total; ++n) poster.queuePayload(Payload(n));

    // Nine retries, each after a pause; the tenth failure cuts the backlog,
    // and the next attempt also waits.
    clock.Allow(9);
    ASSERT_TRUE(clock.WaitForPauses(10));
    EXPECT_EQ(poster.getLastStatusCode(), "Can't connect to server");
    const size_t waiting = poster.getPayloadQueueSize();
    EXPECT_EQ(static_cast<int>(waiting), c.queuedBehind > 19 ? 20 : c.queuedBehind);
    clock.Allow(2);
    ASSERT_TRUE(clock.WaitForPauses(12));
    for (const auto& pause : clock.pauses()) EXPECT_EQ(pause, 2s);

    ArchiveEndpoint endpoint("ok", port);
    ASSERT_EQ(endpoint.port(), port);
    clock.AllowAll();
    for (int n = c.firstPosted; n <= total; ++n) {
      EXPECT_EQ(endpoint.NextPost()["json"]["n"].asInt(), n);
    }
    EXPECT_TRUE(endpoint.NextPost(300ms).isNull()) << "later failures dropped nothing more";
    EXPECT_TRUE(WaitForStatus(poster, "HTTP OK"));
    EXPECT_EQ(poster.getLastOK(), GatedClock::kStart + 2 * static_cast<time_t>(clock.pauses().size()));
  }
}

TEST(CaptionPoster, StalledEndpointBlocksNeitherTheCallerNorShutDown) {
  ArchiveEndpoint endpoint("stall");
  auto poster = std::make_unique<CaptionPoster>();
  poster->setDestination(endpoint.url());
  poster->queuePayload(Payload(1));
  ASSERT_EQ(endpoint.NextPost()["json"]["n"].asInt(), 1);
  // The worker is inside the transfer; the caller's side still answers.
  poster->queuePayload(Payload(2));
  EXPECT_EQ(poster->getPayloadQueueSize(), 1u);
  EXPECT_EQ(poster->getLastStatusCode(), "Attempting");
  // Ends the stalled transfer rather than waiting out its 60 s limit (the
  // test's own time limit is shorter).
  poster.reset();
}

TEST(CaptionPoster, DestinationRules) {
  ArchiveEndpoint endpoint("ok");
  CaptionPoster poster;
  // Without a destination each payload fails once and is dropped.
  poster.queuePayload(Payload(1));
  ASSERT_TRUE(WaitForStatus(poster, "Send Error"));
  EXPECT_EQ(poster.getPayloadQueueSize(), 0u);

  // A URL of 1023 characters is taken; one longer is refused and the last kept.
  const std::string base = endpoint.url("/");
  const std::string longest = base + std::string(CaptionPoster::kMaxUrlLength - base.size(), 'a');
  poster.setDestination(longest);
  EXPECT_EQ(poster.getLastStatusCode(), "Idle");
  poster.setDestination(longest + "b");
  poster.queuePayload(Payload(2));
  const Json::Value post = endpoint.NextPost();
  EXPECT_EQ(post["path"].asString().size(), CaptionPoster::kMaxUrlLength - base.size() + 1);
  EXPECT_EQ(post["json"]["n"].asInt(), 2);

  // host, port and path form the same URL.
  poster.setDestination("http://127.0.0.1", endpoint.port(), "other");
  poster.queuePayload(Payload(3));
  EXPECT_EQ(endpoint.NextPost()["path"].asString(), "/other");
}

TEST(CaptionPoster, ClearQueueDropsWaitingPayloadsAndStopsTheWorker) {
  const uint16_t port = voro_test::FreeLoopbackPort();
  GatedClock clock;
  CaptionPoster poster(clock);
  poster.setDestination("http://127.0.0.1:" + std::to_string(port) + "/archive");
  poster.queuePayload(Payload(1));
  ASSERT_TRUE(clock.WaitForPauses(1));
  poster.queuePayload(Payload(2));
  poster.clearQueue();  // wakes the paused worker and waits for it to end
  EXPECT_EQ(poster.getPayloadQueueSize(), 0u);
  EXPECT_EQ(poster.getLastStatusCode(), "Idle");

  // A new payload starts a new worker.
  ArchiveEndpoint endpoint("ok", port);
  clock.AllowAll();
  poster.queuePayload(Payload(3));
  EXPECT_EQ(endpoint.NextPost()["json"]["n"].asInt(), 3);
}

}  // namespace

// The recogniser's two threads at once: an audio thread streams chunks
// while the I/O thread takes results and service exceptions that replace
// the connection. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "AmazonTranscribeRig.h"

namespace {

using amazon_test::AmazonRigTest;
using amazon_test::ExceptionFrame;
using amazon_test::Pcm;
using amazon_test::TranscriptFrame;

std::string partial(int n) {
  const std::string word = "word" + std::to_string(n);
  return TranscriptFrame(R"({"Transcript":{"Results":[{"IsPartial":true,"Alternatives":[{"Items":[{"Content":")" +
                         word + R"(","StartTime":0.0,"EndTime":0.1}]}]}]}})");
}

TEST_F(AmazonRigTest, AudioThreadAgainstResultsAndReconnections) {
  start();
  std::atomic<bool> stop{false};
  // The I/O thread hands out one chunk for each event it handles, so the
  // audio thread never runs far ahead of it and the stand-in.
  std::atomic<int> credits{0};
  auto grant = [&] {
    if (credits.load() == 0) credits = 1;
  };
  std::thread audio;
  // Joined on every way out, a failed assertion too.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, audio};
  audio = std::thread([&] {
    const std::string pcm = Pcm(20);
    while (!stop.load()) {
      if (credits.load() > 0) {
        --credits;
        _provider->sendAudio(pcm.data(), pcm.size());
      } else {
        std::this_thread::yield();
      }
    }
  });

  constexpr int kConnections = 4;
  constexpr int kResultsEach = 3;
  int sent = 0;
  for (int conn = 1; conn <= kConnections; ++conn) {
    SCOPED_TRACE(conn);
    // A stream the service ended before it was healthy is followed by a
    // wait: time runs on while there is no connection.
    if (conn > 1) waitOutRetry();
    ASSERT_TRUE(runUntil([&] {
      grant();
      return _provider->isReady() && currentConn() == conn && _server->count("binary", conn) > 0;
    }));
    for (int i = 0; i < kResultsEach; ++i) {
      ASSERT_TRUE(_server->sendBinary(conn, partial(++sent)));
      ASSERT_TRUE(runUntil([&] {
        grant();
        return _results.size() == static_cast<size_t>(sent);
      }));
    }
    ASSERT_TRUE(_server->sendBinary(conn, ExceptionFrame("ConflictException", "again")));
    ASSERT_TRUE(runUntil([&] {
      grant();
      return _server->count("closed", conn) == 1;
    }));
  }
  stop = true;
  audio.join();
  for (int i = 0; i < sent; ++i) {
    EXPECT_EQ(_results[static_cast<size_t>(i)].aResultWords.firstWord()->getWord(), "word" + std::to_string(i + 1));
  }
  EXPECT_TRUE(_errors.empty());
}

}  // namespace

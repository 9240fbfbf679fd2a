// Both recognisers with audio arriving on a thread of its own, one chunk per
// turn of the I/O loop, while the service confirms, acknowledges, sends
// transcripts and closes connections on the I/O thread.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <iostream>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "FakeWsServer.h"
#include "ManualAsrClock.h"
#include "SpeechmaticsSaasWebSocket.h"
#include "SpeechmaticsTestLog.h"
#include "SpeechmaticsTestSupport.h"
#include "SpeechmaticsWebSocket.h"
#include "TarrowGlobals.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

using asr_test::FakeWsServer;

// Every connection: confirm the start, acknowledge and transcribe twice,
// then close. Audio comes as 20 ms chunks, one per turn of the loop: more
// would only measure how fast the stand-in logs frames.
std::string Script() {
  const std::string step = R"({"expect": "binary", "count": 3}, {"send_text": )" +
                           Json::valueToQuotedString(sm_test::AudioAdded(3).c_str()) + R"(}, {"send_text": )" +
                           Json::valueToQuotedString(sm_test::OneWord("word", 0.1, 0.3).c_str()) + "}";
  return R"({"default": [{"expect": "text"}, {"send_text": )" +
         Json::valueToQuotedString(sm_test::RecognitionStarted().c_str()) + "}, " + step + ", " + step +
         R"(, {"close": 1000}]})";
}

// Feeds chunks on its own thread, one per tick the I/O loop gives it.
class AudioThread {
 public:
  explicit AudioThread(AsrProvider& provider, size_t chunkBytes)
      : _thread([this, &provider, chunkBytes] {
          const std::string chunk(chunkBytes, 'a');
          for (;;) {
            std::unique_lock<std::mutex> lock(_mutex);
            _cv.wait(lock, [&] { return _bStop || _ticks > 0; });
            if (_bStop) return;
            --_ticks;
            lock.unlock();
            if (provider.isReady()) ++readyChunks;
            provider.sendAudio(chunk.data(), chunk.size());
          }
        }) {}
  ~AudioThread() { stop(); }
  void tick() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_ticks;
    }
    _cv.notify_one();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _bStop = true;
    }
    _cv.notify_one();
    if (_thread.joinable()) _thread.join();
  }
  std::atomic<int> readyChunks{0};

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  int _ticks = 0;
  bool _bStop = false;
  std::thread _thread;
};

template <typename Recogniser>
void RunWhileAudioFlows(asr_test::ManualAsrClock& clock, sm_test::RecordingLog& log, boost::asio::io_context& ioc,
                        FakeWsServer& server, Recogniser& rec, sm_test::TrackRecorder& track, size_t chunkBytes,
                        size_t connections) {
  AudioThread audio(rec, chunkBytes);
  const auto limit = std::chrono::steady_clock::now() + asr_test::kEventLimit * 3;
  auto done = [&] { return track.results().size() >= 2 * connections && server.count("closed") >= connections; };
  while (!done() && std::chrono::steady_clock::now() < limit) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(5));
    // A session the service ended before it was healthy is followed by a
    // wait: time runs on while there is no connection.
    const auto status = rec.getStatus();
    if (status == sws_status_type::SWS_IDLE || status == sws_status_type::SWS_FAILED) {
      clock.advance(boost::posix_time::seconds(30));
    }
    audio.tick();
  }
  audio.stop();
  EXPECT_GE(track.results().size(), 2 * connections);
  EXPECT_GE(server.count("closed"), connections);
  if (server.count("closed") < connections) {
    for (const auto& e : server.events()) {
      if (e["event"].asString() != "binary") std::cerr << e.toStyledString();
    }
    std::cerr << "binary frames " << server.count("binary") << "\n";
    for (const auto& l : log.lines()) {
      if (l.find("WARNING: Failed to send") == std::string::npos) std::cerr << l;
    }
  }
  EXPECT_GT(audio.readyChunks.load(), 0);
  EXPECT_TRUE(track.errors().empty());
  rec.close();
  asr_test::RunUntil(ioc, [&] { return server.count("closed") == server.count("connect"); },
                     std::chrono::seconds(5));
}

TEST(SpeechmaticsConcurrencyTest, OnPremisesRecogniser) {
  asr_test::ManualAsrClock clock;
  sm_test::RecordingLog log;
  boost::asio::io_context ioc;
  FakeWsServer server(ioc, {{}, Script()});
  SpeechmaticsInitParams params;
  params.sm_ip = "127.0.0.1:" + std::to_string(server.port());
  // An address with a port pauses between attempts; the clock moves on
  // only by hand, so each reconnection here is the first after an open.
  SpeechmaticsWebSocket rec(ioc, &params, 0);
  sm_test::TrackRecorder track;
  track.attach(rec);
  RunWhileAudioFlows(clock, log, ioc, server, rec, track, 640, 3);
}

// The audio of a ready connection goes to the service from the audio
// thread itself: with the I/O thread held in a long handler (the word road
// at work, say), every frame still reaches the service, whole and in order.
TEST(SpeechmaticsConcurrencyTest, OnPremisesAudioReachesTheServiceWhileTheIoThreadIsBusy) {
  asr_test::ManualAsrClock clock;
  sm_test::RecordingLog log;
  boost::asio::io_context serverIoc;
  FakeWsServer server(serverIoc, {{}, ""});
  SpeechmaticsInitParams params;
  params.sm_ip = "127.0.0.1:" + std::to_string(server.port());
  boost::asio::io_context recIoc;
  auto work = boost::asio::make_work_guard(recIoc);
  auto rec = std::make_unique<SpeechmaticsWebSocket>(recIoc, &params, 0);
  std::thread io([&] { recIoc.run(); });
  auto onIoThread = [&](const std::function<void()>& f) {
    std::promise<void> done;
    boost::asio::post(recIoc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };

  const std::string first(640, 'a');
  rec->sendAudio(first.data(), first.size());
  ASSERT_TRUE(asr_test::RunUntil(serverIoc, [&] { return server.count("text", 1) == 1; }));
  ASSERT_TRUE(server.sendText(1, sm_test::RecognitionStarted()));
  // The start's answer is read on the recogniser's own thread: nothing of
  // the stand-in's marks it.
  const auto limit = std::chrono::steady_clock::now() + asr_test::kEventLimit;
  while (!rec->isReady() && std::chrono::steady_clock::now() < limit) {
    serverIoc.run_one_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(rec->isReady());

  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(recIoc, [&held, released] {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  std::vector<std::string> sent;
  for (char fill : std::string("12345")) {
    sent.emplace_back(640, fill);
    rec->sendAudio(sent.back().data(), sent.back().size());
    clock.advanceMillis(20);
  }
  const bool bArrived = asr_test::RunUntil(serverIoc, [&] { return server.count("binary", 1) == sent.size(); });
  release.set_value();
  EXPECT_TRUE(bArrived) << server.count("binary", 1) << " of " << sent.size() << " frames reached the service";
  EXPECT_EQ(server.binaryFrames(1), sent);

  onIoThread([&] { rec->close(); });
  EXPECT_TRUE(asr_test::RunUntil(serverIoc, [&] { return server.count("closed") == 1; }));
  work.reset();
  io.join();
  rec.reset();
}

TEST(SpeechmaticsConcurrencyTest, HostedRecogniser) {
  asr_test::ManualAsrClock clock;
  voro_test::TempDir dir;
  asr_test::TestCertificates certs(dir.path());
  ASSERT_TRUE(certs.ok());
  asr_test::ScopedEnv trust("SSL_CERT_FILE", certs.caFile());
  TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN = "concurrency-token";
  sm_test::RecordingLog log;
  boost::asio::io_context ioc;
  FakeWsServer server(ioc, {certs.serverTls(), Script()});
  SpeechmaticsInitParams params;
  params.sm_ip = "localhost:" + std::to_string(server.port()) + "/v2";
  params.sm_type = "saas";
  SpeechmaticsSaasWebSocket rec(ioc, &params, 0);
  rec.bAudioEvents = true;
  rec.bMusicEvents = true;
  sm_test::TrackRecorder track;
  track.attach(rec);
  RunWhileAudioFlows(clock, log, ioc, server, rec, track, 640, 3);
  TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN.clear();
}

}  // namespace

// The audio thread against the I/O thread: chunks arrive from a thread of
// their own while the I/O thread opens connections, takes results and
// loses a connection to the server. Nothing may wait for the other side,
// and every frame still carries 11 whole chunks.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "WatsonTestSupport.h"

namespace {

using watson_test::Chunk;
using watson_test::RunUntil;

// Feeds as many chunks as the test allows, on its own thread.
class AudioThread {
 public:
  explicit AudioThread(WatsonWebSocket& provider) : _provider(provider), _thread([this] { run(); }) {}
  ~AudioThread() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _bQuit = true;
    }
    _cv.notify_all();
    _thread.join();
  }

  void allow(int n) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _nAllowed += n;
    }
    _cv.notify_all();
  }
  [[nodiscard]] bool fedAll() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _nFed == _nAllowed;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _cv.wait(lock, [&] { return _bQuit || _nFed < _nAllowed; });
      if (_bQuit) return;
      const std::string chunk = Chunk(_nFed);
      lock.unlock();
      // As the audio player calls it.
      (void)_provider.isReady();
      _provider.sendAudio(chunk.data(), chunk.size());
      lock.lock();
      ++_nFed;
    }
  }

  WatsonWebSocket& _provider;
  std::mutex _mutex;
  std::condition_variable _cv;
  int _nAllowed = 0;
  int _nFed = 0;
  bool _bQuit = false;
  std::thread _thread;
};

class WatsonThreadsTest : public watson_test::WatsonFixture {};

TEST_F(WatsonThreadsTest, AudioThreadRunsBesideTheIoThread) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  {
    AudioThread audio(provider);
    audio.allow(1);
    ASSERT_TRUE(RunUntil(_ioc, [&] { return audio.fedAll() && provider.isReady(); }));

    // Audio flows while a result comes back.
    audio.allow(220);
    ASSERT_TRUE(_ws->sendText(1, R"({"results": [{"final": true, "alternatives": [{"timestamps": [["hi", 0.1, 0.2]]}]}]})"));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return audio.fedAll() && _ws->count("binary", 1) == 20 && _results.size() == 1; }));

    // The server drops the connection while audio flows; the audio thread's
    // chunks start the next one, which the I/O thread makes.
    _clock.advanceMillis(100);
    audio.allow(400);
    ASSERT_TRUE(_ws->close(1, 1001, "restart"));
    // Seen by the recogniser once its list ran empty, or, when audio was
    // still coming, once the next connection was asked for.
    ASSERT_TRUE(RunUntil(_ioc, [&] {
      return audio.fedAll() && (provider.connectionCount() == 0 || _ws->count("connect") == 2);
    }));
    // A session the service ended before it was healthy is followed by a
    // wait: time runs on while there is no connection.
    _clock.advance(boost::posix_time::seconds(30));
    audio.allow(200);
    ASSERT_TRUE(RunUntil(_ioc, [&] { return audio.fedAll() && _ws->count("connect") == 2 && provider.isReady(); }));
    audio.allow(110);
    ASSERT_TRUE(RunUntil(_ioc, [&] { return audio.fedAll() && _ws->count("binary", 2) >= 10; }));
  }
  for (int conn : {1, 2}) {
    SCOPED_TRACE(conn);
    for (const auto& frame : _ws->binaryFrames(conn)) EXPECT_EQ(frame.size(), 7040u);
  }
}

}  // namespace

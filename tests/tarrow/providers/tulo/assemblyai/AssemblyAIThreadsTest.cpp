// The AssemblyAI recogniser with its audio on a thread of its own, as the
// playout thread feeds it, while the I/O thread opens, reads and loses
// connections: every connection takes audio and gives results, and nothing
// the two threads share is touched without the recogniser's lock.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "AssemblyAITestSupport.h"

namespace {

using aai_test::RunUntil;

class AssemblyAIThreadsTest : public aai_test::AAIFixture {};

TEST_F(AssemblyAIThreadsTest, AudioThreadAgainstConnectionEvents) {
  // Each connection begins a session, takes a message, gives a result,
  // takes another message and is closed by the service.
  startWs(R"({"default": [{"send_text": "{\"type\": \"Begin\", \"id\": \"s\"}"},
                          {"expect": "binary", "count": 1},
                          {"send_text": "{\"type\": \"Turn\", \"turn_order\": 0, \"end_of_turn\": true, \"turn_is_formatted\": true, \"words\": [{\"text\": \"word\", \"start\": 100, \"end\": 200}]}"},
                          {"expect": "binary", "count": 1}, {"close": 1000}]})");
  AssemblyAIWebSocket& provider = makeProvider();

  // The audio thread sends one chunk for each ticket; the I/O thread hands
  // out tickets between its handlers, so neither floods the other and the
  // audio keeps pace with the events.
  std::mutex mutex;
  std::condition_variable wake;
  int tickets = 0;
  bool stop = false;
  std::thread audio([&] {
    int n = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return tickets > 0 || stop; });
        if (stop) return;
        --tickets;
      }
      const std::string chunk = aai_test::Chunk(n++);
      provider.sendAudio(chunk.data(), chunk.size());
      // While the connection takes audio only audio moves it on: wake the
      // I/O thread, which hands out the next ticket. Otherwise the network
      // does.
      if (provider.isReady()) boost::asio::post(_ioc, [] {});
    }
  });
  const bool done = RunUntil(_ioc, [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (tickets < 4) ++tickets;
    }
    wake.notify_one();
    return _ws->count("closed") >= 3 && _results.size() >= 3;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_one();
  audio.join();
  ASSERT_TRUE(done) << "connections " << _ws->count("connect") << ", closed " << _ws->count("closed")
                    << ", results " << _results.size() << ", status " << static_cast<int>(provider.getStatus());
  for (const auto& m : _results) {
    ASSERT_EQ(m.getResultSize(), 1u);
    EXPECT_EQ(m.aResultWords.getWordsConst()[0]->getWord(), "word");
  }
  EXPECT_TRUE(_errors.empty());
}

}  // namespace

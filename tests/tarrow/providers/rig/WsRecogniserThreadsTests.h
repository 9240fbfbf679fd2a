#pragma once
// A WebSocket recogniser with its audio on a thread of its own, as the
// playout thread feeds it, while the I/O thread opens, reads and loses
// connections: every connection takes audio and gives results, and nothing
// the two threads share is touched without the recogniser's lock. A typed
// suite each recogniser's threads binary instantiates with its traits:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsThreadsTest, rev_test::RevTraits);
//
// To the fixture's traits (WsRecogniserFixture.h) these add the Fixture and
// ThreadsScript(): each connection greets, takes a frame, gives a final
// result of the one word "word", takes another frame and is closed by the
// service.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "WsRecogniserFixture.h"

namespace asr_test {

template <class Traits>
class WsThreadsTest : public Traits::Fixture {};

TYPED_TEST_SUITE_P(WsThreadsTest);

TYPED_TEST_P(WsThreadsTest, AudioThreadAgainstConnectionEvents) {
  this->startWs(TypeParam::ThreadsScript());
  auto& provider = this->makeProvider();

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
      const std::string chunk = Chunk(n++);
      provider.sendAudio(chunk.data(), chunk.size());
      // While the connection takes audio only audio moves it on: wake the
      // I/O thread, which hands out the next ticket. Otherwise the network
      // does.
      if (provider.isReady()) boost::asio::post(this->_ioc, [] {});
    }
  });
  const bool done = RunUntil(this->_ioc, [&] {
    // A session the service ended before it was healthy is followed by a
    // wait: time runs on while there is no connection.
    if (TypeParam::Idle(provider)) this->_clock.advance(boost::posix_time::seconds(30));
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (tickets < 4) ++tickets;
    }
    wake.notify_one();
    return this->_ws->count("closed") >= 3 && this->_results.size() >= 3;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_one();
  audio.join();
  ASSERT_TRUE(done) << "connections " << this->_ws->count("connect") << ", closed " << this->_ws->count("closed")
                    << ", results " << this->_results.size() << ", status "
                    << static_cast<int>(provider.getStatus());
  for (const auto& m : this->_results) {
    ASSERT_EQ(m.getResultSize(), 1u);
    EXPECT_EQ(m.aResultWords.getWordsConst()[0]->getWord(), "word");
  }
  EXPECT_TRUE(this->_errors.empty());
}

REGISTER_TYPED_TEST_SUITE_P(WsThreadsTest, AudioThreadAgainstConnectionEvents);

}  // namespace asr_test

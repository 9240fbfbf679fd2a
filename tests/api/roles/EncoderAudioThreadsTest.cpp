// An application thread pushes encoder audio while the connection's I/O
// thread handles the relay's confirmations: the watchdog's follow-up work
// (registering the audio again) runs on the I/O thread, never on the
// pushing one, and the two share nothing unguarded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "AudioConfirmNetMessage.h"
#include "LogPrint.h"
#include "VoroEncoderConnection.h"

namespace roles_test {
namespace {

// Keeps the thread of every re-registration line.
class ThreadLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& s) override {
    if (s.find("re-registering") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _threads;
  }

 private:
  std::mutex _mutex;
  std::vector<std::thread::id> _threads;
};

DavAde::NetMessage Confirmation(uint32_t program) {
  DavAde::AudioConfirmNetMessage m(program);
  std::string bytes;
  m.GetSendBuffer(false, bytes);
  return DavAde::NetMessage(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(EncoderAudioThreads, WatchdogWorkRunsOnTheIoThreadWhileTheApplicationPushes) {
  ThreadLog log;
  VoroAPI::SetVoroAPILogPrinter(&log);
  std::atomic<std::time_t> now{std::time(nullptr)};
  {
    VoroAPI::VoroEncoderConnection enc(::testing::TempDir());
    enc.SetClock([&now] { return now.load(); });
    // The audio goes to a socket that only takes it in.
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len), 0);
    for (unsigned p = 0; p < 2; ++p) {
      ASSERT_TRUE(enc.InitRTPTransmit(p, nullptr));
      enc.AudioProgram(p).SetRemoteAddress("127.0.0.1", ntohs(a.sin_port));
    }
    auto& ios = enc.GetBoostIOService();
    auto work = boost::asio::make_work_guard(ios);
    std::thread io([&ios] { ios.run(); });
    const std::thread::id ioId = io.get_id();

    // Program 1 is confirmed all along on the I/O thread; program 0 never,
    // so each 17 s (more than 15 s, whatever second the watchdog started
    // in) its watchdog asks for a new registration.
    constexpr int kRounds = 4;
    std::atomic<bool> bPushing{true};
    std::thread confirmer([&] {
      while (bPushing) {
        boost::asio::post(ios, [&enc] { enc.ProcessRSMessage(Confirmation(1)); });
        std::this_thread::yield();
      }
    });
    const std::vector<char> frame(enc.GetAudioFrameSize(0), 0);
    std::thread app([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 760; ++i) {
          enc.PushAudioFrame(0, frame.data(), static_cast<unsigned>(frame.size()));
          if (i % 8 == 0) enc.PushAudioFrame(1, frame.data(), static_cast<unsigned>(frame.size()));
        }
        now += 17;
      }
      enc.PushAudioFrame(0, frame.data(), static_cast<unsigned>(frame.size()));
    });
    const std::thread::id appId = app.get_id();
    app.join();
    bPushing = false;
    confirmer.join();
    // Whatever was posted before this has run once it has.
    std::promise<void> drained;
    boost::asio::post(ios, [&drained] { drained.set_value(); });
    drained.get_future().wait();
    work.reset();
    ios.stop();
    io.join();

    const auto threads = log.Threads();
    EXPECT_EQ(threads.size(), static_cast<size_t>(kRounds));
    for (const auto& t : threads) {
      EXPECT_EQ(t, ioId);
      EXPECT_NE(t, appId);
    }
    EXPECT_EQ(enc.Watchdog().LastConfirm(1), now.load());
    enc.Close();
    close(sink);
  }
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
}

}  // namespace
}  // namespace roles_test

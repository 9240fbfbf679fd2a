// The log-in decrypter pool in-process: its threads decrypt while this
// thread posts, waits on the main loop's wake-up and takes the results, as
// the main loop does. Every message comes back once, saying what the client
// put in it, or marked undecryptable. Under ThreadSanitizer it shows the
// pool's hand-over of jobs and results.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "EpollSet.h"
#include "LogInDecrypter.h"
#include "LogInNetMessage.h"
#include "NetMessageType.h"
#include "RSACrypt.h"

namespace {

using Clock = std::chrono::steady_clock;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Sent {
  std::string name;
  std::string company;
  std::string password;
  long function;
  int loginNumber;
  uint32_t senderId;
  unsigned char key[8];
};

Sent SentBy(int i) {
  Sent s{"user" + std::to_string(i), "acme" + std::to_string(i % 3), "pw-" + std::to_string(i * 7),
         i % 4 == 0 ? DavAde::Function::lCONTINUE : DavAde::Function::lCAPTION, 1000 + i * 13,
         i % 4 == 0 ? 5000u + static_cast<uint32_t>(i) : 0u, {}};
  for (int b = 0; b < 8; ++b) s.key[b] = static_cast<unsigned char>(i * 8 + b + 1);
  return s;
}

// The message as the main loop reads it off the connection.
std::string Encrypted(const Sent& s, EVP_PKEY* key) {
  DavAde::LogInNetMessage login(s.name, s.password, DavAde::Function(s.function), s.company, s.key, s.loginNumber);
  if (s.senderId != 0) login.ChangeSenderID(s.senderId);
  DavAde::RSAEncrypterImpl enc(key);
  EXPECT_TRUE(login.RSAEncrypt(&enc));
  std::string bytes;
  login.GetSendBuffer(false, bytes);
  return bytes;
}

void ExpectSays(const DecryptedLogIn& d, const Sent& s) {
  EXPECT_EQ(d.name, s.name);
  EXPECT_EQ(d.company, s.company);
  EXPECT_EQ(d.password, s.password);
  EXPECT_EQ(d.function, s.function);
  EXPECT_EQ(d.loginNumber, s.loginNumber);
  EXPECT_EQ(d.senderId, s.senderId);
  EXPECT_EQ(std::memcmp(d.key, s.key, 8), 0);
}

class LogInDecrypterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _key = EVP_RSA_gen(2048);
    _otherKey = EVP_RSA_gen(2048);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(_key);
    EVP_PKEY_free(_otherKey);
  }
  void SetUp() override {
    ASSERT_NE(_key, nullptr);
    ASSERT_NE(_otherKey, nullptr);
    _wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(_wake, 0);
    ep_wake_fd = _wake;
  }
  void TearDown() override {
    ep_wake_fd = -1;
    close(_wake);
  }
  // One pass of the main loop: waits for the wake-up (or a short time-out)
  // and takes what arrived.
  std::deque<LogInDecrypter::Result> Pass(LogInDecrypter& pool) {
    pollfd p{_wake, POLLIN, 0};
    (void)poll(&p, 1, 50);
    DrainMainLoopWake();
    return pool.TakeResults();
  }

  static inline EVP_PKEY* _key = nullptr;
  static inline EVP_PKEY* _otherKey = nullptr;
  int _wake = -1;
};

TEST_F(LogInDecrypterTest, EveryLogInComesBackOnceSayingWhatTheClientSent) {
  constexpr int kJobs = 60;
  LogInDecrypter pool;
  ASSERT_TRUE(pool.Start(3, _key));
  ASSERT_TRUE(pool.Running());
  // Kind of message i: a good log-in, one made for another server's key,
  // or bytes that are no log-in at all.
  auto kindOf = [](int i) { return i % 5 == 3 ? 1 : i % 5 == 4 ? 2 : 0; };
  std::map<uint64_t, int> seen;
  std::map<uint64_t, LogInDecrypter::Result> results;
  auto take = [&](std::deque<LogInDecrypter::Result> batch) {
    for (auto& r : batch) {
      ++seen[r.serial];
      results[r.serial] = std::move(r);
    }
  };
  for (int i = 0; i < kJobs; ++i) {
    LogInDecrypter::Job job;
    job.serial = 100 + static_cast<uint64_t>(i);
    switch (kindOf(i)) {
      case 0:
        job.message = Encrypted(SentBy(i), _key);
        break;
      case 1:
        job.message = Encrypted(SentBy(i), _otherKey);
        break;
      default:
        job.message = std::string(1, static_cast<char>(DavAde::NetMessageType::lLOGIN)) + std::string(40, 'x');
        break;
    }
    pool.Post(std::move(job));
    // Posting and taking interleave, as log-ins arrive between passes.
    if (i % 7 == 0) take(Pass(pool));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (seen.size() < static_cast<size_t>(kJobs) && Clock::now() < deadline) take(Pass(pool));

  ASSERT_EQ(seen.size(), static_cast<size_t>(kJobs));
  for (const auto& [serial, n] : seen) EXPECT_EQ(n, 1) << serial;
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    const LogInDecrypter::Result& r = results[100 + static_cast<uint64_t>(i)];
    EXPECT_EQ(r.bDecrypted, kindOf(i) == 0);
    if (kindOf(i) == 0) ExpectSays(r.logIn, SentBy(i));
    // The same as the main loop would read on its own.
    if (kindOf(i) == 0) {
      const std::string bytes = Encrypted(SentBy(i), _key);
      DecryptedLogIn direct;
      ASSERT_TRUE(DecryptLogIn(_key, bytes.data(), static_cast<int>(bytes.size()), direct));
      ExpectSays(direct, SentBy(i));
    }
  }
  pool.RequestStop();
  EXPECT_FALSE(pool.Running());
  EXPECT_TRUE(pool.JoinUntil(Clock::now() + std::chrono::seconds(10)));
}

TEST_F(LogInDecrypterTest, StopDropsWaitingLogInsAndEndsEveryThread) {
  LogInDecrypter pool;
  ASSERT_TRUE(pool.Start(2, _key));
  for (int i = 0; i < 200; ++i) pool.Post({static_cast<uint64_t>(i), Encrypted(SentBy(i), _key)});
  pool.RequestStop();
  EXPECT_FALSE(pool.Running());
  EXPECT_TRUE(pool.JoinUntil(Clock::now() + std::chrono::seconds(10)));
  // Nothing comes back after the stop, and nothing is left waiting.
  EXPECT_TRUE(pool.TakeResults().empty());
}

}  // namespace

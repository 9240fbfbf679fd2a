#pragma once
// What the tests of every WebSocket recogniser share: the loopback wss
// stand-in of its service behind the test authority, the hand-run clock, the
// recorded library log with its status packets, standard output and error
// captured, and the recogniser itself fed 20 ms chunks.
//
// The fixture is typed on a traits struct per recogniser:
//
//   struct Traits {
//     using Provider = ...;      // what the fixture holds (a Reachable<...>)
//     using Params = ...;        // its settings record
//     static constexpr long kCloseGraceSeconds = ...;  // its moment at close
//     static std::string& Secret();       // the global its secret goes in
//     static constexpr const char* kSecret = ...;
//     static std::string WsScript();      // the stand-in's script by default
//     static bool Up(Provider&);          // the connection takes audio
//     static bool Idle(Provider&);        // no attempt under way
//   };

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <functional>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AsrMessage.h"
#include "AsrWebSocket.h"
#include "FakeWsServer.h"
#include "LogPrint.h"
#include "ManualAsrClock.h"
#include "ProviderTestLog.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace asr_test {

inline constexpr size_t kChunkBytes = 640;

// 20 ms of PCM whose bytes tell the chunk apart.
inline std::string Chunk(int i) { return PcmChunk(i, kChunkBytes); }

// The bytes of chunks [from, to).
inline std::string Chunks(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += Chunk(i);
  return out;
}

// A recogniser with what the tests look at and cannot see from outside.
template <class Recogniser>
class Reachable : public Recogniser {
 public:
  using Recogniser::Recogniser;
  // The WebSocket library's state of the current connection.
  std::optional<websocketpp::session::state::value> connectionState() {
    websocketpp::lib::error_code ec;
    auto con = this->_endpoint.get_con_from_hdl(this->_hdl, ec);
    if (ec || !con) return std::nullopt;
    return con->get_state();
  }
  boost::posix_time::ptime audioStart() const { return this->_getAudioStart(); }
  // Counts the messages the WebSocket delivered, taken or not.
  void on_message(connection_hdl hdl, message_ptr msg) override {
    const std::string payload = msg->get_payload();
    Recogniser::on_message(hdl, msg);
    payloadsSeen.push_back(payload);
    ++messagesSeen;
  }
  size_t timesSeen(const std::string& payload) const {
    return static_cast<size_t>(std::count(payloadsSeen.begin(), payloadsSeen.end(), payload));
  }
  size_t messagesSeen = 0;
  std::vector<std::string> payloadsSeen;
};

template <class Traits>
class WsRecogniserFixture : public RecogniserFixture {
 protected:
  using Provider = typename Traits::Provider;
  using Params = typename Traits::Params;

  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&_log);
    ASSERT_TRUE(_certs.ok());
    Traits::Secret() = Traits::kSecret;
    startCapture();
  }

  void TearDown() override {
    stopCapture();
    expectNoSecretAnywhere();
    closeProvider();
    _ioc.restart();
    _ioc.poll();
    dropStandIns();
    Traits::Secret().clear();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }

  // Each recogniser's secrets, wherever they could leak.
  virtual void expectNoSecretAnywhere() = 0;
  virtual void dropStandIns() { _ws.reset(); }

  // Closes the recogniser and destroys it once the WebSocket library holds
  // none of its connections; a ready one is given its moment for the last
  // results first. The stand-in stays until the context has run what it
  // read: a report already read would reach it gone.
  void closeProvider() {
    if (!_provider) return;
    _provider->close();
    _clock.advance(boost::posix_time::seconds(Traits::kCloseGraceSeconds));
    EXPECT_TRUE(RunUntil(_ioc, [&] { return _provider->connectionObjectsAlive() == 0; }));
    _provider.reset();
  }

  void startWs(const std::string& script = Traits::WsScript()) {
    _ws.emplace(_ioc, FakeWsServerOptions{_certs.serverTls(), script});
  }
  // The stand-ins a connection needs, the wss one with `wsScript`.
  virtual void startServices(const std::string& wsScript) { startWs(wsScript); }

  // Takes `provider` as the recogniser under test: its results and errors
  // (on `channel`) are kept.
  Provider& adopt(std::unique_ptr<Provider> provider, size_t channel) {
    _provider = std::move(provider);
    _provider->set_process_message_handler([this](AsrMessage& m) { _results.push_back(m); });
    _provider->set_error_handler([this, channel](asr_error_code& code, size_t onChannel) {
      _errors.push_back(code);
      EXPECT_EQ(onChannel, channel);
    });
    return *_provider;
  }

  // One chunk, 20 ms after the one before; nothing run after it.
  void feed(int n = 1) {
    for (int i = 0; i < n; ++i) {
      _clock.advanceMillis(20);
      const std::string chunk = Chunk(_nChunk++);
      _provider->sendAudio(chunk.data(), chunk.size());
    }
  }

  // One chunk; an attempt it started is run to its end.
  virtual void feedAndSettle() {
    feed();
    if (Traits::Idle(*_provider)) return;
    ASSERT_TRUE(RunUntil(_ioc, [&] { return Traits::Idle(*_provider); }));
  }

  // A fresh recogniser against fresh stand-ins, both made by `start`, fed a
  // minute of audio with each attempt it starts run to its end.
  void aMinuteAgainst(const std::function<void()>& start) {
    closeProvider();
    dropStandIns();
    _errors.clear();
    start();
    for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(feedAndSettle());
  }

  // The job ended, refused, after `connections` connections and no more.
  void expectRefusedAfter(size_t connections) {
    EXPECT_EQ(_errors, std::vector<asr_error_code>{ERROR_NO_AUTHENTICATE});
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("connect") >= connections; }));
    EXPECT_EQ(_ws->count("connect"), connections);
  }

  // For a recogniser that fetches a token first: how many requests its
  // token service was sent. Nothing to check where there is none.
  virtual void expectTokenRequests(size_t n) { (void)n; }

  // Closes the recogniser once connection `conn` is up, against a service
  // that takes the closing text frame and does not close: the recogniser
  // closes it itself once its moment is over, not before.
  void expectClosedAfterTheGrace(int conn) {
    using boost::posix_time::milliseconds;
    ASSERT_TRUE(bringUp(conn));
    _provider->close();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", conn) == 1; }));
    _clock.advance(boost::posix_time::seconds(Traits::kCloseGraceSeconds) - milliseconds(1));
    _ioc.poll();
    EXPECT_EQ(_ws->count("closed", conn), 0u);
    _clock.advanceMillis(1);
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", conn) == 1; }));
    EXPECT_EQ(_ws->eventsOf("closed", conn)[0]["code"].asInt(), 1001);
  }

  // Moves the clock on until the next chunk may start an attempt: the
  // recogniser spaces them out after attempts that gave no results.
  void waitOutRetry() {
    const auto notBefore = _provider->nextAttemptNotBefore();
    const auto next = _clock.now() + boost::posix_time::milliseconds(20);
    if (!notBefore.is_special() && notBefore > next) _clock.advance(notBefore - next);
  }

  // Feeds one chunk (which starts connection `conn`) and runs until that
  // connection takes audio, once the spacing after the last attempt is over.
  bool bringUp(int conn) {
    waitOutRetry();
    feed();
    return RunUntil(_ioc, [&] {
      return _ws->count("connect") >= static_cast<size_t>(conn) && Traits::Up(*_provider);
    });
  }

  // The path and query of connection `conn`'s request.
  std::string requestPath(int conn) {
    const auto connects = _ws->eventsOf("connect", conn);
    return connects.empty() ? std::string("(no request)") : connects[0]["path"].asString();
  }

  static std::string Chunks(int from, int to) { return asr_test::Chunks(from, to); }

  // The paths of every connection's request, a line each.
  std::string wsPaths() {
    std::string paths;
    if (_ws) {
      for (const auto& e : _ws->eventsOf("connect")) paths += e["path"].asString() + "\n";
    }
    return paths;
  }

  // None of `secrets` in the log, on standard output or error, nor in any
  // of `elsewhere` (a text and where it was).
  void expectNowhere(const std::vector<std::string>& secrets,
                     const std::vector<std::pair<std::string, const char*>>& elsewhere = {}) {
    const std::string logText = _log.all();
    for (const std::string& secret : secrets) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(logText.find(secret), std::string::npos) << "in the log (status packets included)";
      EXPECT_EQ(_stdout.find(secret), std::string::npos) << "on standard output";
      EXPECT_EQ(_stderr.find(secret), std::string::npos) << "on standard error";
      for (const auto& [text, where] : elsewhere) EXPECT_EQ(text.find(secret), std::string::npos) << where;
    }
  }

  boost::asio::io_context _ioc;
  ManualAsrClock _clock;
  voro_test::TempDir _dir;
  TestCertificates _certs{_dir.path()};
  std::optional<FakeWsServer> _ws;
  Params _params;
  std::unique_ptr<Provider> _provider;
  std::vector<AsrMessage> _results;
  std::vector<asr_error_code> _errors;
  int _nChunk = 0;
};

}  // namespace asr_test

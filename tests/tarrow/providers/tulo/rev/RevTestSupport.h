#pragma once
// What the Rev recogniser's tests share: the loopback wss stand-in of the
// streaming service behind the test authority, the hand-run clock, a
// recorded library log from which the status packets are read (no
// supervisor is connected, so each packet is logged with its contents),
// standard output and error captured, and the check that the token reached
// none of them.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AsrMessage.h"
#include "FakeWsServer.h"
#include "LogPrint.h"
#include "ManualAsrClock.h"
#include "ProviderTestLog.h"
#include "RevWebSocket.h"
#include "TarrowGlobals.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace rev_test {

using asr_test::RunUntil;

// Shows up wherever it leaks, and needs encoding in a query.
inline constexpr const char* kToken = "02REVtok/en+x=y&z";
inline constexpr const char* kTokenInQuery = "02REVtok%2Fen%2Bx%3Dy%26z";
inline constexpr size_t kChunkBytes = 640;

inline std::string Connected(const std::string& id) { return R"({"type": "connected", "id": ")" + id + "\"}"; }

// A stand-in that says "connected" on every connection as soon as it opens.
inline std::string ConnectedScript() {
  return R"({"default": [{"send_text": "{\"type\": \"connected\", \"id\": \"job-x\"}"}]})";
}

// 20 ms of PCM whose bytes tell the chunk apart.
inline std::string Chunk(int i) { return asr_test::PcmChunk(i, kChunkBytes); }

using asr_test::RecordingLog;

// Reaches what the tests look at and cannot see from outside.
class TestableRev : public RevWebSocket {
 public:
  using RevWebSocket::RevWebSocket;
  // The WebSocket library's state of the current connection.
  std::optional<websocketpp::session::state::value> connectionState() {
    websocketpp::lib::error_code ec;
    auto con = _endpoint.get_con_from_hdl(_hdl, ec);
    if (ec || !con) return std::nullopt;
    return con->get_state();
  }
  ptime audioStart() const { return _getAudioStart(); }
  // Counts the messages the WebSocket delivered, taken or not.
  void on_message(connection_hdl hdl, message_ptr msg) override {
    RevWebSocket::on_message(hdl, msg);
    ++messagesSeen;
  }
  size_t messagesSeen = 0;
};

class RevFixture : public asr_test::RecogniserFixture {
 protected:
  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&_log);
    ASSERT_TRUE(_certs.ok());
    TULO_REV_ACCESS_TOKEN = kToken;
    startCapture();
  }

  void TearDown() override {
    stopCapture();
    expectNoSecretAnywhere();
    closeProvider();
    _ioc.restart();
    _ioc.poll();
    _ws.reset();
    TULO_REV_ACCESS_TOKEN.clear();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }

  // Closes the recogniser and destroys it once the WebSocket library holds
  // none of its connections. The stand-in stays until the context has run
  // what it read: a report already read would reach it gone.
  void closeProvider() {
    if (!_provider) return;
    _provider->close();
    // A ready connection's moment for its last finals.
    _clock.advance(boost::posix_time::seconds(RevWebSocket::kEndOfStreamGraceSeconds));
    EXPECT_TRUE(RunUntil(_ioc, [&] { return _provider->connectionObjectsAlive() == 0; }));
    _provider.reset();
  }

  void startWs(const std::string& script = ConnectedScript()) {
    _ws.emplace(_ioc, asr_test::FakeWsServerOptions{_certs.serverTls(), script});
  }

  TestableRev& makeProvider(RevInitParams params = {}) {
    params.sStreamingHost = "localhost:" + std::to_string(_ws->port());
    _params = std::move(params);
    _provider = std::make_unique<TestableRev>(_ioc, &_params, 1);
    _provider->setTrustedCAFile(_certs.caFile());
    _provider->set_process_message_handler([this](AsrMessage& m) { _results.push_back(m); });
    _provider->set_error_handler([this](asr_error_code& code, size_t channel) {
      _errors.push_back(code);
      EXPECT_EQ(channel, 1u);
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

  // Moves the clock on until the next chunk may start an attempt: the
  // recogniser spaces them out after attempts that gave no results.
  void waitOutRetry() {
    const auto notBefore = _provider->nextAttemptNotBefore();
    const auto next = _clock.now() + boost::posix_time::milliseconds(20);
    if (!notBefore.is_special() && notBefore > next) _clock.advance(notBefore - next);
  }

  // Feeds one chunk (which starts connection `conn`) and runs until that
  // connection is ready, once the spacing after the last attempt is over.
  bool bringUp(int conn) {
    waitOutRetry();
    feed();
    return RunUntil(_ioc, [&] {
      return _ws->count("connect") >= static_cast<size_t>(conn) && _provider->isReady();
    });
  }

  // Sends a text frame on the stand-in's connection and runs until the
  // recogniser has read it.
  void serverSays(int conn, const std::string& text) {
    const size_t before = _provider->messagesSeen;
    ASSERT_TRUE(_ws->sendText(conn, text));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _provider->messagesSeen > before; }));
  }

  // The path and query of connection `conn`'s request.
  std::string requestPath(int conn) {
    const auto connects = _ws->eventsOf("connect", conn);
    return connects.empty() ? std::string("(no request)") : connects[0]["path"].asString();
  }

  // The bytes of chunks [from, to).
  static std::string Chunks(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += Chunk(i);
    return out;
  }


  void expectNoSecretAnywhere() {
    const std::string logText = _log.all();
    for (const std::string& secret : {std::string(kToken), std::string(kTokenInQuery), std::string("02REVtok")}) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(logText.find(secret), std::string::npos) << "in the log (status packets included)";
      EXPECT_EQ(_stdout.find(secret), std::string::npos) << "on standard output";
      EXPECT_EQ(_stderr.find(secret), std::string::npos) << "on standard error";
    }
  }

  boost::asio::io_context _ioc;
  asr_test::ManualAsrClock _clock;
  voro_test::TempDir _dir;
  asr_test::TestCertificates _certs{_dir.path()};
  std::optional<asr_test::FakeWsServer> _ws;
  RevInitParams _params;
  std::unique_ptr<TestableRev> _provider;
  std::vector<AsrMessage> _results;
  std::vector<asr_error_code> _errors;
  int _nChunk = 0;
};

}  // namespace rev_test

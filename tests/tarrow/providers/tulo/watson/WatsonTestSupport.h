#pragma once
// What the Watson recogniser's tests share: the loopback wss stand-in of the
// speech service and the HTTPS stand-in of the token service (and, where a
// test says so, of the training interface), both behind the test authority;
// the hand-run clock; a recorded library log, from which the status packets
// are read (no supervisor is connected, so each packet is logged with its
// contents); standard output and error captured; and the check that no
// secret reached any of them.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AsrMessage.h"
#include "FakeHttpsServer.h"
#include "FakeWsServer.h"
#include "LogPrint.h"
#include "ManualAsrClock.h"
#include "ProviderTestLog.h"
#include "TarrowGlobals.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "WatsonWebSocket.h"

namespace watson_test {

using asr_test::RunUntil;

// Made so that each one shows up wherever it leaks, and so that the key
// needs encoding in a form.
inline constexpr const char* kApiKey = "WKEY-7f3a/b+c=d&e";
inline constexpr const char* kToken1 = "TOKEN-ONE-91c2";
inline constexpr const char* kToken2 = "TOKEN-TWO-5d0e";
inline constexpr const char* kInstancePath = "/instances/inst-1";
inline constexpr const char* kListening = R"({"state": "listening"})";
inline constexpr size_t kChunkBytes = 640;

inline std::string TokenAnswer(const char* token) {
  return std::string(R"({"status": 200, "headers": [["Content-Type", "application/json"]], "body": "{\"access_token\": \")") +
         token + R"(\", \"expires_in\": 3600}"})";
}

// A token service that hands out kToken1, then kToken2 from then on.
inline std::string TokenScript(const std::string& firstAnswer = TokenAnswer(kToken1)) {
  return R"({"routes": [{"prefix": "/identity/token", "answers": [)" + firstAnswer + ", " + TokenAnswer(kToken2) +
         "]}]}";
}

// 20 ms of PCM whose bytes tell the chunk apart.
inline std::string Chunk(int i) { return asr_test::PcmChunk(i, kChunkBytes); }

using asr_test::RecordingLog;

class WatsonFixture : public asr_test::RecogniserFixture {
 protected:
  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&_log);
    ASSERT_TRUE(_certs.ok());
    _trust.emplace("SSL_CERT_FILE", _certs.caFile());
    _trustDir.emplace("SSL_CERT_DIR", std::nullopt);
    TULO_WATSON_SECRET_KEY = kApiKey;
    startCapture();
  }

  void TearDown() override {
    stopCapture();
    expectNoSecretAnywhere();
    closeProvider();
    _ioc.restart();
    _ioc.poll();
    _ws.reset();
    _https.reset();
    TULO_WATSON_SECRET_KEY.clear();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }

  // Closes the recogniser and destroys it once the WebSocket library holds
  // none of its connections (a ready one is given its moment for the last
  // results first).
  void closeProvider() {
    if (!_provider) return;
    _provider->close();
    _clock.advance(boost::posix_time::seconds(WatsonWebSocket::kStopGraceSeconds));
    EXPECT_TRUE(RunUntil(_ioc, [&] { return _provider->connectionObjectsAlive() == 0; }));
    _provider.reset();
  }

  void startWs(const std::string& script = R"({"default": [{"expect": "text"}, {"send_text": "{\"state\": \"listening\"}"}]})") {
    _ws.emplace(_ioc, asr_test::FakeWsServerOptions{_certs.serverTls(), script});
  }
  void startHttps(const std::string& script = TokenScript()) { _https.emplace(_ioc, _certs.serverTls(), script); }

  // The recogniser against the two stand-ins (the speech service on the wss
  // one unless `speechOnHttps`).
  WatsonWebSocket& makeProvider(WatsonInitParams params = {}, bool speechOnHttps = false) {
    const std::string host = speechOnHttps ? _https->hostAndPort() : "localhost:" + std::to_string(_ws->port());
    params.sWatsonUriBase = host + kInstancePath;
    params.sTokenServiceHost = _https->hostAndPort();
    _params = std::move(params);
    _provider = std::make_unique<WatsonWebSocket>(_ioc, &_params, 0);
    _provider->set_process_message_handler([this](AsrMessage& m) { _results.push_back(m); });
    _provider->set_error_handler([this](asr_error_code& code, size_t channel) {
      _errors.push_back(code);
      EXPECT_EQ(channel, 0u);
    });
    return *_provider;
  }

  // One chunk, 20 ms after the one before.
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
  // connection is ready.
  bool bringUp(int conn) {
    waitOutRetry();
    feed();
    return RunUntil(_ioc, [&] { return _ws->count("connect") >= static_cast<size_t>(conn) && _provider->isReady(); });
  }

  // The HTTPS stand-in's report of a request comes on a pipe of its own,
  // which may be read after the answer.
  bool reported(size_t nRequests) {
    return RunUntil(_ioc, [&] { return _https->requests().size() == nRequests; });
  }

  // The values of one member over the packets that have it, in order; the
  // "Waiting" status, sent on a random draw, is left out.
  std::vector<std::string> sent(const std::string& key) override {
    auto out = RecogniserFixture::sent(key);
    if (key == "AsrStatus") out.erase(std::remove(out.begin(), out.end(), "Waiting"), out.end());
    return out;
  }

  void expectNoSecretAnywhere() {
    std::string basic;
    {
      // The Basic credential as it would appear.
      static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const std::string in = std::string("apikey:") + kApiKey;
      for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        basic += kB64[(v >> 18) & 63];
        basic += kB64[(v >> 12) & 63];
        basic += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
        basic += i + 2 < in.size() ? kB64[v & 63] : '=';
      }
    }
    const std::vector<std::string> secrets = {kApiKey, "WKEY-7f3a", kToken1, kToken2, basic};
    std::string wsPaths;
    if (_ws) {
      for (const auto& e : _ws->eventsOf("connect")) wsPaths += e["path"].asString() + "\n";
    }
    std::string httpsPaths;
    if (_https) {
      for (const auto& r : _https->requests()) httpsPaths += r.path + "\n";
    }
    const std::string logText = _log.all();
    for (const auto& secret : secrets) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(logText.find(secret), std::string::npos) << "in the log (status packets included)";
      EXPECT_EQ(_stdout.find(secret), std::string::npos) << "on standard output";
      EXPECT_EQ(_stderr.find(secret), std::string::npos) << "on standard error";
      EXPECT_EQ(wsPaths.find(secret), std::string::npos) << "in a WebSocket URL";
      EXPECT_EQ(httpsPaths.find(secret), std::string::npos) << "in an HTTPS URL";
    }
  }

  boost::asio::io_context _ioc;
  asr_test::ManualAsrClock _clock;
  voro_test::TempDir _dir;
  asr_test::TestCertificates _certs{_dir.path()};
  std::optional<asr_test::ScopedEnv> _trust;
  std::optional<asr_test::ScopedEnv> _trustDir;
  std::optional<asr_test::FakeWsServer> _ws;
  std::optional<http_test::FakeHttpsServer> _https;
  WatsonInitParams _params;
  std::unique_ptr<WatsonWebSocket> _provider;
  std::vector<AsrMessage> _results;
  std::vector<asr_error_code> _errors;
  int _nChunk = 0;
};

}  // namespace watson_test

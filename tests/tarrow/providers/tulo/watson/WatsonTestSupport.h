#pragma once
// What the Watson recogniser's tests share: the loopback wss stand-in of the
// speech service and the HTTPS stand-in of the token service (and, where a
// test says so, of the training interface), both behind the test authority;
// the hand-run clock; a recorded library log, from which the status packets
// are read (no supervisor is connected, so each packet is logged with its
// contents); standard output and error captured; and the check that no
// secret reached any of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FakeHttpsServer.h"
#include "PeerBehaviours.h"
#include "TarrowGlobals.h"
#include "TestSupport.h"
#include "WatsonWebSocket.h"
#include "WsRecogniserFixture.h"

namespace watson_test {

using asr_test::Chunk;
using asr_test::kChunkBytes;
using asr_test::RecordingLog;
using asr_test::RunUntil;

// Made so that each one shows up wherever it leaks, and so that the key
// needs encoding in a form.
inline constexpr const char* kApiKey = "WKEY-7f3a/b+c=d&e";
inline constexpr const char* kToken1 = "TOKEN-ONE-91c2";
inline constexpr const char* kToken2 = "TOKEN-TWO-5d0e";
inline constexpr const char* kInstancePath = "/instances/inst-1";
inline constexpr const char* kListening = R"({"state": "listening"})";

inline std::string TokenAnswer(const char* token) {
  return std::string(R"({"status": 200, "headers": [["Content-Type", "application/json"]], "body": "{\"access_token\": \")") +
         token + R"(\", \"expires_in\": 3600}"})";
}

// A token service that hands out kToken1, then kToken2 from then on.
inline std::string TokenScript(const std::string& firstAnswer = TokenAnswer(kToken1)) {
  return R"({"routes": [{"prefix": "/identity/token", "answers": [)" + firstAnswer + ", " + TokenAnswer(kToken2) +
         "]}]}";
}

class WatsonFixture;

struct WatsonTraits {
  using Fixture = WatsonFixture;
  using Provider = WatsonWebSocket;
  using Params = WatsonInitParams;
  static constexpr long kCloseGraceSeconds = WatsonWebSocket::kStopGraceSeconds;
  static std::string& Secret() { return TULO_WATSON_SECRET_KEY; }
  static constexpr const char* kSecret = kApiKey;
  static std::string WsScript() {
    return R"({"default": [{"expect": "text"}, {"send_text": "{\"state\": \"listening\"}"}]})";
  }
  static bool Up(Provider& p) { return p.isReady(); }
  // No connection and no token request under way.
  static bool Idle(Provider& p) { return p.connectionCount() == 0 && !p.tokenRequestInFlight(); }
  static std::string LogName() { return "WWS"; }
  static std::string BusyScript() {
    return R"({"default": [{"reject": 503, "body": "{\"error\": \"Service Unavailable\", \"code\": 503}"}]})";
  }
  static std::string BusyLine() {
    return "WWS: the service refused the connection: HTTP 503 Service Unavailable: "
           "{\"error\": \"Service Unavailable\", \"code\": 503}\n";
  }
  static constexpr bool kBoundsRefusalLog = false;
  // The service's ways of ending a session (PeerBehaviours.h).
  static std::optional<asr_test::PeerCase> Peer(asr_test::PeerBehaviour b) {
    using asr_test::CloseWith;
    using asr_test::EveryConnection;
    using asr_test::Expect;
    using asr_test::SendText;
    using B = asr_test::PeerBehaviour;
    const std::string listening = SendText(kListening);
    switch (b) {
      case B::kCloseAtOnce:
        return asr_test::CloseAtOnceCase("WWS");
      case B::kAudioThenUnknownError:
        return asr_test::SessionEnd(
            EveryConnection({Expect("text"), listening, Expect("binary"),
                             SendText(R"({"error": "A failure of a kind no table lists", "code": 500})"),
                             CloseWith(1011)}),
            "WWS: connection error message: A failure of a kind no table lists");
      case B::kOneResultThenClose:
        return asr_test::SessionEnd(
            EveryConnection({Expect("text"), listening, Expect("binary"),
                             SendText(R"({"result_index": 0, "results": [{"final": true, "alternatives": [)"
                                      R"({"confidence": 0.87, "transcript": "hello ", "timestamps": [["hello", 0.1, 0.5]]}]}]})"),
                             CloseWith(1011, "session ended")}),
            asr_test::Closed1011("WWS", "session ended"));
      case B::kUnaskedEndOfTranscript:
        return std::nullopt;  // the service has no such message
      case B::kRefused401:
      case B::kRefused403:
      case B::kModelNotFound404:
        return asr_test::RefusalCase(b, "WWS");
    }
    return std::nullopt;
  }
};

class WatsonFixture : public asr_test::WsRecogniserFixture<WatsonTraits> {
 protected:
  void SetUp() override {
    // The recogniser's HTTPS client trusts the test authority by the
    // environment, before anything else runs.
    _trust.emplace("SSL_CERT_FILE", _certs.caFile());
    _trustDir.emplace("SSL_CERT_DIR", std::nullopt);
    WsRecogniserFixture::SetUp();
  }

  void dropStandIns() override {
    _ws.reset();
    _https.reset();
  }

  void startServices(const std::string& wsScript) override {
    startHttps();
    startWs(wsScript);
  }
  void startHttps(const std::string& script = TokenScript()) { _https.emplace(_ioc, _certs.serverTls(), script); }

  // The recogniser against the two stand-ins (the speech service on the wss
  // one unless `speechOnHttps`).
  WatsonWebSocket& makeProvider(WatsonInitParams params = {}, bool speechOnHttps = false) {
    const std::string host = speechOnHttps ? _https->hostAndPort() : "localhost:" + std::to_string(_ws->port());
    params.sWatsonUriBase = host + kInstancePath;
    params.sTokenServiceHost = _https->hostAndPort();
    _params = std::move(params);
    return adopt(std::make_unique<WatsonWebSocket>(_ioc, &_params, 0), 0);
  }

  // One chunk; an attempt it started (token included) is run to its end.
  void feedAndSettle() override {
    feed();
    _ioc.poll();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return WatsonTraits::Idle(*_provider); }));
  }

  void expectTokenRequests(size_t n) override { EXPECT_EQ(_https->requestsTo("/identity/token").size(), n); }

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

  void expectNoSecretAnywhere() override {
    // The Basic credential as it would appear.
    const std::string basic = voro_test::Base64(std::string("apikey:") + kApiKey);
    const std::vector<std::string> secrets = {kApiKey, "WKEY-7f3a", kToken1, kToken2, basic};
    std::string httpsPaths;
    if (_https) {
      for (const auto& r : _https->requests()) httpsPaths += r.path + "\n";
    }
    expectNowhere(secrets, {{wsPaths(), "in a WebSocket URL"}, {httpsPaths, "in an HTTPS URL"}});
  }

  std::optional<asr_test::ScopedEnv> _trust;
  std::optional<asr_test::ScopedEnv> _trustDir;
  std::optional<http_test::FakeHttpsServer> _https;
};

}  // namespace watson_test

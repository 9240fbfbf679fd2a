#pragma once
// What the Rev recogniser's tests share: the loopback wss stand-in of the
// streaming service behind the test authority, the hand-run clock, a
// recorded library log from which the status packets are read (no
// supervisor is connected, so each packet is logged with its contents),
// standard output and error captured, and the check that the token reached
// none of them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "PeerBehaviours.h"
#include "RevWebSocket.h"
#include "TarrowGlobals.h"
#include "WsRecogniserFixture.h"

namespace rev_test {

using asr_test::Chunk;
using asr_test::kChunkBytes;
using asr_test::RecordingLog;
using asr_test::RunUntil;

// Shows up wherever it leaks, and needs encoding in a query.
inline constexpr const char* kToken = "02REVtok/en+x=y&z";
inline constexpr const char* kTokenInQuery = "02REVtok%2Fen%2Bx%3Dy%26z";

inline std::string Connected(const std::string& id) { return R"({"type": "connected", "id": ")" + id + "\"}"; }

// A stand-in that says "connected" on every connection as soon as it opens.
inline std::string ConnectedScript() {
  return R"({"default": [{"send_text": "{\"type\": \"connected\", \"id\": \"job-x\"}"}]})";
}

using TestableRev = asr_test::Reachable<RevWebSocket>;

class RevFixture;

struct RevTraits {
  using Fixture = RevFixture;
  using Provider = TestableRev;
  using Params = RevInitParams;
  // A ready connection's moment for its last finals.
  static constexpr long kCloseGraceSeconds = RevWebSocket::kEndOfStreamGraceSeconds;
  static std::string& Secret() { return TULO_REV_ACCESS_TOKEN; }
  static constexpr const char* kSecret = kToken;
  static std::string WsScript() { return ConnectedScript(); }
  static bool Up(Provider& p) { return p.isReady(); }
  static constexpr revws_status_type kIdle = REVWS_IDLE;
  static bool Idle(Provider& p) { return p.getStatus() == kIdle; }
  static std::string LogName() { return "REVWS"; }
  static std::string BusyScript() { return R"({"default": [{"reject": 503, "body": "upstream busy, try later"}]})"; }
  static std::string BusyLine() {
    return "REVWS: the service refused the connection: HTTP 503 Service Unavailable: upstream busy, try later\n";
  }
  static constexpr bool kBoundsRefusalLog = true;
  // The service's ways of ending a session (PeerBehaviours.h).
  static std::optional<asr_test::PeerCase> Peer(asr_test::PeerBehaviour b) {
    using asr_test::CloseWith;
    using asr_test::EveryConnection;
    using asr_test::Expect;
    using asr_test::SendText;
    using B = asr_test::PeerBehaviour;
    const std::string connected = SendText(R"({"type": "connected", "id": "job-peer"})");
    switch (b) {
      case B::kCloseAtOnce:
        return asr_test::CloseAtOnceCase("REVWS");
      case B::kAudioThenUnknownError:
        // The service says its errors with close codes; this one is in no table.
        return asr_test::SessionEnd(
            EveryConnection({connected, Expect("binary"), CloseWith(4099, "a failure of a kind no table lists")}),
            "REVWS: close code: 4099 (Unknown), close reason: a failure of a kind no table lists");
      case B::kOneResultThenClose:
        return asr_test::SessionEnd(
            EveryConnection({connected, Expect("binary"),
                             SendText(R"({"type": "final", "ts": 0.0, "end_ts": 0.5, "elements": [)"
                                      R"({"type": "text", "value": "hello", "ts": 0.1, "end_ts": 0.4, "confidence": 0.9}]})"),
                             CloseWith(1011, "session ended")}),
            asr_test::Closed1011("REVWS", "session ended"));
      case B::kUnaskedEndOfTranscript:
        return std::nullopt;  // the service has no such message
      case B::kRefused401:
      case B::kRefused403:
      case B::kModelNotFound404:
        return asr_test::RefusalCase(b, "REVWS");
    }
    return std::nullopt;
  }
  // What the track builds.
  using Recogniser = RevWebSocket;
  static void SetHost(Params& params, const std::string& host) { params.sStreamingHost = host; }
  static constexpr const char* kEngineKey = "rev";
  static constexpr bool kTakesVocabulary = true;
  // 500 ms loud, then 500 ms silent: five frames.
  static constexpr int kLevelChunks = 25;
  static constexpr size_t kLevelFrames = 5;
  static std::string HelloGhost() {
    return R"({"type": "final", "ts": 0.0, "end_ts": 0.9, "elements": [
      {"type": "text", "value": "hello", "ts": 0.1, "end_ts": 0.3, "confidence": 0.9},
      {"type": "punct", "value": " "},
      {"type": "text", "value": "ghost", "ts": 0.65, "end_ts": 0.85, "confidence": 0.9}]})";
  }
  // Each connection says "connected", takes a frame, gives a result, takes
  // another frame and is closed by the service.
  static std::string ThreadsScript() {
    return R"({"default": [{"send_text": "{\"type\": \"connected\", \"id\": \"job\"}"},
                          {"expect": "binary", "count": 1},
                          {"send_text": "{\"type\": \"final\", \"elements\": [{\"value\": \"word\", \"ts\": 0.1, \"end_ts\": 0.2}]}"},
                          {"expect": "binary", "count": 1}, {"close": 4010}]})";
  }
};

class RevFixture : public asr_test::WsRecogniserFixture<RevTraits> {
 protected:
  TestableRev& makeProvider(RevInitParams params = {}) {
    params.sStreamingHost = "localhost:" + std::to_string(_ws->port());
    _params = std::move(params);
    TestableRev& provider = adopt(std::make_unique<TestableRev>(_ioc, &_params, 1), 1);
    provider.setTrustedCAFile(_certs.caFile());
    return provider;
  }

  // Sends a text frame on the stand-in's connection and runs until the
  // recogniser has read it.
  void serverSays(int conn, const std::string& text) {
    const size_t before = _provider->messagesSeen;
    ASSERT_TRUE(_ws->sendText(conn, text));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _provider->messagesSeen > before; }));
  }

  void expectNoSecretAnywhere() override {
    expectNowhere({kToken, kTokenInQuery, "02REVtok"});
  }
};

}  // namespace rev_test

#pragma once
// What the AssemblyAI recogniser's tests share: the loopback wss stand-in of
// the real-time service behind the test authority, the hand-run clock, a
// recorded library log from which the status packets are read (no
// supervisor is connected, so each packet is logged with its contents),
// standard output and error captured, and the check that the token reached
// none of them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AssemblyAIWebSocket.h"
#include "PeerBehaviours.h"
#include "ProviderCodeWords.h"
#include "TarrowGlobals.h"
#include "WsRecogniserFixture.h"

namespace aai_test {

using asr_test::Chunk;
using asr_test::kChunkBytes;
using asr_test::RecordingLog;
using asr_test::RunUntil;

// Shows up wherever it leaks.
inline constexpr const char* kToken = "aai-7d1e0f-TOKEN";

inline std::string SessionBegins(const std::string& id) {
  return R"({"type": "Begin", "id": ")" + id + R"(", "expires_at": 1765792800})";
}

// A stand-in that begins a session on every connection as soon as it opens.
inline std::string SessionScript() {
  return R"({"default": [{"send_text": "{\"type\": \"Begin\", \"id\": \"s-x\", \"expires_at\": 1765792800}"}]})";
}

using TestableAAI = asr_test::Reachable<AssemblyAIWebSocket>;

class AAIFixture;

struct AAITraits {
  using Fixture = AAIFixture;
  using Provider = TestableAAI;
  using Params = AssemblyAIInitParams;
  // An open connection's moment for its last turns.
  static constexpr long kCloseGraceSeconds = AssemblyAIWebSocket::kTerminateGraceSeconds;
  static std::string& Secret() { return TULO_ASSEMBLYAI_ACCESS_TOKEN; }
  static constexpr const char* kSecret = kToken;
  static std::string WsScript() { return SessionScript(); }
  // Open is enough: the recogniser is ready while its connection is open.
  static bool Up(Provider& p) { return p.isActive(); }
  static constexpr aaiws_status_type kIdle = AAIWS_IDLE;
  static bool Idle(Provider& p) { return p.getStatus() == kIdle; }
  static std::string LogName() { return AAI_OBF; }
  static std::string BusyScript() { return R"({"default": [{"reject": 503, "body": "{\"error\": \"overloaded\"}"}]})"; }
  static std::string BusyLine() {
    return AAI_OBF + ": the service refused the connection: HTTP 503 Service Unavailable: {\"error\": \"overloaded\"}\n";
  }
  static constexpr bool kBoundsRefusalLog = false;
  // The service's ways of ending a session (PeerBehaviours.h).
  static std::optional<asr_test::PeerCase> Peer(asr_test::PeerBehaviour b) {
    using asr_test::CloseWith;
    using asr_test::EveryConnection;
    using asr_test::Expect;
    using asr_test::SendText;
    using B = asr_test::PeerBehaviour;
    const std::string begin = SendText(SessionBegins("s-peer"));
    switch (b) {
      case B::kCloseAtOnce:
        return asr_test::CloseAtOnceCase(AAI_OBF);
      case B::kAudioThenUnknownError:
        return asr_test::SessionEnd(
            EveryConnection({begin, Expect("binary"),
                             SendText(R"({"type": "Error", "error": "A failure of a kind no table lists"})"),
                             CloseWith(1011)}),
            "A failure of a kind no table lists");
      case B::kOneResultThenClose:
        return asr_test::SessionEnd(
            EveryConnection({begin, Expect("binary"),
                             SendText(R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true,)"
                                      R"( "words": [{"text": "Hello.", "start": 100, "end": 400, "confidence": 0.9}]})"),
                             CloseWith(1011, "session ended")}),
            asr_test::Closed1011(AAI_OBF, "session ended"));
      case B::kUnaskedEndOfTranscript:
        return asr_test::SessionEnd(
            EveryConnection({begin, Expect("binary"),
                             SendText(R"({"type": "Termination", "audio_duration_seconds": 1, "session_duration_seconds": 1})"),
                             CloseWith(1000)}),
            AAI_OBF + ": the service ended the session");
      case B::kRefused401:
      case B::kRefused403:
      case B::kModelNotFound404:
        return asr_test::RefusalCase(b, AAI_OBF);
    }
    return std::nullopt;
  }
  // What the track builds.
  using Recogniser = AssemblyAIWebSocket;
  static void SetHost(Params& params, const std::string& host) { params.sRealtimeHost = host; }
  static constexpr const char* kEngineKey = "assemblyai";
  static constexpr bool kTakesVocabulary = false;
  // 440 ms loud, then 440 ms silent: four messages.
  static constexpr int kLevelChunks = 22;
  static constexpr size_t kLevelFrames = 4;
  static std::string HelloGhost() {
    return R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [
      {"text": "hello", "start": 100, "end": 300, "confidence": 0.9},
      {"text": "ghost", "start": 600, "end": 800, "confidence": 0.9}]})";
  }
  // Each connection begins a session, takes a message, gives a result,
  // takes another message and is closed by the service.
  static std::string ThreadsScript() {
    return R"({"default": [{"send_text": "{\"type\": \"Begin\", \"id\": \"s\"}"},
                          {"expect": "binary", "count": 1},
                          {"send_text": "{\"type\": \"Turn\", \"turn_order\": 0, \"end_of_turn\": true, \"turn_is_formatted\": true, \"words\": [{\"text\": \"word\", \"start\": 100, \"end\": 200}]}"},
                          {"expect": "binary", "count": 1}, {"close": 1000}]})";
  }
};

class AAIFixture : public asr_test::WsRecogniserFixture<AAITraits> {
 protected:
  TestableAAI& makeProvider() {
    _params.sRealtimeHost = "localhost:" + std::to_string(_ws->port());
    TestableAAI& provider = adopt(std::make_unique<TestableAAI>(_ioc, &_params, 1), 1);
    provider.setTrustedCAFile(_certs.caFile());
    provider.set_new_connection_handler([this] { ++_nNewConnections; });
    return provider;
  }

  // Sends a text frame on the stand-in's connection and runs until the
  // recogniser has read it.
  void serverSays(int conn, const std::string& text) {
    // Waits for this message itself: the connection's greeting may still be
    // on its way when the test speaks.
    const size_t before = _provider->timesSeen(text);
    ASSERT_TRUE(_ws->sendText(conn, text));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _provider->timesSeen(text) > before; }));
  }

  void expectNoSecretAnywhere() override { expectNowhere({kToken, "7d1e0f"}, {{wsPaths(), "in a URL"}}); }

  int _nNewConnections = 0;
};

}  // namespace aai_test

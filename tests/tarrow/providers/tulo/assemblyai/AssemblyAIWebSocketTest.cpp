// The AssemblyAI recogniser against a loopback wss stand-in of the
// streaming service (its v3 protocol): the key as the raw Authorization
// header, raw PCM in binary frames every 11th chunk, turns, failed attempts
// spaced by the connection policy, a start not answered, refused keys, a close by the service, a
// failed write, and Terminate at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AssemblyAITestSupport.h"
#include "ProviderCodeWords.h"
#include "VendorRecording.h"
#include "WsRecogniserCloseTests.h"
#include "WsRecogniserPeerTests.h"
#include "WsRecogniserPolicyTests.h"

namespace {

using aai_test::Chunk;
using aai_test::RunUntil;
using aai_test::TestableAAI;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

class AssemblyAIWebSocketTest : public aai_test::AAIFixture {};

TEST_F(AssemblyAIWebSocketTest, SendsTheKeyAndRawAudioEveryEleventhChunk) {
  startWs();
  TestableAAI& provider = makeProvider();
  EXPECT_EQ(provider.providerType, "assemblyai");
  EXPECT_EQ(_log.count(AAI_OBF + ": Constructed " + AAI_OBF + "\n"), 1u);
  EXPECT_EQ(provider.startConnection(), 0) << "the connection opens with the first audio";
  EXPECT_FALSE(provider.isReady());

  ASSERT_TRUE(bringUp(1));  // chunk 0 starts the connection and is dropped
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.messagesSeen == 1; }));  // Begin
  EXPECT_EQ(_ws->count("connect"), 1u);
  EXPECT_EQ(requestPath(1),
            "/v3/ws?sample_rate=16000&encoding=pcm_s16le&format_turns=true&speech_model=universal-streaming-english");
  EXPECT_EQ(_ws->header(1, "Authorization"), aai_test::kToken) << "the token as it is, no scheme word";
  EXPECT_TRUE(provider.isReady()) << "ready while open, so that the player meters the audio";
  EXPECT_EQ(_nNewConnections, 1);
  EXPECT_EQ(sent("AsrStatus"), std::vector<std::string>{"Connected"});
  EXPECT_EQ(sent("sessionID"), std::vector<std::string>{"s-x"});
  EXPECT_EQ(_log.count(AAI_OBF + ": _endpoint.get_connection: wss://localhost:" + std::to_string(_ws->port()) +
                       "/v3/ws?sample_rate=16000&encoding=pcm_s16le&format_turns=true"
                       "&speech_model=universal-streaming-english\n"),
            1u);
  EXPECT_EQ(_log.count(AAI_OBF + ": on_open\n"), 1u);

  feed();  // chunk 1 starts the time base
  const auto start = _clock.now();
  EXPECT_EQ(provider.audioStart(), start);
  feed(9);  // chunks 2..10: ten wait
  EXPECT_EQ(provider.bufferedChunks(), 10u);
  feed();  // chunk 11 sends them all
  EXPECT_EQ(provider.bufferedChunks(), 0u);
  EXPECT_EQ(provider.getAudioClock(), start + milliseconds(200));
  feed(11);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 2; }));
  const auto frames = _ws->binaryFrames(1);
  EXPECT_EQ(frames[0], Chunks(1, 12));
  EXPECT_EQ(frames[1], Chunks(12, 23));
  EXPECT_EQ(_ws->count("text", 1), 0u) << "no audio in JSON";
}

TEST_F(AssemblyAIWebSocketTest, DeliversTranscriptsOnTheConnectionsTimeline) {
  startWs();
  TestableAAI& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(11);
  const auto start = provider.audioStart();
  serverSays(1, R"({"type": "Turn", "turn_order": 0, "end_of_turn": false, "turn_is_formatted": false, "words": [
      {"text": "one", "start": 100, "end": 200}, {"text": "two", "start": 300, "end": 400},
      {"text": "three", "start": 500, "end": 600}]})");
  EXPECT_TRUE(_results.empty()) << "three words are all held back";
  serverSays(1, "{not json");
  EXPECT_EQ(_log.count(AAI_OBF + ": Unable to parse message!\n"), 1u) << _log.all();
  serverSays(1, R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [
      {"text": "one", "start": 1200, "end": 1500, "confidence": 0.8}, {"text": "two", "start": 1600, "end": 1900}]})");
  ASSERT_EQ(_results.size(), 1u);
  const auto& words = _results[0].aResultWords.getWordsConst();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0]->getStart(), start + milliseconds(1200));
  EXPECT_EQ(words[0]->getEnd(), start + milliseconds(1500));
  EXPECT_TRUE(words[1]->isEndOfSentence());
  size_t firstResult = 0;
  for (const auto& p : packets()) firstResult += p["timestamps"].isMember("first_asr_result") ? 1 : 0;
  EXPECT_EQ(firstResult, 1u);
}

TEST_F(AssemblyAIWebSocketTest, AFailedAttemptIsReportedAndRetriedOnceTheSpacingAllows) {
  startWs(R"({"connections": [[{"reject": 503, "body": "busy"}], [{"reject": 503, "body": "busy"}]],
              "default": [{"send_text": "{\"type\": \"Begin\", \"id\": \"s-3\"}"}]})");
  TestableAAI& provider = makeProvider();
  feed();
  const auto firstAt = _clock.now();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("rejected") == 1 && provider.getStatus() == AAIWS_IDLE; }));
  EXPECT_EQ(sent("AsrStatus"), std::vector<std::string>{"Failed"});
  EXPECT_EQ(_log.count(AAI_OBF + ": Web socket connection has failed: "), 1u);
  EXPECT_EQ(_log.count(AAI_OBF + ": the service refused the connection: HTTP 503 Service Unavailable: busy\n"), 1u);
  EXPECT_FALSE(provider.isActive());
  EXPECT_EQ(provider.nextAttemptNotBefore(), firstAt + seconds(1));

  // Chunks before the second is up start nothing.
  while (_clock.now() + milliseconds(20) < firstAt + seconds(1)) feed();
  _ioc.poll();
  EXPECT_EQ(_ws->count("connect"), 1u);
  feed();  // the second attempt, refused too: twice the wait
  const auto secondAt = _clock.now();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("rejected") == 2 && provider.getStatus() == AAIWS_IDLE; }));
  EXPECT_EQ(provider.nextAttemptNotBefore(), secondAt + seconds(2));

  ASSERT_TRUE(bringUp(3));
  EXPECT_EQ(sent("AsrStatus"), (std::vector<std::string>{"Failed", "Failed", "Connected"}));
  EXPECT_EQ(_nNewConnections, 3);
  EXPECT_TRUE(_errors.empty()) << "a failed attempt is no fatal error";
}

TEST_F(AssemblyAIWebSocketTest, AClosedConnectionIsMadeAgainAndTheFrameGoesOutOnIt) {
  startWs();
  TestableAAI& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed();  // chunk 1
  const auto firstByte = provider.getAudioClock();
  feed(4);  // chunks 2..5 wait
  markStatuses();
  ASSERT_TRUE(_ws->close(1, 1011, "restart"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == AAIWS_IDLE; }));
  EXPECT_EQ(statusesSinceMark(), std::vector<std::string>{"Closed"});
  EXPECT_EQ(_log.count(AAI_OBF + ": close code: 1011 ("), 1u);
  EXPECT_EQ(provider.bufferedChunks(), 5u);

  ASSERT_TRUE(bringUp(2));  // chunk 6 is dropped
  feed(6);                  // chunks 7..12 make eleven
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 2) == 1; }));
  EXPECT_EQ(_ws->binaryFrames(2)[0], Chunks(1, 6) + Chunks(7, 13));
  EXPECT_EQ(_nNewConnections, 2);

  // The service counts this connection's times from the first byte it was
  // sent: chunk 1.
  serverSays(2, R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [{"text": "kept", "start": 0, "end": 100}]})");
  ASSERT_EQ(_results.size(), 1u);
  EXPECT_EQ(_results[0].aResultWords.getWordsConst()[0]->getStart(), firstByte);
}

TEST_F(AssemblyAIWebSocketTest, AStartNotAnsweredInTenSecondsIsResetSaidAndReplaced) {
  // The first connection opens and never begins a session.
  startWs(R"({"connections": [[]], "default": [{"send_text": "{\"type\": \"Begin\", \"id\": \"s-2\"}"}]})");
  TestableAAI& provider = makeProvider();
  feed();
  const auto attempt = _clock.now();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == AAIWS_CONNECTED; }));
  markStatuses();
  const std::string chunk = Chunk(99);

  // Exactly 10 s on: still waiting.
  _clock.advance(attempt + seconds(10) - _clock.now());
  provider.sendAudio(chunk.data(), chunk.size());
  EXPECT_EQ(provider.getStatus(), AAIWS_CONNECTED);
  EXPECT_EQ(_log.count(AAI_OBF + ": the start was not answered in 10 s; resetting the connection\n"), 0u);

  // A moment more: closed and said, once; a later chunk starts another.
  _clock.advanceMillis(1);
  provider.sendAudio(chunk.data(), chunk.size());
  EXPECT_EQ(provider.getStatus(), AAIWS_IDLE);
  EXPECT_EQ(_log.count(AAI_OBF + ": the start was not answered in 10 s; resetting the connection\n"), 1u);
  EXPECT_EQ(statusesSinceMark(), (std::vector<std::string>{"Start not answered, resetting", "Closed"}));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", 1) == 1; }));
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1001);

  ASSERT_TRUE(bringUp(2));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.messagesSeen == 1; }));  // Begin
  EXPECT_EQ(sent("sessionID"), std::vector<std::string>{"s-2"});
  EXPECT_EQ(_log.count(AAI_OBF + ": the start was not answered in 10 s; resetting the connection\n"), 1u);
  EXPECT_EQ(_nNewConnections, 2);
}

TEST_F(AssemblyAIWebSocketTest, AFailedWriteIsReportedAndKeepsTheFrame) {
  startWs(R"({"connections": [[{"send_text": "{\"type\": \"Begin\", \"id\": \"s-1\"}"},
                               {"expect": "binary", "count": 1}, {"close": 1000}]],
              "default": [{"send_text": "{\"type\": \"Begin\", \"id\": \"s-2\"}"}]})");
  TestableAAI& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(11);  // chunks 1..11: the first message
  feed(10);  // chunks 12..21 wait
  ASSERT_TRUE(RunUntil(_ioc, [&] {
    const auto state = provider.connectionState();
    return state && *state != websocketpp::session::state::open;
  }));
  markStatuses();
  feed();  // chunk 22 cannot be written
  EXPECT_EQ(provider.getStatus(), AAIWS_FAILED);
  EXPECT_FALSE(provider.isActive());
  EXPECT_EQ(provider.bufferedChunks(), 11u);
  EXPECT_EQ(statusesSinceMark(), (std::vector<std::string>{"Closed", "Write Failed", "Closed"}));
  for (const auto& p : packets()) {
    if (p["AsrStatus"] != "Write Failed") continue;
    EXPECT_EQ(p["ErrorReason"].asString(), "Write Failed");
    EXPECT_EQ(p["Track"].asString(), "Write Failed");
  }
  EXPECT_EQ(_log.count(AAI_OBF + ": write error: "), 2u);
  feed();
  EXPECT_EQ(provider.bufferedChunks(), 11u) << "a failed recogniser takes no audio";

  // The connection's close event ends the failure; the next chunk connects.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == AAIWS_IDLE; }));
  ASSERT_TRUE(bringUp(2));  // chunk 24 dropped
  feed();                   // chunk 25 joins the eleven kept
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 2) == 1; }));
  EXPECT_EQ(_ws->binaryFrames(2)[0], Chunks(12, 23) + Chunk(25));
}

TEST_F(AssemblyAIWebSocketTest, WithoutAHostTheRecogniserFails) {
  _provider = std::make_unique<TestableAAI>(_ioc, &_params, 1);
  EXPECT_EQ(_log.count(AAI_OBF + ": no real-time service host is set; cannot connect\n"), 1u);
  feed();
  _ioc.poll();
  EXPECT_EQ(_provider->getStatus(), AAIWS_FAILED);
  EXPECT_EQ(_log.count(AAI_OBF + ": connection initialization error: "), 1u);
  for (const auto& p : packets()) {
    EXPECT_EQ(p["AsrStatus"].asString(), "Init Failed");
    EXPECT_EQ(p["ErrorReason"].asString(), "Init Failed");
    EXPECT_EQ(p["Track"].asString(), "Init Failed");
  }
  feed();
  _ioc.poll();
  EXPECT_EQ(_log.count(AAI_OBF + ": connection initialization error: "), 1u) << "not tried again";
}

}  // namespace

namespace {

class AssemblyAIConnectionPolicyTest : public aai_test::AAIFixture {};

TEST_F(AssemblyAIConnectionPolicyTest, ARefusedKeyEndsTheJobOnTheThirdAttempt) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case kCases[] = {
      {"handshake 401", R"({"default": [{"reject": 401, "body": "{\"error\": \"Invalid API key\"}"}]})"},
      {"the service's Error, then 1008",
       R"({"default": [{"send_text": "{\"type\": \"Error\", \"error_code\": 1008, \"error\": \"Unauthorized Connection: Invalid API key\"}"},
                       {"close": 1008, "reason": "Unauthorized Connection: Invalid API key"}]})"},
      {"the earlier protocol's 4001", R"({"default": [{"close": 4001, "reason": "Not Authorized"}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(aMinuteAgainst([&] {
      startWs(c.script);
      makeProvider();
    }));
    ASSERT_NO_FATAL_FAILURE(expectRefusedAfter(3));
  }
  EXPECT_EQ(_log.count(AAI_OBF + ": the service refused the session: error 1008: "
                                 "Unauthorized Connection: Invalid API key\n"),
            3u)
      << "the service's error text is logged";
  // The concurrency limit is waited out, not taken for a refused key.
  EXPECT_FALSE(AssemblyAIWebSocket::refusesCredentials(1008, "Unauthorized Connection: Too many concurrent sessions"));
  EXPECT_FALSE(AssemblyAIWebSocket::refusesCredentials(3005, "Session Cancelled: An error occurred"));
}

TEST_F(AssemblyAIWebSocketTest, CloseSendsTerminateAndTakesTheLastTurn) {
  startWs();
  TestableAAI& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(11);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 1) == 1; }));
  EXPECT_EQ(_ws->textFrames(1)[0], R"({"type": "Terminate"})");
  serverSays(1, R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true,
                    "words": [{"text": "Last.", "start": 0, "end": 100}]})");
  ASSERT_EQ(_results.size(), 1u);
  serverSays(1, R"({"type": "Termination", "audio_duration_seconds": 1, "session_duration_seconds": 1})");
  ASSERT_TRUE(_ws->close(1, 1000, ""));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == AAIWS_IDLE; }));
  EXPECT_EQ(_log.count(AAI_OBF + ": the service ended the session\n"), 1u);

  // A service that does not close is closed after a moment.
  expectClosedAfterTheGrace(2);
}

// What the vendor's own SDK sent to a loopback peer, recorded by
// tests/fixtures/vendor-sdk/assemblyai/record.js: our request and frames
// have the same shape.
using asr_test::ParseJson;

std::set<std::string> QueryOf(const std::string& path) {
  std::set<std::string> out;
  const auto q = path.find('?');
  if (q == std::string::npos) return out;
  std::istringstream in(path.substr(q + 1));
  for (std::string item; std::getline(in, item, '&');) out.insert(item);
  return out;
}

TEST_F(AssemblyAIWebSocketTest, SpeaksAsTheVendorsSdkDoes) {
  const Json::Value sdk = asr_test::ReadRecording(VORO_AAI_SDK_RECORDING);
  ASSERT_TRUE(sdk.isObject()) << VORO_AAI_SDK_RECORDING;
  const std::string sdkPath = sdk["request"]["path"].asString();
  ASSERT_FALSE(sdkPath.empty());

  startWs();
  TestableAAI& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(11);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 1) == 1; }));

  EXPECT_EQ(requestPath(1).substr(0, requestPath(1).find('?')), sdkPath.substr(0, sdkPath.find('?')));
  EXPECT_EQ(QueryOf(requestPath(1)), QueryOf(sdkPath));
  EXPECT_EQ(sdk["request"]["authorization"].asString(), "test-key") << "the SDK's key as it is";
  EXPECT_EQ(_ws->header(1, "Authorization"), aai_test::kToken) << "ours as it is too";
  const Json::Value& frames = sdk["frames"];
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(_ws->binaryFrames(1)[0].size(), frames[0]["binary"].asUInt()) << "220 ms of PCM in one binary frame";
  EXPECT_EQ(ParseJson(_ws->textFrames(1)[0]), ParseJson(frames[frames.size() - 1]["text"].asString()))
      << "the same Terminate";
}

// The multilingual model asks the service for each turn's language, as the
// vendor's SDK asks with languageDetection.
TEST_F(AssemblyAIWebSocketTest, TheMultilingualModelIsAskedForAsTheVendorsSdkAsks) {
  const Json::Value sdk = asr_test::ReadRecording(VORO_AAI_SDK_RECORDING);
  const std::string sdkPath = sdk["multilingualRequest"]["path"].asString();
  ASSERT_FALSE(sdkPath.empty()) << VORO_AAI_SDK_RECORDING;

  startWs();
  _params.sSpeechModel = "universal-streaming-multilingual";
  _params.bLanguageDetection = true;
  (void)makeProvider();
  ASSERT_TRUE(bringUp(1));
  EXPECT_EQ(QueryOf(requestPath(1)), QueryOf(sdkPath));
}

}  // namespace

namespace asr_test {
INSTANTIATE_TYPED_TEST_SUITE_P(AssemblyAI, WsCloseTest, aai_test::AAITraits);
INSTANTIATE_TYPED_TEST_SUITE_P(AssemblyAI, WsConnectionPolicyTest, aai_test::AAITraits);
INSTANTIATE_TYPED_TEST_SUITE_P(AssemblyAI, WsPeerBehaviourTest, aai_test::AAITraits);
}  // namespace asr_test

// The Watson recogniser against loopback stand-ins of its token service
// (HTTPS) and speech service (wss): the token and its renewal, the start
// message, frames, readiness, reconnection, the lag limit, service errors,
// the teardown of a connection that never becomes ready, and a hung token
// service.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HttpsUrl.h"
#include "VendorRecording.h"
#include "WatsonTestSupport.h"
#include "WsRecogniserPeerTests.h"
#include "WsRecogniserPolicyTests.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using watson_test::Chunk;
using watson_test::kApiKey;
using watson_test::kListening;
using watson_test::kToken1;
using watson_test::kToken2;
using watson_test::RunUntil;
using watson_test::TokenAnswer;
using watson_test::TokenScript;

const char kStartMessage[] =
    "{\n"
    "\t\"action\": \"start\",\n"
    "\t\"content-type\": \"audio/l16;rate=16000;channels=1\",\n"
    "\t\"interim_results\": true,\n"
    "\t\"timestamps\": true,\n"
    "\t\"word_confidence\": true,\n"
    "\t\"smart_formatting\": true,\n"
    "\t\"profanity_filter\": true,\n"
    "\t\"inactivity_timeout\": -1,\n"
    "\t\"low_latency\": true\n"
    "}";

std::string Result(const std::string& word, double start, double end, bool final = true) {
  return R"({"results": [{"final": )" + std::string(final ? "true" : "false") +
         R"(, "alternatives": [{"confidence": 0.9, "timestamps": [[")" + word + "\", " + std::to_string(start) + ", " +
         std::to_string(end) + "]]}]}]}";
}

class WatsonWebSocketTest : public watson_test::WatsonFixture {};

TEST_F(WatsonWebSocketTest, StartsWithATokenAndStreamsFramesOnceListening) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  EXPECT_EQ(provider.providerType, "watson");
  EXPECT_EQ(provider.startConnection(), 0) << "the first connection opens with the first audio";
  EXPECT_FALSE(provider.isReady());
  ASSERT_TRUE(bringUp(1));

  // The token request.
  ASSERT_TRUE(reported(1));
  const auto& token = _https->requests()[0];
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.path, "/identity/token");
  EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(token.header("Accept"), "application/json");
  EXPECT_EQ(token.body, "grant_type=urn%3Aibm%3Aparams%3Aoauth%3Agrant-type%3Aapikey&apikey=" +
                            percentEncode(kApiKey));

  // The connection: the token in its header, not in its URL.
  EXPECT_EQ(_ws->eventsOf("connect")[0]["path"].asString(), "/instances/inst-1/v1/recognize?model=en-US_Multimedia");
  EXPECT_EQ(_ws->header(1, "Authorization"), std::string("Bearer ") + kToken1);
  ASSERT_EQ(_ws->textFrames(1).size(), 1u);
  EXPECT_EQ(_ws->textFrames(1)[0], kStartMessage);
  EXPECT_EQ(sent("AsrStatus"), (std::vector<std::string>{"Connecting...", "Connected", "Active"}));
  for (const auto& p : packets()) {
    if (p["AsrStatus"] == "Connected") {
      EXPECT_TRUE(p["timestamps"].isMember("connected_asr_engine"));
    }
  }

  // The first chunk on the ready connection starts the time base; each
  // further one moves the clock on by its length.
  feed();
  const auto start = provider.getAudioClock();
  EXPECT_EQ(start, _clock.now());
  feed(20);
  EXPECT_EQ(provider.getAudioClock(), start + milliseconds(400));
  // 21 chunks: one frame of the first 11.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  feed();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 2; }));
  const auto frames = _ws->binaryFrames(1);
  ASSERT_EQ(frames.size(), 2u);
  for (int f = 0; f < 2; ++f) {
    std::string expected;
    for (int i = 0; i < 11; ++i) expected += Chunk(1 + 11 * f + i);  // after the chunk that found it unready
    EXPECT_EQ(frames[static_cast<size_t>(f)].size(), 7040u);
    EXPECT_EQ(frames[static_cast<size_t>(f)], expected) << "frame " << f;
  }
}

TEST_F(WatsonWebSocketTest, OptionsGoIntoTheUrlAndTheStartMessage) {
  startHttps();
  startWs();
  WatsonInitParams params;
  params.bProfanityFilter = false;
  params.sBaseModel = "es-ES_NarrowbandModel";
  params.sAcousticModel = "ac-9";
  params.sCustomModel = "cm/1";
  params.dCustomModelWeight = 0.25;
  makeProvider(params);
  ASSERT_TRUE(bringUp(1));
  // The weight goes in the start message, as the service's own client sends
  // it; the URL names the models only.
  EXPECT_EQ(_ws->eventsOf("connect")[0]["path"].asString(),
            "/instances/inst-1/v1/recognize?model=es-ES_NarrowbandModel&language_customization_id=cm%2F1"
            "&acoustic_customization_id=ac-9");
  ASSERT_EQ(_ws->textFrames(1).size(), 1u);
  Json::Value start;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const std::string text = _ws->textFrames(1)[0];
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &start, &errors)) << errors;
  EXPECT_FALSE(start["profanity_filter"].asBool());
  EXPECT_EQ(start["action"].asString(), "start");
  EXPECT_EQ(start["customization_weight"].asDouble(), 0.25);
  EXPECT_FALSE(start.isMember("low_latency")) << "a previous-generation model";
  EXPECT_EQ(sent("UsingModel"), std::vector<std::string>{"Using Topic Model"});
  EXPECT_EQ(sent("ModelID"), std::vector<std::string>{"cm/1"});
  EXPECT_EQ(_log.count("INFO: opted out of profanity filtering\n"), 1u);
}

TEST_F(WatsonWebSocketTest, EachKindOfModelGetsTheStartItNeeds) {
  struct Case {
    const char* model;
    bool lowLatency;  // next-generation models give interim results with it
  };
  const Case kCases[] = {{"en-US_Multimedia", true}, {"en-GB_Telephony", true}, {"en-US", false},
                         {"en-US_BroadbandModel", false}};
  startHttps();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    closeProvider();
    _ws.reset();
    startWs();
    WatsonInitParams params;
    params.sBaseModel = c.model;
    makeProvider(params);
    ASSERT_TRUE(bringUp(1));
    EXPECT_EQ(_ws->eventsOf("connect")[0]["path"].asString(),
              std::string("/instances/inst-1/v1/recognize?model=") + c.model);
    Json::Value start;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string text = _ws->textFrames(1).at(0);
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &start, &errors)) << errors;
    EXPECT_TRUE(start["interim_results"].asBool());
    EXPECT_EQ(start.isMember("low_latency"), c.lowLatency);
    EXPECT_FALSE(start.isMember("customization_weight")) << "no custom model";
  }
}

TEST_F(WatsonWebSocketTest, CloseSendsStopAndTakesTheLastFinalsBeforeClosing) {
  startHttps();
  // The second connection's service never answers the stop.
  startWs();
  WatsonWebSocket& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(11);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 1) == 2; }));
  EXPECT_EQ(_ws->textFrames(1)[1], R"({"action": "stop"})");
  EXPECT_EQ(_ws->count("closed", 1), 0u) << "open for its last results";
  // The service's last final, then its "listening": delivered, then closed.
  ASSERT_TRUE(_ws->sendText(1, Result("last", 0.1, 0.3)));
  ASSERT_TRUE(_ws->sendText(1, kListening));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", 1) == 1; }));
  ASSERT_EQ(_results.size(), 1u);
  EXPECT_EQ(_results[0].aResultWords.getWordsConst()[0]->getWord(), "last");
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1001);
  EXPECT_EQ(provider.connectionCount(), 0u);

  // A service that never answers the stop is closed after a moment.
  ASSERT_TRUE(bringUp(2));
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 2) == 2; }));
  _clock.advance(seconds(WatsonWebSocket::kStopGraceSeconds) - milliseconds(1));
  _ioc.poll();
  EXPECT_EQ(provider.connectionCount(), 1u);
  _clock.advanceMillis(1);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", 2) == 1; }));
  EXPECT_EQ(provider.connectionCount(), 0u);
}

TEST_F(WatsonWebSocketTest, TokenIsReusedForFiftyFiveMinutesAndRenewedAfter) {
  startHttps();
  startWs();
  makeProvider();
  ASSERT_TRUE(bringUp(1));
  ASSERT_TRUE(reported(1));

  // The next chunk (20 ms on) comes 55 minutes to the microsecond after the
  // token did.
  _clock.advance(minutes(55) - milliseconds(20));
  ASSERT_TRUE(_ws->close(1, 1000, "bye"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _provider->connectionCount() == 0; }));
  ASSERT_TRUE(bringUp(2));
  EXPECT_EQ(_https->requestsTo("/identity/token").size(), 1u) << "a 55-minute-old token is used";
  EXPECT_EQ(_ws->header(2, "Authorization"), std::string("Bearer ") + kToken1);
  EXPECT_EQ(_ws->textFrames(2).size(), 1u) << "every connection gets the start message";

  _clock.advance(seconds(1) - milliseconds(20));
  ASSERT_TRUE(_ws->close(2, 1000, "bye"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _provider->connectionCount() == 0; }));
  ASSERT_TRUE(bringUp(3));
  EXPECT_TRUE(reported(2)) << "one a second older is renewed";
  EXPECT_EQ(_ws->header(3, "Authorization"), std::string("Bearer ") + kToken2);
  EXPECT_EQ(_log.count("WWS: info: renewing connection token\n"), 2u);
}

TEST_F(WatsonWebSocketTest, ReconnectsAfterTheServerClosesWithANewTimeBase) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(3);
  const auto firstStart = provider.getAudioClock() - milliseconds(40);
  markStatuses();
  ASSERT_TRUE(_ws->close(1, 1011, "server going"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.connectionCount() == 0; }));
  EXPECT_EQ(statusesSinceMark(), std::vector<std::string>{"Closed"});
  EXPECT_EQ(_log.count("WWS: close code: 1011 ("), 1u);
  EXPECT_EQ(_log.count("close reason: server going"), 1u);

  _clock.advanceMillis(500);
  ASSERT_TRUE(bringUp(2));
  EXPECT_EQ(statusesSinceMark(), (std::vector<std::string>{"Closed", "Connecting...", "Connected", "Active"}));
  feed();
  EXPECT_EQ(provider.getAudioClock(), _clock.now());
  EXPECT_GT(provider.getAudioClock(), firstStart);
}

TEST_F(WatsonWebSocketTest, ListeningForAReadyConnectionClosesIt) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  markStatuses();
  ASSERT_TRUE(_ws->sendText(1, kListening));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", 1) == 1; }));
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1001);
  EXPECT_EQ(provider.connectionCount(), 0u);
  EXPECT_EQ(statusesSinceMark(), std::vector<std::string>{"Closed"});
}

TEST_F(WatsonWebSocketTest, LagAtTheLimitKeepsTheConnectionAndOneMillisecondMoreReplacesIt) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed();
  const auto audioStart = provider.getAudioClock();

  // The word ends 910 ms into the audio; now is 15000 ms after that.
  _clock.advance(audioStart + milliseconds(910 + 15000) - _clock.now());
  ASSERT_TRUE(_ws->sendText(1, Result("hello", 0.5, 0.91)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _results.size() == 1; }));
  EXPECT_EQ(provider.connectionCount(), 1u);
  EXPECT_TRUE(provider.isReady());

  markStatuses();
  _clock.advanceMillis(1);
  ASSERT_TRUE(_ws->sendText(1, Result("again", 0.5, 0.91)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _results.size() == 2; }));
  EXPECT_EQ(_results[1].aResultWords.firstWord()->getWord(), "again") << "the lagging result is still delivered";
  EXPECT_EQ(_results[1].ptLatestResultTime, audioStart + milliseconds(910));
  EXPECT_EQ(provider.connectionCount(), 0u);
  EXPECT_EQ(statusesSinceMark(), (std::vector<std::string>{"Lag detected, refreshing context", "Closed"}));
  EXPECT_EQ(_log.count("WWS: Warning, lag at 15.001000 secs, resetting context\n"), 1u);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", 1) == 1; }));
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1001);

  // The next chunk reconnects, with a new time base.
  _clock.advanceMillis(100);
  ASSERT_TRUE(bringUp(2));
  feed();
  EXPECT_EQ(provider.getAudioClock(), _clock.now());
}

TEST_F(WatsonWebSocketTest, ServiceErrorsOfTheCurrentConnection) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  struct Case {
    const char* name;
    std::string error;
    std::string asrStatus;
    std::string errorReason;  // also the Track; empty for none
    bool invalidParams;
  };
  const Case kCases[] = {
      {"bad custom model id", "Malformed GUID: 'x'", "Invalid custom model setting", "", true},
      {"model pair", "Custom model does not match the base model required", "Invalid language/model pair",
       "Invalid language/model pair", true},
      {"unsupported feature", "speaker_labels is not a supported feature for model x",
       "Unsupported features for the language you requested", "Unsupported features for language", true},
      {"anything else", "Session timed out.", "WWS 135: Session timed out.", "Unspecificed provider reason - WWS",
       false},
  };
  int conn = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    _clock.advanceMillis(100);
    ASSERT_TRUE(bringUp(++conn));
    const size_t packetsBefore = packets().size();
    _errors.clear();
    ASSERT_TRUE(_ws->sendText(conn, R"({"error": ")" + c.error + R"(", "results": [{"final": true}]})"));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", conn) == 1; }));
    EXPECT_EQ(_ws->eventsOf("closed", conn)[0]["code"].asInt(), 1001) << "the connection is closed, not dropped";
    EXPECT_EQ(provider.connectionCount(), 0u);
    const auto all = packets();
    ASSERT_EQ(all.size(), packetsBefore + 1);
    const Json::Value& p = all.back();
    EXPECT_EQ(p["AsrStatus"].asString(), c.asrStatus);
    EXPECT_EQ(p.isMember("ErrorReason"), !c.errorReason.empty());
    if (!c.errorReason.empty()) {
      EXPECT_EQ(p["ErrorReason"].asString(), c.errorReason);
      EXPECT_EQ(p["Track"].asString(), c.errorReason);
    }
    EXPECT_EQ(_errors, c.invalidParams ? std::vector<asr_error_code>{ERROR_INVALID_PARAMS} : std::vector<asr_error_code>{});
    EXPECT_TRUE(_results.empty());
  }
}

TEST_F(WatsonWebSocketTest, AStartNotAnsweredInTenSecondsIsResetSaidAndReplaced) {
  startHttps();
  // The first connection takes the start and never says "listening".
  startWs(R"({"connections": [[{"expect": "text"}]],
              "default": [{"expect": "text"}, {"send_text": "{\"state\": \"listening\"}"}]})");
  WatsonWebSocket& provider = makeProvider();
  feed();  // starts the attempt; audio found it unready now
  const auto attempt = _clock.now();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 1) == 1; }));
  EXPECT_FALSE(provider.isReady());
  markStatuses();

  _clock.advance(attempt + seconds(10) - _clock.now());
  const std::string chunk = Chunk(99);
  provider.sendAudio(chunk.data(), chunk.size());
  EXPECT_EQ(provider.connectionCount(), 1u) << "10 s is not yet too long";
  _clock.advanceMillis(1);
  provider.sendAudio(chunk.data(), chunk.size());
  EXPECT_EQ(provider.connectionCount(), 0u);
  EXPECT_EQ(_log.count("WWS: the start was not answered in 10 s; resetting the connection\n"), 1u);
  EXPECT_EQ(statusesSinceMark(), (std::vector<std::string>{"Start not answered, resetting", "Closed"}));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", 1) == 1; }));
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1001);
  EXPECT_TRUE(_ws->binaryFrames(1).empty()) << "audio offered meanwhile is dropped";

  // Said once; the next chunk starts another connection, which answers.
  ASSERT_TRUE(bringUp(2));
  EXPECT_EQ(_log.count("WWS: the start was not answered in 10 s; resetting the connection\n"), 1u);
}

TEST_F(WatsonWebSocketTest, HungTokenServiceTimesOutWithoutHoldingUpAudio) {
  startHttps(TokenScript(R"({"hang": true})"));
  startWs();
  WatsonWebSocket& provider = makeProvider();
  feed();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->hanging() == 1; }));
  EXPECT_TRUE(provider.tokenRequestInFlight());

  // Audio keeps coming and every call returns: nothing waits for the token.
  for (int i = 0; i < 100; ++i) {
    feed();
    _ioc.poll();
  }
  EXPECT_FALSE(provider.isReady());
  EXPECT_EQ(_https->requests().size(), 1u) << "one token request at a time";
  EXPECT_EQ(_ws->count("connect"), 0u);

  // 10 s after the request (2 s of audio went by).
  _clock.advance(seconds(8));
  EXPECT_FALSE(provider.tokenRequestInFlight());
  EXPECT_EQ(_log.count("WWS: token request failed: timed out\n"), 1u);
  ASSERT_TRUE(bringUp(1));
  EXPECT_TRUE(reported(2));
  EXPECT_EQ(_ws->header(1, "Authorization"), std::string("Bearer ") + kToken2);
}

TEST_F(WatsonWebSocketTest, CloseStopsAConnectionOnItsWay) {
  startHttps(TokenScript(R"({"hang": true})"));
  startWs();
  WatsonWebSocket& provider = makeProvider();
  // Closed before the I/O thread took up the start.
  feed();
  provider.close();
  _ioc.poll();
  EXPECT_FALSE(provider.tokenRequestInFlight());
  // Closed while the token request hangs.
  waitOutRetry();
  feed();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->hanging() == 1; }));
  provider.close();
  EXPECT_FALSE(provider.tokenRequestInFlight());
  _clock.advance(seconds(30));
  _ioc.poll();
  EXPECT_EQ(provider.connectionCount(), 0u);
  EXPECT_EQ(provider.connectionObjectsAlive(), 0u);
  EXPECT_EQ(_https->requests().size(), 1u);
  EXPECT_EQ(_log.count("WWS: token request failed"), 0u) << "the dropped request reports nothing";
  // Audio after the close starts afresh.
  ASSERT_TRUE(bringUp(1));
}

TEST_F(WatsonWebSocketTest, BadTokenAnswersMakeNoConnection) {
  struct Case {
    const char* name;
    std::string answer;
    std::string logLine;
  };
  const Case kCases[] = {
      {"not JSON", R"({"status": 200, "body": "<html>"})", "WSS: failed to parse OAUTH token message\n"},
      {"no token", R"({"status": 200, "body": "{\"expires_in\": 3600}"})", "WSS: Unexpected JSON format of OAUTH token\n"},
      {"empty token", R"({"status": 200, "body": "{\"access_token\": \"\"}"})",
       "WSS: Unexpected JSON format of OAUTH token\n"},
      {"token that would break a header", R"({"status": 200, "body": "{\"access_token\": \"a\\r\\nX: y\"}"})",
       "WSS: the OAUTH token holds bytes that cannot be sent in a header\n"},
      {"refused key", R"({"status": 400, "body": "{\"errorMessage\": \"bad key\"}"})",
       "WWS: token service answered 400 Bad Request\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    _https.reset();
    startHttps(TokenScript(c.answer));
    startWs();
    WatsonWebSocket& provider = makeProvider();
    const size_t linesBefore = _log.count(c.logLine);
    feed();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.count(c.logLine) == linesBefore + 1; }));
    _ioc.poll();
    EXPECT_EQ(_ws->count("connect"), 0u);
    EXPECT_FALSE(provider.tokenRequestInFlight());
    // The next chunk asks again, and the second answer is good.
    ASSERT_TRUE(bringUp(1));
    EXPECT_EQ(_ws->header(1, "Authorization"), std::string("Bearer ") + kToken2);
    closeProvider();
    _ws.reset();
  }
}

TEST_F(WatsonWebSocketTest, ResultsAreDeliveredWithTheFirstResultStampOnce) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed();
  const auto audioStart = provider.getAudioClock();
  ASSERT_TRUE(_ws->sendText(1, R"({"results": []})"));  // no words: dropped
  ASSERT_TRUE(_ws->sendText(1, Result("one", 0.2, 0.4, false)));
  ASSERT_TRUE(_ws->sendText(1, Result("two", 0.5, 0.75)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _results.size() == 2; }));
  EXPECT_EQ(_results[0].aResultWords.firstWord()->getWord(), "one");
  EXPECT_FALSE(_results[0].isFinal);
  EXPECT_EQ(_results[1].aResultWords.firstWord()->getStart(), audioStart + milliseconds(500));
  EXPECT_EQ(_results[1].aResultWords.firstWord()->getEnd(), audioStart + milliseconds(750));
  EXPECT_TRUE(_results[1].isFinal);
  EXPECT_DOUBLE_EQ(_results[1].dConfidence, 0.9);

  _clock.advanceMillis(100);
  ASSERT_TRUE(_ws->close(1));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.connectionCount() == 0; }));
  ASSERT_TRUE(bringUp(2));
  ASSERT_TRUE(_ws->sendText(2, Result("three", 0.1, 0.2)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _results.size() == 3; }));

  size_t stamps = 0;
  for (const auto& p : packets()) {
    if (p["type"] != "TIMESTAMP") continue;
    ++stamps;
    EXPECT_TRUE(p["timestamps"].isMember("first_asr_result"));
  }
  EXPECT_EQ(stamps, 1u) << "once in the recogniser's life, with the first result that has words";
}

TEST_F(WatsonWebSocketTest, FinalOnlySettingDropsInterimResults) {
  startHttps();
  startWs();
  WatsonWebSocket& provider = makeProvider();
  WWS_speech2text_settings settings;
  settings.bUseFinalResultOnly = true;
  EXPECT_TRUE(provider.setSpeech2TextSettings(settings));
  ASSERT_TRUE(bringUp(1));
  feed();
  ASSERT_TRUE(_ws->sendText(1, Result("interim", 0.1, 0.2, false)));
  ASSERT_TRUE(_ws->sendText(1, Result("final", 0.1, 0.2, true)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _results.size() == 1; }));
  EXPECT_EQ(_results[0].aResultWords.firstWord()->getWord(), "final");
}

TEST_F(WatsonWebSocketTest, HandshakeFailureWithACustomModelTrainsItOnceAndDropsIt) {
  // The speech service's host is the HTTPS stand-in here, which refuses the
  // WebSocket handshake and takes the training request.
  startHttps(R"({"routes": [
      {"prefix": "/identity/token", "answers": [)" + TokenAnswer(kToken1) + R"(]},
      {"prefix": "/instances/inst-1/v1/recognize", "answers": [{"status": 401, "body": "no"}]},
      {"prefix": "/instances/inst-1/v1/customizations/", "answers": [{"status": 200, "body": "{}"}]}]})");
  WatsonInitParams params;
  params.sCustomModel = "cm-1";
  WatsonWebSocket& provider = makeProvider(params, true);
  feed();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->requestsTo("/instances/inst-1/v1/customizations/").size() == 1; }));
  const auto recognize = _https->requestsTo("/instances/inst-1/v1/recognize");
  ASSERT_EQ(recognize.size(), 1u);
  EXPECT_EQ(recognize[0].path,
            "/instances/inst-1/v1/recognize?model=en-US_Multimedia&language_customization_id=cm-1");
  const auto train = _https->requestsTo("/instances/inst-1/v1/customizations/")[0];
  EXPECT_EQ(train.method, "POST");
  EXPECT_EQ(train.path, "/instances/inst-1/v1/customizations/cm-1/train");
  EXPECT_EQ(train.body, "");
  EXPECT_TRUE(provider.customModelInUse().empty());
  EXPECT_EQ(_log.count("Going to train model, but retry subsequent attempts without the custom model cm-1\n"), 1u);
  EXPECT_FALSE(provider.addCorpus("Jane Doe")) << "no corpus for a model no longer in use";

  // Later connections go without the model, and a failure trains nothing.
  _clock.advanceMillis(100);
  waitOutRetry();
  feed();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->requestsTo("/instances/inst-1/v1/recognize").size() == 2; }));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.connectionCount() == 0 && !provider.trainingRequestInFlight(); }));
  EXPECT_EQ(_https->requestsTo("/instances/inst-1/v1/recognize")[1].path,
            "/instances/inst-1/v1/recognize?model=en-US_Multimedia");
  EXPECT_EQ(_https->requestsTo("/instances/inst-1/v1/customizations/").size(), 1u);
  EXPECT_EQ(sent("UsingModel"),
            (std::vector<std::string>{"Using Topic Model", "There was an error using model", "Not Using Topic Model"}));
  EXPECT_EQ(sent("AsrStatus"), (std::vector<std::string>{"Connecting...", "Failed", "Connecting...", "Failed"}));
}

// What the vendor's own SDK sent to a loopback peer with the same options,
// recorded by tests/fixtures/vendor-sdk/watson/record.js: our URL, start
// message, audio frames and stop are the same.
using asr_test::ParseJson;

TEST_F(WatsonWebSocketTest, SpeaksAsTheVendorsSdkDoes) {
  const Json::Value sdk = asr_test::ReadRecording(VORO_WATSON_SDK_RECORDING);
  ASSERT_TRUE(sdk.isObject()) << VORO_WATSON_SDK_RECORDING;
  const Json::Value& frames = sdk["frames"];
  ASSERT_GE(frames.size(), 3u);

  startHttps();
  startWs();
  WatsonInitParams params;
  params.bProfanityFilter = false;
  params.sBaseModel = "en-US_Multimedia";
  params.sAcousticModel = "ac-9";
  params.sCustomModel = "cm-1";
  params.dCustomModelWeight = 0.25;
  WatsonWebSocket& provider = makeProvider(params);
  ASSERT_TRUE(bringUp(1));
  feed(11);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 1) == 2; }));

  EXPECT_EQ(_ws->eventsOf("connect")[0]["path"].asString(), sdk["request"]["path"].asString());
  EXPECT_EQ(sdk["request"]["authorization"].asString(), "Bearer test-token");
  EXPECT_EQ(_ws->header(1, "Authorization"), std::string("Bearer ") + kToken1) << "the same scheme";
  EXPECT_EQ(ParseJson(_ws->textFrames(1)[0]), ParseJson(frames[0]["text"].asString())) << "the same start";
  EXPECT_EQ(_ws->binaryFrames(1)[0].size(), frames[1]["binary"].asUInt());
  EXPECT_EQ(ParseJson(_ws->textFrames(1)[1]), ParseJson(frames[frames.size() - 1]["text"].asString()))
      << "the same stop";
}

}  // namespace

namespace {

class WatsonConnectionPolicyTest : public watson_test::WatsonFixture {};

TEST_F(WatsonConnectionPolicyTest, RefusedCredentialsEndTheJobOnTheThirdAttempt) {
  struct Case {
    const char* name;
    std::string tokenScript;
    std::string wsScript;
    const char* why;
    size_t tokenRequests;
    size_t connections;
  };
  const Case kCases[] = {
      {"the speech service refuses the token", watson_test::TokenScript(),
       R"({"default": [{"reject": 401, "body": "{\"code\": 401, \"error\": \"Unauthorized\"}"}]})", "(HTTP 401)", 1,
       3},
      {"the token service refuses the key",
       R"({"routes": [{"prefix": "/identity/token", "answers": [{"status": 400, "body":
           "{\"errorCode\": \"BXNIM0415E\", \"errorMessage\": \"Provided API key could not be found.\"}"}]}]})",
       R"({"default": []})", "(the API key, HTTP 400)", 3, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(aMinuteAgainst([&] {
      startHttps(c.tokenScript);
      startWs(c.wsScript);
      makeProvider();
    }));
    ASSERT_NO_FATAL_FAILURE(expectRefusedAfter(c.connections));
    EXPECT_EQ(_https->requestsTo("/identity/token").size(), c.tokenRequests);
    EXPECT_EQ(_log.count(std::string("The WWS service refused the credentials 3 times in a row ") + c.why +
                         ": check the key or token\n"),
              1u);
  }
}

}  // namespace

namespace asr_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Watson, WsConnectionPolicyTest, watson_test::WatsonTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Watson, WsPeerBehaviourTest, watson_test::WatsonTraits);
}  // namespace asr_test

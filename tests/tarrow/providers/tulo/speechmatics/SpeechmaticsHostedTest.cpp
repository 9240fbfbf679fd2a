// The hosted recogniser against the loopback wss stand-in with the test
// authority: the bearer header (never logged), the pacing and the refusals
// of the token, frames above 4095 bytes, the attempt count and its
// stable-connection timer, close codes, stale closes, the release of audio
// events no transcript placed, and release.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeWsServer.h"
#include "ManualAsrClock.h"
#include "SpeechmaticsSaasWebSocket.h"
#include "SpeechmaticsTestLog.h"
#include "SpeechmaticsTestSupport.h"
#include "TarrowGlobals.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "WsRecogniserPeerTests.h"

namespace {

using asr_test::FakeWsServer;
using asr_test::RunUntil;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using S = sws_status_type;

// Tests search the Authorization header and the whole log for this exact text, so it must stay
// distinct from anything else that gets logged.
const char* const kToken = "sm-token-5f2c9a";

// Server and recogniser share one io_context, so no network step happens unless the test runs it.
// Retry waits and connection ages follow the manual clock: they pass when a test advances it,
// however long the test really takes.
class SpeechmaticsHostedTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_certs.ok());
    // The token is a global that TearDown clears. A test that calls TearDown itself between cases
    // has to set it again before the next start().
    TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN = kToken;
  }
  // Loops also call this between cases, so it has to work when nothing was started. When _rec is
  // set, _server must be set too, because the wait below dereferences it.
  void TearDown() override {
    if (_rec) {
      _rec->close();
      // Rejected handshakes count as connects but never reach a closed event, so they are
      // subtracted. After four connects that were all rejected this expects 0 closes; after two
      // accepted ones it expects 2.
      RunUntil(_ioc, [&] { return _server->count("closed") == _server->count("connect") - _server->count("rejected"); },
               std::chrono::seconds(5));
      // The recogniser goes before the server it talks to, and both go before _ioc, which they
      // were built on.
      _rec.reset();
    }
    _server.reset();
    TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN.clear();
  }

  // The script is JSON: "connections" lists the behaviour of the first, second and later
  // connections, and "default" covers those after the list. An earlier recogniser must be gone
  // before this is called, since emplace destroys the server it is connected to.
  void start(const std::string& script = "", bool bEvents = false, const std::string& path = "/v2") {
    _server.emplace(_ioc, asr_test::FakeWsServerOptions{_certs.serverTls(), script});
    // The port is known only once the server exists, so the address is built after the emplace. An
    // empty path leaves a bare host and port.
    _params.sm_ip = "localhost:" + std::to_string(_server->port()) + path;
    _params.sm_type = "saas";
    _params.additional_vocab = R"([{"content":"Voro"}])";
    _rec = std::make_unique<SpeechmaticsSaasWebSocket>(_ioc, &_params, 1);
    _rec->bAudioEvents = bEvents;
    _rec->bMusicEvents = bEvents;
    // Attached before any audio is sent, so that results and errors of the very first attempt are
    // recorded.
    _track.attach(*_rec);
  }

  // Audio drives the recogniser: a chunk sent while idle opens a connection once the wait is over.
  // Seven chunks of the default size make 4480 bytes, the first total above 4095.
  void chunk(size_t len = 640, char fill = 'a') {
    const std::string audio(len, fill);
    _rec->sendAudio(audio.data(), audio.size());
    // An io_context that ran out of work stays stopped, and poll() would then return without
    // running anything. poll() runs only handlers that are ready, so replies from the network
    // still need RunUntil.
    _ioc.restart();
    _ioc.poll();
  }

  // Moves the clock to when the next attempt may begin: every session that
  // ended before it was healthy is followed by a wait.
  void waitOutRetry() {
    const auto notBefore = _rec->nextAttemptNotBefore();
    // A special time means that no wait is set, and it cannot be used to compute a duration.
    // Otherwise the clock lands exactly on the permitted moment, which is already late enough for
    // an attempt.
    if (!notBefore.is_special() && notBefore > _clock.now()) _clock.advance(notBefore - _clock.now());
  }

  bool runUntilStatus(S status) {
    return RunUntil(_ioc, [&] { return _rec->getStatus() == status; });
  }

  // Takes connection number conn through the handshake: the chunk opens it, the start message
  // arrives as its first text frame, and the service's answer makes it ready. The opening chunk
  // does not turn up in later binary frames. A failed ASSERT leaves only this helper, not the
  // calling test.
  void makeReady(int conn) {
    chunk();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", conn) == 1; }));
    ASSERT_TRUE(_server->sendText(conn, sm_test::RecognitionStarted()));
    ASSERT_TRUE(runUntilStatus(S::SWS_READY));
  }

  // Declaration order matters from here on: the certificates are written into _dir, _trust needs
  // their path, and _server and _rec use _ioc and _params. Members are destroyed in reverse, so
  // the users go first.
  asr_test::ManualAsrClock _clock;
  voro_test::TempDir _dir;
  asr_test::TestCertificates _certs{_dir.path()};
  // OpenSSL reads SSL_CERT_FILE for its default trust store, which is how the client comes to
  // accept the server's test certificate.
  asr_test::ScopedEnv _trust{"SSL_CERT_FILE", _certs.caFile()};
  sm_test::RecordingLog _log;
  boost::asio::io_context _ioc;
  SpeechmaticsInitParams _params;
  sm_test::TrackRecorder _track;
  std::optional<FakeWsServer> _server;
  std::unique_ptr<SpeechmaticsSaasWebSocket> _rec;
};

TEST_F(SpeechmaticsHostedTest, AuthorisesWithTheBearerTokenAndNeverLogsIt) {
  start();
  makeReady(1);
  EXPECT_EQ(_server->eventsOf("connect")[0]["path"].asString(), "/v2");
  EXPECT_EQ(_server->header(1, "Authorization"), std::string("Bearer ") + kToken);
  // Compared with the builder's own output for the hosted deployment, so a change of the message
  // format does not break this test.
  EXPECT_EQ(_server->textFrames(1)[0], buildSpeechmaticsStartMessage(_rec->getSettings(), SpeechmaticsDeployment::kHosted));
  _rec->close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("closed", 1) == 1; }));
  // The sequence number is 0 because only the 640-byte opening chunk was given, too little for a
  // binary frame.
  EXPECT_EQ(_server->textFrames(1).back(), R"({"message": "EndOfStream","last_seq_no": 0})")
      << "close sends the end of stream first";
  // Searched after the close, so the lines logged while opening, running and closing are all
  // covered.
  EXPECT_EQ(_log.all().find(kToken), std::string::npos);
}

TEST_F(SpeechmaticsHostedTest, AnAddressWithoutAPathGetsTheServicesPath) {
  start("", false, "");
  makeReady(1);
  EXPECT_EQ(_server->eventsOf("connect")[0]["path"].asString(), "/v2");
}

// The service refuses a wrong token at the handshake: each refusal is
// logged with its status, the next attempt waits out the spacing however
// much audio comes, and the third refusal of the token ends the job, as no
// wait mends it.
TEST_F(SpeechmaticsHostedTest, RefusedHandshakesArePacedAndARefusedTokenEndsTheJob) {
  // The first connection gets a 503 and every later one a 401, so the token's refusals are counted
  // from the second attempt on.
  start(R"({"connections": [[{"reject": 503, "body": "busy"}]], "default": [{"reject": 401, "body": "bad key"}]})");
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _rec->getStatus() == S::SWS_FAILED; }));
  EXPECT_TRUE(_log.contains("Sushi: the service refused the connection: HTTP 503 Service Unavailable: busy\n"))
      << "with the first part of its body";
  for (int i = 0; i < 10; ++i) chunk();
  const auto notBefore = _rec->nextAttemptNotBefore();
  ASSERT_FALSE(notBefore.is_special());
  EXPECT_GE(notBefore - _clock.now(), seconds(1));
  // Stops one millisecond short of the permitted time, the last moment at which a chunk must not
  // start an attempt.
  _clock.advance(notBefore - _clock.now() - boost::posix_time::milliseconds(1));
  chunk();
  // The server runs on the same context: give a second attempt the time it
  // would take to be refused.
  (void)RunUntil(_ioc, [&] { return _server->count("rejected") > 1; }, std::chrono::milliseconds(500));
  EXPECT_EQ(_server->count("rejected"), 1u) << "no second attempt before the spacing is over";
  // The 503 is already counted, so refusal 1 brings the rejected count to 2 and refusal 3 brings
  // it to 4. The error is raised at the third.
  for (int refusal = 1; refusal <= 3; ++refusal) {
    // This step has to be longer than the wait that follows each refusal, or the chunk below would
    // start nothing.
    _clock.advanceMillis(5001);
    chunk();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("rejected") == static_cast<size_t>(refusal) + 1; }));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _rec->getStatus() == S::SWS_FAILED; }));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.contains("refused the connection: HTTP 401 "); }));
    EXPECT_EQ(_track.errors().size(), refusal < 3 ? 0u : 1u) << refusal;
  }
  ASSERT_EQ(_track.errors().size(), 1u);
  EXPECT_EQ(_track.errors()[0].first, ERROR_NO_AUTHENTICATE);
  EXPECT_EQ(_log.packetValues("ErrorReason").back(),
            "The Sushi service refused the access token (HTTP 401): check the token");
  // The job ended because of the token, with four attempts made, and not because the limit on
  // attempts was reached.
  EXPECT_FALSE(_log.contains("Exhausted connection attempts"));
  // Nothing more is tried.
  _clock.advanceMillis(60000);
  chunk();
  _ioc.restart();
  _ioc.poll();
  EXPECT_EQ(_server->count("rejected"), 4u);
  EXPECT_FALSE(_log.contains(kToken));
}

// The count of the token's refusals starts over at a refusal of another
// kind: only three in a row end the job.
TEST_F(SpeechmaticsHostedTest, ARefusalOfAnotherKindStartsTheTokenCountOver) {
  const std::string refused = R"([{"reject": 401, "body": "bad key"}])";
  // Attempts 1 and 2 get a 401, the third a 503, the fourth and fifth a 401, and the sixth falls
  // to the default, again a 401. The token's count thus runs 1, 2, 0, 1, 2, 3, and only the sixth
  // attempt ends the job.
  start(R"({"connections": [)" + refused + "," + refused + R"(, [{"reject": 503, "body": "busy"}], )" + refused +
        "," + refused + R"(], "default": )" + refused + "}");
  for (size_t attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    waitOutRetry();
    chunk();
    // Both conditions are needed: the server counts a rejection when it sends it, which can be
    // before the recogniser has read it and changed its status.
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("rejected") == attempt && _rec->getStatus() == S::SWS_FAILED; }));
    EXPECT_EQ(_track.errors().size(), attempt < 6 ? 0u : 1u) << "the 503 started the count again";
  }
  ASSERT_EQ(_track.errors().size(), 1u);
  EXPECT_EQ(_track.errors()[0].first, ERROR_NO_AUTHENTICATE);
}

// Handles of attempts that failed are let go: the recogniser keeps at most
// the live connection and the newest.
TEST_F(SpeechmaticsHostedTest, HandlesOfFailedAttemptsAreLetGo) {
  start(R"({"default": [{"reject": 503, "body": "busy"}]})");
  // Six is as many failures in a row as the job survives; a seventh start would end it. If handles
  // were not let go, six would be kept here.
  for (size_t attempt = 1; attempt <= 6; ++attempt) {
    waitOutRetry();
    chunk();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("rejected") == attempt && _rec->getStatus() == S::SWS_FAILED; }));
  }
  EXPECT_GE(_rec->connectionHandlesKept(), 1u) << "the newest is kept";
  EXPECT_LE(_rec->connectionHandlesKept(), 2u);
}

// A refusal's body is logged as the base logs every recogniser's: a service
// that echoes the token does not put it in the log.
TEST_F(SpeechmaticsHostedTest, ARefusalBodyThatEchoesTheTokenIsLoggedMasked) {
  start(std::string(R"({"default": [{"reject": 403, "body": "token )") + kToken + R"( is not valid"}]})");
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.contains("Sushi: the service refused the connection: HTTP 403 "); }));
  // The rest of the body must still be there, which shows that the token alone was masked and the
  // reason was not lost with it.
  EXPECT_TRUE(_log.contains(" is not valid")) << _log.all();
  EXPECT_FALSE(_log.contains(kToken));
}

// Audio is collected until it exceeds 4095 bytes and then goes out as one frame. Six chunks of 640
// make 3840 and wait, the seventh makes 4480 and is sent, so fourteen chunks give two frames. A
// remainder is not sent at close: 4095 bytes alone give no frame.
TEST_F(SpeechmaticsHostedTest, FramesCarryMoreThan4095Bytes) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
    std::vector<size_t> frames;
  };
  const Case kCases[] = {
      {"seven 640-byte chunks", {640, 640, 640, 640, 640, 640, 640, 640, 640, 640, 640, 640, 640, 640},
       {4480, 4480}},
      {"exactly 4096", {4096}, {4096}},
      {"4095 then one byte", {4095, 1}, {4096}},
      {"4095 alone waits", {4095}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start();
    makeReady(1);
    for (size_t len : c.chunks) chunk(len);
    _rec->close();
    // Once the connection is closed no further frame can arrive, so the sizes read below are
    // complete.
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("closed", 1) == 1; }));
    std::vector<size_t> sizes;
    for (const auto& f : _server->binaryFrames(1)) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.frames);
    // Both are dropped by hand instead of through TearDown, which would also clear the token. A
    // new server counts its connections from 1 again.
    _rec.reset();
    _server.reset();
    _track.clear();
  }
}

TEST_F(SpeechmaticsHostedTest, TheTimeBaseIsTheChunkThatCompletesTheFirstFrame) {
  start();
  makeReady(1);
  for (int i = 0; i < 7; ++i) {
    // Only the seventh chunk comes 500 ms later. Six chunks hold 3840 bytes, so this is the one
    // that completes the frame, and a time base taken from the first chunk would be 500 ms too
    // early.
    if (i == 6) _clock.advanceMillis(500);
    chunk();
  }
  const auto base = _clock.now();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("binary", 1) == 1; }));
  ASSERT_TRUE(_server->sendText(1, sm_test::OneWord("hello", 0.2, 0.4)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.results().size() == 1; }));
  // The word starts 0.2 s into the audio, so it must lie 200 ms after the seventh chunk. The clock
  // has not moved since, which makes base that chunk's time.
  EXPECT_EQ(_track.results()[0].aResultWords.firstWord()->getStart(), base + milliseconds(200));
}

TEST_F(SpeechmaticsHostedTest, CloseCodes) {
  struct Case {
    int code;
    bool bEndsJob;
  };
  // Codes marked true end the job at once with an error. The others leave it running, and a new
  // connection follows after the wait; even a normal close, 1000, is followed by one.
  const Case kCases[] = {{4001, true}, {4003, true}, {4004, true}, {4005, true}, {4006, true},
                         {4002, false}, {4013, false}, {1000, false}, {1011, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    start();
    makeReady(1);
    // Cleared once ready, so that the exact comparison of AsrStatus below sees just what the close
    // itself logged.
    _log.clear();
    ASSERT_TRUE(_server->close(1, c.code, "by the service"));
    ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
    EXPECT_EQ(_log.packetValues("AsrStatus"), std::vector<std::string>{"Closed"});
    EXPECT_TRUE(_log.contains("close code: " + std::to_string(c.code)));
    if (c.bEndsJob) {
      ASSERT_EQ(_track.errors().size(), 1u);
      EXPECT_EQ(_track.errors()[0].first, ERROR_GENERAL);
      EXPECT_EQ(_track.errors()[0].second, 1u);
      EXPECT_TRUE(_log.contains(std::to_string(c.code) + " forcing immediate failover!"));
      EXPECT_TRUE(_log.contains("Updated code to 101\n") || _log.contains("to 101 (priority")) << _log.all();
    } else {
      EXPECT_TRUE(_track.errors().empty());
      waitOutRetry();
      chunk();
      ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 2) == 1; })) << "reconnects";
    }
    // Each code needs a new server and an unused attempt count. TearDown clears the token and
    // leaves the recorded track alone, so both are put right here.
    TearDown();
    TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN = kToken;
    _track.clear();
  }
}

TEST_F(SpeechmaticsHostedTest, UnsupportedDataDropsTheVocabulary) {
  start();
  makeReady(1);
  EXPECT_NE(_server->textFrames(1)[0].find(R"("additional_vocab": [{"content":"Voro"}])"), std::string::npos);
  ASSERT_TRUE(_server->close(1, 1003, "vocabulary"));
  ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
  EXPECT_EQ(_log.packetValues("UsingModel").back(), "Not Using Topic Model (Additional Vocab)");
  waitOutRetry();
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 2) == 1; }));
  // The vocabulary is sent as an empty list, not left out. The first start message above held the
  // entry, so the close with 1003 made the difference.
  EXPECT_NE(_server->textFrames(2)[0].find(R"("additional_vocab": [],)"), std::string::npos)
      << _server->textFrames(2)[0];
  EXPECT_TRUE(_track.errors().empty());
}

// Six attempts that fail, over minutes: the job ends, and the line says
// what the service said last.
TEST_F(SpeechmaticsHostedTest, AttemptsRestartOnlyAfterAMinuteUp) {
  // Connections close after opening; the test decides how long they stay.
  start();
  // upSeconds is how long the connection appears to stay open. The clock moves only after the
  // start message has arrived, because time that passes earlier would not count as time up. The
  // service never answers the start message, so these sessions do not become ready.
  auto openAndClose = [&](int conn, long upSeconds) {
    waitOutRetry();
    chunk();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", conn) == 1; }));
    _clock.advance(seconds(upSeconds));
    ASSERT_TRUE(_server->close(conn, 1011, ""));
    ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
  };
  // Fifty seconds is under the minute that restarts the count, so all six attempts add up.
  for (int conn = 1; conn <= 6; ++conn) openAndClose(conn, 50);
  waitOutRetry();
  chunk();
  // The limit is checked before connecting: the error is there straight after the chunk, and the
  // server still counts six connects.
  ASSERT_EQ(_track.errors().size(), 1u) << "the seventh start in a row";
  EXPECT_EQ(_track.errors()[0].first, ERROR_GENERAL);
  EXPECT_EQ(_log.packetValues("ErrorReason").back(),
            "Exhausted connection attempts to run an instance using the Sushi engine. The service said: close code: "
            "1011 (Internal endpoint error), close reason: ");
  EXPECT_EQ(_server->count("connect"), 6u);
}

TEST_F(SpeechmaticsHostedTest, AConnectionUpForAMinuteRestartsTheCount) {
  start();
  for (int conn = 1; conn <= 6; ++conn) {
    waitOutRetry();
    chunk();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", conn) == 1; }));
    // Five connections stay up 10 s and the sixth 61 s. Without the restart, the seventh start
    // would be the one that ends the job.
    _clock.advance(seconds(conn == 6 ? 61 : 10));
    ASSERT_TRUE(_server->close(conn, 1011, ""));
    ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
  }
  waitOutRetry();
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 7) == 1; }));
  EXPECT_TRUE(_track.errors().empty());
}

TEST_F(SpeechmaticsHostedTest, CloseOfAnEarlierConnectionIsIgnored) {
  start();
  makeReady(1);
  // A start while connected closes the current connection and opens another.
  EXPECT_EQ(_rec->startNewConnection(), 0);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 2) == 1; }));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("closed", 1) == 1; }));
  // The first connection's close is handled when the second is already current. If it were taken
  // for the current one, the status would fall to idle and the new session would be lost.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.contains("must be responding to a previous connection"); }));
  EXPECT_EQ(_rec->getStatus(), S::SWS_CONNECTED);
  ASSERT_TRUE(_server->sendText(2, sm_test::RecognitionStarted()));
  ASSERT_TRUE(runUntilStatus(S::SWS_READY));
}

TEST_F(SpeechmaticsHostedTest, EndOfTranscriptEndsTheSession) {
  start();
  makeReady(1);
  ASSERT_TRUE(_server->sendText(1, R"({"message": "EndOfTranscript"})"));
  ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
  EXPECT_EQ(_log.packetValues("AsrStatus").back(), "Transcript section complete");
  EXPECT_TRUE(_log.contains("Received EndOfTranscript message!\n"));
}

TEST_F(SpeechmaticsHostedTest, KnownErrorsEndTheJobWithTheirExitCode) {
  start();
  makeReady(1);
  // A warning of this type is treated as an error and ends the job; a warning of type "delay", for
  // instance, is not.
  ASSERT_TRUE(_server->sendText(1, R"({"message": "Warning", "type": "duration_limit_exceeded", "reason": "long"})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.errors().size() == 1; }));
  EXPECT_EQ(_track.errors()[0].first, ERROR_GENERAL);
  EXPECT_EQ(_rec->getStatus(), S::SWS_FAILED);
  EXPECT_TRUE(_log.contains("Updated code to 101\n") || _log.contains("to 101 (priority"));
}

TEST_F(SpeechmaticsHostedTest, SittingAudioEventsAreReleased) {
  for (const bool bEvents : {true, false}) {
    SCOPED_TRACE(bEvents ? "events on" : "events off");
    start("", bEvents);
    makeReady(1);
    // Seven chunks make 4480 bytes, enough for a frame. Until then there is no audio start from
    // which word and event times could be counted.
    for (int i = 0; i < 7; ++i) chunk();  // the first frame starts the time base
    ASSERT_TRUE(_server->sendText(1, sm_test::OneWord("said", 0.0, 0.3)));
    ASSERT_TRUE(_server->sendText(
        1, R"({"message": "AudioEventStarted", "event": {"type": "music", "start_time": 0.5, "confidence": 0.9}})"));
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.results().size() == 1; }));
    // The event starts 0.5 s after the time base, so it is now 7.5 s old, well past the 4 s an
    // event waits for a transcript to place it.
    _clock.advance(seconds(8));
    chunk();
    _ioc.restart();
    _ioc.poll();
    if (bEvents) {
      ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.results().size() == 2; }));
      const AsrMessage released = _track.results()[1];
      ASSERT_EQ(released.getResultSize(), 1u);
      EXPECT_EQ(released.aResultWords.firstWord()->getWord(), "[MUSIC]");
      // The event was reported at 0.5 s but is delivered at the end of "said", 0.3 s, so it
      // follows the last word without a gap.
      EXPECT_EQ(released.aResultWords.firstWord()->getStart(),
                _track.results()[0].aResultWords.firstWord()->getEnd());
    } else {
      EXPECT_EQ(_track.results().size(), 1u);
    }
    TearDown();
    TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN = kToken;
    _track.clear();
  }
}

TEST_F(SpeechmaticsHostedTest, NothingStartsAfterDestruct) {
  start();
  makeReady(1);
  _rec->close();
  _rec->destruct();
  // The second call shows that destruct may be repeated.
  _rec->destruct();
  ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
  chunk();
  chunk();
  // The same call returns 0 on a recogniser that may still connect. After destruct it refuses, and
  // audio starts nothing either.
  EXPECT_EQ(_rec->startNewConnection(), -1);
  _ioc.restart();
  _ioc.poll();
  EXPECT_EQ(_server->count("connect"), 1u);
}

// The table of PeerBehaviours.h against this service: however a session
// ends before it is healthy, the next attempt waits; refusals that waiting
// cannot mend end the job after three.
TEST_F(SpeechmaticsHostedTest, EveryWayTheServiceEndsASessionIsSpacedAndSaid) {
  for (const asr_test::PeerRow& row : asr_test::kPeerRows) {
    const std::optional<asr_test::PeerCase> c = sm_test::SpeechmaticsPeer(row.behaviour, true);
    // Rows that have no case for this service are skipped.
    if (!c) continue;
    SCOPED_TRACE(row.name);
    // Cleared at the head of the round, so the last session is left to the fixture's own TearDown.
    // In the first round there is no recogniser yet, and the call does little more than clear the
    // token.
    TearDown();
    TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN = kToken;
    _track.clear();
    _log.clear();
    start(c->script);
    sm_test::WatchPeerRow(row.behaviour, *c, _ioc,
                          [&] {
                            // The watcher calls this repeatedly: every step moves the manual clock
                            // by 20 ms and offers more audio, since a retry needs both the time to
                            // pass and a chunk to start it.
                            _clock.advanceMillis(20);
                            chunk();
                          },
                          *_rec, *_server, _log, _track);
  }
}

}  // namespace

// The on-premises recogniser against a scripted plain-WebSocket stand-in:
// its address, start message and frames, results, the attempt limit, the
// pause between attempts to an address with a port, stall recovery through
// the hand-run clock, stale events of an earlier connection, and each
// connection's own frame count and time base.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "FakeWsServer.h"
#include "ManualAsrClock.h"
#include "SpeechmaticsTestLog.h"
#include "SpeechmaticsTestSupport.h"
#include "SpeechmaticsWebSocket.h"
#include "WsRecogniserPeerTests.h"

namespace {

using asr_test::FakeWsServer;
using asr_test::RunUntil;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using S = sws_status_type;

// The recogniser with its default port pointed at the stand-in.
class OnPremisesRecogniser : public SpeechmaticsWebSocket {
 public:
  OnPremisesRecogniser(boost::asio::io_context& ioc, SpeechmaticsInitParams& params, uint16_t port)
      : SpeechmaticsWebSocket(ioc, &params, 2) {
    _nServicePort = port;
  }
};

class SpeechmaticsOnPremisesTest : public testing::Test {
 protected:
  // Some tests also call this between their cases. The null check makes a call before the first
  // start harmless, and after a reset the next start builds both ends afresh. The recogniser goes
  // before the server, so the closing handshake still has a peer.
  void TearDown() override {
    if (_rec) {
      _rec->close();
      // A refused attempt counts as a connect but never as a closed session, so it is taken off.
      // With two connects and no refusal this waits for two closes; with eleven connects, all
      // refused, it waits for none.
      RunUntil(_ioc, [&] { return _server->count("closed") == _server->count("connect") - _server->count("rejected"); },
               std::chrono::seconds(5));
      _rec.reset();
    }
    _server.reset();
  }

  // The stand-in with a script, and a recogniser for it: the address names
  // its port or leaves it to the recogniser's default.
  void start(const std::string& script, bool bAddressWithPort = false) {
    // The server comes first because its port is needed twice below, in the address and as the
    // recogniser's default.
    _server.emplace(_ioc, asr_test::FakeWsServerOptions{{}, script});
    _params.sm_ip = bAddressWithPort ? "127.0.0.1:" + std::to_string(_server->port()) : "127.0.0.1";
    _rec = std::make_unique<OnPremisesRecogniser>(_ioc, _params, _server->port());
    _track.attach(*_rec);
  }

  // One 20 ms chunk from the audio thread, then what it posted.
  void chunk(char fill = 'a') {
    // 640 bytes are 20 ms of the announced format: 16000 samples a second times 0.02 s is 320
    // samples of two bytes each.
    const std::string audio(640, fill);
    _rec->sendAudio(audio.data(), audio.size());
    // An io_context that ran out of work stays stopped, and poll would return at once without the
    // restart. The poll runs only what is ready now, so a test that needs an answer over the
    // socket still has to use RunUntil.
    _ioc.restart();
    _ioc.poll();
  }

  // Moves the clock to when the next attempt may begin: every session that
  // ended before it was healthy is followed by a wait.
  void waitOutRetry() {
    const auto notBefore = _rec->nextAttemptNotBefore();
    // A special value means that no wait is set. The comparison keeps the clock from moving back
    // when the time has already passed.
    if (!notBefore.is_special() && notBefore > _clock.now()) _clock.advance(notBefore - _clock.now());
  }

  // This runs the sockets but leaves the hand-run clock alone, so a status that depends on elapsed
  // time needs the clock moved first.
  bool runUntilStatus(S status) {
    return RunUntil(_ioc, [&] { return _rec->getStatus() == status; });
  }

  // Opens a connection and makes it ready.
  void makeReady(int conn) {
    // The chunk that opens a connection is spent on that and never becomes a frame. A test that
    // needs a time base or a binary frame has to send another one once this helper is done.
    chunk();
    // The first text frame is the start message. Waiting for it makes sure that the confirmation
    // below answers a start that was really sent.
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", conn) == 1; }));
    ASSERT_EQ(_rec->getStatus(), S::SWS_CONNECTED);
    ASSERT_TRUE(_server->sendText(conn, sm_test::RecognitionStarted()));
    ASSERT_TRUE(runUntilStatus(S::SWS_READY));
  }

  // Members are destroyed in reverse order. The clock, log, io_context and parameters stand above
  // the recogniser so that they outlive it, also when a test stops early.
  asr_test::ManualAsrClock _clock;
  sm_test::RecordingLog _log;
  boost::asio::io_context _ioc;
  SpeechmaticsInitParams _params;
  sm_test::TrackRecorder _track;
  std::optional<FakeWsServer> _server;
  std::unique_ptr<OnPremisesRecogniser> _rec;
};

TEST_F(SpeechmaticsOnPremisesTest, StreamsChunksAsFramesAndDeliversWords) {
  start("");
  EXPECT_EQ(_rec->getStatus(), S::SWS_IDLE);
  chunk('x');
  // Chunk 'x' only triggers the connection. By the time its start message is in, the connect event
  // and its path are recorded too.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 1) == 1; }));
  EXPECT_EQ(_server->eventsOf("connect")[0]["path"].asString(), "/v2");
  EXPECT_EQ(_server->textFrames(1)[0],
            buildSpeechmaticsStartMessage(_rec->getSettings(), SpeechmaticsDeployment::kOnPremises));
  EXPECT_EQ(_track.newConnections(), 1);
  EXPECT_TRUE(_rec->isActive());
  EXPECT_FALSE(_rec->isReady());
  chunk('y');  // not ready: dropped

  ASSERT_TRUE(_server->sendText(1, sm_test::RecognitionStarted("job-7")));
  ASSERT_TRUE(runUntilStatus(S::SWS_READY));
  EXPECT_TRUE(_rec->isReady());
  // The clock stands still between this line and chunk '1', so this is the moment of the first
  // frame and the zero point for the word times below.
  const auto audioStart = _clock.now();
  chunk('1');
  _clock.advanceMillis(20);
  chunk('2');
  _clock.advanceMillis(20);
  chunk('3');
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("binary", 1) == 3; }));
  const auto frames = _server->binaryFrames(1);
  // Neither 'x' nor 'y' is among the frames: audio from before the service is ready is not held
  // back and sent later.
  EXPECT_EQ(frames[0], std::string(640, '1')) << "the first chunk only opened the connection";
  EXPECT_EQ(frames[2], std::string(640, '3'));
  // The audio clock gives the time at which the last chunk was sent, here two steps of 20 ms after
  // the first. It is not the end of that chunk, which would be 60 ms.
  EXPECT_EQ(_rec->getAudioClock(), audioStart + milliseconds(40));

  ASSERT_TRUE(_server->sendText(1, sm_test::AudioAdded(3)));
  ASSERT_TRUE(_server->sendText(1, sm_test::OneWord("hello", 0.5, 0.9)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.results().size() == 1; }));
  const AsrMessage result = _track.results()[0];
  ASSERT_EQ(result.getResultSize(), 1u);
  EXPECT_EQ(result.aResultWords.firstWord()->getWord(), "hello");
  // Word times arrive as seconds into the session's audio and are turned into clock times: 0.5 s
  // becomes audioStart plus 500 ms.
  EXPECT_EQ(result.aResultWords.firstWord()->getStart(), audioStart + milliseconds(500));
  EXPECT_EQ(result.aResultWords.firstWord()->getEnd(), audioStart + milliseconds(900));
  EXPECT_TRUE(result.isFinal);
  EXPECT_EQ(_log.packetValues("sessionID"), std::vector<std::string>{"job-7"});
  EXPECT_TRUE(_log.contains("\"first_asr_result\""));
  EXPECT_TRUE(_log.packetValues("UsingModel") == std::vector<std::string>{"Not Using Topic Model"});
}

TEST_F(SpeechmaticsOnPremisesTest, TwelfthStartWithoutAnOpenReportsFull) {
  start(R"({"default": [{"reject": 503}]})");
  for (int attempt = 1; attempt <= 11; ++attempt) {
    SCOPED_TRACE(attempt);
    // Without this the chunk would fall into the wait after the last refusal and start nothing,
    // and the connect count would stay one short.
    waitOutRetry();
    chunk();
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("connect") == static_cast<size_t>(attempt); }));
    ASSERT_TRUE(runUntilStatus(S::SWS_FAILED));
    EXPECT_TRUE(_track.errors().empty());
  }
  waitOutRetry();
  chunk();
  // The twelfth start gives up inside the chunk itself. No RunUntil is needed, and the connect
  // count below stays at 11 because nothing was dialled.
  ASSERT_EQ(_track.errors().size(), 1u);
  EXPECT_EQ(_track.errors()[0].first, ERROR_FULL);
  EXPECT_EQ(_track.errors()[0].second, 2u);
  EXPECT_EQ(_server->count("connect"), 11u);
  // With what the service said last.
  const std::string text =
      "Insufficient capacity to run an instance using the Sushi engine.  Please try again later! The service said: "
      "HTTP 503 Service Unavailable";
  EXPECT_EQ(_log.packetValues("ErrorReason").back(), text);
  EXPECT_EQ(_log.packetValues("Track").back(), text);
  EXPECT_EQ(_server->eventsOf("connect")[0]["path"].asString(), "/v2");
}

TEST_F(SpeechmaticsOnPremisesTest, AHealthySessionResetsTheAttempts) {
  // Ten refusals, one session that takes 10 s of audio before the service
  // closes it, ten more.
  std::string script = R"({"connections": [)";
  // One entry per connection: the first ten are refused, the eleventh is the session added below,
  // and every later one falls to the default refusal.
  for (int i = 0; i < 10; ++i) script += R"([{"reject": 503}],)";
  script += R"([{"expect": "text"}, {"send_text": "{\"message\": \"RecognitionStarted\"}"},)"
            R"( {"expect": "binary", "count": 501}, {"close": 1000}]], "default": [{"reject": 503}]})";
  start(script);
  // Attempts 1 to 10 are refused, 11 is served and 12 to 22 are eleven more refusals. Had the
  // count not been reset, the error would already come at attempt 12. With the reset it comes at
  // the next start after the loop.
  for (size_t attempt = 1; attempt <= 22; ++attempt) {
    waitOutRetry();
    chunk();
    if (attempt == 11) {
      ASSERT_TRUE(runUntilStatus(S::SWS_READY));
      // From the first of the 501 frames to the last are 500 steps of 20 ms, which is 10 s. The
      // status check ends the loop early if the session closes, so that no spare chunk starts
      // another attempt.
      for (int i = 0; i < 501 && _rec->getStatus() == S::SWS_READY; ++i) {
        _clock.advanceMillis(20);
        chunk();
      }
    }
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("connect") == attempt; })) << attempt;
    // A refusal ends in SWS_FAILED, while a session closed by the service can end in SWS_IDLE, so
    // either one shows that the attempt is over.
    ASSERT_TRUE(RunUntil(_ioc, [&] {
      return _rec->getStatus() == S::SWS_FAILED || _rec->getStatus() == S::SWS_IDLE;
    }));
  }
  EXPECT_TRUE(_track.errors().empty());
  waitOutRetry();
  chunk();
  EXPECT_EQ(_track.errors().size(), 1u);
}

TEST_F(SpeechmaticsOnPremisesTest, AnAddressWithAPortWaitsFiveSecondsBetweenAttempts) {
  start(R"({"default": [{"reject": 503}]})", true);
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("connect") == 1; }));
  EXPECT_EQ(_server->eventsOf("connect")[0]["path"].asString(), "/v2");
  ASSERT_TRUE(runUntilStatus(S::SWS_FAILED));
  // Two delays follow each other here. This passes the wait after the refusal; the chunk then
  // begins an attempt, which holds its own 5 s pause before it dials. The status is therefore
  // SWS_CONNECTING while the connect count stays at 1.
  waitOutRetry();
  chunk();
  EXPECT_EQ(_rec->getStatus(), S::SWS_CONNECTING);
  _clock.advance(milliseconds(4999));
  chunk();
  _ioc.restart();
  _ioc.poll();
  EXPECT_EQ(_server->count("connect"), 1u) << "no attempt before the pause is over";
  _clock.advanceMillis(1);
  // No chunk is sent after the last millisecond. The pause ends by the clock alone, at 4999 + 1 =
  // 5000 ms.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("connect") == 2; }));
  ASSERT_TRUE(runUntilStatus(S::SWS_FAILED));
}

TEST_F(SpeechmaticsOnPremisesTest, StalledConnectionIsResetThenReplaced) {
  // The first connection never confirms the start; the second does.
  start(R"({"connections": [[], [{"expect": "text"}, {"send_text": "{\"message\": \"RecognitionStarted\"}"}]]})");
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 1) == 1; }));
  // The number acknowledged here is the one that the end-of-stream message must carry later,
  // although no audio frame was sent on this connection.
  ASSERT_TRUE(_server->sendText(1, sm_test::AudioAdded(4)));
  // An information message, logged once the acknowledgement before it was read.
  ASSERT_TRUE(_server->sendText(1, R"({"message": "Info", "type": "marker", "reason": "read"})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.contains("Sushi: info: marker"); }));

  // The limit must be exceeded, not just reached: at exactly kStallSeconds nothing happens, and
  // the chunk one millisecond later resets the connection. The check runs when audio arrives,
  // which is why each move of the clock is followed by a chunk.
  _clock.advance(seconds(SpeechmaticsWebSocket::kStallSeconds));
  chunk();
  EXPECT_EQ(_rec->getStatus(), S::SWS_CONNECTED) << "the limit itself is not yet past it";
  _clock.advanceMillis(1);
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 1) == 2; }));
  EXPECT_EQ(_server->textFrames(1)[1], R"({"message": "EndOfStream","last_seq_no": 4})");
  EXPECT_EQ(_rec->getStatus(), S::SWS_RESTARTING);

  EXPECT_TRUE(_log.contains("Sushi: the start was not answered in 10 s; resetting the connection"));
  // The second stage allows the same time again for the end-of-stream message to be answered. Only
  // when that has passed as well is the connection given up and a new one opened.
  _clock.advance(seconds(SpeechmaticsWebSocket::kStallSeconds));
  chunk();
  EXPECT_EQ(_rec->getStatus(), S::SWS_RESTARTING);
  _clock.advanceMillis(1);
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("connect") == 2; }));
  ASSERT_TRUE(runUntilStatus(S::SWS_READY));
  // The first connection's close comes in after the second started.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("closed", 1) == 1; }));
  EXPECT_EQ(_server->eventsOf("closed", 1)[0]["code"].asInt(), 1001);
  // This close belongs to connection 1 while connection 2 is in use. If it were taken for the
  // current one, the status would leave SWS_READY and the next chunk would open a third
  // connection.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.contains("close of an earlier connection ignored"); }));
  EXPECT_EQ(_rec->getStatus(), S::SWS_READY);
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("binary", 2) == 1; }));
  EXPECT_EQ(_server->count("connect"), 2u) << "no third connection";
  EXPECT_EQ(_track.newConnections(), 2);
}

TEST_F(SpeechmaticsOnPremisesTest, AReadyServerThatSaysNothingForThirtySecondsOfAudioIsReplaced) {
  start(R"({"default": [{"expect": "text"}, {"send_text": "{\"message\": \"RecognitionStarted\"}"}]})");
  chunk();
  ASSERT_TRUE(runUntilStatus(S::SWS_READY));
  // Audio a second apart; a reply rests the watch.
  for (int i = 0; i < 20; ++i) {
    _clock.advance(seconds(1));
    chunk();
  }
  ASSERT_TRUE(_server->sendText(1, sm_test::AudioAdded(20)));
  // Read in order: once the information after it is logged, so is the reply.
  ASSERT_TRUE(_server->sendText(1, R"({"message": "Info", "type": "marker", "reason": "read"})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.contains("Sushi: info: marker"); }));
  // The 31 chunks are one second apart, so they span 30 s from first to last, which is still
  // allowed. The next one makes it 31 s and ends the session.
  for (int i = 0; i < 31; ++i) {
    _clock.advance(seconds(1));
    chunk();
  }
  EXPECT_EQ(_rec->getStatus(), S::SWS_READY) << "30 s of audio since the reply";
  _clock.advance(seconds(1));
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("closed", 1) == 1; }));
  EXPECT_TRUE(_log.contains("Sushi: 30 s of audio without a reply from the service; starting a new connection"));
  // The chunk that found the silence only closed the old connection. It takes this one to open the
  // next, and the clock need not move in between.
  chunk();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("connect") == 2; }));
  ASSERT_TRUE(runUntilStatus(S::SWS_READY));
}

TEST_F(SpeechmaticsOnPremisesTest, EachConnectionCountsFramesAndTimeFromItsStart) {
  start("");
  makeReady(1);
  const auto firstStart = _clock.now();
  chunk();
  // This count must not leak into the second connection, whose end-of-stream message names frame 0
  // below.
  ASSERT_TRUE(_server->sendText(1, sm_test::AudioAdded(9)));
  ASSERT_TRUE(_server->sendText(1, sm_test::OneWord("one", 1.0, 1.2)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.results().size() == 1; }));
  EXPECT_EQ(_track.results()[0].aResultWords.firstWord()->getStart(), firstStart + seconds(1));

  ASSERT_TRUE(_server->close(1, 1003, "bye"));
  ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
  EXPECT_TRUE(_log.contains("close code: 1003"));

  // This outlasts any wait after the short first session, and it also sets the two time bases
  // apart.
  _clock.advance(seconds(30));
  chunk();  // reconnects
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 2) == 1; }));
  _clock.advance(seconds(61));
  chunk();  // not ready for more than 60 s: end of stream
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _server->count("text", 2) == 2; }));
  EXPECT_EQ(_server->textFrames(2)[1], R"({"message": "EndOfStream","last_seq_no": 0})");

  // A confirmation that comes late, even after the end of stream was sent, still makes the
  // connection ready.
  ASSERT_TRUE(_server->sendText(2, sm_test::RecognitionStarted()));
  ASSERT_TRUE(runUntilStatus(S::SWS_READY));
  const auto secondStart = _clock.now();
  chunk();
  ASSERT_TRUE(_server->sendText(2, sm_test::OneWord("two", 1.0, 1.2)));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.results().size() == 2; }));
  // The word lies 1 s into its own session, just like the first one. With the old time base it
  // would be placed 30 + 61 = 91 s too early.
  EXPECT_EQ(_track.results()[1].aResultWords.firstWord()->getStart(), secondStart + seconds(1));
  EXPECT_GT(secondStart, firstStart + seconds(90));
}

TEST_F(SpeechmaticsOnPremisesTest, ServiceMessagesThatEndOrCloseTheSession) {
  // The status is the one expected after the message, and errors is the number of reports to the
  // job. An empty asrStatus skips the check of the status packets.
  struct Case {
    const char* name;
    std::string text;
    S status;
    size_t errors;
    std::string asrStatus;
  };
  const Case kCases[] = {
      {"a known error", R"({"message": "Error", "type": "invalid_model", "reason": "xx"})", S::SWS_FAILED, 1,
       "Unable to use the model for the recognition. This can happen if the language is not supported at all, or is "
       "not available for the user."},
      {"an unknown error ends the session, never the job", R"({"message": "Error", "type": "new_kind", "reason": "xx"})",
       S::SWS_FAILED, 0, ""},
      {"a duration warning is only logged here",
       R"({"message": "Warning", "type": "duration_limit_exceeded", "reason": "xx"})", S::SWS_READY, 0, ""},
      {"end of transcript", R"({"message": "EndOfTranscript"})", S::SWS_IDLE, 0, "Transcript section complete"},
      {"not JSON", "not json", S::SWS_READY, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start("");
    makeReady(1);
    // Opening the session logs as well; clearing here leaves only what the message under test
    // causes.
    _log.clear();
    ASSERT_TRUE(_server->sendText(1, c.text));
    // A message that changes nothing gives no event to wait for. Messages are read in order, so
    // once the word is delivered the one before it has been handled.
    if (c.status == S::SWS_READY) {
      // The session goes on: a word sent after the message arrives after it.
      ASSERT_TRUE(_server->sendText(1, sm_test::OneWord("after", 1.0, 1.2)));
      ASSERT_TRUE(RunUntil(_ioc, [&] { return _track.results().size() == 1; }));
    } else {
      ASSERT_TRUE(runUntilStatus(c.status));
    }
    EXPECT_EQ(_rec->getStatus(), c.status);
    EXPECT_EQ(_track.errors().size(), c.errors);
    if (!c.asrStatus.empty()) {
      const auto statuses = _log.packetValues("AsrStatus");
      EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.asrStatus), statuses.end());
    }
    EXPECT_EQ(_track.results().size(), c.status == S::SWS_READY ? 1u : 0u);
    // Each case needs its own server and recogniser. The track is cleared after the teardown, so
    // that nothing recorded while closing counts in the next case.
    TearDown();
    _track.clear();
  }
}

TEST_F(SpeechmaticsOnPremisesTest, NothingStartsAfterDestruct) {
  start("");
  makeReady(1);
  _rec->destruct();
  // After destruct the open session still runs down to idle. The chunks that follow would open a
  // new connection on a live recogniser, but here the count stays at 1, and a direct start is
  // refused with -1.
  ASSERT_TRUE(runUntilStatus(S::SWS_IDLE));
  chunk();
  chunk();
  _ioc.restart();
  _ioc.poll();
  EXPECT_EQ(_server->count("connect"), 1u);
  EXPECT_EQ(_rec->startNewConnection(), -1);
  EXPECT_EQ(_server->count("connect"), 1u);
}

// The table of PeerBehaviours.h against this service: however a session
// ends before it is healthy, the next attempt waits; refusals that waiting
// cannot mend end the job after three.
TEST_F(SpeechmaticsOnPremisesTest, EveryWayTheServiceEndsASessionIsSpacedAndSaid) {
  for (const asr_test::PeerRow& row : asr_test::kPeerRows) {
    const std::optional<asr_test::PeerCase> c = sm_test::SpeechmaticsPeer(row.behaviour, false);
    // A behaviour without a case for this service is skipped before anything is built.
    if (!c) continue;
    SCOPED_TRACE(row.name);
    TearDown();
    _track.clear();
    _log.clear();
    start(c->script);
    sm_test::WatchPeerRow(row.behaviour, *c, _ioc,
                          [&] {
                            // Time and audio move together, 20 ms for each 20 ms chunk, so waits
                            // run out and audio adds up at the pace of a real stream.
                            _clock.advanceMillis(20);
                            chunk();
                          },
                          *_rec, *_server, _log, _track);
  }
}

}  // namespace

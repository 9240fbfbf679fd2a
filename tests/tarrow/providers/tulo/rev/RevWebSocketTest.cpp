// The Rev recogniser against a loopback wss stand-in of the streaming
// service: the URL, waiting for "connected", frames of the minimum size, the
// close codes, the reset of a start not answered, which results reach the
// track, and the frame kept across a failed write.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RevTestSupport.h"
#include "VendorRecording.h"
#include "WsRecogniserCloseTests.h"
#include "WsRecogniserPeerTests.h"
#include "WsRecogniserPolicyTests.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using rev_test::Chunk;
using rev_test::Connected;
using rev_test::kTokenInQuery;
using rev_test::RunUntil;
using rev_test::TestableRev;

// The part of the request that does not depend on the options, with the token percent-encoded. The
// format fixes the arithmetic of these tests: 16000 samples of 2 bytes on one channel are 32 bytes
// per millisecond, so a 640-byte chunk lasts 20 ms.
const std::string kQueryStart = std::string("/speechtotext/v1/stream?access_token=") + kTokenInQuery +
                                "&content_type=audio/x-raw;layout=interleaved;rate=16000;format=S16LE;channels=1";

// Builds a final with one timed word and a blank after it, which gives no word of its own, so a
// test can expect exactly one. The hypothesis's own times stay at 0 to 3 s whatever the word's
// times are.
std::string Final(double ts, double endTs, const std::string& word = "hello") {
  return R"({"type": "final", "ts": 0.0, "end_ts": 3.0, "elements": [{"type": "text", "value": ")" + word +
         R"(", "ts": )" + std::to_string(ts) + R"(, "end_ts": )" + std::to_string(endTs) +
         R"(, "confidence": 0.9}, {"type": "punct", "value": " "}]})";
}

class RevWebSocketTest : public rev_test::RevFixture {};

// Follows the chunks by number through the three stages of a start: chunk 0 opens the connection,
// chunks 1 to 3 come before "connected", and chunk 4 is the first one kept. Both the frames and
// the time base must begin with chunk 4.
TEST_F(RevWebSocketTest, WaitsForConnectedThenSendsFramesOfTheMinimumSize) {
  startWs(R"({"default": []})");
  TestableRev& provider = makeProvider();
  EXPECT_EQ(provider.providerType, "rev");
  EXPECT_EQ(provider.startConnection(), 0) << "the connection opens with the first audio";
  EXPECT_FALSE(provider.isReady());
  EXPECT_FALSE(provider.isActive());

  feed();  // chunk 0 starts the connection and is dropped
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == REVWS_CONNECTED && _ws->count("connect") == 1; }));
  EXPECT_EQ(requestPath(1), kQueryStart + "&filter_profanity=true&detailed_partials=true&transcriber=machine_v2"
                                          "&enable_speaker_switch=false&max_connection_wait_seconds=60");
  EXPECT_EQ(_ws->header(1, "Authorization"), "") << "the token goes in the query only";
  EXPECT_EQ(sent("AsrStatus"), (std::vector<std::string>{"Connecting...", "Connected"}));
  for (const auto& p : packets()) {
    if (p["AsrStatus"] == "Connected") {
      EXPECT_TRUE(p["timestamps"].isMember("connected_asr_engine"));
    }
  }
  EXPECT_EQ(_log.count("REVWS: INFO: Profanity filter: on!\n"), 1u);

  // Open but not yet "connected": audio is dropped.
  feed(3);
  EXPECT_FALSE(provider.isReady());
  // Zero bytes waiting shows that early audio is dropped and not held back; otherwise chunks 1 to
  // 3 would stand at the head of the first frame and shift the words' times.
  EXPECT_EQ(provider.bufferedBytes(), 0u);
  serverSays(1, Connected("job-1"));
  ASSERT_TRUE(provider.isReady());
  EXPECT_TRUE(provider.isActive());
  EXPECT_EQ(provider.getSessionId(), "job-1");
  EXPECT_EQ(sent("sessionID"), std::vector<std::string>{"job-1"});
  EXPECT_EQ(_log.count("REVWS: Rev assigned job ID job-1\n"), 1u);
  EXPECT_TRUE(_results.empty());

  // The first chunk of the recogniser's life starts the time base.
  feed();  // chunk 4
  const auto start = _clock.now();
  EXPECT_EQ(provider.audioStart(), start);
  feed(8);  // chunks 5..12: 5760 bytes wait
  // Nine chunks of 640 bytes make 5760, one chunk short of the 6400-byte minimum, so nothing may
  // have been sent yet.
  EXPECT_EQ(provider.bufferedBytes(), 9 * rev_test::kChunkBytes);
  // The audio clock moves with the audio taken in, sent or not: eight chunks after the first are 8
  // * 20 = 160 ms.
  EXPECT_EQ(provider.getAudioClock(), start + milliseconds(160));
  feed();  // chunk 13 makes 6400 bytes
  EXPECT_EQ(provider.bufferedBytes(), 0u);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  feed(10);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 2; }));
  const auto frames = _ws->binaryFrames(1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), RevWebSocket::kMinFrameBytes);
  // The upper bound is exclusive: Chunks(4, 14) is chunks 4 to 13, ten chunks or 6400 bytes, and
  // the second frame goes on with 14 without a gap or a repeat.
  EXPECT_EQ(frames[0], Chunks(4, 14));
  EXPECT_EQ(frames[1], Chunks(14, 24));
  EXPECT_EQ(_ws->textFrames(1).size(), 0u) << "nothing but audio goes to the service";
}

// Each option differs here from the request of the test before. The vocabulary's parameter is
// added just when one is set, and its slash must be encoded as %2F.
TEST_F(RevWebSocketTest, OptionsGoIntoTheUrl) {
  startWs();
  RevInitParams params;
  params.bProfanityFilter = false;
  params.diarization = true;
  params.vocabulary = "names/1";
  makeProvider(params);
  ASSERT_TRUE(bringUp(1));
  EXPECT_EQ(requestPath(1), kQueryStart + "&filter_profanity=false&detailed_partials=true&transcriber=machine_v2"
                                          "&enable_speaker_switch=true&max_connection_wait_seconds=60&custom_vocabulary_id=names%2F1");
  EXPECT_EQ(_log.count("REVWS: INFO: Profanity filter: off!\n"), 1u);
}

TEST_F(RevWebSocketTest, WithoutAHostNoConnectionIsMade) {
  _params.sStreamingHost.clear();
  _provider = std::make_unique<rev_test::TestableRev>(_ioc, &_params, 1);
  EXPECT_EQ(_log.count("REVWS: no streaming service host is set; cannot connect\n"), 1u);
  feed(3);
  _ioc.poll();
  EXPECT_EQ(_provider->getStatus(), REVWS_IDLE);
  EXPECT_TRUE(sent("AsrStatus").empty()) << "audio does not try what cannot work";
  // Asked for outright, the attempt is made, fails with -1 and is reported in the statuses,
  // whereas the audio fed above left no status at all. Both ways end in idle.
  EXPECT_EQ(_provider->startNewConnection(), -1);
  EXPECT_EQ(_provider->getStatus(), REVWS_IDLE);
  EXPECT_EQ(sent("AsrStatus"), (std::vector<std::string>{"Connecting...", "Init Failed"}));
}

// One close code and what must follow it. The errors are the complete list the track may see, so
// an empty one means that none is reported; an empty line means that no particular log line is
// looked for.
struct CloseCase {
  int code;
  std::vector<asr_error_code> errors;
  std::string line;
};

class RevCloseCodeTest : public rev_test::RevFixture, public testing::WithParamInterface<CloseCase> {};

TEST_P(RevCloseCodeTest, ReportsOrReconnects) {
  const CloseCase& c = GetParam();
  startWs();
  TestableRev& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  // Sets aside the statuses of the start, so that the comparison below sees just what the close
  // brought about.
  markStatuses();
  ASSERT_TRUE(_ws->close(1, c.code, "because"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == REVWS_IDLE; }));
  EXPECT_EQ(_errors, c.errors);
  EXPECT_EQ(_log.count("REVWS: close code: " + std::to_string(c.code) + " ("), 1u);
  EXPECT_EQ(_log.count("close reason: because\n"), 1u);
  if (!c.line.empty()) {
    EXPECT_EQ(_log.count(c.line), 1u);
  }
  EXPECT_EQ(statusesSinceMark(), std::vector<std::string>{"Closed"});
  // Whatever the code, the next chunk finds the recogniser idle and
  // reconnects (after a fatal report the engine is on its way out).
  ASSERT_TRUE(bringUp(2));
  EXPECT_EQ(_errors, c.errors) << "nothing more reported";
}

// These runs have no vocabulary, so 4002 is fatal here; the retry without one has its own test.
// 4001 lists no error because a single refusal is not reported: the job ends when the credentials
// are refused three times in a row.
INSTANTIATE_TEST_SUITE_P(
    Codes, RevCloseCodeTest,
    testing::Values(CloseCase{4001, {}, "Rev says unauthorized: the access token was refused.\n"},
                    CloseCase{4002, {ERROR_INVALID_PARAMS},
                              "Bad request: content-type, metadata, or vocabulary maybe broken.\n"},
                    CloseCase{4003, {ERROR_INVALID_PARAMS}, "We probably need to pay Rev more\n"},
                    CloseCase{4010, {}, "Remote server shutting down. Let's try again.\n"},
                    CloseCase{4013, {}, "Remote service asked us to try again later. OK.\n"},
                    CloseCase{4029, {ERROR_INVALID_PARAMS},
                              "Remote service says we have too many requests active. Will stop for now. Need to "
                              "talk to them.\n"},
                    CloseCase{1000, {}, ""}),
    [](const testing::TestParamInfo<CloseCase>& info) { return "Code" + std::to_string(info.param.code); });

// The same close code has two outcomes, one after the other: the first 4002 is blamed on the
// vocabulary, which is dropped, and the second finds none left to drop and is reported as fatal.
// That is what keeps the retry from going round for ever.
TEST_F(RevWebSocketTest, BadRequestWithAVocabularyRetriesWithoutItOnce) {
  startWs();
  RevInitParams params;
  params.vocabulary = "names";
  TestableRev& provider = makeProvider(params);
  ASSERT_TRUE(bringUp(1));
  EXPECT_NE(requestPath(1).find("&custom_vocabulary_id=names"), std::string::npos);

  ASSERT_TRUE(_ws->close(1, 4002, ""));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == REVWS_IDLE; }));
  EXPECT_TRUE(_errors.empty());
  EXPECT_EQ(_log.count("Will try again without custom vocabulary.\n"), 1u);
  // The recogniser must forget the vocabulary itself, as the next request is built from it and the
  // next 4002 is judged by it.
  EXPECT_EQ(provider.getVocabulary(), "");

  ASSERT_TRUE(bringUp(2));
  EXPECT_EQ(requestPath(2).find("custom_vocabulary_id"), std::string::npos) << requestPath(2);
  ASSERT_TRUE(_ws->close(2, 4002, ""));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == REVWS_IDLE; }));
  EXPECT_EQ(_errors, std::vector<asr_error_code>{ERROR_INVALID_PARAMS});
  // Still one line after two closes: the second did not lead to another retry.
  EXPECT_EQ(_log.count("Will try again without custom vocabulary.\n"), 1u);
}

// The service may hold a start in its queue for as long as the request
// allows (max_connection_wait_seconds); only a start unanswered past that
// wait is given up.
TEST_F(RevWebSocketTest, AStartNotAnsweredWithinTheQueueWaitIsResetSaidAndReplaced) {
  // The first connection opens and never says "connected".
  startWs(R"({"connections": [[]], "default": [{"send_text": "{\"type\": \"connected\", \"id\": \"job-2\"}"}]})");
  TestableRev& provider = makeProvider();
  feed();
  const auto started = _clock.now();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == REVWS_CONNECTED; }));
  EXPECT_NE(requestPath(1).find("&max_connection_wait_seconds=60"), std::string::npos);
  markStatuses();
  // The wait requested in the URL plus a margin, so that a start the service may still answer
  // within its queue time is not given up too early.
  const long limit = RevWebSocket::kMaxConnectionWaitSeconds + RevWebSocket::kStartAnswerMarginSeconds;
  const std::string said = "REVWS: the start was not answered in " + std::to_string(limit) + " s; resetting the connection\n";

  // Exactly at the limit: still waiting.
  _clock.advance(started + seconds(limit) - milliseconds(20) - _clock.now());
  // A chunk moves the clock by its own 20 ms, which is why the advance above stops 20 ms short:
  // this chunk arrives exactly at the limit.
  feed();
  ASSERT_EQ(_clock.now(), started + seconds(limit));
  EXPECT_EQ(provider.getStatus(), REVWS_CONNECTED);
  EXPECT_EQ(_log.count(said), 0u);

  // A moment more: closed and said; a chunk a second later starts another.
  _clock.advanceMillis(1);
  // From here the audio is passed to sendAudio directly, not through feed, so that the clock moves
  // just where the test says so.
  const std::string chunk = Chunk(99);
  provider.sendAudio(chunk.data(), chunk.size());
  EXPECT_EQ(_log.count(said), 1u);
  EXPECT_EQ(provider.getStatus(), REVWS_IDLE);
  // Sent at the same moment as the reset. An unanswered start counts as a failed attempt, so this
  // chunk must not open a connection; the one sent a second later does.
  provider.sendAudio(chunk.data(), chunk.size());
  EXPECT_EQ(provider.getStatus(), REVWS_IDLE) << "a failed attempt: the next waits";
  _clock.advance(seconds(1));
  provider.sendAudio(chunk.data(), chunk.size());
  EXPECT_EQ(provider.getStatus(), REVWS_CONNECTING);
  ASSERT_TRUE(RunUntil(_ioc, [&] {
    return _ws->count("closed", 1) == 1 && _ws->count("connect") == 2 && provider.isReady();
  }));
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1001);
  EXPECT_EQ(_ws->count("connect"), 2u);
  EXPECT_EQ(provider.getSessionId(), "job-2");
  EXPECT_EQ(_log.count(said), 1u);
  EXPECT_EQ(statusesSinceMark(),
            (std::vector<std::string>{"Start not answered, resetting", "Closed", "Connecting...", "Connected"}));

  feed(10);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 2) == 1; }));
  // The first connection never said "connected", so not one frame may have gone to it.
  EXPECT_EQ(_ws->count("binary", 1), 0u);
}

// A busy hour: the service answers "connected" only after 15 s in its
// queue. The recogniser keeps its place and captions once it is let in.
TEST_F(RevWebSocketTest, AStartQueuedFifteenSecondsGivesCaptions) {
  // An empty script for the first connection: it opens and says nothing, and the test sends
  // "connected" itself when the queue time is over.
  startWs(R"({"connections": [[]]})");
  TestableRev& provider = makeProvider();
  feed();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == REVWS_CONNECTED; }));
  // 750 chunks of 20 ms are 15 s, well inside the 60 s the request allows. Their audio is dropped,
  // so the ten chunks fed once the recogniser is ready fill exactly one frame.
  feed(750);
  _ioc.poll();
  EXPECT_EQ(_ws->count("connect"), 1u) << "no new attempt while queued";
  ASSERT_TRUE(_ws->sendText(1, R"({"type": "connected", "id": "job-queued"})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.isReady(); }));
  feed(10);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  ASSERT_TRUE(_ws->sendText(1, R"({"type": "final", "ts": 0.1, "end_ts": 0.4, "elements": [)"
                               R"({"type": "text", "value": "Queued", "ts": 0.1, "end_ts": 0.4, "confidence": 0.9}]})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _results.size() == 1; }));
  EXPECT_EQ(_results[0].aResultWords.size(), 1u);
  EXPECT_EQ(_ws->count("connect"), 1u);
  EXPECT_EQ(provider.getSessionId(), "job-queued");
}

// Sends four messages that must give the track nothing (a partial, a final without words, an
// unknown type and a payload that is not JSON) and then two finals with words. The same four must
// not count as the first result either.
TEST_F(RevWebSocketTest, OnlyFinalsWithWordsReachTheTrack) {
  startWs();
  TestableRev& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(10);
  // Read after the feed, because the time base starts with the first chunk taken in on a ready
  // connection.
  const auto start = provider.audioStart();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));

  serverSays(1, R"({"type": "partial", "ts": 0.0, "end_ts": 1.0,
                    "elements": [{"type": "text", "value": "hel", "ts": 0.1, "end_ts": 0.3}]})");
  serverSays(1, R"({"type": "final", "ts": 0.0, "end_ts": 1.0, "elements": []})");
  serverSays(1, R"({"type": "transcript_ready"})");
  serverSays(1, "not json");
  EXPECT_TRUE(_results.empty());
  // Counts the packets that carry the first-result time and checks the type of each. It reads the
  // log anew on each call, so it serves before and after the results.
  auto firstResultPackets = [&] {
    size_t n = 0;
    for (const auto& p : packets()) {
      if (!p["timestamps"].isMember("first_asr_result")) continue;
      ++n;
      EXPECT_EQ(p["type"].asString(), "TIMESTAMP");
    }
    return n;
  };
  EXPECT_EQ(firstResultPackets(), 0u);

  serverSays(1, Final(1.25, 1.6));
  ASSERT_EQ(_results.size(), 1u);
  const AsrMessage& m = _results[0];
  EXPECT_TRUE(m.isFinal);
  ASSERT_EQ(m.getResultSize(), 1u);
  const auto& word = m.aResultWords.getWordsConst()[0];
  EXPECT_EQ(word->getWord(), "hello");
  // 1.25 s from the service is laid on the recogniser's time base: the first chunk's time plus
  // 1250 ms.
  EXPECT_EQ(word->getStart(), start + milliseconds(1250));
  EXPECT_EQ(word->getEnd(), start + milliseconds(1600));
  // No audio was fed since the message came in, so the clock read now is still the one the message
  // was given.
  EXPECT_EQ(m.ptCurrentAudioTime, provider.getAudioClock());
  serverSays(1, Final(2.0, 2.5, "again"));
  ASSERT_EQ(_results.size(), 2u);

  EXPECT_EQ(firstResultPackets(), 1u) << "once per recogniser";
  EXPECT_EQ(_log.count("DEBUG: current working section extends from "), 1u);
  // The captured output is in _stdout once the capture has been stopped, so this has to come
  // before the two searches.
  stopCapture();
  EXPECT_NE(_stdout.find("Unknown Rev message type: transcript_ready\n"), std::string::npos);
  EXPECT_NE(_stdout.find("REVWS: bad JSON parse on payload 'not json'\n"), std::string::npos);
}

// Chunks 1 to 10 go out as the first frame; chunks 11 to 20 fill a second that cannot be written.
// It must be kept, go out first on the next connection and still have its words timed from chunk
// 11.
TEST_F(RevWebSocketTest, KeepsTheFrameAcrossAWriteError) {
  // The first connection takes one frame and then closes; every later one
  // says "connected".
  startWs(R"({"connections": [[{"send_text": "{\"type\": \"connected\", \"id\": \"job-1\"}"},
                               {"expect": "binary", "count": 1}, {"close": 4010}]],
              "default": [{"send_text": "{\"type\": \"connected\", \"id\": \"job-2\"}"}]})");
  TestableRev& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed();  // chunk 1
  const auto start = provider.getAudioClock();
  feed(9);  // chunks 2..10: the first frame
  feed();   // chunk 11 starts the next frame
  // The clock at chunk 11, ten chunks or 200 ms after chunk 1. Words of the second connection are
  // measured against it at the end.
  const auto eleventh = provider.getAudioClock();
  EXPECT_EQ(eleventh, start + milliseconds(200));
  feed(8);  // chunks 12..19
  // The service's close has arrived; the close event has not.
  ASSERT_TRUE(RunUntil(_ioc, [&] {
    // The state is tested before it is read, as there may be no connection to ask.
    const auto state = provider.connectionState();
    return state && *state != websocketpp::session::state::open;
  }));
  // The moment the test depends on: the connection below is no longer open, but the recogniser has
  // not been told and still takes audio. Had it gone idle already, chunk 20 would start a
  // connection and no write would fail.
  ASSERT_TRUE(provider.isReady());
  markStatuses();
  feed();  // chunk 20 completes a frame that cannot be written
  EXPECT_EQ(_log.count("REVWS: write error: "), 1u);
  EXPECT_EQ(provider.getStatus(), REVWS_IDLE);
  // All ten chunks are still there, the one that set off the failed write included.
  EXPECT_EQ(provider.bufferedBytes(), RevWebSocket::kMinFrameBytes);
  EXPECT_EQ(statusesSinceMark(), (std::vector<std::string>{"Closed", "Data Send Failed"}));
  // The service's close code is handled even though the failed write has already made the
  // recogniser idle.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _log.count("Remote server shutting down. Let's try again.\n") == 1; }));

  ASSERT_TRUE(bringUp(2));  // chunk 21 is dropped
  feed();                   // chunk 22
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 2) == 1; }));
  const auto frames = _ws->binaryFrames(2);
  // 6400 kept bytes and the new chunk's 640 go out as one frame of 7040: the minimum is a lower
  // bound, not a fixed size.
  EXPECT_EQ(frames[0].size(), RevWebSocket::kMinFrameBytes + rev_test::kChunkBytes);
  // Chunk 21 is the one gap: it came while the second connection was starting. The kept audio
  // before it is neither lost nor sent twice.
  EXPECT_EQ(frames[0], Chunks(11, 21) + Chunk(22));
  EXPECT_EQ(_ws->binaryFrames(1).size(), 1u);

  // The service counts the new connection's times from the first byte it
  // was sent: chunk 11, on the recogniser's one audio timeline.
  serverSays(2, Final(0.0, 0.2, "kept"));
  ASSERT_EQ(_results.size(), 1u);
  // The word starts at 0.0 on the second connection, yet it must stand 200 ms after the first
  // chunk, where chunk 11 was heard, and not at the time of the reconnect.
  EXPECT_EQ(_results[0].aResultWords.getWordsConst()[0]->getStart(), eleventh);
  EXPECT_EQ(provider.audioStart(), start) << "the time base is kept across connections";
}

TEST_F(RevWebSocketTest, CloseWhileOpeningClosesTheConnectionOnceOpen) {
  startWs();
  TestableRev& provider = makeProvider();
  feed();
  // Stops as soon as the connection object exists, before the handshake is through; the assertion
  // after it makes sure that close() really meets a connection still opening.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.connectionObjectsAlive() == 1; }));
  ASSERT_EQ(provider.getStatus(), REVWS_CONNECTING);
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("closed", 1) == 1 && provider.getStatus() == REVWS_IDLE; }));
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1001);
  // The connection does open and is then closed with 1001, but the recogniser must not treat it as
  // a start.
  EXPECT_EQ(_log.count("REVWS: on_open\n"), 0u);
}

// One refusal with 503 is no reason to stop: the recogniser goes back to idle, and the audio that
// follows brings up the second connection.
TEST_F(RevWebSocketTest, AFailedConnectionReconnectsOnTheNextChunk) {
  startWs(R"({"connections": [[{"reject": 503, "body": "busy"}]],
              "default": [{"send_text": "{\"type\": \"connected\", \"id\": \"job-2\"}"}]})");
  TestableRev& provider = makeProvider();
  feed();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("rejected") == 1 && provider.getStatus() == REVWS_IDLE; }));
  EXPECT_EQ(_log.count("REVWS: Web socket connection has failed: "), 1u);
  EXPECT_EQ(sent("AsrStatus"), (std::vector<std::string>{"Connecting...", "Failed"}));
  ASSERT_TRUE(bringUp(2));
}

}  // namespace

namespace {

class RevConnectionPolicyTest : public rev_test::RevFixture {};

TEST_F(RevConnectionPolicyTest, ARefusedTokenEndsTheJobOnTheThirdAttempt) {
  struct Case {
    const char* name;
    std::string script;
  };
  // The body echoes the token, as some services do: the log masks it.
  const Case kCases[] = {
      {"handshake 401", R"({"default": [{"reject": 401, "body": "token 02REVtok/en+x=y&z refused"}]})"},
      {"handshake 403", R"({"default": [{"reject": 403, "body": "forbidden"}]})"},
      {"close code 4001", R"({"default": [{"close": 4001, "reason": "Unauthorized"}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside a helper just returns from that helper; this wrapper ends the test as
    // well, so that later checks do not run on a fixture half set up.
    ASSERT_NO_FATAL_FAILURE(aMinuteAgainst([&] {
      startWs(c.script);
      makeProvider();
    }));
    ASSERT_NO_FATAL_FAILURE(expectRefusedAfter(3));
  }
  // The log runs on through the three cases, so each reason must occur exactly once in it: one
  // report for each way of refusing, not one for each attempt.
  for (const char* why : {"(HTTP 401)", "(HTTP 403)", "(close code 4001)"}) {
    const std::string line = std::string("The REVWS service refused the credentials 3 times in a row ") + why +
                             ": check the key or token\n";
    EXPECT_EQ(_log.count(line), 1u) << line;
  }
  // Three attempts, three lines, each with the echoed token replaced by "(hidden)".
  EXPECT_EQ(_log.count("HTTP 401 Unauthorized: token (hidden) refused\n"), 3u);
}

}  // namespace

namespace {

class RevEndOfStreamTest : public rev_test::RevFixture {};

// On a ready connection close() does not close at once: it sends "EOS" and stays in the
// clean-close state, in which results still reach the track, until the service closes or the grace
// time runs out.
TEST_F(RevEndOfStreamTest, CloseSendsEosAndTakesTheLastFinalsBeforeClosing) {
  startWs();
  TestableRev& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(10);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 1) == 1; }));
  EXPECT_EQ(_ws->textFrames(1)[0], "EOS");
  EXPECT_EQ(provider.getStatus(), REVWS_CLEAN_CLOSE_REQUEST);
  // The service's last final comes in; then it closes.
  serverSays(1, Final(0.0, 0.2, "last"));
  ASSERT_EQ(_results.size(), 1u);
  ASSERT_TRUE(_ws->close(1, 1000, "End of Stream"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return provider.getStatus() == REVWS_IDLE; }));
  // 1000 is the service's own code; a close by the recogniser would show 1001.
  EXPECT_EQ(_ws->eventsOf("closed", 1)[0]["code"].asInt(), 1000);

  // A service that does not close is closed after a moment.
  expectClosedAfterTheGrace(2);
}

// What the vendor's own SDK sent to a loopback peer, recorded by
// tests/fixtures/vendor-sdk/rev/record.js: our request and frames have the
// same shape.
std::map<std::string, std::string> QueryOf(const std::string& path) {
  std::map<std::string, std::string> out;
  const auto q = path.find('?');
  if (q == std::string::npos) return out;
  std::istringstream in(path.substr(q + 1));
  for (std::string item; std::getline(in, item, '&');) {
    // Splits at the first "=" only, so the value of content_type keeps the further ones in
    // "audio/x-raw;layout=interleaved". An item without "=" gets an empty value. Nothing is
    // decoded, so the token is compared in its encoded form.
    const auto eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return out;
}

TEST_F(RevEndOfStreamTest, SpeaksAsTheVendorsSdkDoes) {
  const Json::Value sdk = asr_test::ReadRecording(VORO_REV_SDK_RECORDING);
  ASSERT_TRUE(sdk.isObject()) << VORO_REV_SDK_RECORDING;
  const std::string sdkPath = sdk["request"]["path"].asString();
  ASSERT_FALSE(sdkPath.empty());

  startWs();
  TestableRev& provider = makeProvider();
  ASSERT_TRUE(bringUp(1));
  feed(10);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 1; }));
  provider.close();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("text", 1) == 1; }));

  const std::string ours = requestPath(1);
  EXPECT_EQ(ours.substr(0, ours.find('?')), sdkPath.substr(0, sdkPath.find('?')));
  auto ourQuery = QueryOf(ours);
  auto sdkQuery = QueryOf(sdkPath);
  EXPECT_EQ(sdkQuery["access_token"], "test-token") << "the SDK's token in the query";
  EXPECT_EQ(ourQuery["access_token"], kTokenInQuery) << "ours too";
  EXPECT_EQ(ourQuery["content_type"], sdkQuery["content_type"]);
  EXPECT_EQ(ourQuery["filter_profanity"], sdkQuery["filter_profanity"]);
  const Json::Value& frames = sdk["frames"];
  // The first frame must be audio and the last the end of stream, so two are needed; the check
  // also keeps size() - 1 below from wrapping round on an empty list.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames[0].isMember("binary")) << "audio in binary frames, as ours";
  EXPECT_FALSE(_ws->binaryFrames(1).empty());
  EXPECT_EQ(_ws->textFrames(1)[0], frames[frames.size() - 1]["text"].asString()) << "the same end of stream";
}

}  // namespace

namespace asr_test {
// The suites shared by the recognisers, run with what RevTraits supplies: its scripts, log name,
// statuses and grace time. GoogleTest wants them instantiated in the namespace that declares them,
// hence asr_test.
INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsCloseTest, rev_test::RevTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsConnectionPolicyTest, rev_test::RevTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsPeerBehaviourTest, rev_test::RevTraits);
}  // namespace asr_test

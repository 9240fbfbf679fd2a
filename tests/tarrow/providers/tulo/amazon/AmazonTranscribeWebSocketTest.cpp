// The streaming recogniser against the loopback wss stand-in: the
// pre-signed URL (checked again with botocore), one audio frame per chunk,
// connection timing, the error table, the result-gap timer and handle
// identity.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "AmazonTranscribeRig.h"
#include "AwsTestSupport.h"
#include "ExitCodes.h"
#include "PeerBehaviours.h"
#include "WsRecogniserPeerTests.h"

namespace {

using amazon_test::AmazonRigTest;
using amazon_test::ExceptionFrame;
using amazon_test::Pcm;
using amazon_test::TranscriptFrame;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using S = amzws_status_type;

// Builds a transcript frame with one result of one word, whose times stand on both the result and
// the item. The word goes into the JSON as it is, so it must not hold quotes or backslashes.
// Passing false as the last argument makes the result final.
std::string partial(const std::string& word, double start = 0.0, double end = 0.5, bool isPartial = true) {
  return TranscriptFrame(std::string(R"({"Transcript":{"Results":[{"IsPartial":)") + (isPartial ? "true" : "false") +
                         R"(,"StartTime":)" + std::to_string(start) + R"(,"EndTime":)" + std::to_string(end) +
                         R"(,"Alternatives":[{"Transcript":")" + word + R"(","Items":[{"Content":")" + word +
                         R"(","StartTime":)" + std::to_string(start) + R"(,"EndTime":)" + std::to_string(end) +
                         "}]}]}]}}");
}

// A well-formed message with neither words nor an error, for tests of what such a message does and
// does not reset.
const std::string kNoResults = TranscriptFrame(R"({"Transcript":{"Results":[]}})");

// Creating the recogniser must open nothing; the first chunk does. sendNow is used here because
// send would also run the I/O context, and the CONNECTING state could be gone before it is
// checked.
TEST_F(AmazonRigTest, ConnectsLazilyWithAUrlBotocoreAccepts) {
  start("", "news-names");
  settle();
  EXPECT_EQ(_server->count("connect"), 0u);
  EXPECT_FALSE(_provider->isReady());

  sendNow(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_CONNECTING);
  // Chunks while connecting are dropped, without a second attempt.
  sendNow(Pcm(20));
  sendNow(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_CONNECTING);
  ASSERT_TRUE(runUntil([&] { return _provider->isReady(); }));
  ASSERT_EQ(_server->count("connect"), 1u);
  // Zero frames shows that the three chunks were not queued up and sent once the connection
  // opened.
  EXPECT_EQ(_server->count("binary"), 0u);

  const std::string host = _server->header(1, "Host");
  EXPECT_EQ(host, "localhost:" + std::to_string(_server->port()));
  const std::string path = _server->eventsOf("connect", 1)[0]["path"].asString();
  // rfind with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(path.rfind("/stream-transcription-websocket?", 0), 0u);
  EXPECT_EQ(queryValue(1, "language-code"), "en-US");
  EXPECT_EQ(queryValue(1, "media-encoding"), "pcm");
  EXPECT_EQ(queryValue(1, "sample-rate"), "16000");
  EXPECT_EQ(queryValue(1, "vocabulary-name"), "news-names");
  EXPECT_EQ(queryValue(1, "X-Amz-Expires"), "300");
  // queryValue does not decode, so the slash after the key id is still %2F.
  EXPECT_EQ(queryValue(1, "X-Amz-Credential").rfind(std::string(amazon_test::kAccessKeyId) + "%2F", 0), 0u);

  Json::Value check;
  check["mode"] = "verify-url";
  check["url"] = "https://" + host + path;
  check["secret"] = amazon_test::kSecretKey;
  check["region"] = "us-east-1";
  const Json::Value verdict = aws_test::RunBotocoreSigner(check);
  EXPECT_TRUE(verdict["ok"].asBool()) << verdict;

  // The service's request id names the session, in the log too.
  EXPECT_EQ(_provider->getSessionId(), "request-1");
  EXPECT_TRUE(_log.holds("AMZWS: session id 'request-1'"));
}

// In the hour a clock goes back a local reading names two moments: the URL
// is dated from the UTC one, as botocore dates it, not an hour off.
class AmazonRepeatedHourTest : public AmazonRigTest {
 protected:
  // Connects at local time 01:30 on the morning British Summer Time ends
  // (TZ Europe/London), the moment being `utc`.
  void expectDatedAsBotocoreDatesIt(const char* utc, const char* amzDate) {
    std::optional<asr_test::ScopedEnv> zone;
    zone.emplace("TZ", "Europe/London");
    ::tzset();
    const auto local = boost::posix_time::time_from_string("2026-10-25 01:30:00");
    const auto moment = boost::posix_time::time_from_string(utc);
    // The clock gets both readings. The two tests below share the local one and differ in the UTC
    // one, so a URL dated from local time would fail one of them.
    _clock.restart(local, moment);
    std::tm tm = boost::posix_time::to_tm(moment);
    // timegm takes the fields as UTC, where mktime would apply the London zone set above and could
    // move the moment by an hour.
    const std::time_t unixSeconds = ::timegm(&tm);
    start();
    sendNow(Pcm(20));
    ASSERT_TRUE(runUntil([&] { return _provider->isReady(); }));
    EXPECT_EQ(queryValue(1, "X-Amz-Date"), amzDate);

    Json::Value req;
    req["mode"] = "query";
    req["time"] = Json::Int64(unixSeconds);
    req["access"] = amazon_test::kAccessKeyId;
    req["secret"] = amazon_test::kSecretKey;
    req["region"] = "us-east-1";
    req["host"] = "localhost";
    req["port"] = _server->port();
    req["language"] = "en-US";
    const Json::Value theirs = aws_test::RunBotocoreSigner(req);
    const std::string url = theirs["url"].asString();
    const auto at = url.find("X-Amz-Signature=");
    ASSERT_NE(at, std::string::npos) << theirs;
    // "X-Amz-Signature=" is 16 characters long and the signature is 64 hex digits, so the cut
    // leaves out anything that follows it.
    EXPECT_EQ(queryValue(1, "X-Amz-Signature"), url.substr(at + 16, 64));
    // tzset reads TZ anew, so the variable has to be let go before the call below.
    zone.reset();
    ::tzset();
  }
};

// Summer time is an hour ahead of UTC, so local 01:30 is 00:30 UTC.
TEST_F(AmazonRepeatedHourTest, TheFirstOneThirtyIsSummerTime) {
  expectDatedAsBotocoreDatesIt("2026-10-25 00:30:00", "20261025T003000Z");
}

// An hour later the clock reads 01:30 again, now equal to UTC. The X-Amz-Date is the one thing
// that tells the two apart.
TEST_F(AmazonRepeatedHourTest, TheSecondOneThirtyIsGreenwichTime) {
  expectDatedAsBotocoreDatesIt("2026-10-25 01:30:00", "20261025T013000Z");
}

TEST_F(AmazonRigTest, EachChunkIsOneAudioFrame) {
  start();
  ASSERT_TRUE(openConnection(1));
  // The sizes are 640, 320, 31 and 1000 bytes: a usual chunk, a shorter one, an odd number of
  // bytes and one that is no whole number of milliseconds. Each must arrive as its own frame,
  // neither joined nor padded.
  const std::vector<std::string> chunks = {Pcm(20, 'a'), std::string(320, 'b'), std::string(31, 'c'),
                                           std::string(1000, 'd')};
  for (const auto& c : chunks) send(c);
  // After the chunk that opened the stream.
  ASSERT_TRUE(runUntil([&] { return _server->count("binary", 1) == 1 + chunks.size(); }));
  auto frames = _server->binaryFrames(1);
  // Drops the frame of openConnection's chunk, so that frames[i] belongs to chunks[i].
  frames.erase(frames.begin());
  std::string all;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EventStreamMessage m;
    ASSERT_TRUE(m.decodeFromString(frames[i]));
    EXPECT_EQ(m.getPayload(), chunks[i]);
    const EventStreamMessage::header_list expected = {{":content-type", {"application/octet-stream", 7}},
                                                      {":event-type", {"AudioEvent", 7}},
                                                      {":message-type", {"event", 7}}};
    // The whole list is compared, so an extra header fails the test as a missing one does.
    EXPECT_EQ(m.getHeaders(), expected);
    all += frames[i];
  }
  // The frames are joined end to end, so the decoder has to find each boundary from the lengths
  // inside the frames. A wrong length would spoil the count or the payloads after it.
  const Json::Value decoded = aws_test::RunBotocoreDecoder(all);
  ASSERT_EQ(decoded.size(), chunks.size());
  EXPECT_EQ(decoded[3]["payload"].asString(), voro_test::Hex(chunks[3]));
  // The stream's first chunk started the clock; 640, 320, 31 and 1000 bytes
  // add 20, 10, 0 and 31 ms.
  EXPECT_EQ(_provider->getAudioClock() - _provider->audioStart(), milliseconds(61));
}

TEST_F(AmazonRigTest, RefusedHandshakeIsRetriedNoSoonerThanASecondLater) {
  // A body that echoes the access key id.
  start(std::string(R"({"connections": [[{"reject": 403, "body": "no access for )") + amazon_test::kAccessKeyId +
        R"("}]]})");
  send(Pcm(20));
  ASSERT_TRUE(runUntil([&] { return _provider->getStatus() == S::AMZWS_IDLE; }));
  EXPECT_EQ(_provider->getLastAsrStatus(), "Failed");
  EXPECT_TRUE(_log.holds("AMZWS: Web socket connection has failed: "));
  EXPECT_TRUE(_log.holds("AMZWS: handshake answered 403"));
  EXPECT_TRUE(_log.holds("AMZWS: the service refused the connection: HTTP 403 Forbidden: no access for "))
      << "with the first part of its body";
  EXPECT_FALSE(_log.holds(amazon_test::kAccessKeyId)) << "masked";

  // 999 ms after the failure a chunk must still be dropped, and one millisecond more lets the next
  // chunk connect, so the wait ends at exactly one second.
  _clock.advanceMillis(999);
  send(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  _clock.advanceMillis(1);
  sendNow(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_CONNECTING);
  ASSERT_TRUE(runUntil([&] { return _provider->isReady(); }));
  EXPECT_EQ(_server->count("connect"), 2u);
  // The refused handshake used up number 1, so the session that opens is the second request.
  EXPECT_EQ(_provider->getSessionId(), "request-2");
}

// Credentials the service refuses are not mended by waiting: attempts are
// spaced, an answer of another kind starts the count again, and the third
// refusal in a row ends the job as an authentication refusal.
TEST_F(AmazonRigTest, ThirdRefusedHandshakeInARowEndsTheJob) {
  // The body is JSON inside the script's JSON. The raw string keeps the backslashes, so that the
  // inner quotes reach the script parser escaped.
  const std::string refused =
      R"([{"reject": 403, "body": "{\"__type\": \"InvalidSignatureException\", \"message\": \"The request )"
      R"(signature we calculated does not match the signature you provided.\"}"}])";
  // The attempts are answered 403, 500, 403, 403 and, from the default, 403. The refusals in a row
  // count 1, 0, 1, 2, 3, so the job ends at the fifth attempt although that is the fourth refusal
  // in all.
  start(R"({"connections": [)" + refused + R"(, [{"reject": 500, "body": "busy"}], )" + refused + "," + refused +
        "]," + R"("default": )" + refused + "}");
  for (size_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 1) waitOutRetry();
    send(Pcm(20));
    ASSERT_TRUE(runUntil(
        [&] { return _server->count("rejected") == attempt && _provider->getStatus() == S::AMZWS_IDLE; }));
    EXPECT_EQ(_errors.size(), attempt < 5 ? 0u : 1u) << "the 500 started the count again";
  }
  ASSERT_EQ(_errors.size(), 1u);
  EXPECT_EQ(_errors[0].code, ERROR_NO_AUTHENTICATE);
  // The channel is the one the rig passes when it creates the recogniser.
  EXPECT_EQ(_errors[0].channel, 2u);
  EXPECT_TRUE(_log.holds("AMZWS: the service refused the credentials 3 times in a row (HTTP 403); ending the job"));
  // Nothing more is tried.
  for (int i = 0; i < 3; ++i) {
    // Time is moved on by 90 seconds in all, so that the lack of new attempts is not just a short
    // retry wait still running.
    _clock.advance(seconds(30));
    send(Pcm(20));
  }
  settle();
  EXPECT_EQ(_server->count("connect"), 5u);
  EXPECT_EQ(_errors.size(), 1u);
}

// Handles of attempts that failed are let go however many there are: the
// recogniser keeps at most the live connection and the newest.
TEST_F(AmazonRigTest, HandlesOfFailedAttemptsAreLetGo) {
  start(R"({"default": [{"reject": 503, "body": "busy"}]})");
  // With forty failures, keeping one handle for each would show as 40 against the limit of 2.
  for (size_t attempt = 1; attempt <= 40; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 1) waitOutRetry();
    send(Pcm(20));
    ASSERT_TRUE(runUntil(
        [&] { return _server->count("rejected") == attempt && _provider->getStatus() == S::AMZWS_IDLE; }));
  }
  EXPECT_GE(_provider->connectionHandlesKept(), 1u) << "the newest is kept";
  EXPECT_LE(_provider->connectionHandlesKept(), 2u);
  // Unlike a 403, a 503 does not count towards ending the job, even forty times in a row.
  EXPECT_TRUE(_errors.empty()) << "a busy service is no reason to stop";
}

// The service ends a stream at an empty audio event and sends its last
// results before it closes: the recogniser sends one at shut-down.
TEST_F(AmazonRigTest, ClosingEndsTheStreamWithAnEmptyAudioEvent) {
  start();
  ASSERT_TRUE(openConnection(1));
  send(Pcm(20, 'a'));
  ASSERT_TRUE(runUntil([&] { return _server->count("binary", 1) == 2; }));
  _provider->close();
  ASSERT_TRUE(runUntil([&] { return _server->count("closed", 1) == 1; }));
  const auto frames = _server->binaryFrames(1);
  ASSERT_EQ(frames.size(), 3u);
  // The last frame must be the empty one; audio sent after it would come too late for the service.
  const Json::Value decoded = aws_test::RunBotocoreDecoder(frames.back());
  ASSERT_EQ(decoded.size(), 1u) << decoded;
  EXPECT_EQ(decoded[0]["payload"].asString(), "");
  EXPECT_EQ(decoded[0]["headers"][":event-type"].asString(), "AudioEvent");
  EXPECT_EQ(decoded[0]["headers"][":message-type"].asString(), "event");
  EXPECT_EQ(_server->eventsOf("closed", 1)[0]["code"].asInt(), 1001) << "going away";
}

TEST_F(AmazonRigTest, ConnectionThatCannotBeMadeIsRetriedASecondLater) {
  start();
  // A TLS set-up that fails refuses the connection before it is made.
  _provider->setTrustedCAFile(_dir.file("missing.pem"));
  // The failure happens while the connection is being set up, so there is no handshake and the
  // state is idle again straight away.
  send(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  EXPECT_EQ(_provider->getLastAsrStatus(), "Init Failed");
  EXPECT_TRUE(_log.holds("AMZWS: connection inititalization error: "));
  // The right file is put back before the wait is over, so the later attempt can succeed and the
  // one thing holding it back is the clock.
  _provider->setTrustedCAFile(_certs.caFile());
  _clock.advanceMillis(999);
  send(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  _clock.advanceMillis(1);
  sendNow(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_CONNECTING);
  ASSERT_TRUE(runUntil([&] { return _provider->isReady(); }));
}

TEST_F(AmazonRigTest, ConnectionThatNeverOpensIsReplacedAfterThirtySeconds) {
  start();
  sendNow(Pcm(20));  // an attempt, not yet run
  // Nothing runs the I/O context between these chunks, so the first attempt cannot open while the
  // clock moves. At exactly 30 seconds it still counts as pending; one millisecond later it is
  // replaced.
  _clock.advance(seconds(30));
  sendNow(Pcm(20));
  EXPECT_FALSE(_log.holds("seems to be stuck"));
  _clock.advanceMillis(1);
  sendNow(Pcm(20));
  EXPECT_TRUE(_log.holds("Manually restarting AMZWS connection, seems to be stuck"));
  ASSERT_TRUE(runUntil([&] {
    return _provider->isReady() && _server->count("connect") == 2 && _server->count("closed") == 1;
  }));
  // The replaced attempt opened late and was closed; the newer one stays.
  const int current = currentConn();
  ASSERT_TRUE(current == 1 || current == 2);
  const auto closed = _server->eventsOf("closed");
  // The numbers are 1 and 2, so 3 minus the current one names the other.
  EXPECT_EQ(closed[0]["conn"].asInt(), 3 - current);
  EXPECT_EQ(closed[0]["code"].asInt(), 1001);
  EXPECT_TRUE(_provider->isReady());
}

// A stream the service ends before it is healthy is a failed attempt: the
// next waits a second from the end, and after a send error two.
TEST_F(AmazonRigTest, ServiceCloseAndSendErrorWaitBeforeTheNextAttempt) {
  start();
  // Started before the first connection, so that the status packets checked further down have
  // somewhere to go.
  startSupervisor();
  ASSERT_TRUE(openConnection(1));
  ASSERT_TRUE(_server->close(1, 1000, "bye"));
  ASSERT_TRUE(runUntil([&] { return _provider->getStatus() == S::AMZWS_IDLE; }));
  EXPECT_TRUE(_log.holds("AMZWS: close code: 1000 (Normal close), close reason: bye\n"));
  EXPECT_EQ(_provider->getLastAsrStatus(), "Closed");
  // No time has passed since the close, so this chunk must be dropped and not start an attempt.
  sendNow(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  _clock.advance(seconds(1));
  sendNow(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_CONNECTING);
  ASSERT_TRUE(runUntil([&] { return _provider->isReady(); }));

  // A close of ours leaves the state to the close event; a chunk before it
  // finds the connection unusable.
  _provider->close();
  send(Pcm(20));
  EXPECT_TRUE(_log.holds("AMZWS: write error: "));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  bool sawSendFailed = false;
  // packets() empties what was received, so all of it is searched in one pass; other statuses come
  // in the same batch.
  for (const auto& p : packets()) sawSendFailed |= p["AsrStatus"].asString() == "Data Send Failed";
  EXPECT_TRUE(sawSendFailed);
  // The wait is now twice the earlier one: at 1999 ms a chunk still leaves the state idle, and at
  // 2000 ms it connects.
  _clock.advanceMillis(1999);
  send(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  _clock.advanceMillis(1);
  sendNow(Pcm(20));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_CONNECTING);
  ASSERT_TRUE(runUntil([&] { return _provider->isReady(); }));
  // The first connection, the one after the service's close and the one after the write error; the
  // dropped chunks added none.
  EXPECT_EQ(_server->count("connect"), 3u);
}

// One row of the error table: what the service sends and how much audio went before it, then
// whether an error report is expected, which exit code is asked for and which status text is sent.
struct ExceptionCase {
  const char* name;
  const char* type;
  const char* text;
  size_t audioSeconds;  // on the connection before the exception
  bool stops;
  int exitCode;  // asked for; 0: none
  const char* status;
};

// One recogniser goes through all rows in turn. An error report does not disable it, so the next
// row can open a new connection with the same object.
TEST_F(AmazonRigTest, ExceptionFramesFollowTheErrorTable) {
  const ExceptionCase kCases[] = {
      {"throttling fails over", "ThrottlingException", "slow down", 0, true, 101, "ThrottlingException:slow down"},
      {"unrecognised client", "UnrecognizedClientException", "who", 0, true, 0, "UnrecognizedClientException:who"},
      {"invalid signature", "InvalidSignatureException", "sig", 0, true, 0, "InvalidSignatureException:sig"},
      {"limit early", "LimitExceededException", "too many", 2, true, 0, "LimitExceededException:too many"},
      {"bad request at 60 s", "BadRequestException", "odd", 60, true, 0, "BadRequestException:odd"},
      {"bad request at 61 s", "BadRequestException", "odd", 61, false, 0, "Provider request failed"},
      {"timed out", "BadRequestException", "Your request timed out", 1, false, 0, "Provider request failed"},
      {"another stream took the session", "ConflictException", R"({"Message":"x"})", 1, false, 0,
       "Stream taken over, reconnecting"},
      {"a type not in the table", "BrandNewException", R"({"Message":"what it said"})", 1, false, 0,
       R"(Provider Error: BrandNewException:{"Message":"what it said"})"},
  };
  start();
  startSupervisor();
  int conn = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Another code of the same rank first, so that a request shows.
    ExitCodes::update_exit_code(RECOVERY_BY_MULTIPLE_RESTART);
    ++conn;
    ASSERT_TRUE(openConnection(conn));
    ASSERT_EQ(currentConn(), conn);
    // The chunk that opened the stream starts the audio clock and adds nothing to it, so the
    // stream is exactly audioSeconds old. That makes the border sharp: a bad request at 60 seconds
    // stops the job, at 61 it does not.
    sendSeconds(c.audioSeconds);
    // Reports pile up over the rows, so each row checks the difference and not the total.
    const size_t errorsBefore = _errors.size();
    serverSends(conn, ExceptionFrame(c.type, c.text));
    // The state is idle as soon as the message is handled, before the closing handshake has
    // finished.
    EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
    EXPECT_EQ(_errors.size() - errorsBefore, c.stops ? 1u : 0u);
    if (c.stops) {
      EXPECT_EQ(_errors.back().code, ERROR_GENERAL);
      EXPECT_EQ(_errors.back().channel, 2u);
      EXPECT_TRUE(_log.holds("Suggesting program shutdown based on this error message site from AMZWS\n"));
    }
    // A row without an exit code must leave the stored code as it was set at the top of the loop.
    EXPECT_EQ(ExitCodes::storedCode(), c.exitCode != 0 ? c.exitCode : RECOVERY_BY_MULTIPLE_RESTART);
    std::vector<std::string> statuses;
    for (const auto& p : packets()) {
      if (p.isMember("AsrStatus")) statuses.push_back(p["AsrStatus"].asString());
    }
    // Searched for and not compared as a list, because the statuses of connecting come in the same
    // batch.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.status), statuses.end()) << c.status;
    // The recogniser closed the connection; the next chunk reconnects.
    ASSERT_TRUE(runUntil([&] { return _server->count("closed", conn) == 1; }));
    EXPECT_EQ(_server->eventsOf("closed", conn)[0]["code"].asInt(), 1001);
  }
}

// A brief incident is waited out; one that lasts minutes ends the job.
TEST_F(AmazonRigTest, UnavailableInARowForMinutesStopsWith102) {
  start();
  // A different code is stored first, so that both an early change and the final one can be seen.
  ExitCodes::update_exit_code(RECOVERY_BY_FAILOVER);
  int conn = 0;
  // Each call opens a new connection, since the exception ends the one it arrives on. Waiting out
  // the retry also moves the clock on a little each time.
  auto unavailable = [&] {
    ++conn;
    ASSERT_TRUE(openConnection(conn));
    serverSends(conn, ExceptionFrame("ServiceUnavailableException", "busy"));
  };
  // Two, a message without error, two more: no stop.
  unavailable();
  unavailable();
  ++conn;
  ASSERT_TRUE(openConnection(conn));
  // Even a message without words ends the run of failures, so the exception that follows on this
  // same connection counts as the first of a new run.
  serverSends(conn, kNoResults);
  serverSends(conn, ExceptionFrame("ServiceUnavailableException", "busy"));
  unavailable();
  EXPECT_TRUE(_errors.empty());
  EXPECT_EQ(ExitCodes::storedCode(), RECOVERY_BY_FAILOVER);
  // The third and fourth in a row, within seconds of the first.
  unavailable();
  unavailable();
  // Four in a row are not enough by themselves; the run must also have lasted long enough.
  EXPECT_TRUE(_errors.empty());
  EXPECT_EQ(ExitCodes::storedCode(), RECOVERY_BY_FAILOVER);
  // Still unavailable three minutes after the first of the run.
  _clock.advance(seconds(180));
  unavailable();
  // This is the fifth of the run that began after the message without error, and the first to come
  // three minutes or more after its start.
  ASSERT_EQ(_errors.size(), 1u);
  EXPECT_EQ(ExitCodes::storedCode(), RECOVERY_BY_MULTIPLE_RESTART);
}

// The table of PeerBehaviours.h against this service: however a stream
// ends before it is healthy, the next attempt waits; refusals that waiting
// cannot mend end the job after three.
TEST_F(AmazonRigTest, EveryWayTheServiceEndsAStreamIsSpacedAndSaid) {
  using asr_test::CloseWith;
  using asr_test::EveryConnection;
  using asr_test::Expect;
  using asr_test::SendBinary;
  using asr_test::SessionEnd;
  using B = asr_test::PeerBehaviour;
  // Turns a behaviour from the shared table into the script and log line for this service. An
  // empty result means the row does not apply here, and the loop below skips it.
  auto peer = [](B b) -> std::optional<asr_test::PeerCase> {
    switch (b) {
      case B::kCloseAtOnce:
        return SessionEnd(EveryConnection({CloseWith(1011, "going down")}),
                          "AMZWS: close code: 1011 (Internal endpoint error), close reason: going down");
      case B::kAudioThenUnknownError:
        return SessionEnd(
            EveryConnection({Expect("binary"), SendBinary(ExceptionFrame(
                                                   "BrandNewException", R"({"Message":"a failure no table lists"})"))}),
            R"(AMZWS: connection error message: BrandNewException:{"Message":"a failure no table lists"})");
      case B::kOneResultThenClose:
        // The single result is final and the stream still ends early, so a result alone must not
        // make a stream count as healthy and lift the wait.
        return SessionEnd(EveryConnection({Expect("binary"), SendBinary(partial("hello", 0.0, 0.5, false)),
                                           CloseWith(1011, "stream ended")}),
                          "AMZWS: close code: 1011 (Internal endpoint error), close reason: stream ended");
      case B::kUnaskedEndOfTranscript:
        return std::nullopt;  // the service has no such event
      case B::kRefused401:
      case B::kRefused403: {
        auto c = asr_test::RefusalCase(b, "AMZWS");
        // The shared refusal case is kept except for its last log line, which is worded for this
        // service's credentials.
        c->endLine = "Authentication refused: check the Avocado access key, secret and session token";
        return c;
      }
      case B::kModelNotFound404:
        return asr_test::RefusalCase(b, "AMZWS");
    }
    return std::nullopt;
  };
  for (const asr_test::PeerRow& row : asr_test::kPeerRows) {
    const std::optional<asr_test::PeerCase> c = peer(row.behaviour);
    if (!c) continue;
    SCOPED_TRACE(row.name);
    if (_provider) {
      _provider->close();
      ASSERT_TRUE(runUntil([&] { return _provider->connectionObjectsAlive() == 0; }));
      _provider.reset();
    }
    _server.reset();
    // Errors and log lines of the row before would otherwise satisfy or spoil the checks of this
    // one.
    _errors.clear();
    (void)_log.take();
    start(c->script);
    ASSERT_TRUE(asr_test::WatchPeer(
        _ioc,
        [&] {
          // Clock and audio move in step, 20 ms each, so retry waits run out at the pace of a live
          // audio source and not by a jump.
          _clock.advanceMillis(20);
          sendNow(Pcm(20));
        },
        [&] { return _provider->getStatus() == S::AMZWS_IDLE; }, [&] { return _provider->isReady(); },
        [&] { return !_errors.empty(); }));
    const size_t handshakes = _server->count("connect");
    // The upper bound shows that attempts are spaced: reconnecting on each chunk would go past it.
    EXPECT_LE(handshakes, asr_test::kMostHandshakes);
    EXPECT_TRUE(_log.holds(c->logText)) << "the service's words in the log";
    if (asr_test::IsRefusal(row.behaviour)) {
      // An exact count: fewer would give up too early, and more would mean that attempts went on
      // after the job had ended.
      EXPECT_EQ(handshakes, asr_test::kRefusalsThatEndTheJob);
      ASSERT_EQ(_errors.size(), 1u);
      EXPECT_EQ(_errors[0].code, c->error);
      EXPECT_TRUE(_log.holds(c->endLine)) << "the line that names what to fix";
    } else {
      // At least two handshakes show that the spacing did not turn into giving up.
      EXPECT_GE(handshakes, 2u) << "tried again";
      EXPECT_TRUE(_errors.empty()) << "never fatal";
    }
  }
}

TEST_F(AmazonRigTest, VocabularyNotReadyIsDroppedForLaterConnections) {
  start("", "news-names");
  ASSERT_TRUE(openConnection(1));
  EXPECT_EQ(queryValue(1, "vocabulary-name"), "news-names");
  serverSends(1, ExceptionFrame("BadRequestException", "The requested vocabulary isn't ready"));
  // A bad request this early in a stream would normally stop the job, as the error table test
  // shows. This text is the exception: the vocabulary is dropped and the job goes on.
  EXPECT_TRUE(_errors.empty());
  EXPECT_EQ(_provider->getVocabulary(), "");
  ASSERT_TRUE(openConnection(2));
  EXPECT_EQ(queryValue(2, "vocabulary-name"), "(absent)");
  // The rest of the query must stay in place when the vocabulary is left out.
  EXPECT_EQ(queryValue(2, "sample-rate"), "16000");
}

TEST_F(AmazonRigTest, LateFinalResultAndBrokenFrameRestartTheConnection) {
  start();
  startSupervisor();
  ASSERT_TRUE(openConnection(1));
  // Ten chunks of one second each; the chunk that opened the stream adds nothing to the audio
  // clock.
  sendSeconds(10);
  // Ends 6 s into the stream while 10 s of audio went out: 4 s late.
  serverSends(1, partial("late", 5.0, 6.0, false));
  // The late result is not passed on, although it is final and well formed.
  EXPECT_TRUE(_results.empty());
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  EXPECT_TRUE(_errors.empty());
  // Each call empties the supervisor's queue, so the second call returns just what was sent since
  // the first. Packets without an AsrStatus are passed over.
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& p : packets()) {
      if (p.isMember("AsrStatus")) out.push_back(p["AsrStatus"].asString());
    }
    return out;
  };
  auto seen = statuses();
  // The two spaces are part of the status text.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Delay  buildup, resyncing"), seen.end());

  ASSERT_TRUE(openConnection(2));
  std::string broken = partial("word");
  // Flipping one bit in the middle keeps the frame's length but breaks its checksum, so the fault
  // is found by validation and not by a short read.
  broken[broken.size() / 2] = static_cast<char>(broken[broken.size() / 2] ^ 0x10);
  serverSends(2, broken);
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  seen = statuses();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Provider Error: Event Stream validation"), seen.end());
  // A broken frame costs the connection and not the job: the next chunk after the wait connects
  // again.
  ASSERT_TRUE(openConnection(3));
}

TEST_F(AmazonRigTest, ResultsCarryTheirWordsAndAudioClock) {
  start();
  ASSERT_TRUE(openConnection(1));
  sendSeconds(2);
  serverSends(1, partial("hello", 0.5, 0.6));
  ASSERT_EQ(_results.size(), 1u);
  // A reference into the vector, so it is read before a further result could make the vector grow
  // and move its elements.
  const AsrMessage& m = _results[0];
  ASSERT_EQ(m.getResultSize(), 1u);
  EXPECT_EQ(m.aResultWords.firstWord()->getWord(), "hello");
  EXPECT_EQ(m.ptEarliestResultTime, _provider->audioStart() + milliseconds(500));
  // The latest time is 20 ms before the word's end: 600 - 20 = 580 ms.
  EXPECT_EQ(m.ptLatestResultTime, _provider->audioStart() + milliseconds(580));
  // Two seconds were sent after the chunk that started the clock.
  EXPECT_EQ(m.ptCurrentAudioTime, _provider->audioStart() + seconds(2));
  EXPECT_FALSE(m.isFinal);
  // A message with neither words nor error is not passed on.
  serverSends(1, kNoResults);
  EXPECT_EQ(_results.size(), 1u);
}

TEST_F(AmazonRigTest, ResultGapTimerRedeliversThePartialThenRefreshes) {
  start();
  ASSERT_TRUE(openConnection(1));
  serverSends(1, partial("hello"));
  ASSERT_EQ(_results.size(), 1u);
  // Moving the clock is enough to fire the timer; the I/O context need not run before the log and
  // results are checked.
  _clock.advance(seconds(5));
  EXPECT_TRUE(_log.holds("AMZWS: result gap timer expired!\n"));
  EXPECT_TRUE(_log.holds("Reprocessing last partial message\n"));
  ASSERT_EQ(_results.size(), 2u);
  // The same word object is delivered again, not a new one with equal text.
  EXPECT_EQ(_results[1].aResultWords.firstWord(), _results[0].aResultWords.firstWord());
  _clock.advance(seconds(5));
  // The timer arms itself again after it expires, so the partial comes a third time.
  EXPECT_EQ(_results.size(), 3u);

  // 61 s of audio without a result: the next expiry replaces the connection.
  sendSeconds(61);
  // The last result came at the start of the audio, so all 61 seconds count as time without one.
  _clock.advance(seconds(5));
  EXPECT_TRUE(_log.holds("ERROR: 61 seconds of audio elapsed since last result, forcing a web socket refresh"));
  ASSERT_TRUE(runUntil([&] { return _server->count("closed", 1) == 1; }));
  EXPECT_EQ(_provider->getStatus(), S::AMZWS_IDLE);
  ASSERT_TRUE(openConnection(2));
}

TEST_F(AmazonRigTest, ResultGapTimerLeavesFinalResultsAndResultlessConnections) {
  start();
  ASSERT_TRUE(openConnection(1));
  serverSends(1, partial("done", 0.0, 0.5, false));
  ASSERT_EQ(_results.size(), 1u);
  _clock.advance(seconds(5));
  EXPECT_TRUE(_log.holds("AMZWS: result gap timer expired!\n"));
  // The timer fires, but a final result is not delivered a second time; that would repeat finished
  // text.
  EXPECT_EQ(_results.size(), 1u);

  // A connection that never gave a result is never replaced by the timer.
  ASSERT_TRUE(_server->close(1));
  ASSERT_TRUE(runUntil([&] { return _provider->getStatus() == S::AMZWS_IDLE; }));
  ASSERT_TRUE(openConnection(2));
  // More audio than the 61 seconds that forced a refresh in the test above, and time enough for
  // several expiries. The difference is that this connection has not given a result yet.
  sendSeconds(70);
  _clock.advance(seconds(20));
  EXPECT_FALSE(_log.holds("forcing a web socket refresh"));
  EXPECT_TRUE(_provider->isReady());
}

TEST_F(AmazonRigTest, MessageWithoutWordsDoesNotRearmTheGapTimer) {
  struct Case {
    const char* name;
    std::string frame;
    bool rearms;
  };
  // The timer runs 5 seconds from the first chunk, and the message comes at 4. If it rearms the
  // timer, nothing expires at 5 seconds; if not, the expiry is logged then.
  const Case kCases[] = {{"no words", kNoResults, false}, {"words", partial("hi"), true}};
  start();
  int conn = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++conn;
    ASSERT_TRUE(openConnection(conn));  // its first chunk arms the timer
    // Empties the log, so that an expiry from the case before is not taken for one of this case.
    _log.take();
    _clock.advance(seconds(4));
    serverSends(conn, c.frame);
    _clock.advance(seconds(1));
    EXPECT_EQ(_log.holds("AMZWS: result gap timer expired!\n"), !c.rearms);
    // Closed from the service's side so that the next case starts on a connection, and with a
    // timer, of its own.
    ASSERT_TRUE(_server->close(conn));
    ASSERT_TRUE(runUntil([&] { return _provider->getStatus() == S::AMZWS_IDLE; }));
  }
}

TEST_F(AmazonRigTest, EventsOfAReplacedConnectionChangeNothing) {
  start();
  ASSERT_TRUE(openConnection(1));
  // Copied while the connection is current; after the reconnection the recogniser holds another
  // handle.
  const connection_hdl first = _provider->currentHandle();
  ASSERT_TRUE(_server->close(1));
  ASSERT_TRUE(runUntil([&] { return _provider->getStatus() == S::AMZWS_IDLE; }));
  ASSERT_TRUE(openConnection(2));

  // Built by hand, because the old connection is closed and can deliver nothing more itself. It
  // needs no message manager, hence the empty pointer.
  auto msg = std::make_shared<message_ptr::element_type>(message_ptr::element_type::con_msg_man_ptr(),
                                                           websocketpp::frame::opcode::binary);
  msg->set_payload(partial("stale"));
  // The notice about an old handle is written to standard output and not to the recorded log.
  testing::internal::CaptureStdout();
  _provider->on_message(first, msg);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AMZWS: non-active connect handle on-message\n"), std::string::npos);
  // Called on the base class to go round the rig's counters. The first connection's end has been
  // counted already, and counting it again would upset the comparison of made and ended
  // connections in TearDown.
  _provider->AmazonTranscribeWebSocket::on_fail(first);
  _provider->AmazonTranscribeWebSocket::on_close(first);
  _provider->on_open(first);
  settle();
  EXPECT_TRUE(_results.empty());
  EXPECT_TRUE(_provider->isReady());
  // The stale open event must not replace the session id either.
  EXPECT_EQ(_provider->getSessionId(), "request-2");
  // The current connection still carries audio.
  send(Pcm(20));
  send(Pcm(20));
  // The chunk from openConnection and the two above.
  ASSERT_TRUE(runUntil([&] { return _server->count("binary", 2) == 3; }));
}

TEST_F(AmazonRigTest, StatusPacketsOfARunWithAVocabulary) {
  // Started before the recogniser, so that the list begins with the first status it sends.
  startSupervisor();
  start("", "news-names");
  ASSERT_TRUE(openConnection(1));
  serverSends(1, partial("hello"));
  // A second result adds no packet: the time of the first result is reported once. The result on
  // the second connection below adds none either.
  serverSends(1, partial("again"));
  serverSends(1, ExceptionFrame("BadRequestException", "The requested vocabulary isn't ready"));
  ASSERT_TRUE(openConnection(2));
  serverSends(2, partial("more"));
  const std::vector<Json::Value> got = packets();

  Json::StreamWriterBuilder compact;
  // No indentation puts each packet on one line. Members are written in key order, so equal
  // packets give equal text.
  compact["indentation"] = "";
  std::vector<std::string> texts;
  // Taken by value, because the job id is removed and the time stamps are set to 0 before the
  // comparison.
  for (Json::Value p : got) {
    EXPECT_EQ(p["jobID"].asString(), "amazon-test");
    p.removeMember("jobID");
    // Time stamps are the wall clock's; their names are what counts.
    if (p.isMember("timestamps")) {
      for (const auto& name : p["timestamps"].getMemberNames()) p["timestamps"][name] = 0;
    }
    texts.push_back(Json::writeString(compact, p));
  }
  const std::vector<std::string> expected = {
      R"({"AsrStatus":"Connecting...","ModelID":"news-names","UsingModel":"Using Topic Model","type":"STATUS"})",
      R"({"AsrStatus":"Connected","timestamps":{"connected_asr_engine":0},"type":"STATUS"})",
      R"({"sessionID":"request-1","type":"STATUS"})",
      R"({"timestamps":{"first_asr_result":0},"type":"TIMESTAMP"})",
      R"({"AsrStatus":"Provider request failed","type":"STATUS"})",
      R"({"Track":"Model is not currently available","UsingModel":"Model is not currently available",)"
      R"("type":"STATUS"})",
      R"({"AsrStatus":"Closed","type":"STATUS"})",
      // A dropped vocabulary is still named, but no longer said to be used.
      R"({"AsrStatus":"Connecting...","ModelID":"news-names","type":"STATUS"})",
      R"({"AsrStatus":"Connected","timestamps":{"connected_asr_engine":0},"type":"STATUS"})",
      R"({"sessionID":"request-2","type":"STATUS"})",
  };
  // The whole sequence is compared, so an extra packet, a missing one or a changed order fails the
  // test.
  EXPECT_EQ(texts, expected);
  for (const auto& t : texts) {
    // The packets leave the process, so the signed URL and its keys must not show up in them, just
    // as TearDown demands of the log.
    for (const char* secret : {amazon_test::kSecretKey, amazon_test::kAccessKeyId, "X-Amz"}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
  }
}

}  // namespace

// The Microsoft recogniser over the fake SDK backend: the SDK calls it
// makes, event scripts delivered in order from sendAudio, spaced restarts
// after a session ends, every way the service ends one, the end after
// refused keys or requests, close(), and the factory's row.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "AsrProviderFactory.h"
#include "MicrosoftTestSupport.h"
#include "WordInfo.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using ms_test::CanceledAtEndOfStream;
using ms_test::CanceledWithError;
using ms_test::NoMatch;
using ms_test::Recognized;
using ms_test::Recognizing;
using ms_test::SessionStarted;
using ms_test::SessionStopped;
using Strings = std::vector<std::string>;

// Gives the words in order with their punctuation, so a closed sentence reads "dog."; the
// sentence-end mark is a separate property and does not show here.
std::vector<std::string> Texts(AsrMessage m) {
  std::vector<std::string> out;
  for (const auto& w : m.aResultWords.getWords()) out.push_back(w->getWord());
  return out;
}

// The tests drive the provider from two sides: feed() plays the audio thread with chunks of 20 ms,
// and fire() plays the SDK with scripted events. Restart waits are therefore measured in chunks,
// 50 to the second, and results and errors are looked for after a further chunk.
class MicrosoftProviderTest : public ms_test::MicrosoftFixture {};

// The whole call list is compared, so an added, missing or reordered call fails. The settings come
// before createRecognizer, and the phrase list comes after it.
TEST_F(MicrosoftProviderTest, ConstructionMakesTheSdkCallsInOrder) {
  struct Case {
    const char* name;
    bool profanityFilter;
    const char* vocabulary;
    Strings phraseCalls;
  };
  // Faults in the vocabulary are handled at two levels. An entry without a "content" text is
  // skipped and the others are kept, whereas text that cannot be parsed at all leaves out even the
  // createPhraseList call.
  const Case kCases[] = {
      {"default vocabulary: a phrase list without phrases", true, "", {"createPhraseList"}},
      {"phrases", false, R"([{"content": "Jane Doe"}, {"content": "Acme"}])",
       {"createPhraseList", "addPhrase Jane Doe", "addPhrase Acme"}},
      {"entries that are no phrases are skipped", true, R"([{"content": "Kept"}, "bare", 7, {"other": 1}, {}])",
       {"createPhraseList", "addPhrase Kept"}},
      {"vocabulary that is not JSON: no phrase list", true, "[{\"content\": ", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The old provider goes before its state is replaced, and the new state begins with an empty
    // call list, so the comparison sees this case's calls alone.
    _provider.reset();
    _state = std::make_shared<ms_test::FakeBackendState>();
    MicrosoftInitParams params("en-GB", false);
    params.bProfanityFilter = c.profanityFilter;
    params.additional_vocab = c.vocabulary;
    params.speechHost = "westeurope.stt.speech.example.test";
    MicrosoftProvider& provider = make(params);
    Strings expected = {"configFromEndpoint",
                        "requestWordLevelTimestamps",
                        "setStablePartialResultThreshold 3",
                        c.profanityFilter ? "setProfanity Removed" : "setProfanity Raw",
                        "createPushStream 16000 16 1",
                        "createRecognizer en-GB"};
    expected.insert(expected.end(), c.phraseCalls.begin(), c.phraseCalls.end());
    EXPECT_EQ(_state->callsCopy(), expected);
    EXPECT_EQ(_state->endpoint,
              "wss://westeurope.stt.speech.example.test/speech/recognition/conversation/cognitiveservices/v1"
              "?speechcontext-phraseDetection.enrichment.interimTemplate=ConversationIntermediateWithPunctuation");
    EXPECT_EQ(_state->subscriptionKey, ms_test::kSubscriptionKey);
    // A new provider is idle but ready for audio. startConnection reports success without starting
    // recognition, so a caller must not take its 0 for an open session.
    EXPECT_EQ(provider.status(), MS_IDLE);
    EXPECT_FALSE(provider.isActive());
    EXPECT_TRUE(provider.isReady());
    EXPECT_EQ(provider.startConnection(), 0);
    EXPECT_EQ(_state->starts(), 0) << "recognition starts with the first audio";
  }
  // The log is kept across the cases, hence one entry for each of the four providers built in the
  // loop.
  EXPECT_EQ(asr_test::SentValues(_log, "UsingModel"), Strings(4, "Not Using Topic Model"));
  make(MicrosoftInitParams("en-US", true));
  EXPECT_EQ(asr_test::SentValues(_log, "UsingModel").back(), "Using Topic Model");
}

// The start and the opening of the session are two separate steps. The first chunk moves the
// provider to MS_CONNECTED and is written to the stream at once, but "Connected" is reported only
// when the service's session event arrives.
TEST_F(MicrosoftProviderTest, TheFirstChunkStartsAndTheSessionReportsConnected) {
  MicrosoftProvider& provider = make();
  feed();
  EXPECT_EQ(_state->starts(), 1);
  EXPECT_EQ(_state->count("connectHandlers"), 1u);
  EXPECT_EQ(_state->bytesWritten(), ms_test::kChunkBytes);
  EXPECT_EQ(statuses(), Strings{"Connecting..."}) << "not connected before the service opens the session";
  EXPECT_EQ(provider.status(), MS_CONNECTED);

  ASSERT_TRUE(fire({SessionStarted("s-42")}));
  EXPECT_EQ(statuses(), (Strings{"Connecting...", "Connected"}));
  EXPECT_EQ(asr_test::SentValues(_log, "sessionID"), Strings{"s-42"});
  EXPECT_EQ(_log.count("MS: Started session s-42\n"), 1u);
  EXPECT_TRUE(provider.isActive());

  // The audio clock starts on the first chunk of the running session.
  feed();
  // The chunk sent before the session opened does not set the clock. It is set by the chunk just
  // fed, and three more then move it by 3 x 20 = 60 ms.
  const ptime start = _clock.now();
  EXPECT_EQ(provider.getAudioClock(), start);
  feed(3);
  EXPECT_EQ(provider.getAudioClock(), start + milliseconds(60));
  // One chunk before the session, one after it and three more make five: the early chunk was
  // written too, not dropped.
  EXPECT_EQ(_state->bytesWritten(), 5 * ms_test::kChunkBytes);
}

// Follows two phrases from SDK event to delivered result. Events are only held when they arrive,
// and a chunk of audio then delivers them in order.
TEST_F(MicrosoftProviderTest, EventScriptsAreDeliveredInOrderWithPlaceholderTimes) {
  make();
  ASSERT_TRUE(bringUp());
  const ptime phraseStart = _clock.now();  // when recognition started

  // Of these four events only the first yields a result: six words less four held back leave "the
  // quick". The three words of the second are all held back, and the last two events only leave a
  // line in the log.
  ASSERT_TRUE(fire({
      Recognizing(R"({"Text": "the quick brown fox jumps over", "Duration": 12000000})"),
      Recognizing(R"({"Text": "the quick brown", "Duration": 9000000})"),  // all unstable
      NoMatch(),
      Recognizing("not json"),
  }));
  _clock.advanceMillis(500);
  // This is the start of the next phrase, not of the final result itself, which is still placed
  // from the start of its own phrase.
  const ptime finalArrival = _clock.now();
  ASSERT_TRUE(fire({Recognized(R"({"DisplayText": "The quick brown fox jumps over the dog", "Duration": 34500000})")}));
  EXPECT_TRUE(results().empty()) << "results wait for the audio thread";
  EXPECT_EQ(_log.count("MS: Unable to parse recognizing response!\n"), 1u);
  EXPECT_EQ(_log.count("MS: NOMATCH: Speech could not be recognized (is audio suspended?)\n"), 1u);

  // The next phrase is placed from the moment the final result arrived.
  _clock.advanceMillis(1000);
  ASSERT_TRUE(fire({Recognizing(R"({"Text": "and then one two three four", "Duration": 5000000})")}));
  feed();
  auto r = results();
  // Five recogniser events that carried text or a failure gave no result of their own when nothing
  // was left to show, so what remains is one partial, one final and the next phrase's partial.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(Texts(r[0]), (Strings{"the", "quick"}));
  EXPECT_FALSE(r[0].isFinal);
  EXPECT_EQ(Texts(r[1]), (Strings{"The", "quick", "brown", "fox", "jumps", "over", "the", "dog."}));
  EXPECT_TRUE(r[1].isFinal);
  EXPECT_EQ(Texts(r[2]), (Strings{"and", "then"}));

  const auto& partial = r[0].aResultWords.getWords();
  EXPECT_EQ(partial[0]->getStart(), phraseStart);
  EXPECT_EQ(partial[1]->getStart(), phraseStart + milliseconds(100));
  EXPECT_EQ(partial[1]->getEnd(), phraseStart + milliseconds(150));
  // 12000000 ticks are 1200 ms. The last word kept reaches to the end of the phrase here, although
  // its ordinary end stays at 150 ms.
  EXPECT_EQ(partial[1]->getEndSpeechmaticsAndMicrosoftFakes(), phraseStart + milliseconds(1200));
  const auto& final = r[1].aResultWords.getWords();
  // The eighth word has index 7 and so starts 700 ms into the phrase, however long the phrase
  // really lasted.
  EXPECT_EQ(final[7]->getStart(), phraseStart + milliseconds(700));
  EXPECT_TRUE(final[7]->isEndOfSentence());
  EXPECT_EQ(r[1].ptLatestResultTime, phraseStart + milliseconds(3450));
  // The second phrase's partial arrived a second after the final result, yet its first word is
  // placed at the final's arrival.
  EXPECT_EQ(r[2].aResultWords.getWords()[0]->getStart(), finalArrival);

  feed(3);
  EXPECT_EQ(results().size(), 3u) << "each result is delivered once";
}

// Each kind of end goes through the same restart, and the cases differ in whether the recogniser
// can be used again. After the end of the stream or a stopped session the same one is started a
// second time.
TEST_F(MicrosoftProviderTest, AnEndedSessionRestartsWithTheNextChunk) {
  struct Case {
    const char* name;
    ms_test::FakeEvent end;
    const char* logLine;
    // An error cancellation spends the SDK's recognizer: the restart makes
    // a new one on a new push stream.
    bool bNewRecognizer;
  };
  const Case kCases[] = {
      {"connection failure", CanceledWithError(5, "Connection failed (no connection to the remote host)"),
       "MS: canceled for ErrorCode=5 ErrorDetails=Connection failed (no connection to the remote host)\n", true},
      {"end of stream", CanceledAtEndOfStream(), "MS: canceled reached EOF\n", false},
      {"session stopped", SessionStopped("s-1"), "MS: Session Stopped event\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    _provider.reset();
    _state = std::make_shared<ms_test::FakeBackendState>();
    MicrosoftProvider& provider = make();
    ASSERT_TRUE(bringUp("s-1"));
    // The result arrives just before the end and still waits for a chunk. It must survive the end
    // of its session and come out ahead of anything from the next one.
    ASSERT_TRUE(fire({Recognized(R"({"DisplayText": "Before."})"), c.end}));
    EXPECT_EQ(provider.status(), MS_IDLE);
    EXPECT_FALSE(provider.isActive());
    EXPECT_EQ(_log.count(c.logLine), 1u);
    // Log and statuses run on from case to case, so the counts are noted here and only the growth
    // is checked.
    const size_t nStarting = _log.count("MS: starting new connection.\n");
    const size_t nNewBefore = _log.count("MS: a new recognizer on a new audio stream\n");
    const size_t nStatuses = statuses().size();

    // The first restart waits a second.
    _state->setOnStart({SessionStarted("s-2")});
    // Noted before any audio is fed, as the scripted session event may fire as soon as the restart
    // happens; taken later, the wait could be for an event that never comes.
    const size_t target = _state->fired() + 1;
    // 49 chunks are 980 ms, just short of the wait. The next one completes the second and makes
    // the start, which shows that audio drives the restart.
    feed(49);
    EXPECT_EQ(_state->starts(), 1);
    feed();
    EXPECT_EQ(_log.count("MS: starting new connection.\n"), nStarting + 1);
    EXPECT_EQ(_state->starts(), 2);
    // A new recogniser always comes with its own push stream and its own handlers, so the three
    // counts must agree: two of each after an error cancellation, one of each otherwise.
    const size_t nRecognizers = c.bNewRecognizer ? 2u : 1u;
    EXPECT_EQ(_state->count("createPushStream 16000 16 1"), nRecognizers);
    const Strings calls = _state->callsCopy();
    EXPECT_EQ(static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                [](const std::string& call) { return call.rfind("createRecognizer ", 0) == 0; })),
              nRecognizers);
    EXPECT_EQ(_state->count("connectHandlers"), nRecognizers) << "the handlers are connected once a recognizer";
    EXPECT_EQ(_log.count("MS: a new recognizer on a new audio stream\n"), nNewBefore + (c.bNewRecognizer ? 1u : 0u));
    ASSERT_TRUE(_state->waitFired(target));
    ASSERT_TRUE(fire({Recognized(R"({"DisplayText": "After."})")}));
    EXPECT_TRUE(provider.isActive());
    const Strings all = statuses();
    EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(nStatuses), all.end()),
              (Strings{"Connecting...", "Connected"}));
    feed();
    auto r = results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(Texts(r[0]), Strings{"Before."});
    EXPECT_EQ(Texts(r[1]), Strings{"After."});
    EXPECT_TRUE(_errors.empty()) << "a session that ended is no error";
    // The provider is dropped before the results are cleared, so the next case counts its two
    // results from an empty list.
    _provider.reset();
    _results.clear();
  }
}

// Measures the waits between starts over a long run of failures, then over short sessions and a
// healthy one. The wait pending at any moment was set by the end before it, so a change in
// behaviour shows one measurement later.
TEST_F(MicrosoftProviderTest, SessionEndsAreSpacedAndOnlyAHealthySessionStartsTheSpacingOver) {
  MicrosoftProvider& provider = make();
  _state->setOnStart({CanceledWithError(kMsErrorConnectionFailure, "Connection failed (no connection to the remote host)")});
  feed();
  ASSERT_TRUE(_state->waitFired(1));
  // Milliseconds of audio from one start to the next.
  auto untilNextStart = [&] {
    // Both counts are taken before feeding. After a start the helper waits for all of that start's
    // scripted events, so the session has already ended, if it is going to, when the next
    // measurement begins. It returns -1 when 60 s of audio bring no start, twice the longest wait.
    const int starts = _state->starts();
    const size_t fired = _state->fired();
    for (long millis = 20; millis <= 60000; millis += 20) {
      feed();
      if (_state->starts() > starts) {
        EXPECT_TRUE(_state->waitFired(fired + _state->onStart.size()));
        return millis;
      }
    }
    return -1L;
  };
  // The wait doubles from one second after each failure: 1, 2, 4, 8, 16. The next doubling would
  // give 32 s and is held at 30, where it stays.
  for (long expected : {1000L, 2000L, 4000L, 8000L, 16000L, 30000L, 30000L}) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(untilNextStart(), expected);
    EXPECT_EQ(provider.status(), MS_IDLE);
  }
  // Three ends so far waited the longest.
  EXPECT_EQ(_log.count("MS: next start in 30000 ms\n"), 3u);

  // A session that delivers a result and ends at once is no better.
  _state->setOnStart(
      {SessionStarted("s-short"), Recognized(R"({"DisplayText": "Working."})"), SessionStopped("s-short")});
  // This first wait was set by the failure before it. The second one follows a short session, and
  // that it is still 30 s shows that a result alone does not reset the spacing.
  EXPECT_EQ(untilNextStart(), 30000L);
  EXPECT_EQ(untilNextStart(), 30000L);
  // One that lasts 10 s with audio is healthy: the next start comes at
  // once, and a failure after it waits a second again.
  _state->setOnStart({SessionStarted("s-ok")});
  // The wait left over from the second short session; the healthy one opens at its end. 500 chunks
  // then make the 10 s it has to last.
  EXPECT_EQ(untilNextStart(), 30000L);
  feed(500);
  ASSERT_TRUE(fire({SessionStopped("s-ok")}));
  _state->setOnStart({CanceledWithError(kMsErrorConnectionFailure, "Connection failed")});
  // 20 ms is a single chunk, so there was no wait at all. That start fails, and the spacing begins
  // again with 1000 and then 2000 ms.
  EXPECT_EQ(untilNextStart(), 20L);
  EXPECT_EQ(untilNextStart(), 1000L);
  EXPECT_EQ(untilNextStart(), 2000L);
  // One result from each of the two short sessions; neither was lost when its session closed.
  EXPECT_EQ(results().size(), 2u);
  EXPECT_TRUE(_errors.empty()) << "a failing connection is no fatal error";
}

// A refused key is retried twice with the usual spacing before it counts as final, so a single
// refusal does not end the captions.
TEST_F(MicrosoftProviderTest, TheThirdRefusedKeyInARowEndsRecognition) {
  struct Case {
    const char* name;
    int errorCode;
    const char* details;
  };
  const Case kCases[] = {
      {"authentication failure", kMsErrorAuthenticationFailure,
       "Unable to contact server. StatusCode: 1006, Reason: Unexpected server response: 401"},
      {"forbidden", kMsErrorForbidden, "WebSocket upgrade failed: Forbidden (403)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    _provider.reset();
    _state = std::make_shared<ms_test::FakeBackendState>();
    _errors.clear();
    _errorChannels.clear();
    MicrosoftProvider& provider = make();
    // The script is used for every start, so each attempt is refused without a session ever
    // opening. That is why "Connected" is absent from the statuses expected below.
    _state->setOnStart({CanceledWithError(c.errorCode, c.details)});
    const size_t nStatuses = statuses().size();
    const char* const kGivingUp =
        "MS: the subscription key was refused 3 times in a row; recognition ends: check the subscription key and "
        "region\n";
    const size_t nGivingUp = _log.count(kGivingUp);
    feed();
    ASSERT_TRUE(_state->waitFired(1));
    EXPECT_EQ(provider.status(), MS_IDLE);
    // Spaced like any other end: a second, then two.
    feed(50);
    EXPECT_EQ(_state->starts(), 2);
    ASSERT_TRUE(_state->waitFired(2));
    EXPECT_TRUE(_errors.empty()) << "not after two refusals";
    feed(100);
    EXPECT_EQ(_state->starts(), 3);
    ASSERT_TRUE(_state->waitFired(3));

    // Reported once, from the audio thread, and nothing starts again.
    feed();
    // The third refusal has already been delivered, but the error is raised by the chunk after it,
    // so the handler runs on the audio thread and not inside an SDK callback.
    ASSERT_EQ(_errors.size(), 1u);
    EXPECT_EQ(_errors[0], ERROR_NO_AUTHENTICATE);
    EXPECT_EQ(_errorChannels[0], 2u);
    const Strings all = statuses();
    EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(nStatuses), all.end()),
              (Strings{"Connecting...", "Connecting...", "Connecting...", "Failed"}));
    EXPECT_EQ(_log.count(kGivingUp), nGivingUp + 1);
    // 3000 chunks are 60 s, twice the longest wait, so a start that was merely postponed would
    // have shown itself.
    feed(3000);
    EXPECT_EQ(_state->starts(), 3);
    EXPECT_EQ(_errors.size(), 1u);
  }
}

// Plays 30 s of audio against each kind of end and checks two outcomes: ends that may pass are
// retried without an error, and refusals that waiting cannot mend end recognition at the third
// attempt.
TEST_F(MicrosoftProviderTest, EveryWayTheServiceEndsASessionIsSpacedAndSaid) {
  struct Case {
    const char* name;
    std::vector<ms_test::FakeEvent> onStart;
    // Fired after the first chunk of audio the open session takes.
    std::vector<ms_test::FakeEvent> afterAudio;
    const char* logText;
    // For refusals waiting cannot mend: the error and the line naming what
    // to fix.
    asr_error_code error;
    // Null marks an end that must never become fatal; the error field is then not checked.
    const char* endLine;
  };
  const char* const kKeyLine = "MS: the subscription key was refused 3 times in a row; recognition ends: check the "
                               "subscription key and region\n";
  const char* const kRequestLine = "MS: the request was refused 3 times in a row; recognition ends: check the "
                                   "language, the vocabulary and the speech host settings\n";
  // This refusal comes with the same error code as an ordinary lost connection, which is retried
  // without limit. The response number in the details is what sets the two apart.
  const char* const k404 =
      "Unable to contact server. StatusCode: 1006, wss://westeurope.stt.speech.microsoft.com/speech/recognition/"
      "conversation/cognitiveservices/v1 Reason: Unexpected server response: 404";
  const Case kCases[] = {
      {"closed at once after the upgrade", {SessionStarted("s"), SessionStopped("s")}, {}, "MS: Session Stopped event",
       ERROR_GENERAL, nullptr},
      {"first audio, then an error of a kind not known here",
       {SessionStarted("s")},
       {CanceledWithError(kMsErrorRuntimeError, "Quota rule 7 tripped"), SessionStopped("s")},
       "ErrorDetails=Quota rule 7 tripped",
       ERROR_GENERAL,
       nullptr},
      {"one result, then closed",
       {SessionStarted("s")},
       {Recognized(R"({"DisplayText": "Working."})"), SessionStopped("s")},
       "MS: Session Stopped event",
       ERROR_GENERAL,
       nullptr},
      {"the transcript ended without being asked to",
       {SessionStarted("s")},
       {CanceledAtEndOfStream(), SessionStopped("s")},
       "MS: canceled reached EOF",
       ERROR_GENERAL,
       nullptr},
      {"401",
       {CanceledWithError(kMsErrorAuthenticationFailure,
                          "Unable to contact server. StatusCode: 1006, Reason: Unexpected server response: 401")},
       {},
       "Unexpected server response: 401",
       ERROR_NO_AUTHENTICATE,
       kKeyLine},
      {"403",
       {CanceledWithError(kMsErrorForbidden, "Unable to contact server. StatusCode: 1006, Reason: Unexpected server "
                                             "response: 403")},
       {},
       "Unexpected server response: 403",
       ERROR_NO_AUTHENTICATE,
       kKeyLine},
      {"404", {CanceledWithError(kMsErrorConnectionFailure, k404)}, {}, "Unexpected server response: 404",
       ERROR_INVALID_PARAMS, kRequestLine},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    _provider.reset();
    _state = std::make_shared<ms_test::FakeBackendState>();
    _errors.clear();
    // Earlier cases wrote to the same log, and two of them expect the same line about the stopped
    // session, so only an increase proves anything.
    const size_t nSaid = _log.count(c.logText);
    const size_t nEnded = c.endLine ? _log.count(c.endLine) : 0;
    MicrosoftProvider& provider = make();
    _state->setOnStart(c.onStart);
    // Thirty seconds of audio, the way the audio thread sends it.
    for (long millis = 0; millis < 30000 && _errors.empty(); millis += 20) {
      const int starts = _state->starts();
      const size_t fired = _state->fired();
      feed();
      // Most chunks fall within a wait and start nothing. Only a chunk that made a start has
      // scripted events to wait for.
      if (_state->starts() == starts) continue;
      ASSERT_TRUE(_state->waitFired(fired + c.onStart.size()));
      // A refused attempt or a session closed at once has no open session left, so there is
      // nothing to send audio to or to end.
      if (c.afterAudio.empty() || !provider.isActive()) continue;
      // The session takes a chunk before it ends, which sets these cases apart from the one closed
      // at once. The extra 20 ms are added to the total so that it stays true.
      feed();
      millis += 20;
      ASSERT_TRUE(fire(c.afterAudio));
    }
    // One more chunk, so that the audio thread also handles what the last events left behind.
    feed();
    // With waits of 1, 2, 4 and 8 s the fifth start comes about 15 s in, and the sixth would need
    // another 16 s, about 31 s in all. A provider that retried without spacing would go far beyond
    // six.
    EXPECT_LE(_state->starts(), 6);
    EXPECT_GE(_state->starts(), 2) << "tried again";
    EXPECT_GT(_log.count(c.logText), nSaid) << "the service's words in the log";
    if (c.endLine != nullptr) {
      // Two waits, 1 s and 2 s, lie between the three attempts, so a refusal is final about 3 s
      // in, long before the audio runs out.
      EXPECT_EQ(_state->starts(), 3);
      EXPECT_EQ(_errors, std::vector<asr_error_code>{c.error});
      EXPECT_GT(_log.count(c.endLine), nEnded) << "the line that names what to fix";
    } else {
      EXPECT_TRUE(_errors.empty()) << "never fatal";
    }
  }
}

// Unlike an end that comes from the service, close() must leave no restart behind and let nothing
// more through in either direction.
TEST_F(MicrosoftProviderTest, CloseStopsRecognitionForGood) {
  MicrosoftProvider& provider = make();
  ASSERT_TRUE(bringUp());
  provider.close();
  EXPECT_EQ(_state->stops(), 1);
  EXPECT_FALSE(_state->bRecognising);
  EXPECT_FALSE(provider.isActive());
  EXPECT_EQ(statuses().back(), "Closed");
  EXPECT_EQ(_log.count("MS: close setting _msStatus = MS_IDLE;\n"), 1u);

  // A result the SDK still had in hand goes nowhere, and audio starts nothing.
  ASSERT_TRUE(fire({Recognized(R"({"DisplayText": "Late."})"), SessionStopped("session-1")}));
  const size_t written = _state->bytesWritten();
  // 200 chunks are 4 s, well past the one-second wait of a first restart, so a restart still
  // pending would have happened. The byte count shows that the chunks are dropped and not written
  // to the stopped stream.
  feed(200);
  EXPECT_EQ(_state->starts(), 1);
  EXPECT_EQ(_state->bytesWritten(), written);
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(statuses().back(), "Closed");
}

// Without an installed backend the factory starts the SDK child; the
// program tests drive that.
TEST_F(MicrosoftProviderTest, TheFactoryRowBuildsOverTheInstalledBackend) {
  MicrosoftInitParams params;
  // Has to exist before the factory is called, as the provider looks for its backend while it is
  // being built.
  ms_test::FakeBackendMaker maker;
  const BuiltAsrProvider built = buildAsrProvider(_ioc, &params, 1);
  ASSERT_NE(built.provider, nullptr);
  // The factory hands over a bare pointer that the caller must delete. Owned from here on, the
  // provider is freed even if a later assertion ends the test, and it goes before the maker, which
  // was declared earlier.
  std::unique_ptr<AsrProvider> owned(built.provider);
  EXPECT_NE(dynamic_cast<MicrosoftProvider*>(built.provider), nullptr);
  EXPECT_EQ(built.provider->getAudioChannelIdx(), 1u);
  ASSERT_NE(built.row, nullptr);
  EXPECT_EQ(std::string(built.row->key), "microsoft");
  EXPECT_EQ(built.row->punctuation, TrackPunctuation::kOff);
  EXPECT_EQ(built.row->audio, TrackAudio::kAttached);
  // The parameters were left at their defaults, so this also fixes en-US as the language used when
  // none is given, and proves that the provider was built over the fake.
  EXPECT_EQ(maker.state()->count("createRecognizer en-US"), 1u);
}

}  // namespace

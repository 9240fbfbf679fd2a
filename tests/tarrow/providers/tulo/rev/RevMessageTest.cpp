// The Rev service's messages read into results, speaker changes across
// results, and the close-code table.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "RevCloseCodes.h"
#include "RevMessage.h"
#include "WordInfo.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Audio second 0 of the connection in these tests: a "ts" of 1.25 in a message must come out as
// kStart plus 1250 ms.
const ptime kStart = time_from_string("2026-12-15 09:00:00.000");
// The audio clock handed to each message, 4000 ms past the start. A final ending at 2.5 s is
// therefore 1500 ms late, the figure the printing test expects.
const ptime kClock = kStart + milliseconds(4000);

struct Word {
  std::string text;
  long startMs;
  long endMs;
};

// Takes the words in the order the message holds them, so a speaker marker in the wrong place
// fails the comparison as a wrong time does.
std::vector<Word> WordsOf(const RevMessage& m) {
  std::vector<Word> out;
  for (const auto& w : m.aResultWords.getWordsConst()) {
    out.push_back({w->getWord(), (w->getStart() - kStart).total_milliseconds(), (w->getEnd() - kStart).total_milliseconds()});
  }
  return out;
}

// Turns a list into one string, such as "Hello@1250-1600 ", so that Word needs no equality or
// print operator and a failed EXPECT_EQ shows both lists. An empty list gives an empty string.
std::string Describe(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) out += w.text + "@" + std::to_string(w.startMs) + "-" + std::to_string(w.endMs) + " ";
  return out;
}

class QuietLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string&) override {}
};

// The fixture captures standard output, to which reading a message prints, and puts a silent log
// printer in place for the length of each test.
class RevMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&_quiet);
    testing::internal::CaptureStdout();
  }
  // Undoes SetUp. GoogleTest allows one capture of standard output at a time, so one left open
  // would abort the next test's SetUp. The default printer goes back in because _quiet, whose
  // address the library was given, dies with the fixture.
  void TearDown() override {
    _stdout = testing::internal::GetCapturedStdout();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }
  // The speaker state belongs to the caller and goes in by reference: messages read with the same
  // state follow one another as on one recogniser, and a fresh state starts over.
  RevMessage read(const std::string& text, RevSpeakerState& speakers) {
    return RevMessage(text, kStart, kClock, true, speakers);
  }
  QuietLog _quiet;
  std::string _stdout;
};

TEST_F(RevMessageTest, ReadsTheServiceMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string type;
    bool isFinal;
    std::vector<Word> words;
  };
  const std::vector<Case> cases = {
      {"word times are offsets in seconds from the connection's audio",
       R"({"type": "final", "ts": 1.0, "end_ts": 2.0, "elements": [
            {"type": "text", "value": "Hello", "ts": 1.25, "end_ts": 1.6, "confidence": 0.93}]})",
       "final", true, {{"Hello", 1250, 1600}}},
      {"blanks are skipped, an untimed element stands at the end of the one before",
       R"({"type": "final", "elements": [{"type": "text", "value": "one", "ts": 0.5, "end_ts": 0.7},
            {"type": "punct", "value": " "}, {"type": "text", "value": "two"},
            {"type": "punct", "value": "."}]})",
       "final", true, {{"one", 500, 700}, {"two", 700, 700}, {".", 700, 700}}},
      {"the first element untimed: the hypothesis's start",
       R"({"type": "final", "ts": 2.0, "end_ts": 3.0, "elements": [{"type": "punct", "value": "-"},
            {"type": "text", "value": "what", "ts": 2.1, "end_ts": 2.4}, {"type": "punct", "value": "?"}]})",
       "final", true, {{"-", 2000, 2000}, {"what", 2100, 2400}, {"?", 2400, 2400}}},
      {"a start without an end ends where it starts",
       R"({"type": "final", "elements": [{"type": "text", "value": "a", "ts": 0.5, "end_ts": 0.7},
            {"type": "text", "value": "b", "ts": 0.9}]})",
       "final", true, {{"a", 500, 700}, {"b", 900, 900}}},
      {"times no stream reaches drop the element",
       R"({"type": "final", "elements": [{"value": "far", "ts": 1e300, "end_ts": 1e300},
            {"value": "odd", "ts": "soon", "end_ts": 1.0}, {"value": "kept", "ts": 0.1, "end_ts": 0.2}]})",
       "final", true, {{"kept", 100, 200}}},
      {"a partial never carries words",
       R"({"type": "partial", "elements": [{"type": "text", "value": "hel", "ts": 0.1, "end_ts": 0.2}]})",
       "partial", false, {}},
      {"a final without elements has no words", R"({"type": "final", "ts": 1.0, "end_ts": 2.0})", "final", true, {}},
      {"elements of the wrong type", R"({"type": "final", "elements": {"value": "x"}})", "final", true, {}},
      {"connected", R"({"type": "connected", "id": "job-7" /* comments pass */})", "connected", false, {}},
      {"another type", R"({"type": "error", "elements": [{"value": "x", "ts": 0, "end_ts": 1}]})", "error", false, {}},
      {"no type", R"({"elements": []})", "", false, {}},
      {"not JSON", "<html>busy</html>", "", false, {}},
      {"not an object", "[1, 2]", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps the speaker and the latest end of one case out of the
    // next.
    RevSpeakerState speakers;
    const RevMessage m = read(c.text, speakers);
    EXPECT_EQ(m.type, c.type);
    // A final stays final without a single word, as the cases without elements or with elements of
    // the wrong type show.
    EXPECT_EQ(m.isFinal, c.isFinal);
    EXPECT_EQ(Describe(WordsOf(m)), Describe(c.words));
    // Holds for text that is not JSON too: the clock is set whether or not the payload could be
    // read.
    EXPECT_EQ(m.ptCurrentAudioTime, kClock);
  }
  RevSpeakerState speakers;
  EXPECT_EQ(read(R"({"type": "connected", "id": "job-7"})", speakers).id, "job-7");
  const RevMessage confident = read(
      R"({"type": "final", "elements": [{"value": "a", "ts": 0.1, "end_ts": 0.2, "confidence": 0.75}]})", speakers);
  ASSERT_EQ(confident.getResultSize(), 1u);
  EXPECT_DOUBLE_EQ(confident.aResultWords.getWordsConst()[0]->getConfidence(), 0.75);
  EXPECT_TRUE(confident.aResultWords.getWordsConst()[0]->isFinal());
  // Both times come from the word here, 0.1 s and 0.2 s, as this final has no "ts" or "end_ts" of
  // its own.
  EXPECT_EQ(confident.ptEarliestResultTime, kStart + milliseconds(100));
  EXPECT_EQ(confident.ptLatestResultTime, kStart + milliseconds(200));
}

// A change to a higher speaker number puts a marker before the next words; the change back to a
// lower one does not. The steps share one state, so their order matters: the marker before "d"
// stands at 1700 ms, where "c" ended, though an empty final came between them.
TEST_F(RevMessageTest, SpeakerChangesMarkTheLatestEndSoFar) {
  const std::string& mark = WordInfo::speakerChangeSymbol;
  struct Step {
    std::string text;
    std::vector<Word> words;
  };
  const std::vector<Step> steps = {
      {R"({"type": "final", "speaker_id": 0, "elements": [{"value": "a", "ts": 0.1, "end_ts": 0.9}]})",
       {{"a", 100, 900}}},
      // 0 to 1: the marker at the latest end so far, 1 ms long.
      {R"({"type": "final", "speaker_id": 1, "elements": [{"value": "b", "ts": 1.0, "end_ts": 1.4}]})",
       {{mark, 900, 901}, {"b", 1000, 1400}}},
      // Back to 0: no marker.
      {R"({"type": "final", "speaker_id": "0", "elements": [{"value": "c", "ts": 1.5, "end_ts": 1.7}]})",
       {{"c", 1500, 1700}}},
      // Up to 2 without words: no marker yet; it comes with the next words.
      {R"({"type": "final", "speaker_id": 2, "elements": []})", {}},
      // A label that is no number leaves the speaker as it was (2).
      {R"({"type": "final", "speaker_id": "two", "elements": [{"value": "d", "ts": 2.0, "end_ts": 2.2}]})",
       {{mark, 1700, 1701}, {"d", 2000, 2200}}},
      // Without a label the speaker stays too.
      {R"({"type": "final", "elements": [{"value": "e", "ts": 2.3, "end_ts": 2.4}]})", {{"e", 2300, 2400}}},
  };
  RevSpeakerState speakers;
  RevSpeakerState other;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(Describe(WordsOf(read(steps[i].text, speakers))), Describe(steps[i].words));
  }
  // Another recogniser's speakers are its own: the same change marks there
  // as well, at its own latest end.
  EXPECT_EQ(Describe(WordsOf(read(steps[1].text, other))), Describe({{mark, 0, 1}, {"b", 1000, 1400}}));
  // The 2 came with the final without words, and neither the label "two" nor the final without a
  // label has changed it.
  EXPECT_EQ(speakers.lastSpeakerId, 2);
  EXPECT_EQ(other.lastSpeakerId, 1);
}

TEST_F(RevMessageTest, FinalsPrintTheirExtentAndDelay) {
  RevSpeakerState speakers;
  (void)read(R"({"type": "final", "ts": 1.0, "end_ts": 2.5, "speaker_id": 1, "elements": []})", speakers);
  (void)read("not json", speakers);
  // Taking the output ends the capture, so a new one is begun at once for TearDown to collect.
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_NE(out.find("Final result extent was 1 to 2.5\n"), std::string::npos) << out;
  // The delay is the audio clock less the final's end: 4000 - 2500 = 1500 ms.
  EXPECT_NE(out.find("Implied delay to final in milliseconds: 1500\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IS FINAL1 HAS SPEAKER ID: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[][][] Speaker Id: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("REVWS: bad JSON parse on payload 'not json'\n"), std::string::npos) << out;
}

// The second argument says whether a vocabulary was in use. It decides the outcome of 4002: with
// one the vocabulary is dropped, without one the close is fatal. Codes such as 1000, 1006 and 4004
// lead to a reconnect with nothing to log.
TEST(RevCloseCodesTest, EachCodeHasItsEffect) {
  using Effect = RevCloseAction::Effect;
  struct Case {
    int code;
    bool vocabulary;
    Effect effect;
    asr_error_code error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {4001, false, Effect::kCredentialsRefused, ERROR_NO_AUTHENTICATE,
       "Rev says unauthorized: the access token was refused.\n"},
      {4001, true, Effect::kCredentialsRefused, ERROR_NO_AUTHENTICATE,
       "Rev says unauthorized: the access token was refused.\n"},
      {4002, true, Effect::kDropVocabulary, ERROR_GENERAL,
       "Bad request: content-type, metadata, or vocabulary maybe broken.\n"},
      {4002, false, Effect::kFatal, ERROR_INVALID_PARAMS,
       "Bad request: content-type, metadata, or vocabulary maybe broken.\n"},
      {4003, false, Effect::kFatal, ERROR_INVALID_PARAMS, "We probably need to pay Rev more\n"},
      {4010, false, Effect::kReconnect, ERROR_GENERAL, "Remote server shutting down. Let's try again.\n"},
      {4013, true, Effect::kReconnect, ERROR_GENERAL, "Remote service asked us to try again later. OK.\n"},
      {4029, false, Effect::kFatal, ERROR_INVALID_PARAMS,
       "Remote service says we have too many requests active. Will stop for now. Need to talk to them.\n"},
      {1000, false, Effect::kReconnect, ERROR_GENERAL, ""},
      {1006, true, Effect::kReconnect, ERROR_GENERAL, ""},
      {4004, false, Effect::kReconnect, ERROR_GENERAL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.vocabulary ? " with vocabulary" : ""));
    const RevCloseAction a = revCloseAction(c.code, c.vocabulary);
    EXPECT_EQ(a.effect, c.effect);
    // Just a fatal or refused close has its error checked; ERROR_GENERAL in the other rows fills
    // the field and is not compared.
    if (c.effect == Effect::kFatal || c.effect == Effect::kCredentialsRefused) {
      EXPECT_EQ(a.error, c.error);
    }
    EXPECT_EQ(a.logLine, c.line);
  }
}

}  // namespace

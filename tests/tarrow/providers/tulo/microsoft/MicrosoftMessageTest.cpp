// Reading one result of the Microsoft recogniser: placeholder word times,
// the hold-back of unstable partial words, the en-US period and the
// duration.
#include "MicrosoftMessage.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "WordInfo.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

// Every expected time in these tests is counted from this one fixed instant, so they can be exact:
// the word at index 1 starts at 09:00:00.100 and ends at 09:00:00.150.
const ptime kPhraseStart = boost::posix_time::time_from_string("2026-12-15 09:00:00.000");

// Keeps everything printed as one growing text that a test can search. The append and the copy
// take the same lock, so a reader never gets a half-written line.
class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _text += text;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _text;
  }

 private:
  std::mutex _mutex;
  std::string _text;
};

// Text that does not parse fails the test but does not stop it: the expectation is recorded and
// the caller goes on with whatever the value then holds.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

class MicrosoftMessageTest : public testing::Test {
 protected:
  // The printer is shared by the whole process and points into this fixture. TearDown puts the
  // default one back while _log still exists, since members are destroyed only after it has run.
  void SetUp() override { VoroAPI::SetVoroAPILogPrinter(&_log); }
  void TearDown() override { VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter); }
  RecordingLog _log;
};

// One result as the service words it and the words that should be left. wordsUntilStable is how
// many words a partial result holds back from its end, and a final result ignores it: six partial
// words with 4 give two, while three final words with 4 stay three.
struct HoldBackCase {
  const char* name;
  const char* json;
  bool isFinal;
  int wordsUntilStable;
  const char* language;
  // Each word as it reads with its punctuation; "|" marks one that ends
  // the sentence.
  std::vector<std::string> words;
};

// The rows pin down which field is read (Text for a partial, DisplayText and then the first NBest
// entry's Display for a final) and how the last word of a final closes. It is marked as the
// sentence end in each language, but en-US adds a period only where no punctuation stands: "world"
// becomes "world.", while "it?" and "so," stay as they are.
const HoldBackCase kHoldBackCases[] = {
    {"six partial words keep four back", R"({"Text": "one two three four five six", "Duration": 30000000})", false,
     4, "en-US", {"one", "two"}},
    {"five partial words keep four back", R"({"Text": "one two three four five", "Duration": 1})", false, 4, "en-US",
     {"one"}},
    {"four partial words give nothing", R"({"Text": "one two three four", "Duration": 1})", false, 4, "en-US", {}},
    {"one partial word gives nothing", R"({"Text": "one", "Duration": 1})", false, 4, "en-US", {}},
    {"nothing held back", R"({"Text": "one two", "Duration": 1})", false, 0, "en-US", {"one", "two"}},
    {"partials read Text, not DisplayText", R"({"Text": "a b c d e f", "DisplayText": "X."})", false, 4, "en-US",
     {"a", "b"}},
    {"a partial word with a period ends the sentence", R"({"Text": "done. next one two three four"})", false, 4,
     "en-US", {"done.|", "next"}},
    {"runs of blanks make no words", R"({"Text": "  one   two  three four five six  "})", false, 4, "en-US",
     {"one", "two"}},
    {"final results keep every word", R"({"DisplayText": "Hello there world", "Duration": 1})", true, 4, "en-US",
     {"Hello", "there", "world.|"}},
    {"en-US adds a period", R"({"DisplayText": "Good morning", "Duration": 1})", true, 4, "en-US",
     {"Good", "morning.|"}},
    {"other languages add none but still end", R"({"DisplayText": "Buenos dias", "Duration": 1})", true, 4, "es-ES",
     {"Buenos", "dias|"}},
    {"a question mark stays", R"({"DisplayText": "Is it?", "Duration": 1})", true, 4, "en-US", {"Is", "it?|"}},
    {"a comma is no sentence end, and en-US adds none after it", R"({"DisplayText": "Well, so,", "Duration": 1})",
     true, 4, "en-US", {"Well,", "so,|"}},
    {"finals read DisplayText, not Text", R"({"Text": "lower case", "DisplayText": "Upper Case."})", true, 4, "en-US",
     {"Upper", "Case.|"}},
    {"a final without DisplayText or NBest", R"({"Text": "lower case", "Duration": 1})", true, 4, "en-US", {}},
    {"DisplayText of another type", R"({"DisplayText": 7})", true, 4, "en-US", {}},
    // The detailed format, as the service sends it when word times are asked for.
    {"a detailed final reads the best alternative's Display",
     R"({"RecognitionStatus": "Success", "Offset": 0, "Duration": 12000000, "NBest": [)"
     R"({"Confidence": 0.93, "Lexical": "good evening", "ITN": "good evening", "Display": "Good evening."},)"
     R"({"Confidence": 0.41, "Lexical": "could evening", "Display": "Could evening."}]})",
     true, 4, "en-US", {"Good", "evening.|"}},
    {"DisplayText wins over NBest", R"({"DisplayText": "Top text", "NBest": [{"Display": "Best text."}]})", true, 4,
     "en-US", {"Top", "text.|"}},
    {"an empty NBest", R"({"NBest": []})", true, 4, "en-US", {}},
    {"an NBest whose best has no Display", R"({"NBest": [{"Lexical": "good evening"}]})", true, 4, "en-US", {}},
    {"NBest that is no list", R"({"NBest": {"Display": "Good evening."}})", true, 4, "en-US", {}},
    {"partials ignore NBest", R"({"NBest": [{"Display": "a b c d e f"}]})", false, 4, "en-US", {}},
    {"not an object", R"(["one two"])", true, 4, "en-US", {}},
};

TEST_F(MicrosoftMessageTest, HoldsBackUnstableWordsAndPlacesTheRest) {
  for (const HoldBackCase& c : kHoldBackCases) {
    SCOPED_TRACE(c.name);
    MicrosoftMessage m(Parse(c.json), c.isFinal, c.wordsUntilStable, kPhraseStart, true, c.language);
    EXPECT_EQ(m.isFinal, c.isFinal);
    EXPECT_EQ(m.ptEarliestResultTime, kPhraseStart);
    // The count must stop the case when it is wrong, because the loop below indexes the expected
    // words by the position of the real ones.
    ASSERT_EQ(m.getResultSize(), c.words.size());
    const auto& words = m.aResultWords.getWords();
    for (size_t i = 0; i < words.size(); ++i) {
      SCOPED_TRACE(i);
      const WordInfo& w = *words[i];
      std::string shown = w.getWord();
      if (w.isEndOfSentence()) shown += "|";
      EXPECT_EQ(shown, c.words[i]);
      EXPECT_EQ(w.isFinal(), c.isFinal);
      // The times are placeholders that depend on the position alone: 100 ms from word to word,
      // each 50 ms long. The Duration does not stretch them: in the first row it is 3000 ms, yet
      // its second word runs from 100 to 150 ms.
      EXPECT_EQ(w.getStart(), kPhraseStart + milliseconds(100 * static_cast<long>(i)));
      EXPECT_EQ(w.getEnd(), w.getStart() + milliseconds(50));
    }
  }
}

// Six words less the four held back leave two, and 34500000 ticks of 100 ns are 3450 ms. Only the
// last word kept is stretched to the end of the phrase, through the separate end time read here;
// the word before it keeps its 50 ms.
TEST_F(MicrosoftMessageTest, TheLastWordEndsAtThePhraseDuration) {
  MicrosoftMessage m(Parse(R"({"Text": "one two three four five six", "Duration": 34500000})"), false, 4,
                           kPhraseStart, true, "en-US");
  ASSERT_EQ(m.getResultSize(), 2u);
  const auto& words = m.aResultWords.getWords();
  EXPECT_EQ(words[0]->getEndSpeechmaticsAndMicrosoftFakes(), kPhraseStart + milliseconds(50));
  EXPECT_EQ(words[1]->getEndSpeechmaticsAndMicrosoftFakes(), kPhraseStart + milliseconds(3450));
  EXPECT_EQ(m.ptLatestResultTime, kPhraseStart + milliseconds(3450));
  EXPECT_EQ(m.tdResultDuration, milliseconds(3450));
}

// Ticks are divided by 10000 and the rest is dropped, never rounded: 34509999 gives 3450 and 9999
// gives 0. A number written with a fraction or an exponent counts too, so 12345.9e3 is 12345900
// ticks and gives 1234. A missing, textual, negative or far too large duration gives 0 instead of
// throwing.
TEST_F(MicrosoftMessageTest, DurationIsWholeMillisecondsOfTicks) {
  const struct {
    const char* json;
    long millis;
  } kCases[] = {
      {R"({"Duration": 34500000})", 3450},  {R"({"Duration": 34509999})", 3450}, {R"({"Duration": 9999})", 0},
      {R"({"Duration": 34500000.0})", 3450}, {R"({"Duration": 12345.9e3})", 1234},  {R"({"Duration": "34500000"})", 0},
      {R"({})", 0},                           {R"({"Duration": 1e300})", 0},      {R"({"Duration": -20000})", 0}, {R"({"Duration": 34509999.5})", 3450},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(MicrosoftMessage::durationMillis(Parse(c.json)), c.millis);
  }
}

// The result is final, so its Text of "x" is not used as a substitute for the absent DisplayText.
// The log line is what tells an operator that the service's format may have changed.
TEST_F(MicrosoftMessageTest, AnEmptyTextIsLoggedAndGivesNoWords) {
  const MicrosoftMessage m(Parse(R"({"RecognitionStatus": "Success", "Text": "x"})"), true, 4, kPhraseStart, true,
                           "en-US");
  EXPECT_EQ(m.getResultSize(), 0u);
  EXPECT_NE(_log.text().find("MS: message text is empty, did response formatting change?\n"), std::string::npos);
}

}  // namespace

// The AssemblyAI service's messages read into results (the hold-back of a
// partial's last words as a table).
#include <gtest/gtest.h>
#include <json/reader.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AssemblyAIMessage.h"
#include "LogPrint.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Word times in a message are milliseconds counted from this moment: a start of 1200 reads as
// 09:00:01.200.
const ptime kStart = time_from_string("2026-12-15 09:00:00.000");

// Appends each piece of text with nothing between, so a test can search the whole log for a run of
// lines.
class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override { all += text; }
  std::string all;
};

// A failed parse is reported with the reader's own errors but doesn't stop the test. The ASSERT
// macros can't be used here, as they need a function that returns void.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

// A turn of `n` words, word i from 100 i to 100 i + 80 ms: going on
// ("PartialTranscript") or ended and formatted ("FinalTranscript").
std::string Transcript(const std::string& type, int n) {
  std::string words;
  for (int i = 0; i < n; ++i) {
    if (i > 0) words += ", ";
    words += R"({"text": "w)" + std::to_string(i) + R"(", "start": )" + std::to_string(100 * i) + R"(, "end": )" +
             std::to_string(100 * i + 80) + R"(, "confidence": 0.5})";
  }
  // The type chosen here never reaches the JSON, where "type" is always "Turn". It only sets
  // end_of_turn and turn_is_formatted, both together, and any name but "FinalTranscript" gives a
  // turn still going on.
  const bool bEnd = type == "FinalTranscript";
  // The transcript is a fixed "..." so that the texts a test expects can only come from the words
  // array. With n = 0 that array is empty.
  return std::string(R"({"type": "Turn", "turn_order": 0, "end_of_turn": )") + (bEnd ? "true" : "false") +
         R"(, "turn_is_formatted": )" + (bEnd ? "true" : "false") + R"(, "transcript": "...", "words": [)" + words +
         "]}";
}

std::string Texts(const AssemblyAIMessage& m) {
  std::string out;
  for (const auto& w : m.aResultWords.getWordsConst()) out += (out.empty() ? "" : " ") + w->getWord();
  return out;
}

class AssemblyAIMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    // The library keeps a pointer to this fixture's member, so TearDown must put the default
    // printer back before _log is destroyed.
    VoroAPI::SetVoroAPILogPrinter(&_log);
    testing::internal::CaptureStdout();
  }
  // Ends the capture begun in SetUp. A test that ends it early to look at the output has to begin
  // another, or there is none to end here.
  void TearDown() override {
    (void)testing::internal::GetCapturedStdout();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }
  AssemblyAIMessage read(const std::string& text) { return AssemblyAIMessage(Parse(text), kStart, true); }
  RecordingLog _log;
};

TEST_F(AssemblyAIMessageTest, PartialsHoldBackTheirLastThreeWords) {
  struct Case {
    std::string type;
    int words;
    std::string kept;
    bool final;
  };
  // The rows sit around the limit of three: a partial of 3 words keeps nothing, one of 4 keeps w0,
  // and one of 8 loses w5 to w7. A final turn keeps every word, even when it has only one.
  const std::vector<Case> cases = {
      {"PartialTranscript", 0, "", false},       {"PartialTranscript", 1, "", false},
      {"PartialTranscript", 3, "", false},       {"PartialTranscript", 4, "w0", false},
      {"PartialTranscript", 5, "w0 w1", false},  {"PartialTranscript", 8, "w0 w1 w2 w3 w4", false},
      {"FinalTranscript", 0, "", true},          {"FinalTranscript", 1, "w0", true},
      {"FinalTranscript", 4, "w0 w1 w2 w3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " of " + std::to_string(c.words));
    const AssemblyAIMessage m = read(Transcript(c.type, c.words));
    EXPECT_EQ(Texts(m), c.kept);
    EXPECT_FALSE(m.isFinal) << "the message's own flag keeps its default";
    const auto& words = m.aResultWords.getWordsConst();
    // Runs over the kept words only, so rows that keep none rest on the comparison of texts above.
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i]->isFinal(), c.final);
      EXPECT_TRUE(words[i]->isProfanityFilter());
      EXPECT_DOUBLE_EQ(words[i]->getConfidence(), 0.5);
      // Only the last word of a final turn ends a sentence: of four words, i = 3 does and 0 to 2
      // don't. The last kept word of a partial doesn't, since the turn goes on.
      EXPECT_EQ(words[i]->isEndOfSentence(), c.final && i + 1 == words.size()) << i;
    }
  }
}

TEST_F(AssemblyAIMessageTest, ReadsTimesTypesAndTheSession) {
  const AssemblyAIMessage timed =
      read(R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [{"text": "Hello", "start": 1200, "end": 1500}]})");
  // Stops the test here if the word is missing, because the lines below index element 0.
  ASSERT_EQ(timed.getResultSize(), 1u);
  EXPECT_EQ(timed.aResultWords.getWordsConst()[0]->getStart(), kStart + milliseconds(1200));
  EXPECT_EQ(timed.aResultWords.getWordsConst()[0]->getEnd(), kStart + milliseconds(1500));
  // The message gives no confidence, which reads as 0.
  EXPECT_DOUBLE_EQ(timed.aResultWords.getWordsConst()[0]->getConfidence(), 0.0);
  EXPECT_EQ(timed.ptEarliestResultTime, kStart + milliseconds(1200));

  // A Begin message gives its id as the session's and brings no words.
  const AssemblyAIMessage session = read(R"({"type": "Begin", "id": "s-1", "expires_at": 1759796682})");
  EXPECT_EQ(session.session_id, "s-1");
  EXPECT_FALSE(session.aResultWords.hasWords());

  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  // Bad input costs no more than the entry it is in: 1e300 ms, far beyond any 64-bit count, drops
  // "far" while "b" after it stays. A words value that isn't an array, or a message that isn't an
  // object, gives no words.
  const std::vector<Case> cases = {
      {"missing times are 0", R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [{"text": "a"}]})", "a"},
      {"times of the wrong type are 0", R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [{"text": "a", "start": "x"}]})",
       "a"},
      {"times no stream reaches drop the word",
       R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [{"text": "far", "start": 1e300, "end": 1e300}, {"text": "b"}]})",
       "b"},
      {"words of the wrong type", R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": {"text": "a"}})", ""},
      {"entries of the wrong type", R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [7, "x"]})", ""},
      {"another type", R"({"type": "SessionTerminated"})", ""},
      {"no object at all", "[1, 2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Texts(read(c.text)), c.kept);
  }
}

TEST_F(AssemblyAIMessageTest, ErrorsCarryTheServicesText) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    int64_t code;
  };
  // The text is taken with or without a "type", and a missing code reads as 0. An Error without
  // text gets a placeholder, so an empty errorText means there was no error.
  const std::vector<Case> cases = {
      {"an Error message", R"({"type": "Error", "error_code": 3006, "error": "Invalid Message Type: x"})",
       "Invalid Message Type: x", 3006},
      {"a bare error", R"({"error": "Model deprecated"})", "Model deprecated", 0},
      {"an error without text", R"({"type": "Error"})", "(no error text)", 0},
      {"no error", R"({"type": "Termination", "audio_duration_seconds": 12})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssemblyAIMessage m = read(c.text);
    EXPECT_EQ(m.errorText, c.error);
    EXPECT_EQ(m.errorCode, c.code);
    EXPECT_FALSE(m.aResultWords.hasWords());
  }
}

TEST_F(AssemblyAIMessageTest, WritesWhatItReadAndKept) {
  (void)read(Transcript("PartialTranscript", 4));
  // Fetching the output also ends the capture, so a new one starts at once for the second message.
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // Of four words the RAW line shows all and the PRC line only w0, the one left after the
  // hold-back. Each word is followed by a space, hence the one before each line break.
  const std::string expected = "final=0\t> (RAW) w0 w1 w2 w3 \nfinal=0\t> (PRC) w0 \n";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  // The log gets the same two lines in one piece, headed by DEBUG.
  EXPECT_NE(_log.all.find("DEBUG:\n" + expected), std::string::npos) << _log.all;
  (void)read(R"({"type": "Other"})");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[][] RECEIVED NEW MESSAGE TYPE: Other"), std::string::npos);
  // Leaves a capture running for TearDown to end.
  testing::internal::CaptureStdout();
}

}  // namespace

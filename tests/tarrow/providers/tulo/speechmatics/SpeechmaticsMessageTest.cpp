// Service messages read into results: acknowledgements, errors, words with
// their times, speakers, ordinals, audio events and their placement, and the
// event words by language. Each case starts from a fresh recogniser state.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <string>
#include <vector>

#include "SpeechmaticsEventWords.h"
#include "SpeechmaticsMessage.h"
#include "SpeechmaticsTestLog.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

// Service times are seconds from this moment. A fixed value lets the tests state every expected
// time as an offset.
const ptime kAudioStart = boost::posix_time::time_from_string("2026-12-15 09:00:00.000");

// The defaults filter profanity and show no events. An event is delivered only with events and the
// flag of its own kind both set.
struct Options {
  bool profanity = true;
  bool events = false;
  bool music = false;
  bool applause = false;
  bool laughter = false;
  bool confidenceLog = false;
  std::string language = "en";
};

// The state outlives the message: last speaker, last word's end, acknowledged frame and queued
// events pass from one call to the next. Tests of such effects reuse one state, and the others
// take a new one for each case.
SpeechmaticsMessage Read(const std::string& text, SpeechmaticsResultState& state, const Options& o = {}) {
  return SpeechmaticsMessage(text, kAudioStart, o.profanity, o.events, o.music, o.applause, o.laughter,
                             o.confidenceLog, o.language, state);
}

// One result of a transcript in the service's real-time form.
std::string Word(const std::string& content, double start, double end, const std::string& speaker = "",
                 const std::string& tags = "") {
  // The content goes into the JSON as it is, so a quote or backslash in it would break the text.
  std::string alt = R"({"content": ")" + content + R"(", "confidence": 0.9)";
  // Speaker and tags are left out when empty, so the reader meets a missing member and not an
  // empty label.
  if (!speaker.empty()) alt += R"(, "speaker": ")" + speaker + "\"";
  if (!tags.empty()) alt += R"(, "tags": [")" + tags + "\"]";
  alt += "}";
  return R"({"type": "word", "start_time": )" + std::to_string(start) + R"(, "end_time": )" + std::to_string(end) +
         R"(, "alternatives": [)" + alt + "]}";
}

// A mark has no length, starting and ending at the same time, and it carries no speaker label.
std::string Punct(const std::string& mark, double at) {
  return R"({"type": "punctuation", "start_time": )" + std::to_string(at) + R"(, "end_time": )" + std::to_string(at) +
         R"(, "alternatives": [{"content": ")" + mark + R"(", "confidence": 1.0}]})";
}

// This result has no alternatives, so the reader has to cope without any content.
std::string SpeakerChange(double at) {
  return R"({"type": "speaker_change", "start_time": )" + std::to_string(at) + R"(, "end_time": )" +
         std::to_string(at) + "}";
}

std::string Transcript(const std::vector<std::string>& results) {
  // The metadata times are fixed and do not follow the words given. An empty vector makes a valid
  // transcript without results.
  std::string text = R"({"message": "AddTranscript", "metadata": {"start_time": 0.0, "end_time": 9.0}, "results": [)";
  for (size_t i = 0; i < results.size(); ++i) text += (i ? ", " : "") + results[i];
  return text + "]}";
}

// Music is just the default; the type can name another kind of event.
std::string MusicAt(double start, const std::string& type = "music") {
  return R"({"message": "AudioEventStarted", "event": {"type": ")" + type + R"(", "start_time": )" +
         std::to_string(start) + R"(, "confidence": 0.8}})";
}

// Speaker markers and event words count as words here, so the comparisons check their position as
// well.
std::vector<std::string> Texts(const AsrMessage& msg) {
  std::vector<std::string> out;
  for (const auto& w : msg.aResultWords.getWordsConst()) out.push_back(w->getWord());
  return out;
}

class SpeechmaticsMessageTest : public testing::Test {
 protected:
  sm_test::RecordingLog _log;
};

TEST_F(SpeechmaticsMessageTest, MessagesOtherThanTranscripts) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    bool bError;
    // The expected text is built as type(code): reason on seq_no. Missing members show as an empty
    // text, 0 for the code and -1 for the number, so an error without members gives "(0):  on -1".
    std::string errorPart;
  };
  const Case kCases[] = {
      {"started", R"({"message": "RecognitionStarted", "id": "job-42"})", "RecognitionStarted", false, ""},
      {"end of transcript", R"({"message": "EndOfTranscript"})", "EndOfTranscript", false, ""},
      {"error",
       R"({"message": "Error", "type": "invalid_model", "code": 4004, "reason": "no such language", "seq_no": 7})",
       "Error", true, "invalid_model(4004): no such language on 7\n"},
      {"error without members", R"({"message": "Error"})", "Error", true, "(0):  on -1\n"},
      {"warning", R"({"message": "Warning", "type": "duration_limit_exceeded", "reason": "too long"})", "Warning", true,
       "duration_limit_exceeded(0): too long on -1\n"},
      {"other warning", R"({"message": "Warning", "type": "delay", "reason": "slow"})", "Warning", false, ""},
      {"info", R"({"message": "Info", "type": "recognition_quality", "reason": "telephony"})", "Info", false, ""},
      {"not JSON", "this is not json", "", false, ""},
      {"JSON but no object", "[1, 2]", "", false, ""},
      {"wrong member types", R"({"message": 5, "results": "x"})", "", false, ""},
  };
  // Text that is no JSON, JSON that is no object and members of the wrong type all end the same
  // way: an empty message name, no error and no words.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeechmaticsResultState state;
    const SpeechmaticsMessage msg = Read(c.text, state);
    EXPECT_EQ(msg.message, c.message);
    EXPECT_EQ(msg.hasError, c.bError);
    EXPECT_EQ(msg.errorMessage, c.errorPart);
    EXPECT_EQ(msg.getResultSize(), 0u);
    // The payload is kept even when the text could not be parsed.
    EXPECT_EQ(msg.payload, c.text);
  }
  SpeechmaticsResultState state;
  EXPECT_EQ(Read(R"({"message": "RecognitionStarted", "id": "job-42"})", state).session_id, "job-42");
}

// Acknowledgements can only raise the number: 5 after 9 leaves 9.
TEST_F(SpeechmaticsMessageTest, AcknowledgedFrameOnlyGrows) {
  SpeechmaticsResultState state;
  (void)Read(R"({"message": "AudioAdded", "seq_no": 9})", state);
  (void)Read(R"({"message": "AudioAdded", "seq_no": 5})", state);
  EXPECT_EQ(state.seq_no.load(), 9u);
  (void)Read(R"({"message": "AudioAdded", "seq_no": "12"})", state);
  EXPECT_EQ(state.seq_no.load(), 9u) << "a seq_no that is no number counts as 0";
  // A new connection counts its frames from the start again. Without this reset the old 9 would
  // hide every acknowledgement up to 9, such as the 2 below.
  state.restartConnection();
  (void)Read(R"({"message": "AudioAdded", "seq_no": 2})", state);
  EXPECT_EQ(state.seq_no.load(), 2u);
}

// The acknowledgement read without a record agrees with the full reading
// wherever it takes a text, and leaves every other text to it.
TEST_F(SpeechmaticsMessageTest, AcknowledgementReadWithoutARecord) {
  struct Case {
    const char* name;
    std::string text;
    // True if the quick reader takes the text. False is no failure: it means the text is left to
    // the full reading.
    bool bQuick;
    uint32_t seqNo;
  };
  // The quick reader takes just an object with these two members, in either order, with blanks
  // allowed between the parts. The count must be plain digits within 32 bits: 4294967295 is taken,
  // and 4294967296 is left to the full reading.
  const Case kCases[] = {
      {"as Python's json writes it", R"({"message": "AudioAdded", "seq_no": 17})", true, 17},
      {"without blanks", R"({"message":"AudioAdded","seq_no":0})", true, 0},
      {"members the other way round", R"({"seq_no": 4294967295, "message": "AudioAdded"})", true, 4294967295u},
      {"blanks and line ends everywhere", " {\n\t\"message\" :\r \"AudioAdded\" ,\"seq_no\" : 3 }\n", true, 3},
      {"a count past 32 bits", R"({"message": "AudioAdded", "seq_no": 4294967296})", false, 0},
      {"eleven digits", R"({"message": "AudioAdded", "seq_no": 12345678901})", false, 0},
      {"a fraction", R"({"message": "AudioAdded", "seq_no": 3.5})", false, 0},
      {"an exponent", R"({"message": "AudioAdded", "seq_no": 3e2})", false, 0},
      {"a negative count", R"({"message": "AudioAdded", "seq_no": -1})", false, 0},
      {"a count as text", R"({"message": "AudioAdded", "seq_no": "12"})", false, 0},
      {"no count", R"({"message": "AudioAdded"})", false, 0},
      {"a third member", R"({"message": "AudioAdded", "seq_no": 1, "extra": 2})", false, 0},
      {"the message twice", R"({"message": "AudioAdded", "message": "AudioAdded"})", false, 0},
      {"an escape in the name", R"({"message": "Audio\u0041dded", "seq_no": 1})", false, 0},
      {"another message", R"({"message": "AddTranscript", "seq_no": 1})", false, 0},
      {"a longer name", R"({"message": "AudioAddedX", "seq_no": 1})", false, 0},
      {"text after the object", R"({"message": "AudioAdded", "seq_no": 1}x)", false, 0},
      {"cut short", R"({"message": "AudioAdded", "seq_no": 1)", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    uint32_t seqNo = 0;
    EXPECT_EQ(ReadSpeechmaticsAudioAdded(c.text, seqNo), c.bQuick);
    // After a refusal the value of seqNo is not checked, so callers should not use it.
    if (!c.bQuick) continue;
    EXPECT_EQ(seqNo, c.seqNo);
    SpeechmaticsResultState state;
    // Reads the same text the long way. If the two readings gave different counts, the
    // acknowledged frame would depend on which path a message took.
    const SpeechmaticsMessage full = Read(c.text, state);
    EXPECT_EQ(full.message, "AudioAdded");
    EXPECT_EQ(state.seq_no.load(), c.seqNo);
    EXPECT_EQ(full.getResultSize(), 0u);
    EXPECT_FALSE(full.hasError);
  }
}

TEST_F(SpeechmaticsMessageTest, WordTimesFollowTheAudioStart) {
  struct Case {
    const char* name;
    std::string result;
    long startMillis;
    long endMillis;
  };
  // The end is end_time if present, otherwise start plus length, otherwise the start itself.
  // Fractions of a millisecond are cut and not rounded: 2.0 + 0.3456 s gives 2345 ms, and 0.9999 s
  // gives 999 ms.
  const Case kCases[] = {
      {"end_time present", R"({"type": "word", "start_time": 1.25, "end_time": 1.7,)"
                           R"( "alternatives": [{"content": "hello", "confidence": 0.8}]})",
       1250, 1700},
      {"end_time absent, length given", R"({"type": "word", "start_time": 2.0, "length": 0.3456,)"
                                        R"( "alternatives": [{"content": "hello", "confidence": 0.8}]})",
       2000, 2345},
      {"end_time wins over length", R"({"type": "word", "start_time": 2.0, "end_time": 2.5, "length": 9.0,)"
                                    R"( "alternatives": [{"content": "hello", "confidence": 0.8}]})",
       2000, 2500},
      {"neither", R"({"type": "word", "start_time": 3.0, "alternatives": [{"content": "hello"}]})", 3000, 3000},
      {"offsets cut toward zero", R"({"type": "word", "start_time": 0.0019, "end_time": 0.9999,)"
                                  R"( "alternatives": [{"content": "hello"}]})",
       1, 999},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeechmaticsResultState state;
    const SpeechmaticsMessage msg = Read(Transcript({c.result}), state);
    ASSERT_EQ(msg.getResultSize(), 1u);
    const auto& w = msg.aResultWords.firstWord();
    EXPECT_EQ(w->getStart(), kAudioStart + milliseconds(c.startMillis));
    EXPECT_EQ(w->getEnd(), kAudioStart + milliseconds(c.endMillis));
    EXPECT_TRUE(w->isFinal());
    EXPECT_TRUE(msg.isFinal);
    // With a single word, the message's earliest and latest times are that word's start and end.
    EXPECT_EQ(msg.ptEarliestResultTime, w->getStart());
    EXPECT_EQ(msg.ptLatestResultTime, w->getEnd());
    // This is kept as an offset from the audio start, unlike the word's own times, which are
    // absolute.
    EXPECT_EQ(state._lastWordEndTime, milliseconds(c.endMillis));
  }
}

// Times that do not place a word in the sound leave it without times (the
// track drops such words); they do not move the last word's end either.
TEST_F(SpeechmaticsMessageTest, WordsWithBrokenTimesKeepNone) {
  // A number written as text counts as broken, even a readable "1.0", and so do null, a boolean, a
  // negative start, values far out of range and a length that is no number. The last case shows
  // that a speaker change is held to the same rule.
  const char* kCases[] = {
      R"({"type": "word", "start_time": "1.0", "end_time": 1.5, "alternatives": [{"content": "hello"}]})",
      R"({"type": "word", "start_time": "abc", "end_time": 1.5, "alternatives": [{"content": "hello"}]})",
      R"({"type": "word", "start_time": -1e308, "end_time": 1e308, "alternatives": [{"content": "hello"}]})",
      R"({"type": "word", "start_time": -1.0, "end_time": 0.5, "alternatives": [{"content": "hello"}]})",
      R"({"type": "word", "start_time": 1.0, "length": [], "alternatives": [{"content": "hello"}]})",
      R"({"type": "word", "start_time": null, "end_time": 1.5, "alternatives": [{"content": "hello"}]})",
      R"({"type": "speaker_change", "start_time": true, "end_time": 1.5})",
  };
  for (const char* result : kCases) {
    SCOPED_TRACE(result);
    SpeechmaticsResultState state;
    // Set to a value other than zero, so that an end moved by the broken word and an end reset to
    // zero would both be noticed.
    state._lastWordEndTime = milliseconds(700);
    const SpeechmaticsMessage msg = Read(Transcript({result}), state);
    // The word itself is still delivered; only its times are missing.
    ASSERT_EQ(msg.getResultSize(), 1u);
    const auto& w = msg.aResultWords.firstWord();
    EXPECT_FALSE(w->isTimed());
    EXPECT_EQ(state._lastWordEndTime, milliseconds(700));
  }
}

// A message larger than any result is dropped unread, and said.
TEST_F(SpeechmaticsMessageTest, OversizedMessageIsNotRead) {
  std::vector<std::string> words;
  // A result built by Word is longer than 100 bytes, so counting 100 for each is sure to pass the
  // limit. The assertion below guards this should the format get shorter.
  for (int i = 0; words.size() * 100 < AsrMessage::kMaxPayloadBytes; ++i) words.push_back(Word("w", i, i + 0.5));
  const std::string text = Transcript(words);
  ASSERT_GT(text.size(), AsrMessage::kMaxPayloadBytes);
  SpeechmaticsResultState state;
  const SpeechmaticsMessage msg = Read(text, state);
  EXPECT_EQ(msg.getResultSize(), 0u);
  EXPECT_TRUE(msg.message.empty());
  // Here the payload is dropped too, while a message of normal size that cannot be parsed keeps
  // its own.
  EXPECT_TRUE(msg.payload.empty());
  EXPECT_TRUE(_log.contains("dropped a service message of " + std::to_string(text.size()) + " bytes unread"));
}

TEST_F(SpeechmaticsMessageTest, ConfidenceIsTheMeanOfTheWords) {
  SpeechmaticsResultState state;
  const SpeechmaticsMessage msg =
      Read(Transcript({R"({"type": "word", "start_time": 0, "end_time": 1, "alternatives": [{"content": "a",)"
                       R"( "confidence": 0.5}]})",
                       R"({"type": "word", "start_time": 1, "end_time": 2, "alternatives": [{"content": "b",)"
                       R"( "confidence": 1.0}]})"}),
           state);
  // The mean of 0.5 and 1.0. A transcript without words must give 0.0, so the division by the
  // number of words has to be avoided there.
  EXPECT_DOUBLE_EQ(msg.dConfidence, 0.75);
  EXPECT_EQ(Read(Transcript({}), state).dConfidence, 0.0) << "no words, no confidence";
}

TEST_F(SpeechmaticsMessageTest, Speakers) {
  struct Case {
    const char* name;
    std::vector<std::string> results;
    std::vector<std::string> words;
    // The id is one less than the number in the label: S2 gives 1. UU has no digits and gives
    // 4294967295, which is 0 minus 1 in unsigned 32-bit arithmetic. It stays 0 in cases where no
    // marker is checked.
    unsigned markerSpeaker;  // of the first ">>" word
  };
  // The first label only sets the speaker. A different label later puts ">>" before the word and
  // capitalises it. In the last case the marker waits until the punctuation has been added, so the
  // full stop stays with the sentence it ends.
  const Case kCases[] = {
      {"the first labelled word has no marker", {Word("hello", 0, 1, "S1"), Word("there", 1, 2, "S1")},
       {"hello", "there"}, 0},
      {"a new speaker: marker and capital", {Word("hello", 0, 1, "S1"), Word("yes", 1, 2, "S2")},
       {"hello", ">>", "Yes"}, 1},
      {"a label without digits", {Word("hello", 0, 1, "S1"), Word("yes", 1, 2, "UU")}, {"hello", ">>", "Yes"},
       4294967295u},
      {"punctuation does not change the speaker", {Word("hello", 0, 1, "S1"), Punct(".", 1)}, {"hello", "."}, 0},
      {"speaker change then punctuation", {Word("hello", 0, 1), SpeakerChange(1.0), Punct(".", 1.0)},
       {"hello", ".", ">>"}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeechmaticsResultState state;
    const SpeechmaticsMessage msg = Read(Transcript(c.results), state);
    EXPECT_EQ(Texts(msg), c.words);
    for (const auto& w : msg.aResultWords.getWordsConst()) {
      // The marker made by a speaker_change result is left out: it names no speaker, so just its
      // place among the words is checked.
      if (w->getWord() != ">>" || c.results[1].find("speaker_change") != std::string::npos) continue;
      EXPECT_EQ(w->getSpeakerId(), c.markerSpeaker);
      EXPECT_TRUE(w->isNewSpeaker());
      // The marker takes the start of the word it introduces, which is 1 s in the cases that get
      // here.
      EXPECT_EQ(w->getStart(), kAudioStart + seconds(1));
      EXPECT_EQ(w->getEnd(), w->getStart()) << "a marker has no length";
    }
  }
}

TEST_F(SpeechmaticsMessageTest, SpeakerCarriesOverToTheNextTranscript) {
  SpeechmaticsResultState state;
  (void)Read(Transcript({Word("hello", 0, 1, "S1")}), state);
  // The last speaker is remembered in the state, so a change is seen even when it falls between
  // two transcripts.
  EXPECT_EQ(Texts(Read(Transcript({Word("hi", 1, 2, "S2")}), state)), (std::vector<std::string>{">>", "Hi"}));
  // With a new state, S2 is the first label seen, so there is neither marker nor capital.
  SpeechmaticsResultState other;
  EXPECT_EQ(Texts(Read(Transcript({Word("hi", 1, 2, "S2")}), other)), (std::vector<std::string>{"hi"}))
      << "another recogniser's speakers are its own";
}

TEST_F(SpeechmaticsMessageTest, ProfanityTag) {
  for (const bool bFilter : {true, false}) {
    SCOPED_TRACE(bFilter ? "filter on" : "filter off");
    SpeechmaticsResultState state;
    Options o;
    o.profanity = bFilter;
    o.events = true;
    o.music = true;
    (void)Read(Transcript({Word("hello", 0, 1, "S1")}), state, o);
    (void)Read(MusicAt(1.2), state, o);
    // The word comes from a new speaker and starts after the queued event, so reading it would
    // normally change the speaker and settle the event. With the filter on it must do neither.
    const SpeechmaticsMessage msg = Read(Transcript({Word("darn", 1.5, 2, "S2", "profanity")}), state, o);
    if (bFilter) {
      EXPECT_EQ(msg.getResultSize(), 0u);
      EXPECT_EQ(state._lastSpeaker, "S1") << "a dropped word changes no speaker";
      EXPECT_EQ(state.audioEventsToInject.size(), 1u) << "nor the event queue";
    } else {
      // The music event is missing because "hello" and "darn" end no sentence, and an event in
      // mid-sentence is dropped.
      EXPECT_EQ(Texts(msg), (std::vector<std::string>{">>", "Darn"}));
      EXPECT_EQ(state._lastSpeaker, "S2");
    }
  }
}

TEST_F(SpeechmaticsMessageTest, OrdinalsAndSpaces) {
  struct Case {
    const char* language;
    const char* in;
    const char* out;
  };
  // Ordinals from 1 to 10 are spelt out, with the gender taken from the raised letter: 3.ª gives
  // "tercera". Beyond ten the digits stay and the raised letter becomes a plain one, so 11.º gives
  // "11o"; a number too long for 32 bits goes the same way. English leaves the ordinal sign alone,
  // but a no-break space becomes a plain one there as well.
  const Case kCases[] = {
      {"es", "1º", "primero"},      {"es", "3.ª", "tercera"},      {"es", "11.º", "11o"},
      {"es", "nº", "no"},           {"es", "10º", "décimo"},       {"es", "7.ª", "séptima"},
      {"es", "99999999999º", "99999999999o"},                      {"es", "casa", "casa"},
      {"fr", "1ᵉʳ", "premier"},     {"fr", "1ʳᵉ", "première"},     {"fr", "2ᵉ", "deuxième"},
      {"fr", "21ᵉ", "21e"},         {"fr", "ᵉ", "e"},              {"fr", "3\u202fᵉ", "troisième"},
      {"en", "1º", "1º"},           {"en", "a\u00a0b", "a b"},     {"fr", "2\u00a0000", "2 000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.in);
    EXPECT_EQ(SpeechmaticsMessage::_fix_entities(c.in, c.language), c.out);
  }
  // The list is counted from 1, so 0 finds nothing and gives an empty text, while 10 gives the
  // last entry.
  EXPECT_EQ(get_ordinal_word(0, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), "");
  EXPECT_EQ(get_ordinal_word(10, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), "10");
}

TEST_F(SpeechmaticsMessageTest, EventWordsByLanguage) {
  struct Case {
    const char* language;
    const char* type;
    const char* shown;
  };
  // An unknown language code such as "xx" falls back to the English word.
  const Case kCases[] = {
      {"fr", "music", "[MUSIQUE]"}, {"en", "music", "[MUSIC]"},   {"xx", "music", "[MUSIC]"},
      {"de", "laughter", "[LACHEN]"}, {"ja", "applause", "[拍手]"}, {"es", "music", "[MÚSICA]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.type);
    SpeechmaticsResultState state;
    Options o;
    o.events = o.music = o.applause = o.laughter = true;
    o.language = c.language;
    (void)Read(Transcript({Word("end", 0, 1), Punct(".", 1)}), state, o);
    (void)Read(MusicAt(1.5, c.type), state, o);
    const SpeechmaticsMessage msg = Read(Transcript({Word("next", 2, 3)}), state, o);
    // The full stop in the first transcript ended a sentence, so the event stands before "next"
    // and both words are delivered.
    ASSERT_EQ(msg.getResultSize(), 2u);
    const auto& event = msg.aResultWords.firstWord();
    EXPECT_EQ(event->getWord(), c.shown);
    EXPECT_TRUE(event->isAudioEvent());
  }
  const auto& table = speechmaticsEventWords();
  // One table for each kind of event, each with the same number of languages. A language added to
  // one kind alone fails here.
  ASSERT_EQ(table.size(), 3u);
  for (const auto& kind : table) EXPECT_EQ(kind.second.size(), 49u) << kind.first;
}

TEST_F(SpeechmaticsMessageTest, EventsArePlacedAtSentenceBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::string> first;   // transcript before the event
    double eventAt;
    std::vector<std::string> second;  // transcript that places it
    std::vector<std::string> words;   // of the second
  };
  // A queued event is settled when a word starting after it arrives. At 1.2 s it comes before
  // "rained." at 1.5 s, which ends a sentence, so it goes after that word. If the word before it
  // ended one, it goes in front. If neither did, it is dropped. An event at 5.0 s is later than
  // every word here and stays queued.
  const Case kCases[] = {
      {"before a word that ends a sentence: after it", {Word("it", 0, 1)}, 1.2,
       {Word("rained.", 1.5, 2), Word("then", 2, 2.5)}, {"rained.", "[MUSIC]", "then"}},
      {"before a word after a sentence's end: before it", {Word("end", 0, 1), Punct(".", 1)}, 1.2,
       {Word("next", 1.5, 2)}, {"[MUSIC]", "next"}},
      {"mid-sentence: dropped", {Word("and", 0, 1)}, 1.2, {Word("then", 1.5, 2), Word("more", 2, 2.5)},
       {"then", "more"}},
      {"after every word: waits", {Word("and", 0, 1)}, 5.0, {Word("then", 1.5, 2), Punct(".", 2)},
       {"then", "."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeechmaticsResultState state;
    Options o;
    o.events = o.music = true;
    (void)Read(Transcript(c.first), state, o);
    (void)Read(MusicAt(c.eventAt), state, o);
    // The event message delivers nothing itself; it only fills the queue that the second
    // transcript then works through.
    EXPECT_EQ(state.audioEventsToInject.size(), 1u);
    EXPECT_EQ(Texts(Read(Transcript(c.second), state, o)), c.words);
  }
}

TEST_F(SpeechmaticsMessageTest, EventsOfOneKindLieThreeSecondsApart) {
  struct Case {
    // Seconds between the starts of the two events: with 2.0 they lie at 1.1 and 3.1 s and one is
    // kept, with 3.5 at 1.1 and 4.6 s and both are.
    double gap;
    size_t kept;
  };
  for (const Case c : {Case{2.0, 1}, Case{3.5, 2}}) {
    SCOPED_TRACE(c.gap);
    SpeechmaticsResultState state;
    Options o;
    o.events = o.music = true;
    (void)Read(Transcript({Word("end", 0, 1), Punct(".", 1)}), state, o);
    (void)Read(MusicAt(1.1), state, o);
    size_t events = 0;
    const SpeechmaticsMessage first = Read(Transcript({Word("a", 1.2, 1.3), Punct(".", 1.3)}), state, o);
    for (const auto& w : first.aResultWords.getWordsConst()) events += w->isAudioEvent() ? 1 : 0;
    (void)Read(MusicAt(1.1 + c.gap), state, o);
    // The transcript before ended with a full stop and this word starts 0.1 s after the event, so
    // the event has a proper place. Only the spacing can be the reason for dropping it.
    const SpeechmaticsMessage second =
        Read(Transcript({Word("b", 1.2 + c.gap, 1.3 + c.gap), Punct(".", 1.3 + c.gap)}), state, o);
    for (const auto& w : second.aResultWords.getWordsConst()) events += w->isAudioEvent() ? 1 : 0;
    EXPECT_EQ(events, c.kept);
  }
}

TEST_F(SpeechmaticsMessageTest, EventsNeedTheirFlags) {
  struct Case {
    const char* name;
    bool events;
    bool music;
    // The queue and the delivery obey different flags: without audio events nothing is queued,
    // while without music the event is queued and then not shown.
    size_t queued;
    size_t delivered;
  };
  const Case kCases[] = {
      {"audio events off", false, true, 0, 0},
      {"music off", true, false, 1, 0},
      {"both on", true, true, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeechmaticsResultState state;
    Options o;
    o.events = c.events;
    o.music = c.music;
    (void)Read(Transcript({Word("end", 0, 1), Punct(".", 1)}), state, o);
    (void)Read(MusicAt(1.5), state, o);
    EXPECT_EQ(state.audioEventsToInject.size(), c.queued);
    // The 1 is the word "next", which arrives whatever the flags are.
    EXPECT_EQ(Read(Transcript({Word("next", 2, 3)}), state, o).getResultSize(), 1 + c.delivered);
  }
}

TEST_F(SpeechmaticsMessageTest, AnEventNeverStartsBeforeTheLastWordEnded) {
  SpeechmaticsResultState state;
  Options o;
  o.events = o.music = true;
  (void)Read(Transcript({Word("long", 0, 2.5), Punct(".", 2.5)}), state, o);
  (void)Read(MusicAt(1.0), state, o);
  ASSERT_EQ(state.audioEventsToInject.size(), 1u);
  // The service puts the event at 1.0 s, inside a word that lasts until 2.5 s. It is moved to one
  // millisecond after that end, so the words stay in order of time.
  EXPECT_EQ(state.audioEventsToInject.firstWord()->getStart(), kAudioStart + milliseconds(2501));
  // A queued event has no length yet.
  EXPECT_EQ(state.audioEventsToInject.firstWord()->getEnd(), kAudioStart + milliseconds(2501));
}

TEST_F(SpeechmaticsMessageTest, StandaloneRecordReleasesOldEvents) {
  SpeechmaticsResultState state;
  Options o;
  o.events = o.music = true;
  (void)Read(Transcript({Word("said", 0, 1)}), state, o);
  (void)Read(MusicAt(5.0), state, o);
  const ptime eventStart = kAudioStart + seconds(5);

  // Under 4 s old: it waits.
  SpeechmaticsMessage early(eventStart + milliseconds(3999), true, true, false, false, "en", state);
  // At 3999 ms the event is one millisecond too young, so the record stays empty and the queue is
  // left as it was.
  EXPECT_EQ(early.getResultSize(), 0u);
  EXPECT_EQ(state.audioEventsToInject.size(), 1u);

  const ptime now = eventStart + milliseconds(4500);
  // This constructor takes the current time in place of a message. It serves events that no
  // transcript came to place: this one is 4.5 s old and is released.
  SpeechmaticsMessage released(now, true, true, false, false, "en", state);
  ASSERT_EQ(released.getResultSize(), 1u);
  const auto& event = released.aResultWords.firstWord();
  EXPECT_EQ(event->getWord(), "[MUSIC]");
  EXPECT_EQ(event->getStart(), kAudioStart + seconds(1)) << "moved to the last delivered word's end";
  // The released event gets a length of one millisecond, unlike a queued one.
  EXPECT_EQ(event->getEnd(), kAudioStart + milliseconds(1001));
  // This second end time keeps to the event's original place: 9 s is its reported start of 5 s
  // plus 4 s, and not the moment of release at 9.5 s.
  EXPECT_EQ(event->getEndSpeechmaticsAndMicrosoftFakes(), kAudioStart + seconds(9));
  EXPECT_EQ(released.message, "");
  // The record comes from no transcript, so it has no message name and is not final.
  EXPECT_FALSE(released.isFinal);
  EXPECT_EQ(state.audioEventsToInject.size(), 0u);
  // The released event now counts as the last word, so the state holds the very object that was
  // delivered.
  EXPECT_EQ(state._pLastWord, event);
}

TEST_F(SpeechmaticsMessageTest, EventQueueIsBounded) {
  SpeechmaticsResultState state;
  Options o;
  o.events = o.music = true;
  // The events start at 100 to 299 s, one second apart. They are all accepted or counted as
  // dropped, so the three-second spacing plays no part in queueing.
  for (int i = 0; i < 200; ++i) (void)Read(MusicAt(100.0 + i), state, o);
  EXPECT_EQ(state.audioEventsToInject.size(), SpeechmaticsResultState::kMaxQueuedAudioEvents);
  EXPECT_EQ(state.nDroppedAudioEvents, 200 - SpeechmaticsResultState::kMaxQueuedAudioEvents);
  // The newest event is still in the queue, so it is older ones that make room once the limit is
  // reached.
  EXPECT_EQ(state.audioEventsToInject.lastWord()->getStart(), kAudioStart + seconds(299));
}

TEST_F(SpeechmaticsMessageTest, ConfidenceLogLines) {
  SpeechmaticsResultState state;
  Options o;
  o.confidenceLog = true;
  (void)Read(Transcript({Word("hello", 1.25, 1.5)}), state, o);
  // The start is logged as an offset from the audio start, in Boost's form for durations with six
  // decimals: 1.25 s becomes 00:00:01.250000. It stands without quotes, and the blank after the
  // brace belongs to the line.
  EXPECT_TRUE(_log.contains(R"(STATS: {"word":"hello","confidence":0.9,"start_time":00:00:01.250000} )"))
      << _log.all();
}

}  // namespace

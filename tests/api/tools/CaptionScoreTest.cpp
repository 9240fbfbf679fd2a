// The run's speech and its scoring: news-speech.py speaks the news with
// flite and says when each word ends; caption-score.py sets what an encoder
// printed against that. Both run as the run script runs them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "TestSupport.h"

namespace {

const std::string kScripts = voro_test::SourcePath("scripts");

struct Scored {
  int status = -1;
  std::string out;
};

// Ten words, each ending a second after the one before it (at 1 .. 10 s).
const char* const kSpoken =
    R"({"text": "x", "duration": 11, "words": [)"
    R"({"word": "good", "end": 1}, {"word": "evening", "end": 2}, {"word": "here", "end": 3},)"
    R"({"word": "is", "end": 4}, {"word": "the", "end": 5}, {"word": "news", "end": 6},)"
    R"({"word": "at", "end": 7}, {"word": "nine", "end": 8}, {"word": "it", "end": 9},)"
    R"({"word": "rains", "end": 10}]})";

// Ten words with figures in their captions, each ending a second after the
// one before it (at 1 .. 10 s).
const char* const kSpokenFigures =
    R"({"text": "x", "duration": 11, "words": [)"
    R"({"word": "eleven", "end": 1}, {"word": "degrees", "end": 2}, {"word": "and", "end": 3},)"
    R"({"word": "six", "end": 4}, {"word": "percent", "end": 5}, {"word": "rain", "end": 6},)"
    R"({"word": "since", "end": 7}, {"word": "twenty", "end": 8}, {"word": "twenty", "end": 9},)"
    R"({"word": "four", "end": 10}]})";

// Each line is printed, in this order.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << out;
    if (found != std::string::npos) at = found + line.size();
  }
}

class CaptionScore : public ::testing::Test {
 protected:
  Scored Score(const std::string& encoderOut, const std::string& extra = "", const char* spoken = kSpoken) {
    const std::string words = _dir.path() + "/words.json";
    const std::string out = _dir.path() + "/encoder.out";
    EXPECT_TRUE(voro_test::WriteFile(words, spoken));
    EXPECT_TRUE(voro_test::WriteFile(out, encoderOut));
    const auto r = voro_test::RunCommand("/usr/bin/python3 " + voro_test::ShellQuote(kScripts + "/caption-score.py") +
                                         " " + voro_test::ShellQuote(words) + " " + voro_test::ShellQuote(out) + extra);
    return {r.exitCode, r.output};
  }
  voro_test::TempDir _dir;
};

TEST_F(CaptionScore, RollUpWordsCountFromTheTextThatCompletedThem) {
  // The audio starts at 100 s; "evening" is typed in two pieces and is
  // complete with the second, at 104.5 s: 2.5 s after its end (102 s).
  const Scored s = Score(
      "logged-in id=3\n"
      "@100.000 audio-start 176000 samples\n"
      "@102.000 typed GOOD EVE\n"
      "@104.500 typed NING. HERE IS\n"
      "@104.600 row GOOD EVENING. HERE IS\n"
      "@107.000 typed THE NEWS AT\n"
      "@109.500 typed  NINE.\n"
      "@110.000 row THE NEWS AT NINE.\n"
      "@111.000 caption IT RAINS\n");
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("word error rate: 0.0% (0 substituted, 0 missing, 0 extra, of 10 spoken words)"),
            std::string::npos)
      << s.out;
  // Latencies: good 1, evening 2.5, here 1.5, is 0.5, the 2, news 1, at 0,
  // nine 1.5, it 2, rains 1: median 1.25, worst 2.5.
  EXPECT_NE(s.out.find("(10 words): median 1.25 s, worst 2.50 s"), std::string::npos) << s.out;
}

TEST_F(CaptionScore, ErrorsAreCountedAgainstTheSpokenWordsAndTheLimitDecides) {
  struct Case {
    const char* name;
    std::string captions;
    std::string extra;
    int status;
    const char* rate;
  };
  const Case kCases[] = {
      {"one wrong, one missing, one extra", "@1.0 caption GOOD EVENING HERE IS A NEWS NINE IT RAINS TODAY\n", "", 0,
       "word error rate: 30.0% (1 substituted, 1 missing, 1 extra, of 10 spoken words)"},
      {"the same, with a limit below it", "@1.0 caption GOOD EVENING HERE IS A NEWS NINE IT RAINS TODAY\n",
       " --max-wer 25", 2, "word error rate: 30.0%"},
      {"most words missing", "@1.0 caption GOOD EVENING\n", "", 2,
       "word error rate: 80.0% (0 substituted, 8 missing, 0 extra"},
      {"nothing arrived", "@1.0 audio-start 5 samples\nconnection-success\n", "", 1,
       "word error rate: no captions arrived"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scored s = Score(c.captions, c.extra);
    EXPECT_EQ(s.status, c.status) << s.out;
    EXPECT_NE(s.out.find(c.rate), std::string::npos) << s.out;
  }
  // Without the audio's start there is no latency to tell, and it says so.
  EXPECT_NE(Score("@1.0 caption GOOD EVENING\n").out.find("latency: unknown"), std::string::npos);
}

// What encoders print, with the word error rate and latency each must
// score: a word is complete once its letters came, figures read as the
// words spoken, and each caption service scored on its own.
TEST_F(CaptionScore, EncoderOutputsScoreTheirWordsAndLatencies) {
  struct Case {
    const char* name;
    const char* spoken;
    std::string captions;
    std::string extra;
    int status;
    std::vector<std::string> lines;  // each printed, in this order
  };
  const Case kCases[] = {
      {"a period typed 5 s after its word does not delay it", kSpoken,
       // good 1, evening 1 (not 6), here 5.2, is 4.2, the 3.2, news 2.2,
       // at 1.2, nine 0.2, it 2, rains 1.
       "@100.000 audio-start 176000 samples\n"
       "@102.000 typed GOOD\n"
       "@103.000 typed  EVENING\n"
       "@108.000 typed .\n"
       "@108.100 row GOOD EVENING.\n"
       "@108.200 typed HERE IS THE NEWS AT NINE\n"
       "@111.000 typed  IT RAINS.\n",
       "", 0,
       {"word error rate: 0.0% (0 substituted, 0 missing, 0 extra, of 10 spoken words)",
        "(10 words): median 1.60 s, worst 5.20 s"}},
      {"a punctuation mark taken back and replaced", kSpoken,
       // The row ends "NINE," after "NINE." was typed and its period taken
       // back: nine counts from 109, not 112. good 7, evening 6, here 5,
       // is 4, the 3, news 2, at 1, nine 1, it 3.2, rains 2.2.
       "@100.000 audio-start 176000 samples\n"
       "@108.000 typed GOOD EVENING HERE IS THE NEWS AT\n"
       "@109.000 typed  NINE.\n"
       "@112.000 typed ,\n"
       "@112.100 row GOOD EVENING HERE IS THE NEWS AT NINE,\n"
       "@112.200 caption IT RAINS\n",
       "", 0,
       {"word error rate: 0.0%", "(10 words): median 3.10 s, worst 7.00 s"}},
      {"figures read as the words spoken", kSpokenFigures,
       // eleven 11, degrees 10, and 9, six 8, percent 7, rain 6, since 5,
       // twenty 4, twenty 3, four 2.
       "@100.000 audio-start 176000 samples\n"
       "@112.000 caption 11 DEGREES AND 6% RAIN SINCE 2024.\n",
       "", 0,
       {"captions: 10 words at the encoder, 10 words spoken",
        "word error rate: 0.0% (0 substituted, 0 missing, 0 extra, of 10 spoken words)",
        "(10 words): median 6.50 s, worst 11.00 s"}},
      {"figures typed in pieces count from their last figure", kSpokenFigures,
       // eleven 1 (its second figure at 102), degrees 0, and 0, six 2 (at
       // 106), percent 3 (the mark at 108), rain 2, since 1, twenty twenty
       // four 1, 0, -1 (at 109).
       "@100.000 audio-start 176000 samples\n"
       "@101.500 typed 1\n"
       "@102.000 typed 1 DEGREES\n"
       "@103.000 typed  AND\n"
       "@106.000 typed  6\n"
       "@108.000 typed % RAIN SINCE\n"
       "@109.000 typed  2024\n",
       "", 0,
       {"word error rate: 0.0%", "(10 words): median 1.00 s, worst 3.00 s"}},
      {"figures that are wrong count as wrong words", kSpokenFigures,
       "@100.000 audio-start 176000 samples\n"
       "@112.000 caption 12 DEGREES AND 6% RAIN SINCE 2023\n",
       "", 0, {"word error rate: 20.0% (2 substituted, 0 missing, 0 extra, of 10 spoken words)"}},
      {"two services, each scored on its own", kSpoken,
       "@100.000 audio-start 176000 samples\n"
       "@111.000 caption GOOD EVENING HERE IS THE NEWS AT NINE IT RAINS\n"
       "@112.000 caption service 2: GOOD EVENING HERE IS THE NEWS AT NINE IT RAINS\n",
       "", 0,
       {"service 1: word error rate: 0.0% (0 substituted, 0 missing, 0 extra, of 10 spoken words)",
        "service 1: latency from a word's end in the audio to its caption at the encoder (10 words): "
        "median 5.50 s, worst 10.00 s",
        "service 2: word error rate: 0.0%", "(10 words): median 6.50 s, worst 11.00 s",
        "services scored: 1 ok, 2 ok"}},
      {"a second service far off fails the run", kSpoken,
       "@100.000 audio-start 176000 samples\n"
       "@111.000 caption GOOD EVENING HERE IS THE NEWS AT NINE IT RAINS\n"
       "@112.000 typed service 2: GOOD EVENING\n",
       "", 2,
       {"service 1: word error rate: 0.0%", "service 2: word error rate: 80.0% (0 substituted, 8 missing",
        "services scored: 1 ok, 2 above the limit"}},
      {"only the service asked for", kSpoken,
       "@100.000 audio-start 176000 samples\n"
       "@111.000 caption GOOD EVENING HERE IS THE NEWS AT NINE IT RAINS\n"
       "@112.000 typed service 2: GOOD EVENING\n",
       " --service 1", 0, {"word error rate: 0.0% (0 substituted"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scored s = Score(c.captions, c.extra, c.spoken);
    EXPECT_EQ(s.status, c.status) << s.out;
    ExpectInOrder(s.out, c.lines);
  }
  // A service scored against a script of its own; a malformed one refused.
  const std::string other = _dir.path() + "/figures.json";
  ASSERT_TRUE(voro_test::WriteFile(other, kSpokenFigures));
  const Scored own = Score(
      "@100.000 audio-start 176000 samples\n"
      "@111.000 caption GOOD EVENING HERE IS THE NEWS AT NINE IT RAINS\n"
      "@112.000 caption service 2: 11 DEGREES AND 6% RAIN SINCE 2024\n",
      " --service-words 2=" + voro_test::ShellQuote(other));
  EXPECT_EQ(own.status, 0) << own.out;
  EXPECT_NE(own.out.find("service 2: word error rate: 0.0%"), std::string::npos) << own.out;
  EXPECT_EQ(Score("@1.0 caption X\n", " --service-words two=x").status, 3);
}

// Channels told apart by the engine's speaker labels: each label's words
// are scored on their own against the speech every channel heard, however
// the labels interleave, and one channel far off fails the run.
TEST_F(CaptionScore, EachSpeakerLabelsWordsAreScoredOnTheirOwn) {
  const std::string twoChannels =
      "@90.000 audio-start 176000 samples\n"
      "@102.000 typed C1: GOOD EVE\n"
      "@102.500 typed NING HERE IS\n"
      "@103.000 row C1: GOOD EVENING HERE IS\n"
      "@103.500 row C2: GOOD EVENING HERE IS THE\n"
      "@106.000 row C1: THE NEWS AT NINE IT RAINS\n"
      "@107.000 typed C2: NEWS AT NINE IT RAINS\n";
  struct Case {
    const char* name;
    std::string captions;
    std::string extra;
    int status;
    std::vector<std::string> lines;  // each printed, in this order
  };
  const Case kCases[] = {
      {"two channels, each whole", twoChannels, " --labels C1: C2:", 0,
       {"C1: word error rate: 0.0% (0 substituted, 0 missing, 0 extra, of 10 spoken words)",
        "C1: latency", "C2: word error rate: 0.0% (0 substituted, 0 missing, 0 extra, of 10 spoken words)",
        "labels scored: C1: ok, C2: ok"}},
      {"labels in another case, one with a blank in it", "@1.0 caption >> TAV: GOOD EVENING HERE IS THE NEWS\n"
       "@2.0 caption >> ana: GOOD EVENING HERE IS THE NEWS AT NINE IT RAINS\n"
       "@3.0 caption >> tav: AT NINE IT RAINS\n",
       " --labels '>> Tav:' '>> Ana:'", 0,
       {">> Tav: word error rate: 0.0%", ">> Ana: word error rate: 0.0%"}},
      {"one channel far off", twoChannels + "@108.000 caption C3: GOOD\n", " --labels C1: C2: C3:", 2,
       {"C1: word error rate: 0.0%", "C2: word error rate: 0.0%", "C3: word error rate: 90.0%",
        "labels scored: C1: ok, C2: ok, C3: above the limit"}},
      {"a channel that never spoke", twoChannels, " --labels C1: C2: C3:", 0,
       {"C3: word error rate: no captions arrived", "labels scored: C1: ok, C2: ok, C3: no captions"}},
      {"words before the first label are told apart", "@1.0 caption HELLO C1: GOOD EVENING HERE IS THE NEWS AT NINE IT "
       "RAINS\n",
       " --labels C1:", 0, {"words before any label: 1, not scored", "C1: word error rate: 0.0%"}},
      {"without labels the channels read as one text", twoChannels, "", 2, {"word error rate: 140.0%"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scored s = Score(c.captions, c.extra);
    EXPECT_EQ(s.status, c.status) << s.out;
    ExpectInOrder(s.out, c.lines);
  }
}

TEST(NewsSpeech, FliteSpeaksTheNewsAndEachWordEndsInsideTheAudioAfterTheOneBefore) {
  voro_test::TempDir dir;
  const std::string wav = dir.path() + "/news.wav";
  const std::string words = dir.path() + "/words.json";
  const auto r = voro_test::RunCommand("/usr/bin/python3 " + voro_test::ShellQuote(kScripts + "/news-speech.py") + " " +
                                       voro_test::ShellQuote(wav) + " " + voro_test::ShellQuote(words));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Checked with Python's own wave and json modules.
  const auto check = voro_test::RunCommand(
      "/usr/bin/python3 -c \"import json, sys, wave\n"
      "w = wave.open(sys.argv[1]); d = w.getnframes() / w.getframerate()\n"
      "j = json.load(open(sys.argv[2])); ends = [x['end'] for x in j['words']]\n"
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), len(ends))\n"
      "print(all(a < b for a, b in zip(ends, ends[1:])), 0 < ends[0], ends[-1] <= d, abs(j['duration'] - d) < 0.01)\n"
      "print(' '.join(x['word'] for x in j['words'][:4]))\" " +
      voro_test::ShellQuote(wav) + " " + voro_test::ShellQuote(words));
  ASSERT_EQ(check.exitCode, 0) << check.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(check.output, m, std::regex(R"(1 2 16000 (\d+)\nTrue True True True\n(.*)\n)")))
      << check.output;
  EXPECT_GT(std::stoi(m[1]), 40);
  EXPECT_EQ(m[2], "good evening here is");
}

}  // namespace

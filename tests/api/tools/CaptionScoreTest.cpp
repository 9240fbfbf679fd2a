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

class CaptionScore : public ::testing::Test {
 protected:
  Scored Score(const std::string& encoderOut, const std::string& extra = "") {
    const std::string words = _dir.path() + "/words.json";
    const std::string out = _dir.path() + "/encoder.out";
    EXPECT_TRUE(voro_test::WriteFile(words, kSpoken));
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

#include "StringUtils.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(StringUtils, ToLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(StringUtils::toLower("HeLLo 42.,!"), "hello 42.,!");
  EXPECT_EQ(StringUtils::toLower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  EXPECT_EQ(StringUtils::toLower(std::string("\xff\x80Z", 3)), std::string("\xff\x80z", 3));
}

TEST(StringUtils, StringToWords) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case kCases[] = {
      {"one", {"one"}},
      {"one two\tthree\n four", {"one", "two", "three", "four"}},
      {"  lead", {"", "lead"}},
      {"trail  ", {"trail"}},
      {"", {""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringUtils::stringToWords(c.text), c.words);
  }
}

TEST(StringUtils, WordsToString) {
  EXPECT_EQ(StringUtils::wordsToString({}), "");
  EXPECT_EQ(StringUtils::wordsToString({" one "}), "one");
  EXPECT_EQ(StringUtils::wordsToString({"a", "b", "c"}), "a b c");
  EXPECT_EQ(StringUtils::wordsToString({"", "a"}), "a");
}

TEST(StringUtils, EraseShortWords) {
  Words w = {"", "four", "fives", "longer"};
  StringUtils::_eraseShortWords(w);
  EXPECT_EQ(w, (Words{"fives", "longer"}));
}

TEST(StringUtils, SimilarityScores) {
  struct Case {
    const char* name;
    const char* s1;
    const char* s2;
    double score;
  };
  const Case kCases[] = {
      {"two long words, identical", "hello world", "hello world", 2.0},
      {"one long word each, none shared", "hello", "there", 0.0},
      {"case is ignored", "Hello, World!", "hello world", 2.0},
      {"short words do not count", "a hello b world c", "hello world", 2.0},
      {"words out of order", "hello world again", "again world hello", 0.5},
      {"identical single word divides by one", "hello", "hello", 1.0},
      {"nothing at all", "", "", 0.0},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(StringUtils::getSimilaritySimple(c.s1, c.s2), c.score);
  }
  (void)testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  (void)StringUtils::getSimilaritySimple("hello world", "hello world");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Attempting to match: \n---hello world---\n---hello world---\n\nDEBUG: Matched stuff: hello world , plus 1 "
            "misses.\n");
}

}  // namespace

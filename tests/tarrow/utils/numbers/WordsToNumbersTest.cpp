#include "WordsToNumbers.h"

#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

const ptime kT0 = time_from_string("2026-12-15 10:20:00.000");

ptime At(int ms) { return kT0 + milliseconds(ms); }

// Word i of a case starts at i seconds and ends half a second later.
std::vector<std::shared_ptr<WordInfo>> MakeWords(const std::string& text) {
  std::vector<std::shared_ptr<WordInfo>> words;
  std::istringstream in(text);
  std::string w;
  for (int i = 0; in >> w; ++i) {
    words.push_back(std::make_shared<WordInfo>(w, At(i * 1000), At(i * 1000 + 500), true));
  }
  return words;
}

std::string Texts(const WordList& list) {
  std::string out;
  for (const auto& w : list.getWordsConst()) {
    out += (out.empty() ? "" : " ") + w->getWord();
  }
  return out;
}

// Feeds the words one at a time, as a recogniser track does, taking the
// ready words after each; each ready word shows as "text@n", n being the
// call (from 0) after which it came out.
std::string FeedWordByWord(WordsToNumbers& converter, const std::vector<std::shared_ptr<WordInfo>>& words,
                           WordList* all = nullptr) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    converter.transformNumbers(words[i]);
    const WordList ready = converter.getParsedWords();
    for (const auto& w : ready.getWordsConst()) {
      out += (out.empty() ? "" : " ") + w->getWord() + "@" + std::to_string(i);
      if (all != nullptr) {
        all->addWord(w);
      }
    }
  }
  return out;
}

TEST(WordsToNumbers, NumberTable) {
  struct Case {
    const char* name;
    const char* words;
    const char* out;   // ready words, "text@call"
    const char* held;  // held back at the end
  };
  const Case kCases[] = {
      {"ten digits make a telephone word", "five five five one two three four five six seven", "555-123-4567@9", ""},
      {"eleven digits from one and hundred", "one eight hundred five five five one two one two", "1-800-555-1212@9", ""},
      {"ten digits from one are no telephone number", "one two three four five six seven eight nine zero", "",
       "one two three four five six seven eight nine zero"},
      {"an eleventh digit makes them one", "one two three four five six seven eight nine zero one",
       "1-234-567-8901@10", ""},
      {"the first telephone length wins", "five five five one two three four five forty two", "555-123-4540@8",
       "two"},
      {"nine digits straight to eleven never convert", "five five five one two three four five six forty two banana",
       "five@11 five@11 five@11 one@11 two@11 three@11 four@11 five@11 six@11 forty@11 two@11 banana@11", ""},
      {"percent", "twenty five percent", "25%@2", ""},
      {"degree", "ninety degree", "90 degrees@1", ""},
      {"degrees", "ninety degrees", "90 degrees@1", ""},
      {"one degree", "one degree", "1 degrees@1", ""},
      {"case is ignored", "Nineteen Forty Two Degrees", "1942 degrees@3", ""},
      {"punctuation is not", "twenty five percent.", "twenty@2 five@2 percent.@2", ""},
      {"a number word with a comma ends the run", "twenty five, percent", "twenty@1 five,@1 percent@2", ""},
      {"zero one", "zero one percent", "01%@2", ""},
      {"one zero zero", "one zero zero percent", "100%@3", ""},
      {"zero", "zero percent", "0%@1", ""},
      {"twenty oh five", "twenty oh five percent", "2005%@3", ""},
      {"five o five", "five o five percent", "505%@3", ""},
      {"zero as the tenth digit", "five five five one two three four five six zero", "555-123-4560@9", ""},
      {"tens and ones join", "twenty three percent", "23%@2", ""},
      {"ones then tens do not", "five forty two percent", "542%@3", ""},
      {"tens then tens", "twenty twenty percent", "2020%@2", ""},
      {"teens then teens", "ten fifteen percent", "1015%@2", ""},
      {"sound-alike digits count", "up to five percent", "up@0 25%@3", ""},
      {"thousand scales", "three thousand percent", "3000%@2", ""},
      {"thousand alone", "thousand percent", "1000%@1", ""},
      {"million is an ordinary word", "two million percent", "two@1 million@1 percent@2", ""},
      {"no suffix word", "five dollars", "five@1 dollars@1", ""},
      {"suffix without a run", "percent", "percent@0", ""},
      {"a run at the end is held back", "it is twenty five", "it@0 is@1", "twenty five"},
      // How "hundred" and "thousand" combine in the percent/degree pass.
      {"one hundred", "one hundred percent", "100%@2", ""},
      {"a hundred", "a hundred percent", "a@0 100%@2", ""},
      {"hundred twenty five", "hundred twenty five percent", "125%@3", ""},
      {"one hundred twenty five", "one hundred twenty five percent", "125%@4", ""},
      {"one hundred five", "one hundred five degrees", "105 degrees@3", ""},
      {"nineteen hundred", "nineteen hundred degrees", "1900 degrees@2", ""},
      {"thousands take the hundreds after them", "three thousand five hundred percent", "3500%@4", ""},
      {"hundreds of thousands", "five hundred thousand percent", "500000%@3", ""},
      {"thousand and tens", "two thousand twenty degrees", "2020 degrees@3", ""},
      {"hundred stays a word without a suffix", "one hundred people", "one@2 hundred@2 people@2", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WordsToNumbers converter;
    EXPECT_EQ(FeedWordByWord(converter, MakeWords(c.words)), c.out);
    EXPECT_EQ(converter.hasLastNumbers(), *c.held != '\0');
    EXPECT_EQ(Texts(converter.getLastNumbers()), c.held);
    EXPECT_FALSE(converter.hasLastNumbers());
  }
}

TEST(WordsToNumbers, ConvertedWordsSpanTheirRunAndOthersStayTheCallersOwn) {
  WordsToNumbers converter;
  WordList out;
  const auto phone = MakeWords("five five five one two three four five six seven one");
  EXPECT_EQ(FeedWordByWord(converter, phone, &out), "555-123-4567@9");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.firstWord()->getStart(), phone.front()->getStart());
  EXPECT_EQ(out.firstWord()->getEnd(), phone[9]->getEnd());
  EXPECT_FALSE(out.firstWord()->isFinal());
  // The word fed after the telephone word begins a new run.
  WordList held = converter.getLastNumbers();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.firstWord(), phone.back());

  WordList percentOut;
  WordsToNumbers percent;
  const auto words = MakeWords("so twenty five percent");
  EXPECT_EQ(FeedWordByWord(percent, words, &percentOut), "so@0 25%@3");
  ASSERT_EQ(percentOut.size(), 2u);
  EXPECT_EQ(percentOut.firstWord(), words[0]);  // unchanged words are not copied
  EXPECT_EQ(percentOut.lastWord()->getStart(), words[1]->getStart());
  EXPECT_EQ(percentOut.lastWord()->getEnd(), words[3]->getEnd());  // the suffix's end
  EXPECT_DOUBLE_EQ(percentOut.lastWord()->getConfidence(), 0);

  // A run word without a start time leaves the start to the next word.
  WordsToNumbers untimed;
  WordList untimedOut;
  auto first = std::make_shared<WordInfo>("twenty");
  auto second = std::make_shared<WordInfo>("five", At(300), At(600), true);
  auto suffix = std::make_shared<WordInfo>("percent", At(700), At(900), true);
  (void)FeedWordByWord(untimed, {first, second, suffix}, &untimedOut);
  ASSERT_EQ(untimedOut.size(), 1u);
  EXPECT_EQ(untimedOut.firstWord()->getStart(), At(300));
  EXPECT_EQ(untimedOut.firstWord()->getEnd(), At(900));
}

TEST(WordsToNumbers, HeldBackRunJoinsTheNextResultOrGoesOutWhole) {
  // The next result's suffix converts the held-back run.
  WordsToNumbers joined;
  EXPECT_EQ(FeedWordByWord(joined, MakeWords("it is twenty five")), "it@0 is@1");
  EXPECT_TRUE(joined.hasLastNumbers());
  EXPECT_FALSE(joined.lastAddedNumberTime().is_not_a_date_time());
  EXPECT_EQ(FeedWordByWord(joined, MakeWords("percent")), "25%@0");
  EXPECT_FALSE(joined.hasLastNumbers());

  // Taken by the caller first: the run goes out unchanged, the time stays,
  // and the later suffix stays a word.
  WordsToNumbers taken;
  (void)FeedWordByWord(taken, MakeWords("it is twenty five"));
  const ptime added = taken.lastAddedNumberTime();
  EXPECT_EQ(Texts(taken.getLastNumbers()), "twenty five");
  EXPECT_FALSE(taken.hasLastNumbers());
  EXPECT_EQ(taken.lastAddedNumberTime(), added);
  EXPECT_EQ(FeedWordByWord(taken, MakeWords("percent")), "percent@0");
  EXPECT_TRUE(taken.lastAddedNumberTime().is_not_a_date_time());

  // Words not yet taken still convert with later words.
  WordsToNumbers untaken;
  for (const auto& w : MakeWords("about twenty five percent")) {
    untaken.transformNumbers(w);
  }
  EXPECT_EQ(Texts(untaken.getParsedWords()), "about 25%");
  EXPECT_EQ(Texts(untaken.getParsedWords()), "");

  WordsToNumbers nothing;
  nothing.transformNumbers(nullptr);
  EXPECT_FALSE(nothing.hasLastNumbers());
  EXPECT_EQ(nothing.getParsedWords().size(), 0u);
}

// A long run that never reaches a telephone length is held back whole and
// goes out unchanged.
TEST(WordsToNumbers, LongRunGoesOutWhole) {
  WordsToNumbers converter;
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "eleven ";  // two digits each: never ten without a leading 1, never eleven
  }
  text += "end";
  WordList out;
  (void)FeedWordByWord(converter, MakeWords(text), &out);
  EXPECT_EQ(out.size(), 301u);
  EXPECT_EQ(out.lastWord()->getWord(), "end");
}

}  // namespace

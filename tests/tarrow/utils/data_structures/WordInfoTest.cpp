/*
 * Checks a record that holds one recognised word: how its text is parsed on construction, the
 * flags that follow, its times, its links to neighbouring words and its log text. Most tests walk
 * a table of cases, and SCOPED_TRACE puts the row's name or input in a failure message. The
 * speaker symbol and the rejection lists in force are static members shared by the whole process,
 * so tests that change them run in a fixture that puts the defaults back. Other tests rely on
 * those defaults, for example on the English lists being in force.
 */
#include "WordInfo.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// A constant base time keeps results independent of the clock. It falls on a whole minute, so an
// offset below 60,000 ms shows up directly as the seconds in the log text.
const ptime kT0 = time_from_string("2026-12-15 10:20:00.000");

ptime At(int ms) { return kT0 + milliseconds(ms); }

// Goes through the stream operator, so the log tests compare exactly what a log line would hold.
std::string LogText(const WordInfo& w) {
  std::ostringstream os;
  os << w;
  return os.str();
}

// Restores the class-wide data that a test changes.
class ClassWideData : public ::testing::Test {
 protected:
  // GoogleTest calls this after each test of the fixture, also when an assertion has failed, so a
  // failing test does not leave its symbol or lists to the next one. Selecting "en" reloads both
  // lists in force; the returned language name is not needed here.
  void TearDown() override {
    WordInfo::speakerChangeSymbol = ">>";
    (void)WordInfo::useRejectionWordsFor("en");
  }
};

// Pins what a record holds before any text or time is set. Unset times are not_a_date_time rather
// than a zero time, and the neutral rate and pause values are usable without a check.
TEST(WordInfo, DefaultRecord) {
  WordInfo w;
  EXPECT_EQ(w.getWord(), "");
  EXPECT_TRUE(w.is_not_a_word());
  EXPECT_TRUE(w.getStart().is_not_a_date_time());
  EXPECT_TRUE(w.getEnd().is_not_a_date_time());
  EXPECT_FALSE(w.isTimed());
  EXPECT_DOUBLE_EQ(w.getWPM(), 120.0);
  EXPECT_DOUBLE_EQ(w.getPauseToEndSentence(), 650.0);
  // The free function answers in seconds and the member above in milliseconds: 650 against 0.65.
  EXPECT_DOUBLE_EQ(getBasePauseToEndSentence(w), 0.65);
  EXPECT_TRUE(w.isProfanityFilter());
  EXPECT_TRUE(w.isSpoken());
  EXPECT_FALSE(w.isFinal());
  EXPECT_FALSE(w.isPunctuation());
  EXPECT_FALSE(w.hasPunctuation());
  EXPECT_EQ(w.getNextWord(), nullptr);
  EXPECT_EQ(w.getPrevWord(), nullptr);
  EXPECT_EQ(w.getWordsInSentence(), 0u);
}

// The check chain on the text passed to setWord.
TEST_F(ClassWideData, CheckChainNormalisesText) {
  // Two pairs of fields are easily mixed up. hesitationMark is about a trailing pause mark such as
  // a comma, hesitationWord about the hesitation token; punctuationOnly says the text is nothing
  // but a mark, hasPunctuation that a mark was added to the record.
  struct Case {
    const char* name;
    const char* input;
    const char* text;  // getWord()
    const char* punct;
    bool endOfSentence;
    bool hesitationMark;  // hasHesitation
    bool punctuationOnly;
    bool replaced;
    bool hesitationWord;  // isHesitation
    bool hasPunctuation;
  };
  // Rows are filled by position, so the six flags must keep the order of the struct. Only the
  // final character is split off as a mark: "what?!" yields "!" and the "?" stays in the word
  // part. Substitutions compare the whole text, which is why "becuz" becomes "because" but
  // "becuz," does not. The two tokens differ: "<sb>" turns into "." and counts as replaced, while
  // "%HESITATION" turns into "-" and does not.
  const Case kCases[] = {
      {"plain word", "hello", "hello", "", false, false, false, false, false, false},
      {"comma is a pause", "hello,", "hello,", ",", false, true, false, false, false, true},
      {"dash is a pause", "well-", "well-", "-", false, true, false, false, false, true},
      {"full stop ends", "hello.", "hello.", ".", true, false, false, false, false, true},
      {"bar ends", "hello|", "hello|", "|", true, false, false, false, false, true},
      {"question mark ends", "why?", "why?", "?", true, false, false, false, false, true},
      {"colon is split, no end", "note:", "note:", ":", false, false, false, false, false, true},
      {"ampersand is split, no end", "r&", "r&", "&", false, false, false, false, false, true},
      {"mark alone", ".", ".", ".", true, false, true, false, false, true},
      {"only the last of two marks", "what?!", "what?!", "!", true, false, false, false, false, true},
      {"hesitation token", "%HESITATION", "-", "-", false, false, true, false, true, false},
      {"sentence-break token", "<sb>", ".", ".", true, false, true, true, false, true},
      {"becuz", "becuz", "because", "", false, false, false, true, false, false},
      {"becuz with a comma stays", "becuz,", "becuz,", ",", false, true, false, false, false, true},
      {"escaped gt inside", "a&amp;gt;b", "a>b", "", false, false, false, true, false, false},
      {"escaped GT at the end stays", "x&amp;GT;", "x>", "", false, false, false, true, false, false},
      {"empty text", "", "", "", false, false, false, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new record, because a record keeps its mark when a later text brings none.
    WordInfo w(c.input);
    EXPECT_EQ(w.getWord(), c.text);
    EXPECT_EQ(w.getPunctuation(), c.punct);
    EXPECT_EQ(w.isEndOfSentence(), c.endOfSentence);
    EXPECT_EQ(w.hasHesitation(), c.hesitationMark);
    EXPECT_EQ(w.isPunctuation(), c.punctuationOnly);
    EXPECT_EQ(w.isReplaced(), c.replaced);
    EXPECT_EQ(w.isHesitation(), c.hesitationWord);
    // Not the same as a non-empty getPunctuation(): the hesitation token has "-" there and still
    // answers false here.
    EXPECT_EQ(w.hasAddedPunctuation(), c.hasPunctuation);
  }
}

TEST_F(ClassWideData, NewSpeakerMark) {
  struct Case {
    const char* name;
    const char* symbol;
    const char* input;
    bool newSpeaker;
  };
  // The symbol counts at the start of the text, whereas a colon followed by a space counts at any
  // position. "a:b" has no space after the colon and so opens no turn.
  const Case kCases[] = {
      {"chevrons open a turn", ">>", ">>Hello", true},
      {"colon-space anywhere", ">>", "SPEAKER: hi", true},
      {"colon without space", ">>", "a:b", false},
      {"plain word", ">>", "hello", false},
      {"dash style: dash opens a turn", "-", "-Hello", true},
      {"dash style: chevrons are a word", "-", ">>Hello", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set before the record is built, so that the row's symbol is already in force when the text
    // is checked.
    WordInfo::speakerChangeSymbol = c.symbol;
    WordInfo w(c.input);
    EXPECT_EQ(w.isNewSpeaker(), c.newSpeaker);
  }
  // A speaker mark alone is no punctuation-only record.
  WordInfo::speakerChangeSymbol = "-";
  // With ">>" as the symbol, a text of "-" is a punctuation-only record, as the hesitation token
  // shows. Once the dash is the speaker symbol, that meaning wins.
  WordInfo dash("-");
  EXPECT_EQ(dash.getWord(), "-");
  EXPECT_TRUE(dash.isNewSpeaker());
  EXPECT_FALSE(dash.isPunctuation());
}

// The first list is compared with the whole text, mark included, so "darn." does not equal "darn".
// The second list is searched for inside the text, so "heck" is found in "heckling" and "heck.".
// The text is lowered for ASCII letters only: "CABRÓN" becomes "cabrÓn", which differs from the
// entry.
TEST_F(ClassWideData, RejectionFollowsFilterCaseAndLists) {
  // Overwrites only the lists in force. The per-language lists stay as they are, which lets the
  // fixture load the English ones again.
  WordInfo::REJECTION_WORDS = {"darn", "cabrón"};
  WordInfo::PART_REJECTION_WORDS = {"heck"};
  struct Case {
    const char* name;
    const char* input;
    bool filter;
    bool rejected;
  };
  const Case kCases[] = {
      {"whole word", "darn", true, true},
      {"whole word in capitals", "DARN", true, true},
      {"filter off", "darn", false, false},
      {"whole word with a mark is no match", "darn.", true, false},
      {"part inside a word", "heckling", true, true},
      {"part with a mark still matches", "heck.", true, true},
      {"accented entry in lower case", "cabrón", true, true},
      {"accented capital is not lowered", "CABRÓN", true, false},
      {"ordinary word", "hello", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The filter switch is the last constructor argument; with it off, even a listed word is
    // accepted.
    WordInfo w(c.input, At(0), At(100), true, c.filter);
    EXPECT_EQ(w.isRejected(), c.rejected);
  }
}

// The language code is cut to its first part, so "es-ES" selects "es". An unknown language such as
// "fr-FR" reports "default" and loads the English lists.
TEST_F(ClassWideData, LanguageChoosesListsInForce) {
  EXPECT_EQ(WordInfo::REJECTION_WORDS, WordInfo::ENGLISH_REJECTION_WORDS);
  EXPECT_EQ(WordInfo::useRejectionWordsFor("es-ES"), "es");
  EXPECT_EQ(WordInfo::REJECTION_WORDS, WordInfo::SPANISH_REJECTION_WORDS);
  EXPECT_TRUE(WordInfo::PART_REJECTION_WORDS.empty());
  EXPECT_EQ(WordInfo::useRejectionWordsFor("it"), "it");
  EXPECT_EQ(WordInfo::REJECTION_WORDS, WordInfo::ITALIAN_REJECTION_WORDS);
  EXPECT_EQ(WordInfo::useRejectionWordsFor("fr-FR"), "default");
  // The preceding Italian choice left the part list empty, so equality here proves that the
  // fallback loaded both lists and did not just keep the old ones.
  EXPECT_EQ(WordInfo::PART_REJECTION_WORDS, WordInfo::ENGLISH_PART_REJECTION_WORDS);
}

// Texts are lowered before the lookup, so a list entry with an ASCII capital could never match.
TEST(WordInfo, BuiltInListsAreLowerCaseSingleWords) {
  const std::vector<std::string>* lists[] = {
      &WordInfo::ENGLISH_REJECTION_WORDS, &WordInfo::ENGLISH_PART_REJECTION_WORDS,
      &WordInfo::SPANISH_REJECTION_WORDS, &WordInfo::ITALIAN_REJECTION_WORDS};
  for (const auto* list : lists) {
    // Guards the loop below, which would pass without checking anything on an empty list.
    EXPECT_GT(list->size(), 40u);
    for (const std::string& w : *list) {
      SCOPED_TRACE(w);
      EXPECT_FALSE(w.empty());
      EXPECT_EQ(w.find(' '), std::string::npos);
      EXPECT_FALSE(std::any_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    }
  }
  EXPECT_TRUE(WordInfo::SPANISH_PART_REJECTION_WORDS.empty());
  EXPECT_TRUE(WordInfo::ITALIAN_PART_REJECTION_WORDS.empty());
  const auto& en = WordInfo::ENGLISH_REJECTION_WORDS;
  EXPECT_NE(std::find(en.begin(), en.end(), "nbsp"), en.end());
  // Uses the lists in force, so this line needs the English ones to be selected.
  EXPECT_TRUE(WordInfo("nbsp").isRejected());
  // Some Spanish entries carry accented letters, stored lower-case.
  const auto& es = WordInfo::SPANISH_REJECTION_WORDS;
  EXPECT_TRUE(std::any_of(es.begin(), es.end(), [](const std::string& w) {
    // Accented letters are stored as bytes of 0x80 and above. Where char is signed those bytes are
    // negative, so without the cast the comparison would never hold.
    return std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }));
}

// The word parts must not reject ordinary words: every dictionary word that
// holds a part entry is itself one of the listed words.
TEST(WordInfo, WordPartsRejectNoOrdinaryDictionaryWord) {
  std::ifstream dict("/usr/share/dict/american-english");
  // Stops the test here, since an unopened stream would make the loop below run zero times.
  ASSERT_TRUE(dict) << "the wamerican dictionary is missing (scripts/install-deps.sh installs it)";
  // Both lists go into one set, because a dictionary word found in either is meant to be rejected
  // and must not be reported as a clash.
  std::set<std::string> listed(WordInfo::ENGLISH_REJECTION_WORDS.begin(), WordInfo::ENGLISH_REJECTION_WORDS.end());
  listed.insert(WordInfo::ENGLISH_PART_REJECTION_WORDS.begin(), WordInfo::ENGLISH_PART_REJECTION_WORDS.end());
  std::string line;
  size_t checked = 0;
  while (std::getline(dict, line)) {
    std::string lower = line;
    for (char& c : lower) {
      // std::tolower is undefined for negative values other than EOF, and bytes of accented
      // letters can be negative as plain char, hence the cast first.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ++checked;
    if (listed.count(lower) != 0) {
      continue;
    }
    for (const std::string& part : WordInfo::ENGLISH_PART_REJECTION_WORDS) {
      // EXPECT rather than ASSERT, so one run reports every clashing word and part.
      EXPECT_EQ(lower.find(part), std::string::npos) << line << " holds " << part;
    }
  }
  // Shows that a full-sized dictionary was read, not an empty or truncated one.
  EXPECT_GT(checked, 50000u);
}

// The mark and the end-of-sentence flag are separate state. The steps build on one record, so each
// expectation depends on the calls before it.
TEST(WordInfo, PunctuationOperations) {
  WordInfo w("hello");
  // An empty mark sets the flag and adds nothing to the text.
  w.addPunctuation("", true);
  EXPECT_TRUE(w.isEndOfSentence());
  EXPECT_FALSE(w.hasPunctuation());
  EXPECT_FALSE(w.isSentenceEnder());  // the flag alone, without a mark

  // The mark overrules the argument: a comma is a pause, so passing true still leaves the flag
  // cleared.
  w.addPunctuation(",", true);
  EXPECT_FALSE(w.isEndOfSentence());
  EXPECT_TRUE(w.hasHesitation());
  EXPECT_EQ(w.getWord(), "hello,");

  w.addPunctuation("?", false);  // replaces, not extends
  EXPECT_EQ(w.getWord(), "hello?");
  EXPECT_FALSE(w.hasHesitation());
  EXPECT_FALSE(w.isEndOfSentence());
  EXPECT_TRUE(w.isSentenceEnder());  // a sentence-ending mark without the flag

  w.setEndOfSentence(true);
  w.removePunctuation();
  EXPECT_EQ(w.getWord(), "hello");
  EXPECT_FALSE(w.hasPunctuation());
  EXPECT_TRUE(w.isEndOfSentence());  // removing keeps the flag

  WordInfo empty;
  // On a record without text the mark becomes the whole text, which makes it a punctuation-only
  // record.
  empty.addPunctuation("!", true);
  EXPECT_TRUE(empty.isPunctuation());
  EXPECT_EQ(empty.getWord(), "!");

  // A new text without a mark keeps the mark; a new mark replaces it.
  WordInfo again("one.");
  // "one." left "." as the mark, so "two" reads back as "two." and still ends the sentence.
  again.setWord("two", false);
  EXPECT_EQ(again.getWord(), "two.");
  EXPECT_TRUE(again.isEndOfSentence());
  again.setWord("three,", false);
  EXPECT_EQ(again.getWord(), "three,");
  again.setWord("raw,", true);
  // The mark "," kept from "three," is appended to the unchecked text "raw,", which gives two
  // commas.
  EXPECT_EQ(again.getWord(), "raw,,");  // forced: no checks

  for (char c : std::string("?.!|,-:&")) {
    EXPECT_TRUE(WordInfo::charIsPunct(c)) << c;
  }
  EXPECT_FALSE(WordInfo::charIsPunct('>'));
  // A lookup by strchr would also find the terminating zero of its search string, so the zero
  // character needs its own check.
  EXPECT_FALSE(WordInfo::charIsPunct('\0'));
  // Only a single mark qualifies; two full stops do not match.
  EXPECT_FALSE(WordInfo::isSentenceEndingPunct(".."));
  EXPECT_FALSE(WordInfo::isSentenceEndingPunct(","));
}

TEST(WordInfo, UppercaseTouchesOnlyAnAsciiFirstByte) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The third input starts with the two-byte UTF-8 form of an accented letter. Changing its first
  // byte alone would break the character, so the text must come back untouched.
  const Case kCases[] = {{"hello", "Hello"}, {"", ""}, {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}, {"9am", "9am"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    WordInfo w(c.input);
    w.toUppercase();
    EXPECT_EQ(w.getWord(), c.expected);
    // The flag records that the call was made, not that a letter changed: it is set for "" and
    // "9am" too.
    EXPECT_TRUE(w.isUpper());
  }
}

// The second argument says whether marks count. Start and end must agree in either mode, while the
// final flag, which differs between a and b, plays no part.
TEST(WordInfo, SameWord) {
  WordInfo a("hi.", At(0), At(100), true);
  WordInfo b("hi", At(0), At(100), false);
  EXPECT_FALSE(a.isSameWord(b, true));
  EXPECT_TRUE(a.isSameWord(b, false));
  WordInfo c("hi", At(0), At(200), false);
  EXPECT_FALSE(b.isSameWord(c, false));
  WordInfo u1("hi"), u2("hi");
  // Two unset times count as equal, so untimed records can still match by text.
  EXPECT_TRUE(u1.isSameWord(u2, true));
  EXPECT_FALSE(u1.isSameWord(b, false));  // unset against set
}

// The type is the text of the first closed bracket pair, so "[a] and [b]" gives "a" and the
// unclosed "[open" is no event. "[]" is an event with an empty type, so an empty type alone does
// not mean that there is no event.
TEST(WordInfo, AudioEvents) {
  struct Case {
    const char* input;
    bool event;
    const char* type;
  };
  const Case kCases[] = {
      {"[laughter]", true, "laughter"}, {"[]", true, ""},      {"no event", false, ""},
      {"[a] and [b]", true, "a"},       {"[open", false, ""},  {"", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    WordInfo w(c.input);
    w.checkTranslateAudioEvent();
    EXPECT_EQ(w.isAudioEvent(), c.event);
    EXPECT_EQ(w.audioEventType(), c.type);
    EXPECT_EQ(w.getWord(), c.input);  // brackets stay
  }
}

TEST(WordInfo, TimesAndPauses) {
  struct Case {
    const char* name;
    ptime firstEnd;
    ptime secondStart;
    double between;
  };
  // The result is second start minus first end in whole milliseconds, negative on overlap; 999
  // microseconds give 0. An unset or infinite time gives 0 instead of a meaningless difference.
  // Thirty days are 2,592,000,000 ms, above the 32-bit limit of 2,147,483,647.
  const Case kCases[] = {
      {"gap", At(1000), At(1250), 250},
      {"overlap", At(1000), At(900), -100},
      {"sub-millisecond truncates", At(1000), At(1000) + boost::posix_time::microseconds(999), 0},
      {"first end unset", ptime(not_a_date_time), At(900), 0},
      {"second start unset", At(1000), ptime(not_a_date_time), 0},
      {"infinite start", At(1000), ptime(boost::posix_time::pos_infin), 0},
      {"far apart needs 64 bits", At(0), At(0) + boost::posix_time::hours(24 * 30), 2592000000.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WordInfo a("a", At(0), c.firstEnd, true);
    auto b = std::make_shared<WordInfo>("b", c.secondStart, At(5000), true);
    EXPECT_DOUBLE_EQ(a.getTimeBetween(*b), c.between);
    a.setNextWord(b);
    EXPECT_DOUBLE_EQ(a.getPause(), c.between);
    // An overlap keeps its negative pause value, here -100, but does not count as a pause.
    EXPECT_EQ(a.hasPause(), c.between > 0);
    EXPECT_EQ(a.getNextWord(), b);
  }

  // A null next word clears the link and the pause.
  WordInfo a("a", At(0), At(100), true);
  // The link is the only owner of this word, so the null link that follows also frees it.
  a.setNextWord(std::make_shared<WordInfo>("b", At(300), At(400), true));
  a.setNextWord(nullptr);
  EXPECT_EQ(a.getNextWord(), nullptr);
  EXPECT_DOUBLE_EQ(a.getPause(), 0);

  // This constructor takes offsets from the start of the audio: 1500 ms and 2 s after At(0) give
  // At(1500) and At(2000).
  WordInfo off("x", boost::posix_time::milliseconds(1500), boost::posix_time::seconds(2), At(0), true);
  EXPECT_EQ(off.getStart(), At(1500));
  EXPECT_EQ(off.getEnd(), At(2000));
  EXPECT_EQ(off.getDuration(), milliseconds(500));
  EXPECT_EQ(off.getAudioStart(), At(0));
  EXPECT_TRUE(off.isFinal());

  // The substitute end is used once it is set and the real end until then; setting it leaves
  // getEnd() alone.
  WordInfo fake("f", At(0), At(100), false);
  EXPECT_EQ(fake.getEndSpeechmaticsAndMicrosoftFakes(), At(100));
  fake.setFakeEnd(At(700));
  EXPECT_EQ(fake.getEndSpeechmaticsAndMicrosoftFakes(), At(700));
  EXPECT_EQ(fake.getEnd(), At(100));
}

// The link to the next word owns it and the link back does not. Were both owning, neighbours would
// keep each other alive for good.
TEST(WordInfo, LinkedChainIsFreedWithItsLists) {
  std::weak_ptr<WordInfo> firstSeen, lastSeen;
  {
    std::vector<std::shared_ptr<WordInfo>> list;
    std::shared_ptr<WordInfo> prev;
    for (int i = 0; i < 10000; ++i) {
      // Each word lasts 5 ms and the next starts 10 ms later, which leaves the 5 ms pause checked
      // below.
      auto w = std::make_shared<WordInfo>("w", At(i * 10), At(i * 10 + 5), true);
      if (prev) {
        prev->setNextWord(w);
        w->setPrevWord(prev);
      }
      list.push_back(w);
      prev = w;
    }
    // Weak pointers watch both ends without keeping them alive past the block.
    firstSeen = list.front();
    lastSeen = list.back();
    EXPECT_EQ(list[5]->getPrevWord(), list[4]);
    EXPECT_EQ(list[5]->getNextWord(), list[6]);
    EXPECT_DOUBLE_EQ(list[5]->getPause(), 5);
  }
  // No cycle keeps the chain alive (LeakSanitizer checks the rest), and the
  // release of a 10,000-word chain does not recurse word by word.
  EXPECT_TRUE(firstSeen.expired());
  EXPECT_TRUE(lastSeen.expired());

  // Replacing or overwriting the only link to a long chain frees it too,
  // without recursing.
  const auto chain = [](int n) {
    auto head = std::make_shared<WordInfo>("h");
    // A plain pointer is enough to walk along, because each word is owned by the link before it.
    WordInfo* tail = head.get();
    for (int i = 0; i < n; ++i) {
      auto w = std::make_shared<WordInfo>("w");
      tail->setNextWord(w);
      tail = w.get();
    }
    return head;
  };
  // At this length, one nested destructor call per word could exhaust the stack, so release has to
  // work in a loop.
  auto head = chain(100000);
  std::weak_ptr<WordInfo> second = head->getNextWord();
  head->setNextWord(nullptr);
  EXPECT_TRUE(second.expired());
  head = chain(100000);
  second = head->getNextWord();
  *head = WordInfo("fresh");
  EXPECT_TRUE(second.expired());
  head = chain(100000);
  second = head->getNextWord();
  *head = std::move(*chain(1));
  EXPECT_TRUE(second.expired());
  head.reset();

  // A word still held keeps the words after it, not the ones before.
  auto a = std::make_shared<WordInfo>("a");
  auto b = std::make_shared<WordInfo>("b");
  a->setNextWord(b);
  b->setPrevWord(a);
  std::weak_ptr<WordInfo> bSeen = b;
  b.reset();
  // b has given up its own pointer, but the link from a still owns the word.
  EXPECT_FALSE(bSeen.expired());
  a.reset();
  EXPECT_TRUE(bSeen.expired());
}

TEST(WordInfo, CopySharesNeighbours) {
  auto next = std::make_shared<WordInfo>("n");
  auto prev = std::make_shared<WordInfo>("p");
  WordInfo w("w.");
  w.setNextWord(next);
  w.setPrevWord(prev);
  WordInfo copy(w);
  // A copy points at the same neighbour objects; the chain itself is not duplicated.
  EXPECT_EQ(copy.getNextWord(), next);
  EXPECT_EQ(copy.getPrevWord(), prev);
  EXPECT_EQ(copy.getWord(), "w.");
}

TEST(WordInfo, LogText) {
  struct Case {
    const char* name;
    ptime start;
    ptime end;
    const char* expected;
  };
  // Only the seconds within the minute are printed: At(61250) is 10:21:01.250 and shows as 01.25.
  // A whole second has no fraction, and if either time is unset the whole time part is left out.
  const Case kCases[] = {
      {"fractions padded to two decimals", At(61250), At(61500), "\"hi\": 01.25-01.50 *WPM: 120 *end: 650 *#: 0"},
      {"whole seconds", At(5000), At(7000), "\"hi\": 05-07 *WPM: 120 *end: 650 *#: 0"},
      {"start unset", ptime(not_a_date_time), At(7000), "\"hi\" *WPM: 120 *end: 650 *#: 0"},
      {"end unset", At(7000), ptime(not_a_date_time), "\"hi\" *WPM: 120 *end: 650 *#: 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogText(WordInfo("hi", c.start, c.end, false)), c.expected);
  }

  auto w = std::make_shared<WordInfo>("end.", At(0), At(500), true);
  auto next = std::make_shared<WordInfo>("next", At(800), At(900), true);
  auto prev = std::make_shared<WordInfo>("prev");
  // Linking computes the pause, 800 - 500 = 300, which the expected text shows both as the pause
  // and after the end mark.
  w->setNextWord(next);
  w->setPrevWord(prev);
  w->setTooEarly(true);
  w->setTooLate(true);
  w->setLevel(0.5);
  w->setWordsInSentence(3);
  w->toUppercase();
  EXPECT_EQ(LogText(*w),
            "\"End.\": 00-00.50 *WPM: 120 *end: 650 *#: 3 *early *late level: 0.5 *final *punct: . *pause: 300"
            " *isEnd: 300 *isUpper *next: next *prev: prev");
}

}  // namespace

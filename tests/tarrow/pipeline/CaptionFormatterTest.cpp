// The caption formatter on its own: the bytes of line starts, pop-on flips
// and framing, and how words become lines (widths, punctuation, gaps,
// speakers, audio events, timers, relocation). Time comes from a clock the
// tests move by hand.
#include "CaptionFormatter.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/locale/generator.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FormatterTestSupport.h"
#include "ManualCaptionClock.h"
#include "TestSupport.h"

namespace {

using formatter_test::Bytes;
using formatter_test::CapturedLog;
using formatter_test::FakeSpeaker;
using formatter_test::Timed;
using formatter_test::Word;
using formatter_test::Words;
using std::chrono::milliseconds;
using voro_test::Hex;

class CaptionFormatterTest : public testing::Test {
 protected:
  std::unique_ptr<CaptionFormatter> Make(CaptionPlacement placement, display_style style = ROLLUP,
                                         unsigned service = 1) {
    _placement = placement;
    params.pCaptionPlacement = &_placement;
    params.displayStyle = style;
    params.ccService = service;
    params.sendCaptions = [this](std::string s) { sent.push_back(Hex(s)); };
    params.testOutputCallback = [this](std::string s) { pieces.push_back(s); };
    return std::make_unique<CaptionFormatter>(io, &params, clock);
  }

  // The pending bytes in hex; they are taken, as the caption track takes them.
  static std::string Take(CaptionFormatter& f) {
    const std::string hex = Hex(f.get608());
    (void)f.getCommands();
    return hex;
  }

  static std::string Draw(CaptionFormatter& f, WordList words, SpeakerTrack* track) {
    (void)f.getCaptions(words, track);
    return Take(f);
  }

  boost::asio::io_context io;
  ManualCaptionClock clock;
  CaptionFormatterInitParams params;
  std::vector<std::string> sent;
  std::vector<std::string> pieces;
  FakeSpeaker speaker{"", 0, ""};

 private:
  CaptionPlacement _placement;
};

const CaptionPlacement kWindow15x3(15, 3, 32, 0, false);

TEST_F(CaptionFormatterTest, OpeningCommands) {
  struct Case {
    const char* name;
    CaptionPlacement placement;
    display_style style;
    unsigned service;
    const char* bytes;
  };
  const Case kCases[] = {
      {"roll-up 3 rows, CC1", kWindow15x3, ROLLUP, 1, "1426142d1470"},
      {"roll-up 3 rows, CC3: the preamble stays", kWindow15x3, ROLLUP, 2, "1526152d1470"},
      {"roll-up 2 rows", {15, 2, 32, 0, false}, ROLLUP, 1, "1425142d1470"},
      {"roll-up 4 rows", {15, 4, 32, 0, false}, ROLLUP, 1, "1427142d1470"},
      {"indent 6 on row 15", {15, 3, 32, 6, false}, ROLLUP, 1, "1426142d14721722"},
      {"base row 10", {10, 3, 32, 0, false}, ROLLUP, 1, "1426142d1770"},
      {"pop-on 3 rows, CC1: the first line goes to the second row", kWindow15x3, POPON, 1, "142c142e142f1450"},
      {"pop-on 3 rows, CC3", kWindow15x3, POPON, 2, "152c152e152f1450"},
      {"pop-on 2 rows", {15, 2, 32, 0, false}, POPON, 1, "142c142e142f1470"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = Make(c.placement, c.style, c.service);
    EXPECT_EQ(Hex(f->get608()), c.bytes);
  }
}

TEST_F(CaptionFormatterTest, DefaultsWithoutSettings) {
  CaptionFormatter f(io, nullptr, clock);
  EXPECT_EQ(Hex(f.get608()), "1426142d1470");
  EXPECT_EQ(f.getCaptionPlacement(), kWindow15x3);
  EXPECT_EQ(f.getDisplayStyle(), ROLLUP);
  CaptionFormatter g(io, CaptionPlacement(12, 2, 32, 4, false), clock);
  EXPECT_EQ(Hex(g.get608()), "1425142d1352");
  EXPECT_EQ(CaptionFormatter::getCCServicePrefix(1), "\x14");
  EXPECT_EQ(CaptionFormatter::getCCServicePrefix(2), "\x15");
}

TEST_F(CaptionFormatterTest, SpeakerOneLinesStartYellow) {
  struct Case {
    unsigned indent;
    const char* lineStart;
  };
  // Indent below 4: the yellow preamble; else the white one and a mid-row code.
  const Case kCases[] = {{0, "1426142d146a"}, {2, "1426142d146a1722"}, {4, "1426142d1472112a"}};
  params.speakerDisplay = COLOR_CHANGE;
  for (const Case& c : kCases) {
    SCOPED_TRACE("indent " + std::to_string(c.indent));
    auto f = Make({15, 3, 32, c.indent, false});
    (void)Draw(*f, Words({"hello", ">>"}), &speaker);
    f->startNewLine();
    EXPECT_EQ(Take(*f), c.lineStart);
    EXPECT_EQ(Draw(*f, Words({"next"}), &speaker), Hex("next")) << "no space after the colour";
  }
}

TEST_F(CaptionFormatterTest, PopOnLoadsLinesAndFlips) {
  params.useEngPunctuation = false;  // no period timer output
  auto f = Make(kWindow15x3, POPON);
  EXPECT_EQ(Draw(*f, Words({"one"}), &speaker), "142c142e142f1450" + Hex("one"));
  f->startNewLine();
  EXPECT_EQ(Draw(*f, Words({"two"}), &speaker), "1470" + Hex("two"));
  f->startNewLine();
  EXPECT_EQ(Draw(*f, Words({"three"}), &speaker), "142c142f14201370" + Hex("three"));
  f->startNewLine();
  EXPECT_EQ(Take(*f), "1450");
  EXPECT_TRUE(sent.empty());

  // The flip started the 10 s timer: the loaded caption shows by itself.
  (void)Draw(*f, Words({"four"}), &speaker);
  sent.clear();
  clock.advance(milliseconds(9999));
  EXPECT_TRUE(sent.empty());
  clock.advance(milliseconds(1));
  ASSERT_EQ(sent.size(), 1u);
  // The line goes on in the next caption, on its second row.
  EXPECT_EQ(sent[0], "142c142f" "1450");
  (void)f->getCommands();
  EXPECT_EQ(Draw(*f, Words({"five"}), &speaker), Hex("five"));
  clock.advance(milliseconds(10000));
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "142c142f" "1450");
  (void)f->getCommands();
  clock.advance(milliseconds(20000));
  EXPECT_EQ(sent.size(), 2u) << "nothing loaded, nothing to show";
}

TEST_F(CaptionFormatterTest, PopOnTextShowsWithinTenSecondsWhenNoFlipFollows) {
  params.useEngPunctuation = false;
  auto f = Make(kWindow15x3, POPON);
  // The first caption after the opening holds two lines; speech stops after one.
  (void)Draw(*f, Words({"alone"}), &speaker);
  clock.advance(milliseconds(9999));
  EXPECT_TRUE(sent.empty());
  clock.advance(milliseconds(1));
  EXPECT_EQ(sent, std::vector<std::string>{"142c142f" "1450"});
  (void)f->getCommands();
  // Likewise after a timed flip.
  (void)Draw(*f, Words({"again"}), &speaker);
  clock.advance(milliseconds(10000));
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back(), "142c142f" "1450");
}

TEST_F(CaptionFormatterTest, PopOnFlipsWhenTheWindowChangesUnderALoadedCaption) {
  auto f = Make(kWindow15x3, POPON);
  (void)Draw(*f, Words({"one"}), &speaker);
  // Row 14 is loaded; the window moves up one row, where row 14 is its last.
  f->setCaptionPlacement(14, 3, 32, 0, false);
  f->startNewLine();
  EXPECT_EQ(Take(*f), "142c142f1420" "1350") << "shown where it was loaded, loading goes on at row 12";
  (void)Draw(*f, Words({"two"}), &speaker);
  f->startNewLine();
  EXPECT_EQ(Take(*f), "1370");
  // Fewer rows than the caption holds lines: it still flips.
  (void)Draw(*f, Words({"three"}), &speaker);
  f->setCaptionPlacement(15, 2, 32, 0, false);
  f->startNewLine();
  EXPECT_EQ(Take(*f), "142c142f1420" "1450");
}

TEST_F(CaptionFormatterTest, FramingAndThePeriodicBlockCommand) {
  const std::string kMode = Hex("\x03\x01" "3 3 f1\r");
  const std::string kBlock = Hex("\x03\x01" "6 cc1\r");
  auto f = Make(kWindow15x3);
  EXPECT_EQ(Hex(f->getCommands()), kMode + "1426142d1470" + "03") << "no block command first";
  EXPECT_EQ(f->get608(), "");

  // 1000 framed bytes since the last block command: not yet.
  auto g = Make(kWindow15x3);
  (void)g->getCommands(std::string(990, 'a'));
  EXPECT_EQ(g->getBytesSinceBlockUpstream(), 1000u);
  EXPECT_EQ(Hex(g->getCommands("b")), kMode + "62" "03");
  // 1001: the next framing starts with it, and the count restarts there.
  auto h = Make(kWindow15x3);
  (void)h->getCommands(std::string(991, 'a'));
  EXPECT_EQ(Hex(h->getCommands("b")), kBlock + kMode + "62" "03");
  EXPECT_EQ(h->getBytesSinceBlockUpstream(), 8u + 9u + 1u + 1u);

  // CC3 frames for field 2 and blocks channel 3.
  auto k = Make(kWindow15x3, ROLLUP, 2);
  (void)k->getCommands(std::string(1000, 'a'));
  EXPECT_EQ(Hex(k->getCommands("")), Hex("\x03\x01" "6 cc3\r") + Hex("\x03\x01" "3 3 f2\r") + "03");

  // Newfor: the bytes as they are, still taken, still counted.
  params.useNewfor = true;
  auto n = Make(kWindow15x3);
  (void)n->getCaptions(*std::make_unique<WordList>(Words({"hi"})), &speaker);
  const std::string pending = n->get608();
  EXPECT_EQ(n->getCommands(), pending);
  EXPECT_EQ(n->get608(), "");
  EXPECT_EQ(n->getTextOnly(), "");
  EXPECT_EQ(n->getBytesSinceBlockUpstream(), pending.size());
}

// A window whose fields say more columns than a CEA-608 row has.
CaptionPlacement Wider(uint32_t width, uint32_t indent) {
  CaptionPlacement p(15, 3, 32, indent, false);
  p.colWidth = width;
  p.fullWidth = width + indent;
  return p;
}

TEST_F(CaptionFormatterTest, FillsLinesToTheWindowWidth) {
  struct Case {
    const char* name;
    CaptionPlacement placement;
    std::vector<const char*> words;
    std::string text;
    std::vector<std::string> log;
  };
  const std::string k32 = "abcdefghij klmnopqrst uvwxyzABCD";  // exactly 32 columns
  const Case kCases[] = {
      {"10, 10 and 11 characters: the third starts a new line without a space",
       kWindow15x3,
       {"abcdefghij", "klmnopqrst", "uvwxyzABCDE"},
       "abcdefghij klmnopqrst\nuvwxyzABCDE",
       {}},
      {"a mark one column past a narrower window stays on its line",
       {15, 3, 28, 0, false},
       {"abcdefghij", "klmnopqrst", "uvwxyz", "."},
       "abcdefghij klmnopqrst uvwxyz.",
       {"Punctuation overflow required for \"abcdefghij klmnopqrst uvwxyz\"\n"}},
      {"a mark past the screen's last column starts the next line",
       kWindow15x3,
       {"abcdefghij", "klmnopqrst", "uvwxyzABCD", "."},
       k32 + "\n.",
       {}},
      {"a two-character token in the same place starts a new line",
       {15, 3, 28, 0, false},
       {"abcdefghij", "klmnopqrst", "uvwxyz", "ab"},
       "abcdefghij klmnopqrst uvwxyz\nab",
       {}},
      {"a word wider than the window is cut at the window's edge",
       {15, 3, 10, 0, false},
       {"ab", "0123456789012345678901234", "cd"},
       "ab\n0123456789\n0123456789\n01234 cd",
       {}},
      {"characters, not bytes, fill the line",
       {15, 3, 11, 0, false},
       {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa", "zz"},
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa\nzz",
       {}},
      {"controls never reach the caption", kWindow15x3, {"he\x01llo\x03", "\x7f", "wo\nrld"}, "hello world", {}},
      // A window put in force wider than a CEA-608 row still ends at column 32.
      {"a 40-column window draws 32", Wider(40, 0), {"abcdefghij", "klmnopqrst", "uvwxyzABCD", "EFGH"},
       k32 + "\nEFGH", {}},
      {"indent and width end at column 32", Wider(32, 4), {"abcdefghij", "klmnopqrst", "uvwxyz", "ABCD"},
       "abcdefghij klmnopqrst uvwxyz\nABCD", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto f = Make(c.placement);
    WordList list;
    for (const char* w : c.words) list.addWord(Word(w));
    (void)f->getCaptions(list, &speaker);
    EXPECT_EQ(f->getTextOnly(), c.text);
    EXPECT_EQ(log.lines, c.log);
    for (char b : f->get608()) {
      ASSERT_GE(static_cast<unsigned char>(b), 0x10);
    }
  }
}

TEST_F(CaptionFormatterTest, SentenceStartsAndLatePunctuation) {
  auto f = Make(kWindow15x3);
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"hello.", "world", "."})), &speaker);
  EXPECT_EQ(f->getTextOnly(), "hello. World.") << "capital after a sentence end";
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"."})), &speaker);
  EXPECT_EQ(f->getTextOnly(), "hello. World.") << "a mark after a sentence end is not drawn";
  (void)f->getCommands();

  // A drawn "," gives way to the "." that follows.
  pieces.clear();
  const std::string bytes = Draw(*f, Words({"so,", "."}), &speaker);
  EXPECT_EQ(bytes, Hex(" So,") + "1421" + Hex("."));
  EXPECT_EQ(pieces, (std::vector<std::string>{" So,", "\x14\x21", "."}));

  // ... nor when the mark was never drawn: bad UTF-8 swallowed it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Draw(*f, Words({"ab\xc3,", "."}), &speaker), Hex(" Ab."));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: UTF-8 out of sync on subsequent byte! : 2c at 3\n");

  // ... nor when a new line came between: the backspace would land on it.
  auto g = Make(kWindow15x3);
  FakeSpeaker other("", 1, "");
  (void)Draw(*g, Words({"wait,"}), &speaker);
  EXPECT_EQ(Draw(*g, Words({"."}), &other), "1426142d1470" + Hex("."));
}

TEST_F(CaptionFormatterTest, LongGapsStartANewLine) {
  CapturedLog log;
  auto f = Make(kWindow15x3);
  (void)f->getCaptions(*std::make_unique<WordList>(Words({Timed("one", 0, 100), Timed("two", 10099, 10200),
                                                          Timed("three", 20200, 20300)})),
                       &speaker);
  EXPECT_EQ(f->getTextOnly(), "one two\nthree") << "9999 ms apart stay, 10000 ms apart part";
  EXPECT_EQ(log.lines, std::vector<std::string>{"Injected new line after detecting gap of 10000ms\n"});
}

TEST_F(CaptionFormatterTest, PeriodTimerEndsTheSentenceAfterSilence) {
  for (bool bEnglish : {true, false}) {
    SCOPED_TRACE(bEnglish ? "English punctuation" : "no English punctuation");
    params.useEngPunctuation = bEnglish;
    sent.clear();
    auto f = Make(kWindow15x3);
    (void)Draw(*f, Words({"hello"}), &speaker);
    clock.advance(milliseconds(4999));
    EXPECT_TRUE(sent.empty());
    clock.advance(milliseconds(1));
    EXPECT_EQ(sent, bEnglish ? std::vector<std::string>{Hex(".")} : std::vector<std::string>{});
  }
  // A mark the word gained after it was drawn goes out when the timer fires.
  params.useEngPunctuation = true;
  sent.clear();
  auto f = Make(kWindow15x3);
  const auto word = Word("maybe");
  (void)Draw(*f, Words({word}), &speaker);
  word->addPunctuation("?", true);
  clock.advance(milliseconds(5000));
  EXPECT_EQ(sent, std::vector<std::string>{Hex("?")});
  // A new word stops the wait; its own restarts it.
  (void)Draw(*f, Words({"more"}), &speaker);
  clock.advance(milliseconds(3000));
  (void)Draw(*f, Words({"words"}), &speaker);
  clock.advance(milliseconds(3000));
  EXPECT_EQ(sent.size(), 1u);
  clock.advance(milliseconds(2000));
  EXPECT_EQ(sent.back(), Hex("."));
}

TEST_F(CaptionFormatterTest, TimerErrorsAreLoggedAndChangeNothing) {
  CapturedLog log;
  auto f = Make(kWindow15x3, POPON);
  (void)Draw(*f, Words({"a"}), &speaker);
  f->startNewLine();
  f->startNewLine();  // nothing on the line: no line start
  (void)Draw(*f, Words({"b"}), &speaker);
  f->startNewLine();  // full flip: the pop-on timer runs
  (void)Take(*f);
  const auto error = boost::system::errc::make_error_code(boost::system::errc::io_error);
  clock.failWaits(error);
  std::sort(log.lines.begin(), log.lines.end());  // the two timers fail in no set order
  EXPECT_EQ(log.lines, (std::vector<std::string>{"TRACE: ERROR: " + error.message() + "\n",
                                                 "TRACE: ERROR: " + error.message() + "\n",
                                                 "TRACE: period timer error\n", "TRACE: pop-on timer error\n"}));
  EXPECT_EQ(f->get608(), "");
  EXPECT_TRUE(sent.empty());
}

TEST_F(CaptionFormatterTest, CompletionsAfterTheFormatterIsGoneDoNothing) {
  auto f = Make(kWindow15x3, POPON);
  (void)Draw(*f, Words({"a"}), &speaker);
  f->startNewLine();
  (void)Draw(*f, Words({"b"}), &speaker);
  f->startNewLine();  // a full flip
  ASSERT_EQ(clock.pendingWaits(), 2u);
  f.reset();
  ManualCaptionClock::RunReady(io);  // the cancelled waits complete now
  clock.advance(milliseconds(60000));
  EXPECT_TRUE(sent.empty());
}

TEST_F(CaptionFormatterTest, SpeakerDisplayStyles) {
  struct Case {
    const char* name;
    speaker_display_type display;
    std::vector<const char*> words;
    std::string text;             // what the words after the first drew, as text
    std::string bytesAfterFirst;  // and in hex
  };
  const Case kCases[] = {
      {"chevrons start a line and are drawn", CHEVRON_NEWLINE, {"hi", ">>", "there"}, "\n>> there",
       "1426142d1470" + Hex(">> there")},
      {"multicolour leaves the word where it is", MULTICOLOR_CHANGE, {"hi", ">>", "there"}, " >> there",
       Hex(" >> there")},
      {"colour change: bare chevrons are only the colour", COLOR_CHANGE, {"hi", ">>"}, "", "112a"},
      {"colour change: chevrons with a word draw the word after the colour", COLOR_CHANGE, {"hi", ">> there"},
       "there", "112a" + Hex("there")},
      {"colour change alternates", COLOR_CHANGE, {"hi", ">>", "a", ">>", "b"}, "ab",
       "112a" + Hex("a") + "1120" + Hex("b")},
      {"colour change: a labelled word keeps its word, the colour stands for the label", COLOR_CHANGE,
       {"hi", "Bob: there"}, "there", "112a" + Hex("there")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    params.speakerDisplay = c.display;
    auto f = Make(kWindow15x3);
    (void)f->getCaptions(*std::make_unique<WordList>(Words({c.words[0]})), &speaker);
    (void)f->getCommands("");
    WordList rest;
    for (size_t i = 1; i < c.words.size(); ++i) rest.addWord(Word(c.words[i]));
    (void)f->getCaptions(rest, &speaker);
    EXPECT_EQ(Hex(f->get608()), c.bytesAfterFirst);
    EXPECT_EQ(f->getTextOnly(), c.text);
  }
}

TEST_F(CaptionFormatterTest, ColourCodeWithoutRoomStartsTheNextLineInTheColour) {
  params.speakerDisplay = COLOR_CHANGE;
  auto f = Make({15, 3, 10, 0, false});
  (void)Draw(*f, Words({"0123456789"}), &speaker);
  EXPECT_EQ(Draw(*f, Words({">> next"}), &speaker), "1426142d146a" + Hex("next"));
}

TEST_F(CaptionFormatterTest, DashSpeakerSymbol) {
  const std::string saved = WordInfo::speakerChangeSymbol;
  WordInfo::speakerChangeSymbol = "-";
  params.speakerDisplay = DASH_NEWLINE;
  auto f = Make(kWindow15x3);
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"hi", "-", "there"})), &speaker);
  WordInfo::speakerChangeSymbol = saved;
  EXPECT_EQ(f->getTextOnly(), "hi\n- there");
}

TEST_F(CaptionFormatterTest, ASecondTrackEndsTheLineAndShowsItsLabel) {
  testing::internal::CaptureStdout();
  FakeSpeaker alice("", 0, ".");
  FakeSpeaker bob("B\x1bOB:", 3, "");  // a label from a peer may carry controls
  auto f = Make(kWindow15x3);
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"hello"})), &alice);
  EXPECT_EQ(alice.forcedCalls, 0) << "the first batch has no previous speaker to end";
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"hi"})), &bob);
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"again"})), &bob);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f->getTextOnly(), "hello.\nBOB: Hi again");
  EXPECT_EQ(alice.buffersReleased, 1);
  EXPECT_EQ(alice.forcedCalls, 1);
  EXPECT_EQ(f->getLastAsrTrack(), &bob);
  EXPECT_NE(out.find("Debug: caption callback came in from new speaker on audio channel index 3 with assigned name "
                     "'BOB:'\n"),
            std::string::npos);

  // Words the previous speaker held back are drawn in its turn.
  auto g = Make(kWindow15x3);
  FakeSpeaker carol("", 1, "");
  (void)g->getCaptions(*std::make_unique<WordList>(Words({"first"})), &alice);
  alice.onRelease = [&] { (void)g->getCaptions(*std::make_unique<WordList>(Words({"held"})), &alice); };
  (void)g->getCaptions(*std::make_unique<WordList>(Words({"next"})), &carol);
  EXPECT_EQ(g->getTextOnly(), "first held.\nNext");

  // No mark when the line already ends in one, or the punctuator has none.
  auto h = Make(kWindow15x3);
  FakeSpeaker quiet("", 0, "");
  (void)h->getCaptions(*std::make_unique<WordList>(Words({"done!"})), &quiet);
  (void)h->getCaptions(*std::make_unique<WordList>(Words({"yes"})), &alice);
  EXPECT_EQ(h->getTextOnly(), "done!\nYes");
  EXPECT_EQ(quiet.forcedCalls, 0);
}

TEST_F(CaptionFormatterTest, AudioEventsStandOnTheirOwnLine) {
  struct Case {
    const char* name;
    display_style style;
    bool bEnglish;
    bool bPreviousEndsSentence;
    std::string text;
    size_t sends;
  };
  const Case kCases[] = {
      {"roll-up: a dash ends the previous word, sent at once", ROLLUP, true, false, "-\n[MUSIC]\nafter", 1},
      {"pop-on: no dash, the pause's period instead", POPON, true, false, ".\n[MUSIC]\nafter", 1},
      {"a sentence end gets its period", ROLLUP, true, true, ".\n[MUSIC]\nafter", 1},
      {"no English punctuation: nothing added", ROLLUP, false, false, "\n[MUSIC]\nafter", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    params.useEngPunctuation = c.bEnglish;
    sent.clear();
    auto f = Make(kWindow15x3, c.style);
    const auto previous = Word("words");
    previous->setEndOfSentence(c.bPreviousEndsSentence);
    const auto event = Word("[MUSIC]");
    event->setIsAudioEvent(true, "music");
    (void)Draw(*f, Words({previous}), &speaker);
    (void)f->getCaptions(*std::make_unique<WordList>(Words({event, Word("after")})), &speaker);
    EXPECT_EQ(f->getTextOnly(), c.text);
    EXPECT_EQ(sent.size(), c.sends);
  }
}

TEST_F(CaptionFormatterTest, OnTimeCaptionsDropLateWords) {
  auto f = Make(kWindow15x3);
  (void)f->getOnTimeCaptions(*std::make_unique<WordList>(Words({Timed("one", 0, 500)})), &speaker);
  const std::string pending = f->get608();
  FakeSpeaker other("OTHER", 1, "");
  EXPECT_EQ(f->getOnTimeCaptions(*std::make_unique<WordList>(Words({Timed("late", 100, 200)})), &other), pending);
  EXPECT_EQ(f->getLastAsrTrack(), &speaker) << "only late words: no speaker check";
  (void)f->getOnTimeCaptions(
      *std::make_unique<WordList>(Words({Timed("early", 400, 450), Word("untimed"), Timed("ok", 500, 600)})),
      &speaker);
  EXPECT_EQ(f->getTextOnly(), "one untimed ok");
}

TEST_F(CaptionFormatterTest, AllCapsUnderTheGlobalLocale) {
  params.bAllCaps = true;
  auto f = Make(kWindow15x3);
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"abc", "stra\xc3\x9f" "e"})), &speaker);
  EXPECT_EQ(f->getTextOnly(), "ABC STRA\xc3\x9f" "E") << "the classic locale upper-cases ASCII only";
  const std::locale saved = std::locale::global(boost::locale::generator()("de_DE.UTF-8"));
  auto g = Make(kWindow15x3);
  (void)g->getCaptions(*std::make_unique<WordList>(Words({"stra\xc3\x9f" "e", "\xc3\xa9t\xc3\xa9"})), &speaker);
  std::locale::global(saved);
  EXPECT_EQ(g->getTextOnly(), "STRASSE \xc3\x89T\xc3\x89");
}

TEST_F(CaptionFormatterTest, RelocationWaitsForTwoPassesThatAgree) {
  auto f = Make(kWindow15x3);
  std::vector<BoundingBox> none;
  BoundingBox lowText;
  lowText.top = 0.85;  // over rows 13 and 14
  lowText.height = 0.10;
  lowText.left = 0.3;
  lowText.width = 0.2;
  std::vector<BoundingBox> boxes{lowText};

  testing::internal::CaptureStdout();
  EXPECT_TRUE(f->placeCaptionsAround(none));
  EXPECT_EQ(f->getCaptionPlacement(), kWindow15x3);
  EXPECT_TRUE(f->placeCaptionsAround(boxes));
  EXPECT_EQ(f->getCaptionPlacement(), kWindow15x3) << "one pass is not enough";
  EXPECT_TRUE(f->placeCaptionsAround(none));
  EXPECT_TRUE(f->placeCaptionsAround(boxes));
  EXPECT_EQ(f->getCaptionPlacement(), kWindow15x3) << "passes that disagree move nothing";
  EXPECT_TRUE(f->placeCaptionsAround(boxes));
  EXPECT_EQ(f->getCaptionPlacement(), CaptionPlacement(13, 3, 32, 0, false)) << "two rows up clears the text";
  EXPECT_TRUE(f->placeCaptionsAround(boxes));  // the window in force is clear: code 1
  EXPECT_TRUE(f->placeCaptionsAround(boxes));
  EXPECT_EQ(f->getCaptionPlacement(), CaptionPlacement(13, 3, 32, 0, false));
  EXPECT_TRUE(f->placeCaptionsAround(none));
  EXPECT_EQ(f->getCaptionPlacement(), CaptionPlacement(13, 3, 32, 0, false));
  EXPECT_TRUE(f->placeCaptionsAround(none));
  EXPECT_EQ(f->getCaptionPlacement(), kWindow15x3) << "back once two passes find the preferred window clear";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("debug: trying auto-place have 1 avoid areas\n"
                     "Debug: Positioning: took 3 tries to place captions and selected relocate code 0x4\n"
                     "Changing relocate code to 0x4!\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("took 1 tries to place captions and selected relocate code 0x1\n"
                     "Changing relocate code to 0x1!\n"),
            std::string::npos);

  // Nothing clears the whole title area: the preferred window.
  auto g = Make(kWindow15x3);
  BoundingBox all;
  all.width = 1;
  all.height = 1;
  std::vector<BoundingBox> everywhere{all};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(g->placeCaptionsAround(everywhere));
  EXPECT_TRUE(g->placeCaptionsAround(everywhere));
  EXPECT_EQ(g->getCaptionPlacement(), kWindow15x3);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("took 16 tries to place captions and selected relocate code "
                                                        "0x8000\nChanging relocate code to 0x8000!\n"),
            std::string::npos);
}

TEST_F(CaptionFormatterTest, AWindowPutInForceIsUsedFromTheNextLine) {
  auto f = Make({15, 3, 32, 20, false});  // 12 columns from column 21
  (void)Draw(*f, Words({"low"}), &speaker);
  f->setCaptionPlacement(CaptionPlacement(10, 2, 24, 0, false));
  // The line goes on in its own window: 12 columns, not past the screen's edge.
  (void)f->getCaptions(*std::make_unique<WordList>(Words({"still", "abcdefghijklmnopqrst"})), &speaker);
  // The new line has the new window's 24 columns.
  EXPECT_EQ(f->getTextOnly(), " still\nabcdefghijklmnopqrst");
  EXPECT_EQ(Take(*f), Hex(" still") + "1425142d1770" + Hex("abcdefghijklmnopqrst"));
}

TEST_F(CaptionFormatterTest, PrintsBytesReadably) {
  testing::internal::CaptureStdout();
  CaptionFormatter::print608(Bytes("1426 142d 1470") + "Hi", true);
  CaptionFormatter::print608("nothing", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n608 data: [14][26][14][2d][14][70]Hi\n");
}

}  // namespace

// The pipeline settings builders: option sets (command line and INI file) to
// the engine's, caption track's and formatter's records, and the exit
// status and message of every option set they refuse.
#include "PipelineSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AsrProviderInitParams.h"
#include "SettingsTestSupport.h"
#include "SubstitutionTree.h"
#include "TestDirs.h"
#include "WordInfo.h"

namespace {

using settings_test::Capture;
using settings_test::TestContext;
using Stop = SettingsFailure::Stop;

// BuildAll enters at get_tarrow_init_params, whose record holds the caption track's record, which
// in turn holds the formatter's. Tests about one inner record call that record's builder directly.
// gtest constructs a new fixture object for each test, so _context starts fresh per test but is
// shared by the BuildAll calls within one.
class PipelineSettingsTest : public settings_test::SettingsTest {
 protected:
  // The builder runs inside Capture, so the caller gets the record or the failure together with
  // what was written to out and log. Check failure before touching record.
  auto BuildAll(const TarrowOptions& options) {
    return Capture([&] { return get_tarrow_init_params(options, _context); });
  }

  TestContext _context;
};

// The digits are read in base 16 with or without the 0x prefix, so "888" gives 0x888, which is
// 2184. Without use_newfor the text is not parsed: even "88x" passes and the page stays 0.
TEST_F(PipelineSettingsTest, TheTeletextPageIsHexadecimalAndOnlyReadForNewfor) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ini;
    bool stops;
    uint16_t page;
    const char* printed;  // on a stop
  };
  // Refusals come from different steps. "zz" and "1FFFFFFFF" make stoi throw, and the word after
  // the colon is the exception's what() as libstdc++ gives it, so another standard library may
  // word it differently. "88x" converts up to the x and is refused for the character left over.
  // "10000" is 65536 and "-1" is negative: both fit an int, so only the range check after the
  // conversion catches them.
  const Case kCases[] = {
      {"888", {"--use_newfor=true", "--teletext_page=888"}, "", false, 0x888, ""},
      {"0x100", {"--use_newfor=true", "--teletext_page=0x100"}, "", false, 0x100, ""},
      {"from the INI file", {}, "use_newfor = true\nteletext_page = 1f0\n", false, 0x1f0, ""},
      {"the highest page", {"--use_newfor=true", "--teletext_page=FFFF"}, "", false, 0xFFFF, ""},
      {"without Newfor the page is not read", {"--teletext_page=88x"}, "", false, 0, ""},
      {"empty without Newfor", {}, "", false, 0, ""},
      {"88x", {"--use_newfor=true", "--teletext_page=88x"}, "", true, 0,
       "Failed to convert string teletext_page = 88x to an unsigned short.\nInvalid hexadecimal string.\n"},
      {"empty", {"--use_newfor=true"}, "", true, 0,
       "teletext_page is required to be non-empty when use_newfor = true\n"},
      {"no digit at all", {"--use_newfor=true", "--teletext_page=zz"}, "", true, 0,
       "Failed to convert string teletext_page = zz to an unsigned short.\nInvalid argument: stoi\n"},
      {"beyond 32 bits", {"--use_newfor=true", "--teletext_page=1FFFFFFFF"}, "", true, 0,
       "Failed to convert string teletext_page = 1FFFFFFFF to an unsigned short.\nOut of range: stoi\n"},
      {"one past the highest page", {"--use_newfor=true", "--teletext_page=10000"}, "", true, 0,
       "Failed to convert string teletext_page = 10000 to an unsigned short.\n"
       "Out of range: teletext pages run from 0 to 0xFFFF.\n"},
      {"negative", {"--use_newfor=true", "--teletext_page=-1"}, "", true, 0,
       "Failed to convert string teletext_page = -1 to an unsigned short.\n"
       "Out of range: teletext pages run from 0 to 0xFFFF.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto built = BuildAll(Options(c.args, c.ini));
    if (c.stops) {
      // ASSERT rather than EXPECT, because the lines below dereference the optional. A failed
      // ASSERT leaves the whole test, so the rows after it do not run.
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->stop, Stop::kNow);
      EXPECT_EQ(built.failure->code, FAILURE);
      EXPECT_EQ(built.failure->printed, c.printed);
      continue;
    }
    ASSERT_FALSE(built.failure.has_value()) << built.failure->printed;
    EXPECT_EQ(built.record->teletextPage, c.page);
    // The page and the Newfor flag are held both in the engine's record and in the caption track's
    // record nested in it, and the two copies must agree.
    EXPECT_EQ(built.record->pSingleCaptionTrackIP->teletextPage, c.page);
    EXPECT_EQ(built.record->pSingleCaptionTrackIP->useNewfor, built.record->useNewfor);
  }
}

// The chosen lists do not travel in the record: the build puts them in the static
// WordInfo::REJECTION_WORDS and PART_REJECTION_WORDS. The translation's target decides first, then
// the base model, and a language other than Spanish or Italian falls back to English. The log line
// shows the full language in brackets, as in "es (es-ES)".
TEST_F(PipelineSettingsTest, TheProfanityListsFollowTheCaptionLanguage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const std::vector<std::string>* words;
    const std::vector<std::string>* parts;
    const char* logged;
  };
  const Case kCases[] = {
      {"English by default", {}, &WordInfo::ENGLISH_REJECTION_WORDS, &WordInfo::ENGLISH_PART_REJECTION_WORDS,
       "Loaded default rejection words (en)\n"},
      {"a Spanish base model", {"--engine=rev", "--base_model=es-ES"}, &WordInfo::SPANISH_REJECTION_WORDS,
       &WordInfo::SPANISH_PART_REJECTION_WORDS, "Loaded es rejection words (es-ES)\n"},
      {"an Italian base model", {"--engine=rev", "--base_model=it-IT"}, &WordInfo::ITALIAN_REJECTION_WORDS,
       &WordInfo::ITALIAN_PART_REJECTION_WORDS, "Loaded it rejection words (it-IT)\n"},
      {"the translation's target wins over the base model",
       {"--engine=rev", "--base_model=it-IT", "--translate_to=es"}, &WordInfo::SPANISH_REJECTION_WORDS,
       &WordInfo::SPANISH_PART_REJECTION_WORDS, "Loaded es rejection words (es)\n"},
      {"another language has the English lists", {"--engine=rev", "--base_model=fr-FR"},
       &WordInfo::ENGLISH_REJECTION_WORDS, &WordInfo::ENGLISH_PART_REJECTION_WORDS,
       "Loaded default rejection words (fr-FR)\n"},
  };
  // If the language lists had equal contents, the rows below would pass whichever list was loaded.
  ASSERT_NE(WordInfo::SPANISH_REJECTION_WORDS, WordInfo::ENGLISH_REJECTION_WORDS);
  ASSERT_NE(WordInfo::ITALIAN_REJECTION_WORDS, WordInfo::ENGLISH_REJECTION_WORDS);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // These lists are static and keep their contents from one build to the next. Emptying them
    // makes the comparison depend on this row's build alone.
    WordInfo::REJECTION_WORDS.clear();
    WordInfo::PART_REJECTION_WORDS.clear();
    const auto built = BuildAll(Options(c.args));
    ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
    EXPECT_EQ(WordInfo::REJECTION_WORDS, *c.words);
    EXPECT_EQ(WordInfo::PART_REJECTION_WORDS, *c.parts);
    // A search rather than an equality, so that the build may log other lines around this one.
    EXPECT_NE(built.log.find(c.logged), std::string::npos) << built.log;
  }
}

// A phrase is split into words, and each word becomes one node below the one before it. "good
// night." gives good, night and ".", with the substitution on the last, at index 2. "good night,"
// gives only good and night, with the substitution at index 1.
TEST_F(PipelineSettingsTest, SubstitutionPhrasesBecomeTreeSteps) {
  struct Case {
    const char* name;
    const char* entry;
    bool sensitiveTree;
    std::vector<std::string> steps;  // from the root
    // Counts from 0, as an index into steps.
    size_t markedStep;               // the step that carries the substitution
  };
  const Case kCases[] = {
      {"a full stop is a step of its own",
       R"({"word": "good night.", "substitution": "Sleep well.", "caseSensitive": true})", true,
       {"good", "night", "."}, 2},
      {"a comma is dropped", R"({"word": "good night,", "substitution": "Sleep well.", "caseSensitive": true})",
       true, {"good", "night"}, 1},
      {"runs of blanks give no empty steps", R"({"word": "  good   night ", "substitution": "Sleep well."})", true,
       {"good", "night"}, 1},
      {"caseSensitive missing: the case-sensitive tree", R"({"word": "good night", "substitution": "x"})", true,
       {"good", "night"}, 1},
      {"caseSensitive false: the other tree",
       R"({"word": "Good Night", "substitution": "x", "caseSensitive": false})", false, {"good", "night"}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = File("subst.json", std::string(R"({"substitutions": [)") + c.entry + "]}");
    // A new context for each row keeps anything an earlier row left in it away from this build.
    TestContext context;
    const auto built = Capture([&] {
      return get_single_caption_track_init_params(Options({"--substitution_map=" + file}), context);
    });
    ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
    SubstitutionNode* root =
        c.sensitiveTree ? built.record->substSensTreeRoot : built.record->substInsensTreeRoot;
    // An entry goes into one tree only, so the tree that caseSensitive did not select must stay
    // empty.
    SubstitutionNode* other =
        c.sensitiveTree ? built.record->substInsensTreeRoot : built.record->substSensTreeRoot;
    EXPECT_TRUE(other->getAllConnections().empty());
    SubstitutionNode* node = root;
    // Walks down from the root one expected step at a time. Exactly one connection per node shows
    // that no empty step or dropped comma crept in beside the expected word. The "Good Night" row
    // is looked up in lower case, since the case-insensitive tree holds its steps that way.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      ASSERT_EQ(node->getAllConnections().size(), 1u) << "step " << i;
      node = node->getConnection_(c.steps[i]);
      ASSERT_NE(node, nullptr) << c.steps[i];
      // Only the marked step may end a phrase. A mark on an earlier one would make "good" alone
      // count as a finished phrase.
      EXPECT_EQ(node->isFinalPhraseWord(), i == c.markedStep) << c.steps[i];
    }
    EXPECT_TRUE(node->getAllConnections().empty());
  }
}

// Three entries give one "good" node with two branches, not three: the second "good night" reuses
// the existing "night" node and replaces its phrase "first" with "Night!". The file also shows
// that the JSON reader accepts comments.
TEST_F(PipelineSettingsTest, PhrasesShareTheirFirstWordsAndALaterRepeatWins) {
  const std::string file = File("subst.json", R"({"substitutions": [
      {"word": "good night", "substitution": "first"},
      /* comments are allowed */
      {"word": "good morning", "substitution": "Morning!"},
      {"word": "good night", "substitution": "Night!"}]})");
  TestContext context;
  const auto built = Capture([&] {
    // Here the file is named in the INI text, where the other substitution tests mostly use the
    // command line; both must reach the same loader.
    return get_single_caption_track_init_params(Options({}, "substitution_map = " + file + "\n"), context);
  });
  ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
  SubstitutionNode* good = built.record->substSensTreeRoot->getConnection_("good");
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(good->getAllConnections().size(), 2u);
  EXPECT_EQ(good->getConnection_("night")->getReplacementPhrase(), "Night!");
  EXPECT_EQ(good->getConnection_("morning")->getReplacementPhrase(), "Morning!");
}

// Each bad file ends the build with kCleanup and one log line that names the file. This differs
// from the teletext page refusals, which stop with kNow and are checked in printed.
TEST_F(PipelineSettingsTest, ASubstitutionFileThatCannotBeUsedStopsTheEngine) {
  struct Case {
    const char* name;
    const char* text;  // null: no such file
    const char* message;
  };
  // The messages start with the quote that closes the path. Columns count from 1: the cut-off text
  // is 19 characters long, so its error is at column 20, just past the end, and the stray x of the
  // next row is the 23rd character. Entries count from 1 too, so the bad second entry is
  // "substitution 2".
  const Case kCases[] = {
      {"no such file", nullptr, "' cannot be read: No such file or directory\n"},
      {"bad JSON", "{\"substitutions\": [", "' was refused: not valid JSON: Line 1, Column 20"},
      {"trailing text", "{\"substitutions\": []} x", "' was refused: not valid JSON: Line 1, Column 23"},
      {"no substitutions array", "[]", "' was refused: no \"substitutions\" array in a JSON object\n"},
      {"a number for a word",
       R"({"substitutions": [{"word": "a", "substitution": "b"}, {"word": 5, "substitution": "b"}]})",
       "' was refused: substitution 2: \"word\" and \"substitution\" must be strings\n"},
      {"a text for caseSensitive", R"({"substitutions": [{"word": "a", "substitution": "b", "caseSensitive": "no"}]})",
       "' was refused: substitution 1: \"caseSensitive\" must be true or false\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.text ? File("subst.json", c.text) : Path("missing.json");
    TestContext context;
    const auto built =
        Capture([&] { return get_single_caption_track_init_params(Options({"--substitution_map=" + path}), context); });
    ASSERT_TRUE(built.failure.has_value());
    EXPECT_EQ(built.failure->stop, Stop::kCleanup);
    EXPECT_EQ(built.failure->code, FAILURE);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The JSON
    // rows need it, because the parser's own description follows the column.
    EXPECT_EQ(built.failure->logged.rfind("Substitution file '" + path + c.message, 0), 0u) << built.failure->logged;
    EXPECT_EQ(built.failure->logged.back(), '\n');
    // The first newline must also be the last character, so a parser message of several lines has
    // to be joined into one before it is logged.
    EXPECT_EQ(built.failure->logged.find('\n'), built.failure->logged.size() - 1) << "one line";
  }
}

TEST_F(PipelineSettingsTest, OneToSixAudioChannelsAreCaptioned) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ini;
    const char* refused;  // the log line, or null
  };
  // The rows sit on both sides of each limit: 0 and 1, then 6 and 7. Zero has a longer message
  // than seven, so the two refusals must be kept apart when the wording changes.
  const Case kCases[] = {
      {"none", {"--num_channels_audio=0"}, "",
       "Invalid number of audio channels for listening: num_channels_audio must be 1 to 6\n"},
      {"one by default", {}, "", nullptr},
      {"six", {"--num_channels_audio=6"}, "", nullptr},
      {"six from the INI file", {}, "num_channels_audio = 6\n", nullptr},
      {"seven", {"--num_channels_audio=7"}, "", "Invalid number of audio channels for listening\n"},
      {"seven from the INI file", {}, "num_channels_audio = 7\n", "Invalid number of audio channels for listening\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TarrowOptions options = Options(c.args, c.ini);
    // Comes after the options are parsed and before the build, so what the secrets hold afterwards
    // was put there by the build itself.
    ClearSecrets();
    TestContext context;
    const auto built = Capture([&] { return get_single_caption_track_init_params(options, context); });
    if (c.refused) {
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->stop, Stop::kCleanup);
      EXPECT_EQ(built.failure->code, FAILURE);
      EXPECT_EQ(built.failure->logged, c.refused);
      EXPECT_EQ(TULO_WATSON_SECRET_KEY, "") << "refused before the recogniser's settings";
      continue;
    }
    ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
    // Compared with the parsed options rather than a number in the table, so the default row needs
    // no expected value of its own.
    EXPECT_EQ(built.record->num_channels_audio, options.num_channels_audio);
  }
}

TEST_F(PipelineSettingsTest, TheCaptionTrackRecord) {
  TestContext context;
  const auto built = Capture([&] {
    // speaker_label and speaker_color each take several values after one option name, and their
    // order is kept in vsLabels and vnColors. speaker_color_mode is a bare switch without a value.
    return get_single_caption_track_init_params(
        Options({"--num_channels_audio=3", "--speaker_label", ">> Tav: ", ">> Mim: ", "--speaker_color_mode",
                 "--speaker_color", "1", "4", "--cc_service=2", "--erase_screen=true", "--engine=rev",
                 "--base_model=en-GB"}),
        context);
  });
  ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
  // A reference into built, which must therefore stay alive for the checks below.
  const SingleCaptionTrackInitParams& r = *built.record;
  EXPECT_EQ(r.num_channels_audio, 3u);
  EXPECT_EQ(r.vsLabels, (std::vector<std::string>{">> Tav: ", ">> Mim: "}));
  EXPECT_EQ(r.vnColors, (std::vector<unsigned>{1, 4}));
  EXPECT_TRUE(r.bColorModeNoNewLine);
  EXPECT_EQ(r.ccService, 2u);
  EXPECT_TRUE(r.eraseScreen);
  EXPECT_EQ(r.baseModel, "en-GB");
  ASSERT_NE(r.pProviderSettings, nullptr);
  EXPECT_EQ(r.pProviderSettings->sEngine, "rev");
  ASSERT_NE(r.pCaptionFormatterIP, nullptr);
  // The service number is needed in both records: the caption track's and the formatter's nested
  // in it must carry the same one.
  EXPECT_EQ(r.pCaptionFormatterIP->ccService, 2u);
  EXPECT_NE(r.substSensTreeRoot, nullptr);
  EXPECT_NE(r.substInsensTreeRoot, nullptr);
  // Both trees exist even though no substitution file was given, and they must be two objects,
  // since each carries its own case rule.
  EXPECT_NE(r.substSensTreeRoot, r.substInsensTreeRoot);
  EXPECT_TRUE(r.substSensTreeRoot->isCaseSensitive());
  EXPECT_FALSE(r.substInsensTreeRoot->isCaseSensitive());

  // A second build with no options in a context of its own, so the defaults are not coloured by
  // the settings above.
  TestContext defaults;
  const auto plain = Capture([&] { return get_single_caption_track_init_params(Options({}), defaults); });
  ASSERT_FALSE(plain.failure.has_value());
  EXPECT_EQ(plain.record->baseModel, "en-US");
  EXPECT_TRUE(plain.record->vsLabels.empty());
  EXPECT_FALSE(plain.record->bColorModeNoNewLine);
}

TEST_F(PipelineSettingsTest, TheFormatterRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    display_style style;
    bool engPunctuation;
    int gapMs;
    speaker_display_type speakers;
  };
  // Unknown or differently cased styles are not refused but fall back: "PopOn" to ROLLUP and
  // "color_change" to CHEVRON_NEWLINE. Punctuation follows the target language before the base
  // model: hi-IN alone turns the English rules off, but hi-IN with target fr turns them on again.
  // The gap is in milliseconds, so one engine waits 120 seconds where the others here wait 10.
  const Case kCases[] = {
      {"defaults", {}, ROLLUP, true, 10000, CHEVRON_NEWLINE},
      {"pop-on", {"--display_style=popon"}, POPON, true, 10000, CHEVRON_NEWLINE},
      {"styles compare exactly", {"--display_style=PopOn"}, ROLLUP, true, 10000, CHEVRON_NEWLINE},
      {"Japanese target", {"--translate_to=ja"}, ROLLUP, false, 10000, CHEVRON_NEWLINE},
      {"Hindi base model", {"--engine=rev", "--base_model=hi-IN"}, ROLLUP, false, 10000, CHEVRON_NEWLINE},
      {"the target wins over the model", {"--engine=rev", "--base_model=hi-IN", "--translate_to=fr"}, ROLLUP, true,
       10000, CHEVRON_NEWLINE},
      {"Microsoft waits longer for a new line", {"--engine=microsoft"}, ROLLUP, true, 120000, CHEVRON_NEWLINE},
      {"dash", {"--diarization_style=DASH_NEWLINE"}, ROLLUP, true, 10000, DASH_NEWLINE},
      {"colour", {"--diarization_style=COLOR_CHANGE"}, ROLLUP, true, 10000, COLOR_CHANGE},
      {"colours", {"--diarization_style=MULTICOLOR_CHANGE"}, ROLLUP, true, 10000, MULTICOLOR_CHANGE},
      {"unknown style", {"--diarization_style=color_change"}, ROLLUP, true, 10000, CHEVRON_NEWLINE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestContext context;
    const auto built = Capture([&] { return get_caption_formatter_init_params(Options(c.args), context); });
    ASSERT_FALSE(built.failure.has_value());
    // An exact match on the whole output: another line printed by this builder, or a different all
    // caps default, fails every row.
    EXPECT_EQ(built.out, "main all caps: 0\n");
    EXPECT_EQ(built.record->displayStyle, c.style);
    EXPECT_EQ(built.record->useEngPunctuation, c.engPunctuation);
    EXPECT_EQ(built.record->gapTimeForNewLine_ms, c.gapMs);
    EXPECT_EQ(built.record->speakerDisplay, c.speakers);
    EXPECT_FALSE(built.record->sendCaptions);
    EXPECT_FALSE(built.record->testOutputCallback);
  }
}

// The expected values are built by the CaptionPlacement constructor, which adjusts its arguments
// too, as the check after the loop shows. The rows therefore compare two adjusted windows: a
// col_width of 36 must end up equal to one of 32 with the same indent.
TEST_F(PipelineSettingsTest, TheCaptionWindowIsClampedAndFollowsNewfor) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CaptionPlacement expected;
  };
  const Case kCases[] = {
      {"defaults", {}, CaptionPlacement(15, 3, 32, 0, false)},
      {"all given", {"--base_row=10", "--num_rows=2", "--col_width=20", "--col_indent=4"},
       CaptionPlacement(10, 2, 20, 4, false)},
      {"four rows", {"--num_rows=4"}, CaptionPlacement(15, 4, 32, 0, false)},
      {"wider than a CEA-608 row", {"--col_width=36", "--col_indent=2"}, CaptionPlacement(15, 3, 32, 2, false)},
      {"teletext rows", {"--use_newfor=true", "--teletext_page=888", "--base_row=22"},
       CaptionPlacement(22, 3, 32, 0, true)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestContext context;
    const auto built = Capture([&] { return get_caption_formatter_init_params(Options(c.args), context); });
    ASSERT_FALSE(built.failure.has_value());
    ASSERT_NE(built.record->pCaptionPlacement, nullptr);
    EXPECT_EQ(*built.record->pCaptionPlacement, c.expected);
    // The flag is stored in the formatter's record as well as in its placement, and both must
    // follow use_newfor.
    EXPECT_EQ(built.record->useNewfor, c.expected.useNewfor);
  }
  // Calls the constructor without the builder: the same row 22 that is kept with Newfor is pulled
  // up to 15 without it.
  EXPECT_EQ(CaptionPlacement(22, 3, 32, 0, false).baseRow, 15u) << "only teletext has rows below 15";
}

// Rows outside what --help allows are refused, not quietly changed.
TEST_F(PipelineSettingsTest, RowCountsOutsideTwoToFourAreRefused) {
  // 0, 1 and 5 lie just outside the limits. 4294967295 is the largest 32-bit unsigned value and
  // must appear in the message unchanged, neither wrapped nor shown as -1.
  for (const char* rows : {"0", "1", "5", "9", "4294967295"}) {
    SCOPED_TRACE(rows);
    TestContext context;
    const auto built =
        Capture([&] { return get_caption_formatter_init_params(Options({std::string("--num_rows=") + rows}), context); });
    ASSERT_TRUE(built.failure.has_value());
    EXPECT_EQ(built.failure->code, FAILURE);
    const std::string line = std::string("num_rows = ") + rows + " is refused: from 2 to 4 rows are shown at once\n";
    // This refusal is written twice, to the printed text and to the log, and the two must be
    // identical.
    EXPECT_EQ(built.failure->printed, line);
    EXPECT_EQ(built.failure->logged, line);
  }
}

// A window too narrow to read is refused, judged after the indent has taken
// its columns; any other is kept with the width it leaves.
TEST_F(PipelineSettingsTest, CaptionWindowsNarrowerThanTwelveColumnsAreRefused) {
  struct Case {
    unsigned colWidth;
    unsigned colIndent;
    unsigned drawn;  // 0: refused, with the columns it would leave
    unsigned left;
  };
  // The text width is the smaller of colWidth and 32, less the smaller of colIndent and 28. So 36
  // with 2 gives 32 - 2 = 30, and 32 with 29 gives 32 - 28 = 4, which is refused. The limit of 12
  // is tested from both sides: 32 with 21 leaves 11 and is refused, 32 with 20 leaves 12 and is
  // kept.
  const Case kCases[] = {
      {20, 20, 0, 0},   // the indent takes every column
      {32, 28, 0, 4},   // words would be cut across rows
      {11, 0, 0, 11},   // below the help's least
      {32, 21, 0, 11},  //
      {32, 29, 0, 4},   // the indent itself is clamped to 28 first
      {12, 0, 12, 0},   //
      {32, 20, 12, 0},  //
      {20, 4, 16, 0},   //
      {36, 2, 30, 0},   // no wider than a CEA-608 row
  };
  for (const auto& c : kCases) {
    const std::vector<std::string> args = {"--col_width=" + std::to_string(c.colWidth),
                                           "--col_indent=" + std::to_string(c.colIndent)};
    SCOPED_TRACE(args[0] + " " + args[1]);
    TestContext context;
    const auto built = Capture([&] { return get_caption_formatter_init_params(Options(args), context); });
    // 0 can stand for a refusal because an accepted window has at least 12 columns.
    if (c.drawn == 0) {
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->code, FAILURE);
      // The message repeats the width and indent as the user gave them, not as clamped: for 32
      // with 29 it says 29, yet reports the 4 columns left after the indent was cut to 28.
      const std::string line = "col_width = " + std::to_string(c.colWidth) + " with col_indent = " +
                               std::to_string(c.colIndent) + " is refused: it leaves " + std::to_string(c.left) +
                               " columns for text, at least 12 are needed\n";
      EXPECT_EQ(built.failure->printed, line);
      EXPECT_EQ(built.failure->logged, line);
      continue;
    }
    ASSERT_FALSE(built.failure.has_value()) << built.failure->printed;
    ASSERT_NE(built.record->pCaptionPlacement, nullptr);
    EXPECT_EQ(built.record->pCaptionPlacement->colWidth, c.drawn);
  }
}

// One build sets most fields to values other than their defaults, from the command line and the
// INI text together, so a field that is not copied shows up. The timeout of -1 must pass through
// as a negative number, and "yes" in the INI text counts as true.
TEST_F(PipelineSettingsTest, TheEngineRecord) {
  const auto built = BuildAll(Options({"--timeout=-1", "--cc_service=2", "--vision_positioning=true",
                                       "--translate_decode_608_service=3", "--tts_engine=google",
                                       "--translate_to=de", "--engine=google-translate"},
                                      "vision_learning = yes\n"));
  ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
  const TarrowInitParams& r = *built.record;
  EXPECT_EQ(r.timeout, -1);
  EXPECT_EQ(r.ccOutputService, 2u);
  EXPECT_EQ(r.ccDecoderService, 3u);
  EXPECT_TRUE(r.bVisionPositioning);
  EXPECT_TRUE(r.bVisionLearning);
  EXPECT_TRUE(r.sendAudioContributionTrack);
  EXPECT_FALSE(r.useNewfor);
  ASSERT_NE(r.pSingleCaptionTrackIP, nullptr);
  EXPECT_EQ(r.pSingleCaptionTrackIP->pProviderSettings->sEngine, "google-translate");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool contribution;
  };
  // The contribution track depends on whether the engine name is non-empty, not on whether the
  // option was given or the name is known: "" leaves it off and "x" turns it on.
  const Case kCases[] = {
      {"no speech engine", {}, false},
      {"an empty speech engine", {"--tts_engine", ""}, false},
      {"a speech engine", {"--tts_engine=x"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestContext context;
    const auto one = Capture([&] { return get_tarrow_init_params(Options(c.args), context); });
    ASSERT_FALSE(one.failure.has_value());
    EXPECT_EQ(one.record->sendAudioContributionTrack, c.contribution);
    // The rows leave these options out, so the defaults are checked here: a timeout of 600 and
    // caption service 1.
    EXPECT_EQ(one.record->timeout, 600);
    EXPECT_EQ(one.record->ccOutputService, 1u);
  }
}

// The symbol is a static of WordInfo, so it is a side effect of the build and not part of the
// record. The chevron build runs first to show the value that the dash build then replaces.
TEST_F(PipelineSettingsTest, TheDashStyleChangesTheSpeakerChangeSymbol) {
  const auto chevron = BuildAll(Options({}));
  ASSERT_FALSE(chevron.failure.has_value());
  EXPECT_EQ(WordInfo::speakerChangeSymbol, ">>");
  TestContext context;
  const TarrowOptions dashed = Options({"--diarization_style=DASH_NEWLINE"});
  const auto dash = Capture([&] { return get_tarrow_init_params(dashed, context); });
  ASSERT_FALSE(dash.failure.has_value());
  EXPECT_EQ(WordInfo::speakerChangeSymbol, "-");
  // Created after the dash build, so "-hello" is judged with "-" as the symbol for a new speaker.
  const WordInfo word("-hello");
  EXPECT_TRUE(word.isNewSpeaker());
}

// The option must not stop the build, so old command lines that carry it still work; the log alone
// tells the user it has no effect.
TEST_F(PipelineSettingsTest, TheStatusFileIsAcceptedAndWarnedAboutAsUnused) {
  const auto built = BuildAll(Options({"--statusfile=/tmp/whatever"}));
  ASSERT_FALSE(built.failure.has_value());
  EXPECT_NE(built.log.find("WARNING: the option statusfile is not used; its value changes nothing\n"),
            std::string::npos)
      << built.log;
  TestContext context;
  // The second build shows that the warning depends on the option being given.
  const auto without = Capture([&] { return get_tarrow_init_params(Options({}), context); });
  EXPECT_EQ(without.log.find("statusfile"), std::string::npos);
}

TEST_F(PipelineSettingsTest, DebugPrintsTheSubstitutionTrees) {
  // One entry for each tree: the first has no caseSensitive and goes to the case-sensitive one,
  // the second sets it to false and goes to the other.
  const std::string file = File("subst.json", R"({"substitutions": [
      {"word": "good night.", "substitution": "Sleep well."},
      {"word": "New York", "substitution": "NYC", "caseSensitive": false}]})");
  const auto built =
      BuildAll(Options({"--debug", "--base_model=en-GB_BroadbandModel", "--custom_model=cm-1", "--all_caps=true"},
                       "substitution_map = " + file + "\nnum_channels_audio = 2\ndisplay_style = popon\n"));
  ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
  // The whole standard output is compared with a stored text, so a change to a line printed
  // anywhere in these builders means updating settings_debug_tree.txt too.
  const std::string expected =
      voro_test::ReadFile(voro_test::SourcePath("tests/tarrow/settings/settings_debug_tree.txt"));
  // An empty expected text would match a build that printed nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(built.out, expected);

  TestContext quiet;
  const auto withoutDebug = Capture([&] {
    return get_tarrow_init_params(Options({"--substitution_map=" + file}), quiet);
  });
  // Looks only for the tree heading, because the formatter's builder prints its all caps line
  // without --debug as well.
  EXPECT_EQ(withoutDebug.out.find("substitution node tree"), std::string::npos);
}

// This builder returns its record directly, with no context or Capture around it. The password
// comes from the INI text and keeps its inner blank, while the other fields come from the command
// line.
TEST_F(PipelineSettingsTest, TheLogInRecordIsTheOptionsUnchanged) {
  const VoroInitParams login =
      get_voro_init_params(Options({"-C", "company", "-U", "user", "-A", "code7", "--server=cs.example"},
                                   "voropass = pass word\n"));
  EXPECT_EQ(login.voroco, "company");
  EXPECT_EQ(login.vorouser, "user");
  EXPECT_EQ(login.voropass, "pass word");
  EXPECT_EQ(login.voroaccesscode, "code7");
  EXPECT_EQ(login.server, "cs.example");
}

}  // namespace

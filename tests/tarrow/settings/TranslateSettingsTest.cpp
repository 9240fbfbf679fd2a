// The translation settings builder: option sets to the translation record,
// its locales, speech output and no-translate trees.
#include "TranslateSettings.h"

#include <gtest/gtest.h>

#include <boost/locale/info.hpp>

#include <string>
#include <vector>

#include "ModelDataLocale.h"
#include "SettingsTestSupport.h"
#include "SubstitutionTree.h"

namespace {

using settings_test::Capture;
using settings_test::TestContext;
using Stop = SettingsFailure::Stop;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class TranslateSettingsTest : public settings_test::SettingsTest {};

// Builds twice, first with the options set to values other than the defaults and then with only
// the engine and target, so that both the copying and the defaults are pinned.
TEST_F(TranslateSettingsTest, TheRecordTakesTheTranslationOptions) {
  TestContext context;
  const TarrowOptions options = Options({"--engine=deepl-translate", "--translate_to=fr-CA", "--translate_from=es"},
                                        "context = false\ntone = informal\nglossary_id = g-42\n");
  const auto built = Capture([&] { return get_translate_init_params(options, context); });
  ASSERT_FALSE(built.failure.has_value());
  const TranslateProviderInitParams& r = *built.record;
  EXPECT_EQ(r.engine, "deepl-translate");
  EXPECT_EQ(r.from, "es");
  EXPECT_EQ(r.to, "fr-CA");
  EXPECT_FALSE(r.bContext);
  EXPECT_EQ(r.tone, "informal");
  EXPECT_EQ(r.glossaryID, "g-42");
  // No speech engine was named, so the flag is off and the handler is an empty callable.
  EXPECT_FALSE(r.provide_tts);
  EXPECT_FALSE(r.tts_handler);
  EXPECT_NE(built.log.find("Using glossary model 'g-42'\n"), std::string::npos);
  EXPECT_EQ(built.out, "Set global locale to translate_to value: fr-CA.UTF-8\n");
  // The global locale follows the target language, here fr and CA, while modelDataLocale follows
  // the source language, es. These reads must come before the second build, which sets the global
  // locale again for its own target.
  const auto& global = std::use_facet<boost::locale::info>(std::locale());
  EXPECT_EQ(global.language(), "fr");
  EXPECT_EQ(global.country(), "CA");
  EXPECT_EQ(std::use_facet<boost::locale::info>(modelDataLocale).language(), "es");

  TestContext defaults;
  // Everything left out here takes its default: source en, context on, tone formal and no
  // glossary. The glossary line is logged even then, with nothing between its quotes.
  const TarrowOptions plain = Options({"--engine=google-translate", "--translate_to=de"});
  const auto plainBuilt = Capture([&] { return get_translate_init_params(plain, defaults); });
  ASSERT_FALSE(plainBuilt.failure.has_value());
  EXPECT_EQ(plainBuilt.record->from, "en");
  EXPECT_TRUE(plainBuilt.record->bContext);
  EXPECT_EQ(plainBuilt.record->tone, "formal");
  EXPECT_EQ(plainBuilt.record->glossaryID, "");
  EXPECT_NE(plainBuilt.log.find("Using glossary model ''\n"), std::string::npos);
}

TEST_F(TranslateSettingsTest, WithoutATargetLanguageTheEngineStops) {
  TestContext context;
  const TarrowOptions options = Options({"--engine=google-translate"});
  const auto built = Capture([&] { return get_translate_init_params(options, context); });
  ASSERT_TRUE(built.failure.has_value());
  // The refusal asks for a stop with cleanup, unlike the vision settings, whose refusals use kNow.
  EXPECT_EQ(built.failure->stop, Stop::kCleanup);
  EXPECT_EQ(built.failure->code, FAILURE);
  EXPECT_EQ(built.failure->logged, "Can't select translation without a destination language\n");
}

TEST_F(TranslateSettingsTest, SpeechGoesToTheEngineObjectsOutput) {
  int calls = 0;
  // The context is given a callback that only counts, so a call through the record's handler can
  // be seen to arrive there.
  TestContext context(settings_test::AllSecrets(),
                      [&calls](std::string, unsigned, unsigned, unsigned, unsigned) { ++calls; });
  for (const auto& [tts, provided] : std::vector<std::pair<std::string, bool>>{{"", false}, {"google", true}}) {
    SCOPED_TRACE(tts);
    // The engine name is an argument of its own, which lets the first round pass an empty string
    // as the value.
    const TarrowOptions options = Options({"--engine=google-translate", "--translate_to=de", "--tts_engine", tts});
    const auto built = Capture([&] { return get_translate_init_params(options, context); });
    ASSERT_FALSE(built.failure.has_value());
    EXPECT_EQ(built.record->provide_tts, provided);
    // This must stop the test on a mismatch, because the next line calls the handler and an empty
    // one cannot be called.
    ASSERT_EQ(static_cast<bool>(built.record->tts_handler), provided);
    if (provided) built.record->tts_handler("pcm", 1, 2, 24000, 1);
  }
  // Two rounds make one call: the empty engine name has no handler to call and "google" adds one.
  EXPECT_EQ(calls, 1);
}

TEST_F(TranslateSettingsTest, ProtectedPhrasesFillTheTwoTrees) {
  // The three phrases cover caseSensitive as true, left out and false. The third also has two
  // blanks between its words, and is still expected as "visual" followed by "basic".
  const std::string file = File("keep.json", R"({"noTranslate": [
      {"phrase": "Dove", "caseSensitive": true},
      {"phrase": "Visual Code Studio"},
      {"phrase": "visual  basic", "caseSensitive": false}]})");
  TestContext context;
  const TarrowOptions options =
      Options({"--engine=google-translate", "--translate_to=de", "--no_translate_map=" + file});
  const auto built = Capture([&] { return get_translate_init_params(options, context); });
  // The streamed text is evaluated only when the assertion fails, which is just when failure holds
  // a value.
  ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
  SubstitutionNode* sens = built.record->noTranslateSensTreeRoot;
  SubstitutionNode* insens = built.record->noTranslateInsensTreeRoot;
  ASSERT_NE(sens, nullptr);
  ASSERT_NE(insens, nullptr);
  // A single branch under the root shows that the other two phrases did not go into the
  // case-sensitive tree.
  ASSERT_EQ(sens->getAllConnections().size(), 1u);
  EXPECT_TRUE(sens->getConnection_("Dove")->isFinalPhraseWord());
  EXPECT_EQ(sens->getConnection_("Dove")->getReplacementPhrase(), "[Do Not Translate]");
  EXPECT_EQ(sens->getConnection_("dove"), nullptr);

  SubstitutionNode* visual = insens->getConnection_("VISUAL");
  ASSERT_NE(visual, nullptr) << "a phrase without caseSensitive is matched without regard to case";
  // Both remaining phrases start with the same word, so they share one node that branches to
  // "code" and "basic". It ends no phrase, since "visual" alone is not protected.
  EXPECT_FALSE(visual->isFinalPhraseWord());
  EXPECT_EQ(visual->getAllConnections().size(), 2u);
  ASSERT_NE(visual->getConnection_("code"), nullptr);
  EXPECT_TRUE(visual->getConnection_("code")->getConnection_("studio")->isFinalPhraseWord());
  EXPECT_TRUE(visual->getConnection_("basic")->isFinalPhraseWord());
}

TEST_F(TranslateSettingsTest, ANoTranslateFileThatCannotBeUsedStopsTheEngine) {
  struct Case {
    const char* name;
    const char* text;  // null: no such file
    const char* message;
  };
  // The column in the second message counts from 1: in {"noTranslate": [} the closing brace is the
  // 18th character. The list index counts from 0, so noTranslate[1] is the second entry, whose
  // phrase is a lone blank.
  const Case kCases[] = {
      {"no such file", nullptr, "' cannot be read: No such file or directory\n"},
      {"bad JSON", "{\"noTranslate\": [}",
       "' is not valid JSON: Line 1, Column 18: Syntax error: value, object or array expected.\n"},
      {"no list", R"({"phrases": []})", "' has no \"noTranslate\" array in a JSON object\n"},
      {"an empty phrase", R"({"noTranslate": [{"phrase": "Dove"}, {"phrase": " "}]})",
       "' has a bad value at noTranslate[1].phrase: expected a string with a word\n"},
      {"a text for caseSensitive", R"({"noTranslate": [{"phrase": "Dove", "caseSensitive": "yes"}]})",
       "' has a bad value at noTranslate[0].caseSensitive: expected true or false\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null text leaves the file unwritten, under a name that no other row writes.
    const std::string path = c.text ? File("keep.json", c.text) : Path("missing.json");
    TestContext context;
    const TarrowOptions options =
        Options({"--engine=google-translate", "--translate_to=de", "--no_translate_map=" + path});
    const auto built = Capture([&] { return get_translate_init_params(options, context); });
    ASSERT_TRUE(built.failure.has_value());
    EXPECT_EQ(built.failure->stop, Stop::kCleanup);
    // Each row's message begins with the quote that closes the path, so the three pieces make up
    // the whole logged line and it is compared exactly.
    EXPECT_EQ(built.failure->logged, "No-translate file '" + path + c.message);
  }
}

TEST_F(TranslateSettingsTest, DebugPrintsTheNoTranslateTrees) {
  const std::string file = File("keep.json", R"({"noTranslate": [{"phrase": "Dove", "caseSensitive": true}]})");
  TestContext context;
  const TarrowOptions options =
      Options({"--engine=google-translate", "--translate_to=de", "--no_translate_map=" + file, "--debug"});
  const auto built = Capture([&] { return get_translate_init_params(options, context); });
  ASSERT_FALSE(built.failure.has_value());
  // The whole output is compared, which fixes the order too: the locale line, the case-sensitive
  // tree, then the other one. A tree without phrases is still printed, as a root with EMPTY under
  // it.
  EXPECT_EQ(built.out,
            "Set global locale to translate_to value: de.UTF-8\n"
            "== [DO NOT TRANSLATE] Sens Tree debug print ==\n"
            "=== [Substitution Node Tree] ===\nStarting: root\n>Dove(case sens:1)\n"
            "EMPTY | replacement: [Do Not Translate]\n"
            "== [DO NOT TRANSLATE] Insens Tree debug print ==\n"
            "=== [Substitution Node Tree] ===\nStarting: root\nEMPTY\n");
}

}  // namespace

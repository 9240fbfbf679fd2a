// The recogniser settings builders: option sets to each provider's record,
// its secrets and locales, and the exit status and message of every option
// set they refuse.
#include "AsrSettings.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/locale/info.hpp>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "EngineCatalogue.h"
#include "ModelDataLocale.h"
#include "SettingsTestSupport.h"
#include "TranslateProviderInitParams.h"

namespace {

using settings_test::AllSecrets;
using settings_test::Capture;
using settings_test::TestContext;
using Stop = SettingsFailure::Stop;

class AsrSettingsTest : public settings_test::SettingsTest {
 protected:
  auto Build(const std::vector<std::string>& args, const std::string& ini = "") {
    const TarrowOptions options = Options(args, ini);
    return Capture([&] { return get_asr_init_params(options, _context); });
  }
  template <class Record>
  Record* As(AsrProviderInitParams* record) {
    auto* typed = dynamic_cast<Record*>(record);
    EXPECT_NE(typed, nullptr);
    return typed;
  }

  TestContext _context;
};

std::string GlobalLanguage() {
  const std::locale global;
  if (!std::has_facet<boost::locale::info>(global)) return "(not set)";
  const auto& info = std::use_facet<boost::locale::info>(global);
  return info.language() + (info.country().empty() ? "" : "_" + info.country());
}

TEST_F(AsrSettingsTest, EachEngineValueHasItsRecordAndDelay) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* engine;
    double delayMs;
    const char* recordKind;
  };
  const Case kCases[] = {
      {"no engine option", {}, "watson", 2500.0, "watson"},
      {"watson", {"--engine=watson"}, "watson", 2500.0, "watson"},
      {"speechmatics", {"--engine=speechmatics"}, "speechmatics", 3000.0, "speechmatics"},
      {"microsoft", {"--engine=microsoft"}, "microsoft", 3000.0, "microsoft"},
      {"amazon-transcribe", {"--engine=amazon-transcribe"}, "amazon-transcribe", 3500.0, "amazon"},
      {"rev", {"--engine=rev"}, "rev", 2500.0, "rev"},
      {"assemblyai", {"--engine=assemblyai"}, "assemblyai", 3000.0, "assemblyai"},
      {"google-translate", {"--engine=google-translate", "--translate_to=fr"}, "google-translate", 3000.0,
       "translate"},
      {"microsoft-translate", {"--engine=microsoft-translate", "--translate_to=fr"}, "microsoft-translate", 3000.0,
       "translate"},
      {"deepl-translate", {"--engine=deepl-translate", "--translate_to=fr"}, "deepl-translate", 3000.0, "translate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto built = Build(c.args);
    ASSERT_FALSE(built.failure.has_value()) << built.failure->logged << built.failure->printed;
    AsrProviderInitParams* r = built.record;
    EXPECT_EQ(r->sEngine, c.engine);
    EXPECT_DOUBLE_EQ(r->dNonFinalUseDelayMillis, c.delayMs);
    const std::string kind = c.recordKind;
    EXPECT_EQ(dynamic_cast<WatsonInitParams*>(r) != nullptr, kind == "watson");
    EXPECT_EQ(dynamic_cast<SpeechmaticsInitParams*>(r) != nullptr, kind == "speechmatics");
    EXPECT_EQ(dynamic_cast<MicrosoftInitParams*>(r) != nullptr, kind == "microsoft");
    EXPECT_EQ(dynamic_cast<AmazonInitParams*>(r) != nullptr, kind == "amazon");
    EXPECT_EQ(dynamic_cast<RevInitParams*>(r) != nullptr, kind == "rev");
    EXPECT_EQ(dynamic_cast<AssemblyAIInitParams*>(r) != nullptr, kind == "assemblyai");
    EXPECT_EQ(dynamic_cast<TranslateProviderInitParams*>(r) != nullptr, kind == "translate");
    // The event flags' defaults.
    EXPECT_FALSE(r->bAudioEvents);
    EXPECT_TRUE(r->bMusicEvents);
    EXPECT_TRUE(r->bApplauseEvents);
    EXPECT_TRUE(r->bLaughterEvents);
    EXPECT_FALSE(r->testMode);
  }
}

// Said on the terminal as well as in the log, with the value (bounded) and
// every name the settings take.
TEST_F(AsrSettingsTest, AnEngineValueThatNamesNoProviderStopsTheEngine) {
  const std::string kNames =
      "; the engines are watson, speechmatics, amazon-transcribe, rev, assemblyai, microsoft, google-translate, "
      "deepl-translate, microsoft-translate\n";
  struct Case {
    std::string engine;
    std::string shown;
  } const kCases[] = {
      {"Watson", "Watson"},
      {"fake", "fake"},
      {"", ""},
      {"amazon", "amazon"},
      {"bad\x1b[2Jname", "bad?[2Jname"},
      {std::string(200, 'w'), std::string(40, 'w') + "..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    const auto built = Build({"--engine", c.engine});
    ASSERT_TRUE(built.failure.has_value());
    EXPECT_EQ(built.failure->stop, Stop::kCleanup);
    EXPECT_EQ(built.failure->code, FAILURE);
    EXPECT_EQ(built.failure->logged, "Unknown engine name '" + c.shown + "'" + kNames);
    EXPECT_EQ(built.failure->printed, built.failure->logged);
  }
}

// The help's list and the settings builders agree: each engine it names is
// taken (it may still want settings of its own).
TEST_F(AsrSettingsTest, EveryEngineTheHelpListsIsOneTheSettingsTake) {
  for (const auto& entry : engineCatalogue()) {
    SCOPED_TRACE(entry.engine);
    TestContext context(AllSecrets());
    const TarrowOptions options = Options({std::string("--engine=") + entry.engine, "--translate_to=fr"});
    const auto built = Capture([&] { return get_asr_init_params(options, context); });
    if (built.failure) {
      EXPECT_EQ(built.failure->logged.find("Unknown engine name"), std::string::npos);
    }
    EXPECT_NE(engineHelpText().find("  " + std::string(entry.engine) + ": "), std::string::npos);
  }
}

TEST_F(AsrSettingsTest, TheEventFlagsAndTheProfanityFilterComeFromTheOptions) {
  struct Case {
    const char* engine;
    bool profanityFollowsOption;
  };
  const Case kCases[] = {{"watson", true},           {"speechmatics", true}, {"microsoft", true},
                         {"amazon-transcribe", true}, {"rev", true},          {"assemblyai", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.engine);
    TestContext context;
    const TarrowOptions options =
        Options({std::string("--engine=") + c.engine, "--audio_events=true", "--music_events=false"},
                "applause_events = off\nlaughter_events = 0\nprofanity_filter = false\n");
    const auto built = Capture([&] { return get_asr_init_params(options, context); });
    ASSERT_FALSE(built.failure.has_value());
    EXPECT_TRUE(built.record->bAudioEvents);
    EXPECT_FALSE(built.record->bMusicEvents);
    EXPECT_FALSE(built.record->bApplauseEvents);
    EXPECT_FALSE(built.record->bLaughterEvents);
    EXPECT_EQ(built.record->bProfanityFilter, !c.profanityFollowsOption);
  }
}

TEST_F(AsrSettingsTest, TheWatsonWeightCountsOnlyWithACustomModel) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool refused;
    const char* customModel;
    double weight;
  };
  const Case kCases[] = {
      {"-0.1", {"--custom_model=cm", "--customization_weight=-0.1"}, true, "", 0},
      {"0", {"--custom_model=cm", "--customization_weight=0"}, false, "cm", 0.0},
      {"1", {"--custom_model=cm", "--customization_weight=1"}, false, "cm", 1.0},
      {"1.5", {"--custom_model=cm", "--customization_weight=1.5"}, true, "", 0},
      {"not a number", {"--custom_model=cm", "--customization_weight=nan"}, true, "", 0},
      {"infinite", {"--custom_model=cm", "--customization_weight=inf"}, true, "", 0},
      {"the default", {"--custom_model=cm"}, false, "cm", 0.3},
      {"without a custom model the weight is not examined", {"--customization_weight=1.5"}, false, "", 0.3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestContext context;
    const TarrowOptions options = Options(c.args);
    const auto built = Capture([&] { return get_watson_init_params(options, context); });
    if (c.refused) {
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->stop, Stop::kCleanup);
      EXPECT_EQ(built.failure->code, FAILURE);
      EXPECT_EQ(built.failure->logged, "Illegal value of custom model weight parameter!\n");
      continue;
    }
    ASSERT_FALSE(built.failure.has_value());
    EXPECT_EQ(built.record->sCustomModel, c.customModel);
    EXPECT_DOUBLE_EQ(built.record->dCustomModelWeight, c.weight);
    if (*c.customModel) {
      EXPECT_NE(built.log.find("Using custom model 'cm' with weight '"), std::string::npos) << built.log;
    }
  }
}

TEST_F(AsrSettingsTest, WatsonTakesTheServicesModelNames) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* baseModel;  // null: refused
    const char* printed;
    const char* globalLanguage;
  };
  const Case kCases[] = {
      {"none: a model the service offers", {}, "en-US_Multimedia", "", "(not set)"},
      {"a next-generation model", {"--base_model=en-US_Multimedia"}, "en-US_Multimedia",
       "test - read and copied base model string en-US_Multimedia\n", "en_US"},
      {"a telephony model", {"--base_model=fr-CA_Telephony"}, "fr-CA_Telephony",
       "test - read and copied base model string fr-CA_Telephony\n", "fr_CA"},
      {"a large speech model", {"--base_model=en-GB"}, "en-GB", "test - read and copied base model string en-GB\n",
       "en_GB"},
      {"the medical model", {"--base_model=en-WW_Medical_Telephony"}, "en-WW_Medical_Telephony",
       "test - read and copied base model string en-WW_Medical_Telephony\n", "en_WW"},
      {"a broadband model", {"--base_model=en-GB_BroadbandModel"}, "en-GB_BroadbandModel",
       "test - read and copied base model string en-GB_BroadbandModel\n", "en_GB"},
      {"a Spanish narrowband model", {"--base_model=es-ES_NarrowbandModel"}, "es-ES_NarrowbandModel",
       "test - read and copied base model string es-ES_NarrowbandModel\n", "es_ES"},
      {"a language alone", {"--base_model=en"}, nullptr, "", nullptr},
      {"a model of another kind", {"--base_model=en-US_Studio"}, nullptr, "", nullptr},
      {"a name inside a longer text", {"--base_model=x en-US_BroadbandModel"}, nullptr, "", nullptr},
      {"lower-case country", {"--base_model=en-us_Multimedia"}, nullptr, "", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::locale::global(std::locale::classic());
    TestContext context;
    const TarrowOptions options = Options(c.args, "acoustic_model = am-7\n");
    const auto built = Capture([&] { return get_watson_init_params(options, context); });
    if (c.baseModel == nullptr) {
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->stop, Stop::kCleanup);
      EXPECT_EQ(built.failure->logged,
                "Unsupported language/model options provided - see the argument documentation\n");
      continue;
    }
    ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
    EXPECT_EQ(built.record->sBaseModel, c.baseModel);
    EXPECT_EQ(built.record->sAcousticModel, "am-7");
    EXPECT_EQ(built.out, c.printed);
    EXPECT_NE(built.log.find("Using acoustic model 'am-7'\n"), std::string::npos);
    EXPECT_EQ(GlobalLanguage(), c.globalLanguage);
    // The model's suffix does not spoil the language's UTF-8 rules.
    EXPECT_EQ(lowerInModelLocale("ÉCOLE Zoë"), "école zoë");
  }
}

TEST_F(AsrSettingsTest, SpeechmaticsSplitsTheBaseModelIntoLanguagePackAndOutputLocale) {
  struct Case {
    const char* baseModel;  // null: none
    const char* pack;
    const char* outputLocale;
  };
  const Case kCases[] = {{"en-GB", "en", "en-GB"}, {"fr-CA", "fr", "fr-CA"}, {"de", "de", ""},
                         {"en", "en", ""},         {"cmn", "cmn", ""},       {nullptr, "en", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.baseModel ? c.baseModel : "none");
    std::vector<std::string> args = {"--engine=speechmatics"};
    if (c.baseModel) args.push_back(std::string("--base_model=") + c.baseModel);
    TestContext context;
    const TarrowOptions options = Options(args);
    const auto built = Capture([&] { return get_speechmatics_init_params(options, context); });
    ASSERT_FALSE(built.failure.has_value());
    EXPECT_EQ(built.record->base_model, c.pack);
    EXPECT_EQ(built.record->output_locale, c.outputLocale);
  }
}

TEST_F(AsrSettingsTest, SpeechmaticsCopiesItsOptions) {
  TestContext context;
  const TarrowOptions options = Options(
      {"--engine=speechmatics", "--sm_ip=10.0.0.9:9000", "--domain_lang=finance", "--max_delay=2.5",
       "--max_delay_mode=fixed", "--sm_diarization=true", "--sm_diarization_version=speaker"},
      "speaker_change_sensitivity = 0.7\npunctuation_sensitivity = 0.2\nsm_enhanced = true\nsm_confidence_log = 1\n"
      "disfluency_filter = false\nprofanity_filter = false\n");
  const auto built = Capture([&] { return get_speechmatics_init_params(options, context); });
  ASSERT_FALSE(built.failure.has_value());
  const SpeechmaticsInitParams& r = *built.record;
  EXPECT_EQ(r.sm_ip, "10.0.0.9:9000");
  EXPECT_EQ(r.sm_type, "vm");
  EXPECT_EQ(r.domain_lang, "finance");
  EXPECT_DOUBLE_EQ(r.max_delay, 2.5);
  EXPECT_EQ(r.max_delay_mode, "fixed");
  EXPECT_TRUE(r.sm_diarization);
  EXPECT_EQ(r.sm_diarization_version, "speaker");
  EXPECT_DOUBLE_EQ(r.speaker_change_sensitivity, 0.7);
  EXPECT_DOUBLE_EQ(r.punctuation_sensitivity, 0.2);
  EXPECT_TRUE(r.sm_enhanced);
  EXPECT_TRUE(r.sm_confidence_log);
  EXPECT_FALSE(r.bDisfluencyFilter);
  EXPECT_FALSE(r.bProfanityFilter);
  EXPECT_FALSE(r.using_model);
  EXPECT_EQ(r.additional_vocab, "");
  EXPECT_EQ(TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN, "") << "no token for an appliance";
}

TEST_F(AsrSettingsTest, SpeechmaticsRefusesWhatItCannotStartWith) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Stop stop;
    const char* printed;
    const char* logged;
  };
  const char kNoToken[] =
      "Error: Secret for Sushi (Speechmatics) was not provided! Set tulo_speechmatics_saas_access_token in the "
      "INI file or the environment variable TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN.\n";
  const char kDelayRange[] = "Illegal value of the max_delay parameter: the service takes 0.7 to 4.0 seconds\n";
  const Case kCases[] = {
      {"saas without a token", {"--sm_type=saas"}, {}, Stop::kNow, kNoToken, kNoToken},
      {"no address", {"--sm_ip", ""}, AllSecrets(), Stop::kCleanup, "",
       "Can't start a Sushi (Speechmatics) job without the ip address of VM/container/loadbalancer!\n"},
      {"max_delay not a number", {"--max_delay=nan"}, AllSecrets(), Stop::kCleanup, "",
       "Illegal value of the max_delay parameter: it must be a finite number\n"},
      {"speaker_change_sensitivity infinite", {"--speaker_change_sensitivity=inf"}, AllSecrets(), Stop::kCleanup, "",
       "Illegal value of the speaker_change_sensitivity parameter: it must be a finite number\n"},
      {"punctuation_sensitivity infinite", {"--punctuation_sensitivity=-inf"}, AllSecrets(), Stop::kCleanup, "",
       "Illegal value of the punctuation_sensitivity parameter: it must be a finite number\n"},
      {"max_delay below the service's range", {"--max_delay=0.69"}, AllSecrets(), Stop::kCleanup, "", kDelayRange},
      {"max_delay above it", {"--max_delay=4.01"}, AllSecrets(), Stop::kCleanup, "", kDelayRange},
      {"max_delay 0", {"--max_delay=0"}, AllSecrets(), Stop::kCleanup, "", kDelayRange},
      {"the retired speaker_change diarization", {"--sm_diarization=true", "--sm_diarization_version=speaker_change"},
       AllSecrets(), Stop::kCleanup, "",
       "Unsupported sm_diarization_version 'speaker_change': the service offers \"speaker\" diarization only\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--engine=speechmatics");
    TestContext context(c.env);
    const TarrowOptions options = Options(args);
    const auto built = Capture([&] { return get_asr_init_params(options, context); });
    ASSERT_TRUE(built.failure.has_value());
    EXPECT_EQ(built.failure->stop, c.stop);
    EXPECT_EQ(built.failure->code, FAILURE);
    EXPECT_EQ(built.failure->printed, c.printed);
    EXPECT_EQ(built.failure->logged, c.logged);
  }

  TestContext withToken(AllSecrets());
  const TarrowOptions saas = Options({"--engine=speechmatics", "--sm_type=saas", "--sm_ip=eu2.rt.example/v2"});
  const auto hosted = Capture([&] { return get_asr_init_params(saas, withToken); });
  ASSERT_FALSE(hosted.failure.has_value());
  EXPECT_EQ(TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN, "sm-token");
  EXPECT_EQ(As<SpeechmaticsInitParams>(hosted.record)->sm_type, "saas");

  // The ends of the service's delay range, and a mode nobody uses.
  for (const char* delay : {"--max_delay=0.7", "--max_delay=4"}) {
    SCOPED_TRACE(delay);
    TestContext context(AllSecrets());
    const auto built = Capture([&] {
      return get_asr_init_params(Options({"--engine=speechmatics", delay, "--sm_diarization_version=speaker_change"}),
                                 context);
    });
    ASSERT_FALSE(built.failure.has_value());
  }
}

TEST_F(AsrSettingsTest, TheVocabularyFileIsTakenWholeOrStopsTheEngine) {
  struct Case {
    const char* name;
    const char* engine;
    const char* text;      // null: no such file
    const char* expected;  // the field, or null when refused
    const char* logged;    // a refusal's log line after the file name, or the LL line
  };
  const Case kCases[] = {
      {"an object", "speechmatics",
       R"({"additional_vocab": [{"content": "café", "sounds_like": ["kafay", "cafe"]}, {"content": "mim"}]})",
       R"([{"content":"café","sounds_like":["kafay","cafe"]},{"content":"mim"}])", ""},
      {"a bare list", "speechmatics", R"([{"content": "Quendal"}])", "[{\"content\":\"Quendal\"}]\n",
       "Reading additional vocab in LL format!\n"},
      {"an empty list", "speechmatics", R"({"additional_vocab": []})", "[]", ""},
      {"Microsoft: an object", "microsoft", R"({"additional_vocab": [{"content": "Quendal"}]})",
       "[{\"content\":\"Quendal\"}]\n", ""},
      {"Microsoft: a bare list", "microsoft", R"([{"content": "Quendal"}])", "[{\"content\":\"Quendal\"}]\n",
       "Reading additional vocab in LL format!\n"},
      {"bad JSON", "speechmatics", "{\"additional_vocab\": [", nullptr,
       "' is not valid JSON: Line 1, Column 23: Syntax error: value, object or array expected.\n"},
      {"Microsoft: bad JSON", "microsoft", "{\"additional_vocab\": [", nullptr,
       "' is not valid JSON: Line 1, Column 23: Syntax error: value, object or array expected.\n"},
      {"no such file", "speechmatics", nullptr, nullptr, "' cannot be read: No such file or directory\n"},
      {"a number", "speechmatics", "7", nullptr,
       "' must hold an object with \"additional_vocab\" or an array of entries\n"},
      {"no additional_vocab", "microsoft", R"({"vocab": []})", nullptr, "' has no \"additional_vocab\"\n"},
      {"entries not a list", "speechmatics", R"({"additional_vocab": {"content": "cat"}})", nullptr,
       "' has a bad value at additional_vocab: expected an array of {\"content\": ...} entries\n"},
      {"an entry without content", "speechmatics", R"({"additional_vocab": [{"content": "cat"}, {"sounds_like": []}]})",
       nullptr, "' has a bad value at additional_vocab[1].content: expected a non-empty string\n"},
      {"a sound that is a number", "speechmatics", R"([{"content": "cat", "sounds_like": ["kat", 5]}])", nullptr,
       "' has a bad value at the list[0].sounds_like[1]: expected a string\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.text ? File("vocab.json", c.text) : Path("missing.json");
    TestContext context;
    const TarrowOptions options = Options({std::string("--engine=") + c.engine, "--additional_vocab=" + path});
    const auto built = Capture([&] { return get_asr_init_params(options, context); });
    if (c.expected == nullptr) {
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->stop, Stop::kCleanup);
      EXPECT_EQ(built.failure->code, FAILURE);
      EXPECT_EQ(built.failure->logged, "Vocabulary file '" + path + c.logged);
      continue;
    }
    ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
    const std::string field = std::string(c.engine) == "microsoft"
                                  ? As<MicrosoftInitParams>(built.record)->additional_vocab
                                  : As<SpeechmaticsInitParams>(built.record)->additional_vocab;
    EXPECT_EQ(field, c.expected);
    EXPECT_EQ(built.log.find("Reading additional vocab in LL format!\n") != std::string::npos, *c.logged != '\0');
  }
}

TEST_F(AsrSettingsTest, SpeechmaticsUsesAModelWithAnyVocabularyOrSubstitution) {
  const std::string vocab = File("vocab.json", "[]");
  const std::string subst = File("subst.json", R"({"substitutions": []})");
  struct Case {
    std::vector<std::string> args;
    bool usingModel;
  };
  const Case kCases[] = {{{}, false},
                         {{"--custom_model=cm"}, true},
                         {{"--additional_vocab=" + vocab}, true},
                         {{"--substitution_map=" + subst}, true}};
  for (const auto& c : kCases) {
    std::vector<std::string> args = c.args;
    args.push_back("--engine=speechmatics");
    TestContext context;
    const TarrowOptions options = Options(args);
    const auto built = Capture([&] { return get_asr_init_params(options, context); });
    ASSERT_FALSE(built.failure.has_value());
    EXPECT_EQ(As<SpeechmaticsInitParams>(built.record)->using_model, c.usingModel) << ::testing::PrintToString(args);
  }
}

TEST_F(AsrSettingsTest, AmazonTakesItsRegionHostAndPortFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* region;
    const char* host;
    uint16_t port;
    const char* refusal;  // null: built
  };
  const char kPort[] = "Illegal value of TULO_AMAZON_TRANSCRIBE_PORT: it must be a port from 1 to 65535\n";
  const char kRegion[] = "Illegal value of TULO_AMAZON_TRANSCRIBE_REGION: it must be a region name such as eu-west-1\n";
  const char kHost[] =
      "Illegal value of TULO_AMAZON_TRANSCRIBE_HOST: it must be a host name (the port is "
      "TULO_AMAZON_TRANSCRIBE_PORT)\n";
  const uint16_t kDefault = AwsSigV4::kDefaultStreamingPort;
  const Case kCases[] = {
      {"none: the recogniser's defaults", {}, "", "", kDefault, nullptr},
      {"a region", {{"TULO_AMAZON_TRANSCRIBE_REGION", "eu-west-2"}}, "eu-west-2", "", kDefault, nullptr},
      {"a host and port of one's own",
       {{"TULO_AMAZON_TRANSCRIBE_HOST", "transcribe.internal.example"}, {"TULO_AMAZON_TRANSCRIBE_PORT", "9443"}}, "",
       "transcribe.internal.example", 9443, nullptr},
      {"port 1", {{"TULO_AMAZON_TRANSCRIBE_PORT", "1"}}, "", "", 1, nullptr},
      {"port 65535", {{"TULO_AMAZON_TRANSCRIBE_PORT", "65535"}}, "", "", 65535, nullptr},
      {"port 0", {{"TULO_AMAZON_TRANSCRIBE_PORT", "0"}}, "", "", 0, kPort},
      {"port 65536", {{"TULO_AMAZON_TRANSCRIBE_PORT", "65536"}}, "", "", 0, kPort},
      {"a port with text", {{"TULO_AMAZON_TRANSCRIBE_PORT", "443x"}}, "", "", 0, kPort},
      {"a negative port", {{"TULO_AMAZON_TRANSCRIBE_PORT", "-443"}}, "", "", 0, kPort},
      {"an empty port", {{"TULO_AMAZON_TRANSCRIBE_PORT", ""}}, "", "", 0, kPort},
      {"a region with a slash", {{"TULO_AMAZON_TRANSCRIBE_REGION", "eu-west-2/x"}}, "", "", 0, kRegion},
      {"a region in capitals", {{"TULO_AMAZON_TRANSCRIBE_REGION", "EU-WEST-2"}}, "", "", 0, kRegion},
      {"a host with a path", {{"TULO_AMAZON_TRANSCRIBE_HOST", "h.example/p"}}, "", "", 0, kHost},
      {"a host with its port", {{"TULO_AMAZON_TRANSCRIBE_HOST", "h.example:9443"}}, "", "", 0, kHost},
  };
  const TarrowOptions options = Options({"--engine=amazon-transcribe"});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = AllSecrets();
    env.insert(c.env.begin(), c.env.end());
    TestContext context(env);
    const auto built = Capture([&] { return get_amazon_transcribe_init_params(options, context); });
    if (c.refusal != nullptr) {
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->code, FAILURE);
      EXPECT_EQ(built.failure->logged, c.refusal);
      continue;
    }
    ASSERT_FALSE(built.failure.has_value()) << built.failure->logged;
    EXPECT_EQ(built.record->region, c.region);
    EXPECT_EQ(built.record->endpointHost, c.host);
    EXPECT_EQ(built.record->port, c.port);
  }
}

TEST_F(AsrSettingsTest, TheOtherRecognisersTakeLanguageVocabularyAndSpeakers) {
  TestContext context;
  const TarrowOptions options =
      Options({"--custom_model=vocab-1", "--base_model=en-AU", "--sm_diarization=true", "--logdir=/var/log/t",
               "--logprefix=job3", "--profanity_filter=false"});
  const auto amazon = Capture([&] { return get_amazon_transcribe_init_params(options, context); });
  ASSERT_FALSE(amazon.failure.has_value());
  EXPECT_EQ(amazon.record->vocabulary, "vocab-1");
  EXPECT_EQ(amazon.record->languagecode, "en-AU");
  EXPECT_EQ(amazon.record->region, "") << "the recogniser's own default";
  EXPECT_NE(amazon.log.find("Using custom model 'vocab-1'\n"), std::string::npos);
  EXPECT_NE(amazon.log.find("Using base model 'en-AU'\n"), std::string::npos);
  EXPECT_EQ(amazon.out, "Set global locale to base_model value: en-AU\n");

  const auto rev = Capture([&] { return get_rev_init_params(options, context); });
  ASSERT_FALSE(rev.failure.has_value());
  EXPECT_EQ(rev.record->vocabulary, "vocab-1");
  EXPECT_EQ(rev.record->languagecode, "en-AU");
  EXPECT_TRUE(rev.record->diarization);
  EXPECT_FALSE(rev.record->bProfanityFilter);

  const auto microsoft = Capture([&] { return get_microsoft_init_params(options, context); });
  ASSERT_FALSE(microsoft.failure.has_value());
  EXPECT_EQ(microsoft.record->languagecode, "en-AU");
  EXPECT_TRUE(microsoft.record->using_model);
  EXPECT_EQ(microsoft.record->logdir, "/var/log/t");
  EXPECT_EQ(microsoft.record->logprefix, "job3");
  EXPECT_EQ(microsoft.record->wordsUntilStable, 4);
  EXPECT_EQ(microsoft.record->additional_vocab, "");

  const auto assembly = Capture([&] { return get_assembly_ai_init_params(options, context); });
  ASSERT_FALSE(assembly.failure.has_value());
  EXPECT_TRUE(assembly.record->bProfanityFilter) << "not read from the option";
  EXPECT_EQ(assembly.out, "Set global locale to base_model value: en-AU\n");

  TestContext defaults;
  const TarrowOptions none = Options({});
  EXPECT_EQ(Capture([&] { return get_amazon_transcribe_init_params(none, defaults); }).record->languagecode, "en-US");
  EXPECT_EQ(Capture([&] { return get_rev_init_params(none, defaults); }).record->languagecode, "en-US");
  EXPECT_EQ(Capture([&] { return get_rev_init_params(none, defaults); }).record->vocabulary, "");
  EXPECT_FALSE(Capture([&] { return get_rev_init_params(none, defaults); }).record->diarization);
  const auto plainMicrosoft = Capture([&] { return get_microsoft_init_params(none, defaults); });
  EXPECT_EQ(plainMicrosoft.record->languagecode, "en-US");
  EXPECT_FALSE(plainMicrosoft.record->using_model);
  EXPECT_EQ(plainMicrosoft.record->speechHost, "westeurope.stt.speech.example.test");
  EXPECT_EQ(Capture([&] { return get_assembly_ai_init_params(none, defaults); }).out, "");
}

TEST_F(AsrSettingsTest, ServiceHostsComeFromTheEnvironment) {
  TestContext hosted;
  const TarrowOptions none = Options({});
  const auto watson = Capture([&] { return get_watson_init_params(none, hosted); });
  ASSERT_FALSE(watson.failure.has_value());
  EXPECT_EQ(watson.record->sWatsonUriBase, "stt.example.test/instances/i-1");
  EXPECT_EQ(watson.record->sTokenServiceHost, "iam.example.test");
  EXPECT_EQ(Capture([&] { return get_rev_init_params(none, hosted); }).record->sStreamingHost, "rev.example.test");
  EXPECT_EQ(Capture([&] { return get_assembly_ai_init_params(none, hosted); }).record->sRealtimeHost,
            "aai.example.test:8443");
  EXPECT_EQ(Capture([&] { return get_microsoft_init_params(none, hosted); }).record->speechHost,
            "westeurope.stt.speech.example.test");

  // Without one the start-up ends with status 1 naming the variable;
  // nothing is made up, and an empty value is no host.
  struct Case {
    const char* variable;
    const char* codeWord;
    std::function<void(TestContext&)> build;
  };
  const Case kCases[] = {
      {"TULO_WATSON_URI_BASE", "Waffle (IBM Watson Speech to Text)",
       [&](TestContext& c) { (void)get_watson_init_params(none, c); }},
      {"TULO_WATSON_TOKEN_HOST", "Waffle (IBM Watson Speech to Text)",
       [&](TestContext& c) { (void)get_watson_init_params(none, c); }},
      {"TULO_REV_STREAMING_HOST", "REVWS (Rev.ai)",
       [&](TestContext& c) { (void)get_rev_init_params(none, c); }},
      {"TULO_ASSEMBLYAI_REALTIME_HOST", "Apple (AssemblyAI)",
       [&](TestContext& c) { (void)get_assembly_ai_init_params(none, c); }},
      {"TULO_MICROSOFT_SPEECH_HOST", "Mango (Microsoft speech)",
       [&](TestContext& c) { (void)get_microsoft_init_params(none, c); }},
  };
  for (const auto& c : kCases) {
    for (const bool bEmpty : {false, true}) {
      SCOPED_TRACE(std::string(c.variable) + (bEmpty ? " empty" : " absent"));
      auto env = AllSecrets();
      if (bEmpty) {
        env[c.variable] = "";
      } else {
        env.erase(c.variable);
      }
      TestContext bare(env);
      const auto outcome = Capture([&] {
        c.build(bare);
        return static_cast<WatsonInitParams*>(nullptr);
      });
      ASSERT_TRUE(outcome.failure.has_value());
      EXPECT_EQ(outcome.failure->code, FAILURE);
      const std::string line = std::string("Error: ") + c.codeWord +
                               " needs its service host! Set the environment variable " + c.variable;
      EXPECT_EQ(outcome.failure->printed.rfind(line, 0), 0u) << outcome.failure->printed;
      EXPECT_EQ(outcome.failure->logged, outcome.failure->printed);
    }
  }
}

// Every request names the streaming model; the base model's language picks
// it, or refuses what no model takes by default, and a model asked for must
// take the language.
TEST_F(AsrSettingsTest, AssemblyAIsModelFollowsTheLanguage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* model;  // null: refused with `refusal`
    bool bLanguageDetection;
    const char* refusal;
  };
  const Case kCases[] = {
      {"no base model", {}, "universal-streaming-english", false, nullptr},
      {"English", {"--base_model=en-GB"}, "universal-streaming-english", false, nullptr},
      {"Spanish", {"--base_model=es"}, "universal-streaming-multilingual", true, nullptr},
      {"Brazilian Portuguese", {"--base_model=pt_BR"}, "universal-streaming-multilingual", true, nullptr},
      {"German, asked for", {"--base_model=de-DE", "--assemblyai_speech_model=u3-rt-pro"}, "u3-rt-pro", false,
       nullptr},
      {"Japanese, whisper asked for", {"--base_model=ja-JP", "--assemblyai_speech_model=whisper-rt"}, "whisper-rt",
       false, nullptr},
      {"Japanese by default",
       {"--base_model=ja-JP"},
       nullptr,
       false,
       "Error: Apple (AssemblyAI) has no streaming model for base_model 'ja-JP' by default: its multilingual model "
       "takes en, es, fr, de, it, pt. Set assemblyai_speech_model to a model that takes it (whisper-rt takes 99 "
       "languages).\n"},
      {"Spanish to the English model",
       {"--base_model=es-MX", "--assemblyai_speech_model=universal-streaming-english"},
       nullptr,
       false,
       "Error: the Apple (AssemblyAI) streaming model universal-streaming-english does not take base_model 'es-MX': "
       "it takes en.\n"},
      {"a model the service does not have",
       {"--assemblyai_speech_model=best"},
       nullptr,
       false,
       "Error: unknown assemblyai_speech_model 'best': the Apple (AssemblyAI) streaming models are "
       "universal-streaming-english, universal-streaming-multilingual, u3-rt-pro, whisper-rt, universal-3-5-pro, "
       "universal-3-6-pro.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--engine=assemblyai"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TestContext context;
    const TarrowOptions options = Options(args);
    const auto built = Capture([&] { return get_assembly_ai_init_params(options, context); });
    if (c.model == nullptr) {
      ASSERT_TRUE(built.failure.has_value());
      EXPECT_EQ(built.failure->printed, c.refusal);
      EXPECT_EQ(built.failure->logged, c.refusal);
      EXPECT_EQ(built.failure->code, FAILURE);
      continue;
    }
    ASSERT_FALSE(built.failure.has_value()) << built.failure->printed;
    EXPECT_EQ(built.record->sSpeechModel, c.model);
    EXPECT_EQ(built.record->bLanguageDetection, c.bLanguageDetection);
  }
}

// Addresses as users paste them from the vendors' consoles and documents:
// the scheme and the vendor's own path come off; any other form stops the
// start-up with status 1 naming the form wanted, and a scheme is never
// taken for a host.
TEST_F(AsrSettingsTest, ServiceAddressesAsUsersPasteThem) {
  const TarrowOptions none = Options({});
  auto watsonBase = [&](TestContext& c) { return get_watson_init_params(none, c)->sWatsonUriBase; };
  auto watsonToken = [&](TestContext& c) { return get_watson_init_params(none, c)->sTokenServiceHost; };
  auto rev = [&](TestContext& c) { return get_rev_init_params(none, c)->sStreamingHost; };
  auto assembly = [&](TestContext& c) { return get_assembly_ai_init_params(none, c)->sRealtimeHost; };
  auto microsoft = [&](TestContext& c) { return get_microsoft_init_params(none, c)->speechHost; };
  struct Case {
    const char* variable;
    const char* value;
    std::function<std::string(TestContext&)> built;
    const char* expected;  // null: refused
  };
  const Case kCases[] = {
      {"TULO_WATSON_URI_BASE", "https://api.eu-de.speech-to-text.watson.cloud.ibm.com/instances/5a1f-9c2e",
       watsonBase, "api.eu-de.speech-to-text.watson.cloud.ibm.com/instances/5a1f-9c2e"},
      {"TULO_WATSON_URI_BASE", "wss://api.eu-de.speech-to-text.watson.cloud.ibm.com/instances/5a1f/v1/recognize",
       watsonBase, "api.eu-de.speech-to-text.watson.cloud.ibm.com/instances/5a1f"},
      {"TULO_WATSON_URI_BASE", "api.eu-de.speech-to-text.watson.cloud.ibm.com/instances/5a1f/", watsonBase,
       "api.eu-de.speech-to-text.watson.cloud.ibm.com/instances/5a1f"},
      {"TULO_WATSON_URI_BASE", "https://api.eu-de.speech-to-text.watson.cloud.ibm.com", watsonBase, nullptr},
      {"TULO_WATSON_URI_BASE", "http://api.eu-de.speech-to-text.watson.cloud.ibm.com/instances/5a1f", watsonBase,
       nullptr},
      {"TULO_WATSON_TOKEN_HOST", "https://iam.cloud.ibm.com", watsonToken, "iam.cloud.ibm.com"},
      {"TULO_WATSON_TOKEN_HOST", "https://iam.cloud.ibm.com/identity/token", watsonToken, "iam.cloud.ibm.com"},
      {"TULO_REV_STREAMING_HOST", "wss://api.rev.ai/speechtotext/v1/stream", rev, "api.rev.ai"},
      {"TULO_REV_STREAMING_HOST", "wss://api.rev.ai/", rev, "api.rev.ai"},
      {"TULO_REV_STREAMING_HOST", "wss://api.rev.ai/elsewhere", rev, nullptr},
      {"TULO_ASSEMBLYAI_REALTIME_HOST", "wss://streaming.assemblyai.com/v3/ws", assembly, "streaming.assemblyai.com"},
      {"TULO_ASSEMBLYAI_REALTIME_HOST", "ws://streaming.assemblyai.com", assembly, nullptr},
      {"TULO_MICROSOFT_SPEECH_HOST",
       "wss://westeurope.stt.speech.microsoft.com/speech/recognition/conversation/cognitiveservices/v1", microsoft,
       "westeurope.stt.speech.microsoft.com"},
      {"TULO_MICROSOFT_SPEECH_HOST", "https://westeurope.stt.speech.microsoft.com:443", microsoft,
       "westeurope.stt.speech.microsoft.com:443"},
      {"TULO_MICROSOFT_SPEECH_HOST", "https://", microsoft, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    auto env = AllSecrets();
    env[c.variable] = c.value;
    TestContext context(env);
    std::string built;
    const auto outcome = Capture([&] {
      built = c.built(context);
      return static_cast<WatsonInitParams*>(nullptr);
    });
    if (c.expected != nullptr) {
      ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->printed;
      EXPECT_EQ(built, c.expected);
      continue;
    }
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->code, FAILURE);
    const std::string line = std::string("Error: ") + c.variable + " must be the ";
    EXPECT_EQ(outcome.failure->printed.rfind(line, 0), 0u) << outcome.failure->printed;
    EXPECT_NE(outcome.failure->printed.find("with or without https:// or wss://"), std::string::npos);
  }
}

TEST_F(AsrSettingsTest, TheBaseModelSetsTheLocales) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* globalLanguage;
  };
  const Case kCases[] = {
      {"Rev, no base model: the global locale is left alone", {"--engine=rev"}, "(not set)"},
      {"Rev, German", {"--engine=rev", "--base_model=de-DE"}, "de_DE"},
      {"Amazon, Canadian French", {"--engine=amazon-transcribe", "--base_model=fr-CA"}, "fr_CA"},
      {"Microsoft, Spanish", {"--engine=microsoft", "--base_model=es-MX"}, "es_MX"},
      {"Speechmatics, British English", {"--engine=speechmatics", "--base_model=en-GB"}, "en_GB"},
      {"AssemblyAI, Turkish",
       {"--engine=assemblyai", "--base_model=tr-TR", "--assemblyai_speech_model=whisper-rt"},
       "tr_TR"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::locale::global(std::locale::classic());
    modelDataLocale = std::locale();
    TestContext context;
    const TarrowOptions options = Options(c.args);
    const auto built = Capture([&] { return get_asr_init_params(options, context); });
    ASSERT_FALSE(built.failure.has_value());
    EXPECT_EQ(GlobalLanguage(), c.globalLanguage);
    EXPECT_TRUE(modelDataLocaleCanLower());
    EXPECT_EQ(lowerInModelLocale("ÉCOLE"), "école");
  }
  // The model locale follows the language: Turkish lowers the dotted capital I to a plain i.
  TestContext context;
  const TarrowOptions turkish = Options({"--engine=rev", "--base_model=tr-TR"});
  ASSERT_FALSE(Capture([&] { return get_asr_init_params(turkish, context); }).failure.has_value());
  EXPECT_EQ(lowerInModelLocale("İ"), "i");
}

TEST_F(AsrSettingsTest, EachRecogniserResolvesItsOwnSecrets) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* missing;  // null: all there
    const char* variable = "";  // the variable the refusal names
  };
  const Case kCases[] = {
      {"watson", {}, {}, "Waffle (IBM Watson Speech to Text)", "TULO_WATSON_SECRET_KEY"},
      {"another provider's secret does not count", {}, {{"TULO_REV_ACCESS_TOKEN", "x"}},
       "Waffle (IBM Watson Speech to Text)", "TULO_WATSON_SECRET_KEY"},
      {"rev", {"--engine=rev"}, {}, "TULO_REV_ACCESS_TOKEN", "TULO_REV_ACCESS_TOKEN"},
      {"amazon: the key id first", {"--engine=amazon-transcribe"}, {}, "TULO_AMAZON_ACCESS_KEY_ID",
       "TULO_AMAZON_ACCESS_KEY_ID"},
      {"amazon: then the secret key", {"--engine=amazon-transcribe"}, {{"TULO_AMAZON_ACCESS_KEY_ID", "x"}},
       "Avocado (Amazon Transcribe)", "TULO_AMAZON_SECRET_ACCESS_KEY"},
      {"microsoft", {"--engine=microsoft"}, {}, "Mango (Microsoft speech)",
       "TULO_MICROSOFT_SUBSCRIPTION_KEY"},
      {"assemblyai", {"--engine=assemblyai"}, {}, "Apple (AssemblyAI)", "TULO_ASSEMBLYAI_ACCESS_TOKEN"},
      {"translation needs none", {"--engine=deepl-translate", "--translate_to=fr"}, {}, nullptr},
      {"an appliance needs none", {"--engine=speechmatics"}, {}, nullptr},
      {"the option instead of the environment", {"--tulo_watson_secret_key=opt"}, {}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    for (const auto& host : settings_test::AllHosts()) env.insert(host);
    TestContext context(env);
    const TarrowOptions options = Options(c.args);
    const auto built = Capture([&] { return get_asr_init_params(options, context); });
    if (c.missing == nullptr) {
      EXPECT_FALSE(built.failure.has_value());
      continue;
    }
    ASSERT_TRUE(built.failure.has_value());
    // The code word, then the setting to fix: the INI option and the variable.
    std::string option = c.variable;
    for (char& ch : option) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string line = std::string("Error: Secret for ") + c.missing + " was not provided! Set " + option +
                             " in the INI file or the environment variable " + c.variable + ".\n";
    EXPECT_EQ(built.failure->stop, Stop::kNow);
    EXPECT_EQ(built.failure->code, FAILURE);
    EXPECT_EQ(built.failure->printed, line);
    EXPECT_EQ(built.failure->logged, line);
  }

  ClearSecrets();
  TestContext context;
  const TarrowOptions amazon = Options({"--engine=amazon-transcribe", "--tulo_amazon_access_key_id=from-option"});
  ASSERT_FALSE(Capture([&] { return get_asr_init_params(amazon, context); }).failure.has_value());
  EXPECT_EQ(TULO_AMAZON_ACCESS_KEY_ID, "from-option");
  EXPECT_EQ(TULO_AMAZON_SECRET_ACCESS_KEY, "aws-secret");
  EXPECT_EQ(TULO_WATSON_SECRET_KEY, "") << "only the chosen provider's";
}

}  // namespace

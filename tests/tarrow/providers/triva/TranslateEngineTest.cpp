#include "TranslateEngine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ManualAsrClock.h"
#include "MsTranslateProvider.h"
#include "SubstitutionTree.h"
#include "TestDirs.h"

namespace {

const std::string kPython = "/usr/bin/python3";
const std::string kStub = voro_test::SourcePath("tests/tarrow/providers/triva/stub_translate.py");
const std::string kApertium = voro_test::SourcePath("tarrow/providers/triva/offline/apertium_translate.py");
// How long a test waits for a child to answer before it gives up; never a
// measure of anything.
constexpr int kChildAnswerLimitMillis = 60000;

ScriptChildSettings childAt(const std::string& interpreter, const std::string& script) {
  ScriptChildSettings settings;
  settings.defaultInterpreter = interpreter;
  settings.defaultScript = script;
  return settings;
}

std::string joined(const std::vector<std::vector<std::string>>& lists) {
  std::string all;
  for (const auto& list : lists) {
    for (const auto& word : list) all += word;
  }
  return all;
}

std::string repeated(const std::string& text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

// Words and errors of one provider.
class TranslatorRig : public ::testing::Test {
 protected:
  void attach(TranslateProvider& provider, const std::string& from, const std::string& to) {
    provider.setLanguages(from, to);
    provider.setNoTranslateTrees(trees.caseSensitiveRoot(), trees.caseInsensitiveRoot());
    provider.set_send_words_handler([this](WordList& words) {
      std::vector<std::string> texts;
      for (const auto& w : words.getWords()) texts.push_back(w->getWord());
      lists.push_back(texts);
    });
    provider.set_error_handler([this](asr_error_code& code, size_t) {
      ++errors;
      codes.push_back(code);
    });
  }

  boost::asio::io_context ioc;
  asr_test::ManualAsrClock clock;
  SubstitutionTrees trees;
  std::vector<std::vector<std::string>> lists;
  int errors = 0;
  std::vector<asr_error_code> codes;
};

class TranslateEngineTest : public TranslatorRig {
 protected:
  TranslateEngine& start(const std::string& mode, const ScriptChildSettings& settings,
                         const std::string& key = "google-translate") {
    record.engine = key;
    record.from = mode;
    record.to = "es";
    record.tone = "formal";
    engine = std::make_unique<TranslateEngine>(&record, ioc, settings);
    attach(*engine, mode, "es");
    return *engine;
  }
  TranslateEngine& start(const std::string& mode) { return start(mode, childAt(kPython, kStub)); }

  // Runs read ticks, each once the child's end has something to read (or
  // has ended), until `done` holds.
  template <class Done>
  void tickUntil(Done done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildAnswerLimitMillis);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the child never answered";
      if (engine->child().running()) {
        pollfd p{engine->child().fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, kChildAnswerLimitMillis), 0) << "the child never answered";
      }
      clock.advanceMillis(TranslateEngine::kTickMillis);
    }
  }

  // Waits for at least `bytes` to be readable, so one tick reads them all.
  void awaitBytes(size_t bytes) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildAnswerLimitMillis);
    for (;;) {
      int available = 0;
      ASSERT_EQ(::ioctl(engine->child().fd(), FIONREAD, &available), 0);
      if (static_cast<size_t>(available) >= bytes) return;
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the child never answered";
      std::this_thread::yield();
    }
  }

  TranslateProviderInitParams record;
  std::unique_ptr<TranslateEngine> engine;
};

TEST_F(TranslateEngineTest, EchoChildAnswersAUnit) {
  TranslateEngine& e = start("echo");
  EXPECT_EQ(e.payloadFor("Hello."), "Hello.\n");
  e.sendRecoveredCaptions("Hello.");
  tickUntil([&] { return !lists.empty(); });
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"ECHO", "Hello."}}));
  EXPECT_EQ(errors, 0);
}

TEST_F(TranslateEngineTest, ProtectedPhraseReachesTheChildMarked) {
  trees.addPhrase("Dove", "[Do Not Translate]", true);
  TranslateEngine& e = start("echo");
  e.sendRecoveredCaptions("call Dove now.");
  tickUntil([&] { return !lists.empty(); });
  // The echo carries the markup back; the provider takes it out.
  EXPECT_EQ(e.lastTranslation(), "ECHO call Dove now.");
}

TEST_F(TranslateEngineTest, TwoAnswersBetweenTicksAreOneBlock) {
  TranslateEngine& e = start("twice");
  e.sendRecoveredCaptions("Hello.");
  awaitBytes(10);
  clock.advanceMillis(TranslateEngine::kTickMillis);
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"Uno.", "Dos."}}));
}

TEST_F(TranslateEngineTest, CharacterSplitBetweenReadsIsKeptWhole) {
  TranslateEngine& e = start("split");
  e.sendRecoveredCaptions("One.");
  awaitBytes(3);
  clock.advanceMillis(TranslateEngine::kTickMillis);
  e.sendRecoveredCaptions("Two.");
  tickUntil([&] { return lists.size() == 2; });
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"ni"}, {"\xC3\xB1o"}}));
}

TEST_F(TranslateEngineTest, ChildThatExitsIsReportedOnceAndWritesDoNotRaiseSigpipe) {
  TranslateEngine& e = start("exit1");
  e.sendRecoveredCaptions("Hello.");
  tickUntil([&] { return errors > 0; });
  e.sendRecoveredCaptions("Again.");
  clock.advanceMillis(TranslateEngine::kTickMillis);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(lists.empty());
}

// A child that ends before it wrote anything never worked: a settings
// fault (the engine ends with 1). One that answered and then ended is a
// recogniser failure a restart may mend (100).
TEST_F(TranslateEngineTest, AChildThatEndsIsASettingsFaultOnlyWhenItNeverAnswered) {
  struct Case {
    const char* name;
    const char* mode;
    bool sendUnit;
    asr_error_code code;
    bool answered;
  } const kCases[] = {
      {"ends at its first unit, silent", "exit1", true, ERROR_SETTINGS, false},
      {"dies in its first answer", "diemid", true, ERROR_GENERAL, true},
      {"answers unasked, then ends", "early", false, ERROR_GENERAL, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    lists.clear();
    codes.clear();
    errors = 0;
    TranslateEngine& e = start(c.mode);
    EXPECT_EQ(e.startFault(), "");
    if (c.sendUnit) e.sendRecoveredCaptions("Hello.");
    tickUntil([&] { return errors > 0; });
    EXPECT_EQ(codes, std::vector<asr_error_code>{c.code});
    EXPECT_EQ(!lists.empty(), c.answered);
  }
}

TEST_F(TranslateEngineTest, SilentChildGivesNoWordsForItsUnit) {
  TranslateEngine& e = start("silent");
  e.sendRecoveredCaptions("Hello.");
  e.sendRecoveredCaptions("ping.");
  tickUntil([&] { return !lists.empty(); });
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"pong"}}));
  EXPECT_EQ(errors, 0);
}

TEST_F(TranslateEngineTest, ChildThatDiesMidUnitKeepsWhatItWrote) {
  TranslateEngine& e = start("diemid");
  e.sendRecoveredCaptions("Hello.");
  tickUntil([&] { return errors > 0; });
  EXPECT_EQ(joined(lists), "mediocamin");
  EXPECT_EQ(errors, 1);
}

TEST_F(TranslateEngineTest, AnswerLargerThanTheSocketBufferArrivesWhole) {
  TranslateEngine& e = start("big");
  e.sendRecoveredCaptions("Hello.");
  const std::string expected = repeated("palabra", 9000);
  tickUntil([&] { return joined(lists).size() >= expected.size(); });
  EXPECT_EQ(joined(lists), expected);
}

TEST_F(TranslateEngineTest, ExecFailureNeverReachesTheCaptions) {
  TranslateEngine& e = start("echo", childAt("/nonexistent/venv/bin/python", kStub));
  EXPECT_FALSE(e.child().running());
  EXPECT_EQ(e.startFault(),
            "google-translate: no translation child: the interpreter '/nonexistent/venv/bin/python' (the default) "
            "cannot be run: No such file or directory");
  clock.advanceMillis(TranslateEngine::kFirstTickMillis);
  e.sendRecoveredCaptions("Hello.");
  EXPECT_EQ(codes, std::vector<asr_error_code>{ERROR_SETTINGS});
  EXPECT_TRUE(lists.empty());
}

TEST_F(TranslateEngineTest, MissingScriptNeverReachesTheCaptions) {
  TranslateEngine& e = start("echo", childAt(kPython, "/nonexistent/script.py"));
  EXPECT_FALSE(e.child().running());
  EXPECT_NE(e.startFault().find("the script '/nonexistent/script.py' (the default) cannot be read: No such file"),
            std::string::npos)
      << e.startFault();
  e.sendRecoveredCaptions("Hello.");
  tickUntil([&] { return errors > 0; });
  EXPECT_EQ(codes, std::vector<asr_error_code>{ERROR_SETTINGS});
  EXPECT_TRUE(lists.empty());
}

TEST_F(TranslateEngineTest, DeeplChildGetsItsCommandLine) {
  record.bContext = false;
  start("args", childAt(kPython, kStub), "deepl-translate").sendRecoveredCaptions("Hello.");
  tickUntil([&] { return !lists.empty(); });
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], std::vector<std::string>{kStub + "|args|es|false|formal|"});
}

TEST(TranslateChildCommand, DefaultsFromTheInstallFolderAndVariablesReplaceThem) {
  ::unsetenv("DEEPL_TRANSLATE_PYTHON_INTERPRETER");
  ::unsetenv("DEEPL_TRANSLATE_PYTHON_SCRIPT");
  TranslateProviderInitParams record;
  record.engine = "deepl-translate";
  record.from = "en";
  record.to = "fr";
  record.bContext = false;
  record.tone = "formal";
  ScriptChildSettings settings = translateChildSettings("deepl-translate");
  settings.installFolder = "/opt/voro";
  EXPECT_EQ(translateChildCommand(record, settings),
            (std::vector<std::string>{"/opt/voro/providers/triva/deepl/venv/bin/python",
                                      "/opt/voro/providers/triva/deepl/deepl_translate.py", "en", "fr", "false",
                                      "formal", ""}));

  ::setenv("DEEPL_TRANSLATE_PYTHON_INTERPRETER", "/usr/bin/python3", 1);
  ::setenv("DEEPL_TRANSLATE_PYTHON_SCRIPT", "", 1);
  record.engine = "google-translate";
  record.glossaryID = "g1";
  EXPECT_EQ(translateChildCommand(record, settings), (std::vector<std::string>{"/usr/bin/python3", "", "en", "fr", "g1"}));
  // A relative value of a variable is the operator's, from the working
  // folder; a relative default stays under the install folder.
  settings.workingFolder = "/srv/job7";
  ::setenv("DEEPL_TRANSLATE_PYTHON_SCRIPT", "tarrow/providers/triva/offline/apertium_translate.py", 1);
  ::unsetenv("DEEPL_TRANSLATE_PYTHON_INTERPRETER");
  EXPECT_EQ(translateChildCommand(record, settings),
            (std::vector<std::string>{"/opt/voro/providers/triva/deepl/venv/bin/python",
                                      "/srv/job7/tarrow/providers/triva/offline/apertium_translate.py", "en", "fr",
                                      "g1"}));
  ::setenv("DEEPL_TRANSLATE_PYTHON_INTERPRETER", "./venv/bin/python", 1);
  EXPECT_EQ(settings.interpreter(), "/srv/job7/venv/bin/python");
  EXPECT_NE(settings.startFault().find("the interpreter '/srv/job7/venv/bin/python' (set by "
                                       "DEEPL_TRANSLATE_PYTHON_INTERPRETER) cannot be run"),
            std::string::npos)
      << settings.startFault();
  settings.workingFolder.clear();
  EXPECT_EQ(settings.interpreter(), engineWorkingFolder() + "/venv/bin/python");
  ::unsetenv("DEEPL_TRANSLATE_PYTHON_INTERPRETER");
  ::unsetenv("DEEPL_TRANSLATE_PYTHON_SCRIPT");

  const ScriptChildSettings google = translateChildSettings("google-translate");
  EXPECT_EQ(google.defaultInterpreter, "./providers/triva/google/googletranslatescript/venv/bin/python");
  EXPECT_EQ(google.defaultScript, "./providers/triva/google/google_translate_v3.py");
  const ScriptChildSettings microsoft = translateChildSettings("microsoft-translate");
  EXPECT_EQ(microsoft.interpreterVariable, "MICROSOFT_TRANSLATE_PYTHON_INTERPRETER");
  EXPECT_EQ(microsoft.defaultScript, "./providers/triva/microsoft/microsofttranslatescript/microsoft_translate.py");
}

// The offline child: captions translated to Spanish by apertium, with a
// protected name kept as written.
TEST_F(TranslateEngineTest, ApertiumChildTranslatesCaptionsToSpanish) {
  trees.addPhrase("Dove", "[Do Not Translate]", true);
  record.engine = "google-translate";
  record.from = "en";
  record.to = "es";
  engine = std::make_unique<TranslateEngine>(&record, ioc, childAt(kPython, kApertium));
  attach(*engine, "en", "es");
  engine->sendRecoveredCaptions("Hello, my friend. Call Dove now.");
  tickUntil([&] { return !lists.empty(); });
  EXPECT_EQ(lists[0], (std::vector<std::string>{"Hola,", "mi", "amigo.", "Llamada", "Dove", "ahora."}));
  EXPECT_EQ(errors, 0);
}

struct UnitCase {
  const char* name;
  const char* mode;
  const char* caption;
  int limitMillis;
  std::string interpreter;
  std::vector<std::vector<std::string>> lists;
};

class PerUnitTable : public TranslatorRig, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(PerUnitTable, OneChildPerUnit) {
  const UnitCase& c = GetParam();
  MsTranslateProvider provider(ioc, childAt(c.interpreter, kStub), c.limitMillis);
  attach(provider, c.mode, "es");
  // An interpreter that cannot run is refused at start-up.
  EXPECT_EQ(provider.startFault().empty(), c.interpreter == kPython) << provider.startFault();
  provider.sendRecoveredCaptions(c.caption);
  EXPECT_EQ(lists, c.lists);
  EXPECT_EQ(errors, 0);
}

const int kLimit = MsTranslateProvider::kDefaultUnitLimitMillis;

INSTANTIATE_TEST_SUITE_P(
    Children, PerUnitTable,
    ::testing::Values(UnitCase{"echo", "echo", "Hello.", kLimit, kPython, {{"ECHO", "Hello."}}},
                      UnitCase{"text_starting_with_dash", "echo", "-Hello.", kLimit, kPython, {{"ECHO", "-Hello."}}},
                      UnitCase{"exit_status_1_loses_the_unit", "exit1", "Hello.", kLimit, kPython, {}},
                      UnitCase{"prints_nothing", "silent", "Hello.", kLimit, kPython, {}},
                      UnitCase{"dies_mid_unit", "diemid", "Hello.", kLimit, kPython, {}},
                      UnitCase{"hangs_past_the_limit", "hang", "Hello.", 0, kPython, {}},
                      UnitCase{"exec_fails", "echo", "Hello.", kLimit, "/nonexistent/python", {}}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return std::string(info.param.name); });

TEST_F(TranslatorRig, PerUnitAnswerLargerThanAPipeArrivesWhole) {
  MsTranslateProvider provider(ioc, childAt(kPython, kStub));
  attach(provider, "big", "es");
  provider.sendRecoveredCaptions("Hello.");
  EXPECT_EQ(joined(lists), repeated("palabra", 9000));
}

TEST_F(TranslatorRig, PerUnitCommandLineIsScriptTextFromTo) {
  MsTranslateProvider provider(ioc, childAt("/usr/bin/python3", "/x/ms.py"));
  provider.setLanguages("en", "de");
  EXPECT_EQ(provider.commandFor("-rm x"), (std::vector<std::string>{"/usr/bin/python3", "/x/ms.py", "-rm x", "en", "de"}));
  EXPECT_NE(provider.startFault().find("the script '/x/ms.py' (the default) cannot be read"), std::string::npos)
      << provider.startFault();
}

// The offline per-unit child reads its arguments by position.
TEST_F(TranslatorRig, ApertiumPerUnitChildTranslatesByPosition) {
  MsTranslateProvider provider(
      ioc, childAt(kPython, voro_test::SourcePath("tarrow/providers/triva/offline/apertium_translate_unit.py")));
  attach(provider, "en", "es");
  EXPECT_EQ(provider.startFault(), "");
  provider.sendRecoveredCaptions("Hello, my friend.");
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"Hola,", "mi", "amigo."}}));
}

}  // namespace

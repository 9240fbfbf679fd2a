// The settings builders' test rig: option sets parsed as the engine parses
// them (command line and INI file), a context whose stop throws the failure
// back to the test, and a reset of every process-wide value the builders
// write.
#pragma once

#include <gtest/gtest.h>

#include <locale>
#include <map>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include "ModelDataLocale.h"
#include "SettingsContext.h"
#include "TarrowGlobals.h"
#include "TarrowOptions.h"
#include "TarrowTestSupport.h"
#include "TestSupport.h"
#include "WordInfo.h"

namespace settings_test {

// The service host each recogniser needs, as the environment would hold it.
inline std::map<std::string, std::string> AllHosts() {
  return {{"TULO_WATSON_URI_BASE", "stt.example.test/instances/i-1"},
          {"TULO_WATSON_TOKEN_HOST", "iam.example.test"},
          {"TULO_REV_STREAMING_HOST", "rev.example.test"},
          {"TULO_ASSEMBLYAI_REALTIME_HOST", "aai.example.test:8443"},
          {"TULO_MICROSOFT_SPEECH_HOST", "westeurope.stt.speech.example.test"}};
}

// Every recogniser secret, as the environment would hold them, with the
// service hosts.
inline std::map<std::string, std::string> AllSecrets() {
  std::map<std::string, std::string> env = {
      {"TULO_AMAZON_ACCESS_KEY_ID", "aws-id"},       {"TULO_AMAZON_SECRET_ACCESS_KEY", "aws-secret"},
      {"TULO_MICROSOFT_SUBSCRIPTION_KEY", "ms-key"}, {"TULO_WATSON_SECRET_KEY", "watson-key"},
      {"TULO_REV_ACCESS_TOKEN", "rev-token"},        {"TULO_ASSEMBLYAI_ACCESS_TOKEN", "aai-token"},
      {"TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN", "sm-token"}};
  for (auto& host : AllHosts()) env.insert(host);
  return env;
}

inline EnvironmentLookup Environment(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A context whose stop throws the failure.
class TestContext : public SettingsContext {
 public:
  explicit TestContext(std::map<std::string, std::string> env = AllSecrets(),
                       send_generated_audio_handler_type speechOutput = {})
      : SettingsContext([](const SettingsFailure& failure) { throw failure; }, Environment(std::move(env)),
                        std::move(speechOutput)) {}
};

// What one builder call did.
template <class Record>
struct Outcome {
  Record* record = nullptr;  // null when the build stopped
  std::optional<SettingsFailure> failure;
  std::string out;  // standard output
  std::string log;  // main log
};

template <class Build>
auto Capture(Build build) {
  using Record = std::remove_pointer_t<decltype(build())>;
  Outcome<Record> outcome;
  tarrow_test::ScopedRecordingLog log;
  ::testing::internal::CaptureStdout();
  try {
    outcome.record = build();
  } catch (const SettingsFailure& failure) {
    outcome.failure = failure;
  } catch (...) {
    (void)::testing::internal::GetCapturedStdout();
    throw;
  }
  outcome.out = ::testing::internal::GetCapturedStdout();
  for (const auto& text : log.take()) outcome.log += text;
  return outcome;
}

// Resets every process-wide value the builders write, before and after each test.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { Reset(); }
  ~SettingsTest() override { Reset(); }

  static void ClearSecrets() {
    for (std::string* secret : {&TULO_AMAZON_ACCESS_KEY_ID, &TULO_AMAZON_SECRET_ACCESS_KEY, &TULO_AMAZON_SESSION_TOKEN,
                                &TULO_WATSON_SECRET_KEY,
                                &TULO_MICROSOFT_SUBSCRIPTION_KEY, &TULO_REV_ACCESS_TOKEN, &TULO_ASSEMBLYAI_ACCESS_TOKEN,
                                &TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN}) {
      secret->clear();
    }
  }

  // The options of a command line, with the INI file `ini` when not empty.
  TarrowOptions Options(std::vector<std::string> args, const std::string& ini = "") {
    if (!ini.empty()) args.push_back("--conffile=" + File("settings.ini", ini));
    args.insert(args.begin(), "tarrow");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const OptionsOutcome parsed = parseTarrowOptions(static_cast<int>(argv.size()), argv.data());
    // Thrown, not expected: a failure report inside Capture would be captured.
    if (parsed.action != OptionsOutcome::Action::kRun) throw std::invalid_argument("options: " + parsed.errorText);
    return parsed.options;
  }

  // Writes a file in the test's folder; its path.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = _dir.file(name);
    EXPECT_TRUE(voro_test::WriteFile(path, text));
    return path;
  }
  std::string Path(const std::string& name) const { return _dir.file(name); }

 private:
  static void Reset() {
    std::locale::global(std::locale::classic());
    modelDataLocale = std::locale();
    WordInfo::speakerChangeSymbol = ">>";
    WordInfo::REJECTION_WORDS = WordInfo::ENGLISH_REJECTION_WORDS;
    WordInfo::PART_REJECTION_WORDS = WordInfo::ENGLISH_PART_REJECTION_WORDS;
    ClearSecrets();
  }

  voro_test::TempDir _dir;
};

}  // namespace settings_test

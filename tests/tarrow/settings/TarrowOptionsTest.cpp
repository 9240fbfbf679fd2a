#include "TarrowOptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Action = OptionsOutcome::Action;

OptionsOutcome Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tarrow");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parseTarrowOptions(static_cast<int>(argv.size()), argv.data());
}

class TarrowOptionsTest : public ::testing::Test {
 protected:
  // Writes an INI file and returns the option naming it.
  std::string Ini(const std::string& text, mode_t mode = 0600) {
    const std::string path = _dir.file("tarrow.ini");
    EXPECT_TRUE(voro_test::WriteFile(path, text));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return "--conffile=" + path;
  }
  std::string IniPath() const { return _dir.file("tarrow.ini"); }

  voro_test::TempDir _dir;
};

TEST_F(TarrowOptionsTest, DefaultsAreTheEnginesOwn) {
  const OptionsOutcome out = Parse({});
  ASSERT_EQ(out.action, Action::kRun);
  const TarrowOptions& o = out.options;
  EXPECT_EQ(o.statussocket, "/run/drover_status_socket");
  EXPECT_EQ(o.logdir, "./live_asr_logs");
  EXPECT_EQ(o.logprefix, "tulo");
  EXPECT_EQ(o.archiveprefix, "tulo");
  EXPECT_EQ(o.num_rows, 3u);
  EXPECT_EQ(o.base_row, 15u);
  EXPECT_EQ(o.col_width, 32u);
  EXPECT_EQ(o.timeout, 600);
  EXPECT_DOUBLE_EQ(o.customization_weight, 0.3);
  EXPECT_DOUBLE_EQ(o.max_delay, 3.5);
  EXPECT_TRUE(o.profanity_filter);
  EXPECT_TRUE(o.music_events);
  EXPECT_FALSE(o.audio_events);
  EXPECT_EQ(o.display_style, "rollup");
  EXPECT_EQ(o.sm_type, "vm");
  EXPECT_EQ(o.diarization_style, "CHEVRON_NEWLINE");
  EXPECT_EQ(o.num_channels_audio, 1u);
  EXPECT_FALSE(o.engine.has_value());
  EXPECT_FALSE(o.voroco.has_value());
  EXPECT_FALSE(o.tulo_watson_secret_key.has_value());
  EXPECT_FALSE(o.debug);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_FALSE(out.loadedFrom.has_value());
}

TEST_F(TarrowOptionsTest, CommandLineBeatsTheIniFileWhichBeatsTheDefaults) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ini;
    std::function<void(const TarrowOptions&)> check;
  };
  const Case kCases[] = {
      {"command line only", {"--logprefix=cli"}, "", [](const TarrowOptions& o) { EXPECT_EQ(o.logprefix, "cli"); }},
      {"INI only replaces the default", {}, "logprefix = ini\nnum_rows=4\n",
       [](const TarrowOptions& o) {
         EXPECT_EQ(o.logprefix, "ini");
         EXPECT_EQ(o.num_rows, 4u);
       }},
      {"both: the command line wins", {"--logprefix", "cli", "-C", "cli-co"}, "logprefix=ini\nvoroco=ini-co\nlogdir=d\n",
       [](const TarrowOptions& o) {
         EXPECT_EQ(o.logprefix, "cli");
         EXPECT_EQ(o.voroco, "cli-co");
         EXPECT_EQ(o.logdir, "d");
       }},
      {"a list from the command line replaces the INI list whole",
       {"--speaker_label", ">> A: ", ">> B: "},
       "speaker_label=>> X: \nspeaker_color=1\nspeaker_color=4\n",
       [](const TarrowOptions& o) {
         EXPECT_EQ(o.speaker_label, (std::vector<std::string>{">> A: ", ">> B: "}));
         EXPECT_EQ(o.speaker_color, (std::vector<unsigned>{1, 4}));
       }},
      {"switches and boolean forms in the INI file", {},
       "debug=true\nspeaker_color_mode=1\nall_caps=yes\nprofanity_filter=off\nuse_newfor=on\ncontext=0\n",
       [](const TarrowOptions& o) {
         EXPECT_TRUE(o.debug);
         EXPECT_TRUE(o.speaker_color_mode);
         EXPECT_TRUE(o.all_caps);
         EXPECT_FALSE(o.profanity_filter);
         EXPECT_TRUE(o.use_newfor);
         EXPECT_FALSE(o.context);
       }},
      {"short letters and abbreviations", {"-U", "user", "-A", "code", "--logpre=abbr", "-d"}, "",
       [](const TarrowOptions& o) {
         EXPECT_EQ(o.vorouser, "user");
         EXPECT_EQ(o.voroaccesscode, "code");
         EXPECT_EQ(o.logprefix, "abbr");
         EXPECT_TRUE(o.debug);
       }},
      {"a secret from the INI file", {}, "tulo_rev_access_token=from-ini\n",
       [](const TarrowOptions& o) { EXPECT_EQ(o.tulo_rev_access_token, "from-ini"); }},
      {"statusfile accepts anything", {"-s", "/no/such/place"}, "",
       [](const TarrowOptions& o) { EXPECT_EQ(o.statusfile, "/no/such/place"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(Ini(c.ini));
    const OptionsOutcome out = Parse(args);
    ASSERT_EQ(out.action, Action::kRun) << out.errorText;
    EXPECT_EQ(out.loadedFrom, IniPath());
    c.check(out.options);
  }
}

TEST_F(TarrowOptionsTest, ErrorsNameTheProblemButNeverAValue) {
  const std::string missing = _dir.file("missing.ini");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ini;  // nullptr: no INI file
    std::string expected;
  };
  const Case kCases[] = {
      {"unknown option with a value", {"--tulo_watson_secrt_key=LEAKED-1"}, nullptr,
       "Error parsing arguments: unrecognised option '--tulo_watson_secrt_key'\n"},
      {"a bare word", {"LEAKED-2"}, nullptr,
       "Error parsing arguments: too many positional options have been specified on the command line\n"},
      {"bad number", {"--num_rows=abc"}, nullptr,
       "Error parsing arguments: the argument ('abc') for option '--num_rows' is invalid\n"},
      {"switch with a value", {"--debug=LEAKED-3"}, nullptr,
       "Error parsing arguments: option '--debug' does not take any arguments\n"},
      {"missing INI file", {"--conffile=" + missing}, nullptr,
       "The file '" + missing + "' could not be opened for reading: No such file or directory\n"},
      {"INI file is a folder", {"--conffile=" + std::string("/tmp")}, nullptr,
       "The file '/tmp' could not be opened for reading: Is a directory\n"},
      {"unknown INI key", {}, "logprefix=x\nfoo=LEAKED-4\n", "unrecognised option 'foo'"},
      {"INI key under a section", {}, "[tarrow]\nnum_rows=4\n", "unrecognised option 'tarrow.num_rows'"},
      {"bad INI value", {}, "num_rows=abc\n", "the argument ('abc') for option 'num_rows' is invalid"},
      {"malformed INI line holding a secret", {}, "tulo_watson_secret_key LEAKED-5\n",
       "the options configuration file contains an invalid line starting with 'tulo_watson_secret_key'"},
      {"a secret given twice", {}, "voropass=LEAKED-6\nvoropass=LEAKED-7\n",
       "option 'voropass' cannot be specified more than once"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (c.ini != nullptr) args.push_back(Ini(c.ini));
    const OptionsOutcome out = Parse(args);
    ASSERT_EQ(out.action, Action::kError);
    if (c.ini != nullptr) {
      EXPECT_EQ(out.errorText, "Error loading settings from '" + IniPath() + "': " + c.expected + "\n");
    } else {
      EXPECT_EQ(out.errorText, c.expected);
    }
    EXPECT_EQ(out.errorText.find("LEAKED"), std::string::npos);
  }
}

TEST_F(TarrowOptionsTest, HelpAndVersionAnswerDespiteABadIniFile) {
  const std::string bad = Ini("no_such_key=1\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Action action;
  };
  const Case kCases[] = {
      {"help", {"--help"}, Action::kHelp},
      {"h with other options", {"-h", "--num_rows=4", bad}, Action::kHelp},
      {"help with a missing INI file", {"--help", "--conffile=/no/such.ini"}, Action::kHelp},
      {"version", {"--version"}, Action::kVersion},
      {"v with a bad INI file", {"-v", bad}, Action::kVersion},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const OptionsOutcome out = Parse(c.args);
    EXPECT_EQ(out.action, c.action) << out.errorText;
    EXPECT_FALSE(out.loadedFrom.has_value());
  }
}

TEST_F(TarrowOptionsTest, HelpDescribesEveryGroupWithItsDefaults) {
  const std::string help = Parse({"--help"}).helpText;
  EXPECT_EQ(help, tarrowOptionsDescription());
  size_t at = 0;
  for (const char* group : {"Allowed Options:", "CLI Options:", "Caption Style Options:", "Voro Options:",
                            "Logging Options:", "ASR Options:", "Speechmatics Options:", "Translation Options:",
                            "Secret Key Options:", "Multiple Audio Channel Options:"}) {
    SCOPED_TRACE(group);
    const size_t found = help.find(group, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  for (const char* text : {"--statussocket arg (=/run/drover_status_socket)", "--customization_weight arg (=0.3)",
                           "--max_delay arg (=3.5)", "--logdir arg (=./live_asr_logs)", "-P [ --voropass ] arg",
                           "the caption service"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.find("Drovia"), std::string::npos);
}

TEST_F(TarrowOptionsTest, SecretsWhereOthersCanReadThemAreWarnedAbout) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ini;
    mode_t mode;
    std::vector<std::string> warnings;
  };
  const std::string iniWarning = "WARNING: the INI file '" + IniPath() +
                                 "' holds secrets and every local user can read it; make it private (chmod 600)\n";
  const Case kCases[] = {
      {"key on the command line",
       {"--tulo_watson_secret_key=LEAKED-1"},
       "",
       0600,
       {"WARNING: --tulo_watson_secret_key was given on the command line, where other local users can read it; give "
        "it in the INI file or the environment variable TULO_WATSON_SECRET_KEY instead\n"}},
      {"password and image key on the command line",
       {"-P", "LEAKED-2", "--tulo_amazon_rekognition_secret_access_key=LEAKED-3"},
       "",
       0600,
       {"WARNING: --voropass was given on the command line, where other local users can read it; give it in the INI "
        "file instead\n",
        "WARNING: --tulo_amazon_rekognition_secret_access_key was given on the command line, where other local users "
        "can read it; give it in the INI file or the environment variable TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY "
        "instead\n"}},
      {"private INI file with a secret", {}, "voropass=LEAKED-4\n", 0600, {}},
      {"INI file readable by everyone with a secret", {}, "tulo_rev_access_token=LEAKED-5\n", 0644, {iniWarning}},
      {"INI file readable by everyone without a secret", {}, "logprefix=x\n", 0644, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(Ini(c.ini, c.mode));
    const OptionsOutcome out = Parse(args);
    ASSERT_EQ(out.action, Action::kRun) << out.errorText;
    EXPECT_EQ(out.warnings, c.warnings);
    for (const auto& w : out.warnings) EXPECT_EQ(w.find("LEAKED"), std::string::npos);
  }
}

}  // namespace

// The tarrow binary stopped by settings it refuses: the exit status and the
// words it ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarrowTestSupport.h"
#include "TestSupport.h"

namespace {

using tarrow_test::CountOf;
using tarrow_test::TarrowRun;

TEST(SettingsProgram, ARefusedSettingEndsTheEngineWithStatusOne) {
  voro_test::TempDir dir;
  ASSERT_TRUE(voro_test::WriteFile(dir.file("tarrow.ini"),
                                   "voroco = company\nvorouser = captioner\nvoropass = pass-word\n"
                                   "voroaccesscode = code7\nstatussocket = " + dir.file("none.sock") + "\n"));
  ASSERT_TRUE(voro_test::WriteFile(dir.file("bad.json"), "{\"additional_vocab\": ["));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string words;  // on standard output (the log is the terminal)
  };
  const Case kCases[] = {
      {"an unknown engine", {"--engine=Watson"}, " - Unknown engine name 'Watson'; the engines are watson, "},
      {"seven channels", {"--num_channels_audio=7"}, " - Invalid number of audio channels for listening\n"},
      {"a bad teletext page", {"--use_newfor=true", "--teletext_page=88x"},
       "Failed to convert string teletext_page = 88x to an unsigned short.\nInvalid hexadecimal string.\n"},
      {"a vocabulary file that is no JSON", {"--engine=speechmatics", "--additional_vocab=" + dir.file("bad.json")},
       " - Vocabulary file '" + dir.file("bad.json") + "' is not valid JSON: "},
      {"a Watson weight out of range", {"--custom_model=cm", "--customization_weight=1.5"},
       " - Illegal value of custom model weight parameter!\n"},
      {"a Spanish programme for AssemblyAI's English model",
       {"--engine=assemblyai", "--base_model=es", "--assemblyai_speech_model=universal-streaming-english"},
       " - Error: the Apple (AssemblyAI) streaming model universal-streaming-english does not take base_model 'es': "
       "it takes en.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--conffile=" + dir.file("tarrow.ini"));
    args.push_back("--debug");
    TarrowRun run(dir.path(), args,
                  tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "HIDDEN-KEY"},
                                                {"TULO_ASSEMBLYAI_ACCESS_TOKEN", "HIDDEN-TOKEN"},
                                                {"TULO_ASSEMBLYAI_REALTIME_HOST", "aai.example.test"}}));
    EXPECT_EQ(run.waitExit(), 1);
    EXPECT_EQ(CountOf(run.out(), c.words), 1) << run.out();
    EXPECT_NE(run.out().find(" - Goodbye!\n"), std::string::npos) << run.out();
    EXPECT_EQ(run.out().find("HIDDEN"), std::string::npos);
  }
}

}  // namespace

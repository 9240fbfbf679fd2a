// The tarrow binary as a process: exit status, output, log files and what
// the supervisor receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "SupervisorStandIn.h"
#include "TarrowTestSupport.h"
#include "TestSupport.h"

namespace {

using tarrow_test::CountOf;
using tarrow_test::SupervisorStandIn;
using tarrow_test::TarrowRun;

// Compared exactly with the program's output, so the text has to change together with the engine's
// version.
const char kBanner[] = "Captioning engine version 9.7.1\n";

// Gives each test a temporary work folder that holds its INI files, keys, socket and logs, along
// with helpers to write the settings and read the log back. The engine is started in that folder,
// so its relative paths end up there.
class TarrowProgramTest : public ::testing::Test {
 protected:
  std::string dir() const { return _dir.path(); }
  std::string socketPath() const { return _dir.file("drover.sock"); }

  // An INI file in the work folder; its path.
  std::string WriteIni(const std::string& name, const std::string& text, mode_t mode = 0600) {
    // The mode is set after writing, because the mode of a newly made file depends on the umask.
    // The checks are EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a
    // value.
    const std::string path = _dir.file(name);
    EXPECT_TRUE(voro_test::WriteFile(path, text));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Credentials and the status socket, as an operator would keep them.
  std::string CredentialsIni(mode_t mode = 0600, const std::string& extra = "") {
    // extra comes last, so a case can add settings of its own, such as a server or a log folder.
    return WriteIni("tarrow.ini",
                    "voroco = company\nvorouser = captioner\nvoropass = pass-word\nvoroaccesscode = code7\n"
                    "statussocket = " + socketPath() + "\n" + extra,
                    mode);
  }

  // The text of the one daily log whose name starts with `prefix` + "_log_".
  std::string ReadLog(const std::string& logDir = "live_asr_logs", const std::string& prefix = "tulo") const {
    // Stays empty when the folder is missing or no file matches, so a caller can also use an empty
    // result to show that no log was written.
    std::string text;
    int files = 0;
    const std::filesystem::path folder = std::filesystem::path(dir()) / logDir;
    if (!std::filesystem::exists(folder)) return "";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // rfind with position 0 looks only at the start of the name, which makes it a prefix test.
      if (entry.path().filename().string().rfind(prefix + "_log_", 0) != 0) continue;
      ++files;
      text = voro_test::ReadFile(entry.path().string());
    }
    EXPECT_LE(files, 1);
    return text;
  }

  // Looks only at the default folder name, so it stays false when a run logs to a folder set by
  // logdir.
  bool LogFolderExists() const { return std::filesystem::exists(_dir.file("live_asr_logs")); }

  // A case's arguments with the credentials' INI file, its log folder
  // cleared so that each case reads only its own run's log.
  std::vector<std::string> CaseArgs(std::vector<std::string> args) {
    // Removing a folder that does not exist is not an error, so the first case needs no check.
    std::filesystem::remove_all(_dir.file("live_asr_logs"));
    args.push_back("--conffile=" + CredentialsIni());
    return args;
  }

  // A start-up refused with status 1: `shown` once on standard output,
  // `logged` once in the log beside the run's code, no secret anywhere.
  void ExpectRefused(TarrowRun& run, const std::string& shown, const std::string& logged) {
    // The exit is awaited first, so that the output and the log are complete before they are read.
    EXPECT_EQ(run.waitExit(), 1);
    EXPECT_EQ(CountOf(run.out(), shown), 1) << run.out();
    const std::string log = ReadLog();
    EXPECT_EQ(CountOf(log, logged), 1) << log;
    EXPECT_NE(log.find(" - Updated code to 1\n"), std::string::npos);
    // The cases put HIDDEN into the secrets they pass, so finding that word anywhere means a
    // secret was shown.
    for (const auto& text : {run.out(), run.err(), log}) EXPECT_EQ(text.find("HIDDEN"), std::string::npos);
  }

  // A new fixture object is made for each test, so no test sees another one's folder.
  voro_test::TempDir _dir;
};

TEST_F(TarrowProgramTest, HelpAndVersionAnswerAndLeaveNoLog) {
  const std::string bad = WriteIni("bad.ini", "no_such_option = 1\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool help;
  };
  // The bad INI files hold an unknown key or do not exist, which ends an ordinary start with
  // status 1. Here they must make no difference: the status is 0 and nothing goes to standard
  // error.
  const Case kCases[] = {
      {"help", {"--help"}, true},
      {"h with a bad INI file and credentials", {"-h", "-c", bad, "-C", "co"}, true},
      {"version", {"--version"}, false},
      {"v with a bad INI file", {"-v", "--conffile", bad}, false},
      {"version with a missing INI file", {"--version", "--conffile=" + dir() + "/none.ini"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TarrowRun run(dir(), c.args);
    EXPECT_EQ(run.waitExit(), 0);
    EXPECT_EQ(run.err(), "");
    if (c.help) {
      // The help must begin with exactly this text; the later parts are only searched for, so they
      // can be reworded around the strings listed here.
      EXPECT_EQ(run.out().rfind(std::string(kBanner) + "Allowed Options:\n\nCLI Options:\n", 0), 0u) << run.out();
      EXPECT_NE(run.out().find("Multiple Audio Channel Options:"), std::string::npos);
      // Each engine with what it needs, before the exit statuses.
      for (const char* line :
           {"\nEngines (--engine)", "\n  watson: ", "\n  speechmatics: ", "\n  amazon-transcribe: ", "\n  rev: ",
            "\n  assemblyai: ", "\n  microsoft: ", "\n  google-translate: ", "\n  deepl-translate: ",
            "\n  microsoft-translate: ", "\n      tulo_watson_secret_key (INI file) or $TULO_WATSON_SECRET_KEY\n",
            "\n      $TULO_WATSON_URI_BASE\n", "\n      $TULO_WATSON_TOKEN_HOST\n", "\n      $TULO_REV_STREAMING_HOST\n",
            "\n      $TULO_ASSEMBLYAI_REALTIME_HOST\n", "\n      $TULO_MICROSOFT_SPEECH_HOST\n",
            "e.g. eu2.rt.speechmatics.com/v2", "\n      $GOOGLE_TRANSLATE_PYTHON_SCRIPT\n",
            "--vorouser is the captioner account",
            "either option without its key pair or host ends the start-up with status 1:\n",
            "\n      $TULO_AMAZON_REKOGNITION_HOST, $TULO_AMAZON_REKOGNITION_REGION\n"}) {
        EXPECT_NE(run.out().find(line), std::string::npos) << line;
      }
      // Comparing the two positions fixes the order of the sections.
      EXPECT_LT(run.out().find("\nEngines (--engine)"), run.out().find("\nExit statuses:"));
      EXPECT_NE(run.out().find("Exit statuses:\n  0    --help"), std::string::npos) << run.out();
      // Nothing after the help: help2man makes the manual page of it.
      for (const char* logLine : {"Updated code to", "cleaning up and exiting"}) {
        EXPECT_EQ(run.out().find(logLine), std::string::npos) << logLine;
      }
    } else {
      EXPECT_EQ(run.out(), kBanner);
    }
    // An answer to help or version must not leave a log folder behind in the directory it was
    // asked from.
    EXPECT_FALSE(LogFolderExists());
  }
}

TEST_F(TarrowProgramTest, OptionErrorsEndWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ini;  // nullptr: none
    std::string err;  // after the INI path's part, when there is one
  };
  // The third row gives a value to a misspelt option. The error may repeat the option's name but
  // not the value, as that could be a real secret.
  const Case kCases[] = {
      {"unknown INI key", {}, "voroco = co\nvoro_user = u\n", "unrecognised option 'voro_user'\n"},
      {"bad INI value", {}, "num_rows = three\n", "the argument ('three') for option 'num_rows' is invalid\n"},
      {"unknown option holding a secret", {"--tulo_rev_acess_token=HIDDEN-VALUE"}, nullptr,
       "Error parsing arguments: unrecognised option '--tulo_rev_acess_token'\n"
       "Usage: tarrow [options] (tarrow --help lists them)\n"},
      {"missing INI file", {"--conffile=" + dir() + "/none.ini"}, nullptr,
       "The file '" + dir() + "/none.ini' could not be opened for reading: No such file or directory\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    std::string expectedErr = c.err;
    if (c.ini != nullptr) {
      // The path is known only once the file is written, so the expected error is completed here
      // with it.
      const std::string path = WriteIni("case.ini", c.ini);
      args.push_back("--conffile=" + path);
      expectedErr = "Error loading settings from '" + path + "': " + c.err;
    }
    TarrowRun run(dir(), args);
    EXPECT_EQ(run.waitExit(), 1);
    EXPECT_EQ(run.err(), expectedErr);
    // The error itself goes to standard error. Standard output gets the banner and the two closing
    // lines, which would be in the log if one had been started.
    EXPECT_EQ(run.out(), std::string(kBanner) + "Updated code to 1\ncleaning up and exiting\n");
    EXPECT_EQ(run.out().find("HIDDEN"), std::string::npos);
    EXPECT_FALSE(LogFolderExists());
  }
}

TEST_F(TarrowProgramTest, MissingCredentialsEndWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The last two rows leave out one credential each and must get the same message as the row with
  // none at all.
  const Case kCases[] = {
      {"none at all", {}},
      {"no access code", {"-C", "co", "-U", "u", "-P", "p"}},
      {"no password", {"-C", "co", "-U", "u", "-A", "code"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log is removed between cases, because the counts below would otherwise include the lines
    // of the case before.
    std::filesystem::remove_all(_dir.file("live_asr_logs"));
    TarrowRun run(dir(), c.args);
    EXPECT_EQ(run.waitExit(), 1);
    const std::string log = ReadLog();
    // The first line, after its 17-character time stamp.
    EXPECT_EQ(log.find(" - Captioning engine version 9.7.1\n"), 17u) << log;
    EXPECT_EQ(CountOf(log, " - Insufficient arguments - must specify Voro company, username, password, and "
                           "accesscode.\n"),
              1)
        << log;
    EXPECT_NE(log.find(" - Updated code to 1\n"), std::string::npos);
    EXPECT_NE(log.find(" - Goodbye!\n"), std::string::npos);
    // The engine object exists before the log: the client library's lines
    // of its making go to standard output, between the two.
    const std::string tail = "Created new directory ./live_asr_logs for logging\n"
                             "logs directed to ./live_asr_logs folder\ncleaning up and exiting\nlog joined\n";
    EXPECT_EQ(run.out().rfind(kBanner, 0), 0u) << run.out();
    // This has to stop the test on short output, as the unsigned subtraction on the next line
    // would wrap round and substr would throw.
    ASSERT_GE(run.out().size(), tail.size());
    EXPECT_EQ(run.out().substr(run.out().size() - tail.size()), tail) << run.out();
  }
}

// A --server that names no host and port ends the start-up, saying so on
// the terminal and in the log, before any connection is tried.
TEST_F(TarrowProgramTest, AServerThatNamesNoPortEndsWithStatusOne) {
  // In turn: a port above 65535, an empty port, an empty host and a port that is not a number.
  for (const char* server : {"127.0.0.1:99999", "127.0.0.1:", ":9738", "cs.example:tls"}) {
    SCOPED_TRACE(server);
    std::filesystem::remove_all(_dir.file("live_asr_logs"));
    TarrowRun run(dir(), {"--conffile=" + CredentialsIni(), std::string("--server=") + server});
    EXPECT_EQ(run.waitExit(), 1);
    EXPECT_EQ(CountOf(run.err(), std::string("tarrow: --server \"") + server +
                                     "\" names no connection server: give HOST or HOST:PORT (port 1-65535)\n"),
              1)
        << run.err();
    const std::string log = ReadLog();
    EXPECT_EQ(CountOf(log, std::string(" - Bad --server \"") + server + "\": give HOST or HOST:PORT (port 1-65535).\n"), 1)
        << log;
    // The missing line shows that the refusal came before any connection was begun.
    EXPECT_EQ(log.find("Beginning Voro Connection"), std::string::npos) << log;
  }
}

TEST_F(TarrowProgramTest, AMissingSecretNamesItsCodeWordAndEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;
  };
  // The two Amazon rows show the order of the checks: with nothing set the key id is reported, and
  // once that is set the secret key is. The row with the Rev token shows that another provider's
  // secret does not satisfy Watson.
  const Case kCases[] = {
      {"watson by default", {}, {}, "Error: Secret for Waffle (IBM Watson Speech to Text) was not provided!"},
      {"another provider's secret does not count", {"--engine=watson"}, {{"TULO_REV_ACCESS_TOKEN", "HIDDEN-1"}},
       "Error: Secret for Waffle (IBM Watson Speech to Text) was not provided!"},
      {"rev", {"--engine=rev"}, {}, "Error: Secret for TULO_REV_ACCESS_TOKEN was not provided!"},
      {"amazon: the key id first", {"--engine=amazon-transcribe"}, {},
       "Error: Secret for TULO_AMAZON_ACCESS_KEY_ID was not provided!"},
      {"amazon: then the secret key", {"--engine=amazon-transcribe"}, {{"TULO_AMAZON_ACCESS_KEY_ID", "HIDDEN-2"}},
       "Error: Secret for Avocado (Amazon Transcribe) was not provided!"},
      {"microsoft", {"--engine=microsoft"}, {}, "Error: Secret for Mango (Microsoft speech) was not provided!"},
      {"assemblyai", {"--engine=assemblyai"}, {}, "Error: Secret for Apple (AssemblyAI) was not provided!"},
      {"hosted speechmatics", {"--engine=speechmatics", "--sm_type=saas"}, {},
       "Error: Secret for Sushi (Speechmatics) was not provided!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = CaseArgs(c.args);
    // The secrets that are set hold HIDDEN values, so ExpectRefused also checks that the refusal
    // does not repeat them.
    TarrowRun run(dir(), args, c.env);
    // The code word's line goes on to name the setting to fix.
    ExpectRefused(run, std::string(c.message) + " Set tulo_", std::string(" - ") + c.message + " Set tulo_");
  }
}

TEST_F(TarrowProgramTest, VisionWithoutTheImageServiceKeysOrHostEndsWithStatusOne) {
  // Holds the recogniser's secret as well, so that a refusal can only be about the image service.
  // The image service's host is left out on purpose, which is what the third row needs.
  const std::map<std::string, std::string> keys = {{"TULO_WATSON_SECRET_KEY", "HIDDEN-1"},
                                                    {"TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID", "HIDDEN-ID"},
                                                    {"TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY", "HIDDEN-SECRET"}};
  // Returns a copy with one key missing, leaving the shared map complete for the other rows.
  auto without = [&](const std::string& name) {
    auto env = keys;
    env.erase(name);
    return env;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;
  };
  const Case kCases[] = {
      {"positioning without the key id", {"--vision_positioning=1"},
       without("TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID"),
       "Error: vision_positioning needs the image service's access key id! Set "
       "tulo_amazon_rekognition_access_key_id in the INI file or the environment variable "
       "TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID.\n"},
      {"learning without the secret key", {"--vision_learning=1"},
       without("TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY"),
       "Error: vision_learning needs the image service's secret access key! Set "
       "tulo_amazon_rekognition_secret_access_key in the INI file or the environment variable "
       "TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY.\n"},
      {"positioning without the host", {"--vision_positioning=1"}, keys,
       "Error: vision_positioning needs the image service's host! Set the environment variable "
       "TULO_AMAZON_REKOGNITION_HOST (host[:port]).\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = CaseArgs(c.args);
    // The Watson hosts are added because the default engine needs them too, and its own refusal
    // would otherwise get in the way.
    TarrowRun run(dir(), args, tarrow_test::WithWatsonHosts(c.env));
    ExpectRefused(run, c.message, std::string(" - ") + c.message);
  }

  // With the keys and the host the start-up goes on to the log-in (which
  // this folder's missing pub.key ends).
  SupervisorStandIn supervisor(socketPath());
  auto env = tarrow_test::WithWatsonHosts(keys);
  env["TULO_AMAZON_REKOGNITION_HOST"] = "localhost:9";
  TarrowRun run(dir(), {"--vision_positioning=1", "--vision_learning=1", "--conffile=" + CredentialsIni()}, env);
  // Reaching this line shows that the start-up got past the image service's settings. The exit
  // status is not checked afterwards, since the failing log-in may end the run before the signal
  // does.
  ASSERT_TRUE(run.waitForOutput("initialized voro\n")) << run.out();
  run.signal(SIGTERM);
  (void)run.waitExit();
  EXPECT_EQ(run.out().find("needs the image service"), std::string::npos) << run.out();
}

TEST_F(TarrowProgramTest, AMissingServiceHostIsRefusedAtStartUpNamingItsVariable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* variable;
  };
  // Holds every host that the cases need, so that each case can leave out just the one it is
  // about.
  const std::map<std::string, std::string> kHosts = {
      {"TULO_WATSON_URI_BASE", "stt.example.test/instances/i-1"},
      {"TULO_WATSON_TOKEN_HOST", "iam.example.test"},
      {"TULO_REV_STREAMING_HOST", "rev.example.test"},
      {"TULO_ASSEMBLYAI_REALTIME_HOST", "aai.example.test"},
      {"TULO_MICROSOFT_SPEECH_HOST", "westeurope.stt.speech.example.test"}};
  // Each row supplies its engine's secret, so the missing host is the only thing left to refuse.
  // Watson needs two hosts and has a row for each.
  const Case kCases[] = {
      {"watson by default", {}, {{"TULO_WATSON_SECRET_KEY", "HIDDEN-1"}}, "TULO_WATSON_URI_BASE"},
      {"watson's token service", {}, {{"TULO_WATSON_SECRET_KEY", "HIDDEN-1"}}, "TULO_WATSON_TOKEN_HOST"},
      {"rev", {"--engine=rev"}, {{"TULO_REV_ACCESS_TOKEN", "HIDDEN-2"}}, "TULO_REV_STREAMING_HOST"},
      {"assemblyai", {"--engine=assemblyai"}, {{"TULO_ASSEMBLYAI_ACCESS_TOKEN", "HIDDEN-3"}},
       "TULO_ASSEMBLYAI_REALTIME_HOST"},
      {"microsoft", {"--engine=microsoft"}, {{"TULO_MICROSOFT_SUBSCRIPTION_KEY", "HIDDEN-4"}},
       "TULO_MICROSOFT_SPEECH_HOST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = CaseArgs(c.args);
    std::map<std::string, std::string> env = c.env;
    for (const auto& host : kHosts) {
      // Adds every host but the one under test, so the message must name exactly that variable.
      if (host.first != c.variable) env.insert(host);
    }
    TarrowRun run(dir(), args, env);
    // Begins in the middle of the sentence, so the words in front of it are not compared. The same
    // text is expected on standard output and in the log.
    const std::string line = std::string(" needs its service host! Set the environment variable ") + c.variable;
    ExpectRefused(run, line, line);
  }
}

TEST_F(TarrowProgramTest, TerminationSignalsEndWithStatusZeroAndTellTheSupervisor) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove_all(_dir.file("live_asr_logs"));
    SupervisorStandIn supervisor(socketPath());
    TarrowRun run(dir(), {"--conffile=" + CredentialsIni(), "--logprefix=job7"},
                  tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "HIDDEN-1"}}));
    // The signal is sent only after the connection and the STARTUP packet have been seen. Sent
    // earlier, it could arrive before the engine is ready to answer it.
    supervisor.waitFor("accept");
    const Json::Value startup = supervisor.nextPayload();
    EXPECT_EQ(startup["type"].asString(), "STARTUP");
    // The job's id is the log prefix given on the command line.
    EXPECT_EQ(startup["jobID"].asString(), "job7");
    run.signal(sig);
    // The engine's own status packets (connecting, its errors) come first.
    const Json::Value shutdown = supervisor.nextPayloadOfType("SHUTDOWN");
    EXPECT_EQ(shutdown["type"].asString(), "SHUTDOWN");
    EXPECT_EQ(shutdown["jobID"].asString(), "job7");
    EXPECT_EQ(shutdown["VoroStatus"].asString(), "Shutdown");
    EXPECT_EQ(run.waitExit(), 0);
    // Waits for the engine's end of the connection to close as well, so the exchange with the
    // supervisor is known to be over.
    supervisor.waitFor("closed");
    EXPECT_NE(run.out().find("sigint or sigterm\ncleaning up and exiting\n"), std::string::npos) << run.out();
    const std::string log = ReadLog("live_asr_logs", "job7");
    EXPECT_NE(log.find(" - Established connection to Drover!\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" - SIGINT OR SIGTERM - VORO quitting\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" - Exit Code 0\n"), std::string::npos);
    const auto goodbye = log.find(" - Goodbye!\n");
    const auto closing = log.find(" - Closing Log\n\n");
    // Both positions are checked first: npos is the largest value, so a missing closing line would
    // otherwise pass the order test below.
    ASSERT_NE(goodbye, std::string::npos);
    ASSERT_NE(closing, std::string::npos);
    EXPECT_LT(goodbye, closing);
    EXPECT_EQ(log.find("HIDDEN"), std::string::npos);
  }
}

// Whatever ends the job, and with whichever status, the supervisor hears of
// it: a SHUTDOWN packet, the last it gets.
TEST_F(TarrowProgramTest, EveryEndTellsTheSupervisor) {
  const std::string answersThenEnds = _dir.file("answers_then_ends.py");
  ASSERT_TRUE(voro_test::WriteFile(answersThenEnds, "import sys\nsys.stdout.write('hola\\n')\nsys.stdout.flush()\n"));
  const std::string endsSilently = _dir.file("ends_silently.py");
  ASSERT_TRUE(voro_test::WriteFile(endsSilently, "import sys\nsys.exit(3)\n"));
  const std::vector<std::string> translate = {"--engine=google-translate", "--translate_from=en", "--translate_to=es"};
  // A server key and a server that is not there: the log-in keeps trying,
  // spaced, and never ends the job before the case does.
  ASSERT_EQ(voro_test::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                  voro_test::ShellQuote(_dir.file("server.key")) + " && openssl pkey -in " +
                                  voro_test::ShellQuote(_dir.file("server.key")) + " -pubout -out " +
                                  voro_test::ShellQuote(_dir.file("pub.key")) + " 2>/dev/null")
                .exitCode,
            0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string logged;
  };
  // The rows reach the end by different ways: a quiet timeout, a child that fails and settings
  // refused at start-up. The last row gives the interpreter as a relative path and expects it in
  // the message joined to the work folder.
  const Case kCases[] = {
      {"the activity watch", {"--timeout=1"}, tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "k"}}),
       0,
       "Detected no caption generation in at least 1 seconds"},
      {"a translation child that answered and ended: fatal", translate,
       {{"GOOGLE_TRANSLATE_PYTHON_INTERPRETER", "/usr/bin/python3"}, {"GOOGLE_TRANSLATE_PYTHON_SCRIPT", answersThenEnds}},
       100, "Fatal ASR error reported on channel 0"},
      {"a translation child that never answered: settings", translate,
       {{"GOOGLE_TRANSLATE_PYTHON_INTERPRETER", "/usr/bin/python3"}, {"GOOGLE_TRANSLATE_PYTHON_SCRIPT", endsSilently}},
       1, "google-translate: the translation child has ended before it wrote anything"},
      {"an empty password: refused at start-up", {"-P", ""},
       tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "k"}}), 1,
       " - Empty argument - voropass must not be empty.\n"},
      {"a server that names no port: refused at start-up", {"--server=127.0.0.1:"},
       tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "k"}}), 1, " - Bad --server \"127.0.0.1:\""},
      {"a translation child that cannot start: settings", translate,
       {{"GOOGLE_TRANSLATE_PYTHON_INTERPRETER", "no/venv/bin/python"}, {"GOOGLE_TRANSLATE_PYTHON_SCRIPT", endsSilently}},
       1, "the interpreter '" + dir() + "/no/venv/bin/python' (set by GOOGLE_TRANSLATE_PYTHON_INTERPRETER) cannot be run"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(_dir.file("live_asr_logs"));
    SupervisorStandIn supervisor(socketPath());
    std::vector<std::string> args = c.args;
    // Each case gets this server from the INI file. The row that tests a bad server gives --server
    // on the command line, which takes precedence.
    args.push_back("--conffile=" + CredentialsIni(0600, "server = 127.0.0.1\n"));
    TarrowRun run(dir(), args, c.env);
    supervisor.waitFor("accept");
    // This is expected even from the runs refused at start-up, so the engine must have reached the
    // supervisor before it refuses those settings.
    const Json::Value shutdown = supervisor.nextPayloadOfType("SHUTDOWN");
    EXPECT_EQ(shutdown["VoroStatus"].asString(), "Shutdown") << run.out() << run.err();
    EXPECT_EQ(run.waitExit(), c.status) << run.out() << run.err();
    // The list of packets is complete only once the connection has closed, so the checks on the
    // last packet and on the count have to come after this.
    supervisor.waitFor("closed");
    ASSERT_FALSE(supervisor.payloads().empty());
    EXPECT_EQ(supervisor.payloads().back()["type"].asString(), "SHUTDOWN");
    // Counted over everything received, so that an end that passes through more than one exit path
    // still sends a single packet.
    EXPECT_EQ(CountOf(supervisor.seen(), "SHUTDOWN"), 1) << supervisor.seen();
    const std::string log = ReadLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The activity watch asks for 200, kept as 0.
    EXPECT_NE(log.find(" - Updated code to " + std::to_string(c.status == 0 ? 200 : c.status) + "\n"),
              std::string::npos)
        << log;
  }
}

// Empty credentials, a row count outside what --help allows and a window too
// narrow to read are refused at start-up, with what to fix, before any
// attempt to log in.
TEST_F(TarrowProgramTest, EmptyCredentialsAndWindowsOutsideTheHelpEndWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string ini;
    std::string logged;
  };
  // Three of the four credentials. Each row adds the password, either empty to be refused or
  // filled in so that the window settings are what fails.
  const std::string others = "voroco = company\nvorouser = captioner\nvoroaccesscode = code7\n";
  // The row counts sit just outside the allowed range of 2 to 4, at 5 and 1. In the last row a
  // width of 20 less an indent of 20 leaves 0 columns, under the minimum of 12.
  const Case kCases[] = {
      {"empty password in the INI file", {}, others + "voropass =\n", " - Empty argument - voropass must not be empty.\n"},
      {"empty password on the command line", {"-P", ""}, others, " - Empty argument - voropass must not be empty.\n"},
      {"five rows", {"--num_rows=5"}, others + "voropass = pw\n",
       " - num_rows = 5 is refused: from 2 to 4 rows are shown at once\n"},
      {"one row", {"--num_rows=1"}, others + "voropass = pw\n",
       " - num_rows = 1 is refused: from 2 to 4 rows are shown at once\n"},
      {"a window the indent leaves no columns", {"--col_width=20", "--col_indent=20"}, others + "voropass = pw\n",
       " - col_width = 20 with col_indent = 20 is refused: it leaves 0 columns for text, at least 12 are needed\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(_dir.file("live_asr_logs"));
    std::vector<std::string> args = c.args;
    // The status socket points at a path where nothing listens, so these refusals are checked
    // without a supervisor.
    args.push_back("--conffile=" + WriteIni("refused.ini", c.ini + "statussocket = " + dir() + "/none.sock\n"));
    TarrowRun run(dir(), args, tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "k"}}));
    EXPECT_EQ(run.waitExit(), 1) << run.out() << run.err();
    const std::string log = ReadLog();
    // One line per refusal: the reason must be logged, and not repeated by a later check.
    EXPECT_EQ(CountOf(log, c.logged), 1) << log;
    EXPECT_EQ(log.find("Connecting"), std::string::npos) << "no log-in was tried\n" << log;
  }
}

// The log folder removed while the engine runs is made again, and the rest
// of the run is written there.
TEST_F(TarrowProgramTest, ALogFolderRemovedWhileRunningIsMadeAgain) {
  SupervisorStandIn supervisor(socketPath());
  TarrowRun run(dir(), {"--conffile=" + CredentialsIni()},
                tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "k"}}));
  supervisor.waitFor("accept");
  // STARTUP shows that the engine is up, so the folder is taken away from a running process and
  // not from one still starting.
  EXPECT_EQ(supervisor.nextPayload()["type"].asString(), "STARTUP");
  // The engine may write a file into the folder while it goes: tried again
  // until one removal takes all of it.
  std::error_code removeFailed;
  for (int i = 0; i < 100; ++i) {
    // The overload with an error code reports a failed removal without throwing, so the loop can
    // try again. It clears the code on success, which is what ends the loop.
    std::filesystem::remove_all(_dir.file("live_asr_logs"), removeFailed);
    if (!removeFailed) break;
  }
  ASSERT_FALSE(removeFailed) << removeFailed.message();
  // The signal makes the engine write its closing lines, which gives it a reason to make the
  // folder again.
  run.signal(SIGTERM);
  EXPECT_EQ(supervisor.nextPayloadOfType("SHUTDOWN")["type"].asString(), "SHUTDOWN");
  EXPECT_EQ(run.waitExit(), 0);
  // Only lines written after the removal can be in this file, so finding the quitting line shows
  // that logging went on in the new folder.
  const std::string log = ReadLog();
  EXPECT_NE(log.find(" - SIGINT OR SIGTERM - VORO quitting\n"), std::string::npos) << log << run.out();
  EXPECT_NE(log.find(" - Goodbye!\n"), std::string::npos) << log;
}

TEST_F(TarrowProgramTest, SigpipeIsLoggedAndTheEngineRunsOn) {
  SupervisorStandIn supervisor(socketPath());
  TarrowRun run(dir(), {"--conffile=" + CredentialsIni(), "--debug"},
                tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "k"}}));
  supervisor.waitFor("accept");
  EXPECT_EQ(supervisor.nextPayload()["type"].asString(), "STARTUP");
  // By default this signal ends a process, so the run survives only if the engine deals with it.
  run.signal(SIGPIPE);
  // Waiting for the warning makes sure that the first signal was handled before the second is
  // sent.
  ASSERT_TRUE(run.waitForOutput("WARNING: SIGPIPE: a write found its peer gone")) << run.out();
  // Still running: the next signal is answered, with the unchanged status.
  run.signal(SIGTERM);
  EXPECT_EQ(supervisor.nextPayloadOfType("SHUTDOWN")["type"].asString(), "SHUTDOWN");
  EXPECT_EQ(run.waitExit(), 0);
  // With debug the log is the terminal: no file.
  EXPECT_EQ(ReadLog(), "");
  EXPECT_NE(run.out().find("all logs directed to terminal\n"), std::string::npos);
  EXPECT_NE(run.out().find(" - Goodbye!\n"), std::string::npos);
}

TEST_F(TarrowProgramTest, SecretsOnTheCommandLineAreWarnedAboutAndNeverShown) {
  SupervisorStandIn supervisor(socketPath());
  // Three secrets come from the command line and a fourth from the environment. All of them
  // contain HIDDEN, so one search covers them all.
  TarrowRun run(dir(),
                {"--conffile=" + CredentialsIni(), "--tulo_watson_secret_key=WATSON-HIDDEN-VALUE", "-P",
                 "PASSWORD-HIDDEN-VALUE", "--tulo_amazon_rekognition_secret_access_key=IMAGE-HIDDEN-VALUE"},
                tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "ENV-HIDDEN-VALUE"}}));
  supervisor.waitFor("accept");
  EXPECT_EQ(supervisor.nextPayload()["type"].asString(), "STARTUP");
  run.signal(SIGTERM);
  EXPECT_EQ(supervisor.nextPayloadOfType("SHUTDOWN")["type"].asString(), "SHUTDOWN");
  EXPECT_EQ(run.waitExit(), 0);
  // Waits for the connection to close, so that the search below covers everything the supervisor
  // received.
  supervisor.waitFor("closed");
  const std::string log = ReadLog();
  // The password was given as -P, but the warning is expected under the long name --voropass.
  for (const char* option : {"--tulo_watson_secret_key", "--voropass", "--tulo_amazon_rekognition_secret_access_key"}) {
    EXPECT_EQ(CountOf(log, std::string(" - WARNING: ") + option + " was given on the command line"), 1)
        << option << "\n" << log;
  }
  // What the supervisor received is searched too, since a secret could get out in a status packet
  // as well as in a log line.
  for (const auto& text : {log, run.out(), run.err(), supervisor.seen()}) {
    EXPECT_EQ(text.find("HIDDEN"), std::string::npos) << text;
  }
}

TEST_F(TarrowProgramTest, AnIniFileWithSecretsThatOthersCanReadIsWarnedAbout) {
  // Mode 0644 lets the group and all other users read the file, which holds the password.
  const std::string ini = CredentialsIni(0644);
  // The status socket on the command line replaces the one in the INI file and has no listener, so
  // no supervisor is needed here.
  TarrowRun run(dir(), {"--conffile=" + ini, "--statussocket=" + dir() + "/none.sock"});
  // No recogniser key: start-up stops after the logs began.
  EXPECT_EQ(run.waitExit(), 1);
  const std::string log = ReadLog();
  EXPECT_EQ(CountOf(log, " - WARNING: the INI file '" + ini + "' holds secrets and every local user can read it"), 1)
      << log;
  // The warning may name the file but must not quote the password in it.
  EXPECT_EQ(log.find("pass-word"), std::string::npos);
}

TEST_F(TarrowProgramTest, TheCommandLineBeatsTheIniFileWhichBeatsTheDefaults) {
  SupervisorStandIn supervisor(socketPath());
  // The log folder is set only here, so it tests the INI file against the default. The log prefix
  // is also given on the command line, so it tests the INI file from the other side.
  const std::string ini = CredentialsIni(0600, "logdir = ini_logs\nlogprefix = from_ini\narchiveprefix = arch\n");
  TarrowRun run(dir(), {"-c", ini, "--logprefix", "from_cli"},
                tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "k"}}));
  supervisor.waitFor("accept");
  EXPECT_EQ(supervisor.nextPayload()["jobID"].asString(), "from_cli");
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(), 0);
  EXPECT_NE(run.out().find("Loaded program options from '" + ini + "'\n"), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("logs directed to ini_logs folder\n"), std::string::npos);
  // The folder comes from the INI file and the file's prefix from the command line, so this one
  // read checks both levels.
  EXPECT_NE(ReadLog("ini_logs", "from_cli").find(" - Goodbye!\n"), std::string::npos);
  EXPECT_EQ(ReadLog("ini_logs", "from_ini"), "");
  // The default folder must not appear beside the configured one.
  EXPECT_FALSE(LogFolderExists());
  struct stat st {};
  ASSERT_EQ(::stat(_dir.file("ini_logs").c_str(), &st), 0);
  // The mask 0027 picks out write for the group and every right for others. A folder with mode
  // 0750 gives 0 and passes, while 0755 gives 5 and fails.
  EXPECT_EQ(st.st_mode & 0027, 0u) << "the log folder is private to its group";
}

}  // namespace

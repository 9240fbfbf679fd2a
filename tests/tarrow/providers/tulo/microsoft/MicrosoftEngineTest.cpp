// engine=microsoft through the whole network: a library encoder sends
// programme audio through the real ferryman to the tarrow program (the
// shipped start-up, only the test network's ports from the environment),
// logged in to the real castellan; its recogniser runs the vendor's speech
// SDK in the shipped child, pointed by the speech host setting at the
// loopback stand-in of the speech service, and the phrases the stand-in
// recognises come back to the encoder as CEA-608 roll-up captions. The
// stand-in sees our endpoint and the encoder's audio; the key never reaches
// the program's output or its log. SIGTERM then ends the program with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SpeechNetwork.h"
#include "SpeechServiceStandIn.h"
#include "SupervisorStandIn.h"
#include "TarrowTestSupport.h"
#include "TestDirs.h"

namespace speech_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "MSKEY-engine-0c4d1e97b2";
constexpr const char* kOtherSecret = "WATSON-in-a-microsoft-run-7d";
// The program's log-in password (WriteProgramFolder's INI file).
constexpr const char* kPassword = "cap1-pw";
const std::vector<std::string> kPhrases = {"Good evening and welcome to the late news.", "Here is the weather."};
// Each phrase is answered after 3 s of audio, longer than it lasts (300 ms a
// word), as the service answers a phrase only once it has been spoken: the
// words' placeholder times then follow each other.
constexpr size_t kBytesPerPhrase = 3 * 32000;
const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";
constexpr std::chrono::seconds kLimit{120};

std::vector<std::string> PhraseWords() {
  std::vector<std::string> words;
  for (const std::string& p : kPhrases) {
    for (const std::string& w : NormalWords(p)) words.push_back(w);
  }
  return words;
}

class MicrosoftEngineTest : public ProgramNetworkTest {
 protected:
  void SetUp() override {
    if (!ms_test::SdkInstalled()) GTEST_SKIP() << ms_test::kSdkMissing;
    ferryman_test::LibraryRelayTest::SetUp();
  }

  void TearDown() override {
    EndRun([this] { return Diagnostics(); });
    _standIn.reset();
    if (ms_test::SdkInstalled()) ferryman_test::LibraryRelayTest::TearDown();
  }

  std::string Diagnostics() {
    std::string s = "\n---- captions at the encoder ----\n";
    if (_encoder) s += _encoder->listener.captions.Shown();
    if (_standIn) s += "\n---- stand-in: " + std::to_string(_standIn->count("audio")) + " audio messages";
    s += "\n---- tarrow output (end) ----\n" + _tarrow.LogTail();
    s += "\n---- tarrow log (end) ----\n";
    const std::string logs = _dir.file("tarrow/live_asr_logs");
    if (std::filesystem::exists(logs)) {
      for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string text = voro_test::ReadFile(entry.path().string());
        s += text.size() > 6000 ? text.substr(text.size() - 6000) : text;
      }
    }
    return s;
  }

  // The program with engine=microsoft against the stand-in, the encoder
  // blocked in to it and its programme audio under way.
  void StartProgramWithAudio(const std::map<std::string, std::string>& extraEnv = {}) {
    ASSERT_NO_FATAL_FAILURE(StartTimedEncoder());
    std::string ini;
    ASSERT_NO_FATAL_FAILURE(
        WriteProgramFolder("logprefix = ms\nengine = microsoft\nbase_model = en-US\ndisplay_style = rollup\n", &ini));
    std::map<std::string, std::string> env = {
        {"TULO_MICROSOFT_SUBSCRIPTION_KEY", kKey},
        {"CAPTION_LOGIN_PASSWORD", kPassword},
        {"TULO_MICROSOFT_SPEECH_HOST", _standIn->host()},
        {"NODE_EXTRA_CA_CERTS", _standIn->caFile()},
        {"MICROSOFT_SPEECH_NODE_SCRIPT", ms_test::SdkChildScript()},
        {"TARROW_TEST_CS_PORT", std::to_string(server.ep.plainPort)},
        {"TARROW_TEST_AUDIO_PORT", std::to_string(ferryman_test::QuietAudioPort())}};
    env.insert(extraEnv.begin(), extraEnv.end());
    ASSERT_TRUE(_tarrow.Start({NetworkTarrowBinary(), "--conffile=" + ini}, ProgramFolder(), _dir.file("tarrow.log"), env));
    _supervisor->waitFor("accept");
    ASSERT_TRUE(ferryman_test::WaitUntil(
                    [&] { return _encoder->heard.Bytes().find(kBlock) != std::string::npos || !_tarrow.Running(); },
                    kLimit) &&
                _tarrow.Running())
        << Diagnostics();
    size_t frameBytes = 0;
    _encoder->Call([&] { frameBytes = _encoder->conn.GetAudioFrameSize(); });
    ASSERT_GT(frameBytes, 0u);
    _audio = std::make_unique<PacedAudio>(_encoder->conn, frameBytes, std::vector<int16_t>{});
  }

  std::unique_ptr<ms_test::SpeechServiceStandIn> _standIn;
};

TEST_F(MicrosoftEngineTest, SpeechSdkChildWordsReachTheEncoder) {
  _standIn = std::make_unique<ms_test::SpeechServiceStandIn>(ms_test::StandInOptions{kKey, kPhrases, kBytesPerPhrase});
  ASSERT_TRUE(_standIn->ok()) << "the speech service stand-in did not start";

  // The key only in the program's environment, as an operator would keep
  // it; the program's folder holds no link to the child's script (the build
  // tree's program does): the script variable names it. Programme audio:
  // the stand-in recognises a phrase in each 3 s of it.
  ASSERT_NO_FATAL_FAILURE(StartProgramWithAudio({{"TULO_WATSON_SECRET_KEY", kOtherSecret}}));
  const std::vector<std::string> expected = PhraseWords();
  ASSERT_TRUE(ferryman_test::WaitUntil(
      [&] { return _encoder->listener.captions.Texts().size() >= expected.size() || !_tarrow.Running(); }, kLimit))
      << Diagnostics();
  EXPECT_EQ(_encoder->listener.captions.Texts(), expected) << Diagnostics();

  // The SDK child, running: what it needs (the test authority), none of
  // the engine's secrets, the log-in password under any name included.
  const std::vector<pid_t> children = tarrow_test::ChildProcesses(_tarrow.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::vector<std::string> childEnv = tarrow_test::ProcessEnvironment(children[0]);
  EXPECT_NE(std::find(childEnv.begin(), childEnv.end(), "NODE_EXTRA_CA_CERTS=" + _standIn->caFile()), childEnv.end());
  EXPECT_EQ(tarrow_test::SecretsIn(childEnv, {kKey, kOtherSecret, kPassword}), std::vector<std::string>{});

  // The SDK reached the stand-in at our endpoint with the key it accepts,
  // and the encoder's audio reached the service.
  const std::vector<Json::Value> connects = _standIn->eventsOf("connect");
  ASSERT_FALSE(connects.empty());
  EXPECT_TRUE(connects[0]["key_ok"].asBool());
  EXPECT_EQ(connects[0]["path"].asString().rfind("/speech/recognition/conversation/cognitiveservices/v1?", 0), 0u)
      << connects[0]["path"].asString();
  Json::UInt64 heard = 0;
  for (const Json::Value& a : _standIn->eventsOf("audio")) heard = std::max(heard, a["total"].asUInt64());
  EXPECT_GE(heard, kPhrases.size() * kBytesPerPhrase);

  _audio->Stop();
  _tarrow.Signal(SIGTERM);
  EXPECT_EQ(_tarrow.WaitExit(60s), 0) << Diagnostics();
  std::string logs = _tarrow.Log();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ProgramFolder() + "/live_asr_logs")) {
    if (entry.is_regular_file()) logs += voro_test::ReadFile(entry.path().string());
  }
  EXPECT_NE(logs.find("MS: Started session"), std::string::npos) << Diagnostics();
  EXPECT_EQ(logs.find(kKey), std::string::npos) << "the key in the program's output or log";
}

// The SDK connects again by itself after a server error four times; the
// fifth ends its recognition with an error cancellation.
constexpr int kFailedConnections = 5;

// The service ends connection after connection with a server error until
// the SDK cancels the recognition, and a new recogniser on a new audio stream
// reaches the service again, spaced as every other new start, so the
// phrases still reach the encoder.
TEST_F(MicrosoftEngineTest, AfterAServerErrorANewRecogniserCarriesOn) {
  ms_test::StandInOptions options{kKey, kPhrases, kBytesPerPhrase};
  options.nFailedConnections = kFailedConnections;
  _standIn = std::make_unique<ms_test::SpeechServiceStandIn>(options);
  ASSERT_TRUE(_standIn->ok()) << "the speech service stand-in did not start";
  ASSERT_NO_FATAL_FAILURE(StartProgramWithAudio());

  const std::vector<std::string> expected = PhraseWords();
  ASSERT_TRUE(ferryman_test::WaitUntil(
      [&] { return _encoder->listener.captions.Texts().size() >= expected.size() || !_tarrow.Running(); }, kLimit))
      << Diagnostics();
  EXPECT_EQ(_encoder->listener.captions.Texts(), expected) << Diagnostics();
  EXPECT_EQ(_standIn->count("failed"), static_cast<size_t>(kFailedConnections));
  const std::vector<Json::Value> connects = _standIn->eventsOf("connect");
  ASSERT_GT(connects.size(), static_cast<size_t>(kFailedConnections));
  EXPECT_TRUE(connects.back()["key_ok"].asBool());
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ProgramFolder() + "/live_asr_logs")) {
    if (entry.is_regular_file()) logs += voro_test::ReadFile(entry.path().string());
  }
  EXPECT_NE(logs.find("MS: a new recognizer on a new audio stream"), std::string::npos) << Diagnostics();
  EXPECT_NE(logs.find("MS: next start in "), std::string::npos) << Diagnostics();

  _audio->Stop();
  _tarrow.Signal(SIGTERM);
  EXPECT_EQ(_tarrow.WaitExit(60s), 0) << Diagnostics();
}

}  // namespace
}  // namespace speech_test

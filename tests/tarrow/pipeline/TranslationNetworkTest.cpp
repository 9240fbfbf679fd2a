// The engine program translating on the network: a library encoder sends the
// captions already in its programme (English caption feedback) through the
// real ferryman to the tarrow program, logged in to the real castellan and
// set up only by its options (engine google-translate, en to es) and the
// script variables that point at our offline children. The apertium child
// translates, and the Spanish comes back to the encoder as CEA-608 captions,
// read through the CEA-608 decoder. With speech output on, the speech child
// speaks each translation and the encoder's audio contribution stream
// carries that speech, decoded from Opus.
//
// Independent peers: apertium itself for the expected Spanish, the speech
// child run by the test for the expected audio.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CaptionDecoder.h"
#include "CaptionScreen.h"
#include "CaptionTrackTestSupport.h"
#include "LibraryClients.h"
#include "SupervisorStandIn.h"
#include "TarrowTestSupport.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;

const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";
const std::string kUnblock = std::string("\x03\x01", 2) + "7 f1\r";
const std::string kAck = "\r\n*";
const std::string kPython = "/usr/bin/python3";
const std::string kSpeechChild = voro_test::SourcePath("tarrow/providers/texttospeech/offline/espeak_tts.py");
constexpr size_t kSampleRate = 24000;
// 20 ms windows for finding where speech starts.
constexpr size_t kWindow = 480;

std::vector<std::string> WordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// What apertium itself makes of one English line.
std::string ApertiumSpanish(const std::string& english) {
  const auto r = voro_test::RunCommand("printf '%s\\n' " + voro_test::ShellQuote(english) + " | apertium -u eng-spa",
                                       false);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

// The text that the encoder's caption commands show, through the CEA-608
// decoder: an extended character takes the place of the standard character
// sent before it, as on air.
std::string ShownText(const std::string& commands) {
  const std::string pairs = caption_track_test::Inserted608({commands});
  CaptionDecoder decoder(1);
  std::string narrow;
  std::wstring wide;
  decoder.outtask608(pairs.data(), narrow, static_cast<int>(pairs.size()), nullptr, &wide);
  std::wstring shown;
  for (wchar_t c : wide) {
    if (c == L'\b') {
      if (!shown.empty()) shown.pop_back();
    } else {
      shown.push_back(c);
    }
  }
  return cea608_test::Utf8(shown);
}

std::vector<int16_t> Samples(const std::string& pcm) {
  std::vector<int16_t> out(pcm.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(pcm[2 * i])) |
                                  static_cast<uint16_t>(static_cast<unsigned char>(pcm[2 * i + 1])) << 8);
  }
  return out;
}

double Rms(const std::vector<int16_t>& s, size_t from, size_t n) {
  double sum = 0;
  const size_t end = std::min(s.size(), from + n);
  for (size_t i = from; i < end; ++i) sum += static_cast<double>(s[i]) * s[i];
  return end > from ? std::sqrt(sum / static_cast<double>(end - from)) : 0;
}

// The first 20 ms window louder than `level`, or npos.
size_t Onset(const std::vector<int16_t>& s, double level) {
  for (size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    if (Rms(s, at, kWindow) > level) return at;
  }
  return std::string::npos;
}

// The best normalised correlation of `ref` with `got` placed at lags around
// `around`.
double BestCorrelation(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, long around, long reach) {
  double best = 0;
  for (long lag = around - reach; lag <= around + reach; ++lag) {
    double num = 0, a = 0, b = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || j >= static_cast<long>(got.size())) continue;
      const double g = got[static_cast<size_t>(j)];
      num += ref[i] * g;
      a += static_cast<double>(ref[i]) * ref[i];
      b += g * g;
    }
    if (a > 0 && b > 0) best = std::max(best, num / std::sqrt(a * b));
  }
  return best;
}

// The variables of the README's offline recipe for google-translate, as
// written there (`NAME=value`).
std::map<std::string, std::string> ReadmeOfflineRecipe() {
  const std::string readme = voro_test::ReadFile(voro_test::SourcePath("README.md"));
  const std::regex assignment("`(GOOGLE_TRANSLATE_PYTHON_INTERPRETER|GOOGLE_TRANSLATE_PYTHON_SCRIPT|"
                              "GOOGLE_TTS_PYTHON_SCRIPT)=([^`]+)`");
  std::map<std::string, std::string> env;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), assignment); it != std::sregex_iterator(); ++it) {
    env[(*it)[1].str()] = (*it)[2].str();
  }
  return env;
}

class TranslationNetworkTest : public LibraryRelayTest {
 protected:
  void TearDown() override {
    _run.reset();
    _supervisor.reset();
    LibraryRelayTest::TearDown();
  }

  // The program, translating en to es with the offline children, logged in
  // and in control of the code, with upstream captions blocked.
  void StartProgram(Encoder& enc, bool bSpeech, const std::map<std::string, std::string>& extraEnv = {}) {
    const std::string socketPath = _dir.file("drover.sock");
    _supervisor = std::make_unique<tarrow_test::SupervisorStandIn>(socketPath);
    std::string ini = std::string("voroco = ") + e2e_test::kCompany + "\nvorouser = cap1\nvoropass = cap1-pw\n" +
                      "voroaccesscode = " + e2e_test::kCode + "\nserver = " + server.ep.address +
                      "\nstatussocket = " + socketPath + "\nlogprefix = e2e\n" +
                      "engine = google-translate\ntranslate_from = en\ntranslate_to = es\n";
    if (bSpeech) ini += "tts_engine = offline\n";
    ASSERT_TRUE(voro_test::WriteFile(_dir.file("tarrow.ini"), ini));
    ASSERT_EQ(std::system(("cp " + _dataDir + "* " + _dir.path() + "/").c_str()), 0);
    // The README's offline recipe as written, run from a folder that stands
    // for the root of the tree (its tarrow/ is the tree's).
    std::map<std::string, std::string> env = ReadmeOfflineRecipe();
    ASSERT_EQ(env.size(), 3u) << "the README's recipe names the interpreter and both scripts";
    ASSERT_EQ(::symlink(voro_test::SourcePath("tarrow").c_str(), _dir.file("tarrow").c_str()), 0);
    env["TARROW_TEST_CS_PORT"] = std::to_string(server.ep.plainPort);
    env["TARROW_TEST_AUDIO_PORT"] = std::to_string(QuietAudioPort());
    for (const auto& [name, value] : extraEnv) env[name] = value;
    _run = std::make_unique<tarrow_test::TarrowRun>(
        _dir.path(), std::vector<std::string>{"--conffile=" + _dir.file("tarrow.ini")}, env,
        tarrow_test::LineFedTarrowBinary());
    _supervisor->waitFor("accept");
    for (const char* status : {"Connecting...", "Requesting access code", "Listening", "Translating"}) {
      Json::Value p;
      do {
        p = _supervisor->nextPayloadOfType("STATUS");
      } while (!p.isNull() && !p.isMember("VoroStatus"));
      _run->drain();
      ASSERT_EQ(p["VoroStatus"].asString(), status) << _run->out() << _run->err();
    }
    ASSERT_TRUE(Wait([&] { return enc.heard.Bytes().find(kBlock) != std::string::npos; })) << _run->out();
  }

  // Polls pred, taking in the program's output meanwhile; the limit only
  // bounds a failure.
  bool Wait(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
    return WaitUntil(
        [&] {
          _run->drain();
          return pred();
        },
        limit);
  }

  // A pop-on caption in the encoder's programme, for the engine's feedback.
  static void ShowInProgramme(Encoder& enc, const std::string& english) {
    const std::string bytes = PopOnFeedback(english);
    enc.Call([&] { enc.conn.SendCaptionFeedback(bytes.data(), static_cast<int>(bytes.size())); });
  }

  // SIGTERM: upstream released, acknowledged, the end with status 0.
  void Stop(Encoder& enc) {
    _run->signal(SIGTERM);
    ASSERT_TRUE(Wait([&] { return enc.heard.Bytes().find(kUnblock) != std::string::npos; })) << _run->out();
    enc.Call([&] { enc.conn.SendEncoderResponse(kAck.data(), static_cast<int>(kAck.size())); });
    EXPECT_EQ(_run->waitExit(), 0) << _run->out() << _run->err();
  }

  voro_test::TempDir _dir;
  std::unique_ptr<tarrow_test::SupervisorStandIn> _supervisor;
  std::unique_ptr<tarrow_test::TarrowRun> _run;
};

// Each line fits one row of a pop-on caption; their translations hold
// letters of the standard set's Spanish places (ñ, ó) and of the extended
// set (Á, ü).
TEST_F(TranslationNetworkTest, ProgrammeCaptionsReachTheEncoderInSpanish) {
  auto enc = OpenEncoder("enc1");
  StartProgram(*enc, false);
  if (HasFatalFailure()) return;
  const std::vector<std::string> english = {"Africa is big.", "The penguin is happy.", "The boy is in the mountain.",
                                            "Where is the station?"};
  std::string spanish;
  for (const std::string& line : english) spanish += ApertiumSpanish(line);
  for (const char* word : {"África", "pingüino", "montaña", "Dónde"}) {
    EXPECT_NE(spanish.find(word), std::string::npos) << word << " is not in apertium's " << spanish;
  }
  const std::vector<std::string> expected = WordsOf(spanish);

  for (const std::string& line : english) ShowInProgramme(*enc, line);
  auto shown = [&] { return WordsOf(ShownText(enc->heard.Bytes())); };
  ASSERT_TRUE(Wait([&] { return shown().size() >= expected.size(); }))
      << ShownText(enc->heard.Bytes()) << "\n" << _run->out() << _run->err();
  EXPECT_EQ(shown(), expected) << voro_test::Hex(enc->heard.Bytes());
  // Á and ü are not in the standard set: they go as extended characters of
  // data channel 1 (0x12 0x20 and 0x12 0x25), each after its fallback.
  std::string pairs = caption_track_test::Inserted608({enc->heard.Bytes()});
  for (char& b : pairs) b = static_cast<char>(b & 0x7F);
  EXPECT_NE(pairs.find("\x12\x20"), std::string::npos) << voro_test::Hex(pairs);
  EXPECT_NE(pairs.find("\x12\x25"), std::string::npos) << voro_test::Hex(pairs);
  Stop(*enc);
}

// The translation, spoken by the speech child, reaches the encoder as its
// audio contribution: the stream is silent until the speech, which is as
// loud as what the child makes of the same text and follows its waveform.
TEST_F(TranslationNetworkTest, SpokenTranslationReachesTheEncoderAsAudioContribution) {
  auto enc = OpenEncoder("enc1");
  enc->Call([&] { enc->conn.EnableAudioContribution(true, kSampleRate); });
  StartProgram(*enc, true);
  if (HasFatalFailure()) return;
  const std::string english = "Africa is big.";
  const std::string spanish = ApertiumSpanish(english);
  const auto speech = voro_test::RunCommand("printf '%s\\n' " + voro_test::ShellQuote(spanish) + " | " + kPython +
                                                " " + voro_test::ShellQuote(kSpeechChild) + " es",
                                            false);
  ASSERT_EQ(speech.exitCode, 0);
  const std::vector<int16_t> ref = Samples(speech.output);
  ASSERT_GT(ref.size(), kSampleRate / 2) << "the speech child spoke less than half a second";
  const double refRms = Rms(ref, 0, ref.size());
  const double level = refRms / 10;
  const size_t refOnset = Onset(ref, level);
  ASSERT_NE(refOnset, std::string::npos);

  ShowInProgramme(*enc, english);
  std::vector<int16_t> got;
  size_t onset = std::string::npos;
  ASSERT_TRUE(Wait([&] {
    for (uint16_t s : enc->conn.GetAudioContributionStreamData(kSampleRate)) got.push_back(static_cast<int16_t>(s));
    if (onset == std::string::npos) onset = Onset(got, level);
    // The speech and a second after it.
    return onset != std::string::npos && got.size() >= onset + ref.size() + kSampleRate;
  })) << got.size() << " samples, none as loud as the speech\n" << _run->out() << _run->err();
  EXPECT_GT(onset, 0u) << "silence comes before the speech";
  EXPECT_GT(Rms(got, onset, ref.size() - refOnset), refRms / 2);
  const long lag = static_cast<long>(onset) - static_cast<long>(refOnset);
  EXPECT_GT(BestCorrelation(ref, got, lag, 2 * kWindow), 0.85);
  // The caption goes out too.
  EXPECT_TRUE(Wait([&] { return WordsOf(ShownText(enc->heard.Bytes())) == WordsOf(spanish); }))
      << ShownText(enc->heard.Bytes());
  Stop(*enc);
}

// The translation and speech children, running, get the engine's
// environment without its secrets: no recogniser's key and not the log-in
// password, under whatever name it was also exported.
TEST_F(TranslationNetworkTest, ScriptChildrenGetNoSecrets) {
  auto enc = OpenEncoder("enc1");
  const std::string key = "MSKEY-translation-run-51f0";
  const std::string token = "REV-translation-run-0a9c";
  const std::string password = "cap1-pw";
  StartProgram(*enc, true,
               {{"TULO_MICROSOFT_SUBSCRIPTION_KEY", key},
                {"TULO_REV_ACCESS_TOKEN", token},
                {"CAPTION_LOGIN_PASSWORD", password},
                {"PROGRAMME_NAME", "late news"}});
  if (HasFatalFailure()) return;
  std::vector<pid_t> children;
  ASSERT_TRUE(Wait([&] {
    children = tarrow_test::ChildProcesses(_run->pid());
    return children.size() >= 2;
  })) << _run->out();
  for (pid_t child : children) {
    const std::vector<std::string> childEnv = tarrow_test::ProcessEnvironment(child);
    SCOPED_TRACE(voro_test::ReadFile("/proc/" + std::to_string(child) + "/cmdline"));
    EXPECT_NE(std::find(childEnv.begin(), childEnv.end(), "PROGRAMME_NAME=late news"), childEnv.end());
    EXPECT_EQ(tarrow_test::SecretsIn(childEnv, {key, token, password}), std::vector<std::string>{});
  }
  Stop(*enc);
}

}  // namespace
}  // namespace ferryman_test

// Vision through the shipped start-up: the tarrow program (only the test
// network's ports from the environment) captions with the Watson recogniser
// for an access code whose library encoder sends programme stills. The
// speech service is a loopback wss stand-in, the token, customization and
// image services a loopback HTTPS stand-in answering in the services'
// documented shapes, all behind a test authority that the program trusts
// through SSL_CERT_FILE. Checked: the stills reach the image service at most
// once every 4 s, signed with the configured key pair and region; an answer
// with a text line over the caption window moves the captions; a phrase
// learned from the stills reaches the recogniser, which uploads it to its
// custom model.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CaptionScreen.h"
#include "EncoderCommandParser.h"
#include "FakeHttpsServer.h"
#include "FakeWsServer.h"
#include "SpeechNetwork.h"
#include "StandInLoop.h"
#include "TestCertificates.h"
#include "WatsonResultText.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";
constexpr const char* kWatsonKey = "WATSON-VISION-KEY-3e9a";
constexpr const char* kImageKeyId = "AKIDVISIONNETWORK01";
constexpr const char* kImageSecret = "vision/Network+Secret=77";
constexpr const char* kRegion = "eu-west-1";
constexpr const char* kTextTarget = "RekognitionService.DetectText";
constexpr const char* kFacesTarget = "RekognitionService.RecognizeCelebrities";
constexpr const char* kCorporaPath = "/instances/inst-1/v1/customizations/cm-1/corpora/";

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

bool Parse(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

Json::Value Box(double top, double left, double height, double width) {
  Json::Value b;
  b["Top"] = top;
  b["Left"] = left;
  b["Height"] = height;
  b["Width"] = width;
  return b;
}

// A DetectText answer with one line (and its word).
std::string TextAnswer(const std::string& line, double confidence, const Json::Value& box) {
  Json::Value a;
  for (const char* type : {"LINE", "WORD"}) {
    Json::Value d;
    d["DetectedText"] = line;
    d["Type"] = type;
    d["Id"] = 0;
    d["Confidence"] = confidence;
    d["Geometry"]["BoundingBox"] = box;
    d["Geometry"]["Polygon"] = Json::Value(Json::arrayValue);
    a["TextDetections"].append(d);
  }
  a["TextModelVersion"] = "3.0";
  return Write(a);
}

// A RecognizeCelebrities answer with one named face, or none.
std::string FacesAnswer(const std::string& name = "", double match = 0) {
  Json::Value a;
  a["CelebrityFaces"] = Json::Value(Json::arrayValue);
  a["UnrecognizedFaces"] = Json::Value(Json::arrayValue);
  if (!name.empty()) {
    Json::Value c;
    c["Name"] = name;
    c["Id"] = "3Ir0du6";
    c["Urls"] = Json::Value(Json::arrayValue);
    c["Face"]["BoundingBox"] = Box(0.2, 0.6, 0.3, 0.2);
    c["Face"]["Confidence"] = 99.9;
    c["MatchConfidence"] = match;
    a["CelebrityFaces"].append(c);
  }
  return Write(a);
}

Json::Value Answer(int status, const std::string& body, const std::string& type = "application/x-amz-json-1.1") {
  Json::Value a;
  a["status"] = status;
  a["body"] = body;
  a["headers"].append(Json::Value(Json::arrayValue));
  a["headers"][0].append("Content-Type");
  a["headers"][0].append(type);
  return a;
}

Json::Value Route(const std::string& prefix, const Json::Value& answer, const char* target = nullptr) {
  Json::Value r;
  r["prefix"] = prefix;
  if (target != nullptr) {
    r["header"].append("X-Amz-Target");
    r["header"].append(target);
  }
  r["answers"].append(answer);
  return r;
}

// A Watson final result: each word with its start and end in the stream.
std::string Result(const speech_test::TimedWords& words) { return speech_test::WatsonResultText(words); }

std::time_t FromAmzDate(const std::string& amzDate) {
  std::tm tm{};
  if (strptime(amzDate.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return 0;
  return timegm(&tm);
}

class VisionNetworkTest : public speech_test::ProgramNetworkTest {
 protected:
  void SetUp() override {
    LibraryRelayTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(_certs.ok());
  }

  void TearDown() override {
    EndRun([this] { return Diagnostics(); });
    _ws.reset();
    _https.reset();
    _loop.Drain();
    LibraryRelayTest::TearDown();
  }

  // Runs the stand-ins (and the stills) until `done` holds; false when the
  // program ended or the limit passed first.
  bool Pump(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const bool ended = asr_test::RunUntil(
        _ioc,
        [&] {
          SendStillWhenDue();
          return done() || !_tarrow.Running();
        },
        limit);
    return ended && done();
  }

  // The program as an operator runs it, its keys and hosts in the
  // environment, until it captions.
  void StartTarrow(const std::string& settings, const std::string& watsonHost) {
    std::string ini;
    ASSERT_NO_FATAL_FAILURE(
        WriteProgramFolder("logprefix = vision\nengine = watson\ndisplay_style = rollup\n" + settings, &ini));
    std::filesystem::create_directories(ProgramFolder() + "/learning");
    const std::map<std::string, std::string> env = {
        {"TARROW_TEST_CS_PORT", std::to_string(server.ep.plainPort)},
        {"TARROW_TEST_AUDIO_PORT", std::to_string(ferryman_test::QuietAudioPort())},
        {"SSL_CERT_FILE", _certs.caFile()},
        {"TULO_WATSON_SECRET_KEY", kWatsonKey},
        {"TULO_WATSON_URI_BASE", watsonHost + "/instances/inst-1"},
        {"TULO_WATSON_TOKEN_HOST", _https->hostAndPort()},
        {"TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID", kImageKeyId},
        {"TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY", kImageSecret},
        {"TULO_AMAZON_REKOGNITION_HOST", _https->hostAndPort()},
        {"TULO_AMAZON_REKOGNITION_REGION", kRegion}};
    ASSERT_TRUE(_tarrow.Start({speech_test::NetworkTarrowBinary(), "--conffile=" + ini}, ProgramFolder(),
                              _dir.file("tarrow.log"), env));
    ASSERT_TRUE(Pump([&] { return _encoder->heard.Bytes().find(kBlock) != std::string::npos; }, 120s))
        << "the program never took caption control";
  }

  // Stills from the encoder, one a second from now on.
  void StartStills() {
    _bStills = true;
    _nextStill = Clock::now();
  }
  void SendStillWhenDue() {
    if (!_bStills || Clock::now() < _nextStill) return;
    _nextStill += 1s;
    // Whole cipher blocks, so the still arrives without padding.
    std::string still("\xff\xd8\xff\xe0", 4);
    still += "still-" + std::to_string(1000 + _stills.size());
    still.resize(16, 'x');
    _stills.push_back(still);
    _encoder->Call([&] {
      _encoder->conn.SendVideoStillData("jpg", still.data(), static_cast<unsigned>(still.size()));
    });
  }

  std::vector<http_test::ReceivedRequest> ImageRequests(const char* target) const {
    std::vector<http_test::ReceivedRequest> out;
    for (const auto& r : _https->requests()) {
      if (r.header("X-Amz-Target") == target) out.push_back(r);
    }
    return out;
  }

  // Seconds of audio the speech service has received on its first connection.
  double WatsonAudioSeconds() const {
    size_t bytes = 0;
    for (const auto& e : _ws->eventsOf("binary", 1)) bytes += e["hex"].asString().size() / 2;
    return static_cast<double>(bytes) / 32000.0;
  }

  // The encoder's screen: each shown row's number with its text.
  std::map<int, std::string> ScreenRows() {
    EncoderCommandParser port;
    (void)port.sendCommand(_encoder->heard.Bytes());
    cea608_test::CaptionViewer viewer(1);
    viewer.Feed(port.getOutput608Buffer());
    std::map<int, std::string> rows;
    std::istringstream lines(viewer.Screen());
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find('|');
      if (bar == std::string::npos) continue;
      rows[std::atoi(line.substr(0, bar).c_str())] = line.substr(bar + 1);
    }
    return rows;
  }
  // The row showing `word` (in lower case: a sentence's first word is
  // capitalised); 0 when none does.
  int RowOf(const std::string& word) {
    for (const auto& [row, text] : ScreenRows()) {
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find(word) != std::string::npos) return row;
    }
    return 0;
  }

  std::string Diagnostics() {
    std::string s = "\n---- encoder screen ----\n";
    if (_encoder) {
      for (const auto& [row, text] : ScreenRows()) s += std::to_string(row) + "|" + text + "\n";
    }
    if (_https) s += "---- HTTPS stand-in ----\n" + _https->reportText().substr(0, 4000);
    s += "\n---- tarrow output (end) ----\n" + _tarrow.LogTail(12000);
    return s;
  }

  // Neither on the program's output nor in its logs.
  void ExpectNoSecretShown() {
    std::string log = _tarrow.Log();
    const std::filesystem::path logs = ProgramFolder() + "/live_asr_logs";
    if (std::filesystem::exists(logs)) {
      for (const auto& entry : std::filesystem::directory_iterator(logs)) log += voro_test::ReadFile(entry.path().string());
    }
    EXPECT_NE(log.find("Captioning engine version"), std::string::npos);
    for (const char* secret : {kWatsonKey, kImageSecret, "vision/Network"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }

  asr_test::TestCertificates _certs{_dir.path()};
  speech_test::StandInLoop _loop;
  boost::asio::io_context& _ioc = _loop.ioc;
  std::optional<asr_test::FakeWsServer> _ws;
  std::optional<http_test::FakeHttpsServer> _https;
  bool _bStills = false;
  Clock::time_point _nextStill;
  std::vector<std::string> _stills;
};

TEST_F(VisionNetworkTest, StillsReachTheImageServiceEveryFourSecondsAndItsTextMovesTheCaptions) {
  // A line over the bottom of the picture, where the roll-up captions are.
  Json::Value script;
  script["routes"].append(Route("/identity/token",
                                Answer(200, R"({"access_token": "TOKEN-VISION-1", "expires_in": 3600})",
                                       "application/json")));
  script["routes"].append(
      Route("/", Answer(200, TextAnswer("LIVE FROM THE COURTHOUSE", 99.2, Box(0.85, 0.25, 0.06, 0.5))), kTextTarget));
  script["routes"].append(Route("/", Answer(200, FacesAnswer()), kFacesTarget));
  _https.emplace(_ioc, _certs.serverTls(), Write(script));
  _ws.emplace(_ioc, asr_test::FakeWsServerOptions{
                        _certs.serverTls(),
                        R"({"default": [{"expect": "text"}, {"send_text": "{\"state\": \"listening\"}"}]})"});
  ASSERT_NO_FATAL_FAILURE(StartTimedEncoder());
  ASSERT_NO_FATAL_FAILURE(StartTarrow("vision_positioning = 1\n", "localhost:" + std::to_string(_ws->port())));

  // A loud tone for the first 2 s of every 3, so that words in it pass the
  // level gate and the pauses end their sentences.
  std::vector<int16_t> tone(16000 * 120);
  for (size_t i = 0; i < tone.size(); ++i) {
    if (i % (3 * 16000) >= 2 * 16000) continue;
    tone[i] = static_cast<int16_t>(9000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  }
  size_t frameBytes = 0;
  _encoder->Call([&] { frameBytes = _encoder->conn.GetAudioFrameSize(); });
  ASSERT_GT(frameBytes, 0u);
  _audio = std::make_unique<speech_test::PacedAudio>(_encoder->conn, frameBytes, tone);
  _audio->Speak();

  // Words before the image service has said anything: the window's own row.
  ASSERT_TRUE(Pump([&] { return _ws->count("connect") >= 1 && WatsonAudioSeconds() >= 2.5; }));
  ASSERT_TRUE(_ws->sendText(1, Result({{"hello", 0.6, 0.9}, {"there", 1.0, 1.3}})));
  ASSERT_TRUE(Pump([&] { return RowOf("there") != 0; })) << "the first words never showed";
  const int before = RowOf("there");
  EXPECT_GE(before, 14) << "roll-up at the bottom";

  // Stills every second; the text line comes back over the window. Words
  // of each later burst of tone show where the window is, until it has
  // left the line.
  StartStills();
  const Clock::time_point stillsFrom = Clock::now();
  ASSERT_TRUE(Pump([&] { return !ImageRequests(kTextTarget).empty(); })) << "no still reached the image service";
  const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  int after = 0;
  double burst = 3.0 * std::ceil(WatsonAudioSeconds() / 3.0);
  for (const char* word : kWords) {
    ASSERT_TRUE(Pump([&] { return WatsonAudioSeconds() >= burst + 2.0; }));
    ASSERT_TRUE(_ws->sendText(1, Result({{word, burst + 0.6, burst + 1.2}})));
    ASSERT_TRUE(Pump([&] { return RowOf(word) != 0; })) << word << " never showed";
    after = RowOf(word);
    if (after < 14) break;
    burst += 3.0;
  }
  EXPECT_NE(after, before);
  // Row 13 ends where the line begins (0.04 + 0.92 x 13 / 15 = 0.837).
  EXPECT_LE(after, 13) << "the window left the text line";

  // Twenty seconds of stills: no two analyses less than 4 s apart.
  ASSERT_TRUE(Pump([&] { return Clock::now() - stillsFrom >= 20s; }, 60s));
  _bStills = false;
  const auto texts = ImageRequests(kTextTarget);
  const auto faces = ImageRequests(kFacesTarget);
  ASSERT_GE(texts.size(), 3u) << Diagnostics();
  EXPECT_LE(texts.size() * 3, _stills.size()) << "more than one analysis in four stills";
  EXPECT_EQ(faces.size(), texts.size());
  std::vector<std::string> sent;
  for (const auto& s : _stills) sent.push_back(voro_test::Base64(s));
  std::time_t last = 0;
  for (const auto& r : texts) {
    SCOPED_TRACE(r.n);
    const std::time_t at = FromAmzDate(r.header("X-Amz-Date"));
    // Dated to the second: more than 4 s apart is at least 4 apart in whole seconds.
    if (last != 0) {
      EXPECT_GE(at - last, 4);
    }
    last = at;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(r.header("Authorization").rfind(std::string("AWS4-HMAC-SHA256 Credential=") + kImageKeyId + "/", 0),
              0u);
    EXPECT_NE(r.header("Authorization").find(std::string("/") + kRegion + "/rekognition/aws4_request"),
              std::string::npos);
    Json::Value body;
    ASSERT_TRUE(Parse(r.body, &body)) << r.body;
    EXPECT_NE(std::find(sent.begin(), sent.end(), body["Image"]["Bytes"].asString()), sent.end())
        << "a still the encoder sent, whole";
  }
  _audio->Stop();
  _tarrow.Signal(SIGTERM);
  EXPECT_EQ(_tarrow.WaitExit(60s), 0) << Diagnostics();
  ExpectNoSecretShown();
}

TEST_F(VisionNetworkTest, APhraseLearnedFromTheStillsReachesTheRecognisersCustomModel) {
  // One server is the token, customization and image service; no audio
  // flows, so the recogniser never opens its speech connection.
  Json::Value script;
  script["routes"].append(Route(kCorporaPath, Answer(201, "{}", "application/json")));
  script["routes"].append(
      Route("/instances/inst-1/v1/customizations/cm-1/train", Answer(200, "{}", "application/json")));
  script["routes"].append(
      Route("/", Answer(200, TextAnswer("ACME EVENING NEWS", 99.6, Box(0.05, 0.1, 0.08, 0.5))), kTextTarget));
  script["routes"].append(Route("/", Answer(200, FacesAnswer("Jane Doe", 97.5)), kFacesTarget));
  _https.emplace(_ioc, _certs.serverTls(), Write(script));
  ASSERT_NO_FATAL_FAILURE(StartTimedEncoder());
  ASSERT_NO_FATAL_FAILURE(StartTarrow("vision_learning = 1\ncustom_model = cm-1\ncustomization_weight = 0.4\n",
                                      _https->hostAndPort()));
  StartStills();
  ASSERT_TRUE(Pump([&] {
    for (const auto& r : _https->requests()) {
      if (r.path.rfind(kCorporaPath, 0) == 0) return true;
    }
    return false;
  })) << "no corpus was uploaded";
  _bStills = false;
  std::vector<http_test::ReceivedRequest> uploads;
  for (const auto& r : _https->requests()) {
    if (r.path.rfind(kCorporaPath, 0) == 0) uploads.push_back(r);
  }
  ASSERT_EQ(uploads.size(), 1u);
  const http_test::ReceivedRequest& upload = uploads[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_NE(upload.path.find("?allow_overwrite=true"), std::string::npos) << upload.path;
  // The line and the name, each learned from the first analysed still.
  EXPECT_EQ(upload.body, "ACME EVENING NEWS\r\nJane Doe\r\n");
  EXPECT_EQ(upload.header("Authorization"), "Basic " + voro_test::Base64(std::string("apikey:") + kWatsonKey));
  EXPECT_FALSE(ImageRequests(kTextTarget).empty());
  _tarrow.Signal(SIGTERM);
  EXPECT_EQ(_tarrow.WaitExit(60s), 0) << Diagnostics();
  ExpectNoSecretShown();
}

}  // namespace

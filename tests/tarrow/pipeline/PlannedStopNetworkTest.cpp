// A planned stop through the whole network, for each recogniser: the tarrow
// program (the shipped start-up, only the test network's ports from the
// environment) captions a library encoder's programme with the recogniser
// played by a loopback stand-in of its service, and is sent SIGTERM in the
// middle of a sentence. The recogniser ends its stream as its protocol does;
// the stand-in answers that end with the sentence's final result, whose
// words must reach the encoder before the program hands the encoder back
// (the unblock command, then the release of caption control), and the
// SHUTDOWN packet is the last the supervisor hears. A stand-in that never
// answers the end still lets the program end by itself, with status 0.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventStreamMessage.h"
#include "FakeHttpsServer.h"
#include "FakeWsServer.h"
#include "SpeechNetwork.h"
#include "StandInLoop.h"
#include "SpeechServiceStandIn.h"
#include "TestCertificates.h"
#include "WatsonResultText.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";
const std::string kUnblock = std::string("\x03\x01", 2) + "7 f1\r";
// The sentence being spoken when the stop comes: its first three words are
// a partial result before it, the whole of it the final after.
const std::vector<std::string> kSentence = {"good", "evening", "and", "welcome", "to", "the", "late", "news"};
// Audio the service has before the stop.
constexpr size_t kAudioBytesBeforeStop = 3 * 32000;
constexpr std::chrono::seconds kLimit{120};

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// Word i of the sentence lies at 0.3 s + 0.3 s * i in the stream.
double StartOf(size_t i) { return 0.3 + 0.3 * static_cast<double>(i); }
double EndOf(size_t i) { return StartOf(i) + 0.25; }

// ---- each service's words, in its own documented shape

std::string WatsonResult(size_t nWords, bool bFinal) {
  speech_test::TimedWords words;
  for (size_t i = 0; i < nWords; ++i) words.emplace_back(kSentence[i], StartOf(i), EndOf(i));
  return speech_test::WatsonResultText(words, bFinal);
}

std::string RevResult(size_t nWords, bool bFinal) {
  Json::Value m;
  m["type"] = bFinal ? "final" : "partial";
  m["ts"] = StartOf(0);
  m["end_ts"] = EndOf(nWords - 1);
  for (size_t i = 0; i < nWords; ++i) {
    Json::Value e;
    e["type"] = "text";
    e["value"] = kSentence[i];
    e["ts"] = StartOf(i);
    e["end_ts"] = EndOf(i);
    if (bFinal) e["confidence"] = 0.9;
    m["elements"].append(e);
    if (!bFinal) continue;
    Json::Value space;
    space["type"] = "punct";
    space["value"] = " ";
    m["elements"].append(space);
  }
  return Write(m);
}

std::string AssemblyAITurn(size_t nWords, bool bEnd) {
  Json::Value m;
  m["type"] = "Turn";
  m["turn_order"] = 0;
  m["end_of_turn"] = bEnd;
  m["turn_is_formatted"] = bEnd;
  for (size_t i = 0; i < nWords; ++i) {
    Json::Value w;
    w["text"] = kSentence[i];
    w["start"] = static_cast<int>(StartOf(i) * 1000);
    w["end"] = static_cast<int>(EndOf(i) * 1000);
    w["confidence"] = 0.9;
    w["word_is_final"] = bEnd;
    m["words"].append(w);
  }
  return Write(m);
}

std::string SpeechmaticsTranscript(size_t nWords, bool bFinal) {
  Json::Value m;
  m["message"] = bFinal ? "AddTranscript" : "AddPartialTranscript";
  m["metadata"]["start_time"] = StartOf(0);
  m["metadata"]["end_time"] = EndOf(nWords - 1);
  for (size_t i = 0; i < nWords; ++i) {
    Json::Value w;
    w["type"] = "word";
    w["start_time"] = StartOf(i);
    w["end_time"] = EndOf(i);
    Json::Value alt;
    alt["content"] = kSentence[i];
    alt["confidence"] = 0.9;
    w["alternatives"].append(alt);
    m["results"].append(w);
  }
  return Write(m);
}

std::string AmazonTranscript(size_t nWords, bool bFinal) {
  Json::Value result;
  result["IsPartial"] = !bFinal;
  result["StartTime"] = StartOf(0);
  result["EndTime"] = EndOf(nWords - 1);
  Json::Value alt;
  std::string transcript;
  for (size_t i = 0; i < nWords; ++i) {
    Json::Value item;
    item["Content"] = kSentence[i];
    item["StartTime"] = StartOf(i);
    item["EndTime"] = EndOf(i);
    item["Type"] = "pronunciation";
    alt["Items"].append(item);
    transcript += (i ? " " : "") + kSentence[i];
  }
  alt["Transcript"] = transcript;
  result["Alternatives"].append(alt);
  Json::Value m;
  m["Transcript"]["Results"].append(result);
  EventStreamMessage frame;
  frame.setHeader(":message-type", "event", EventStreamMessage::kStringType);
  frame.setHeader(":event-type", "TranscriptEvent", EventStreamMessage::kStringType);
  frame.setHeader(":content-type", "application/json", EventStreamMessage::kStringType);
  frame.setPayload(Write(m));
  return frame.encode();
}

// ---- the recognisers

bool TextHolds(const Json::Value& e, const std::string& piece) {
  return e["event"].asString() == "text" && e["data"].asString().find(piece) != std::string::npos;
}

struct Recogniser {
  const char* name;
  // The program's settings after the engine line.
  std::string settings;
  // Plain ws (on premises), else wss behind the test authority.
  bool bPlainWs = false;
  // What the stand-in says on each connection, unasked.
  std::string script;
  // The program's environment besides the test network's: its secret and
  // where the service is ("localhost:port", the port alone).
  std::function<std::map<std::string, std::string>(const std::string& hostAndPort, uint16_t port)> env;
  // The end of the stream, among what the stand-in heard.
  std::function<bool(const Json::Value& event)> isEnd;
  // The partial result before the stop (three words), the final after.
  std::function<void(asr_test::FakeWsServer& ws, int conn)> sayPartial;
  std::function<void(asr_test::FakeWsServer& ws, int conn)> answerEnd;
};

const std::vector<Recogniser>& Recognisers() {
  static const std::vector<Recogniser> kRecognisers = {
      {"watson", "engine = watson\n", false,
       R"({"default": [{"expect": "text"}, {"send_text": "{\"state\": \"listening\"}"}]})",
       [](const std::string& host, uint16_t) {
         return std::map<std::string, std::string>{{"TULO_WATSON_SECRET_KEY", "WATSON-STOP-KEY"},
                                                   {"TULO_WATSON_URI_BASE", host + "/instances/inst-1"}};
       },
       [](const Json::Value& e) { return TextHolds(e, "\"stop\""); },
       [](asr_test::FakeWsServer& ws, int conn) { ws.sendText(conn, WatsonResult(3, false)); },
       [](asr_test::FakeWsServer& ws, int conn) {
         ws.sendText(conn, WatsonResult(kSentence.size(), true));
         ws.sendText(conn, R"({"state": "listening"})");
       }},
      {"rev", "engine = rev\n", false,
       R"({"default": [{"send_text": "{\"type\": \"connected\", \"id\": \"job-stop\"}"}]})",
       [](const std::string& host, uint16_t) {
         return std::map<std::string, std::string>{{"TULO_REV_ACCESS_TOKEN", "REV-STOP-TOKEN"},
                                                   {"TULO_REV_STREAMING_HOST", host}};
       },
       [](const Json::Value& e) { return e["event"].asString() == "text" && e["data"].asString() == "EOS"; },
       [](asr_test::FakeWsServer& ws, int conn) { ws.sendText(conn, RevResult(3, false)); },
       [](asr_test::FakeWsServer& ws, int conn) {
         ws.sendText(conn, RevResult(kSentence.size(), true));
         ws.close(conn, 1000);
       }},
      {"assemblyai", "engine = assemblyai\n", false,
       R"({"default": [{"send_text": "{\"type\": \"Begin\", \"id\": \"s-stop\", \"expires_at\": 1765792800}"}]})",
       [](const std::string& host, uint16_t) {
         return std::map<std::string, std::string>{{"TULO_ASSEMBLYAI_ACCESS_TOKEN", "AAI-STOP-TOKEN"},
                                                   {"TULO_ASSEMBLYAI_REALTIME_HOST", host}};
       },
       [](const Json::Value& e) { return TextHolds(e, "Terminate"); },
       [](asr_test::FakeWsServer& ws, int conn) { ws.sendText(conn, AssemblyAITurn(3, false)); },
       [](asr_test::FakeWsServer& ws, int conn) {
         ws.sendText(conn, AssemblyAITurn(kSentence.size(), true));
         ws.sendText(conn, R"({"type": "Termination", "audio_duration_seconds": 4, "session_duration_seconds": 4})");
         ws.close(conn, 1000);
       }},
      {"speechmatics hosted", "engine = speechmatics\nsm_type = saas\n", false,
       R"({"default": [{"expect": "text"}, {"send_text": "{\"message\": \"RecognitionStarted\", \"id\": \"sm-1\"}"}]})",
       [](const std::string& host, uint16_t) {
         return std::map<std::string, std::string>{{"TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN", "SM-STOP-TOKEN"},
                                                   {"TARROW_TEST_SM_IP", host}};
       },
       [](const Json::Value& e) { return TextHolds(e, "EndOfStream"); },
       [](asr_test::FakeWsServer& ws, int conn) { ws.sendText(conn, SpeechmaticsTranscript(3, false)); },
       [](asr_test::FakeWsServer& ws, int conn) {
         ws.sendText(conn, SpeechmaticsTranscript(kSentence.size(), true));
         ws.sendText(conn, R"({"message": "EndOfTranscript"})");
       }},
      {"speechmatics on premises", "engine = speechmatics\n", true,
       R"({"default": [{"expect": "text"}, {"send_text": "{\"message\": \"RecognitionStarted\", \"id\": \"sm-2\"}"}]})",
       [](const std::string&, uint16_t port) {
         return std::map<std::string, std::string>{{"TARROW_TEST_SM_IP", "127.0.0.1:" + std::to_string(port)}};
       },
       [](const Json::Value& e) { return TextHolds(e, "EndOfStream"); },
       [](asr_test::FakeWsServer& ws, int conn) { ws.sendText(conn, SpeechmaticsTranscript(3, false)); },
       [](asr_test::FakeWsServer& ws, int conn) {
         ws.sendText(conn, SpeechmaticsTranscript(kSentence.size(), true));
         ws.sendText(conn, R"({"message": "EndOfTranscript"})");
       }},
      {"amazon transcribe", "engine = amazon-transcribe\n", false, "",
       [](const std::string&, uint16_t port) {
         return std::map<std::string, std::string>{{"TULO_AMAZON_ACCESS_KEY_ID", "AKIDSTOPTEST"},
                                                   {"TULO_AMAZON_SECRET_ACCESS_KEY", "stop/Secret+Key"},
                                                   {"TULO_AMAZON_TRANSCRIBE_HOST", "localhost"},
                                                   {"TULO_AMAZON_TRANSCRIBE_PORT", std::to_string(port)}};
       },
       // The empty audio event: its headers and nothing more.
       [](const Json::Value& e) { return e["event"].asString() == "binary" && e["hex"].asString().size() < 2 * 200; },
       [](asr_test::FakeWsServer& ws, int conn) { ws.sendBinary(conn, AmazonTranscript(3, false)); },
       [](asr_test::FakeWsServer& ws, int conn) {
         ws.sendBinary(conn, AmazonTranscript(kSentence.size(), true));
         ws.close(conn, 1000);
       }},
  };
  return kRecognisers;
}

class PlannedStopNetworkTest : public speech_test::ProgramNetworkTest {
 protected:
  void SetUp() override {
    LibraryRelayTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(_certs.ok());
    ASSERT_NO_FATAL_FAILURE(StartTimedEncoder());
    // A steady tone: every word lies in sound.
    std::vector<int16_t> tone(16000 * 60);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<int16_t>(9000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    }
    size_t frameBytes = 0;
    _encoder->Call([&] { frameBytes = _encoder->conn.GetAudioFrameSize(); });
    ASSERT_GT(frameBytes, 0u);
    _audio = std::make_unique<speech_test::PacedAudio>(_encoder->conn, frameBytes, tone);
    _audio->Loop();
    _audio->Speak();
  }

  void TearDown() override {
    if (_program && _program->Running()) {
      _program->Signal(SIGKILL);
      (void)_program->WaitExit(20s);
    }
    EndRun([this] { return Diagnostics(); });
    _ws.reset();
    _https.reset();
    _msStandIn.reset();
    _loop.Drain();
    LibraryRelayTest::TearDown();
  }

  // Runs the stand-ins until `done` holds; false when the limit passed first.
  bool Pump(const std::function<bool()>& done, std::chrono::seconds limit = kLimit) {
    return asr_test::RunUntil(_ioc, done, limit) && done();
  }

  // The program with `settings` and `env`, until it takes caption control.
  void StartProgram(const std::string& settings, std::map<std::string, std::string> env) {
    _supervisor.reset();
    std::string ini;
    ASSERT_NO_FATAL_FAILURE(WriteProgramFolder("logprefix = stop\ndisplay_style = rollup\n" + settings, &ini));
    env["TARROW_TEST_CS_PORT"] = std::to_string(server.ep.plainPort);
    env["TARROW_TEST_AUDIO_PORT"] = std::to_string(ferryman_test::QuietAudioPort());
    env["SSL_CERT_FILE"] = _certs.caFile();
    _program = std::make_unique<speech_test::LoggedProcess>();
    _nHeardFrom = _encoder->heard.Bytes().size();
    ASSERT_TRUE(_program->Start({speech_test::NetworkTarrowBinary(), "--conffile=" + ini}, ProgramFolder(),
                                _dir.file("tarrow.log"), env));
    ASSERT_TRUE(Pump([&] { return Heard().find(kBlock) != std::string::npos || !_program->Running(); }) &&
                _program->Running())
        << "the program never took caption control\n"
        << Diagnostics();
  }

  // What the encoder heard from this run of the program.
  std::string Heard() { return _encoder->heard.Bytes().substr(_nHeardFrom); }

  // The words the encoder was shown before the program unblocked upstream.
  std::vector<std::string> WordsBeforeHandBack() {
    const std::string heard = Heard();
    const size_t unblock = heard.find(kUnblock);
    speech_test::TimedCaptions shown;
    (void)shown.Take(heard.substr(0, unblock), Clock::now());
    return shown.Texts();
  }

  // SIGTERM, then until the program ends; its status (-1: not in the limit).
  int StopAndWait(const std::function<void()>& whileStopping) {
    _program->Signal(SIGTERM);
    if (!Pump([&] {
          whileStopping();
          return !_program->Running();
        })) {
      return -1;
    }
    return _program->WaitExit(1s);
  }

  // The supervisor heard the program's last packet: SHUTDOWN, nothing after.
  void ExpectShutdownPacketLast() {
    std::string lastType;
    for (;;) {
      const Json::Value e = _supervisor->next();
      if (e.isNull() || e["event"].asString() == "closed") break;
      if (e["event"].asString() != "frame") continue;
      Json::Value payload;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      const std::string text = e["payload"].asString();
      if (reader->parse(text.data(), text.data() + text.size(), &payload, nullptr)) {
        lastType = payload["type"].asString();
      }
    }
    EXPECT_EQ(lastType, "SHUTDOWN") << _supervisor->seen().substr(0, 6000);
  }

  std::string Diagnostics() {
    std::string s = "\n---- captions at the encoder ----\n";
    if (_encoder) s += _encoder->listener.captions.Shown();
    if (_ws) {
      s += "\n---- stand-in ----\n";
      for (const Json::Value& e : _ws->events()) {
        if (e["event"].asString() != "binary") s += Write(e).substr(0, 300) + "\n";
      }
    }
    if (_program) s += "\n---- tarrow output (end) ----\n" + _program->LogTail(12000);
    const std::string logs = ProgramFolder() + "/live_asr_logs";
    if (std::filesystem::exists(logs)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = voro_test::ReadFile(entry.path().string());
        s += "\n---- tarrow log (end) ----\n" + (text.size() > 8000 ? text.substr(text.size() - 8000) : text);
      }
    }
    return s;
  }

  // Binary bytes the stand-in has had on a connection.
  size_t AudioBytesAt(int conn) const {
    size_t bytes = 0;
    for (const auto& e : _ws->eventsOf("binary", conn)) bytes += e["hex"].asString().size() / 2;
    return bytes;
  }

  // One stop of the program captioning with `r`: the stand-in answers the
  // end of the stream unless `bSilent`.
  void RunStop(const Recogniser& r, bool bSilent) {
    _ws.reset();
    _https.reset();
    asr_test::FakeWsServerOptions options;
    if (!r.bPlainWs) options.tls = _certs.serverTls();
    options.script = r.script;
    _ws.emplace(_ioc, options);
    const std::string host = "localhost:" + std::to_string(_ws->port());
    std::map<std::string, std::string> env = r.env(host, _ws->port());
    if (std::string(r.name) == "watson") {
      _https.emplace(_ioc, _certs.serverTls(),
                     R"({"routes": [{"prefix": "/identity/token", "answers": [{"status": 200, "body":)"
                     R"( "{\"access_token\": \"TOKEN-STOP\", \"expires_in\": 3600}", "headers":)"
                     R"( [["Content-Type", "application/json"]]}]}]})");
      env["TULO_WATSON_TOKEN_HOST"] = _https->hostAndPort();
    }
    std::string settings = r.settings;
    if (env.count("TARROW_TEST_SM_IP") != 0) {
      settings += "sm_ip = " + env["TARROW_TEST_SM_IP"] + "\n";
      env.erase("TARROW_TEST_SM_IP");
    }
    ASSERT_NO_FATAL_FAILURE(StartProgram(settings, env));

    // The sentence is under way: the service has its first seconds and
    // has said its first words.
    ASSERT_TRUE(Pump([&] {
      return _ws->count("connect") >= 1 && AudioBytesAt(LastConnection()) >= kAudioBytesBeforeStop;
    }))
        << Diagnostics();
    const int conn = LastConnection();
    r.sayPartial(*_ws, conn);

    bool bAnswered = false;
    const int status = StopAndWait([&] {
      if (bSilent || bAnswered) return;
      for (const Json::Value& e : _ws->events()) {
        if (e["conn"].asInt() != conn || !r.isEnd(e)) continue;
        bAnswered = true;
        r.answerEnd(*_ws, conn);
        return;
      }
    });
    EXPECT_EQ(status, 0) << Diagnostics();
    bool bEnded = false;
    for (const Json::Value& e : _ws->events()) bEnded = bEnded || (e["conn"].asInt() == conn && r.isEnd(e));
    EXPECT_TRUE(bEnded) << "the recogniser never ended its stream" << Diagnostics();
    EXPECT_NE(Heard().find(kUnblock), std::string::npos) << "the encoder was never handed back" << Diagnostics();
    if (!bSilent) {
      EXPECT_TRUE(bAnswered);
      EXPECT_EQ(WordsBeforeHandBack(), kSentence) << Diagnostics();
    }
    ExpectShutdownPacketLast();
  }

  int LastConnection() const {
    const std::vector<Json::Value> connects = _ws->eventsOf("connect");
    return connects.empty() ? 0 : connects.back()["conn"].asInt();
  }

  // The same with the Microsoft recogniser: the vendor's SDK in the shipped
  // child against the stand-in of the speech service.
  void RunMicrosoftStop(bool bSilent) {
    _msStandIn.reset();
    ms_test::StandInOptions options;
    options.key = kMsKey;
    options.bytesPerPhrase = kAudioBytesBeforeStop;
    options.endPhrase = "Good evening and welcome to the late news.";
    options.bSilentAtEnd = bSilent;
    _msStandIn = std::make_unique<ms_test::SpeechServiceStandIn>(options);
    ASSERT_TRUE(_msStandIn->ok()) << "the speech service stand-in did not start";
    ASSERT_NO_FATAL_FAILURE(StartProgram("engine = microsoft\nbase_model = en-US\n",
                                         {{"TULO_MICROSOFT_SUBSCRIPTION_KEY", kMsKey},
                                          {"TULO_MICROSOFT_SPEECH_HOST", _msStandIn->host()},
                                          {"NODE_EXTRA_CA_CERTS", _msStandIn->caFile()},
                                          {"MICROSOFT_SPEECH_NODE_SCRIPT", ms_test::SdkChildScript()}}));
    ASSERT_TRUE(Pump([&] { return _msStandIn->count("sent") >= 3; })) << Diagnostics();
    EXPECT_EQ(StopAndWait([] {}), 0) << Diagnostics();
    EXPECT_GE(_msStandIn->count("audio_end"), 1u) << "the SDK never ended its audio" << Diagnostics();
    EXPECT_NE(Heard().find(kUnblock), std::string::npos) << "the encoder was never handed back" << Diagnostics();
    if (!bSilent) {
      EXPECT_EQ(WordsBeforeHandBack(), kSentence) << Diagnostics();
    }
    ExpectShutdownPacketLast();
  }

  static constexpr const char* kMsKey = "MSKEY-stop-5a7e";

  asr_test::TestCertificates _certs{_dir.path()};
  speech_test::StandInLoop _loop;
  boost::asio::io_context& _ioc = _loop.ioc;
  std::optional<asr_test::FakeWsServer> _ws;
  std::optional<http_test::FakeHttpsServer> _https;
  std::unique_ptr<ms_test::SpeechServiceStandIn> _msStandIn;
  std::unique_ptr<speech_test::LoggedProcess> _program;
  size_t _nHeardFrom = 0;
};

TEST_F(PlannedStopNetworkTest, TheServicesLastWordsAirBeforeTheEncoderIsHandedBack) {
  for (const Recogniser& r : Recognisers()) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(RunStop(r, false));
  }
  if (!ms_test::SdkInstalled()) GTEST_SKIP() << ms_test::kSdkMissing;
  SCOPED_TRACE("microsoft");
  RunMicrosoftStop(false);
}

TEST_F(PlannedStopNetworkTest, AServiceThatNeverEndsTheStreamStillLetsTheProgramEnd) {
  for (const Recogniser& r : Recognisers()) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(RunStop(r, true));
  }
  if (!ms_test::SdkInstalled()) GTEST_SKIP() << ms_test::kSdkMissing;
  SCOPED_TRACE("microsoft");
  RunMicrosoftStop(true);
}

}  // namespace

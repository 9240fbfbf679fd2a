// scripts/local-recogniser.py, the local recogniser: speech that flite
// speaks recognised through the real on-premises client, its error
// messages, and its stop on SIGTERM.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "FakeWsServer.h"
#include "LocalRecogniserProcess.h"
#include "ManualAsrClock.h"
#include "SpeechmaticsTestLog.h"
#include "SpeechmaticsTestSupport.h"
#include "SpeechmaticsWebSocket.h"
#include "TestSupport.h"

namespace {

using asr_test::RunUntil;
using boost::posix_time::milliseconds;
using S = sws_status_type;

// The text has 24 words and serves both as flite's input and as the reference for the error rate.
const char* const kNewsScript =
    "The city council approved a new budget on Tuesday, adding money for schools and roads. "
    "Officials said the plan would take effect next month.";

// The parser's verdict is not reported; callers look at members, and a missing member reads as an
// empty string.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

// The on-premises recogniser, counting the service's acknowledgements.
class CountingRecogniser : public SpeechmaticsWebSocket {
 public:
  using SpeechmaticsWebSocket::SpeechmaticsWebSocket;
  // Counts first and then hands the message on, so the client under test behaves as it would
  // without the counter.
  void on_message(connection_hdl hdl, message_ptr msg) override {
    if (msg && Parse(msg->get_payload())["message"].asString() == "AudioAdded") ++acknowledged;
    SpeechmaticsWebSocket::on_message(hdl, msg);
  }
  size_t acknowledged = 0;
};

// A bare WebSocket client that sends what a case says and keeps what comes.
class RawClient {
 public:
  using Client = websocketpp::client<websocketpp::config::asio_client>;

  // Only starts the connection: the handlers fire once the test runs the io_context. They capture
  // `this`, so the object must stay in place while that context can still run them.
  RawClient(boost::asio::io_context& ioc, uint16_t port) {
    _client.clear_access_channels(websocketpp::log::alevel::all);
    _client.clear_error_channels(websocketpp::log::elevel::all);
    _client.init_asio(&ioc);
    _client.set_open_handler([this](websocketpp::connection_hdl) { opened = true; });
    _client.set_fail_handler([this](websocketpp::connection_hdl) { failed = true; });
    _client.set_close_handler([this](websocketpp::connection_hdl hdl) {
      closed = true;
      closeCode = _client.get_con_from_hdl(hdl)->get_remote_close_code();
    });
    _client.set_message_handler(
        [this](websocketpp::connection_hdl, Client::message_ptr msg) { texts.push_back(msg->get_payload()); });
    websocketpp::lib::error_code ec;
    auto con = _client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/v2", ec);
    _hdl = con->get_handle();
    _client.connect(con);
  }
  void sendText(const std::string& text) {
    // With an error_code the send does not throw; a failed one shows up in the test as a reply
    // that does not come.
    websocketpp::lib::error_code ec;
    _client.send(_hdl, text, websocketpp::frame::opcode::text, ec);
  }
  void sendBinary(const std::string& bytes) {
    websocketpp::lib::error_code ec;
    _client.send(_hdl, bytes.data(), bytes.size(), websocketpp::frame::opcode::binary, ec);
  }
  // The messages that came, by their "message" member.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(Parse(t)["message"].asString());
    return out;
  }

  // Written by the handlers while the test drives the io_context, and polled by its RunUntil
  // conditions.
  bool opened = false;
  bool failed = false;
  bool closed = false;
  uint16_t closeCode = 0;
  std::vector<std::string> texts;

 private:
  Client _client;
  websocketpp::connection_hdl _hdl;
};

// Both arguments are pasted into the JSON unescaped: `audioFormat` must be a complete JSON object,
// `language` plain text. The defaults are a start the recogniser accepts, so a case can vary one
// part at a time.
std::string Start(const std::string& audioFormat = R"({"type": "raw", "encoding": "pcm_s16le", "sample_rate": 16000})",
                  const std::string& language = "en") {
  return R"({"message": "StartRecognition", "audio_format": )" + audioFormat +
         R"(, "transcription_config": {"language": ")" + language + R"("}})";
}

class LocalRecogniserTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against port 0.
  void SetUp() override { ASSERT_TRUE(_recogniser.ok()) << "scripts/local-recogniser.py did not start"; }

  // Each test gets its own process. Members are destroyed in reverse order, so the io_context goes
  // before the process is stopped.
  sm_test::LocalRecogniserProcess _recogniser;
  boost::asio::io_context _ioc;
};

TEST_F(LocalRecogniserTest, RecognisesFliteSpeechThroughTheClient) {
  voro_test::TempDir dir;
  const std::string speech = sm_test::SpeakWithFlite(kNewsScript, dir.path());
  // At 16000 samples of 2 bytes a second, 32000 bytes are one second of speech.
  ASSERT_GT(speech.size(), 32000u) << "flite made no speech";
  // Two seconds of silence follow the speech, because the results are checked before the client is
  // closed and the last words need a pause after them to be finished.
  const std::string audio = speech + std::string(2 * 32000, '\0');

  asr_test::ManualAsrClock clock;
  sm_test::RecordingLog log;
  SpeechmaticsInitParams params;
  params.sm_ip = "127.0.0.1:" + std::to_string(_recogniser.port());
  CountingRecogniser rec(_ioc, &params, 0);
  sm_test::TrackRecorder track;
  track.attach(rec);

  const std::string silence(640, '\0');
  // This chunk makes the client connect; it is not counted in `chunks`.
  rec.sendAudio(silence.data(), silence.size());
  ASSERT_TRUE(RunUntil(_ioc, [&] { return rec.isReady(); }));
  // Word times are checked against this moment, when the first counted chunk is sent. The clock
  // moves only by hand, so no real delay gets into them.
  const auto audioStart = clock.now();
  size_t chunks = 0;
  for (size_t at = 0; at + 640 <= audio.size(); at += 640, ++chunks) {
    // 640 bytes are 320 samples, or 20 ms, so the clock keeps step with the audio sent.
    if (chunks > 0) clock.advanceMillis(20);
    rec.sendAudio(audio.data() + at, 640);
    // A context that ran out of work stays stopped until restarted, and poll would then run
    // nothing. Polling between chunks lets replies in without waiting for them.
    _ioc.restart();
    _ioc.poll();
  }
  ASSERT_TRUE(RunUntil(_ioc, [&] { return rec.acknowledged == chunks; }, asr_test::kEventLimit * 3));

  std::string heard;
  boost::posix_time::ptime lastEnd = audioStart;
  for (const auto& result : track.results()) {
    for (const auto& w : result.aResultWords.getWordsConst()) {
      SCOPED_TRACE(w->getWord());
      EXPECT_GE(w->getStart(), lastEnd) << "words in order, times increasing";
      EXPECT_GT(w->getEnd(), w->getStart());
      lastEnd = w->getEnd();
      heard += w->getWord() + " ";
    }
  }
  // 32 bytes make one millisecond, so 256000 bytes of speech would allow word ends up to 8000 ms.
  // The added silence is left out: no word may end in it.
  EXPECT_LE(lastEnd, audioStart + milliseconds(static_cast<long>(speech.size() / 32)));
  const double wer = sm_test::WordErrorRate(kNewsScript, heard);
  // Of 24 words, 8 errors give 0.333 and pass, 9 give 0.375 and fail.
  EXPECT_LE(wer, 0.35) << "heard: " << heard;
  RecordProperty("word_error_rate", std::to_string(wer));
  std::cout << "word error rate " << wer << ", heard: " << heard << std::endl;
  EXPECT_TRUE(track.errors().empty());
  rec.close();
  // Runs the loop on so that the close can complete before the client is destroyed.
  RunUntil(_ioc, [&] { return rec.getStatus() == S::SWS_IDLE; });
}

TEST_F(LocalRecogniserTest, ErrorMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // sent in order; "<audio>" is a binary frame
    std::string type;
  };
  const Case kCases[] = {
      {"text that is not JSON", {"hello there"}, "invalid_message"},
      {"JSON that is no object", {"[1, 2]"}, "invalid_message"},
      {"a message it does not know", {R"({"message": "SetRecognitionConfig"})"}, "invalid_message"},
      {"audio before the start", {"<audio>"}, "protocol_error"},
      {"end of stream before the start", {R"({"message": "EndOfStream", "last_seq_no": 0})"}, "protocol_error"},
      {"a second start", {Start(), Start()}, "protocol_error"},
      {"8 kHz audio", {Start(R"({"type": "raw", "encoding": "pcm_s16le", "sample_rate": 8000})")},
       "invalid_audio_type"},
      {"float samples", {Start(R"({"type": "raw", "encoding": "pcm_f32le", "sample_rate": 16000})")},
       "invalid_audio_type"},
      {"a file type", {Start(R"({"type": "file"})")}, "invalid_audio_type"},
      {"French", {Start(R"({"type": "raw", "encoding": "pcm_s16le", "sample_rate": 16000})", "fr")},
       "invalid_model"},
  };
  // One process serves all the cases in turn, so an error on one connection must leave it able to
  // accept the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(_ioc, _recogniser.port());
    ASSERT_TRUE(RunUntil(_ioc, [&] { return client.opened || client.failed; }));
    ASSERT_TRUE(client.opened);
    // The texts go out without waiting for replies between them; the second start is therefore
    // queued right behind the first.
    for (const auto& t : c.texts) {
      if (t == "<audio>") {
        client.sendBinary(std::string(640, '\0'));
      } else {
        client.sendText(t);
      }
    }
    ASSERT_TRUE(RunUntil(_ioc, [&] { return client.closed; }));
    ASSERT_FALSE(client.texts.empty());
    // The error is the last message, not necessarily the first: in the case of a second start, the
    // first may be answered with RecognitionStarted. Waiting for the close ensures that nothing
    // more follows.
    const Json::Value error = Parse(client.texts.back());
    EXPECT_EQ(error["message"].asString(), "Error");
    EXPECT_EQ(error["type"].asString(), c.type);
    EXPECT_FALSE(error["reason"].asString().empty());
    // 1000 is the normal closure code, which would hide the failure from a client that looks only
    // at the close.
    EXPECT_NE(client.closeCode, 1000);
  }
}

TEST_F(LocalRecogniserTest, AcknowledgesFramesAndEndsTheTranscript) {
  RawClient client(_ioc, _recogniser.port());
  ASSERT_TRUE(RunUntil(_ioc, [&] { return client.opened; }));
  client.sendText(Start());
  // The audio must wait for this answer, since audio before the start is a protocol error.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return client.texts.size() == 1; }));
  EXPECT_EQ(Parse(client.texts[0])["message"].asString(), "RecognitionStarted");
  EXPECT_FALSE(Parse(client.texts[0])["id"].asString().empty());
  for (int i = 0; i < 3; ++i) client.sendBinary(std::string(640, '\0'));
  client.sendText(R"({"message": "EndOfStream", "last_seq_no": 3})");
  ASSERT_TRUE(RunUntil(_ioc, [&] { return !client.texts.empty() && client.kinds().back() == "EndOfTranscript"; }));
  // The exact list also shows that three frames of silence yield no transcript messages.
  EXPECT_EQ(client.kinds(),
            (std::vector<std::string>{"RecognitionStarted", "AudioAdded", "AudioAdded", "AudioAdded", "EndOfTranscript"}));
  // Index 0 is RecognitionStarted, so index 3 is the third acknowledgement; sequence numbers count
  // from 1 and match the last_seq_no sent.
  EXPECT_EQ(Parse(client.texts[3])["seq_no"].asInt(), 3);
}

TEST_F(LocalRecogniserTest, AWrongLanguageEndsTheClientsJob) {
  sm_test::RecordingLog log;
  SpeechmaticsInitParams params;
  params.sm_ip = "127.0.0.1:" + std::to_string(_recogniser.port());
  params.base_model = "de";
  // The 4 given here comes back as the second value of the reported error, which ties the error to
  // this recogniser.
  SpeechmaticsWebSocket rec(_ioc, &params, 4);
  sm_test::TrackRecorder track;
  track.attach(rec);
  const std::string chunk(640, '\0');
  rec.sendAudio(chunk.data(), chunk.size());
  // The chunk sent above starts the connection, and the refusal of "de" arrives while this loop
  // runs.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return !track.errors().empty(); }));
  EXPECT_EQ(track.errors()[0].first, ERROR_INVALID_PARAMS);
  EXPECT_EQ(track.errors()[0].second, 4u);
  EXPECT_EQ(rec.getStatus(), S::SWS_FAILED);
}

TEST_F(LocalRecogniserTest, StopsCleanlyOnSigterm) {
  RawClient client(_ioc, _recogniser.port());
  ASSERT_TRUE(RunUntil(_ioc, [&] { return client.opened; }));
  client.sendText(Start());
  ASSERT_TRUE(RunUntil(_ioc, [&] { return client.texts.size() == 1; }));
  // The recogniser closes its streams before it ends, so the client must
  // answer the close meanwhile.
  _recogniser.terminate();
  // This has to come before wait(), which blocks the thread and would leave the client unable to
  // answer the close.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return client.closed; }));
  // 1001 is the WebSocket code for an endpoint going away, as a server shutting down does.
  EXPECT_EQ(client.closeCode, 1001);
  EXPECT_EQ(_recogniser.wait(), 0);
}

// Streams that start at the same moment each get a recogniser (each used
// to set pocketsphinx up on its own thread, and one could hang there), and a
// SIGTERM ends the process while all six are busy and none of their clients
// answers the close: it does not wait out the close handshakes (10 s each).
TEST_F(LocalRecogniserTest, SixStreamsOpenedAtOnceThenSigterm) {
  constexpr size_t kStreams = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  // No handler runs while the clients are being made, so their connections proceed together once
  // the loop starts.
  for (size_t i = 0; i < kStreams; ++i) clients.push_back(std::make_unique<RawClient>(_ioc, _recogniser.port()));
  const auto all = [&](const std::function<bool(const RawClient&)>& f) {
    for (const auto& c : clients) {
      if (!f(*c)) return false;
    }
    return true;
  };
  ASSERT_TRUE(RunUntil(_ioc, [&] { return all([](const RawClient& c) { return c.opened; }); }));
  for (auto& c : clients) c->sendText(Start());
  ASSERT_TRUE(RunUntil(_ioc, [&] { return all([](const RawClient& c) { return !c.texts.empty(); }); },
                       asr_test::kEventLimit * 3));
  for (const auto& c : clients) EXPECT_EQ(c->kinds().front(), "RecognitionStarted");

  // Each 16-bit sample is 0x1111, or 4369, so the frames are not digital silence. Fifty of them
  // give each stream one second of audio.
  const std::string speech(640, '\x11');
  for (int frame = 0; frame < 50; ++frame) {
    for (auto& c : clients) c->sendBinary(speech);
  }
  // More than ten messages means each stream has its start confirmed and at least ten further
  // replies, so the signal arrives after recognition has got under way.
  ASSERT_TRUE(RunUntil(_ioc, [&] { return all([](const RawClient& c) { return c.texts.size() > 10; }); }));
  // The clients' I/O stops here: no close is answered.
  _recogniser.terminate();
  // A bounded wait turns a hang into a result of -2 and a failed check, where wait() would block
  // the whole test run.
  EXPECT_EQ(_recogniser.waitFor(asr_test::kEventLimit), 0);
}

}  // namespace

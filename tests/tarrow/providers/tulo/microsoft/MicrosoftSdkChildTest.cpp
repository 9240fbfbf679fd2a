// The Microsoft recogniser over the vendor's own JavaScript speech SDK, run
// in its child as the engine runs it, pointed through fromEndpoint at a
// loopback stand-in of the speech service that answers with the service's
// documented messages (turn.start, speech.hypothesis, a detailed
// speech.phrase with NBest and no DisplayText, turn.end, a 401 refusal).
// What the stand-in sees is what the SDK sends for our settings: the
// endpoint URL and its query, the configuration and context messages, and
// every byte of our audio. A child killed under the recogniser is noticed
// and started again; one that cannot start is refused with its reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AwsCrypto.h"
#include "ManualAsrClock.h"
#include "MicrosoftProvider.h"
#include "MicrosoftSdkChild.h"
#include "ProviderTestLog.h"
#include "SpeechServiceStandIn.h"
#include "TarrowGlobals.h"
#include "TestCertificates.h"
#include "WordInfo.h"

namespace {

using Strings = std::vector<std::string>;

constexpr const char* kKey = "MSKEY-sdk-5f2a9c71e3";
constexpr size_t kChunkBytes = 640;
const Strings kPhrases = {"Good evening and welcome to the late news.", "Here is the weather."};

Strings Texts(AsrMessage m) {
  Strings out;
  for (const auto& w : m.aResultWords.getWords()) out.push_back(w->getWord());
  return out;
}

// The query of a request path, as name -> value.
std::map<std::string, std::string> QueryOf(const std::string& path) {
  std::map<std::string, std::string> out;
  const size_t q = path.find('?');
  if (q == std::string::npos) return out;
  size_t at = q + 1;
  while (at <= path.size()) {
    size_t end = path.find('&', at);
    if (end == std::string::npos) end = path.size();
    const std::string pair = path.substr(at, end - at);
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

class MicrosoftSdkChildTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!ms_test::SdkInstalled()) GTEST_SKIP() << ms_test::kSdkMissing;
    VoroAPI::SetVoroAPILogPrinter(&_log);
    TULO_MICROSOFT_SUBSCRIPTION_KEY = kKey;
  }
  void TearDown() override {
    _provider.reset();
    _standIn.reset();
    EXPECT_EQ(_log.all().find(kKey), std::string::npos) << "the key in the log";
    TULO_MICROSOFT_SUBSCRIPTION_KEY.clear();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }

  bool startStandIn(const std::string& acceptedKey) {
    _standIn = std::make_unique<ms_test::SpeechServiceStandIn>(ms_test::StandInOptions{acceptedKey, kPhrases, 16000});
    if (!_standIn->ok()) return false;
    _ca = std::make_unique<asr_test::ScopedEnv>("NODE_EXTRA_CA_CERTS", _standIn->caFile());
    return true;
  }

  ScriptChildSettings settings() const {
    ScriptChildSettings s = MicrosoftSdkChild::defaultSettings();
    s.interpreterVariable = "";
    s.scriptVariable = "";
    s.defaultScript = ms_test::SdkChildScript();
    return s;
  }

  // The recogniser over a started SDK child, as the factory builds it.
  MicrosoftProvider* make() {
    std::string error;
    std::unique_ptr<MicrosoftSdkChild> child = MicrosoftSdkChild::start(settings(), error);
    if (!child) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    _child = child.get();
    _params = MicrosoftInitParams("en-US", false);
    _params.bProfanityFilter = true;
    _params.additional_vocab = R"([{"content": "Jane Doe"}])";
    _params.speechHost = _standIn->host();
    _provider = std::make_unique<MicrosoftProvider>(_ioc, &_params, 2, std::move(child));
    _provider->set_process_message_handler([this](AsrMessage& m) { _results.push_back(m); });
    _provider->set_error_handler([this](asr_error_code& code, size_t) { _errors.push_back(code); });
    return _provider.get();
  }

  // Programme audio, 20 ms a chunk on the recogniser's clock, until `done`
  // holds; the SDK works in real time meanwhile, so each chunk leaves it a
  // moment. False when the bound passed first.
  bool feedUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + ms_test::kSdkLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::string chunk(kChunkBytes, '\0');
      for (size_t i = 0; i < kChunkBytes / 2; ++i) {
        const auto sample = static_cast<int16_t>(static_cast<long>((_fed.size() / 2 + i) * 37 % 2000) - 1000);
        chunk[2 * i] = static_cast<char>(sample & 0xff);
        chunk[2 * i + 1] = static_cast<char>((sample >> 8) & 0xff);
      }
      _fed += chunk;
      _clock.advanceMillis(20);
      _provider->sendAudio(chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  size_t finals() const {
    size_t n = 0;
    for (const AsrMessage& m : _results) n += m.isFinal ? 1 : 0;
    return n;
  }

  boost::asio::io_context _ioc;
  asr_test::ManualAsrClock _clock;
  asr_test::RecordingLog _log;
  std::unique_ptr<ms_test::SpeechServiceStandIn> _standIn;
  std::unique_ptr<asr_test::ScopedEnv> _ca;
  MicrosoftInitParams _params;
  MicrosoftSdkChild* _child = nullptr;
  std::unique_ptr<MicrosoftProvider> _provider;
  std::vector<AsrMessage> _results;
  std::vector<asr_error_code> _errors;
  std::string _fed;
};

TEST_F(MicrosoftSdkChildTest, TheSdkSendsOurSettingsAndTheServiceAnswersBecomeWords) {
  ASSERT_TRUE(startStandIn(kKey));
  ASSERT_NE(make(), nullptr);
  ASSERT_TRUE(feedUntil([&] { return finals() == 2; })) << _log.all();

  // Hypotheses of more than four words give their stable words; the
  // detailed phrases give every word of NBest[0].Display.
  ASSERT_GE(_results.size(), 3u);
  EXPECT_FALSE(_results[0].isFinal);
  EXPECT_EQ(Texts(_results[0]), Strings{"good"});
  std::vector<Strings> finalWords;
  for (const AsrMessage& m : _results) {
    if (m.isFinal) finalWords.push_back(Texts(m));
  }
  EXPECT_EQ(finalWords, (std::vector<Strings>{{"Good", "evening", "and", "welcome", "to", "the", "late", "news."},
                                              {"Here", "is", "the", "weather."}}));
  EXPECT_EQ(asr_test::SentValues(_log, "AsrStatus"), (Strings{"Connecting...", "Connected"}));
  const Strings sessions = asr_test::SentValues(_log, "sessionID");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].size(), 32u) << sessions[0];

  // The endpoint as we set it, the SDK's own parameters after our query.
  const auto connects = _standIn->eventsOf("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0]["key_ok"].asBool());
  const std::string path = connects[0]["path"].asString();
  EXPECT_EQ(path.rfind("/speech/recognition/conversation/cognitiveservices/v1"
                       "?speechcontext-phraseDetection.enrichment.interimTemplate="
                       "ConversationIntermediateWithPunctuation&",
                       0),
            0u)
      << path;
  const auto query = QueryOf(path);
  const std::map<std::string, std::string> kExpected = {{"language", "en-US"},
                                                        {"format", "detailed"},
                                                        {"profanity", "removed"},
                                                        {"wordLevelTimestamps", "true"},
                                                        {"stableIntermediateThreshold", "3"}};
  for (const auto& [name, value] : kExpected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(query.count(name), 1u) << path;
    EXPECT_EQ(query.at(name), value);
  }

  // The configuration and context messages carry the push stream's format
  // and our phrase.
  Json::Value config;
  std::string context;
  for (const Json::Value& t : _standIn->eventsOf("text")) {
    if (t["path"].asString() == "speech.config") config = t["body"];
    if (t["path"].asString() == "speech.context" && context.empty()) context = t["body"].toStyledString();
  }
  const Json::Value& source = config["context"]["audio"]["source"];
  EXPECT_EQ(source["samplerate"].asInt(), 16000) << config.toStyledString();
  EXPECT_EQ(source["bitspersample"].asInt(), 16);
  EXPECT_EQ(source["channelcount"].asInt(), 1);
  EXPECT_NE(context.find("Jane Doe"), std::string::npos) << context;

  // Every byte of our audio, in order, after the stream's header.
  const auto audio = _standIn->eventsOf("audio");
  ASSERT_GE(audio.size(), 2u);
  EXPECT_TRUE(audio[0]["first"].asBool());
  EXPECT_EQ(audio[0]["content_type"].asString(), "audio/x-wav");
  // The last PCM report (a new turn after turn.end opens with a header).
  Json::Value last;
  for (const Json::Value& a : audio) {
    if (a.isMember("total")) last = a;
  }
  const size_t total = last["total"].asUInt64();
  ASSERT_GE(total, 2 * 16000u);
  ASSERT_LE(total, _fed.size());
  EXPECT_EQ(last["sha256"].asString(), openssl_sha256_hash(_fed.substr(0, total)));
  EXPECT_TRUE(_errors.empty());
}

TEST_F(MicrosoftSdkChildTest, ARefusedKeyEndsTheJobAfterThreeSpacedStarts) {
  ASSERT_TRUE(startStandIn("another-key"));
  ASSERT_NE(make(), nullptr);
  ASSERT_TRUE(feedUntil([&] { return !_errors.empty(); })) << _log.all();
  EXPECT_EQ(_errors, std::vector<asr_error_code>{ERROR_NO_AUTHENTICATE});
  EXPECT_EQ(_log.count("MS: canceled for ErrorCode=1 ErrorDetails="), 3u) << _log.all();
  EXPECT_EQ(_log.count("Unexpected server response: 401"), 3u);
  EXPECT_EQ(_log.count("MS: next start in 1000 ms\n"), 1u);
  EXPECT_EQ(_log.count("MS: next start in 2000 ms\n"), 1u);
  EXPECT_EQ(asr_test::SentValues(_log, "AsrStatus").back(), "Failed");
  // Each start is the SDK's few handshakes, every one refused; none after.
  const size_t handshakes = _standIn->count("connect");
  EXPECT_GE(handshakes, 3u);
  EXPECT_LE(handshakes, 15u);
  EXPECT_EQ(_standIn->count("rejected"), handshakes);
  const auto before = _fed.size();
  ASSERT_TRUE(feedUntil([&] { return _fed.size() >= before + 200 * kChunkBytes; }));
  EXPECT_EQ(_standIn->count("connect"), handshakes);
  EXPECT_EQ(_errors.size(), 1u);
}

TEST_F(MicrosoftSdkChildTest, AKilledChildIsNoticedAndStartedAgain) {
  ASSERT_TRUE(startStandIn(kKey));
  ASSERT_NE(make(), nullptr);
  ASSERT_TRUE(feedUntil([&] { return finals() == 1; })) << _log.all();
  const pid_t first = _child->childPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  const std::string ended = "MS: the speech SDK child " + std::to_string(first) + " ended (signal 9)\n";
  ASSERT_TRUE(feedUntil([&] { return _child->childStarts() == 2 && _provider->isActive(); })) << _log.all();
  EXPECT_EQ(_log.count(ended), 1u) << _log.all();
  EXPECT_EQ(_log.count("MS: canceled for ErrorCode=9 ErrorDetails=the speech SDK child ended (signal 9)\n"), 1u);
  EXPECT_NE(_child->childPid(), first);
  // The new child, configured as the first, gets the service's words again.
  ASSERT_TRUE(feedUntil([&] { return finals() == 2; })) << _log.all();
  EXPECT_EQ(Texts(_results.back()).front(), "Good");
  EXPECT_EQ(_standIn->count("connect"), 2u);
  for (const Json::Value& c : _standIn->eventsOf("connect")) EXPECT_TRUE(c["key_ok"].asBool());
  EXPECT_TRUE(_errors.empty());
}

TEST(MicrosoftSdkChildStart, AChildThatCannotStartIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::string interpreter;
    std::string script;
    const char* reason;
  };
  const Case kCases[] = {
      {"no interpreter", "/nonexistent/node", ms_test::SdkChildScript(), "could not be run: No such file or directory"},
      {"no script", "/usr/bin/node", "/nonexistent/ms_speech_child.js", "ended before it was ready"},
      {"an interpreter that ends at once", "/bin/false", ms_test::SdkChildScript(), "ended before it was ready"},
  };
  asr_test::RecordingLog log;
  VoroAPI::SetVoroAPILogPrinter(&log);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptChildSettings s;
    s.defaultInterpreter = c.interpreter;
    s.defaultScript = c.script;
    std::string error;
    EXPECT_EQ(MicrosoftSdkChild::start(s, error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find(c.interpreter), std::string::npos) << error;
  }
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
}

}  // namespace

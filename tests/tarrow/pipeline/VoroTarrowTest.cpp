// The engine object on its own (no network): the encoder answer and trigger
// number parsing, the log-in retry back-off, forced log-outs, the activity
// watch and the vision features with a stand-in image analyser. The
// engine's clock and timers are run by hand.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CaptionTrackTestSupport.h"
#include "ManualAsrClock.h"
#include "ManualCaptionClock.h"
#include "VoroException.h"
#include "VoroTarrow.h"

namespace {

using caption_track_test::CaptionProbe;
using caption_track_test::CaptionProbeParams;

TEST(EncoderAnswer, SplitsAroundEveryAcknowledgement) {
  struct Case {
    std::string answer;
    std::vector<std::string> pieces;
  };
  const Case kCases[] = {
      {"\r\n*", {""}},
      {"Drovia Model 7 v2.1\r\n*", {"Drovia Model 7 v2.1"}},
      {"\r\n*Drovia Model 7\r\n*", {"", "Drovia Model 7"}},
      {"\r\n*\r\n*", {"", ""}},
      {"OK", {"OK"}},
      {"", {}},
      {"\r\n", {"\r\n"}},
      {"a\r\n*b", {"a", "b"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(VoroTarrow::splitEncoderAnswer(c.answer), c.pieces) << c.answer;
}

TEST(TriggerNumber, ReadsWhatStrtodReadsAndNeverANonFiniteValue) {
  struct Case {
    const char* text;
    double value;
  };
  const Case kCases[] = {{"5", 5.0},   {"2.5s", 2.5}, {"", 0.0},   {"soon", 0.0}, {"nan", 0.0},
                         {"inf", 0.0}, {"-inf", 0.0}, {"1e999", 0.0}, {"-3", -3.0}};
  for (const auto& c : kCases) EXPECT_EQ(VoroTarrow::triggerNumber(c.text), c.value) << c.text;
}

class ImageStandIn : public ImageRecogniser {
 public:
  void set_image_finished_function(finished_handler_type handler) override { finished = std::move(handler); }
  bool loadImage(const char* data, size_t length) override {
    if (busy) return false;
    loaded.emplace_back(data, length);
    return true;
  }
  size_t credentialRefusalsInARow() const override { return refusals; }
  bool requestDetectText() override { return ++textRequests > 0; }
  bool requestRecognizeCelebrities() override { return ++faceRequests > 0; }
  std::vector<BoundingBox> getCaptionAvoidAreas() override { return avoid; }
  size_t getNumPhrasesLearned() const override { return phrases.size(); }
  std::string getLearnedPhrasesFormatted() const override {
    std::string out;
    for (const auto& p : phrases) out += p + "\r\n";
    return out;
  }
  void clearPhrasesOlderThan(unsigned int seconds) override { clearedOlderThan.push_back(seconds); }

  finished_handler_type finished;
  std::vector<std::string> loaded;
  int textRequests = 0;
  int faceRequests = 0;
  std::vector<BoundingBox> avoid;
  std::vector<std::string> phrases;
  std::vector<unsigned> clearedOlderThan;
  bool busy = false;  // analyses outstanding
  size_t refusals = 0;
};

class VoroTarrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caption_track_test::RegisterCaptionProbe();
    VoroAPI::SetVoroAPILogPrinter(&log);
    _trackParams.pCaptionFormatterIP = &_formatterParams;
    _trackParams.pProviderSettings = &_probeParams;
    params.pSingleCaptionTrackIP = &_trackParams;
    params.ccOutputService = 1;
    params.ccDecoderService = 1;
  }
  void TearDown() override {
    engine.reset();
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }

  void make(bool withTrack = true) {
    VoroTarrowHooks hooks;
    hooks.exitNow = [this] { ++exits; };
    hooks.exitCodes = &codes;
    hooks.sendStatus = [this](DroverPacket& p) { statuses.push_back(p.data); };
    hooks.formatterClock = &_formatterClock;
    engine = std::make_unique<VoroTarrow>(_ioc, hooks, _dir.path() + "/");
    auto vision = std::make_unique<ImageStandIn>();
    image = vision.get();
    engine->setImageRecogniser(std::move(vision));
    if (withTrack) {
      engine->setInitParams(params);
      ASSERT_TRUE(engine->initAsr());
    }
  }
  void advance(long ms) {
    _clock.advanceMillis(ms);
    _ioc.poll();
    _ioc.restart();
  }
  // Every end tells the supervisor: one SHUTDOWN packet, the last.
  void expectOneShutdownPacketLast() const {
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["type"].asString(), "SHUTDOWN");
    size_t n = 0;
    for (const auto& s : statuses) n += s["type"].asString() == "SHUTDOWN" ? 1 : 0;
    EXPECT_EQ(n, 1u);
  }
  std::string lastVoroStatus() const {
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
      if (it->isMember("VoroStatus") && (*it)["type"].asString() != "SHUTDOWN") return (*it)["VoroStatus"].asString();
    }
    return "";
  }
  CaptionProbe& probe() {
    return *dynamic_cast<CaptionProbe*>(engine->captionTrack()->getAsrTrack(0)->getAsrProvider());
  }
  template <class E>
  static VoroAPI::VoroResponse Failure() {
    E e;
    return VoroAPI::VoroResponse(false, &e);
  }

  caption_track_test::RecordingLog log;
  asr_test::ManualAsrClock _clock;
  ManualCaptionClock _formatterClock;
  boost::asio::io_context _ioc;
  voro_test::TempDir _dir;
  CaptionFormatterInitParams _formatterParams;
  CaptionProbeParams _probeParams;
  SingleCaptionTrackInitParams _trackParams;
  TarrowInitParams params;
  ExitCodeRecord codes;
  int exits = 0;
  std::vector<Json::Value> statuses;
  ImageStandIn* image = nullptr;
  std::unique_ptr<VoroTarrow> engine;
};

// A refused log-in is not mended by waiting: the waits double, and the
// third refusal in a row ends the engine with status 1 (and, as every end
// does, a SHUTDOWN packet last).
// A refused log-in may be the server's database failing: each is said, the
// wait doubles up to its cap, and none ends the engine. A missing pub.key,
// which waiting cannot mend, ends it at the third in a row.
TEST_F(VoroTarrowTest, RefusedLogInsDoubleTheWaitUpToTheCapAndNeverEndTheEngine) {
  make(false);
  std::vector<int> waits;
  for (int i = 0; i < 8; ++i) {
    engine->OnConnectionError(Failure<VoroAPI::VoroUnauthorizedException>());
    waits.push_back(engine->unauthorizedSleep());
    EXPECT_TRUE(engine->connectAttemptArmed());
  }
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 64, 120, 120}));
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(log.countContaining("the caption service refused the log-in ("), 8u);
  EXPECT_EQ(log.countContaining("(8 in a row): Voro server has rejected the provided login credentials. Check voroco"), 1u);
  EXPECT_EQ(log.countContaining("database may be failing"), 8u);
  EXPECT_EQ(log.countContaining("(trying again in 120 s)"), 2u);
  // Other errors leave it; the library's own reconnect calls the retry off.
  engine->OnConnectionError(Failure<VoroAPI::VoroSocketException>());
  EXPECT_EQ(engine->unauthorizedSleep(), 120);
  engine->OnReconnectComplete();
  EXPECT_FALSE(engine->connectAttemptArmed());
  EXPECT_EQ(lastVoroStatus(), "Reconnected");
  const Json::Value& error = statuses[statuses.size() - 2];
  EXPECT_EQ(error["VoroStatus"], error["Track"]) << "the error text is copied to Track";
  EXPECT_EQ(engine->unauthorizedSleep(), 1) << "a connection starts the waits over";

  for (int i = 0; i < 2; ++i) engine->OnConnectionError(Failure<VoroAPI::VoroInvalidKeyException>());
  engine->OnConnectionError(Failure<VoroAPI::VoroUnauthorizedException>());
  EXPECT_EQ(exits, 0) << "a refused log-in between them counts for nothing";
  engine->OnConnectionError(Failure<VoroAPI::VoroInvalidKeyException>());
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(codes.storedCode(), FAILURE);
  EXPECT_EQ(lastVoroStatus(), "Connection refused");
  expectOneShutdownPacketLast();
}

TEST_F(VoroTarrowTest, ForcedLogouts) {
  make(false);
  engine->connection().SetAutoReconnectOnForcedLogout(true);
  engine->OnConnectionError(Failure<VoroAPI::VoroForcedLogoutException>());
  EXPECT_EQ(engine->unauthorizedSleep(), 10);
  engine->OnConnectionError(Failure<VoroAPI::VoroUnauthorizedException>());
  EXPECT_EQ(engine->unauthorizedSleep(), 20);
  EXPECT_EQ(exits, 0);

  engine->connection().SetAutoReconnectOnForcedLogout(false);
  engine->OnConnectionError(Failure<VoroAPI::VoroForcedLogoutException>());
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(codes.storedCode(), HIGHEST_PRIORITY_SUCCESS);
  EXPECT_EQ(engine->unauthorizedSleep(), 0);
  expectOneShutdownPacketLast();
  // A retry armed before the end does nothing when it fires.
  advance(30000);
  EXPECT_EQ(log.countContaining("Reattempting connection"), 0u);
}

TEST_F(VoroTarrowTest, AFatalRecogniserErrorEndsWith100) {
  make();
  asr_error_code ec = ERROR_GENERAL;
  engine->AsrErrorHandler(ec, 3);
  EXPECT_EQ(log.countContaining("Fatal ASR error reported on channel 3, Voro closing"), 1u);
  EXPECT_EQ(codes.storedCode(), RECOVERY);
  EXPECT_EQ(exits, 1);
  expectOneShutdownPacketLast();
  engine->shutdown();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(log.countContaining("shutdown already called on VoroTarrow - ignoring"), 1u);
}

// A recogniser whose own settings cannot work (a child that never ran) is
// a fault of the configuration: 1, which a restart would not mend.
TEST_F(VoroTarrowTest, ARecogniserSettingsFaultEndsWith1) {
  make();
  asr_error_code ec = ERROR_SETTINGS;
  engine->AsrErrorHandler(ec, 0);
  EXPECT_EQ(codes.storedCode(), FAILURE);
  EXPECT_EQ(exits, 1);
  expectOneShutdownPacketLast();
}

// A refusal the service repeats to every restart (the key, the model, a
// parameter) ends with 101, which the unit does not restart.
TEST_F(VoroTarrowTest, EachRecogniserErrorEndsWithItsStatus) {
  struct Case {
    asr_error_code code;
    program_exit_code status;
  };
  const Case kCases[] = {
      {ERROR_GENERAL, RECOVERY},
      {ERROR_NO_RESULTS, RECOVERY},
      {ERROR_FULL, RECOVERY},
      {ERROR_NO_AUTHENTICATE, RECOVERY_BY_FAILOVER},
      {ERROR_INVALID_PARAMS, RECOVERY_BY_FAILOVER},
      {ERROR_SETTINGS, FAILURE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(VoroTarrow::exitCodeForAsrError(c.code), c.status);
  }
  make();
  asr_error_code ec = ERROR_NO_AUTHENTICATE;
  engine->AsrErrorHandler(ec, 0);
  EXPECT_EQ(codes.storedCode(), RECOVERY_BY_FAILOVER);
  EXPECT_EQ(exits, 1);
}

TEST_F(VoroTarrowTest, CaptionTimeoutEndsTheEngineButNotInStandby) {
  params.timeout = 60;
  make();
  advance(59999);
  EXPECT_EQ(exits, 0);
  advance(1);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(lastVoroStatus(), "Caption timeout, possible low volume level");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2]["ErrorReason"].asString(), "Caption timeout, possible low volume level");
  expectOneShutdownPacketLast();
  EXPECT_EQ(codes.exitStatus(), 0);
  EXPECT_EQ(codes.storedCode(), HIGHEST_PRIORITY_SUCCESS);
}

TEST_F(VoroTarrowTest, InStandbyTheMissingCaptionsDoNotCount) {
  params.timeout = 60;
  make();
  engine->OnPeerTrigger("tulo_enter_standby", "0");
  EXPECT_TRUE(engine->standbyPending());
  // Another captioner took over while the standby was pending.
  engine->OnCaptionControlChange(Failure<VoroAPI::VoroPreemptionException>());
  EXPECT_TRUE(engine->inStandby());
  EXPECT_EQ(lastVoroStatus(), "Standby");
  advance(180000);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(log.countContaining("resetting audio activity timer"), 3u);
  // A redundant standby request and an unnecessary resume.
  engine->OnPeerTrigger("tulo_enter_standby", "0");
  EXPECT_EQ(log.countContaining("redundant standby command received"), 1u);
}

TEST_F(VoroTarrowTest, ContributedSpeechCountsAsActivity) {
  params.timeout = 60;
  make();
  advance(30000);
  engine->sendSpeakingAudioData(std::string(960, '\0'), 1, 2, 24000, 1);
  advance(30000);
  EXPECT_EQ(exits, 0) << "speech 30 s ago";
  advance(60000);
  EXPECT_EQ(exits, 1);
}

TEST_F(VoroTarrowTest, StillsReachTheAnalyserAtMostOnceEveryFourSeconds) {
  params.bVisionPositioning = true;
  make();
  std::vector<int> taken;
  for (int s = 0; s <= 12; ++s) {
    const size_t before = image->loaded.size();
    engine->OnDecodedVideoFrame(std::make_shared<std::string>("jpeg" + std::to_string(s)));
    if (image->loaded.size() > before) taken.push_back(s);
    advance(1000);
  }
  EXPECT_EQ(taken, (std::vector<int>{0, 5, 10}));
  EXPECT_EQ(image->textRequests, 3);
  EXPECT_EQ(image->faceRequests, 3);

  // The local clock going back an hour (summer time ends) holds no still.
  const auto local = _clock.now();
  const auto utc = _clock.universalNow();
  const auto later = boost::posix_time::seconds(5);
  _clock.restart(local - boost::posix_time::hours(1) + later, utc + later);
  engine->OnDecodedVideoFrame(std::make_shared<std::string>("jpeg-after-the-change"));
  EXPECT_EQ(image->loaded.back(), "jpeg-after-the-change");
  EXPECT_EQ(image->textRequests, 4);

  // A still the analyser cannot take yet asks for no analyses of the old one.
  image->busy = true;
  advance(5000);
  engine->OnDecodedVideoFrame(std::make_shared<std::string>("jpeg-late"));
  EXPECT_EQ(image->textRequests, 4);
  EXPECT_EQ(image->faceRequests, 4);
}

// Failures are logged once while they last; a key pair refused for three
// stills in a row ends vision, said once to the log and the supervisor, and
// the engine goes on captioning.
TEST_F(VoroTarrowTest, ARefusedImageKeyPairEndsVisionNotTheEngineOnTheThirdStill) {
  params.bVisionPositioning = true;
  make();
  image->finished(-1);
  image->finished(-1);
  EXPECT_EQ(log.countContaining("Tulo Vision error: -1"), 1u);
  image->finished(0);
  image->finished(-1);
  EXPECT_EQ(log.countContaining("Tulo Vision error: -1"), 2u) << "a new run of failures";
  for (size_t refusals = 1; refusals <= 2; ++refusals) {
    image->refusals = refusals;
    image->finished(-1);
    EXPECT_EQ(exits, 0);
  }
  image->refusals = 3;
  image->finished(-1);
  image->finished(-1);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(log.countContaining("ERROR: the image service refused the key pair for 3 stills in a row; captioning "
                                "goes on without vision"),
            1u);
  size_t told = 0;
  for (const Json::Value& p : statuses) {
    told += p["ErrorReason"].asString() == "Image service refused the key pair; captioning without vision";
  }
  EXPECT_EQ(told, 1u);
  // No still goes to the image service any more; the captions go on.
  const size_t loaded = image->loaded.size();
  advance(10000);
  engine->OnDecodedVideoFrame(std::make_shared<std::string>("jpeg-after-the-refusal"));
  EXPECT_EQ(image->loaded.size(), loaded);
  for (const Json::Value& p : statuses) EXPECT_NE(p["type"].asString(), "SHUTDOWN");
}

TEST_F(VoroTarrowTest, AvoidAreasMoveTheCaptionWindow) {
  params.bVisionPositioning = true;
  make();
  const CaptionPlacement before = engine->captionTrack()->getCaptionFormatter()->getCaptionPlacement();
  // Text over the whole lower third of the picture.
  BoundingBox box;
  box.top = 0.6;
  box.left = 0.0;
  box.height = 0.4;
  box.width = 1.0;
  image->avoid = {box};
  image->finished(0);
  image->finished(0);
  const CaptionPlacement after = engine->captionTrack()->getCaptionFormatter()->getCaptionPlacement();
  EXPECT_NE(after.baseRow, before.baseRow);
  // A failed analysis changes nothing.
  image->avoid.clear();
  image->finished(-1);
  EXPECT_EQ(log.countContaining("Tulo Vision error: -1"), 1u);
}

TEST_F(VoroTarrowTest, LearnedPhrasesGoToChannelZeroEveryFiveMinutes) {
  params.bVisionLearning = true;
  make();
  image->finished(0);
  EXPECT_TRUE(probe().corpus.empty()) << "nothing learned yet";
  image->phrases = {"Jane Doe"};
  image->finished(0);
  ASSERT_EQ(probe().corpus.size(), 1u);
  EXPECT_EQ(probe().corpus[0], "Jane Doe\r\n");
  EXPECT_EQ(image->clearedOlderThan, (std::vector<unsigned>{86400}));
  advance(300000);
  image->finished(0);
  EXPECT_EQ(probe().corpus.size(), 1u) << "not more than five minutes yet";
  advance(1000);
  image->phrases.clear();
  image->finished(0);
  EXPECT_EQ(probe().corpus.size(), 2u) << "after five minutes, even with nothing learned";
}

}  // namespace

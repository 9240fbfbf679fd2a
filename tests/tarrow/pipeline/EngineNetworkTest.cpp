// The engine object against the real castellan and ferryman on a throwaway
// PostgreSQL, with the client library's own encoder at the other end: log-in
// and its status packets, caption control and the encoder commands, the
// triggers, standby and resume, preemption, refused log-ins and the
// shut-down that hands the encoder back. The engine's clock and timers are
// run by hand (retry waits, the standby wait, the shut-down checks); the
// network runs for real on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptionFormatter.h"
#include "CaptionTrackTestSupport.h"
#include "ExitCodes.h"
#include "LibraryClients.h"
#include "ManualAsrClock.h"
#include "ManualCaptionClock.h"
#include "SingleCaptionTrackInitParams.h"
#include "TarrowInitParams.h"
#include "VoroTarrow.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;
using caption_track_test::CaptionProbe;
using caption_track_test::CaptionProbeParams;
using caption_track_test::ListOf;

const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";
const std::string kUnblock = std::string("\x03\x01", 2) + "7 f1\r";
const std::string kVersionQuery = std::string("\x03\x01", 2) + "?\r";
const std::string kAck = "\r\n*";

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class EngineNetworkTest : public LibraryRelayTest {
 protected:
  void SetUp() override {
    LibraryRelayTest::SetUp();
    if (HasFatalFailure()) return;
    caption_track_test::RegisterCaptionProbe();
    _formatterParams.sendCaptions = nullptr;
    _trackParams.pCaptionFormatterIP = &_formatterParams;
    _trackParams.pProviderSettings = &_probeParams;
    _params.pSingleCaptionTrackIP = &_trackParams;
    _params.ccOutputService = 1;
    _params.ccDecoderService = 1;
    _params.timeout = 0;
  }

  void TearDown() override {
    if (_io) {
      _io->Call([this] { _engine.reset(); });
      _io.reset();
    }
    LibraryRelayTest::TearDown();
  }

  // The engine, logged in as `user` with `password`, joining `code`.
  void StartEngine(const std::string& user = "cap1", const std::string& password = "",
                   const std::string& code = e2e_test::kCode) {
    VoroTarrowHooks hooks;
    hooks.exitNow = [this] { _exited = true; };
    hooks.exitCodes = &_codes;
    hooks.sendStatus = [this](DroverPacket& p) {
      std::lock_guard<std::mutex> lock(_mutex);
      _statuses.push_back(p.data);
    };
    hooks.beforeOpen = [this](TuloCaptionerConnection& c) { Configure(c, _user); c.SetLoginInfo(_who); };
    hooks.formatterClock = &_formatterClock;
    hooks.contributionClock = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(_steadyMillis.load()));
    };
    _user = user;
    _who = VoroAPI::VoroLoginInfo(e2e_test::kCompany, user, password.empty() ? user + "-pw" : password);
    _engine = std::make_unique<VoroTarrow>(_ios, hooks, _dataDir);
    _io = std::make_unique<IoThread>(_ios);
    _io->Call([this, &code] {
      _engine->connection().SetLocalAudioPort(0, QuietAudioPort());
      _engine->setInitParams(_params);
      ASSERT_TRUE(_engine->initAsr());
      (void)_engine->startAsyncIO();
      (void)_engine->initVoro(e2e_test::kCompany, _user, _who.GetPassword(), code, server.ep.address);
    });
  }

  void OnEngine(std::function<void()> f) { _io->Call(std::move(f)); }
  // Both engine clocks, a millisecond at a time.
  void Advance(long ms) {
    OnEngine([&] {
      for (long i = 0; i < ms; ++i) {
        ++_steadyMillis;
        _clock.advanceMillis(1);
      }
    });
  }

  std::vector<std::string> VoroStatuses() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> out;
    for (const auto& s : _statuses) {
      if (s.isMember("VoroStatus") && s["type"].asString() != "SHUTDOWN") out.push_back(s["VoroStatus"].asString());
    }
    return out;
  }
  bool WaitStatus(const std::string& status) {
    return WaitUntil([&] {
      for (const auto& s : VoroStatuses()) {
        if (s == status) return true;
      }
      return false;
    });
  }
  // Engine-side state, read on its thread.
  template <class F>
  auto Read(F f) {
    decltype(f()) v{};
    OnEngine([&] { v = f(); });
    return v;
  }
  bool WaitEncoderBytes(Encoder& enc, const std::string& needle, int count = 1) {
    return WaitUntil([&] { return Occurrences(enc.heard.Bytes(), needle) >= count; });
  }
  bool WaitCaptioning() {
    return WaitUntil([&] { return Read([&] { return _engine->connection().IsActiveCaptioner(); }); });
  }
  // Words through channel 0's provider, as a translator delivers them.
  void Say(const std::vector<std::shared_ptr<WordInfo>>& words) {
    OnEngine([&] {
      auto* probe = dynamic_cast<CaptionProbe*>(_engine->captionTrack()->getAsrTrack(0)->getAsrProvider());
      ASSERT_NE(probe, nullptr);
      probe->deliverWords(ListOf(words));
    });
    // The track posts the words to the engine's context; let it run them.
    OnEngine([] {});
  }
  std::shared_ptr<WordInfo> Word(const std::string& text, long startMs) {
    return std::make_shared<WordInfo>(text, _clock.now() + boost::posix_time::milliseconds(startMs),
                                      _clock.now() + boost::posix_time::milliseconds(startMs + 200), true);
  }
  std::vector<std::string> EncoderWords(Encoder& enc) {
    return caption_track_test::SentWords({enc.heard.Bytes()});
  }

  asr_test::ManualAsrClock _clock;
  ManualCaptionClock _formatterClock;
  boost::asio::io_context _ios;
  CaptionFormatterInitParams _formatterParams;
  CaptionProbeParams _probeParams;
  SingleCaptionTrackInitParams _trackParams;
  TarrowInitParams _params;
  ExitCodeRecord _codes;
  std::atomic<bool> _exited{false};
  std::atomic<int64_t> _steadyMillis{1000000};
  std::mutex _mutex;
  std::vector<Json::Value> _statuses;
  std::string _user;
  VoroAPI::VoroLoginInfo _who;
  std::unique_ptr<VoroTarrow> _engine;
  std::unique_ptr<IoThread> _io;
};

TEST_F(EngineNetworkTest, LogsInTakesControlBlocksUpstreamAndHandsBackOnShutdown) {
  auto enc = OpenEncoder("enc1");
  StartEngine();
  ASSERT_TRUE(WaitStatus("Captioning")) << _log.Tail();
  ASSERT_TRUE(WaitEncoderBytes(*enc, kBlock)) << enc->heard.Bytes();
  EXPECT_EQ(VoroStatuses(),
            (std::vector<std::string>{"Connecting...", "Requesting access code", "Listening", "Captioning"}))
      << "the lobby's own join answer is ignored";
  EXPECT_EQ(Occurrences(enc->heard.Bytes(), kVersionQuery), 1);

  // Words reach the encoder as captions.
  Say({Word("hello", 100), Word("world", 400)});
  ASSERT_TRUE(WaitUntil([&] { return EncoderWords(*enc).size() >= 2; })) << enc->heard.Bytes();
  EXPECT_EQ(EncoderWords(*enc), (std::vector<std::string>{"hello", "world"}));

  // A silent encoder: the release goes out once, four checks wait, the
  // sixth step ends it 5 s after the first.
  _log.Watch("Waiting for encoder to respond to ^A7");
  OnEngine([&] { _engine->shutdown(); });
  ASSERT_TRUE(WaitEncoderBytes(*enc, kUnblock));
  for (int i = 0; i < 4; ++i) {
    Advance(1000);
    EXPECT_FALSE(_exited) << i;
  }
  EXPECT_EQ(_log.Count("Waiting for encoder to respond to ^A7"), 4);
  Advance(1000);
  EXPECT_TRUE(WaitUntil([&] { return _exited.load(); }));
  EXPECT_EQ(Occurrences(enc->heard.Bytes(), kUnblock), 1);
  EXPECT_EQ(_statuses.back()["type"].asString(), "SHUTDOWN");
  EXPECT_EQ(_codes.exitStatus(), 0);
  // A second shut-down does nothing.
  OnEngine([&] { _engine->shutdown(); });
}

TEST_F(EngineNetworkTest, AnAcknowledgedReleaseEndsAtTheNextCheck) {
  auto enc = OpenEncoder("enc1");
  StartEngine();
  ASSERT_TRUE(WaitCaptioning()) << _log.Tail();
  _log.Watch("releasing owned shutdown lock");
  OnEngine([&] { _engine->shutdown(); });
  ASSERT_TRUE(WaitEncoderBytes(*enc, kUnblock));
  enc->Call([&] { enc->conn.SendEncoderResponse(kAck.data(), static_cast<int>(kAck.size())); });
  ASSERT_TRUE(WaitUntil([&] { return _log.Count("releasing owned shutdown lock") == 1; })) << _log.Tail();
  EXPECT_FALSE(_exited) << "the exit comes at the next check";
  Advance(1000);
  EXPECT_TRUE(WaitUntil([&] { return _exited.load(); }));
  // The release of caption control went out before the connection closed:
  // castellan frees the code for the next captioner.
  auto cap2 = OpenCaptioner("cap2");
  Join(*cap2, e2e_test::kCode);
  int rc = -1;
  cap2->Call([&] { rc = cap2->conn.StartCaptionControl(); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(cap2->heard.WaitEvent("control:ok")) << cap2->heard.All();
}

// The trigger table, row by row, through the encoder's peer triggers and its
// encoder triggers.
TEST_F(EngineNetworkTest, TriggersMoveTheEngineAndWhatTheEncoderGets) {
  auto enc = OpenEncoder("enc1");
  StartEngine();
  ASSERT_TRUE(WaitCaptioning()) << _log.Tail();
  ASSERT_TRUE(WaitEncoderBytes(*enc, kBlock));
  auto peer = [&](const std::string& k, const std::string& v) {
    enc->Call([&] { enc->conn.SendPeerTrigger(k, v); });
  };
  auto encoderTrigger = [&](const std::string& k, const std::string& v) {
    enc->Call([&] { enc->conn.SendEncoderTrigger(k, v); });
  };

  // An unknown key and the standby keys as encoder triggers change nothing.
  _log.Watch("INFO: unnecessary resume command received");
  peer("no_such_key", "1");
  encoderTrigger("tulo_enter_standby", "0");
  // A speaker label from the encoder labels the next word.
  encoderTrigger("speaker_change_with_label", "Host");
  // "tulo_resume" with nothing to resume changes nothing; it comes after
  // the others on the same links, so once it is logged they were handled.
  peer("tulo_resume", "0");
  ASSERT_TRUE(WaitUntil([&] { return _log.Count("INFO: unnecessary resume command received") == 1; }));
  Say({Word("hello", 100)});
  ASSERT_TRUE(WaitUntil([&] { return EncoderWords(*enc).size() >= 2; })) << enc->heard.Bytes();
  EXPECT_EQ(EncoderWords(*enc), (std::vector<std::string>{"Host:", "Hello"}));
  EXPECT_FALSE(Read([&] { return _engine->standbyPending(); }));

  // Standby: the next list is dropped, the upstream released; with the
  // acknowledgement the engine ends caption control and stands by.
  peer("tulo_enter_standby", "nan");
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->standbyPending(); }); }));
  EXPECT_FALSE(Read([&] { return _engine->resumePending(); }));
  Say({Word("dropped", 1000)});
  ASSERT_TRUE(WaitEncoderBytes(*enc, kUnblock)) << enc->heard.Bytes();
  enc->Call([&] { enc->conn.SendEncoderResponse(kAck.data(), static_cast<int>(kAck.size())); });
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->inStandby(); }); })) << _log.Tail();
  // The relay confirms the release; upstream stays released.
  ASSERT_TRUE(WaitUntil([&] { return !Read([&] { return _engine->connection().IsActiveCaptioner(); }); }))
      << _log.Tail();
  EXPECT_EQ(Occurrences(enc->heard.Bytes(), kBlock), 1);
  EXPECT_EQ(_log.Tail().find("did not receive encoder acknowledgment"), std::string::npos);
  const size_t bytesInStandby = enc->heard.Bytes().size();

  // Resume at once: control is asked for again and upstream blocked.
  peer("tulo_resume_immediate", "inf");
  ASSERT_TRUE(WaitEncoderBytes(*enc, kBlock, 2)) << _log.Tail();
  EXPECT_FALSE(Read([&] { return _engine->inStandby(); }));
  Say({Word("back", 3000)});
  ASSERT_TRUE(WaitUntil([&] { return EncoderWords(*enc).back() == "back"; })) << enc->heard.Bytes();
  EXPECT_GT(enc->heard.Bytes().size(), bytesInStandby);
  EXPECT_FALSE(_exited);
}

// No acknowledgement within 750 ms: standby goes ahead anyway.
TEST_F(EngineNetworkTest, StandbyGoesAheadWithoutAnAcknowledgement) {
  auto enc = OpenEncoder("enc1");
  StartEngine();
  ASSERT_TRUE(WaitCaptioning()) << _log.Tail();
  enc->Call([&] { enc->conn.SendPeerTrigger("tulo_enter_standby", "0"); });
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->standbyPending(); }); }));
  Say({Word("dropped", 1000)});
  ASSERT_TRUE(WaitEncoderBytes(*enc, kUnblock));
  Advance(749);
  EXPECT_FALSE(Read([&] { return _engine->inStandby(); }));
  Advance(1);
  EXPECT_TRUE(Read([&] { return _engine->inStandby(); }));
  EXPECT_NE(_log.Tail().find("did not receive encoder acknowledgment of ^A7 (unblock upstream) within 750ms"),
            std::string::npos);
}

// Another captioner takes control: towards standby the engine keeps
// running in it; otherwise it ends with 200.
TEST_F(EngineNetworkTest, PreemptionWhileStandbyIsPendingStandsBy) {
  auto enc = OpenEncoder("enc1");
  StartEngine();
  ASSERT_TRUE(WaitCaptioning()) << _log.Tail();
  enc->Call([&] { enc->conn.SendPeerTrigger("tulo_enter_standby", "5"); });
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->standbyPending(); }); }));
  auto cap2 = OpenCaptioner("cap2");
  Join(*cap2, e2e_test::kCode);
  cap2->Call([&] { (void)cap2->conn.StartCaptionControl(); });
  ASSERT_TRUE(WaitStatus("Standby")) << _log.Tail();
  EXPECT_TRUE(Read([&] { return _engine->inStandby(); }));
  EXPECT_FALSE(_exited);
}

TEST_F(EngineNetworkTest, PreemptionOtherwiseEndsWith200) {
  auto enc = OpenEncoder("enc1");
  StartEngine();
  ASSERT_TRUE(WaitCaptioning()) << _log.Tail();
  auto cap2 = OpenCaptioner("cap2");
  Join(*cap2, e2e_test::kCode);
  cap2->Call([&] { (void)cap2->conn.StartCaptionControl(); });
  ASSERT_TRUE(WaitUntil([&] { return _exited.load(); })) << _log.Tail();
  EXPECT_EQ(_codes.storedCode(), HIGHEST_PRIORITY_SUCCESS);
  const auto statuses = VoroStatuses();
  EXPECT_EQ(statuses.back(), "Interrupted");
  // As every end does, it tells the supervisor last.
  EXPECT_EQ(_statuses.back()["type"].asString(), "SHUTDOWN");
}

// Refused log-ins wait 2 s, then 4 s, on the engine's clock.
TEST_F(EngineNetworkTest, RefusedLogInsWaitTwoThenFourSeconds) {
  _log.Watch("INFO: Reattempting connection");
  _log.Watch("Waiting 2 second(s)");
  _log.Watch("Waiting 4 second(s)");
  StartEngine("cap1", "wrong-password");
  ASSERT_TRUE(WaitUntil([&] { return _log.Count("Waiting 2 second(s)") == 1; })) << _log.Tail();
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->connectAttemptArmed(); }); }));
  Advance(1999);
  EXPECT_EQ(_log.Count("INFO: Reattempting connection"), 0);
  Advance(1);
  EXPECT_EQ(_log.Count("INFO: Reattempting connection"), 1);
  ASSERT_TRUE(WaitUntil([&] { return _log.Count("Waiting 4 second(s)") == 1; })) << _log.Tail();
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->connectAttemptArmed(); }); }));
  Advance(3999);
  EXPECT_EQ(_log.Count("INFO: Reattempting connection"), 1);
  Advance(1);
  EXPECT_EQ(_log.Count("INFO: Reattempting connection"), 2);
  EXPECT_FALSE(_exited);
}

// A join refused (here an access code the server does not know yet, as a
// join during a database fault is refused) is said with the code named and
// asked for again 2 s later, then 4 s: never the end. Once the code exists
// the engine joins it and captions.
TEST_F(EngineNetworkTest, ARefusedJoinIsSaidAndAskedForAgainUntilItSucceeds) {
  auto enc = OpenEncoder("enc1");
  _log.Watch("INFO: asking again to join access code LATE");
  StartEngine("cap1", "", "LATE");
  ASSERT_TRUE(WaitStatus("Error joining access code")) << _log.Tail();
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->joinAttemptArmed(); }); })) << _log.Tail();
  EXPECT_FALSE(_exited);
  EXPECT_FALSE(Read([&] { return _engine->shuttingDown(); }));
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const Json::Value& refused = _statuses.back();
    EXPECT_NE(refused["ErrorReason"].asString().find("refused to join access code LATE"), std::string::npos)
        << refused.toStyledString();
    EXPECT_NE(refused["ErrorReason"].asString().find("trying again in 2 s"), std::string::npos);
  }
  Advance(1999);
  EXPECT_EQ(_log.Count("INFO: asking again to join access code LATE"), 0);
  Advance(1);
  EXPECT_EQ(_log.Count("INFO: asking again to join access code LATE"), 1);
  ASSERT_TRUE(WaitUntil([&] { return _log.Tail().find("trying again in 4 s") != std::string::npos; })) << _log.Tail();

  ASSERT_TRUE(server.db.Exec(std::string("INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) "
                                         "VALUES ('") +
                             e2e_test::kCompany + "', 'LATE', 1, '" + e2e_test::kCompany + "', 'enc1')"));
  ASSERT_TRUE(WaitUntil([&] { return Read([&] { return _engine->joinAttemptArmed(); }); })) << _log.Tail();
  Advance(4000);
  ASSERT_TRUE(WaitCaptioning()) << _log.Tail();
  EXPECT_EQ(Read([&] { return _engine->connection().GetCurrentAccessCode(); }), "LATE");
  EXPECT_FALSE(_exited);
  EXPECT_EQ(_codes.storedCode(), SUCCESS) << "nothing asked for an end";
}

// Synthesised speech reaches the encoder as audio contribution, which its
// library decodes back to the speech.
TEST_F(EngineNetworkTest, SpeechReachesTheEncoderAsAudioContribution) {
  _params.sendAudioContributionTrack = true;
  auto enc = OpenEncoder("enc1");
  enc->Call([&] { enc->conn.EnableAudioContribution(true, 24000); });
  StartEngine();
  ASSERT_TRUE(WaitCaptioning()) << _log.Tail();
  std::vector<int16_t> tone(480 * 25);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * i / 24000.0));
  std::string bytes;
  for (int16_t s : tone) {
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  OnEngine([&] { _engine->sendSpeakingAudioData(bytes, 1, 2, 24000, 1); });
  Advance(20 * 30);
  ASSERT_TRUE(WaitUntil([&] { return enc->conn.GetAudioContributionBufferSize() >= 480 * 30; }))
      << enc->conn.GetAudioContributionBufferSize();
  const std::vector<uint16_t> got = enc->conn.GetAudioContributionStreamData(480 * 30);
  double best = 0;
  for (size_t lag = 0; lag < 960; ++lag) {
    double num = 0, a = 0, b = 0;
    for (size_t i = 2400; i < tone.size() && i + lag < got.size(); ++i) {
      const double g = static_cast<int16_t>(got[i + lag]);
      num += tone[i] * g;
      a += static_cast<double>(tone[i]) * tone[i];
      b += g * g;
    }
    if (a > 0 && b > 0) best = std::max(best, num / std::sqrt(a * b));
  }
  EXPECT_GT(best, 0.9);
}

}  // namespace
}  // namespace ferryman_test

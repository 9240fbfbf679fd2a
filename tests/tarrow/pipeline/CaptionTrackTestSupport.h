#pragma once
// Shared pieces of the caption-track tests: a captioner connection that
// records every caption command and answers the standby steps as told; a
// recogniser the factory builds for the key "caption-probe", whose audio
// clock the test sets and whose results and words it delivers; the sent
// commands read back through the encoder emulation as CEA-608 bytes and as
// visible words; and a fixture with a hand-run engine clock, a still
// formatter clock, a private archive and the track itself.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "AsrProviderFactory.h"
#include "CaptionFormatter.h"
#include "EncoderCommandParser.h"
#include "FakeProviderMessage.h"
#include "LogPrint.h"
#include "ManualAsrClock.h"
#include "ManualCaptionClock.h"
#include "RotatingLog.h"
#include "SccPChunker.h"
#include "SingleCaptionTrack.h"
#include "TestSupport.h"
#include "VoroCaptionerConnection.h"

namespace caption_track_test {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override { lines.push_back(text); }
  size_t countContaining(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines;
};

class FakeCaptionConnection : public CaptionTrackConnection {
 public:
  FakeCaptionConnection(boost::asio::io_context& ioc, const std::string& dir) : _library(ioc, dir) {}

  VoroAPI::VoroCaptionerConnection& captionerConnection() override { return _library; }
  bool isConnectionReady() override { return ready; }
  bool isConnectionActiveOrPending() override { return activeOrPending; }
  StandbyEntry enterStandby() override {
    ++standbyAsked;
    if (onEnterStandby) onEnterStandby();
    return standbyAnswer;
  }
  bool endStandbyAndResume() override {
    ++resumeAsked;
    return resumeAnswer;
  }
  void SendCaptionCommands(const char* data, int len) override {
    commands.emplace_back(data, static_cast<size_t>(len));
    if (onSend) onSend();
  }

  std::vector<std::string> takeCommands() { return std::exchange(commands, {}); }

  bool ready = true;
  bool activeOrPending = false;
  StandbyEntry standbyAnswer = StandbyEntry::kEntered;
  bool resumeAnswer = true;
  int standbyAsked = 0;
  int resumeAsked = 0;
  std::function<void()> onEnterStandby;
  // After each command is recorded.
  std::function<void()> onSend;
  std::vector<std::string> commands;

 private:
  VoroAPI::VoroCaptionerConnection _library;
};

struct CaptionProbeParams : AsrProviderInitParams {
  CaptionProbeParams() { sEngine = "caption-probe"; }
};

class CaptionProbe : public AsrProvider {
 public:
  explicit CaptionProbe(size_t channel) : AsrProvider(channel) {}

  bool isReady() override { return true; }
  int startConnection() override { return 0; }
  bool isActive() override { return active; }
  bool addCorpus(std::string sCorpus) override {
    corpus.push_back(std::move(sCorpus));
    return true;
  }
  void sendRecoveredCaptions(std::string sCaptions) override { recovered.push_back(std::move(sCaptions)); }

  void setAudioClock(ptime t) {
    std::lock_guard<std::mutex> lock(_audioTimesMutex);
    _ptAudioClock = t;
  }
  // The result callback, as a recogniser delivers a result.
  void deliver(AsrMessage msg) { _processMessageHandler(msg); }
  // The words callback, as a translator delivers words: straight to the
  // caption track.
  void deliverWords(WordList words) { _sendWordsHandler(words); }

  bool active = false;
  std::vector<std::string> corpus;
  std::vector<std::string> recovered;
};

inline AsrProvider* BuildCaptionProbe(boost::asio::io_context&, AsrProviderInitParams* params, size_t channel) {
  return dynamic_cast<CaptionProbeParams*>(params) != nullptr ? new CaptionProbe(channel) : nullptr;
}

inline void RegisterCaptionProbe() {
  static const bool registered =
      registerAsrProvider({"caption-probe", &BuildCaptionProbe, TrackPunctuation::kUnchanged, TrackAudio::kAttached});
  (void)registered;
}

// Times in milliseconds from the engine clock's start.
inline ptime At(long ms) { return asr_test::kClockStart + milliseconds(ms); }

inline std::shared_ptr<WordInfo> W(const std::string& text, long startMs, long endMs, bool isFinal = true) {
  return std::make_shared<WordInfo>(text, At(startMs), At(endMs), isFinal);
}

inline WordList ListOf(const std::vector<std::shared_ptr<WordInfo>>& words) {
  WordList list;
  for (const auto& w : words) list.addWord(w);
  return list;
}

// `n` words named w1, w2, ... from `firstIndex`, 300 ms each from `startMs`.
inline WordList NumberedWords(int n, int firstIndex = 1, long startMs = 0) {
  WordList list;
  for (int i = 0; i < n; ++i) {
    const long s = startMs + 300L * i;
    list.addWord(W("w" + std::to_string(firstIndex + i), s, s + 250));
  }
  return list;
}

inline FakeProviderMessage Result(const std::vector<std::shared_ptr<WordInfo>>& words) {
  FakeProviderMessage msg("");
  msg._setResultWords(ListOf(words));
  msg.isFinal = true;
  return msg;
}

// The CEA-608 pairs the encoder inserts for the commands.
inline std::string Inserted608(const std::vector<std::string>& commands) {
  EncoderCommandParser encoder;
  std::string pairs;
  for (const std::string& c : commands) {
    (void)encoder.sendCommand(c);
    pairs += encoder.getOutput608Buffer();
  }
  return pairs;
}

// The printable characters of CEA-608 bytes; every control pair, escape and
// pad reads as a blank.
inline std::string VisibleText(const std::string& s608) {
  std::string text;
  for (size_t i = 0; i < s608.size();) {
    const auto b = static_cast<unsigned char>(s608[i] & 0x7F);
    if (b >= 0x10 && b <= 0x1F) {
      text += ' ';
      i += 2;
    } else if (b == 0x7F) {
      text += ' ';
      i += 4;
    } else {
      text += b >= 0x20 ? static_cast<char>(b) : ' ';
      ++i;
    }
  }
  return text;
}

// The words the commands show, in order.
inline std::vector<std::string> SentWords(const std::vector<std::string>& commands) {
  std::istringstream in(VisibleText(Inserted608(commands)));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i <= to; ++i) names.push_back("w" + std::to_string(i));
  return names;
}

// The engine clock in force, for the archive's chunks.
inline ptime EngineNow() { return AsrClock::current().now(); }

class CaptionTrackFixture : public testing::Test {
 protected:
  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&log);
    RegisterCaptionProbe();
    placement = CaptionPlacement(15, 3, 32, 0, false);
    formatterParams.pCaptionPlacement = &placement;
    params.pCaptionFormatterIP = &formatterParams;
    params.pProviderSettings = &providerParams;
  }
  void TearDown() override {
    track.reset();
    run();
    archiveLog->closeLogWithFlush(false);
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }

  void makeTrack(unsigned channels = 1, std::vector<std::string> labels = {}) {
    params.num_channels_audio = channels;
    params.vsLabels = std::move(labels);
    track = std::make_unique<SingleCaptionTrack>(&conn, &params, formatterClock, CaptionArchive{&chunks, &archiveLog});
    ASSERT_TRUE(track->initAsr());
  }
  CaptionProbe& probe(size_t channel) {
    auto* p = dynamic_cast<CaptionProbe*>(track->getAsrTrack(channel)->getAsrProvider());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  // Runs what the I/O context has ready.
  void run() {
    ioc.restart();
    ioc.poll();
  }
  void sayWords(size_t channel, const WordList& words) {
    probe(channel).deliverWords(words);
    run();
  }
  void sayResult(size_t channel, const FakeProviderMessage& msg) {
    probe(channel).deliver(msg);
    run();
  }
  void advance(long ms) { clock.advanceMillis(ms); }
  std::vector<std::string> takeSentWords() { return SentWords(conn.takeCommands()); }

  // One channel's level, frame by frame from the history's start: `loud`
  // 20 ms frames of a level of 5000, then `quiet` ones of level 50.
  void feedLevels(size_t channel, int loudFrames, int quietFrames) {
    BlueMixPlayer& player = track->getAsrTrack(channel)->getAudioPlayer();
    const auto frame = [](short level) {
      std::string pcm(640, '\0');
      for (size_t i = 0; i < pcm.size(); i += 2) {
        const short v = (i / 2) % 2 == 0 ? level : static_cast<short>(-level);
        pcm[i] = static_cast<char>(v & 0xff);
        pcm[i + 1] = static_cast<char>((v >> 8) & 0xff);
      }
      return pcm;
    };
    const std::string loud = frame(5000);
    const std::string quiet = frame(50);
    for (int i = 0; i < loudFrames; ++i) (void)player.LoadPacket(loud.data(), static_cast<int>(loud.size()));
    for (int i = 0; i < quietFrames; ++i) (void)player.LoadPacket(quiet.data(), static_cast<int>(quiet.size()));
  }

  // One channel's level in runs of 20 ms frames: {loud, frames} each.
  void feedLevelRuns(size_t channel, const std::vector<std::pair<bool, int>>& runs) {
    for (const auto& [loud, frames] : runs) feedLevels(channel, loud ? frames : 0, loud ? 0 : frames);
  }

  asr_test::ManualAsrClock clock;
  ManualCaptionClock formatterClock;
  RecordingLog log;
  boost::asio::io_context ioc;
  voro_test::TempDir dir;
  FakeCaptionConnection conn{ioc, dir.path()};
  CaptionPlacement placement;
  CaptionFormatterInitParams formatterParams;
  CaptionProbeParams providerParams;
  SingleCaptionTrackInitParams params;
  SccPChunkerCollection chunks{&EngineNow};
  std::shared_ptr<RotatingLog> archiveLog = std::make_shared<RotatingLog>();
  std::unique_ptr<SingleCaptionTrack> track;
};

}  // namespace caption_track_test

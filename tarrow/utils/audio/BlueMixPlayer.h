#pragma once
// The engine's audio sink for one channel. The client library's playout calls
// LoadPacket every 20 ms with one frame of 16 kHz mono 16-bit PCM; the player
// forwards it unchanged to the channel's recogniser and, on the way, keeps the
// peak level of every 100 ms of audio and counts runs of silent frames.
//
// Threads: LoadPacket, AboveMinBuffer, BelowMaxPreload and Reset come from the
// playout timer thread, one at a time; Initialize and Shutdown from the thread
// that starts or stops playout, never while a tick runs. The level readers
// (GetLevelHistoryAt and the rest) may be called from any thread, also from
// inside the recogniser's sendAudio: they never take the packet lock.
//
// The history keeps the last kLevelHistoryRetention of audio, so memory stays
// flat however long a channel runs; offsets are 64-bit and never wrap.

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "AsrProvider.h"
#include "VoroAudioPlayer.h"

class BlueMixPlayer : public VoroAPI::VoroAudioPlayer {
 public:
  using ptime = boost::posix_time::ptime;
  // The local wall clock with microseconds; tests pass their own.
  using Clock = std::function<ptime()>;

  static constexpr double _kSilenceThreshold = 120.0;              // a level above this is loud
  static constexpr uint32_t _kSilencePeriodsTillHibernate = 3000;  // 60 s of 20 ms frames
  static constexpr uint32_t _kLevelHistoryBinSizeMillis = 100;
  // Longer than any recogniser result can lag behind its audio.
  static constexpr uint32_t _kLevelHistoryRetentionMillis = 10 * 60 * 1000;
  // AboveMinBuffer turns false once the playout has handed on nothing for
  // the jitter buffer's own delay (its first latency target, 8 frames of
  // 20 ms). The library then plays silence behind the last frames of a
  // stream that paused, and the recogniser ends the words before the pause
  // at once instead of holding them until the audio comes back.
  static constexpr int64_t _kMaxMillisSinceLoaded = 160;

  explicit BlueMixPlayer(Clock clock = {});
  ~BlueMixPlayer() override;
  BlueMixPlayer(const BlueMixPlayer&) = delete;
  BlueMixPlayer& operator=(const BlueMixPlayer&) = delete;

  bool LoadPacket(const char* input, int inputLen) override;
  bool BelowMaxPreload() override;
  bool AboveMinBuffer() override;
  bool Initialize() override;
  void Shutdown() override;
  bool Reset() override;

  // Level of the 100 ms bin that holds `t`; 0.0 outside the history.
  [[nodiscard]] double GetLevelHistoryAt(const ptime& t) const;
  [[nodiscard]] ptime GetLevelHistoryStartTime() const;
  // A copy of the history: audio offset in milliseconds to the bin's peak.
  [[nodiscard]] std::map<uint64_t, double> GetLevelHistory() const;
  [[nodiscard]] int getLevelHistoryBinSizeMillis() const { return _kLevelHistoryBinSizeMillis; }

  // Adds one frame to the history and the silence count; true while a
  // silence period lasts. Called only by LoadPacket.
  bool setPeakLevels(const char* input, int inputLen);

  [[nodiscard]] ptime now() const { return _clock(); }

  // Sets the recogniser under the packet lock: a LoadPacket under way
  // finishes with the one it has, and none reaches it once this returns.
  // Not from inside the recogniser's own isReady or sendAudio.
  void setAsrProvider(AsrProvider* provider);

  std::atomic<uint32_t> nPeakLevel{0};              // largest level since construction
  std::atomic<AsrProvider*> pAsrProvider{nullptr};  // not owned; set by the track
  std::string speakerLabel;

 private:
  friend class BlueMixPlayerTestPeer;

  void openBin();
  void commitBinPeak();

  Clock _clock;

  // Touched only by the playout's calls (and Initialize before playout runs).
  uint32_t _nConsecSilentPeriods = 0;
  ptime _ptLastLoaded;
  ptime _ptLastChecked;
  uint64_t _nMillisSinceSampleCounterStart = 0;  // offset of the bin being filled
  uint32_t _nSamplesCurrentBin = 0;
  double _dCurrentBinPeak = 0.0;

  // The history lock guards the history, its newest key and its start time;
  // it is never held while the recogniser is called.
  mutable std::mutex _historyMutex;
  ptime _ptSampleCounterStart;                   // wall-clock time of audio offset 0
  boost::circular_buffer<double> _levelHistory;  // oldest bin first
  uint64_t _nNewestBinMillis = 0;                // key of _levelHistory.back()

  std::mutex _loadPacketMutex;  // held for the whole of LoadPacket
};

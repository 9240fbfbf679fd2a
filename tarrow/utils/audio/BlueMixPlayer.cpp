/*
 * Passes each playout frame on to the recogniser and keeps a rolling record of how loud the audio
 * was. LoadPacket stamps the arrival time, lets setPeakLevels split the frame into 100 ms bins,
 * and then sends the bytes on. The playout side works on its own counters and publishes bins under
 * the history lock, which the level readers take as well. Offsets count audio taken in, not
 * elapsed time; they are tied to the wall clock once, at the first frame the recogniser was ready
 * for.
 */
#include "BlueMixPlayer.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>
#include <string>

#include "BoostUtils.h"
#include "LogPrint.h"
#include "RTPConnection.h"

static_assert(BlueMixPlayer::_kMaxMillisSinceLoaded ==
                  VoroAPI::RTPConnection::kInitialLatencyTarget * VoroAPI::RTPConnection::_kTimerPeriodMillisecs,
              "the player waits out the jitter buffer's own delay, no longer");

namespace {

constexpr int kSampleRate = 16000;
constexpr int kChannels = 1;
constexpr int kSampleBits = 16;

BlueMixPlayer::ptime LocalNow() { return BoostUtils::localNow(); }

// A time as text for the console. Streaming a ptime into std::cout would
// install a facet in, and set the flags of, the one stream that every
// channel's playout thread prints to at the same moment.
std::string TimeText(const BlueMixPlayer::ptime& t) { return boost::posix_time::to_simple_string(t); }

// Magnitude of the signed 16-bit little-endian sample at `p`: 0 to 32768.
uint32_t SampleLevel(const char* p) {
  // The bytes go through uint8_t because a plain char may be signed, and its sign bits would spoil
  // the combined value.
  const auto lo = static_cast<uint8_t>(p[0]);
  const auto hi = static_cast<uint8_t>(p[1]);
  const auto sample = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  // Widened before negating, since 32768 does not fit in 16 bits: the bytes 00 80 give -32768 and
  // so the level 32768.
  return static_cast<uint32_t>(sample < 0 ? -static_cast<int32_t>(sample) : sample);
}

// The largest magnitude of `n` samples from `p`.
uint32_t PeakLevel(const char* p, uint32_t n) {
  uint32_t peak = 0;
  for (uint32_t k = 0; k < n; ++k) peak = std::max(peak, SampleLevel(p + 2 * static_cast<size_t>(k)));
  return peak;
}

}  // namespace

// The history holds 600000 / 100 = 6000 bins, allocated once; further bins push out the oldest. An
// empty clock is replaced by the local one.
BlueMixPlayer::BlueMixPlayer(Clock clock)
    : _clock(clock ? std::move(clock) : Clock(LocalNow)),
      _levelHistory(_kLevelHistoryRetentionMillis / _kLevelHistoryBinSizeMillis) {
  _sampleRate = kSampleRate;
  _channels = kChannels;
  _sampleBits = kSampleBits;
}

BlueMixPlayer::~BlueMixPlayer() = default;

// Starts a new history with offset 0 and also clears the silence count. The largest level in
// nPeakLevel and the recogniser survive, so a Reset keeps both.
bool BlueMixPlayer::Initialize() {
  _nConsecSilentPeriods = 0;
  const ptime start = now();
  _ptLastChecked = start;
  // Counting the start as a load gives a new stream the full 160 ms before AboveMinBuffer can turn
  // false.
  _ptLastLoaded = start;
  std::cout << "initializing...: " << TimeText(start) << std::endl;
  {
    std::lock_guard<std::mutex> lock(_historyMutex);
    _ptSampleCounterStart = start;
    _levelHistory.clear();
    _nNewestBinMillis = 0;
  }
  _nMillisSinceSampleCounterStart = 0;
  _nSamplesCurrentBin = 0;
  _dCurrentBinPeak = 0.0;
  return true;
}

void BlueMixPlayer::Shutdown() {}

bool BlueMixPlayer::Reset() {
  Shutdown();
  std::cout << "TRACE: audio player resetting" << std::endl;
  VoroAPI::log->printToLog("TRACE: audio player resetting\n");
  return Initialize();
}

bool BlueMixPlayer::BelowMaxPreload() { return true; }

bool BlueMixPlayer::AboveMinBuffer() {
  _ptLastChecked = now();
  // The time is not set until Initialize or a first LoadPacket.
  if (_ptLastLoaded.is_special()) return false;
  // Compared in microseconds because whole milliseconds are cut off: 160.9 ms would pass as 160.
  // Exactly 160 ms still counts as loaded.
  return (_ptLastChecked - _ptLastLoaded).total_microseconds() <= _kMaxMillisSinceLoaded * 1000;
}

void BlueMixPlayer::setAsrProvider(AsrProvider* provider) {
  std::lock_guard<std::mutex> packetLock(_loadPacketMutex);
  pAsrProvider.store(provider);
}

// The load time is stamped before the checks, so an empty or refused frame also keeps
// AboveMinBuffer true. The packet lock is held through sendAudio, which is why setAsrProvider can
// promise that the old recogniser is no longer in use.
bool BlueMixPlayer::LoadPacket(const char* input, int inputLen) {
  std::lock_guard<std::mutex> packetLock(_loadPacketMutex);
  const ptime loaded = now();
  _ptLastLoaded = loaded;
  if (inputLen == 0) return true;
  // A negative length would reach the recogniser as a huge size_t.
  if (inputLen < 0 || input == nullptr) return false;
  AsrProvider* provider = pAsrProvider.load();
  if (provider == nullptr) return false;

  const bool ready = provider->isReady();
  // Both counters are zero only while no sample has entered the history, so the start time is no
  // longer moved after that.
  if (ready && _nMillisSinceSampleCounterStart == 0 && _nSamplesCurrentBin == 0) {
    // The history's time base is the first frame the recogniser took.
    {
      std::lock_guard<std::mutex> lock(_historyMutex);
      _ptSampleCounterStart = loaded;
    }
    std::cout << "set _ptSampleCounterStart: " << TimeText(loaded) << std::endl;
  }
  // A recogniser that is not ready still gets the audio, but the frame stays out of the history
  // and the silence count.
  if (ready) setPeakLevels(input, inputLen);
  provider->sendAudio(input, static_cast<size_t>(inputLen));
  return true;
}

void BlueMixPlayer::openBin() {
  std::lock_guard<std::mutex> lock(_historyMutex);
  // A full buffer drops its oldest bin.
  _levelHistory.push_back(0.0);
  _nNewestBinMillis = _nMillisSinceSampleCounterStart;
  _dCurrentBinPeak = 0.0;
}

void BlueMixPlayer::commitBinPeak() {
  std::lock_guard<std::mutex> lock(_historyMutex);
  if (!_levelHistory.empty()) _levelHistory.back() = _dCurrentBinPeak;
}

// At 16 kHz a bin is 16 * 100 = 1600 samples, or five 20 ms frames of 320 samples. An odd last
// byte is ignored.
bool BlueMixPlayer::setPeakLevels(const char* input, int inputLen) {
  const uint32_t samplesPerBin = static_cast<uint32_t>(_sampleRate / 1000) * _kLevelHistoryBinSizeMillis;
  const uint32_t nSamples = inputLen > 0 ? static_cast<uint32_t>(inputLen) / 2 : 0;
  uint32_t framePeak = 0;
  // The frame in runs that end at a bin's edge: the peak of a run is a
  // plain loop the compiler vectorises, and the bins are opened and
  // committed once per run, not tested at every sample.
  for (uint32_t i = 0; i < nSamples;) {
    if (_nSamplesCurrentBin == 0) openBin();
    // A run ends at the frame's end or the bin's edge, whichever is nearer: with 1200 samples in
    // the bin, a frame of 1000 is taken as 400 and then 600 in a new bin.
    const uint32_t run = std::min(nSamples - i, samplesPerBin - _nSamplesCurrentBin);
    const uint32_t runPeak = PeakLevel(input + 2 * static_cast<size_t>(i), run);
    if (runPeak > framePeak) framePeak = runPeak;
    if (runPeak > _dCurrentBinPeak) _dCurrentBinPeak = runPeak;
    i += run;
    _nSamplesCurrentBin += run;
    if (_nSamplesCurrentBin == samplesPerBin) {
      commitBinPeak();
      _nMillisSinceSampleCounterStart += _kLevelHistoryBinSizeMillis;
      _nSamplesCurrentBin = 0;
    }
  }
  // Publishes the unfinished bin's peak so far, so that readers need not wait for the bin to fill.
  if (_nSamplesCurrentBin != 0) commitBinPeak();
  const bool silent = framePeak <= _kSilenceThreshold;

  uint32_t peak = nPeakLevel.load(std::memory_order_relaxed);
  // A separate load and store is enough because only the playout thread writes the value.
  if (framePeak > peak) nPeakLevel.store(framePeak, std::memory_order_relaxed);

  if (silent) {
    // The count stops at 3000, so each silence period is logged once. A frame with a peak of 120
    // is silent, one with 121 is loud and resets the count.
    if (_nConsecSilentPeriods < _kSilencePeriodsTillHibernate &&
        ++_nConsecSilentPeriods == _kSilencePeriodsTillHibernate) {
      VoroAPI::log->printToLog("Audio: silence period detected, hibernating recognition\n");
    }
  } else {
    if (_nConsecSilentPeriods == _kSilencePeriodsTillHibernate)
      VoroAPI::log->printToLog("Audio: silence period ended, recognition should restart\n");
    _nConsecSilentPeriods = 0;
  }
  return _nConsecSilentPeriods >= _kSilencePeriodsTillHibernate;
}

double BlueMixPlayer::GetLevelHistoryAt(const ptime& t) const {
  if (t.is_special()) return 0.0;
  std::lock_guard<std::mutex> lock(_historyMutex);
  if (_ptSampleCounterStart.is_special() || t < _ptSampleCounterStart || _levelHistory.empty()) return 0.0;
  const uint64_t millis = static_cast<uint64_t>((t - _ptSampleCounterStart).total_milliseconds());
  const uint64_t key = millis - millis % _kLevelHistoryBinSizeMillis;
  // With five bins and the newest at 900, the oldest is 900 - 4 * 100 = 500. A time 730 ms after
  // the start has the key 700 and reads index (700 - 500) / 100 = 2.
  const uint64_t oldest = _nNewestBinMillis - (_levelHistory.size() - 1) * _kLevelHistoryBinSizeMillis;
  if (key < oldest || key > _nNewestBinMillis) return 0.0;
  return _levelHistory[(key - oldest) / _kLevelHistoryBinSizeMillis];
}

BlueMixPlayer::ptime BlueMixPlayer::GetLevelHistoryStartTime() const {
  std::lock_guard<std::mutex> lock(_historyMutex);
  return _ptSampleCounterStart;
}

std::map<uint64_t, double> BlueMixPlayer::GetLevelHistory() const {
  std::lock_guard<std::mutex> lock(_historyMutex);
  std::map<uint64_t, double> copy;
  // On an empty history the unsigned subtraction wraps, but the loop below then does not run and
  // the key goes unused.
  uint64_t key = _nNewestBinMillis - (_levelHistory.size() - 1) * _kLevelHistoryBinSizeMillis;
  for (double level : _levelHistory) {
    copy.emplace_hint(copy.end(), key, level);
    key += _kLevelHistoryBinSizeMillis;
  }
  return copy;
}

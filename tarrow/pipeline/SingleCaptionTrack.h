#pragma once
// The engine's one caption stream, made from the words of up to six audio
// channels. For every enabled channel it owns a recogniser track; it holds a
// channel's words back while another channel is speaking, labels the speaker
// changes marked on the audio timeline, lets words out at a reading speed
// (4 words a second, rising by a tenth at most every 20 s while 40 or more
// wait, and back to 4 once none wait; at most kMaxWaitingWords wait, the
// oldest giving way), applies the standby and resume marks, has its
// formatter draw the words as CEA-608 bytes, archives them and sends them to
// the encoder as caption commands (or as Newfor teletext), holding them while
// the connection is down.
//
// Threads: made, used and destroyed on the thread that runs the connection's
// I/O context, where its read-speed timer and its recogniser tracks'
// callbacks run too (the tracks post every provider callback there). The
// read-speed queue and budgets are kept under their mutex, which is never
// held while words are output. A standby entry that waits for the encoder
// answers at once and finishes later (finishStandbyEntry); the lists that
// reach output meanwhile are dropped. The speaker
// marks and the hold buffer are touched on that thread only.
//
// Lifetimes: the connection and the settings records (with the trees and
// formatter settings they point to) must outlive the track.

#include <array>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AsrClock.h"
#include "AsrProvider.h"
#include "AsrTrack.h"
#include "AsrTrackSpeaker.h"
#include "CaptionArchive.h"
#include "CaptionClock.h"
#include "CaptionFormatter.h"
#include "CaptionHoldBuffer.h"
#include "CaptionTrackConnection.h"
#include "Newfor.h"
#include "SingleCaptionTrackInitParams.h"
#include "WordList.h"

class SingleCaptionTrack {
 public:
  using ptime = boost::posix_time::ptime;

  static constexpr size_t kMaxChannels = 6;
  // A speaker mark this far before a list's first word still labels it.
  static constexpr long kEarlyToleranceSecs = 5;
  static constexpr double kDefaultWordsPerSecond = 4.0;
  // Words waiting at the end of a limiter run that raise the speed.
  static constexpr size_t kBacklogWords = 40;
  static constexpr double kSpeedRise = 1.1;
  static constexpr int kSpeedRiseWaitSeconds = 20;
  // Words the read-speed queue holds at most (a minute and a half at the
  // reading speed): captions that late help no viewer, so the oldest give
  // way, counted and logged.
  static constexpr size_t kMaxWaitingWords = 360;
  static constexpr double kMinActiveLevel = 300.0;
  static constexpr long kMaxWaitMillis = 500;
  static constexpr double kMaxLabelMarkOffset = 10.0;
  static constexpr double kMaxTriggerDelaySecs = 30.0;
  static constexpr uint32_t kArchiveSourceId = 0;
  static constexpr unsigned kArchiveIntervalSecs = 10;

  // Without a connection nothing is built ("ERROR: Voro Connection pointer
  // null!") and the track does nothing. The formatter's timers run on
  // `formatterClock`; the archive defaults to the engine's.
  SingleCaptionTrack(CaptionTrackConnection* conn, SingleCaptionTrackInitParams* params,
                     CaptionClock& formatterClock = SteadyCaptionClock(),
                     CaptionArchive archive = EngineCaptionArchive());
  ~SingleCaptionTrack();
  SingleCaptionTrack(const SingleCaptionTrack&) = delete;
  SingleCaptionTrack& operator=(const SingleCaptionTrack&) = delete;

  // Before initAsr, to reach the recogniser tracks.
  void setAsrErrorHandler(error_handler_type handler) { _asrErrorHandler = std::move(handler); }
  // Builds and starts a recogniser track per enabled channel; false at the
  // first enabled channel without one or whose start fails.
  [[nodiscard]] bool initAsr();
  [[nodiscard]] bool isActive();

  // Channel 0's provider: decoded program captions (translation), and
  // phrases for its custom language model.
  void sendRecoveredCaptions(std::string s608Data);
  bool updateCustomCorpusPhrases(std::string sLineSeparatedPhrases);
  bool placeCaptionsAround(std::vector<BoundingBox>& avoidAreas);

  // Trigger entries, all in seconds. A mark lies on channel 0's audio clock
  // (the engine clock's now while that has none yet) less the label offset.
  void markSpeakerChangeOnTimeline(std::string sLabel);
  void setSpeakerChangeTriggerOffset(double dOffset);
  // A delay outside 0 to 30 s counts as 0.
  void setStandbyTimeMarker(double dDelay);
  void setResumeTimeMarker(double dDelay);
  void resumeImmediate();
  // The end of a standby entry the connection answered kWaiting: entered, or
  // refused (the standby mark stays, so the next word list asks again).
  void finishStandbyEntry(bool bEntered);

  // Local time of the last caption output; not-a-date-time before any.
  [[nodiscard]] ptime getLastSentCaptions() const { return _ptLastSentCaptions; }
  // Writes every archive source whose oldest data is this old to the
  // archive log.
  void sendArchiveToFile(unsigned nArchiveInterval);

  // The planned stop's first step: every recogniser track stops its audio
  // and ends its stream; their last results still come through.
  void endStreams();
  // True once every recogniser's stream is over.
  [[nodiscard]] bool streamsEnded() const;
  // Lets out every word still held (by the recogniser tracks and in the
  // read-speed queue), erases the screen, then shuts down the recogniser
  // tracks and drops the timer, the marks and the formatter. Idempotent.
  void shutdown();
  void shutdownTrack(size_t audioChannelIdx);

  // The channel table.
  void setupChannel(size_t idx, std::string sNameTag, unsigned nColor);
  void deleteChannel(size_t idx);
  void deleteChannels();
  [[nodiscard]] bool getChannelEnabled(size_t idx) const;
  [[nodiscard]] std::string getChannelNameTag(size_t idx) const;
  [[nodiscard]] unsigned getChannelColor(size_t idx) const;
  void setColorModeNoNewLine(bool b) { _bColorModeNoNewLine = b; }
  [[nodiscard]] bool getColorModeNoNewLine() const { return _bColorModeNoNewLine; }
  [[nodiscard]] bool channelIsActive(ptime ptTime, size_t audioChannelIdx);
  [[nodiscard]] std::string getEngine() const;

  // The channels' levels from construction to now, on standard output and
  // as CSV in `sCsvPath`.
  void printAudioMap(const std::string& sCsvPath = "speakers.csv");

  [[nodiscard]] AsrTrack* getAsrTrack(size_t idx) const { return idx < kMaxChannels ? _pAsrTracks[idx].get() : nullptr; }
  [[nodiscard]] CaptionFormatter* getCaptionFormatter() const { return _pCaptionFormatter.get(); }
  [[nodiscard]] double getReadSpeed() const;
  // Words the read-speed queue dropped, oldest first, to stay in its bound.
  [[nodiscard]] size_t getDroppedWaitingWords() const;
  [[nodiscard]] bool inStandby() const { return _inStandby.load(); }

  // A 0x00 before each control or escape byte that would start at an odd
  // position, and one at the end for an odd length.
  [[nodiscard]] static std::string fixpairings608(const std::string& s608);
  // Every byte with odd parity in bit 7.
  [[nodiscard]] static std::string oddparity608(const std::string& s608);

 private:
  struct QueuedWords {
    WordList words;
    size_t audioChannelIdx;
  };

  void _defaultAllSettings();
  void setInitParams(SingleCaptionTrackInitParams* params);
  void setupAsrTracks();
  void _deleteAsrTrack(size_t idx);
  [[nodiscard]] AsrProvider* _channelZeroProvider() const;
  [[nodiscard]] ptime _audioClockMark(double dDelaySecs) const;
  [[nodiscard]] static ptime _now();

  // Callbacks of the recogniser tracks.
  void _sendWords(WordList& aSendWords, size_t audioChannelIdx);
  [[nodiscard]] bool _shouldBuffer(WordInfo& aWord, size_t audioChannelIdx);
  [[nodiscard]] bool _shouldSquanch(WordList& aWordBuffer, size_t audioChannelIdx);
  void _addTimeBasedSpeakerLabels(WordList& aWords);

  // Output.
  void _sendWordsWithReadSpeedLimiter();
  void _flushHeldWords();
  void _startNewSecondIfDue();
  [[nodiscard]] bool _takeWordsWithinBudget(QueuedWords& out);
  [[nodiscard]] size_t _waitingWords() const;
  void _dropOldestBeyondBound();
  void _restoreReadSpeedWhenDrained();
  void _asyncReadSpeedSendTimerNudge(const boost::system::error_code& ec);
  void _send608Now(WordList& aSendWords, size_t audioChannelIdx);
  void _sendScreenErase();
  void _sendCaptions(std::string s608Data);
  void _archive(const std::string& s608Data);
  void _sendHeldCaptions();
  void _sendCommand(const std::string& command);
  void _logDroppedHeldCaptions();

  // The read-speed queue and budgets, under _vWordsToSendMutex.
  std::deque<QueuedWords> _vWordsToSend;
  size_t _nCurrentSecWordsLeftToSend = 0;
  double _nCurrentSecPreciseWordsLeftToSend = 0.0;
  double _readSpeedPreciseWordsPerSecond = kDefaultWordsPerSecond;
  int _readSpeedAdjustedWaiter = 0;
  size_t _nDroppedWaitingWords = 0;
  ptime _ptCurrentSecondRealTime;
  mutable std::mutex _vWordsToSendMutex;
  std::unique_ptr<AsrTimer> _pAsyncReadSpeedSendTimer;

  std::map<ptime, std::string> _pendingTimeBasedSpeakerLabels;
  double _dLabelMarkOffset = 0.0;
  ptime _ptStandbyTrigger;
  ptime _ptResumeTrigger;
  std::atomic<bool> _inStandby{false};
  // A standby entry is under way; lists meanwhile are dropped.
  bool _bEnteringStandby = false;
  // The limiter is running on this thread: words queued from inside its
  // output wait for that run, which takes them in their turn.
  bool _bLimiterRunning = false;

  CaptionHoldBuffer _heldCaptions{boost::posix_time::seconds(30), 64 * 1024};

  error_handler_type _asrErrorHandler = &AsrProvider::default_error_function;
  std::unique_ptr<CaptionFormatter> _pCaptionFormatter;
  CaptionFormatterInitParams* _pCaptionFormatterIP = nullptr;
  AsrProviderInitParams* _pProviderSettings = nullptr;
  CaptionTrackConnection* _pVoroConn;
  CaptionClock& _formatterClock;
  CaptionArchive _archiveTarget;
  std::array<std::unique_ptr<AsrTrack>, kMaxChannels> _pAsrTracks;
  std::array<std::unique_ptr<AsrTrackSpeaker>, kMaxChannels> _speakers;
  ptime _ptLastSentCaptions;
  ptime _ptLastSentWordTime;
  std::shared_ptr<WordInfo> _pLastSentWord;
  SubstitutionNode* _substSensTreeRoot = nullptr;
  SubstitutionNode* _substInsensTreeRoot = nullptr;
  unsigned _num_channels_audio = 1;
  bool _isMultiSpeaker = false;
  bool _bColorModeNoNewLine = false;
  std::array<unsigned, kMaxChannels> _nChannelColorCode{};
  std::array<bool, kMaxChannels> _bChannelEnabled{};
  std::array<std::string, kMaxChannels> _sChannelNameTag;
  unsigned _ccService = 1;
  bool _eraseScreen = false;
  std::string _baseModel;
  std::unique_ptr<Newfor> _newfor;
  bool _testMode = false;
  std::function<void(const WordList&, size_t)> _onReadSpeedRelease;
  ptime _ptConstructed;
  // What the read-speed timer's completions hold: the track while it exists.
  std::shared_ptr<SingleCaptionTrack*> _life = std::make_shared<SingleCaptionTrack*>(this);
};

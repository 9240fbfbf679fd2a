#pragma once
// One recogniser channel of the caption track. The track builds the provider
// its settings name, feeds it the channel's program audio (decoded by the
// client library to 16 kHz mono PCM and handed to the track's audio player),
// and turns each provider result into caption-ready words: acceptance, the
// optional level gate, punctuation, spoken numbers, phrase substitution, then
// the hold-back buffer or the caption track's words function. It also keeps
// the words-per-minute figure up to date.
//
// Threads: the track is made, used and destroyed on the thread that runs the
// connection's I/O context, where its timers fire too. Whatever thread a
// provider calls back on, the call is posted to that context before it
// touches the track, and it reaches the track only while the track exists.
// The audio player runs on the library's playout thread under its own lock.
//
// Lifetimes: the connection (not null) must outlive the track. shutdown() (also run by
// the destructor) unbinds the provider from the player under the player's
// packet lock, stops the channel's playout and detaches the player and codec
// from the connection, then closes the provider and keeps it until the
// process ends.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "AsrClock.h"
#include "AsrMessage.h"
#include "AsrMessageProcessor.h"
#include "AsrProvider.h"
#include "AsrProviderFactory.h"
#include "AsrProviderInitParams.h"
#include "BlueMixPlayer.h"
#include "Punctuator.h"
#include "SubstitutionTree.h"
#include "TrackLevel.h"
#include "VoroAudioCodec.h"
#include "VoroCaptionerConnection.h"
#include "WordList.h"
#include "WordsToNumbers.h"

class AsrTrack {
 public:
  using should_buffer_type = std::function<bool(WordInfo&)>;
  using should_squanch_type = std::function<bool(WordList&)>;
  using time_duration = boost::posix_time::time_duration;

  static constexpr uint32_t kDefaultSendBufferTimeoutMillis = 1000;
  static constexpr uint32_t kDefaultSendNumbersTimeoutMillis = 1000;
  static constexpr long kWPMPeriodSeconds = 60;
  static constexpr long kFastWPMPeriodSeconds = 10;
  // Short periods after words come while the rate is still 0.
  static constexpr int kFastWPMPeriods = 3;
  // What one result may bring. A service speaks a few words a second, so
  // more than this is a broken or hostile result: the excess is dropped
  // (and logged), not captioned for minutes at the reading speed.
  static constexpr size_t kMaxResultWords = 256;
  static constexpr size_t kMaxResultTextBytes = 8192;
  // Longer than any spoken word: dropped.
  static constexpr size_t kMaxWordBytes = 128;
  // A word longer than this, or this far from the engine's clock, was not
  // heard: its times are broken, and it is dropped like a word without any.
  static constexpr long kMaxWordSpanSeconds = 60;
  static constexpr long kMaxWordDistanceHours = 24;

  AsrTrack(VoroAPI::VoroCaptionerConnection* conn, AsrProviderInitParams* params, error_handler_type errorHandler,
           size_t channel);
  ~AsrTrack();
  AsrTrack(const AsrTrack&) = delete;
  AsrTrack& operator=(const AsrTrack&) = delete;

  // False without a provider or when the provider cannot start.
  [[nodiscard]] bool startAsr();
  void setUseVolume(bool bUseVolume) { _useVolume = bUseVolume; }
  void setSpeakerParams(std::string _speakerLabel, unsigned _colorCode, double _kMinActiveLevel);
  void set_send_words_function(send_words_handler_type handler) { _sendWordsHandler = std::move(handler); }
  void set_should_buffer_function(should_buffer_type handler) { _shouldBuffer = std::move(handler); }
  void set_should_squanch_function(should_squanch_type handler) { _shouldSquanch = std::move(handler); }
  // The case-sensitive tree first; each starts at its root with nothing held.
  void set_subst_tree_root_variables(SubstitutionNode* substTreeSenseRoot, SubstitutionNode* substTreeInsenseRoot);

  // One provider result down the road. Words without sound times (none,
  // or broken ones) are dropped and logged; every word's text is reduced to
  // what a caption can show, and a word left with nothing is dropped.
  void processMessage(AsrMessage& aMsg);
  // The last step of the road, and the words callback of translators; text
  // is reduced here too.
  void sendWords(WordList& aSendWords);
  void newConnectionHandler();

  void bufferWords(WordList& aBufferWords);
  void sendBufferedWords();
  // The same from the I/O context, once the caller is done: what the
  // formatter asks for when the speaker changes, from inside the caption
  // track's output, where words queued at once would overtake the list
  // being drawn.
  void releaseBufferedWordsSoon();
  void clearBufferedWords();
  // Sends a held unfinished number once it has waited long enough.
  void sendNumberWords();
  // For shut-down: every word the track still holds goes to the words
  // function, in the recogniser's order: the hold-back buffer, then what the
  // phrase tries hold, then an unfinished number.
  void flushHeldWords();

  [[nodiscard]] AsrProvider* getAsrProvider() const { return _pAsrProvider; }
  [[nodiscard]] Punctuator& getPunctuator() { return _punctuator; }
  [[nodiscard]] TrackLevel& getTrackLevel() { return _trackLevel; }
  // The sink the library's playout feeds with this channel's PCM.
  [[nodiscard]] BlueMixPlayer& getAudioPlayer() { return _blueMixPlayer; }
  [[nodiscard]] const WordList& getBufferedWords() const { return _aWordsBuffer; }
  [[nodiscard]] bool usesPunctuation() const { return _usePunctuation; }

  // The planned stop's first step: the audio stops and the recogniser ends
  // its stream; its last results still come through until shutdown().
  void endStream();
  // True once the recogniser's stream is over (or there is none).
  [[nodiscard]] bool streamEnded() const;
  void shutdown();

  // A copy of the result that keeps at most kMaxResultWords words and
  // kMaxResultTextBytes of word text, drops words over kMaxWordBytes and the
  // raw service text, and logs (rate-limited) what it dropped. Any thread.
  [[nodiscard]] static AsrMessage boundedResult(const AsrMessage& aMsg, size_t channel);

  std::string speakerLabel;
  size_t audioChannelIdx = 0;
  double kMinActiveLevel = 400.0;
  uint32_t colorCode = 0;
  // 0 turns the timer off.
  uint32_t sendBufferTimeout = kDefaultSendBufferTimeoutMillis;
  uint32_t sendNumbersTimeout = kDefaultSendNumbersTimeoutMillis;

 private:
  // What the provider's callbacks hold: the track while it exists.
  struct Lifeline {
    AsrTrack* track = nullptr;
  };
  using TimerHandler = void (AsrTrack::*)(const boost::system::error_code&);

  void setAsrProvider(AsrProviderInitParams* params);
  void _installProviderCallbacks();
  void _attachAudio();
  void _detachAudio();
  void _sendOrBufferWords(WordList& aSendOrBufferWords);
  void _dropWordsWithoutSoundTimes(WordList& aWords);
  void _rearm(AsrTimer& timer, uint32_t timeoutMillis, TimerHandler handler);
  void _wait(AsrTimer& timer, TimerHandler handler);
  void _onSendBufferTimer(const boost::system::error_code& ec);
  void _onSendNumbersTimer(const boost::system::error_code& ec);
  void _onCalculateWPMTimer(const boost::system::error_code& ec);
  void _armWPMTimer(time_duration period);

  VoroAPI::VoroCaptionerConnection* _pVoroConn;
  boost::asio::io_context& _ioc;
  error_handler_type _asrErrorHandler;
  VoroAPI::VoroCodecV1 _monoCodec{false};
  Punctuator _punctuator;
  BlueMixPlayer _blueMixPlayer;
  TrackLevel _trackLevel{&_blueMixPlayer};
  AsrProvider* _pAsrProvider = nullptr;
  bool _bAudioAttached = false;
  WordsToNumbers _wordsToNumbers;
  AsrMessageProcessor _aMessageProcessor;
  MultiTreeParams _substitutionTrees;
  bool _nextProcessedWordToUpper = false;
  std::shared_ptr<WordInfo> _lastProcessedWord;
  bool _useVolume = false;
  bool _usePunctuation = true;
  send_words_handler_type _sendWordsHandler;
  should_buffer_type _shouldBuffer;
  should_squanch_type _shouldSquanch;
  WordList _aWordsBuffer;
  std::unique_ptr<AsrTimer> _sendBufferTimer;
  std::unique_ptr<AsrTimer> _sendNumbersTimer;
  int _sentWordsCount = 0;
  int _calculateWPMFaster = 0;
  std::unique_ptr<AsrTimer> _calculateWPMTimer;
  boost::posix_time::ptime _ptWPMPeriodStart;
  std::shared_ptr<Lifeline> _life;
};

#pragma once
// What every recogniser and translator of the engine is to its track. The
// track feeds a provider 16 kHz mono 16-bit PCM through sendAudio and gets
// its output back through four callbacks it installs before
// startConnection: results (AsrMessage), ready words (translators), errors
// with the provider's channel, and new service connections.
//
// Threads: isReady and sendAudio come from the client library's 20 ms
// playout thread, under the audio player's packet lock; everything else,
// and the callbacks, run on the engine's I/O thread, except where a
// provider's own header says it calls back from sendAudio. The track posts
// every callback to its I/O context before it acts on it, so a provider may
// call back from any thread.
//
// A provider outlives its track: the track closes it and keeps it until the
// process ends, and its callbacks stop reaching the track once the track is
// gone. The time stamps that both threads touch (audio start, audio clock,
// last audio sent) and the status text are kept under locks of their own;
// providers reach them through the functions below.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "AsrClock.h"
#include "AsrMessage.h"
#include "AsrProviderInitParams.h"
#include "WordList.h"

// The kind of failure a provider reports through its error callback.
enum asr_error_code {
  ERROR_GENERAL = 0,
  ERROR_NO_RESULTS = 1,
  ERROR_NO_AUTHENTICATE = 2,
  ERROR_INVALID_PARAMS = 3,
  ERROR_FULL = 4,
  // The provider's own settings cannot work (a child that never ran): a
  // fault of the configuration, which a restart does not mend.
  ERROR_SETTINGS = 5,
};

using error_handler_type = std::function<void(asr_error_code&, size_t)>;
using message_handler_type = std::function<void(AsrMessage&)>;
using send_words_handler_type = std::function<void(WordList&)>;
using new_connection_handler_type = std::function<void()>;

class AsrProvider {
 public:
  using ptime = boost::posix_time::ptime;

  // PCM of 16 kHz, 16-bit mono: 32 bytes to the millisecond.
  static constexpr size_t kAudioBytesPerMilli = 32;
  // A working-section log line at most this often, in result time.
  static constexpr long kWorkingSectionLogSeconds = 30;

  explicit AsrProvider(size_t audioChannelIdx = 0);
  virtual ~AsrProvider();
  AsrProvider(const AsrProvider&) = delete;
  AsrProvider& operator=(const AsrProvider&) = delete;

  // Caption text decoded from the program, for translators.
  virtual void sendRecoveredCaptions(std::string sCaptions);
  virtual void setProviderSettings(AsrProviderInitParams* pProviderSettings, size_t audioChannelIdx);
  // One chunk of 16 kHz mono 16-bit little-endian PCM. A recogniser may open
  // its connection, or deliver queued results, from inside this call.
  virtual void sendAudio(const void* data, size_t len) {
    (void)data;
    (void)len;
  }
  virtual void close();
  // The planned stop: ends the stream as the service's protocol does (its
  // end-of-stream message), so that the last results still reach the
  // callbacks; the track has stopped the audio before. Base: close().
  virtual void endStream() { close(); }
  // True once the stream endStream ended is over at the service (its own
  // end message, or its close), or there was none. Polled on the I/O thread
  // for a short grace, after which the track closes the provider anyway.
  [[nodiscard]] virtual bool streamEnded() { return true; }
  [[nodiscard]] virtual bool isActive();
  // Negative on failure.
  [[nodiscard]] virtual int startConnection();
  virtual void set_error_handler(error_handler_type handler);
  virtual void set_process_message_handler(message_handler_type handler);
  virtual void set_send_words_handler(send_words_handler_type handler);
  virtual void set_new_connection_handler(new_connection_handler_type handler);
  // Text (names seen on screen) for the service's custom language model.
  virtual bool addCorpus(std::string sCorpus);
  // True while the recogniser accepts audio.
  [[nodiscard]] virtual bool isReady() { return false; }
  // Releases what the provider holds before the track forgets it.
  virtual void destruct();

  // Sends the status text to the supervisor unless it is the last one sent.
  void setAsrStatus(const std::string& asrStatus);
  [[nodiscard]] std::string getLastAsrStatus() const;

  [[nodiscard]] ptime getAudioClock() const;
  // Whole milliseconds from the result time to now; 0 for an unset time.
  [[nodiscard]] double getCurrentLagMillis(ptime& ptLatestResultTime) const;
  // The working-section line, at most once per 30 s of result time.
  void printResultTimes(ptime& ptEarliestResultTime, ptime& ptLatestResultTime, double currentLagMillis);
  void handleResultTime(AsrMessage& aMsg);

  [[nodiscard]] size_t getAudioChannelIdx() const { return _audioChannelIdx; }

  static void default_error_function(asr_error_code& code, size_t audioChannelIdx);
  static void default_words_function(AsrMessage& aMsg);

  std::string providerType;
  std::string speakerLabel;
  bool bAudioEvents = false;
  bool bMusicEvents = false;
  bool bApplauseEvents = false;
  bool bLaughterEvents = false;
  bool testMode = false;

 protected:
  // The clock in force (AsrClock::current()).
  [[nodiscard]] static ptime _now();

  // The audio clock of one chunk. The chunk that starts the time base sets
  // audio start and clock to its arrival; every other counted chunk moves
  // the clock on by whole milliseconds of its length (a 31-byte chunk not at
  // all). Each returns the arrival time.
  ptime _startAudioClock();
  ptime _advanceAudioClock(size_t len);
  // Audio start, clock and last-sent time back to unset (a new connection).
  void _resetAudioClock();
  void _setLastAudioSent(ptime ptSent);
  [[nodiscard]] ptime _getLastAudioSent() const;
  [[nodiscard]] ptime _getAudioStart() const;

  size_t _audioChannelIdx;

  // Guarded by _audioTimesMutex (written on the audio thread, read on the
  // I/O thread).
  ptime _ptAudioStart;
  ptime _ptLastAudioSent;
  ptime _ptAudioClock;
  mutable std::mutex _audioTimesMutex;

  // I/O thread only.
  ptime _ptLatestPrintTime;
  // When the provider last found its connection unusable; unset while
  // healthy. Each provider guards its own use of it.
  ptime _ptErrorTime;

  // Installed once, before startConnection.
  error_handler_type _userErrorHandler = &AsrProvider::default_error_function;
  message_handler_type _processMessageHandler = &AsrProvider::default_words_function;
  send_words_handler_type _sendWordsHandler;
  new_connection_handler_type _newConnectionHandler;

 private:
  mutable std::mutex _statusMutex;
  std::string lastAsrStatus;
};

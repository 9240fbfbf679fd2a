#pragma once
// The Microsoft recogniser (engine key "microsoft"): pushes the channel's
// PCM into the speech SDK's push stream and lets the SDK recognise
// continuously; the SDK's events arrive on its own threads, which only
// parse them into MicrosoftMessage records and queue them. sendAudio, on
// the client library's audio thread, hands the queued records to the
// result callback in arrival order and (re)starts recognition whenever the
// session has ended. The SDK is reached through a MicrosoftSpeechBackend.
//
// Status: "Connecting..." when a start begins, "Connected" when the
// service opens the session, "Closed" on close(). The shared connection
// policy spaces the starts: after a session that ends before it is healthy
// (it lasted 10 s with audio) the next waits 1 s, doubling with every such
// end to 30 s; a healthy one lets the next start at once. The third refusal
// in a row that waiting cannot mend (the subscription key, a bad request)
// is reported (ERROR_NO_AUTHENTICATE, ERROR_INVALID_PARAMS; status
// "Failed") and nothing starts after it. close() stops recognition for
// good.
//
// Threads: sendAudio and isReady on the audio thread; close and isActive
// on the I/O thread; the event handlers on the backend's threads. The
// result and error callbacks run on the audio thread. The queue, the phrase
// start and the back-off are kept under _sharedEventQueueLock; the status is
// atomic.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "AsrConnectionPolicy.h"
#include "AsrProvider.h"
#include "MicrosoftInitParams.h"
#include "MicrosoftMessage.h"
#include "MicrosoftSpeechBackend.h"

enum ms_status_type { MS_IDLE = 0, MS_CONNECTING = 1, MS_CONNECTED = 2 };

class MicrosoftProvider : public AsrProvider {
 public:

  // `backend` must not be null.
  MicrosoftProvider(boost::asio::io_context& ios, MicrosoftInitParams* params, size_t audioChannelIdx,
                    std::unique_ptr<MicrosoftSpeechBackend> backend);
  ~MicrosoftProvider() override;

  void sendAudio(const void* payload, size_t len) override;
  void close() override;
  // The push stream is closed: the SDK sends the rest of the audio and fires
  // the service's last phrases, then ends the session. No new one starts.
  void endStream() override;
  // Hands over the phrases queued since the audio stopped (on the I/O
  // thread: no audio chunk comes any more to carry them); true once the
  // session has ended.
  [[nodiscard]] bool streamEnded() override;
  [[nodiscard]] bool isActive() override { return _msStatus.load() == MS_CONNECTED; }
  // The push stream takes audio at any time.
  [[nodiscard]] bool isReady() override { return true; }

  int startNewConnection();
  void startRecognizing();

  // "wss://" host and the recognition path, with the interim template as
  // its query.
  [[nodiscard]] static std::string endpointUrl(const std::string& host);
  [[nodiscard]] ms_status_type status() const { return _msStatus.load(); }

 private:
  void _defaultAllSettings() { _additional_vocab = "[]"; }
  void _addVocabulary();
  void _connectHandlers();
  void _stopRecognizing();

  // Event handlers (backend threads).
  void _onRecognizing(const MsRecognitionResult& result);
  void _onRecognized(const MsRecognitionResult& result);
  void _onCanceled(const MsCancellation& cancellation);
  void _onSessionStarted(const std::string& sessionId);
  void _onSessionStopped(const std::string& sessionId);
  // What ended a session, beyond the end itself.
  enum class SessionEnd { kEnded, kKeyRefused, kRequestRefused };
  // The session is over: idle, and the next start spaced.
  void _endSession(SessionEnd end);
  // A handshake refused for the request itself (400, 404).
  [[nodiscard]] static bool _refusesRequest(const MsCancellation& cancellation);
  // Parses the result's JSON and queues it when it holds words; false when
  // the JSON does not parse.
  bool _queueResult(const MsRecognitionResult& result, bool isFinal);

  // Audio thread.
  void _deliverQueuedResults();
  void _reportAuthFailure();
  [[nodiscard]] bool _mayStart(ptime now);
  // Under _sharedEventQueueLock: when the next start may come.
  void _spaceNextStart(SessionEnd end);

  std::string _additional_vocab;
  bool _bProfanityFilter;
  std::string _languagecode;
  // The push stream, the recognizer and its phrase list, as at construction.
  void _makeRecognizer();
  std::mutex _sharedEventQueueLock;
  std::deque<MicrosoftMessage> _sharedEventQueue;
  std::atomic<ms_status_type> _msStatus{MS_IDLE};
  // Kept for the provider's life; the SDK runs on threads of its own.
  [[maybe_unused]] boost::asio::io_context& _ios;
  int _wordsUntilStable;
  // Under _sharedEventQueueLock.
  ptime _ptPhraseStart;
  AsrConnectionPolicy _policy;
  bool _bAuthFailurePending = false;
  asr_error_code _pendingError = ERROR_NO_AUTHENTICATE;

  std::atomic<bool> _bClosed{false};
  // endStream closed the push stream.
  std::atomic<bool> _bAudioEnded{false};
  // Audio thread only.
  bool _bHandlersConnected = false;
  // An error cancellation leaves the SDK's recognizer unable to start
  // again: the next start makes a new one on a new audio stream.
  std::atomic<bool> _bRecognizerSpent{false};
  // Holds the SDK's configuration, push stream, recogniser and phrase list.
  std::unique_ptr<MicrosoftSpeechBackend> _backend;
};

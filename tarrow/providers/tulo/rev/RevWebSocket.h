#pragma once
// The Rev recogniser: streams one audio channel to the Rev streaming service
// over a secure WebSocket and hands the words of every final hypothesis to
// the track as a RevMessage.
//
// One connection at a time. The first audio chunk that finds the recogniser
// idle starts one; it takes audio once open and the service has said
// "connected", in binary frames of at least kMinFrameBytes (chunks wait in
// the frame buffer until then, and stay there across a failed write or a
// lost connection, to go out with the next frame). The service may queue a
// start for up to kMaxConnectionWaitSeconds (the request says so) before
// it answers "connected". The liveness watch: a connection whose start is
// not answered within that wait and a margin is closed and said ("Start
// not answered, resetting"), and the next chunk starts another; one still
// closing cleanly kStuckRestartSeconds on is closed and started again.
// How the service's close codes are
// handled is in RevCloseCodes.h; every other loss reconnects on a later
// chunk, as the base's connection policy spaces the attempts (a refused
// handshake is logged with its answer; three refusals of the token in a row,
// HTTP 401/403 or close code 4001, end the job). Without a service host
// nothing connects (a line at construction says so).
//
// Time: the audio clock starts with the first audio of the recogniser's
// life and moves on only by the chunks the service takes, as the track's
// level meter does. The service counts its word times from the start of
// each connection's audio, so each connection's words count from the audio
// clock time of the first byte it was sent; the words of every connection
// then lie on one timeline with the meter's.
//
// Threads: isReady and sendAudio run on the audio playout thread; the
// WebSocket events, close and the destructor on the engine's I/O thread.
// _webSockAccessSemaphore guards the connection status and handle, the
// frame buffer, the vocabulary, the speaker state and the time stamps; every
// one of those operations holds it. A connection that sendAudio asks for is
// made on the I/O thread. The result and error callbacks are called on the
// I/O thread with the lock released.
//
// Secrets: the access token travels only as a query value of the URL; the
// URL is never logged or printed, and the endpoint's access log stays off.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsrWebSocket.h"
#include "RevInitParams.h"
#include "RevMessage.h"

enum revws_status_type {
  REVWS_IDLE = 0,
  REVWS_CLEAN_CLOSE_REQUEST = 1,
  REVWS_CONNECTING = 2,
  REVWS_CONNECTED = 3,
  REVWS_READY = 4,
};

class RevWebSocket : public AsrWebSocket {
 public:
  // 200 ms of audio: ten chunks of 20 ms.
  static constexpr size_t kMinFrameBytes = 6400;
  static constexpr long kStuckRestartSeconds = 30;
  // How long the service may queue a start (its documented default).
  static constexpr long kMaxConnectionWaitSeconds = 60;
  static constexpr long kStartAnswerMarginSeconds = 10;
  // How long the service may take for its last finals after "EOS".
  static constexpr long kEndOfStreamGraceSeconds = 2;

  RevWebSocket(boost::asio::io_context& ios, RevInitParams* params, size_t audioChannelIdx);
  [[nodiscard]] static AsrConnectionPolicy::Rules connectionRules();
  ~RevWebSocket() override;

  using AsrWebSocket::setProviderSettings;

  void sendAudio(const void* data, size_t len) override;
  // A ready connection is sent "EOS" and given kEndOfStreamGraceSeconds for
  // its last finals, after which it is closed unless the service closed it;
  // any other is closed at once (1001, going away). Its close event then
  // makes the recogniser idle.
  void close() override;
  // True once no connection waits for its last finals after "EOS".
  [[nodiscard]] bool streamEnded() override;
  [[nodiscard]] bool isActive() override;
  [[nodiscard]] bool isReady() override;
  // Starts a connection at once; on the I/O thread only. 0 when an attempt
  // began, -1 when no connection could be made.
  int startNewConnection() override;
  void closeAll() override;
  void on_open(connection_hdl hdl) override;
  void on_fail(connection_hdl hdl) override;
  void on_close(connection_hdl hdl) override;
  void on_message(connection_hdl hdl, message_ptr msg) override;

  void setProviderSettings(RevInitParams* params);
  void setServiceCredentials(const std::string& sToken);

  [[nodiscard]] revws_status_type getStatus() const { return _wsStatus.load(); }
  [[nodiscard]] std::string getSessionId();
  // The custom vocabulary still in use (empty once the service refused it).
  [[nodiscard]] std::string getVocabulary();
  [[nodiscard]] size_t bufferedBytes();

 private:
  void _defaultAllSettings();
  // Each of these runs with the lock held.
  [[nodiscard]] bool _isCurrent(connection_hdl hdl) const;
  // Marks a connection as wanted and has the I/O thread make it.
  void _requestConnectionLocked();
  // Leaves any earlier connection behind and sets the state for a new one.
  void _beginConnectionLocked();
  int _openLocked();
  [[nodiscard]] std::string _buildServiceUri() const;
  void _closeLocked();
  void _writeErrorLocked(const std::string& sError);
  void _sendFrameLocked(ptime now);
  // The time base of the current connection's words.
  [[nodiscard]] ptime _wordTimeBaseLocked() const;
  void _reportErrors(std::vector<asr_error_code> codes);

  boost::asio::io_context& _ios;
  std::atomic<revws_status_type> _wsStatus{REVWS_IDLE};
  bool _bProfanityFilter = true;
  bool _diarization = false;
  bool _isFirstResult = true;
  std::string _sVocabulary;
  std::string _sToken;
  std::string _sHost;
  std::string session_id;
  std::mutex _webSockAccessSemaphore;

  // Audio waiting for its frame, and the audio clock time of its first byte.
  std::string _sFrameBuffer;
  ptime _ptBufferStart;
  // The audio clock time of the first byte the current connection was sent.
  ptime _ptConnectionAudioStart;
  bool _bConnectionAudioStarted = false;
  // close() came while the connection was still opening: it is closed as
  // soon as it opens.
  bool _bCloseWhenOpen = false;
  RevSpeakerState _speakers;
  std::unique_ptr<AsrTimer> _eosTimer;
  // Counts connection requests: one from before the last does nothing.
  unsigned _nRequestGeneration = 0;
  std::vector<asr_error_code> _vPendingErrors;
  // Work posted to the I/O thread checks this first.
  std::shared_ptr<int> _pAlive = std::make_shared<int>(0);
};

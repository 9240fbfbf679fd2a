#pragma once
// The AssemblyAI recogniser: streams one audio channel to the AssemblyAI
// streaming service (its v3 protocol: wss://HOST/v3/ws) over a secure
// WebSocket, as raw PCM in binary frames of kChunksPerMessage chunks each,
// and hands the service's turns to the track as AssemblyAIMessages: an
// unfinished turn's words but its last three as not final, the turn's end
// as final words (formatted turns are asked for; the unformatted end waits
// for the formatted one), each turn's words once.
//
// One connection at a time, opened by an audio chunk that finds the
// recogniser idle, as the base's connection policy spaces the attempts (1 s
// doubling to 30 s, started over once results came). A refused handshake is
// logged with its answer; three refusals of the key in a row (HTTP 401/403,
// close code 1008 other than the concurrency limit, 4001 to 4003) end the
// job. The service's "Error" messages are logged with their text. The
// liveness watch: a connection on which the service has not begun a session
// (its "Begin") within the policy's startAnswerLimit (10 s) is closed and
// said ("Start not answered, resetting"); a later chunk starts another. A
// connection that cannot be made at all (no host, a URL the library
// refuses) leaves the recogniser failed for the rest of the run, reported
// and inactive. A failed write is reported ("Write Failed") and takes no
// more audio; the close event of its connection, which follows, makes the
// recogniser idle again. Audio waiting for its frame is kept across both
// and goes out first on the next connection. close() sends "Terminate" and
// gives the service kTerminateGraceSeconds for its last turns.
//
// Level metering: the recogniser is ready (isReady) while its connection is
// open, so the track's player meters every chunk it takes. The audio clock
// starts with the first chunk the recogniser takes and moves on only by the
// chunks it takes, as the meter does; the service counts each connection's
// word times from the first audio it was sent, so a connection's words count
// from the audio clock time of its first byte. Words and level history then
// lie on one timeline, and the level gate and the cross-channel hold-back
// see this channel as they see the others.
//
// Threads: isReady and sendAudio run on the audio playout thread; the
// WebSocket events, the timers, close and the destructor on the engine's
// I/O thread. _webSockAccessSemaphore guards the connection status and
// handle, the frame, the held turn and the time stamps; every one of those
// operations holds it. A connection that sendAudio asks for is made on the
// I/O thread. The result, error and new-connection callbacks are called
// there with the lock released.
//
// Secrets: the API key travels only in the "Authorization" header and is
// never logged or printed; the URL carries none.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsrClock.h"
#include "AsrWebSocket.h"
#include "AssemblyAIInitParams.h"
#include "AssemblyAIMessage.h"

enum aaiws_status_type {
  AAIWS_IDLE = 0,
  AAIWS_FAILED = 1,
  AAIWS_RESTARTING = 2,  // not entered: the connection policy spaces attempts
  AAIWS_CONNECTING = 3,
  AAIWS_CONNECTED = 4,
  AAIWS_READY = 5,
};

class AssemblyAIWebSocket : public AsrWebSocket {
 public:
  // Chunks in one audio message: 11 of 20 ms, 7040 bytes of PCM.
  static constexpr unsigned kChunksPerMessage = 11;
  static constexpr const char* kStreamingPath = "/v3/ws?sample_rate=16000&encoding=pcm_s16le&format_turns=true";
  static constexpr const char* kTerminateMessage = "{\"type\": \"Terminate\"}";
  static constexpr long kTerminateGraceSeconds = 2;

  AssemblyAIWebSocket(boost::asio::io_context& ios, AssemblyAIInitParams* params, size_t audioChannelIdx);
  ~AssemblyAIWebSocket() override;

  void sendAudio(const void* data, size_t len) override;
  // An open connection is sent "Terminate" and closed once the service has
  // closed it or kTerminateGraceSeconds passed; otherwise the closing
  // handshake starts at once (1001, going away) unless the recogniser has
  // failed.
  void close() override;
  // True once no connection waits for its last turns after "Terminate".
  [[nodiscard]] bool streamEnded() override;
  [[nodiscard]] bool isActive() override;
  [[nodiscard]] bool isReady() override;
  // Starts a connection at once; on the I/O thread only. 0 when an attempt
  // began, -1 when no connection could be made.
  int startNewConnection() override;
  // The base context (TLS 1.2 at least, peer and host name verified) with
  // single-use DH keys.
  context_ptr on_tls_init(connection_hdl hdl) override;
  void on_open(connection_hdl hdl) override;
  void on_fail(connection_hdl hdl) override;
  void on_close(connection_hdl hdl) override;
  void on_message(connection_hdl hdl, message_ptr msg) override;
  int _sendStart() override { return 0; }
  int _sendStop() override { return 0; }
  using AsrWebSocket::_sendStart;
  using AsrWebSocket::_sendStop;

  [[nodiscard]] aaiws_status_type getStatus() const { return _wsStatus.load(); }
  [[nodiscard]] size_t bufferedChunks();
  // A close code (and reason) by which the service refuses the key.
  [[nodiscard]] static bool refusesCredentials(int closeCode, const std::string& sReason);

 private:
  void _defaultAllSettings();
  // Each of these runs with the lock held.
  [[nodiscard]] bool _isCurrent(connection_hdl hdl) const;
  void _requestConnectionLocked();
  int _openLocked();
  void _closeLocked();
  void _writeErrorLocked(const std::string& sError);
  void _sendFrameLocked();
  [[nodiscard]] ptime _wordTimeBaseLocked() const;
  void _takeTurnLocked(std::unique_ptr<AssemblyAIMessage> turn,
                       std::vector<std::unique_ptr<AssemblyAIMessage>>& delivered);
  // With the lock released.
  void _reportErrors(std::vector<asr_error_code> codes);
  void _deliver(std::vector<std::unique_ptr<AssemblyAIMessage>> messages);

  boost::asio::io_context& _ios;
  std::atomic<aaiws_status_type> _wsStatus{AAIWS_IDLE};
  bool _isFirstResult = true;
  std::string _sHost;
  // The model and language parameters after kStreamingPath.
  std::string _sQuery = "&speech_model=universal-streaming-english";
  std::mutex _webSockAccessSemaphore;

  // Chunks waiting for their message, how many, and the audio clock time of
  // the first byte.
  std::string _sFrameBuffer;
  unsigned _nFrameChunks = 0;
  ptime _ptBufferStart;
  // The audio clock time of the first byte the current connection was sent:
  // the time base of its words.
  ptime _ptConnectionAudioStart;
  bool _bConnectionAudioStarted = false;
  bool _bCloseWhenOpen = false;

  unsigned _nRequestGeneration = 0;
  // "Terminate" went out; made on the first close. I/O thread only.
  std::unique_ptr<AsrTimer> _terminateTimer;
  bool _bTerminating = false;
  // A turn's unformatted end, waiting for its formatted one; the last turn
  // that ended on this connection.
  std::unique_ptr<AssemblyAIMessage> _heldTurnEnd;
  int64_t _nLastEndedTurn = -1;
  // Work posted to the I/O thread checks this first.
  std::shared_ptr<int> _pAlive = std::make_shared<int>(0);
};

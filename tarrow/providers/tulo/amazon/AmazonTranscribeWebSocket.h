#pragma once
// Streams one audio channel to the streaming transcription service over a
// secure WebSocket whose URL is pre-signed (AWS Signature Version 4, valid
// 300 s), one event-stream frame per audio chunk, and hands every usable
// result to the track. The connection opens lazily from sendAudio; audio
// that arrives while none is open is dropped. Service exceptions go through
// the error table (AmazonErrorPolicy.h): reconnect, drop the custom
// vocabulary, or ask the engine to stop with an exit code. A result-gap
// timer re-delivers the last partial result every 5 s without results and
// replaces a connection that gave results and then none for 60 s of audio.
//
// Threads: sendAudio (and so connecting, sending and closing) runs on the
// audio playout thread; the WebSocket events and the timer run on the I/O
// thread, whose context is given at construction. _webSockAccessSemaphore
// guards the connection state, the handle, the result bookkeeping, the
// vocabulary and the error count; sendAudio, on_message and the other
// events hold it while they run, and so does close(). The result and error
// callbacks are called on the I/O thread with it held: they must not call
// back into the recogniser (the track posts them on).
//
// The base's connection policy paces the attempts by this service's rules
// (amazonConnectionRules): every stream that ends before it is healthy
// (refused, closed, ended by an exception of any type) is a failed attempt,
// and the next waits 1 s, doubling to 30 s; an attempt that has not opened
// in 30 s is replaced; the third refusal in a row that waiting cannot mend
// (401, 403, 404, 400; an answer of another kind starts the count over)
// ends the job. close()
// ends the stream with an empty audio event first, so the service sends its
// last results.
//
// Secrets: the pre-signed URL, the keys and the session token are never
// logged, printed or put in a status text.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "AmazonConnectionPolicy.h"
#include "AmazonInitParams.h"
#include "AmazonTranscribeMessage.h"
#include "AsrClock.h"
#include "AsrWebSocket.h"

class AmazonTranscribeWebSocket : public AsrWebSocket {
 public:
  AmazonTranscribeWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* params, size_t audioChannelIdx);
  ~AmazonTranscribeWebSocket() override;

  void sendAudio(const void* pcm, size_t bytes) override;
  // Starts the closing handshake of the current connection (1001, going
  // away); the close event then makes the recogniser idle.
  void close() override;
  // The stream ends at an empty audio event: the service sends its last
  // results, then closes the connection itself.
  void endStream() override;
  // True once the service closed the stream (or none was open).
  [[nodiscard]] bool streamEnded() override;
  [[nodiscard]] bool isActive() override;
  [[nodiscard]] bool isReady() override;
  // Called from sendAudio only, with the lock held. 0 when an attempt
  // began, -1 when no connection could be made.
  int startNewConnection() override;
  void closeAll() override;
  void on_open(connection_hdl hdl) override;
  void on_fail(connection_hdl hdl) override;
  void on_close(connection_hdl hdl) override;
  void on_message(connection_hdl hdl, message_ptr msg) override;

  using AsrWebSocket::setProviderSettings;
  void setProviderSettings(AsrProviderInitParams* pProviderSettings);
  // The token of temporary credentials; empty for none.
  void setServiceCredentials(std::string sID, std::string sSecret, std::string sToken = "");

  [[nodiscard]] amzws_status_type getStatus() const { return _wsStatus.load(); }
  [[nodiscard]] std::string getSessionId();
  // The custom vocabulary still in use (empty once the service refused it).
  [[nodiscard]] std::string getVocabulary();

  // The handshake response header that carries the service's request id,
  // which names the session.
  static constexpr const char* kRequestIdHeader = "x-amzn-request-id";
  // The header naming the exception of a refused handshake.
  static constexpr const char* kErrorTypeHeader = "x-amzn-ErrorType";

 protected:
  [[nodiscard]] std::string _getAwsSignatureKey(const std::string& date_stamp, const std::string& region_name,
                                                const std::string& service_name) const;
  [[nodiscard]] std::string _credentialsRefusedText(const std::string& sWhat) const override;

 private:
  void _defaultAllSettings();
  // Each of these runs with the lock held.
  bool _checkHdlIdentity(connection_hdl hdl);
  void _closeCurrent();
  // The empty audio event that ends the stream; false (logged) when it
  // could not be sent.
  bool _sendEndOfStreamLocked();
  void _writeError(const websocketpp::lib::error_code& ec);
  bool _shouldUseWords(connection_hdl hdl, AmazonTranscribeMessage& message);
  bool _handleAmzError(connection_hdl hdl, const std::string& errorText);
  void _resetResultGapTimer();
  void _cancelResultGapTimer();
  void _handleResultGapTimer(const boost::system::error_code& ec, uint64_t generation);
  void _sendConnectingPacket();
  [[nodiscard]] static std::string _requestId(WebSockClient::connection_type& con);
  // Whole seconds of audio sent on this connection; 0 before any.
  [[nodiscard]] uint64_t _runTimeSeconds() const;

  boost::asio::io_context& _ios;
  // Tasks posted to the I/O thread hold this weakly and do nothing once the
  // recogniser is gone.
  std::shared_ptr<int> _lifeToken = std::make_shared<int>(0);

  std::mutex _webSockAccessSemaphore;
  std::atomic<amzws_status_type> _wsStatus{amzws_status_type::AMZWS_IDLE};
  // I/O thread only; every (re)arming or cancelling bumps the generation,
  // so that a wait armed before it does nothing when it fires.
  std::unique_ptr<AsrTimer> _resultGapTimer;
  uint64_t _nGapTimerGeneration = 0;
  AmazonTranscribeMessage _aPrevMsg;
  ptime _ptLastResult;
  std::string _sRegion;
  std::string _sVocabulary;
  std::string _sOriginalVocabulary;
  std::string _sLanguageCode;
  std::string _sEndpointHost;
  uint16_t _nPort = AwsSigV4::kDefaultStreamingPort;
  std::string _sAccessKeyID;
  std::string _sSecretKey;
  std::string _sSessionToken;
  bool _bProfanityFilter = true;
  bool _isFirstResult = true;
  std::string session_id;
  int _serviceUnavailCount = 0;
  // The first of the service-unavailable errors in a row (unset: none).
  ptime _ptFirstUnavailable;
};

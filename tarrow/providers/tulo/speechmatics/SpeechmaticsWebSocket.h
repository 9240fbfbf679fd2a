#pragma once
// The on-premises Speechmatics recogniser: one audio channel streamed over
// plain WebSocket to a recognition server on the local network
// ("ws://" + address + ":9000/v2", or the address's own port), one binary
// frame per audio chunk, results with words handed to the track.
//
// The first audio chunk opens the connection; chunks that come while it is
// not ready are dropped. A failed or closed connection (an error of any
// type, an end of transcript nobody asked for) is retried by a later
// chunk once the connection policy allows: 1 s after the failure, doubling
// to 30 s, until a session is healthy. At most 11 attempts in a row
// (100001 with the address's own port, each retry then 5 s after the one
// before); a later start, once they have failed for two minutes, reports
// ERROR_FULL. A refused handshake is logged with its HTTP status and body. A connection that is not ready kStallSeconds after its start
// is sent the end of stream (and that is said), and kStallSeconds after that
// torn down and replaced. A ready connection that takes 30 s of audio with
// no reply at all from the server (not even an acknowledgement of the
// audio) is closed, and that is said; the next chunk starts another.
//
// Threads: isReady, isActive and sendAudio come from the audio playout
// thread. sendAudio reads the state, moves the audio clock and writes the
// frame of a ready connection to its socket itself (SharedWriteTransport.h),
// so that the I/O thread is not woken for it; it posts the connection start,
// the stall step, a failed write and a due liveness check to the I/O
// context. Everything else (the WebSocket events, the timers, close and
// destruct, the callbacks) runs on the I/O thread. Each connection counts its audio frames
// and word times from its own start; events of an earlier connection are
// ignored. After destruct() no connection is started again. Destroy the
// object on the I/O thread, or while the I/O context is not running.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "AsrClock.h"
#include "KeptConnections.h"
#include "SharedWriteTransport.h"
#include "SpeechmaticsRecogniser.h"

class SpeechmaticsWebSocket : public SpeechmaticsRecogniser {
 public:
  using PlainClient = websocketpp::client<SharedWriteConfig<websocketpp::config::asio_client>>;

  static constexpr int kAttemptLimit = 10;
  static constexpr int kAttemptLimitWithPort = 100000;
  static constexpr long kRetryPauseSeconds = 5;
  // A start not answered this long after it went out is reset.
  static constexpr long kStallSeconds = 10;
  static constexpr uint16_t kServicePort = 9000;

  SpeechmaticsWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                        size_t audioChannelIdx);
  ~SpeechmaticsWebSocket() override;

  void sendAudio(const void* payload, size_t len) override;
  // No audio follows the end of stream.
  void endStream() override;
  void close() override;
  void destruct() override;
  int startNewConnection() override;
  void on_open(connection_hdl hdl) override;
  void on_fail(connection_hdl hdl) override;
  using AsrWebSocket::_sendStop;
  int _sendStop() override;

 protected:
  void _writeError(const std::error_code& ec) override;
  void _statusChanged(sws_status_type status) override;
  void _takeSentAudio(bool bReplied) override;

  // The port of an address that names none; tests point it elsewhere.
  uint16_t _nServicePort = kServicePort;

 private:
  enum class ConnectionStep { kStart, kStall };

  void _initPlainEndpoint();
  [[nodiscard]] std::string _serviceUrl() const;
  int _connect(const std::string& sUrl);
  void _postConnectionStep(ConnectionStep step, ptime now);
  void _runConnectionStep(ConnectionStep step, ptime now);
  // Audio thread: the frame to the ready connection, if there is one.
  void _sendFrame(const void* payload, size_t len, ptime now);
  // I/O thread: the audio thread found the service silent for longer than
  // the policy allows.
  void _checkLiveness();
  // I/O thread: the ready connection takes audio from the audio thread, or
  // no connection does (what went to the last one told to the policy).
  void _openAudioSink();
  void _dropAudioSink();
  void _setErrorTime(ptime t);
  [[nodiscard]] ptime _getErrorTime() const;

  PlainClient _endpointNoSSL;
  std::unique_ptr<AsrTimer> _pRetryTimer;
  bool _bOpenedSinceAttempt = false;
  std::atomic<bool> _bStepPending{false};
  KeptConnections _connections;
  mutable std::mutex _errorTimeMutex;

  // The ready connection's audio: set and reset on the I/O thread (which
  // so also destroys the connection), written to on the audio thread.
  struct AudioSink {
    PlainClient::connection_ptr con;
    uint64_t nConnection = 0;
    // Audio sent since the policy was last told: the first and the last.
    ptime ptFirstSent;
    ptime ptLastSent;
    // The first audio since the service last replied, and how long the
    // policy lets that go on.
    ptime ptSentSinceReply;
    boost::posix_time::time_duration tdReplyLimit;
  };
  std::mutex _audioSinkMutex;
  AudioSink _audioSink;
  // Under _audioSinkMutex: the frame being written, its storage kept.
  std::string _audioFrame;
  WebSocketMaskingKeys _audioMaskingKeys;
  std::atomic<bool> _bLivenessCheckPending{false};
};

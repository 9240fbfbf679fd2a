#pragma once
// The hosted Speechmatics recogniser: one audio channel streamed over secure
// WebSocket ("wss://" + address) with the process's bearer token in the
// opening handshake, in frames of at least 4096 bytes, results with words
// handed to the track.
//
// The first audio chunk opens the connection; chunks that come while it is
// not ready are dropped. At most six attempts in a row: the count restarts
// only once a connection has stayed up for a minute, and the seventh start
// reports ERROR_GENERAL. A failed attempt is followed by the next no sooner
// than 5 s later, as the service asks of its clients; a handshake the
// service refuses is logged with its HTTP status, and the third refusal of
// the token in a row (401 or 403) ends the job as ERROR_NO_AUTHENTICATE. The service's close codes 4001 and 4003 to 4006 end
// the job (exit code 101); 1003 drops the additional vocabulary for every
// later start. Audio events that no transcript placed are released every 7 s
// of audio once they are 4 s old.
//
// Threads: isReady, isActive and sendAudio come from the audio playout
// thread. sendAudio only reads the state, moves the audio clock and fills
// the frame buffer (which only it touches); it posts the frame, the
// connection start and the audio-event release to the I/O context, so every
// callback runs on the I/O thread. Everything else runs on the I/O thread.
// Each connection counts its audio frames and word times from its own
// start; events of an earlier connection are ignored. After destruct() no
// connection is started again. Destroy the object on the I/O thread, or
// while the I/O context is not running. The token is never logged.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "AsrClock.h"
#include "AsrWebSocket.h"
#include "SpeechmaticsMessage.h"
#include "KeptConnections.h"
#include "SpeechmaticsProtocol.h"
#include "SpeechmaticsResultState.h"

class SpeechmaticsSaasWebSocket : public AsrWebSocket {
 public:
  static constexpr int kAttemptLimit = 5;
  static constexpr long kStableConnectionSeconds = 60;
  // A frame goes out once the buffer holds more than this.
  static constexpr size_t kFrameThresholdBytes = 4095;
  static constexpr long kSittingEventCheckSeconds = 7;
  static constexpr uint32_t kNoResultsLogSeconds = 30;
  static constexpr long kRetryPauseSeconds = 5;
  static constexpr int kAuthRefusalLimit = 3;

  SpeechmaticsSaasWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                            size_t audioChannelIdx);
  ~SpeechmaticsSaasWebSocket() override;

  using AsrWebSocket::setProviderSettings;
  void setProviderSettings(AsrProviderInitParams* pProviderSettings);

  void sendAudio(const void* payload, size_t len) override;
  void close() override;
  [[nodiscard]] bool isActive() override;
  [[nodiscard]] bool isReady() override;
  void destruct() override;
  int startNewConnection() override;
  void on_open(connection_hdl hdl) override;
  void on_fail(connection_hdl hdl) override;
  void on_close(connection_hdl hdl) override;
  void on_message(connection_hdl hdl, message_ptr msg) override;
  using AsrWebSocket::_sendStart;
  using AsrWebSocket::_sendStop;
  int _sendStart() override;
  int _sendStop() override;

  [[nodiscard]] sws_status_type getStatus() const { return _wsStatus.load(); }
  [[nodiscard]] const SpeechmaticsSettings& getSettings() const { return _settings; }

 protected:
  bool _handleSpeechmaticsError(const std::string& sError);
  bool _msgHasResults(SpeechmaticsMessage& sMsg);
  bool _handleMsg(SpeechmaticsMessage& sMsg);
  void _writeError(const std::error_code& ec);
  void _asyncStableConnectionTimerNudge(const boost::system::error_code& error);

 private:
  void _defaultAllSettings();
  void _postConnectionStart();
  void _sendAudioFrame(uint64_t nConnection, const std::string& frame);
  void _releaseSittingAudioEvents(ptime now);
  void _countMessageWithoutResults();
  void _setStatus(sws_status_type status);
  // The handshake's refusal, logged; true when it ended the job.
  bool _reportRefusal(const WebSockClient::connection_ptr& con);
  [[nodiscard]] bool _isCurrent(const connection_hdl& hdl) const;
  [[nodiscard]] uint32_t _secondsOfDay() const;

  SpeechmaticsSettings _settings;
  int _attemptedConnections = 0;
  bool _isFirstResult = true;
  boost::asio::io_context& _ios;
  std::atomic<sws_status_type> _wsStatus{sws_status_type::SWS_IDLE};
  SpeechmaticsResultState _resultState;

  uint32_t _logTimestamp = 0;
  uint32_t _logTimestampCounter = 0;
  uint32_t _logStartTimestamp = 0;
  // Audio thread only.
  ptime _lastCheckedSittingAudioEvents;
  std::string _audioBuffer;
  std::unique_ptr<AsrTimer> _pStableConnectionTimer;

  std::atomic<uint64_t> _nConnection{0};
  std::atomic<bool> _bStartPending{false};
  std::atomic<bool> _bDestructed{false};
  // I/O thread only.
  ptime _ptRetryNotBefore;
  int _nAuthRefusals = 0;
  bool _bTokenRefused = false;
  KeptConnections _connections;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

#pragma once
// The hosted Speechmatics recogniser: one audio channel streamed over secure
// WebSocket ("wss://" + address) with the process's bearer token in the
// opening handshake, in frames of at least 4096 bytes, results with words
// handed to the track.
//
// The first audio chunk opens the connection; chunks that come while it is
// not ready are dropped. At most six attempts in a row: the count restarts
// once a session is healthy (the connection policy's sense) or has stayed
// up for a minute, and a start after the sixth, once the attempts have
// failed for two minutes, reports ERROR_GENERAL with what the service said
// last. The base's connection policy paces the attempts (connectionRules):
// after a failed one the next waits 1 s, doubling to 30 s; a handshake the
// service refuses is logged with its HTTP status and body, and the third
// refusal in a row that waiting cannot mend (the token, 401 or 403; the
// model, 404; a parameter, 400; another refusal starts the count over)
// ends the job. The service's close codes 4001 and 4003 to 4006
// end the job (exit code 101); 1003 drops the additional vocabulary for
// every later start. Audio events that no transcript placed are released
// every 7 s of audio once they are 4 s old.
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

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "AsrClock.h"
#include "SpeechmaticsRecogniser.h"

class SpeechmaticsSaasWebSocket : public SpeechmaticsRecogniser {
 public:
  static constexpr int kAttemptLimit = 5;
  static constexpr long kStableConnectionSeconds = 60;
  // A frame goes out once the buffer holds more than this.
  static constexpr size_t kFrameThresholdBytes = 4095;
  static constexpr long kSittingEventCheckSeconds = 7;
  static constexpr uint32_t kNoResultsLogSeconds = 30;

  // The pacing and the refusals of the token, for the base's policy.
  [[nodiscard]] static AsrConnectionPolicy::Rules connectionRules();

  SpeechmaticsSaasWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                            size_t audioChannelIdx);
  ~SpeechmaticsSaasWebSocket() override;

  void sendAudio(const void* payload, size_t len) override;
  void close() override;
  void destruct() override;
  int startNewConnection() override;
  void on_open(connection_hdl hdl) override;
  void on_fail(connection_hdl hdl) override;
  using AsrWebSocket::_sendStop;
  int _sendStop() override;

 protected:
  void _writeError(const std::error_code& ec) override;
  void _asyncStableConnectionTimerNudge(const boost::system::error_code& error);
  [[nodiscard]] std::string _credentialsRefusedText(const std::string& sWhat) const override;
  // The no-results statistics.
  void _messageWithoutResults() override;
  // Close codes that end the job or drop the vocabulary.
  void _peerClosed(uint16_t closeCode) override;

 private:
  void _postConnectionStart();
  void _releaseSittingAudioEvents(ptime now);
  [[nodiscard]] uint32_t _secondsOfDay() const;

  uint32_t _logTimestamp = 0;
  uint32_t _logTimestampCounter = 0;
  uint32_t _logStartTimestamp = 0;
  // Audio thread only.
  ptime _lastCheckedSittingAudioEvents;
  std::string _audioBuffer;
  std::unique_ptr<AsrTimer> _pStableConnectionTimer;

  std::atomic<bool> _bStartPending{false};
};

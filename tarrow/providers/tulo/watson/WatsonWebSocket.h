#pragma once
// The Watson recogniser: streams one audio channel to the Watson speech
// service over a secure WebSocket and hands every usable result to the
// track as a WatsonMessage.
//
// It keeps a list of connections, oldest first, of which only the newest
// takes audio; the first opens lazily from sendAudio, and whenever the list
// runs empty a later audio chunk starts another, once the base's connection
// policy allows, so the recogniser reconnects by itself after every loss.
// A refused handshake is logged with its answer; three refusals in a row of
// the token (HTTP 401/403) or of the key by the token service end the job. Each connection carries a bearer
// token (in its Authorization header, never in its URL) from the token
// service, renewed once 55 minutes old; gets the start message once open;
// is ready on the service's first "listening"; and then takes audio in
// binary frames of 11 chunks. A connection whose results lag more than
// maxLagMillis behind real time, whose start the service has not answered
// with "listening" in the policy's startAnswerLimit (10 s; the liveness
// watch, said as "Start not answered, resetting"), that is not ready 15 s
// after audio first found it unready, that fails a write or reports a
// service error is closed and taken off the list. Custom model training (addCorpus) is in
// WatsonCorpusTrainer.
//
// Threads: isReady and sendAudio run on the audio playout thread; the
// WebSocket events, the token request and its completion, addCorpus, close
// and the destructor on the engine's I/O thread. Everything the two share
// is kept under _webSockAccessSemaphore. sendAudio never waits for the
// network: a connection it starts, token request included, is made on the
// I/O thread under a time-out. The result and error callbacks are called on
// the I/O thread with the lock released.

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AsrWebSocket.h"
#include "WatsonCorpusTrainer.h"
#include "WatsonInitParams.h"
#include "WatsonMessage.h"
#include "WatsonToken.h"

// The state of one connection.
enum ws_status_type {
  WSS_NONE = 0,
  WSS_IDLE = 1,
  WSS_CONNECTING = 2,
  WSS_SOCK_OPEN = 3,
  WSS_SENT_PARAMS = 4,
  WSS_READY = 5,
  WSS_SENT_STOP = 6,
};

// One entry of the connection list.
struct SocketInstance {
  ws_status_type status = WSS_NONE;
  connection_hdl hdl;
  // Told to stop at shut-down; closed once its last results are in.
  bool bFinishing = false;
};

struct WWS_speech2text_settings {
  // Deliver final results only.
  bool bUseFinalResultOnly = false;
  // Kept for the settings' shape; not read.
  boost::posix_time::time_duration _tdMaxDelay{0, 0, 0};
  // Results lagging more than this behind real time replace the connection.
  int maxLagMillis = 15000;
};

class WatsonWebSocket : public AsrWebSocket {
 public:
  // Chunks in a frame, less one: the frame goes out on the chunk that finds
  // this many waiting.
  static constexpr int _kAudioWriteSizeInFrames = 10;
  // A connection not ready this long after audio first found it unready is
  // torn down.
  static constexpr long kNotReadyTeardownSeconds = 15;
  static constexpr std::chrono::seconds kTokenRequestTimeout{10};
  static constexpr std::chrono::seconds kTrainingRequestTimeout{60};
  // How long a stopped connection may take for its last results.
  static constexpr long kStopGraceSeconds = 2;
  static constexpr const char* kDefaultBaseModel = kWatsonDefaultBaseModel;

  WatsonWebSocket(boost::asio::io_context& ios, WatsonInitParams* params, size_t audioChannelIdx);
  ~WatsonWebSocket() override;

  using AsrWebSocket::_sendStart;
  using AsrWebSocket::_sendStop;
  using AsrWebSocket::setProviderSettings;

  void sendAudio(const void* data, size_t len) override;
  // Tells each ready connection the audio has ended ({"action": "stop"}) and
  // closes it once its last results are in, kStopGraceSeconds at most; the
  // others close at once.
  void close() override;
  // True once no stopped connection is still waiting for its last results.
  [[nodiscard]] bool streamEnded() override;
  [[nodiscard]] bool isActive() override;
  // Uploads the text as a corpus of the custom model in use; false when
  // none is in use or no request can be made.
  bool addCorpus(std::string sCorpus) override;
  [[nodiscard]] bool isReady() override;
  // 0 when a connection is being started (its token and connection are made
  // on the I/O thread), negative when none can be: no service set.
  int startNewConnection() override;
  void closeAll() override;
  void on_open(connection_hdl hdl) override;
  void on_fail(connection_hdl hdl) override;
  void on_close(connection_hdl hdl) override;
  void on_message(connection_hdl hdl, message_ptr msg) override;
  int _sendStart(connection_hdl hdl) override;
  int _sendStop(connection_hdl hdl) override;
  void _close(connection_hdl hdl) override;

  void setProviderSettings(WatsonInitParams* params);
  void setServiceCredentials(const std::string& sApiKey);
  // Refused: the service no longer takes a user name and password.
  void setServiceCredentials(const std::string& sUser, const std::string& sPassword);
  void setCustomModelId(const std::string& sModel, double dWeight);
  void setCustomModelId(const std::string& sModel);
  void setAcousticModelId(const std::string& sModel);
  void setBaseModel(const std::string& sModel);
  bool setSpeech2TextSettings(const WWS_speech2text_settings& settings);
  // Where the corpus copies go ("learning/" unless set).
  void setLearningDir(std::string sDir);

  [[nodiscard]] size_t connectionCount();
  [[nodiscard]] std::string customModelInUse();
  [[nodiscard]] bool trainingRequestInFlight() const { return _trainer.requestInFlight(); }
  [[nodiscard]] bool tokenRequestInFlight() const { return _token.renewing(); }

 private:
  void _defaultAllSettings();
  [[nodiscard]] bool _validateSettings(const WWS_speech2text_settings& settings) const;

  // With the lock held.
  [[nodiscard]] bool _isReadyLocked() const;
  int _startNewConnectionLocked();
  void _beginConnection(unsigned nStart);
  void _handleTokenRenewed(bool bRenewed);
  void _handleFailLocked(connection_hdl hdl);
  [[nodiscard]] bool _isFinishing(connection_hdl hdl) const;
  int _openServiceConnection();
  [[nodiscard]] std::string _buildServiceUri();
  void _closeAllLocked();
  bool _shouldTerminate(connection_hdl hdl, const WatsonMessage& message);
  bool _handleWatsonError(connection_hdl hdl, const std::string& sError);
  void _handleListeningState(connection_hdl hdl);
  void _detectLag(const WatsonMessage& message, connection_hdl hdl);
  void _handleWriteError(connection_hdl hdl, const std::string& sError);
  // Starts the closing handshake; a connection not yet open ends by its own
  // handshake time-out, and is closed should it open later.
  void _endConnection(connection_hdl hdl);
  void _setStatus(connection_hdl hdl, ws_status_type status);
  [[nodiscard]] ws_status_type _getStatus(connection_hdl hdl) const;
  [[nodiscard]] bool _isMostRecentHdl(connection_hdl hdl) const;
  [[nodiscard]] bool _isListed(connection_hdl hdl) const;
  void _removeHdl(connection_hdl hdl);
  void _discardFrame();
  // The callbacks the locked section collected, called with the lock released.
  void _reportErrors(std::vector<asr_error_code> codes);

  std::string _errorReason;
  std::vector<SocketInstance> _sockets;
  WWS_speech2text_settings _settings;
  std::string _sWatsonServiceKey;
  std::string _sAcousticModel;
  std::string _sCustomModel;
  std::string _sOriginalCustomModel;
  std::string _sBaseModel;
  std::string _sWatsonUriBase;
  ptime _ptLastReset;
  double _dCustomModelWeight = 0.3;
  bool _bProfanityFilter = true;
  bool _isFirstResult = true;
  // A connection start is on its way to the I/O thread or waits for a token.
  bool _bConnectionStarting = false;
  // Counts closes: a start from before the last close makes no connection.
  unsigned _nStartGeneration = 0;
  std::string _sAudioPayload;
  boost::asio::io_context& _ios;
  std::mutex _webSockAccessSemaphore;
  unsigned int _nFrameWriteCntr = 0;
  std::minstd_rand _random;
  // Error reports waiting for the lock to be released.
  std::vector<asr_error_code> _vPendingErrors;

  std::unique_ptr<AsrTimer> _stopTimer;
  WatsonToken _token;
  WatsonCorpusTrainer _trainer;
  // Work posted to the I/O thread checks this first.
  std::shared_ptr<int> _pAlive = std::make_shared<int>(0);
};

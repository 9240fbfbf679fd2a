#pragma once
// The engine object: the one captioner of the caption service that the
// engine is. It logs in through its TuloCaptionerConnection, joins the
// configured access code, takes caption control and keeps the encoder's
// upstream captions blocked while it captions; it owns the caption track
// that turns recogniser words into captions, follows the operator's
// triggers into standby and back, watches for an engine that has gone
// idle, reports its state to the supervisor and ends the process through a
// shut-down that hands the encoder back first. Optional: synthesised speech
// back into the service (SpeechContribution) and the image analyser of the
// programme's stills (caption placement, learned phrases).
//
// Threads: every operation runs on the thread that runs the I/O context it
// was built on; the client library calls the listener operations there too.
// The standby flags are atomic because the library asks inStandby from its
// own paths. Nothing waits: the standby entry's wait for the encoder and
// the shut-down's wait are timers on that context. Time and timers come
// from AsrClock (tests run them by hand).

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsrClock.h"
#include "AsrProvider.h"
#include "CaptionTrackConnection.h"
#include "DroverPacket.h"
#include "ExitCodes.h"
#include "FailureRunLog.h"
#include "ImageRecogniser.h"
#include "LoginRefusals.h"
#include "Newfor.h"
#include "SingleCaptionTrack.h"
#include "SpeechContribution.h"
#include "TarrowEngine.h"
#include "TarrowInitParams.h"
#include "TuloCaptionerConnection.h"
#include "VoroEventListener.h"
#include "VoroInitParams.h"

// Where the engine's effects outside itself go; the defaults are the
// process's own (exit_program_now, the process exit code, the status
// socket). Tests put their own in place.
struct VoroTarrowHooks {
  // Ends the process; must not return into the engine in the real one.
  std::function<void()> exitNow;
  ExitCodeRecord* exitCodes = nullptr;
  std::function<void(DroverPacket&)> sendStatus;
  // Just before each Open: tests adjust the connection (port, TLS).
  std::function<void(TuloCaptionerConnection&)> beforeOpen;
  // The caption track's formatter clock and archive.
  CaptionClock* formatterClock = nullptr;
  CaptionArchive archive = EngineCaptionArchive();
  // The speech contribution's frame clock.
  SpeechContribution::Clock contributionClock;
};

class VoroTarrow : public VoroAPI::VoroCaptionerEventListener, public TarrowEngine {
 public:
  using ptime = boost::posix_time::ptime;

  enum PRODUCT_TYPE { TULO = 0, TRANSLATE = 1 };

  // The log-in and join retry waits double per refusal up to this.
  static constexpr int kMaxUnauthorizedSleepSecs = 120;
  static constexpr int kFirstJoinRefusalSleepSecs = 2;
  static constexpr int kForcedLogoutSleepSecs = 10;
  static constexpr long kStandbyAckWaitMillis = 750;
  static constexpr int kShutdownAckChecks = 5;
  // A planned stop keeps caption control this long at most for the
  // recognisers' last results, looking every step whether they are in.
  static constexpr long kLastWordsGraceMillis = 4000;
  static constexpr long kLastWordsStepMillis = 50;
  // How long a last message may take to leave before the connection closes.
  static constexpr long kCloseWaitMillis = 500;
  static constexpr long kCloseWaitStepMillis = 10;
  static constexpr unsigned kVisionRefreshRateMillis = 4000;
  static constexpr long kLearningUploadSecs = 300;
  static constexpr unsigned kLearnedPhraseMaxAgeSecs = 86400;
  // Stills whose key pair the image service refused, in a row, that end vision.
  static constexpr unsigned kVisionRefusalsToEnd = 3;
  static constexpr double kMaxTriggerDelaySecs = 30.0;
  static constexpr uint16_t kStandbyTeletextPage = 0x999;
  static constexpr const char* kLobbyAccessCode = "defaultchat";

  using Hooks = VoroTarrowHooks;

  explicit VoroTarrow(boost::asio::io_context& ioc, Hooks hooks = Hooks(), const std::string& userDataDir = "./");
  ~VoroTarrow() override;
  VoroTarrow(const VoroTarrow&) = delete;
  VoroTarrow& operator=(const VoroTarrow&) = delete;

  // The image analyser of stills; bound to visionCallback. Before
  // setInitParams.
  void setImageRecogniser(std::unique_ptr<ImageRecogniser> recogniser);

  // Start-up, in this order.
  void setInitParams(TarrowInitParams& params);
  bool startAsyncIO();
  bool initVoro(VoroInitParams& params);
  bool initVoro(const std::string& company, const std::string& username, const std::string& password,
                const std::string& accesscode, const std::string& server);
  [[nodiscard]] bool initAsr();

  // TarrowEngine
  [[nodiscard]] bool isActive() override;
  void shutdown() override;
  void detachAudioPlayers() override;

  // Setters that setInitParams uses.
  void setTimeout(int nSeconds);
  void setCCOutputService(unsigned nService) { _ccOutputService = nService; }
  void setCCDecoder608Channel(unsigned nChannel);
  void setVisionSettings(bool bPositioning, bool bLearning);

  // The recogniser tracks' error callback: any error is fatal.
  void AsrErrorHandler(asr_error_code& ec, size_t audioChannelIdx);
  // The exit status a recogniser's fatal error asks for: 1 for its
  // settings, 101 when the service refused the job (key, model, a
  // parameter), 100 otherwise.
  [[nodiscard]] static program_exit_code exitCodeForAsrError(asr_error_code ec);

  // Listener operations.
  void OnConnectionSuccess(VoroAPI::VoroResponse resp) override;
  void OnConnectionError(VoroAPI::VoroResponse resp) override;
  void OnAccessCodeResponse(VoroAPI::VoroResponse resp) override;
  void OnCaptionControlChange(VoroAPI::VoroResponse resp) override;
  void OnDecodedVideoFrame(std::shared_ptr<std::string> sFrameData) override;
  void OnEncoderResponse(VoroAPI::VoroData data) override;
  bool OnReconnectAttempt() override;
  void OnReconnectComplete() override;
  void OnCaptionFeedbackFormatted(VoroAPI::VoroData data) override;
  void OnPeerTrigger(std::string sKey, std::string sVal) override;
  // The speaker keys only.
  void OnEncoderTrigger(const std::string& sKey, const std::string& sVal);

  // Standby, asked by the caption track through the connection.
  [[nodiscard]] StandbyEntry enterStandby();
  [[nodiscard]] bool endStandbyAndResume();
  [[nodiscard]] bool inStandby() const { return _inStandby.load(); }

  // Encoder commands (Newfor: the teletext page instead; no version query).
  void blockUpstream();
  void unblockUpstream();
  void requestEncoderVersion();

  // Synthesised speech for the encoder (with the contribution configured).
  void sendSpeakingAudioData(std::string sBytes, unsigned serviceNum, unsigned sampleDepth, unsigned sampleRate,
                             unsigned channels);
  // The image analyser finished a still: 0 done, anything else an error.
  void visionCallback(int status_code);

  // Timestamps for the supervisor from the connection.
  void sendStatus(const DroverPacket::Ptr& packet);

  // The texts of an encoder answer: the pieces around each CR LF "*"; an
  // empty piece is the acknowledgement of an unblock.
  [[nodiscard]] static std::vector<std::string> splitEncoderAnswer(const std::string& sAnswer);
  // A trigger's number: strtod's reading, 0 for text that is none and for
  // NaN and infinities.
  [[nodiscard]] static double triggerNumber(const std::string& sValue);

  // For the tests and the start-up.
  [[nodiscard]] TuloCaptionerConnection& connection() { return _voroConn; }
  [[nodiscard]] SingleCaptionTrack* captionTrack() const { return _pSingleCaptionTrack.get(); }
  [[nodiscard]] SpeechContribution* speechContribution() const { return _contribution.get(); }
  [[nodiscard]] PRODUCT_TYPE productType() const { return _productType; }
  [[nodiscard]] bool standbyPending() const { return _standbyPending; }
  [[nodiscard]] bool resumePending() const { return _resumePending; }
  [[nodiscard]] bool shuttingDown() const { return _alreadyShuttingDown; }
  [[nodiscard]] int unauthorizedSleep() const { return _nUnauthorizedSleep; }
  [[nodiscard]] bool connectAttemptArmed() const { return _bConnectAttemptArmed; }
  [[nodiscard]] bool joinAttemptArmed() const { return _bJoinAttemptArmed; }

 private:
  using TimerHandler = void (VoroTarrow::*)(const boost::system::error_code&);

  void _wait(AsrTimer& timer, long millis, TimerHandler handler);
  void _connectAttemptHandler(const boost::system::error_code& ec);
  void _joinAttemptHandler(const boost::system::error_code& ec);
  void _resetAudioActivityTimer();
  void _handleAudioActivityTimer(const boost::system::error_code& ec);
  void _standbyAckTimeout(const boost::system::error_code& ec);
  void _finishStandbyEntry(bool bAcked);
  void _awaitLastWords(const boost::system::error_code& ec);
  void _releaseCaptionControl();
  void _completeShutdown(const boost::system::error_code& ec);
  void _finishShutdown();
  void _closeWhenSent(const boost::system::error_code& ec);
  void _closeAndExit();
  void _sendEncoderCommand(const std::string& sCommand);
  void _autoPlaceCaptions();
  void _dropVision();
  void _exitCode(program_exit_code code);
  void _status(const DroverPacket::Ptr& packet);
  // A refused connection, said on the terminal, in the log and to the
  // supervisor with what to check and what happens next.
  void _sayRefusal(RefusalKind kind, const std::string& text, const std::string& next);
  // The last attempt of refusals that end the engine: status 1.
  void _endForRefusals(RefusalKind kind, const std::string& text);
  [[nodiscard]] const char* _field() const { return _ccOutputService == 2 ? "f2" : "f1"; }
  [[nodiscard]] static ptime _now() { return AsrClock::current().now(); }

  boost::asio::io_context& _ioc;
  Hooks _hooks;
  PRODUCT_TYPE _productType = TULO;
  bool _alreadyShuttingDown = false;
  bool _bAsyncActive = false;
  TuloCaptionerConnection _voroConn;
  VoroAPI::VoroConnectionInfo _connectInfo;
  VoroAPI::VoroLoginInfo _loginInfo;
  std::string _sRequestedAC;
  int _nUnauthorizedSleep = 1;
  LoginRefusals _refusals;
  // A caption service that cannot be reached fails each attempt alike: the
  // first said, the rest counted, the connection that ends them said.
  VoroAPI::FailureRunLog _connectFailures{"connection to the caption service"};
  // Whether the armed attempt's wait was said, and the wait last said.
  bool _bAttemptSaid = true;
  int _nSaidSleep = 0;
  std::unique_ptr<AsrTimer> _connectAttemptTimer;
  bool _bConnectAttemptArmed = false;
  int _nJoinRefusalSleep = kFirstJoinRefusalSleepSecs;
  std::unique_ptr<AsrTimer> _joinAttemptTimer;
  bool _bJoinAttemptArmed = false;
  std::unique_ptr<ImageRecogniser> _irVision;
  // UTC readings.
  ptime _ptLastVisionUpdate;
  ptime _ptLastLearningUpload;
  bool _bVisionFailing = false;
  // The image service refused the key pair: no still goes to it any more.
  bool _bVisionDropped = false;
  ptime _ptLastAudioContrib;
  unsigned _ccOutputService = 1;
  unsigned _ccDecoder608Channel = 1;
  int _timeout = -1;
  bool _plannedShutdown = false;
  bool _bVisionPositioning = false;
  bool _bVisionLearning = false;
  std::atomic<bool> _inStandby{false};
  bool _standbyPending = false;
  bool _resumePending = false;
  std::atomic<bool> _awaitingStandbyUnblockAck{false};
  std::atomic<bool> _standbyUnblockAcked{false};
  std::unique_ptr<AsrTimer> _standbyAckTimer;
  bool _useNewfor = false;
  uint16_t _teletextPage = 0;
  std::unique_ptr<Newfor> _newfor;
  int _shutdownCompleteCounter = 0;
  std::unique_ptr<AsrTimer> _lastWordsTimer;
  long _nLastWordsWaitedMillis = 0;
  // The shut-down waits for the encoder's acknowledgement of the unblock.
  std::atomic<bool> _bAwaitingShutdownAck{false};
  std::unique_ptr<AsrTimer> _shutdownCheckEncoderResponseTimer;
  // Waits on the socket's progress, not on the engine's time: the steady clock.
  boost::asio::steady_timer _closeWaitTimer;
  long _nCloseWaitedMillis = 0;
  std::unique_ptr<SingleCaptionTrack> _pSingleCaptionTrack;
  std::unique_ptr<AsrTimer> _audioActivityTimer;
  unsigned _audioCount_d = 0;
  std::unique_ptr<SpeechContribution> _contribution;
  // What the timers' completions hold: the engine while it exists.
  std::shared_ptr<VoroTarrow*> _life = std::make_shared<VoroTarrow*>(this);
};

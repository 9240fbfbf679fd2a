#include "SpeechmaticsWebSocket.h"

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>

#include "DroverPacket.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"
#include "SpeechmaticsErrors.h"

namespace {

using boost::posix_time::seconds;

bool SameConnection(const connection_hdl& a, const connection_hdl& b) { return !a.owner_before(b) && !b.owner_before(a); }

void SendStatus(const std::string& text) { DroverPacket::create()->asrStatus(text)->send(); }

void SendTrackError(const std::string& text) {
  DroverPacket::create()->asrStatus(text)->errorReason(text, true)->send();
}

}  // namespace

SpeechmaticsWebSocket::SpeechmaticsWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                                             size_t audioChannelIdx)
    : _ios(ios) {
  _sLogName = SM_OBF;
  _defaultAllSettings();
  _audioChannelIdx = audioChannelIdx;
  setProviderSettings(pProviderSettings);
  _userErrorHandler = &AsrProvider::default_error_function;
  _setStatus(sws_status_type::SWS_IDLE);
  const auto* pParams = dynamic_cast<const SpeechmaticsInitParams*>(pProviderSettings);
  DroverPacket::create()
      ->usingModel(pParams != nullptr && pParams->using_model ? "Using Topic Model" : "Not Using Topic Model")
      ->send();
  _pRetryTimer = AsrClock::current().makeTimer(_ios);
  _initPlainEndpoint();
  VoroAPI::log->printToLog("%s: Constructed %s\n", SM_OBF.c_str(), SM_OBF.c_str());
}

SpeechmaticsWebSocket::~SpeechmaticsWebSocket() {
  close();
  _pRetryTimer.reset();
  _connections.forgetAll(_endpointNoSSL);
  _alive.reset();
}

void SpeechmaticsWebSocket::_defaultAllSettings() {
  _settings = SpeechmaticsSettings();
  _attemptedConnections = 0;
  _isFirstResult = true;
  _wsStatus = sws_status_type::SWS_IDLE;
  _audioChannelIdx = 0;
}

void SpeechmaticsWebSocket::setProviderSettings(AsrProviderInitParams* pProviderSettings) {
  applySpeechmaticsSettings(_settings, dynamic_cast<const SpeechmaticsInitParams*>(pProviderSettings),
                            _audioChannelIdx, SpeechmaticsDeployment::kOnPremises);
}

void SpeechmaticsWebSocket::_initPlainEndpoint() {
  _endpointNoSSL.clear_access_channels(websocketpp::log::alevel::all);
  _endpointNoSSL.set_access_channels(websocketpp::log::alevel::connect);
  _endpointNoSSL.clear_error_channels(websocketpp::log::elevel::all);
  _endpointNoSSL.set_error_channels(websocketpp::log::elevel::info);
  _endpointNoSSL.init_asio(&_ios);
  // A handler that throws on bad input drops that input, never the endpoint.
  _endpointNoSSL.set_open_handler([this](connection_hdl hdl) {
    try {
      on_open(hdl);
    } catch (const std::exception& e) {
      _logDroppedInput("open event", e.what(), "");
    }
  });
  _endpointNoSSL.set_fail_handler([this](connection_hdl hdl) {
    try {
      on_fail(hdl);
    } catch (const std::exception& e) {
      _logDroppedInput("fail event", e.what(), "");
    }
  });
  _endpointNoSSL.set_close_handler([this](connection_hdl hdl) {
    try {
      on_close(hdl);
    } catch (const std::exception& e) {
      _logDroppedInput("close event", e.what(), "");
    }
  });
  _endpointNoSSL.set_message_handler([this](connection_hdl hdl, PlainClient::message_ptr msg) {
    try {
      on_message(hdl, msg);
    } catch (const std::exception& e) {
      _logDroppedInput("message", e.what(), msg ? msg->get_payload() : std::string());
    }
  });
}

bool SpeechmaticsWebSocket::isActive() { return _wsStatus.load() == sws_status_type::SWS_CONNECTED; }

bool SpeechmaticsWebSocket::isReady() { return _wsStatus.load() == sws_status_type::SWS_READY; }

void SpeechmaticsWebSocket::_setStatus(sws_status_type status) {
  const sws_status_type old = _wsStatus.exchange(status);
  if (old != status) std::cout << "_wsStatus = " << sws_status_name(status) << ";" << std::endl;
}

bool SpeechmaticsWebSocket::_isCurrent(const connection_hdl& hdl) const { return SameConnection(hdl, _hdl); }

void SpeechmaticsWebSocket::_setErrorTime(ptime t) {
  std::lock_guard<std::mutex> lock(_errorTimeMutex);
  _ptErrorTime = t;
}

AsrProvider::ptime SpeechmaticsWebSocket::_getErrorTime() const {
  std::lock_guard<std::mutex> lock(_errorTimeMutex);
  return _ptErrorTime;
}

std::string SpeechmaticsWebSocket::_serviceUrl() const {
  std::string url = "ws://" + _settings._sm_ip;
  if (!_settings._isTuloLocal) url += ":" + std::to_string(_nServicePort);
  return url + "/v2";
}

// Audio thread.
void SpeechmaticsWebSocket::sendAudio(const void* payload, size_t len) {
  if (_bDestructed.load()) return;
  const ptime now = _now();
  switch (_wsStatus.load()) {
    case sws_status_type::SWS_READY: {
      const ptime arrival = _getLastAudioSent().is_not_a_date_time() ? _startAudioClock() : _advanceAudioClock(len);
      _setLastAudioSent(arrival);
      auto chunk = std::make_shared<std::string>(static_cast<const char*>(payload), len);
      const uint64_t nConnection = _nConnection.load();
      boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive), nConnection, chunk] {
        if (alive.lock()) _sendAudioFrame(nConnection, *chunk);
      });
      return;
    }
    case sws_status_type::SWS_IDLE:
    case sws_status_type::SWS_FAILED:
      _postConnectionStep(ConnectionStep::kStart, now);
      return;
    case sws_status_type::SWS_RESTARTING:
    case sws_status_type::SWS_CONNECTING:
    case sws_status_type::SWS_CONNECTED: {
      const ptime errorTime = _getErrorTime();
      if (!errorTime.is_special() && now > errorTime + seconds(kStallSeconds)) {
        _postConnectionStep(ConnectionStep::kStall, now);
      }
      return;
    }
  }
}

void SpeechmaticsWebSocket::_postConnectionStep(ConnectionStep step, ptime now) {
  if (_bStepPending.exchange(true)) return;
  boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive), step, now] {
    if (!alive.lock()) return;
    _bStepPending = false;
    _runConnectionStep(step, now);
  });
}

// I/O thread: what sendAudio asked for, if the state still asks for it.
void SpeechmaticsWebSocket::_runConnectionStep(ConnectionStep step, ptime now) {
  const sws_status_type status = _wsStatus.load();
  switch (step) {
    case ConnectionStep::kStart:
      if (status != sws_status_type::SWS_IDLE && status != sws_status_type::SWS_FAILED) return;
      std::cout << SM_OBF << (status == sws_status_type::SWS_IDLE ? " idle, starting new connection" : " failed")
                << std::endl;
      (void)startNewConnection();
      _setErrorTime(now);
      return;
    case ConnectionStep::kStall: {
      const ptime errorTime = _getErrorTime();
      if (errorTime.is_special() || !(now > errorTime + seconds(kStallSeconds))) return;
      if (status == sws_status_type::SWS_CONNECTING || status == sws_status_type::SWS_CONNECTED) {
        VoroAPI::log->printToLog("%s: the start was not answered in %ld s; resetting the connection\n", SM_OBF.c_str(),
                                 kStallSeconds);
        SendStatus("Start not answered, resetting");
        (void)_sendStop();
      } else if (status == sws_status_type::SWS_RESTARTING) {
        VoroAPI::log->printToLog("%s: first reset attempt has timed out, initiating teardown\n", SM_OBF.c_str());
        close();
        _setStatus(sws_status_type::SWS_FAILED);
        (void)startNewConnection();
      } else {
        return;
      }
      _setErrorTime(now);
      return;
    }
  }
}

void SpeechmaticsWebSocket::_sendAudioFrame(uint64_t nConnection, const std::string& chunk) {
  // A chunk taken while the connection was ready, which has ended since, is
  // dropped like any chunk that comes while not ready.
  if (nConnection != _nConnection.load() || _wsStatus.load() != sws_status_type::SWS_READY) return;
  websocketpp::lib::error_code ec;
  // The service may have begun to close the connection; its close event
  // follows, and until then audio is dropped, not a write error.
  auto con = _endpointNoSSL.get_con_from_hdl(_hdl, ec);
  if (con && con->get_state() != websocketpp::session::state::open) return;
  _endpointNoSSL.send(_hdl, chunk.data(), chunk.size(), websocketpp::frame::opcode::binary, ec);
  if (ec) {
    _writeError(ec);
    std::cout << "write error" << std::endl;
    return;
  }
  _setErrorTime(ptime());
  const ptime now = _now();
  _policy.audioSent(now);
  if (_policy.checkLiveness(now) != AsrConnectionPolicy::Liveness::kNoReply) return;
  // A server that took the start and then says nothing, not even an
  // acknowledgement of the audio, is as good as gone.
  VoroAPI::log->printToLog("%s: %ld s of audio without a reply from the service; starting a new connection\n",
                           SM_OBF.c_str(), static_cast<long>(_policy.rules().audioWithoutReplyLimit.total_seconds()));
  SendStatus("No reply, reconnecting");
  close();
  _policy.connectionEnded();
  _setStatus(sws_status_type::SWS_FAILED);
}

int SpeechmaticsWebSocket::startNewConnection() {
  const char* code = SM_OBF.c_str();
  if (_bDestructed.load()) {
    VoroAPI::log->printToLog("%s: no new connection after the recogniser was released\n", code);
    return -1;
  }
  if (_newConnectionHandler) _newConnectionHandler();
  const int limit = _settings._isTuloLocal ? kAttemptLimitWithPort : kAttemptLimit;
  if (_attemptedConnections > limit) {
    const std::string text =
        "Insufficient capacity to run an instance using the " + SM_OBF + " engine.  Please try again later!";
    std::cout << text << std::endl;
    VoroAPI::log->printToLog("%s: Calling user error handler.\n", code);
    SendTrackError(text);
    asr_error_code full = ERROR_FULL;
    _userErrorHandler(full, _audioChannelIdx);
    return -1;
  }
  const bool bPause = _settings._isTuloLocal && _attemptedConnections > 0;
  ++_attemptedConnections;
  const sws_status_type status = _wsStatus.load();
  if (status != sws_status_type::SWS_IDLE && status != sws_status_type::SWS_FAILED) {
    VoroAPI::log->printToLog("%s: warning request to start a new connection from non-idle non-failed state\n", code);
    close();
  }
  _setStatus(sws_status_type::SWS_CONNECTING);
  SendStatus("Connecting...");
  const std::string url = _serviceUrl();
  std::cout << "sm_ip: " << url << std::endl;

  // Refuse a bad address at once, whether or not the attempt waits.
  if (!websocketpp::uri(url).get_valid()) {
    VoroAPI::log->printToLog("%s: connection initialization error: %s\n", code, "invalid URI");
    _setStatus(sws_status_type::SWS_FAILED);
    SendTrackError("Init Failed");
    return -1;
  }
  if (!bPause) return _connect(url);
  _pRetryTimer->expiresFromNow(seconds(kRetryPauseSeconds));
  _pRetryTimer->asyncWait([this, alive = std::weak_ptr<int>(_alive), url](const boost::system::error_code& ec) {
    if (ec || !alive.lock() || _bDestructed.load()) return;
    if (_wsStatus.load() == sws_status_type::SWS_CONNECTING) (void)_connect(url);
  });
  return 0;
}

int SpeechmaticsWebSocket::_connect(const std::string& sUrl) {
  const char* code = SM_OBF.c_str();
  websocketpp::lib::error_code ec;
  PlainClient::connection_ptr con = _endpointNoSSL.get_connection(sUrl, ec);
  VoroAPI::log->printToLog("%s: _endpointNoSSL.get_connection: %s\n", code, sUrl.c_str());
  if (ec || !con) {
    VoroAPI::log->printToLog("%s: connection initialization error: %s\n", code, ec.message().c_str());
    _setStatus(sws_status_type::SWS_FAILED);
    SendTrackError("Init Failed");
    return -1;
  }
  VoroAPI::log->printToLog("%s: connection initialized\n", code);
  // The service counts frames and offsets from each session's start.
  ++_nConnection;
  _resetAudioClock();
  _resultState.restartConnection();
  _hdl = con->get_handle();
  _connections.add(_hdl);
  _policy.attemptStarted(_now());
  _endpointNoSSL.connect(con);
  return 0;
}

void SpeechmaticsWebSocket::on_open(connection_hdl hdl) {
  if (!_isCurrent(hdl)) {
    websocketpp::lib::error_code ec;
    _endpointNoSSL.close(hdl, websocketpp::close::status::going_away, "", ec);
    return;
  }
  VoroAPI::log->printToLog("%s: on_open\n", SM_OBF.c_str());
  DroverPacket::create()->asrStatus("Connected")->timestamp("connected_asr_engine")->send();
  _setStatus(sws_status_type::SWS_CONNECTED);
  _attemptedConnections = 0;
  (void)_sendStart();
}

void SpeechmaticsWebSocket::on_fail(connection_hdl hdl) {
  if (!_isCurrent(hdl)) return;
  _setStatus(sws_status_type::SWS_FAILED);
  std::string reason;
  websocketpp::lib::error_code ec;
  auto con = _endpointNoSSL.get_con_from_hdl(hdl, ec);
  if (con) reason = con->get_ec().message();
  VoroAPI::log->printToLog("%s: Web socket connection has failed: %s\n", SM_OBF.c_str(), reason.c_str());
}

void SpeechmaticsWebSocket::on_close(connection_hdl hdl) {
  if (!_isCurrent(hdl)) {
    VoroAPI::log->printToLog("%s: close of an earlier connection ignored\n", SM_OBF.c_str());
    return;
  }
  _setStatus(sws_status_type::SWS_IDLE);
  std::string text;
  websocketpp::lib::error_code ec;
  auto con = _endpointNoSSL.get_con_from_hdl(hdl, ec);
  if (con) {
    const auto closeCode = con->get_remote_close_code();
    text = "close code: " + std::to_string(closeCode) + " (" + websocketpp::close::status::get_string(closeCode) +
           "), close reason: " + con->get_remote_close_reason();
  }
  VoroAPI::log->printToLog("%s: %s\n", SM_OBF.c_str(), text.c_str());
  SendStatus("Closed");
}

void SpeechmaticsWebSocket::on_message(connection_hdl hdl, message_ptr msg) {
  if (!msg || !_isCurrent(hdl)) return;
  DroverPacket::Ptr firstResult;
  if (_isFirstResult) firstResult = DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result");
  SpeechmaticsMessage sMsg(msg->get_payload(), _getAudioStart(), _settings._bProfanityFilter, bAudioEvents,
                           bMusicEvents, bApplauseEvents, bLaughterEvents, _settings._confidence_log,
                           _settings._base_model, _resultState);
  _policy.replyReceived(_now());
  if (!_msgHasResults(sMsg, hdl)) return;
  if (_isFirstResult) {
    firstResult->send();
    _isFirstResult = false;
  }
  handleResultTime(sMsg);
  _processMessageHandler(sMsg);
}

bool SpeechmaticsWebSocket::_msgHasResults(SpeechmaticsMessage& sMsg, connection_hdl hdl) {
  if (sMsg.hasError) {
    if (_handleSpeechmaticsError(sMsg.errorMessage, hdl)) {
      std::cout << "has error" << std::endl;
      close();
      _setStatus(sws_status_type::SWS_FAILED);
    }
    return false;
  }
  if (sMsg.message == "RecognitionStarted") {
    _policy.sessionStarted(_now());
    _setStatus(sws_status_type::SWS_READY);
    DroverPacket::create()->sessionID(sMsg.session_id)->send();
    return false;
  }
  if (sMsg.message == "EndOfTranscript") {
    close();
    _setStatus(sws_status_type::SWS_IDLE);
    SendStatus("Transcript section complete");
    return false;
  }
  return sMsg.getResultSize() > 0;
}

bool SpeechmaticsWebSocket::_handleSpeechmaticsError(const std::string& sError, connection_hdl hdl) {
  (void)hdl;
  return reportSpeechmaticsError(sError, SpeechmaticsDeployment::kOnPremises, _userErrorHandler, _audioChannelIdx);
}

int SpeechmaticsWebSocket::_sendStart() {
  const std::string text = buildSpeechmaticsStartMessage(_settings, SpeechmaticsDeployment::kOnPremises);
  std::cout << "Sending start message: " << text << std::endl;
  std::cout << "Sending start message: " << text << std::endl;
  VoroAPI::log->printToLog("%s: sending start JSON\n", SM_OBF.c_str());
  websocketpp::lib::error_code ec;
  _endpointNoSSL.send(_hdl, text, websocketpp::frame::opcode::text, ec);
  if (!ec) return 0;
  VoroAPI::log->printToLog("%s: Error sending start message\n", SM_OBF.c_str());
  std::cout << "error sending start message" << std::endl;
  _writeError(ec);
  return -1;
}

int SpeechmaticsWebSocket::_sendStop() {
  _setStatus(sws_status_type::SWS_RESTARTING);
  websocketpp::lib::error_code ec;
  _endpointNoSSL.send(_hdl, buildSpeechmaticsEndOfStream(_resultState.seq_no.load()),
                      websocketpp::frame::opcode::text, ec);
  if (!ec) return 0;
  _writeError(ec);
  return -1;
}

void SpeechmaticsWebSocket::close() {
  if (_wsStatus.load() != sws_status_type::SWS_FAILED) {
    websocketpp::lib::error_code ec;
    _endpointNoSSL.close(_hdl, websocketpp::close::status::going_away, "", ec);
    if (ec) {
      VoroAPI::log->printToLog("%s: Error closing connection : %s\n", SM_OBF.c_str(), ec.message().c_str());
      std::cout << SM_OBF << ": Error closing connection : " << ec.message() << std::endl;
    }
  }
  SendStatus("Closed");
}

void SpeechmaticsWebSocket::_writeError(const std::error_code& ec) {
  const char* code = SM_OBF.c_str();
  VoroAPI::log->printToLog("%s: write error: %s\n", code, ec.message().c_str());
  std::cout << SM_OBF << ": write error: " << ec.message() << std::endl;
  close();
  _setStatus(sws_status_type::SWS_FAILED);
  SendTrackError("Write Failed");
  VoroAPI::log->printToLog("%s: write error: %s\n", code, ec.message().c_str());
  close();
}

void SpeechmaticsWebSocket::destruct() {
  close();
  _bDestructed = true;
  if (_pRetryTimer) _pRetryTimer->cancel();
}

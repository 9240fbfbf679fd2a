#include "SpeechmaticsSaasWebSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>

#include "DroverPacket.h"
#include "ExitCodes.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"
#include "SpeechmaticsErrors.h"
#include "TarrowGlobals.h"

namespace {

using boost::posix_time::seconds;

bool SameConnection(const connection_hdl& a, const connection_hdl& b) { return !a.owner_before(b) && !b.owner_before(a); }

void SendStatus(const std::string& text) { DroverPacket::create()->asrStatus(text)->send(); }

void SendTrackError(const std::string& text) {
  DroverPacket::create()->asrStatus(text)->errorReason(text, true)->send();
}

// An address as the log shows it: without its query.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

bool EndsTheJob(uint16_t closeCode) { return closeCode == 4001 || (closeCode >= 4003 && closeCode <= 4006); }

}  // namespace

SpeechmaticsSaasWebSocket::SpeechmaticsSaasWebSocket(boost::asio::io_context& ios,
                                                     AsrProviderInitParams* pProviderSettings, size_t audioChannelIdx)
    : _ios(ios) {
  _sLogName = SM_OBF;
  _setSecretsToMask({TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN});
  _defaultAllSettings();
  _audioChannelIdx = audioChannelIdx;
  setProviderSettings(pProviderSettings);
  _userErrorHandler = &AsrProvider::default_error_function;
  _setStatus(sws_status_type::SWS_IDLE);
  const auto* pParams = dynamic_cast<const SpeechmaticsInitParams*>(pProviderSettings);
  DroverPacket::create()
      ->usingModel(pParams != nullptr && pParams->using_model ? "Using Topic Model" : "Not Using Topic Model")
      ->send();
  _logTimestamp = _secondsOfDay();
  _logStartTimestamp = _logTimestamp;
  _logTimestampCounter = 0;
  _initEndpoint(_ios);
  VoroAPI::log->printToLog("%s: Constructed %s\n", SM_OBF.c_str(), SM_OBF.c_str());
}

SpeechmaticsSaasWebSocket::~SpeechmaticsSaasWebSocket() {
  close();
  destruct();
  _connections.forgetAll(_endpoint);
  _alive.reset();
}

void SpeechmaticsSaasWebSocket::_defaultAllSettings() {
  _settings = SpeechmaticsSettings();
  _attemptedConnections = 0;
  _isFirstResult = true;
  _wsStatus = sws_status_type::SWS_IDLE;
  _audioChannelIdx = 0;
  _lastCheckedSittingAudioEvents = _now();
  _pStableConnectionTimer = AsrClock::current().makeTimer(_ios);
  _audioBuffer.clear();
}

void SpeechmaticsSaasWebSocket::setProviderSettings(AsrProviderInitParams* pProviderSettings) {
  applySpeechmaticsSettings(_settings, dynamic_cast<const SpeechmaticsInitParams*>(pProviderSettings),
                            _audioChannelIdx, SpeechmaticsDeployment::kHosted);
}

bool SpeechmaticsSaasWebSocket::isActive() { return _wsStatus.load() == sws_status_type::SWS_CONNECTED; }

bool SpeechmaticsSaasWebSocket::isReady() { return _wsStatus.load() == sws_status_type::SWS_READY; }

void SpeechmaticsSaasWebSocket::_setStatus(sws_status_type status) {
  const sws_status_type old = _wsStatus.exchange(status);
  if (old != status) std::cout << "_wsStatus = " << sws_status_name(status) << ";" << std::endl;
}

bool SpeechmaticsSaasWebSocket::_isCurrent(const connection_hdl& hdl) const { return SameConnection(hdl, _hdl); }

uint32_t SpeechmaticsSaasWebSocket::_secondsOfDay() const {
  return static_cast<uint32_t>(_now().time_of_day().total_seconds());
}

// Audio thread.
void SpeechmaticsSaasWebSocket::sendAudio(const void* payload, size_t len) {
  if (_bDestructed.load()) return;
  const ptime now = _now();
  switch (_wsStatus.load()) {
    case sws_status_type::SWS_READY: {
      // Until the first frame has gone out every chunk restarts the time base.
      if (_getLastAudioSent().is_not_a_date_time()) {
        (void)_startAudioClock();
      } else {
        (void)_advanceAudioClock(len);
      }
      _audioBuffer.append(static_cast<const char*>(payload), len);
      if (_audioBuffer.size() > kFrameThresholdBytes) {
        _setLastAudioSent(now);
        auto frame = std::make_shared<std::string>(std::move(_audioBuffer));
        _audioBuffer.clear();
        const uint64_t nConnection = _nConnection.load();
        boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive), nConnection, frame] {
          if (alive.lock()) _sendAudioFrame(nConnection, *frame);
        });
      }
      if (bAudioEvents && now > _lastCheckedSittingAudioEvents + seconds(kSittingEventCheckSeconds)) {
        _lastCheckedSittingAudioEvents = now;
        boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive), now] {
          if (alive.lock()) _releaseSittingAudioEvents(now);
        });
      }
      return;
    }
    case sws_status_type::SWS_IDLE:
    case sws_status_type::SWS_FAILED:
      _postConnectionStart();
      return;
    case sws_status_type::SWS_RESTARTING:
    case sws_status_type::SWS_CONNECTING:
    case sws_status_type::SWS_CONNECTED:
      return;
  }
}

void SpeechmaticsSaasWebSocket::_postConnectionStart() {
  if (_bStartPending.exchange(true)) return;
  boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.lock()) return;
    _bStartPending = false;
    const sws_status_type status = _wsStatus.load();
    if (status != sws_status_type::SWS_IDLE && status != sws_status_type::SWS_FAILED) return;
    if (_bTokenRefused) return;
    if (!_ptRetryNotBefore.is_special() && _now() < _ptRetryNotBefore) return;
    std::cout << SM_OBF << (status == sws_status_type::SWS_IDLE ? " idle, starting new connection" : " failed")
              << std::endl;
    (void)startNewConnection();
  });
}

void SpeechmaticsSaasWebSocket::_sendAudioFrame(uint64_t nConnection, const std::string& frame) {
  if (nConnection != _nConnection.load() || _wsStatus.load() != sws_status_type::SWS_READY) return;
  websocketpp::lib::error_code ec;
  // The service may have begun to close the connection; its close event
  // follows, and until then audio is dropped, not a write error.
  auto con = _endpoint.get_con_from_hdl(_hdl, ec);
  if (con && con->get_state() != websocketpp::session::state::open) return;
  _endpoint.send(_hdl, frame.data(), frame.size(), websocketpp::frame::opcode::binary, ec);
  if (ec) {
    _writeError(ec);
    std::cout << "write error" << std::endl;
  }
}

void SpeechmaticsSaasWebSocket::_releaseSittingAudioEvents(ptime now) {
  if (_wsStatus.load() != sws_status_type::SWS_READY) return;
  SpeechmaticsMessage sMsg(now, bAudioEvents, bMusicEvents, bApplauseEvents, bLaughterEvents, _settings._base_model,
                           _resultState);
  (void)_handleMsg(sMsg);
}

int SpeechmaticsSaasWebSocket::startNewConnection() {
  const char* code = SM_OBF.c_str();
  if (_bDestructed.load() || !_pStableConnectionTimer) {
    VoroAPI::log->printToLog("%s: no new connection after the recogniser was released\n", code);
    return -1;
  }
  if (_newConnectionHandler) _newConnectionHandler();
  _pStableConnectionTimer->cancel();
  if (_attemptedConnections > kAttemptLimit) {
    const std::string text =
        "Exhausted connection attempts to run an instance using the " + SM_OBF + " engine.  Please try again later!";
    std::cout << text << std::endl;
    VoroAPI::log->printToLog("%s: Calling user error handler.\n", code);
    SendTrackError(text);
    asr_error_code general = ERROR_GENERAL;
    _userErrorHandler(general, _audioChannelIdx);
    return -1;
  }
  ++_attemptedConnections;
  const sws_status_type status = _wsStatus.load();
  if (status != sws_status_type::SWS_IDLE && status != sws_status_type::SWS_FAILED) {
    VoroAPI::log->printToLog("%s: warning request to start a new connection from non-idle non-failed state\n", code);
    close();
  }
  _setStatus(sws_status_type::SWS_CONNECTING);
  SendStatus("Connecting...");
  const std::string url = speechmaticsHostedUrl(_settings._sm_ip);
  std::cout << "sm_ip: " << WithoutQuery(url) << std::endl;
  VoroAPI::log->printToLog("%s: _endpoint.get_connection: %s\n", code, WithoutQuery(url).c_str());
  ++_nConnection;
  if (_openConnection(url, {{"Authorization", "Bearer " + TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN}}) < 0) {
    VoroAPI::log->printToLog("%s: connection initialization error: %s\n", code, "the connection cannot be made");
    _setStatus(sws_status_type::SWS_FAILED);
    SendTrackError("Init Failed");
    return -1;
  }
  _connections.add(_hdl);
  VoroAPI::log->printToLog("%s: connection initialized\n", code);
  // The service counts frames and offsets from each session's start.
  _resetAudioClock();
  _resultState.restartConnection();
  return 0;
}

void SpeechmaticsSaasWebSocket::on_open(connection_hdl hdl) {
  if (!_isCurrent(hdl)) {
    (void)_closeConnection(hdl, websocketpp::close::status::going_away, "");
    return;
  }
  VoroAPI::log->printToLog("%s: on_open\n", SM_OBF.c_str());
  DroverPacket::create()->asrStatus("Connected")->timestamp("connected_asr_engine")->send();
  _setStatus(sws_status_type::SWS_CONNECTED);
  _nAuthRefusals = 0;
  _ptRetryNotBefore = ptime();
  (void)_sendStart();
  if (!_pStableConnectionTimer) return;
  _pStableConnectionTimer->expiresFromNow(seconds(kStableConnectionSeconds));
  _pStableConnectionTimer->asyncWait([this, alive = std::weak_ptr<int>(_alive)](const boost::system::error_code& ec) {
    if (alive.lock()) _asyncStableConnectionTimerNudge(ec);
  });
}

void SpeechmaticsSaasWebSocket::_asyncStableConnectionTimerNudge(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  _attemptedConnections = 0;
}

void SpeechmaticsSaasWebSocket::on_fail(connection_hdl hdl) {
  if (!_isCurrent(hdl)) return;
  _setStatus(sws_status_type::SWS_FAILED);
  std::string reason;
  websocketpp::lib::error_code ec;
  auto con = _endpoint.get_con_from_hdl(hdl, ec);
  if (con) reason = con->get_ec().message();
  VoroAPI::log->printToLog("%s: Web socket connection has failed: %s\n", SM_OBF.c_str(), reason.c_str());
  if (_reportRefusal(con)) return;
  _ptRetryNotBefore = _now() + seconds(kRetryPauseSeconds);
  VoroAPI::log->printToLog("%s: next connection attempt in %ld s at the earliest\n", SM_OBF.c_str(),
                           kRetryPauseSeconds);
}

bool SpeechmaticsSaasWebSocket::_reportRefusal(const WebSockClient::connection_ptr& con) {
  if (!con) return false;
  const auto status = con->get_response().get_status_code();
  if (status == websocketpp::http::status_code::uninitialized) return false;
  const int nStatus = static_cast<int>(status);
  // The base's form: status, reason and the first part of the body, the
  // token masked, a few lines a minute.
  HandshakeAnswer answer;
  answer.status = nStatus;
  answer.reason = con->get_response_msg();
  answer.body = con->get_response().get_body();
  _logRefusal(answer);
  if (status != websocketpp::http::status_code::unauthorized && status != websocketpp::http::status_code::forbidden) {
    _nAuthRefusals = 0;
    return false;
  }
  // A wrong or expired token is not an outage: waiting does not mend it.
  if (++_nAuthRefusals < kAuthRefusalLimit) return false;
  _bTokenRefused = true;
  const std::string text = "The " + SM_OBF + " service refused the access token (HTTP " + std::to_string(nStatus) +
                           "): check the token";
  std::cout << text << std::endl;
  VoroAPI::log->printToLog("%s: Calling user error handler.\n", SM_OBF.c_str());
  SendTrackError(text);
  asr_error_code refused = ERROR_NO_AUTHENTICATE;
  _userErrorHandler(refused, _audioChannelIdx);
  return true;
}

void SpeechmaticsSaasWebSocket::on_close(connection_hdl hdl) {
  if (!_isCurrent(hdl)) {
    VoroAPI::log->printToLog("Passed handle != currently stored handle, must be responding to a previous connection.\n");
    return;
  }
  _setStatus(sws_status_type::SWS_IDLE);
  websocketpp::lib::error_code ec;
  auto con = _endpoint.get_con_from_hdl(hdl, ec);
  const uint16_t closeCode = con ? con->get_remote_close_code() : websocketpp::close::status::abnormal_close;
  const std::string text = "close code: " + std::to_string(closeCode) + " (" +
                           websocketpp::close::status::get_string(closeCode) +
                           "), close reason: " + (con ? con->get_remote_close_reason() : std::string());
  VoroAPI::log->printToLog("%s: %s\n", SM_OBF.c_str(), text.c_str());
  SendStatus("Closed");
  if (closeCode == websocketpp::close::status::unsupported_data) {
    _settings._additional_vocab = "[]";
    DroverPacket::create()->usingModel("Not Using Topic Model (Additional Vocab)")->send();
  } else if (EndsTheJob(closeCode)) {
    VoroAPI::log->printToLog("%s: %u forcing immediate failover!\n", SM_OBF.c_str(), static_cast<unsigned>(closeCode));
    ExitCodes::update_exit_code(RECOVERY_BY_FAILOVER);
    asr_error_code general = ERROR_GENERAL;
    _userErrorHandler(general, _audioChannelIdx);
  }
}

void SpeechmaticsSaasWebSocket::on_message(connection_hdl hdl, message_ptr msg) {
  if (!msg || !_isCurrent(hdl)) return;
  DroverPacket::Ptr firstResult;
  if (_isFirstResult) firstResult = DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result");
  SpeechmaticsMessage sMsg(msg->get_payload(), _getAudioStart(), _settings._bProfanityFilter, bAudioEvents,
                           bMusicEvents, bApplauseEvents, bLaughterEvents, _settings._confidence_log,
                           _settings._base_model, _resultState);
  if (!_handleMsg(sMsg)) return;
  if (_isFirstResult) {
    firstResult->send();
    _isFirstResult = false;
  }
}

bool SpeechmaticsSaasWebSocket::_handleMsg(SpeechmaticsMessage& sMsg) {
  if (!_msgHasResults(sMsg)) return false;
  handleResultTime(sMsg);
  _processMessageHandler(sMsg);
  return true;
}

bool SpeechmaticsSaasWebSocket::_msgHasResults(SpeechmaticsMessage& sMsg) {
  if (sMsg.hasError) {
    if (_handleSpeechmaticsError(sMsg.errorMessage)) {
      std::cout << "has error" << std::endl;
      close();
      _setStatus(sws_status_type::SWS_FAILED);
    }
    return false;
  }
  if (sMsg.message == "RecognitionStarted") {
    _setStatus(sws_status_type::SWS_READY);
    DroverPacket::create()->sessionID(sMsg.session_id)->send();
    return false;
  }
  if (sMsg.message == "EndOfTranscript") {
    VoroAPI::log->printToLog("Received EndOfTranscript message!\n");
    const sws_status_type status = _wsStatus.load();
    if (status == sws_status_type::SWS_FAILED || status == sws_status_type::SWS_IDLE) {
      VoroAPI::log->printToLog(
          "Received EndOfTranscript but status is already in not connected state. Assume already retrying the "
          "connection!\n");
      return false;
    }
    close();
    _setStatus(sws_status_type::SWS_IDLE);
    SendStatus("Transcript section complete");
    return false;
  }
  if (sMsg.getResultSize() > 0) return true;
  _countMessageWithoutResults();
  return false;
}

void SpeechmaticsSaasWebSocket::_countMessageWithoutResults() {
  _logTimestamp = _secondsOfDay();
  ++_logTimestampCounter;
  const uint32_t elapsed = _logTimestamp - _logStartTimestamp;
  if (elapsed <= kNoResultsLogSeconds) return;
  VoroAPI::log->printToLog("STATS: No results in the last %d %s Messages for the past %d seconds\n",
                           static_cast<int>(_logTimestampCounter), SM_OBF.c_str(), static_cast<int>(elapsed));
  _logTimestampCounter = 0;
  _logStartTimestamp = _secondsOfDay();
}

bool SpeechmaticsSaasWebSocket::_handleSpeechmaticsError(const std::string& sError) {
  return reportSpeechmaticsError(sError, SpeechmaticsDeployment::kHosted, _userErrorHandler, _audioChannelIdx);
}

int SpeechmaticsSaasWebSocket::_sendStart() {
  const std::string text = buildSpeechmaticsStartMessage(_settings, SpeechmaticsDeployment::kHosted);
  std::cout << "Sending start message: " << text << std::endl;
  VoroAPI::log->printToLog("%s: sending start JSON\n", SM_OBF.c_str());
  websocketpp::lib::error_code ec;
  _endpoint.send(_hdl, text, websocketpp::frame::opcode::text, ec);
  if (!ec) return 0;
  VoroAPI::log->printToLog("%s: Error sending start message\n", SM_OBF.c_str());
  std::cout << "error sending start message" << std::endl;
  _writeError(ec);
  return -1;
}

int SpeechmaticsSaasWebSocket::_sendStop() {
  const std::string text = buildSpeechmaticsEndOfStream(_resultState.seq_no.load());
  std::cout << "Sending stop message: " << text << std::endl;
  websocketpp::lib::error_code ec;
  _endpoint.send(_hdl, text, websocketpp::frame::opcode::text, ec);
  if (!ec) return 0;
  VoroAPI::log->printToLog("%s: _sendStop write error (this is normal if the connection has already closed): %s\n",
                           SM_OBF.c_str(), ec.message().c_str());
  return -1;
}

void SpeechmaticsSaasWebSocket::close() {
  (void)_sendStop();
  if (_wsStatus.load() != sws_status_type::SWS_FAILED) {
    VoroAPI::log->printToLog("Closing endpoint, going_away\n");
    websocketpp::lib::error_code ec;
    _endpoint.close(_hdl, websocketpp::close::status::going_away, "", ec);
    if (ec) {
      VoroAPI::log->printToLog("%s: Error closing connection : %s\n", SM_OBF.c_str(), ec.message().c_str());
      std::cout << SM_OBF << ": Error closing connection : " << ec.message() << std::endl;
    }
  }
  SendStatus("Closed");
}

void SpeechmaticsSaasWebSocket::_writeError(const std::error_code& ec) {
  VoroAPI::log->printToLog("%s: write error: %s\n", SM_OBF.c_str(), ec.message().c_str());
  std::cout << SM_OBF << ": write error: " << ec.message() << std::endl;
  close();
  _setStatus(sws_status_type::SWS_FAILED);
}

void SpeechmaticsSaasWebSocket::destruct() {
  _bDestructed = true;
  _pStableConnectionTimer.reset();
}

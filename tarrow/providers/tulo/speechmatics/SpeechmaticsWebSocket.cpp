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

}  // namespace

SpeechmaticsWebSocket::SpeechmaticsWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                                             size_t audioChannelIdx)
    : SpeechmaticsRecogniser(ios, pProviderSettings, audioChannelIdx, SpeechmaticsDeployment::kOnPremises) {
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

void SpeechmaticsWebSocket::_initPlainEndpoint() {
  _endpointNoSSL.clear_access_channels(websocketpp::log::alevel::all);
  _endpointNoSSL.set_access_channels(websocketpp::log::alevel::connect);
  _endpointNoSSL.clear_error_channels(websocketpp::log::elevel::all);
  _endpointNoSSL.set_error_channels(websocketpp::log::elevel::info);
  _endpointNoSSL.init_asio(&_ios);
  _installEventHandlers(_endpointNoSSL);
  _useEndpoint(_endpointNoSSL);
}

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
        if (alive.lock()) _sendChunk(nConnection, *chunk);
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
      // Not yet: the last attempt failed, and the next waits.
      if (!_policy.mayAttempt(_now())) return;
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
        _sendStatus("Start not answered, resetting");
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

void SpeechmaticsWebSocket::_sendChunk(uint64_t nConnection, const std::string& chunk) {
  if (!_sendAudioFrame(nConnection, chunk)) return;
  _setErrorTime(ptime());
  const ptime now = _now();
  if (_policy.checkLiveness(now) != AsrConnectionPolicy::Liveness::kNoReply) return;
  // A server that took the start and then says nothing, not even an
  // acknowledgement of the audio, is as good as gone.
  VoroAPI::log->printToLog("%s: %ld s of audio without a reply from the service; starting a new connection\n",
                           SM_OBF.c_str(), static_cast<long>(_policy.rules().audioWithoutReplyLimit.total_seconds()));
  _sendStatus("No reply, reconnecting");
  close();
  _policy.connectionEnded(_now());
  _setStatus(sws_status_type::SWS_FAILED);
}

int SpeechmaticsWebSocket::startNewConnection() {
  const char* code = SM_OBF.c_str();
  const int limit = _settings._isTuloLocal ? kAttemptLimitWithPort : kAttemptLimit;
  // An address with a port pauses after an attempt that never opened.
  const bool bPause = _settings._isTuloLocal && _attemptedConnections > 0 && !_bOpenedSinceAttempt;
  if (!_beginAttempt(limit,
                     "Insufficient capacity to run an instance using the " + SM_OBF + " engine.  Please try again later!",
                     ERROR_FULL)) {
    return -1;
  }
  const std::string url = _serviceUrl();
  std::cout << "sm_ip: " << url << std::endl;

  // Refuse a bad address at once, whether or not the attempt waits.
  if (!websocketpp::uri(url).get_valid()) {
    VoroAPI::log->printToLog("%s: connection initialization error: %s\n", code, "invalid URI");
    _setStatus(sws_status_type::SWS_FAILED);
    _sendTrackError("Init Failed");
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
    _sendTrackError("Init Failed");
    return -1;
  }
  VoroAPI::log->printToLog("%s: connection initialized\n", code);
  // The service counts frames and offsets from each session's start.
  ++_nConnection;
  _resetAudioClock();
  _resultState.restartConnection();
  _hdl = con->get_handle();
  _connections.add(_hdl);
  _bOpenedSinceAttempt = false;
  _policy.attemptStarted(_now());
  _endpointNoSSL.connect(con);
  return 0;
}

void SpeechmaticsWebSocket::on_open(connection_hdl hdl) {
  if (!_opened(hdl)) return;
  _bOpenedSinceAttempt = true;
  (void)_sendStart();
}

void SpeechmaticsWebSocket::on_fail(connection_hdl hdl) {
  if (_failed(hdl)) (void)_refusedAttempt(hdl);
}

int SpeechmaticsWebSocket::_sendStop() {
  _setStatus(sws_status_type::SWS_RESTARTING);
  const websocketpp::lib::error_code ec =
      _endpointSend(_hdl, buildSpeechmaticsEndOfStream(_resultState.seq_no.load()), websocketpp::frame::opcode::text);
  if (!ec) return 0;
  _writeError(ec);
  return -1;
}

void SpeechmaticsWebSocket::close() { _closeCurrent(); }

void SpeechmaticsWebSocket::_writeError(const std::error_code& ec) {
  const char* code = SM_OBF.c_str();
  VoroAPI::log->printToLog("%s: write error: %s\n", code, ec.message().c_str());
  std::cout << SM_OBF << ": write error: " << ec.message() << std::endl;
  close();
  _setStatus(sws_status_type::SWS_FAILED);
  _sendTrackError("Write Failed");
  VoroAPI::log->printToLog("%s: write error: %s\n", code, ec.message().c_str());
  close();
}

void SpeechmaticsWebSocket::destruct() {
  close();
  _bDestructed = true;
  if (_pRetryTimer) _pRetryTimer->cancel();
}

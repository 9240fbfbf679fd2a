/*
 * Sends each audio chunk from the audio thread straight to the socket, while the I/O thread opens,
 * watches and replaces the connection. The two meet in _audioSink, which holds the connection only
 * while the status is ready and is guarded by _audioSinkMutex. sendAudio posts a start or a stall
 * step when there is no ready connection, and _runConnectionStep checks the state again before
 * acting. _errorTime is the stall clock: a start sets it, a written frame clears it. Times of sent
 * audio collect in the sink until _takeSentAudio hands them to the policy.
 */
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

// The endpoint runs on the caller's I/O context, so its events and the retry timer share one
// thread with the posted steps.
SpeechmaticsWebSocket::SpeechmaticsWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                                             size_t audioChannelIdx)
    : SpeechmaticsRecogniser(ios, pProviderSettings, audioChannelIdx, SpeechmaticsDeployment::kOnPremises) {
  _pRetryTimer = AsrClock::current().makeTimer(_ios);
  _initPlainEndpoint();
  VoroAPI::log->printToLog("%s: Constructed %s\n", SM_OBF.c_str(), SM_OBF.c_str());
}

// The sink lets go of its connection before the kept connections are forgotten, so the audio path
// holds no reference to one. Resetting _alive last turns handlers still in the queue into no-ops.
SpeechmaticsWebSocket::~SpeechmaticsWebSocket() {
  close();
  _dropAudioSink();
  _pRetryTimer.reset();
  _connections.forgetAll(_endpointNoSSL);
  _alive.reset();
}

void SpeechmaticsWebSocket::_initPlainEndpoint() {
  // Each clear is followed by a set, which leaves connection lines as the only access log and the
  // info channel as the only error log.
  _endpointNoSSL.clear_access_channels(websocketpp::log::alevel::all);
  _endpointNoSSL.set_access_channels(websocketpp::log::alevel::connect);
  _endpointNoSSL.clear_error_channels(websocketpp::log::elevel::all);
  _endpointNoSSL.set_error_channels(websocketpp::log::elevel::info);
  _endpointNoSSL.init_asio(&_ios);
  _installEventHandlers(_endpointNoSSL);
  _useEndpoint(_endpointNoSSL);
}

// Both threads write this time and a ptime is not atomic, hence the lock. The default value,
// not_a_date_time, means that no start is waiting for an answer.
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
      // The first chunk of a session starts the clock, and later ones move it on by their length.
      // This happens before the write, so the clock also counts a chunk that _sendFrame then
      // drops.
      const ptime arrival = _getLastAudioSent().is_not_a_date_time() ? _startAudioClock() : _advanceAudioClock(len);
      _setLastAudioSent(arrival);
      _sendFrame(payload, len, now);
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
      // After a start at 12:00:00, a chunk at exactly 12:00:10 is still dropped quietly; the first
      // one later than that posts the stall step. With no time set there is nothing to measure, so
      // the chunk is just dropped.
      if (!errorTime.is_special() && now > errorTime + seconds(kStallSeconds)) {
        _postConnectionStep(ConnectionStep::kStall, now);
      }
      return;
    }
  }
}

// Start and stall share one flag, so at most one step waits in the queue and chunks that come
// meanwhile add none. now is the chunk's time and is carried along for the stall clock.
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
      // The state may have moved on since the chunk was seen, and a second start would replace a
      // connection already under way.
      if (status != sws_status_type::SWS_IDLE && status != sws_status_type::SWS_FAILED) return;
      // Not yet: the last attempt failed, and the next waits.
      if (!_policy.mayAttempt(_now())) return;
      std::cout << SM_OBF << (status == sws_status_type::SWS_IDLE ? " idle, starting new connection" : " failed")
                << std::endl;
      (void)startNewConnection();
      // Starts the stall clock whether or not the start succeeded. After a failure the status
      // leads to kStart again, which does not look at this time.
      _setErrorTime(now);
      return;
    case ConnectionStep::kStall: {
      const ptime errorTime = _getErrorTime();
      // Tested again because a frame may have cleared the time, or another step moved it, after
      // this one was posted.
      if (errorTime.is_special() || !(now > errorTime + seconds(kStallSeconds))) return;
      // A stall has two stages. For a start at 0 s, the end of stream goes out just after 10 s and
      // sets SWS_RESTARTING; if that brings no change, just after 20 s the branch below tears the
      // connection down.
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
        // The connection became ready, idle or failed meanwhile, so the stall clock is left alone.
        return;
      }
      // Gives the stage just begun its own full kStallSeconds.
      _setErrorTime(now);
      return;
    }
  }
}

// Writes under the lock, so the I/O thread cannot drop or replace the connection in the middle of
// a frame. Errors and the liveness check are only noted there and posted after the lock is
// released.
void SpeechmaticsWebSocket::_sendFrame(const void* payload, size_t len, ptime now) {
  websocketpp::lib::error_code ec;
  uint64_t nConnection = 0;
  bool bReplyDue = false;
  {
    std::lock_guard<std::mutex> lock(_audioSinkMutex);
    // The connection is no longer ready: audio is dropped as any that comes
    // while not ready.
    if (!_audioSink.con) return;
    nConnection = _audioSink.nConnection;
    // The WebSocket protocol requires a client to mask its frames. The result goes into a reused
    // string, which saves an allocation per chunk once it has grown to size.
    MaskBinaryFrameInto(static_cast<const char*>(payload), len, _audioMaskingKeys, &_audioFrame);
    ec = _audioSink.con->writeFrame(_audioFrame.data(), _audioFrame.size());
    if (!ec) {
      if (_audioSink.ptFirstSent.is_special()) _audioSink.ptFirstSent = now;
      _audioSink.ptLastSent = now;
      if (_audioSink.ptSentSinceReply.is_special()) _audioSink.ptSentSinceReply = now;
      // Measured from the first chunk since the last reply, not from the last chunk. With a limit
      // of 30 s and that chunk at 10:00:00, one at 10:00:30 is still in time and one at 10:00:31
      // asks for a check.
      bReplyDue = now - _audioSink.ptSentSinceReply > _audioSink.tdReplyLimit;
    }
  }
  // Refused: the connection has begun to close; its close event follows,
  // and until then audio is dropped, not a write error.
  if (ec == websocketpp::error::make_error_code(websocketpp::error::invalid_state)) return;
  if (ec) {
    boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive), nConnection, ec] {
      // By the time this runs, the failed connection may have been replaced or may have left the
      // ready state; its error must not bring down the new one.
      if (!alive.lock() || nConnection != _nConnection.load() || _wsStatus.load() != sws_status_type::SWS_READY) return;
      _writeError(ec);
    });
    return;
  }
  // A written frame proves the start was answered, so the stall clock stops.
  _setErrorTime(ptime());
  // The flag is touched only when a reply is due, and it keeps the following chunks from queuing
  // the same check.
  if (bReplyDue && !_bLivenessCheckPending.exchange(true)) {
    boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive)] {
      if (!alive.lock()) return;
      _bLivenessCheckPending = false;
      _checkLiveness();
    });
  }
}

// The audio thread only suspects silence; the policy decides here. The times of sent audio are
// handed over first, since it would otherwise judge without the latest frames.
void SpeechmaticsWebSocket::_checkLiveness() {
  if (_wsStatus.load() != sws_status_type::SWS_READY) return;
  _takeSentAudio(false);
  if (_policy.checkLiveness(_now()) != AsrConnectionPolicy::Liveness::kNoReply) return;
  // A server that took the start and then says nothing, not even an
  // acknowledgement of the audio, is as good as gone.
  VoroAPI::log->printToLog("%s: %ld s of audio without a reply from the service; starting a new connection\n",
                           SM_OBF.c_str(), static_cast<long>(_policy.rules().audioWithoutReplyLimit.total_seconds()));
  _sendStatus("No reply, reconnecting");
  // The policy hears of the end before the status turns to SWS_FAILED, so its waiting time is set
  // when the next chunk asks for a start.
  close();
  _policy.connectionEnded(_now());
  _setStatus(sws_status_type::SWS_FAILED);
}

// Ties the sink to the status: leaving SWS_READY for whatever reason takes the connection away
// from the audio thread.
void SpeechmaticsWebSocket::_statusChanged(sws_status_type status) {
  if (status == sws_status_type::SWS_READY) {
    _openAudioSink();
  } else {
    _dropAudioSink();
  }
}

void SpeechmaticsWebSocket::_openAudioSink() {
  websocketpp::lib::error_code ec;
  PlainClient::connection_ptr con = _endpointNoSSL.get_con_from_hdl(_hdl, ec);
  // The handle may no longer lead to a connection. The sink then stays empty and _sendFrame drops
  // the audio.
  if (!con) return;
  // Done before the connection is placed in the sink, because the audio thread may write as soon
  // as it finds it there.
  con->openCallerWrites();
  std::lock_guard<std::mutex> lock(_audioSinkMutex);
  // A fresh sink forgets the times of the previous connection. The number and the reply limit are
  // copied in so that the audio thread need not ask the policy.
  _audioSink = AudioSink();
  _audioSink.con = std::move(con);
  _audioSink.nConnection = _nConnection.load();
  _audioSink.tdReplyLimit = _policy.rules().audioWithoutReplyLimit;
}

void SpeechmaticsWebSocket::_dropAudioSink() {
  // Must come before the sink is cleared, or the times of the last frames would be lost to the
  // policy.
  _takeSentAudio(false);
  // The connection may end with this reference: outside the lock.
  PlainClient::connection_ptr con;
  {
    std::lock_guard<std::mutex> lock(_audioSinkMutex);
    con = std::move(_audioSink.con);
    _audioSink = AudioSink();
  }
}

// Moves the times out under the lock and tells the policy after releasing it, so the audio thread
// is not held up. Frames at 1.00, 1.02 and 1.04 s are reported as 1.00 and 1.04; a single frame is
// reported twice with the same time.
void SpeechmaticsWebSocket::_takeSentAudio(bool bReplied) {
  ptime first, last;
  {
    std::lock_guard<std::mutex> lock(_audioSinkMutex);
    first = _audioSink.ptFirstSent;
    last = _audioSink.ptLastSent;
    _audioSink.ptFirstSent = ptime();
    _audioSink.ptLastSent = ptime();
    // Only a reply ends the silence being measured; a mere handover to the policy must let it run
    // on.
    if (bReplied) _audioSink.ptSentSinceReply = ptime();
  }
  if (first.is_special()) return;
  _policy.audioSent(first);
  _policy.audioSent(last);
}

void SpeechmaticsWebSocket::endStream() {
  // Taken away before the base class ends the stream, so the audio thread cannot write a frame
  // behind it.
  _dropAudioSink();
  SpeechmaticsRecogniser::endStream();
}

// Returns -1 if no attempt could be made. With a pause, 0 means only that the attempt is
// scheduled, and _connect may still fail later.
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
    // The error is set when destruct() cancels the timer.
    if (ec || !alive.lock() || _bDestructed.load()) return;
    // During the pause a stall step or a close may have changed the status, and then this attempt
    // is out of date.
    if (_wsStatus.load() == sws_status_type::SWS_CONNECTING) (void)_connect(url);
  });
  return 0;
}

// The failure path leaves the connection number, the audio clock and the old handle untouched.
// Otherwise all state of the new session is set before connect(), because the events that follow
// are matched against it.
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
  // Kept so that the destructor can reach this connection even after _hdl has moved on to a later
  // one.
  _connections.add(_hdl);
  _bOpenedSinceAttempt = false;
  _policy.attemptStarted(_now());
  _endpointNoSSL.connect(con);
  return 0;
}

// Marking the attempt as opened spares the next start its pause, even if this session ends soon.
void SpeechmaticsWebSocket::on_open(connection_hdl hdl) {
  if (!_opened(hdl)) return;
  _bOpenedSinceAttempt = true;
  (void)_sendStart();
}

// _bOpenedSinceAttempt stays false here, so with the address's own port the next attempt pauses.
void SpeechmaticsWebSocket::on_fail(connection_hdl hdl) {
  if (_failed(hdl)) (void)_refusedAttempt(hdl);
}

int SpeechmaticsWebSocket::_sendStop() {
  // Set before the write: leaving SWS_READY empties the sink, so no audio frame follows the end of
  // stream. If the write fails, _writeError replaces this status with SWS_FAILED.
  _setStatus(sws_status_type::SWS_RESTARTING);
  const websocketpp::lib::error_code ec =
      _endpointSend(_hdl, buildSpeechmaticsEndOfStream(_resultState.seq_no.load()), websocketpp::frame::opcode::text);
  if (!ec) return 0;
  _writeError(ec);
  return -1;
}

// Sends no end of stream, unlike _sendStop. That is why _sendStop can call _writeError, which
// closes, without running in a circle.
void SpeechmaticsWebSocket::close() { _closeCurrent(); }

// Runs on the I/O thread; a write that fails on the audio thread is posted to it. SWS_FAILED lets
// the next chunk ask for a start, and the track is told as well.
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

// The sink is emptied before the flag is set, so a chunk already past the flag test in sendAudio
// finds no connection to write to. Cancelling the timer ends a paused attempt.
void SpeechmaticsWebSocket::destruct() {
  close();
  _dropAudioSink();
  _bDestructed = true;
  if (_pRetryTimer) _pRetryTimer->cancel();
}

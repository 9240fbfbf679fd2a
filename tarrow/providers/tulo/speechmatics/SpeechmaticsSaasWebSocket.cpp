/*
 * Cuts one channel's audio into frames on the audio thread and drives the hosted connection's life
 * on the I/O thread. sendAudio chooses by _wsStatus: a ready connection gets audio, an idle or
 * failed one gets a posted start, and the states between drop the chunk. startNewConnection opens
 * the socket, on_open sends the start message and arms the stability timer, and on_fail or
 * _peerClosed disarms it. The posted handlers hold a weak reference to _alive, so one that runs
 * after the destructor does nothing.
 */
#include "SpeechmaticsSaasWebSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <iostream>

#include "DroverPacket.h"
#include "ExitCodes.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"
#include "SpeechmaticsErrors.h"
#include "TarrowGlobals.h"

namespace {

using boost::posix_time::seconds;

// An address as the log shows it: without its query.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// For example 4001, 4003 and 4006 give true, while 4002 and 4007 give false and leave the job
// running.
bool EndsTheJob(uint16_t closeCode) { return closeCode == 4001 || (closeCode >= 4003 && closeCode <= 4006); }

}  // namespace

// Changes one rule and leaves the others at the policy's defaults. With it, the refusals 401, 503,
// 401 do not add up to three in a row, because the 503 starts the count over.
AsrConnectionPolicy::Rules SpeechmaticsSaasWebSocket::connectionRules() {
  AsrConnectionPolicy::Rules rules;
  rules.otherRefusalRestartsCount = true;
  return rules;
}

// The policy gets its rules here, before an attempt can be made. The audio-event check counts from
// construction, so the first release comes more than kSittingEventCheckSeconds later at the
// earliest.
SpeechmaticsSaasWebSocket::SpeechmaticsSaasWebSocket(boost::asio::io_context& ios,
                                                     AsrProviderInitParams* pProviderSettings, size_t audioChannelIdx)
    : SpeechmaticsRecogniser(ios, pProviderSettings, audioChannelIdx, SpeechmaticsDeployment::kHosted) {
  _setSecretsToMask({TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN});
  _policy.setRules(connectionRules());
  _lastCheckedSittingAudioEvents = _now();
  _pStableConnectionTimer = AsrClock::current().makeTimer(_ios);
  _logTimestamp = _secondsOfDay();
  _logStartTimestamp = _logTimestamp;
  _logTimestampCounter = 0;
  _initEndpoint(_ios);
  _useEndpoint(_endpoint);
  VoroAPI::log->printToLog("%s: Constructed %s\n", SM_OBF.c_str(), SM_OBF.c_str());
}

// close() comes first because the end of stream still needs the connection. _alive goes last, and
// from then on handlers still queued on the I/O context return without touching the object.
SpeechmaticsSaasWebSocket::~SpeechmaticsSaasWebSocket() {
  close();
  destruct();
  _detachConnections();
  _alive.reset();
}

// The result lies between 0 and 86399 and carries no date.
uint32_t SpeechmaticsSaasWebSocket::_secondsOfDay() const {
  return static_cast<uint32_t>(_now().time_of_day().total_seconds());
}

// Audio thread.
void SpeechmaticsSaasWebSocket::sendAudio(const void* payload, size_t len) {
  // Read on the audio thread, set by destruct() on the I/O thread; hence the atomic.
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
      // With chunks of 320 bytes, twelve make 3840 and stay in the buffer; the thirteenth makes
      // 4160, and all 4160 bytes go out as one frame. Setting the last-sent time here is what
      // moves later chunks from starting the clock to advancing it.
      if (_audioBuffer.size() > kFrameThresholdBytes) {
        _setLastAudioSent(now);
        auto frame = std::make_shared<std::string>(std::move(_audioBuffer));
        // A moved-from string has an unspecified content, so it is emptied before the next chunk
        // is appended.
        _audioBuffer.clear();
        // The number is read when the frame is cut, not when the handler runs, so the frame stays
        // tied to the connection it was meant for even if a new one starts in between.
        const uint64_t nConnection = _nConnection.load();
        boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive), nConnection, frame] {
          if (alive.lock()) (void)_sendAudioFrame(nConnection, *frame);
        });
      }
      // The check time moves on before the handler runs, so the chunks that follow do not post the
      // same release again.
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

// Chunks arrive faster than a connection starts, so the flag lets one request wait in the queue at
// a time. The handler clears it before its own checks, so a request turned down by the policy can
// be made again by a later chunk.
void SpeechmaticsSaasWebSocket::_postConnectionStart() {
  if (_bStartPending.exchange(true)) return;
  boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_alive)] {
    if (!alive.lock()) return;
    _bStartPending = false;
    // The state may have changed between the post and this handler, for example through a start
    // already made, so it is read again here.
    const sws_status_type status = _wsStatus.load();
    if (status != sws_status_type::SWS_IDLE && status != sws_status_type::SWS_FAILED) return;
    // Not yet, or never again once the token was refused.
    if (!_policy.mayAttempt(_now())) return;
    std::cout << SM_OBF << (status == sws_status_type::SWS_IDLE ? " idle, starting new connection" : " failed")
              << std::endl;
    (void)startNewConnection();
  });
}

// Builds a message from the pending events alone, without text from the service, and passes it
// through _handleMsg, the same handling a message takes. now is the time of the chunk that asked
// for the release.
void SpeechmaticsSaasWebSocket::_releaseSittingAudioEvents(ptime now) {
  if (_wsStatus.load() != sws_status_type::SWS_READY) return;
  SpeechmaticsMessage sMsg(now, bAudioEvents, bMusicEvents, bApplauseEvents, bLaughterEvents, _settings._base_model,
                           _resultState);
  (void)_handleMsg(sMsg);
}

// Returns 0 once the connection is under way, which does not mean it is open, and -1 if no attempt
// was made or it failed at once. The outcome of the handshake arrives later in on_open or on_fail.
int SpeechmaticsSaasWebSocket::startNewConnection() {
  const char* code = SM_OBF.c_str();
  if (_policy.jobEnded()) {
    VoroAPI::log->printToLog("%s: no new connection: the service refused the token\n", code);
    return -1;
  }
  // A timer left from the previous connection would otherwise set the attempt count to zero on
  // behalf of the new one. The pointer is null after destruct(), hence the test here and in the
  // other methods.
  if (_pStableConnectionTimer) _pStableConnectionTimer->cancel();
  if (!_beginAttempt(kAttemptLimit,
                     "Exhausted connection attempts to run an instance using the " + SM_OBF + " engine.",
                     ERROR_GENERAL)) {
    return -1;
  }
  const std::string url = speechmaticsHostedUrl(_settings._sm_ip);
  std::cout << "sm_ip: " << WithoutQuery(url) << std::endl;
  VoroAPI::log->printToLog("%s: _endpoint.get_connection: %s\n", code, WithoutQuery(url).c_str());
  // Raised before the socket is opened, so frames queued for the previous connection carry an
  // older number.
  ++_nConnection;
  _policy.attemptStarted(_now());
  if (_openConnection(url, {{"Authorization", "Bearer " + TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN}}) < 0) {
    VoroAPI::log->printToLog("%s: connection initialization error: %s\n", code, "the connection cannot be made");
    // SWS_FAILED is what lets a later chunk ask for another start.
    _setStatus(sws_status_type::SWS_FAILED);
    _sendTrackError("Init Failed");
    return -1;
  }
  _keepConnection(_hdl);
  VoroAPI::log->printToLog("%s: connection initialized\n", code);
  // The service counts frames and offsets from each session's start.
  _resetAudioClock();
  _resultState.restartConnection();
  return 0;
}

void SpeechmaticsSaasWebSocket::on_open(connection_hdl hdl) {
  if (!_opened(hdl)) return;
  // The handshake took the token: the session counts as accepted.
  _policy.sessionStarted(_now());
  (void)_sendStart();
  if (!_pStableConnectionTimer) return;
  // Armed for each opened session. If the connection closes after 20 s, _peerClosed cancels the
  // wait and the attempts made so far still count.
  _pStableConnectionTimer->expiresFromNow(seconds(kStableConnectionSeconds));
  _pStableConnectionTimer->asyncWait([this, alive = std::weak_ptr<int>(_alive)](const boost::system::error_code& ec) {
    if (alive.lock()) _asyncStableConnectionTimerNudge(ec);
  });
}

void SpeechmaticsSaasWebSocket::_asyncStableConnectionTimerNudge(const boost::system::error_code& error) {
  // A cancelled wait also calls the handler, with this error; without the test every cancel would
  // clear the count.
  if (error == boost::asio::error::operation_aborted) return;
  _attemptedConnections = 0;
}

// A stale or unknown handle ends at _failed. When _refusedAttempt has dealt with the failure, no
// waiting time is logged.
void SpeechmaticsSaasWebSocket::on_fail(connection_hdl hdl) {
  if (!_failed(hdl)) return;
  if (_pStableConnectionTimer) _pStableConnectionTimer->cancel();
  if (_refusedAttempt(hdl)) return;
  const ptime notBefore = _policy.notBefore();
  // A special time means that no wait is set. Whole seconds are logged, so 1.9 s shows as 1, and a
  // moment already past shows as 0 rather than as a negative number. The attempt itself still
  // needs an audio chunk to ask for it.
  const long wait = notBefore.is_special() ? 0 : std::max(0L, static_cast<long>((notBefore - _now()).total_seconds()));
  VoroAPI::log->printToLog("%s: next connection attempt in %ld s at the earliest\n", SM_OBF.c_str(), wait);
}

void SpeechmaticsSaasWebSocket::_peerClosed(uint16_t closeCode) {
  // Only a connection still up after a minute starts the count over.
  if (_pStableConnectionTimer) _pStableConnectionTimer->cancel();
  if (closeCode == websocketpp::close::status::unsupported_data) {
    // An empty JSON list, written into the settings, so the start messages built from them
    // afterwards carry no extra words.
    _settings._additional_vocab = "[]";
    DroverPacket::create()->usingModel("Not Using Topic Model (Additional Vocab)")->send();
  } else if (EndsTheJob(closeCode)) {
    VoroAPI::log->printToLog("%s: %u forcing immediate failover!\n", SM_OBF.c_str(), static_cast<unsigned>(closeCode));
    // The exit code is recorded before the error handler is called, so it is in place whatever the
    // handler does.
    ExitCodes::update_exit_code(RECOVERY_BY_FAILOVER);
    asr_error_code general = ERROR_GENERAL;
    _userErrorHandler(general, _audioChannelIdx);
  }
}

std::string SpeechmaticsSaasWebSocket::_credentialsRefusedText(const std::string& sWhat) const {
  return "The " + SM_OBF + " service refused the access token (" + sWhat + "): check the token";
}


// Counts messages since construction or since the last line logged. Time is looked at only when
// such a message comes: at 30 s nothing is logged, at 31 s the line goes out and both the count
// and the start of the period begin again.
void SpeechmaticsSaasWebSocket::_messageWithoutResults() {
  _logTimestamp = _secondsOfDay();
  ++_logTimestampCounter;
  const uint32_t elapsed = _logTimestamp - _logStartTimestamp;
  if (elapsed <= kNoResultsLogSeconds) return;
  VoroAPI::log->printToLog("STATS: No results in the last %d %s Messages for the past %d seconds\n",
                           static_cast<int>(_logTimestampCounter), SM_OBF.c_str(), static_cast<int>(elapsed));
  _logTimestampCounter = 0;
  _logStartTimestamp = _secondsOfDay();
}

// A failed write is only logged. Passing it to _writeError would loop, since that calls close()
// and close() calls this method. The status is left as it is.
int SpeechmaticsSaasWebSocket::_sendStop() {
  const std::string text = buildSpeechmaticsEndOfStream(_resultState.seq_no.load());
  std::cout << "Sending stop message: " << text << std::endl;
  const websocketpp::lib::error_code ec = _endpointSend(_hdl, text, websocketpp::frame::opcode::text);
  if (!ec) return 0;
  VoroAPI::log->printToLog("%s: _sendStop write error (this is normal if the connection has already closed): %s\n",
                           SM_OBF.c_str(), ec.message().c_str());
  return -1;
}

void SpeechmaticsSaasWebSocket::close() {
  (void)_sendStop();
  // A failed connection has nothing left to announce, so only the log line is skipped; the closing
  // below runs in either case.
  if (_wsStatus.load() != sws_status_type::SWS_FAILED) VoroAPI::log->printToLog("Closing endpoint, going_away\n");
  _closeCurrent();
}

// The status is set after close(), so SWS_FAILED is the final state and the next chunk can request
// a new start.
void SpeechmaticsSaasWebSocket::_writeError(const std::error_code& ec) {
  VoroAPI::log->printToLog("%s: write error: %s\n", SM_OBF.c_str(), ec.message().c_str());
  std::cout << SM_OBF << ": write error: " << ec.message() << std::endl;
  close();
  _setStatus(sws_status_type::SWS_FAILED);
}

// The flag turns sendAudio away at its first line. It does not close the connection; the
// destructor calls close() before this.
void SpeechmaticsSaasWebSocket::destruct() {
  _bDestructed = true;
  _pStableConnectionTimer.reset();
}

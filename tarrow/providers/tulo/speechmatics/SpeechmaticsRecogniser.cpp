/*
 * Moves one connection through its states and turns service messages into words for the track.
 * _beginAttempt sets connecting, _opened sets connected, and the service's RecognitionStarted,
 * read in _msgHasResults, sets ready, the only state in which _sendAudioFrame sends. A close, a
 * failure, an error or an EndOfTranscript leads back to idle or failed. Socket events are checked
 * against _hdl first, because a late event of a replaced connection must not change the state of
 * its successor. _policy is told when things happen, and _beginAttempt asks it how long the
 * service has been failing before it gives up.
 */
#include "SpeechmaticsRecogniser.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>

#include "DroverPacket.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"
#include "SpeechmaticsErrors.h"

SpeechmaticsRecogniser::SpeechmaticsRecogniser(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                                               size_t audioChannelIdx, SpeechmaticsDeployment deployment)
    : _deployment(deployment), _ios(ios) {
  _sLogName = SM_OBF;
  // Has to be set before setProviderSettings, which passes it on to choose the channel that logs.
  _audioChannelIdx = audioChannelIdx;
  setProviderSettings(pProviderSettings);
  _userErrorHandler = &AsrProvider::default_error_function;
  // The state already starts as idle, so this returns early and does not call _statusChanged. A
  // derived override could not be reached from this constructor anyway.
  _setStatus(sws_status_type::SWS_IDLE);
  const auto* pParams = dynamic_cast<const SpeechmaticsInitParams*>(pProviderSettings);
  DroverPacket::create()
      ->usingModel(pParams != nullptr && pParams->using_model ? "Using Topic Model" : "Not Using Topic Model")
      ->send();
}

// A record of another type casts to null and changes nothing. The service learns of new settings
// only with the next start message, whereas on_message uses the profanity filter, confidence log
// and base model from the next full message on.
void SpeechmaticsRecogniser::setProviderSettings(AsrProviderInitParams* pProviderSettings) {
  applySpeechmaticsSettings(_settings, dynamic_cast<const SpeechmaticsInitParams*>(pProviderSettings),
                            _audioChannelIdx, _deployment);
}

// True only between the open event and the confirmed start; once the session is ready this is
// false and isReady is true.
bool SpeechmaticsRecogniser::isActive() { return _wsStatus.load() == sws_status_type::SWS_CONNECTED; }

bool SpeechmaticsRecogniser::isReady() { return _wsStatus.load() == sws_status_type::SWS_READY; }

void SpeechmaticsRecogniser::endStream() {
  if (_wsStatus.load() != sws_status_type::SWS_READY) {
    close();
    return;
  }
  // Success means only that the frame was accepted for sending. The connection is closed later,
  // when _msgHasResults reads EndOfTranscript.
  const websocketpp::lib::error_code ec = _endpointSend(
      _hdl, buildSpeechmaticsEndOfStream(_resultState.seq_no.load()), websocketpp::frame::opcode::text);
  if (ec) {
    _writeError(ec);
    return;
  }
  VoroAPI::log->printToLog("%s: sent EndOfStream; waiting for EndOfTranscript\n", SM_OBF.c_str());
}

bool SpeechmaticsRecogniser::streamEnded() {
  const sws_status_type status = _wsStatus.load();
  return status == sws_status_type::SWS_IDLE || status == sws_status_type::SWS_FAILED;
}

void SpeechmaticsRecogniser::_setStatus(sws_status_type status) {
  // Exchanging in one step yields the state that was really replaced, so setting the same state
  // twice is reported once.
  const sws_status_type old = _wsStatus.exchange(status);
  if (old == status) return;
  std::cout << "_wsStatus = " << sws_status_name(status) << ";" << std::endl;
  _statusChanged(status);
}

// Connection handles are weak pointers, which have no equality operator. Two are the same when
// neither orders before the other, and this still works after the connection object is gone.
bool SpeechmaticsRecogniser::_isCurrent(const connection_hdl& hdl) const {
  return !hdl.owner_before(_hdl) && !_hdl.owner_before(hdl);
}

void SpeechmaticsRecogniser::_sendStatus(const std::string& text) { DroverPacket::create()->asrStatus(text)->send(); }

void SpeechmaticsRecogniser::_sendTrackError(const std::string& text) {
  DroverPacket::create()->asrStatus(text)->errorReason(text, true)->send();
}

// _socket is empty until the derived constructor has called _useEndpoint, so nothing may be sent
// or closed before that.
websocketpp::lib::error_code SpeechmaticsRecogniser::_endpointSend(connection_hdl hdl, const std::string& data,
                                                                   websocketpp::frame::opcode::value op) {
  return _socket->send(hdl, data, op);
}

websocketpp::lib::error_code SpeechmaticsRecogniser::_endpointClose(connection_hdl hdl) { return _socket->close(hdl); }

// Returning true opens nothing: it only prepares the state and the count, and the caller then
// makes the connection.
bool SpeechmaticsRecogniser::_beginAttempt(int limit, const std::string& sExhausted, asr_error_code code) {
  const char* word = SM_OBF.c_str();
  if (_bDestructed.load()) {
    VoroAPI::log->printToLog("%s: no new connection after the recogniser was released\n", word);
    return false;
  }
  // Runs before the limit is checked, so the handler also hears of a call that ends in giving up.
  if (_newConnectionHandler) _newConnectionHandler();
  // A healthy session since the last attempt starts the count over.
  if (_policy.failedInARow() == 0) _attemptedConnections = 0;
  // A special time value, such as not_a_date_time, has no usable difference, so it counts as not
  // having failed long enough.
  const ptime failingSince = _policy.failingSince();
  const bool bFailedLongEnough =
      !failingSince.is_special() && _now() - failingSince >= boost::posix_time::seconds(kGiveUpAfterSeconds);
  // Both conditions must hold. With a limit of 5 and no healthy session between, six attempts pass
  // and the seventh call gives up, but only if the failures have lasted 120 seconds; before that,
  // attempts go on past the limit.
  if (_attemptedConnections > limit && bFailedLongEnough) {
    const std::string text =
        sExhausted + " The service said: " + (_sLastServiceWord.empty() ? "nothing" : _sLastServiceWord);
    std::cout << text << std::endl;
    VoroAPI::log->printToLog("%s\n", _masked(text).c_str());
    VoroAPI::log->printToLog("%s: Calling user error handler.\n", word);
    _sendTrackError(_masked(text));
    _userErrorHandler(code, _audioChannelIdx);
    return false;
  }
  ++_attemptedConnections;
  const sws_status_type status = _wsStatus.load();
  if (status != sws_status_type::SWS_IDLE && status != sws_status_type::SWS_FAILED) {
    VoroAPI::log->printToLog("%s: warning request to start a new connection from non-idle non-failed state\n", word);
    close();
  }
  _setStatus(sws_status_type::SWS_CONNECTING);
  _sendStatus("Connecting...");
  return true;
}

bool SpeechmaticsRecogniser::_opened(connection_hdl hdl) {
  // A connection that opens after it was replaced has no further use here, so it is closed and the
  // state is left to the current one.
  if (!_isCurrent(hdl)) {
    (void)_endpointClose(hdl);
    return false;
  }
  VoroAPI::log->printToLog("%s: on_open\n", SM_OBF.c_str());
  DroverPacket::create()->asrStatus("Connected")->timestamp("connected_asr_engine")->send();
  _setStatus(sws_status_type::SWS_CONNECTED);
  return true;
}

bool SpeechmaticsRecogniser::_sendAudioFrame(uint64_t nConnection, const std::string& frame) {
  // A frame taken while the connection was ready, which has ended since, is
  // dropped like any audio that comes while not ready.
  if (nConnection != _nConnection.load() || _wsStatus.load() != sws_status_type::SWS_READY) return false;
  // The service may have begun to close the connection; its close event
  // follows, and until then audio is dropped, not a write error.
  if (_socket->closing(_hdl)) return false;
  // The binary opcode selects the masked audio path in SocketOn::send; text frames take the other
  // one.
  const websocketpp::lib::error_code ec = _endpointSend(_hdl, frame, websocketpp::frame::opcode::binary);
  if (!ec) {
    // Told only once the frame was accepted, so refused or dropped audio does not count as sent.
    _policy.audioSent(_now());
    return true;
  }
  _writeError(ec);
  std::cout << "write error" << std::endl;
  return false;
}

bool SpeechmaticsRecogniser::_failed(connection_hdl hdl) {
  if (!_isCurrent(hdl)) return false;
  _setStatus(sws_status_type::SWS_FAILED);
  _policy.connectionEnded(_now());
  // Empty when the connection object is already gone; _beginAttempt then words the last service
  // message as "nothing".
  const std::string failure = _socket->failure(hdl);
  _inputLog.printToLog("%s: Web socket connection has failed: %s\n", SM_OBF.c_str(), failure.c_str());
  _sLastServiceWord = failure;
  return true;
}

// Belongs after _failed, which overwrites _sLastServiceWord and would wipe out the more telling
// HTTP answer stored here.
bool SpeechmaticsRecogniser::_refusedAttempt(connection_hdl hdl) {
  const HandshakeAnswer answer = _socket->answer(hdl);
  _logRefusal(answer);
  // Status 0 means that no HTTP answer was read, so the earlier cause is kept. Otherwise the text
  // looks like "HTTP 403 Forbidden: " and the start of the body.
  if (answer.status != 0) {
    _sLastServiceWord = "HTTP " + std::to_string(answer.status) + " " + answer.reason;
    if (!answer.body.empty()) _sLastServiceWord += ": " + answer.body.substr(0, kRefusalBodyBytes);
  }
  if (!_countRefusal(answer)) return false;
  VoroAPI::log->printToLog("%s: Calling user error handler.\n", SM_OBF.c_str());
  asr_error_code refused = answer.refusalError();
  _userErrorHandler(refused, _audioChannelIdx);
  return true;
}

void SpeechmaticsRecogniser::on_close(connection_hdl hdl) {
  if (!_isCurrent(hdl)) {
    if (_deployment == SpeechmaticsDeployment::kHosted) {
      VoroAPI::log->printToLog(
          "Passed handle != currently stored handle, must be responding to a previous connection.\n");
    } else {
      VoroAPI::log->printToLog("%s: close of an earlier connection ignored\n", SM_OBF.c_str());
    }
    return;
  }
  _setStatus(sws_status_type::SWS_IDLE);
  _policy.connectionEnded(_now());
  // Stays in place when the connection object is gone, because peerClose then leaves both
  // arguments untouched.
  uint16_t closeCode = websocketpp::close::status::abnormal_close;
  std::string reason;
  (void)_socket->peerClose(hdl, closeCode, reason);
  const std::string closeText = _closeText(closeCode, reason);
  _inputLog.printToLog("%s: %s\n", SM_OBF.c_str(), closeText.c_str());
  // Going away is the code our own close sends and the peer may echo, so it must not hide a cause
  // noted earlier. After a stored error, code 1001 keeps the error text, while 1011 replaces it.
  if (_sLastServiceWord.empty() || closeCode != websocketpp::close::status::going_away) _sLastServiceWord = closeText;
  _sendStatus("Closed");
  // Comes last, so an override already finds the idle state and the recorded cause.
  _peerClosed(closeCode);
}

// Leaves the state as it is; the caller or the later close event changes it. A failed connection
// has no closing handshake left to do, and an error in closing is only logged.
void SpeechmaticsRecogniser::_closeCurrent() {
  if (_wsStatus.load() != sws_status_type::SWS_FAILED) {
    const websocketpp::lib::error_code ec = _endpointClose(_hdl);
    if (ec) {
      VoroAPI::log->printToLog("%s: Error closing connection : %s\n", SM_OBF.c_str(), ec.message().c_str());
      std::cout << SM_OBF << ": Error closing connection : " << ec.message() << std::endl;
    }
  }
  _sendStatus("Closed");
}

// Returns 0 when the message was accepted and -1 after _writeError has been told. Audio still
// waits for the service's RecognitionStarted.
int SpeechmaticsRecogniser::_sendStart() {
  const std::string text = buildSpeechmaticsStartMessage(_settings, _deployment);
  std::cout << "Sending start message: " << text << std::endl;
  if (_deployment == SpeechmaticsDeployment::kOnPremises) std::cout << "Sending start message: " << text << std::endl;
  VoroAPI::log->printToLog("%s: sending start JSON\n", SM_OBF.c_str());
  const websocketpp::lib::error_code ec = _endpointSend(_hdl, text, websocketpp::frame::opcode::text);
  if (!ec) return 0;
  VoroAPI::log->printToLog("%s: Error sending start message\n", SM_OBF.c_str());
  std::cout << "error sending start message" << std::endl;
  _writeError(ec);
  return -1;
}

void SpeechmaticsRecogniser::on_message(connection_hdl hdl, message_ptr msg) {
  if (!msg || !_isCurrent(hdl)) return;
  uint32_t nAcknowledged = 0;
  // Acknowledgements take this short way. It must keep the same effects as the full reading below,
  // or the policy and seq_no would fall behind.
  if (ReadSpeechmaticsAudioAdded(msg->get_payload(), nAcknowledged)) {
    // What the full reading does with it, without building a record.
    _resultState.acknowledge(nAcknowledged);
    _takeSentAudio(true);
    _policy.replyReceived(_now());
    _messageWithoutResults();
    return;
  }
  DroverPacket::Ptr firstResult;
  // Made for each fully read message until the first result, and dropped unsent if the message has
  // no words. It is therefore never null where bFirst is true below.
  if (_isFirstResult) firstResult = DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result");
  SpeechmaticsMessage sMsg(msg->get_payload(), _getAudioStart(), _settings._bProfanityFilter, bAudioEvents,
                           bMusicEvents, bApplauseEvents, bLaughterEvents, _settings._confidence_log,
                           _settings._base_model, _resultState);
  // The audio already sent is reported before the reply, so that the policy does not take it for
  // audio sent afterwards.
  _takeSentAudio(true);
  _policy.replyReceived(_now());
  // Control messages end here and leave _isFirstResult set for the first message with words.
  if (!_msgHasResults(sMsg)) return;
  // The on-premises recogniser says its first result before the track has
  // it, the hosted one after.
  const bool bFirst = _isFirstResult;
  _isFirstResult = false;
  if (bFirst && _deployment == SpeechmaticsDeployment::kOnPremises) firstResult->send();
  _deliver(sMsg);
  if (bFirst && _deployment == SpeechmaticsDeployment::kHosted) firstResult->send();
}

// Unlike on_message, this neither sends the first-result packet nor tells the policy of a reply.
bool SpeechmaticsRecogniser::_handleMsg(SpeechmaticsMessage& sMsg) {
  if (!_msgHasResults(sMsg)) return false;
  _deliver(sMsg);
  return true;
}

void SpeechmaticsRecogniser::_deliver(SpeechmaticsMessage& sMsg) {
  handleResultTime(sMsg);
  _processMessageHandler(sMsg);
  // Reported only after the handler has returned, when the words have been passed on.
  _policy.resultsDelivered(_now());
}

bool SpeechmaticsRecogniser::_msgHasResults(SpeechmaticsMessage& sMsg) {
  if (sMsg.hasError) {
    _sLastServiceWord = _masked(sMsg.errorMessage.substr(0, kRefusalBodyBytes));
    // Only a message named "Error" can count as unknown. Any other message with hasError set that
    // the table does not report leaves the connection open.
    const bool bUnknownError =
        sMsg.message == "Error" && findSpeechmaticsErrorType(sMsg.errorMessage, _deployment) == nullptr;
    if (_handleSpeechmaticsError(sMsg.errorMessage) || bUnknownError) {
      // An error of a type we do not know ends the session all the same;
      // the next attempt waits as after any failure.
      std::cout << "has error" << std::endl;
      // Closing comes before the failed state, because _closeCurrent skips the closing handshake
      // once the state is failed.
      close();
      _setStatus(sws_status_type::SWS_FAILED);
    }
    return false;
  }
  if (sMsg.message == "RecognitionStarted") {
    // Only from here on may audio flow; the open event alone is not enough.
    _policy.sessionStarted(_now());
    _setStatus(sws_status_type::SWS_READY);
    DroverPacket::create()->sessionID(sMsg.session_id)->send();
    return false;
  }
  if (sMsg.message == "EndOfTranscript") {
    if (_wsStatus.load() == sws_status_type::SWS_READY) {
      // Nobody asked for it (that would have left the ready state): the
      // session failed, and the next one waits.
      _inputLog.printToLog("%s: the service ended the transcript without being asked to\n", SM_OBF.c_str());
      _sLastServiceWord = "an end of transcript that was not asked for";
    }
    if (_deployment == SpeechmaticsDeployment::kHosted) {
      VoroAPI::log->printToLog("Received EndOfTranscript message!\n");
      const sws_status_type status = _wsStatus.load();
      // The session is already over, so going on would close again and could hit the attempt that
      // follows it.
      if (status == sws_status_type::SWS_FAILED || status == sws_status_type::SWS_IDLE) {
        VoroAPI::log->printToLog(
            "Received EndOfTranscript but status is already in not connected state. Assume already retrying the "
            "connection!\n");
        return false;
      }
    }
    close();
    // Set at once rather than on the close event, so the next audio chunk can start a connection
    // without waiting. When that event arrives for the same connection, setting idle again is
    // silent.
    _setStatus(sws_status_type::SWS_IDLE);
    _sendStatus("Transcript section complete");
    return false;
  }
  if (sMsg.getResultSize() > 0) return true;
  // Reached by messages of other kinds and by transcripts without a single result.
  _messageWithoutResults();
  return false;
}

// Does not touch the connection; on true, _msgHasResults closes it and marks it failed.
bool SpeechmaticsRecogniser::_handleSpeechmaticsError(const std::string& sError) {
  return reportSpeechmaticsError(sError, _deployment, _userErrorHandler, _audioChannelIdx);
}

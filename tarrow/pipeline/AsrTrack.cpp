#include "AsrTrack.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <fstream>

#include "DiagnosticLine.h"
#include "LogLimiter.h"
#include "LogPrint.h"
#include "ShowableText.h"
#include "SubstitutionPass.h"
#include "VoroException.h"

namespace {

constexpr int kTrackSampleRate = 16000;
constexpr int kTrackChannels = 1;
constexpr int kTrackSampleBits = 16;

AsrClock::ptime EngineNow() { return AsrClock::current().now(); }

// Created (or emptied) once per process, as the engine's working files are.
void OpenMessagesList() {
  static std::ofstream list("messages_list.txt", std::ios::out | std::ios::trunc);
  (void)list;
}

// Each word's text and mark followed by one blank.
std::string TextOf(WordList& words) {
  std::string text;
  for (const auto& w : words.getWords()) {
    if (w) text += w->getWord() + " ";
  }
  return text;
}

// Whole milliseconds of a setting, truncated; nonsense reads as 0.
long WholeMillis(double millis) {
  if (!std::isfinite(millis)) return 0;
  return static_cast<long>(std::clamp(millis, -1e12, 1e12));
}

DiagnosticLine& SubstitutionLine() {
  static DiagnosticLine line;
  return line;
}

// Lines that a recogniser's results can trigger, each kind with its own budget.
VoroAPI::LogLimiter& ResultBoundLog() {
  static VoroAPI::LogLimiter limit({"WARNING: ", " more oversized recogniser results held back from the log\n"});
  return limit;
}

VoroAPI::LogLimiter& WordTimesLog() {
  static VoroAPI::LogLimiter limit({"WARNING: ", " more recogniser words without sound times held back from the log\n"});
  return limit;
}

// The word's text without its punctuation string.
std::string BareText(const WordInfo& word) {
  const std::string text = word.getWord();
  const std::string punct = word.getPunctuation();
  return text.substr(0, text.size() - std::min(text.size(), punct.size()));
}

// A peer's word in a log line: showable, and short.
std::string LoggedText(const WordInfo& word) {
  constexpr size_t kLoggedBytes = 40;
  std::string text = showableCaptionText(word.getWord());
  if (text.size() > kLoggedBytes) text = showableCaptionText(text.substr(0, kLoggedBytes)) + "...";
  return text;
}

// Every word's text as a caption can show it; a word that had text and is
// left with nothing at all goes.
void ReduceToShowable(WordList& aWords) {
  WordList::Words& words = aWords.getWords();
  for (auto it = words.begin(); it != words.end();) {
    WordInfo* pWord = it->get();
    if (pWord == nullptr) {
      ++it;
      continue;
    }
    const std::string text = BareText(*pWord);
    const std::string showable = showableCaptionText(text);
    if (showable == text) {
      ++it;
      continue;
    }
    if (showable.empty() && pWord->getPunctuation().empty()) {
      it = words.erase(it);
      continue;
    }
    pWord->setWord(showable, true);
    ++it;
  }
}

}  // namespace

AsrMessage AsrTrack::boundedResult(const AsrMessage& aMsg, size_t channel) {
  AsrMessage bounded;
  bounded.tdResultDuration = aMsg.tdResultDuration;
  bounded.ptEarliestResultTime = aMsg.ptEarliestResultTime;
  bounded.ptLatestResultTime = aMsg.ptLatestResultTime;
  bounded.ptCurrentAudioTime = aMsg.ptCurrentAudioTime;
  bounded.ptAudioStart = aMsg.ptAudioStart;
  bounded.errorMessage = aMsg.errorMessage;
  bounded.state = aMsg.state;
  bounded.hasError = aMsg.hasError;
  bounded.isFinal = aMsg.isFinal;
  bounded.isListening = aMsg.isListening;
  bounded.dConfidence = aMsg.dConfidence;
  // The raw service text is not read past the parser; a huge one would
  // travel, and stay, with every copy.

  const WordList::Words& words = aMsg.aResultWords.getWordsConst();
  size_t nTextBytes = 0;
  size_t nLongWords = 0;
  size_t nKept = 0;
  for (const std::shared_ptr<WordInfo>& pWord : words) {
    if (!pWord) continue;
    const size_t nBytes = pWord->getWord().size();
    if (nBytes > kMaxWordBytes) {
      ++nLongWords;
      continue;
    }
    if (nKept == kMaxResultWords || nTextBytes + nBytes > kMaxResultTextBytes) break;
    nTextBytes += nBytes;
    ++nKept;
    bounded.aResultWords.addWord(pWord);
  }
  const size_t nDropped = words.size() - nKept;
  if (nDropped > 0) {
    bounded._setResultTimes();
    ResultBoundLog().printToLog(
        "WARNING: channel %zu: a recogniser result of %zu words (payload %zu bytes) brought more than a result "
        "may; %zu words dropped (%zu longer than %zu bytes), %zu kept\n",
        channel, words.size(), aMsg.payload.size(), nDropped, nLongWords, kMaxWordBytes, nKept);
  }
  return bounded;
}

AsrTrack::AsrTrack(VoroAPI::VoroCaptionerConnection* conn, AsrProviderInitParams* params,
                   error_handler_type errorHandler, size_t channel)
    : audioChannelIdx(channel),
      _pVoroConn(conn),
      _ioc(conn->GetBoostIOService()),
      _asrErrorHandler(std::move(errorHandler)),
      _blueMixPlayer(&EngineNow),
      _life(std::make_shared<Lifeline>()) {
  _life->track = this;
  OpenMessagesList();
  (void)_monoCodec.SetOutputFormat(kTrackSampleRate, kTrackChannels, kTrackSampleBits);
  _wordsToNumbers.setClock(&EngineNow);
  AsrClock& clock = AsrClock::current();
  _sendBufferTimer = clock.makeTimer(_ioc);
  _sendNumbersTimer = clock.makeTimer(_ioc);
  _calculateWPMTimer = clock.makeTimer(_ioc);

  setAsrProvider(params);

  _ptWPMPeriodStart = EngineNow();
  _armWPMTimer(boost::posix_time::seconds(kWPMPeriodSeconds));
  if (params != nullptr) {
    time_duration delay = boost::posix_time::milliseconds(WholeMillis(params->dNonFinalUseDelayMillis));
    _aMessageProcessor.setNonFinalResultAcceptMillis(delay);
  }
}

AsrTrack::~AsrTrack() {
  shutdown();
  // Posted callbacks and timer handlers still on their way find no track.
  _life->track = nullptr;
}

void AsrTrack::setAsrProvider(AsrProviderInitParams* params) {
  const BuiltAsrProvider built = buildAsrProvider(_ioc, params, audioChannelIdx);
  if (built.provider == nullptr) return;
  _pAsrProvider = built.provider;
  switch (built.row->punctuation) {
    case TrackPunctuation::kUnchanged:
      break;
    case TrackPunctuation::kOff:
      _usePunctuation = false;
      break;
    case TrackPunctuation::kOn:
      _usePunctuation = true;
      break;
  }

  _installProviderCallbacks();
  _pAsrProvider->bAudioEvents = params->bAudioEvents;
  _pAsrProvider->bMusicEvents = params->bMusicEvents;
  _pAsrProvider->bApplauseEvents = params->bApplauseEvents;
  _pAsrProvider->bLaughterEvents = params->bLaughterEvents;
  _pAsrProvider->testMode = params->testMode;
  if (params->testMode && params->captureProvider) params->captureProvider(_pAsrProvider);

  switch (built.row->audio) {
    case TrackAudio::kAttached:
      _attachAudio();
      break;
    case TrackAudio::kDisabled:
      _pVoroConn->DisableAudio();
      break;
  }
}

// Every callback is posted: it may come from any thread, and reaches the
// track only on the I/O thread and only while the track exists.
void AsrTrack::_installProviderCallbacks() {
  std::shared_ptr<Lifeline> life = _life;
  boost::asio::io_context* ioc = &_ioc;
  _pAsrProvider->set_send_words_handler([life, ioc](WordList& aWords) {
    boost::asio::post(*ioc, [life, aWords]() mutable {
      if (AsrTrack* track = life->track) track->sendWords(aWords);
    });
  });
  const size_t channel = audioChannelIdx;
  _pAsrProvider->set_process_message_handler([life, ioc, channel](AsrMessage& aMsg) {
    boost::asio::post(*ioc, [life, aMsg = boundedResult(aMsg, channel)]() mutable {
      if (AsrTrack* track = life->track) track->processMessage(aMsg);
    });
  });
  _pAsrProvider->set_new_connection_handler([life, ioc] {
    boost::asio::post(*ioc, [life] {
      if (AsrTrack* track = life->track) track->newConnectionHandler();
    });
  });
  error_handler_type engineHandler = _asrErrorHandler;
  _pAsrProvider->set_error_handler([life, ioc, engineHandler](asr_error_code& code, size_t channel) {
    boost::asio::post(*ioc, [life, engineHandler, code, channel]() mutable {
      if (life->track != nullptr && engineHandler) engineHandler(code, channel);
    });
  });
}

void AsrTrack::_attachAudio() {
  const auto program = static_cast<uint32_t>(audioChannelIdx);
  _pVoroConn->SetAudioPlayer(program, &_blueMixPlayer, &_monoCodec);
  _blueMixPlayer.setAsrProvider(_pAsrProvider);
  _bAudioAttached = true;
  try {
    _pVoroConn->EnableAudioRx(program);
  } catch (const VoroAPI::VoroException& e) {
    VoroAPI::log->printToLog("ERROR: cannot start audio on program %u: %s\n", program, e.what());
  }
}

void AsrTrack::_detachAudio() {
  if (!_bAudioAttached) return;
  _bAudioAttached = false;
  // A frame being delivered finishes first; none reaches the provider after.
  _blueMixPlayer.setAsrProvider(nullptr);
  const auto program = static_cast<uint32_t>(audioChannelIdx);
  if (program >= VoroAPI::VoroConnection::kNumAudioPrograms) return;
  // Stopping waits for a running playout tick; then nothing in the library
  // keeps this track's player or codec.
  _pVoroConn->DisableAudioRx(program);
  VoroAPI::RTPConnection& audio = _pVoroConn->AudioProgram(program);
  audio.SetAudioPlayer(nullptr);
  if (audio.GetAudioCodec() == &_monoCodec) audio.SetAudioCodec(nullptr);
}

bool AsrTrack::startAsr() {
  if (_pAsrProvider == nullptr) return false;
  return _pAsrProvider->startConnection() >= 0;
}

void AsrTrack::setSpeakerParams(std::string _speakerLabel, unsigned _colorCode, double _kMinActiveLevel) {
  speakerLabel = std::move(_speakerLabel);
  colorCode = _colorCode;
  kMinActiveLevel = _kMinActiveLevel;
  if (_pAsrProvider != nullptr) _pAsrProvider->speakerLabel = speakerLabel;
  _trackLevel.setSpeakerLabel(speakerLabel);
  _trackLevel.setMinActiveLevel(kMinActiveLevel);
}

void AsrTrack::set_subst_tree_root_variables(SubstitutionNode* substTreeSenseRoot,
                                             SubstitutionNode* substTreeInsenseRoot) {
  _substitutionTrees.trees.clear();
  _substitutionTrees.trees.emplace_back(substTreeSenseRoot);
  _substitutionTrees.trees.emplace_back(substTreeInsenseRoot);
  _substitutionTrees.n = 2;
}

void AsrTrack::_dropWordsWithoutSoundTimes(WordList& aWords) {
  const boost::posix_time::ptime now = EngineNow();
  const time_duration tdMaxSpan = boost::posix_time::seconds(kMaxWordSpanSeconds);
  const time_duration tdMaxDistance = boost::posix_time::hours(kMaxWordDistanceHours);
  WordList::Words& words = aWords.getWords();
  for (auto it = words.begin(); it != words.end();) {
    const WordInfo* pWord = it->get();
    bool bSound = pWord != nullptr && pWord->isTimed();
    if (bSound) {
      const boost::posix_time::ptime start = pWord->getStart();
      const boost::posix_time::ptime end = pWord->getEnd();
      bSound = end >= start && end - start <= tdMaxSpan && start <= now + tdMaxDistance && start >= now - tdMaxDistance;
    }
    if (bSound) {
      ++it;
      continue;
    }
    if (pWord != nullptr) {
      WordTimesLog().printToLog("WARNING: channel %zu: dropped recogniser word \"%s\" without sound times (%s to %s)\n",
                                audioChannelIdx, LoggedText(*pWord).c_str(),
                                boost::posix_time::to_simple_string(pWord->getStart()).c_str(),
                                boost::posix_time::to_simple_string(pWord->getEnd()).c_str());
    }
    it = words.erase(it);
  }
}

void AsrTrack::processMessage(AsrMessage& aMsg) {
  _dropWordsWithoutSoundTimes(aMsg.aResultWords);
  ReduceToShowable(aMsg.aResultWords);
  WordList aReadyWords = _aMessageProcessor.getReadyWords(aMsg);
  WordList& aPrematureWords = _aMessageProcessor.getPrematureWords();

  if (_useVolume) {
    aReadyWords = _trackLevel.getSpokenWords(aReadyWords);
    if (!aReadyWords.hasWords()) return;
  }

  WordList aPunctuated = _punctuator.punctuateWords(aReadyWords, _usePunctuation ? &aPrematureWords : nullptr);
  if (!aPunctuated.hasWords()) return;

  for (const auto& pWord : aPunctuated.getWords()) _wordsToNumbers.transformNumbers(pWord);
  WordList aFinished = _wordsToNumbers.getParsedWords();
  // Also when every word went into a number still being spoken: that
  // number then waits for its timer rather than for the next result.
  _sendOrBufferWords(aFinished);
}

void AsrTrack::_sendOrBufferWords(WordList& aSendOrBufferWords) {
  if (!aSendOrBufferWords.hasWords()) {
    if (_wordsToNumbers.hasLastNumbers()) _rearm(*_sendNumbersTimer, sendNumbersTimeout, &AsrTrack::_onSendNumbersTimer);
    return;
  }

  const std::string sBefore = TextOf(aSendOrBufferWords);
  processWordsForSubstitutions(aSendOrBufferWords, _substitutionTrees, _nextProcessedWordToUpper, _lastProcessedWord,
                               "", true);
  const std::string sAfter = TextOf(aSendOrBufferWords);
  if (sBefore != sAfter) {
    SubstitutionLine().print(
        "[SUBSTITUTION OCCURRED] Either a substitution directly occurred or a word/words were buffered\n");
    SubstitutionLine().print("From: %s | To: %s\n", sBefore.c_str(), sAfter.c_str());
  }

  const std::shared_ptr<WordInfo> pLastTimed = aSendOrBufferWords.lastTimedWord();
  if (pLastTimed && _shouldBuffer && _shouldBuffer(*pLastTimed)) {
    bufferWords(aSendOrBufferWords);
  } else {
    if (_aWordsBuffer.hasWords()) sendBufferedWords();
    sendWords(aSendOrBufferWords);
  }

  if (_wordsToNumbers.hasLastNumbers()) _rearm(*_sendNumbersTimer, sendNumbersTimeout, &AsrTrack::_onSendNumbersTimer);
}

void AsrTrack::sendWords(WordList& aSendWords) {
  ReduceToShowable(aSendWords);
  _sentWordsCount += static_cast<int>(aSendWords.size());
  if (_aMessageProcessor.getWPM() == 0.0) {
    // The first words of a quiet track: measure the rate soon, then every
    // short period a few times, before the minute comes back.
    _calculateWPMFaster = kFastWPMPeriods;
    _armWPMTimer(boost::posix_time::milliseconds(0));
  }
  if (_sendWordsHandler) _sendWordsHandler(aSendWords);
}

void AsrTrack::newConnectionHandler() {
  VoroAPI::log->printToLog("TRACE: Sanitizing for (fully separate) new connection\n");
  _aMessageProcessor.sanitizeForNewConnection();
}

void AsrTrack::bufferWords(WordList& aBufferWords) {
  if (!aBufferWords.hasWords()) return;
  for (const auto& pWord : aBufferWords.getWords()) _aWordsBuffer.addWord(pWord);
  _rearm(*_sendBufferTimer, sendBufferTimeout, &AsrTrack::_onSendBufferTimer);
}

void AsrTrack::sendBufferedWords() {
  if (!_aWordsBuffer.hasWords()) return;
  WordList aBuffered = _aWordsBuffer;
  _aWordsBuffer.clearWords();
  _sendBufferTimer->cancel();
  sendWords(aBuffered);
}

void AsrTrack::clearBufferedWords() { _aWordsBuffer.clearWords(); }

void AsrTrack::releaseBufferedWordsSoon() {
  std::shared_ptr<Lifeline> life = _life;
  boost::asio::post(_ioc, [life] {
    if (AsrTrack* track = life->track) track->sendBufferedWords();
  });
}

void AsrTrack::sendNumberWords() {
  const boost::posix_time::ptime ptLastAdded = _wordsToNumbers.lastAddedNumberTime();
  if (ptLastAdded.is_special() || !_wordsToNumbers.hasLastNumbers()) return;
  const long waitedMillis = static_cast<long>((EngineNow() - ptLastAdded).total_milliseconds());
  if (waitedMillis > static_cast<long>(sendNumbersTimeout)) {
    WordList aNumbers = _wordsToNumbers.getLastNumbers();
    _sendNumbersTimer->cancel();
    // The same road as a result's words: the words the phrase tries and the
    // hold-back buffer keep came before the number, and go out before it.
    _sendOrBufferWords(aNumbers);
    return;
  }
  // Not waited long enough yet (the timer was armed after the number came,
  // or fired on the dot): wait out the rest.
  if (sendNumbersTimeout == 0) return;
  const long restMillis = static_cast<long>(sendNumbersTimeout) - waitedMillis + 1;
  _sendNumbersTimer->expiresFromNow(boost::posix_time::milliseconds(restMillis));
  _wait(*_sendNumbersTimer, &AsrTrack::_onSendNumbersTimer);
}

void AsrTrack::flushHeldWords() {
  WordList aHeld;
  if (_wordsToNumbers.hasLastNumbers()) {
    aHeld = _wordsToNumbers.getLastNumbers();
    // The number may end a phrase the tries hold the start of.
    processWordsForSubstitutions(aHeld, _substitutionTrees, _nextProcessedWordToUpper, _lastProcessedWord, "", true);
  }
  flushWordsForSubstitutions(aHeld, _substitutionTrees, _nextProcessedWordToUpper, _lastProcessedWord, "", true);
  _sendNumbersTimer->cancel();
  sendBufferedWords();
  if (aHeld.hasWords()) sendWords(aHeld);
}

void AsrTrack::_rearm(AsrTimer& timer, uint32_t timeoutMillis, TimerHandler handler) {
  if (timeoutMillis == 0) return;
  timer.expiresFromNow(boost::posix_time::milliseconds(timeoutMillis));
  _wait(timer, handler);
}

void AsrTrack::_wait(AsrTimer& timer, TimerHandler handler) {
  std::shared_ptr<Lifeline> life = _life;
  timer.asyncWait([life, handler](const boost::system::error_code& ec) {
    if (AsrTrack* track = life->track) (track->*handler)(ec);
  });
}

void AsrTrack::_onSendBufferTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    VoroAPI::log->printToLog("TRACE: send buffer timer error\n");
    VoroAPI::log->printToLog_str("TRACE: ERROR: " + ec.message() + "\n");
    return;
  }
  sendBufferedWords();
  _sendBufferTimer->cancel();
}

void AsrTrack::_onSendNumbersTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    VoroAPI::log->printToLog("TRACE: send numbers timer error\n");
    VoroAPI::log->printToLog_str("TRACE: ERROR: " + ec.message() + "\n");
    return;
  }
  sendNumberWords();
}

void AsrTrack::_armWPMTimer(time_duration period) {
  _calculateWPMTimer->expiresFromNow(period);
  _wait(*_calculateWPMTimer, &AsrTrack::_onCalculateWPMTimer);
}

void AsrTrack::_onCalculateWPMTimer(const boost::system::error_code& ec) {
  if (ec) {
    VoroAPI::log->printToLog_str("TRACE: calculate wpm timer error: " + ec.message() + "\n");
    return;
  }
  // The count is scaled to a minute over the period it was counted in; the
  // early reading after the first words counts over at least a short period.
  const boost::posix_time::ptime now = EngineNow();
  const time_duration tdPeriod =
      std::max<time_duration>(now - _ptWPMPeriodStart, boost::posix_time::seconds(kFastWPMPeriodSeconds));
  _aMessageProcessor.updateWPMForPeriod(static_cast<double>(_sentWordsCount), tdPeriod);
  _sentWordsCount = 0;
  _ptWPMPeriodStart = now;
  if (_calculateWPMFaster > 0) {
    --_calculateWPMFaster;
    _armWPMTimer(boost::posix_time::seconds(kFastWPMPeriodSeconds));
  } else {
    _armWPMTimer(boost::posix_time::seconds(kWPMPeriodSeconds));
  }
}

void AsrTrack::endStream() {
  if (_pAsrProvider == nullptr) return;
  _detachAudio();
  _pAsrProvider->endStream();
}

bool AsrTrack::streamEnded() const { return _pAsrProvider == nullptr || _pAsrProvider->streamEnded(); }

void AsrTrack::shutdown() {
  if (_pAsrProvider == nullptr) return;
  AsrProvider* pProvider = _pAsrProvider;
  _detachAudio();
  pProvider->close();
  pProvider->destruct();
  keepAsrProviderUntilExit(pProvider);
  _pAsrProvider = nullptr;
}

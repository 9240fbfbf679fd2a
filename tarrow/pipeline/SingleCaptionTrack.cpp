/*
 * Takes recognised words from one recogniser track per enabled audio channel and turns them into
 * caption commands for the connection. A track's callback enters at _sendWords, which puts pending
 * speaker labels on the words and queues them; the read-speed limiter then releases a number of
 * words per second to _send608Now, which acts on the standby and resume marks and has the
 * formatter draw the rest. The result reaches _sendCaptions, which archives it and then sends,
 * holds or discards it by the state of the connection. The queue and its word budget are shared
 * under _vWordsToSendMutex. At shutdown the queue must be flushed while the formatter and the
 * tracks still exist.
 */
#include "SingleCaptionTrack.h"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "BoostUtils.h"
#include "DiagnosticLine.h"
#include "LogLimiter.h"
#include "LogPrint.h"
#include "unicode_to_608.h"

namespace pt = boost::posix_time;

namespace {

// The speaker map's sampling step: four rows for each second of audio time.
constexpr long kAudioMapStepMillis = 250;
// A channel counts as active in the speaker map only above this level; the tracks themselves are
// given kMinActiveLevel instead.
constexpr double kAudioMapActiveLevel = 1000.0;

// Odd parity in bit 7 of every byte value.
constexpr std::array<uint8_t, 256> MakeOddParityTable() {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    // Bit 7 of the input is ignored, so a byte that already carries its parity bit maps to itself.
    const unsigned low = v & 0x7F;
    unsigned ones = 0;
    for (unsigned b = low; b != 0; b >>= 1) {
      ones += b & 1;
    }
    // 0x41 has two ones and becomes 0xC1; 0x43 has three and stays 0x43.
    table[v] = static_cast<uint8_t>(ones % 2 == 0 ? (low | 0x80) : low);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kOddParity = MakeOddParityTable();

constexpr size_t kPairBytes = 2;
constexpr size_t kEscapeBytes = 4;

// The first byte of a control pair or of an extended character escape.
bool StartsPair(uint8_t b) { return (b >= 0x10 && b <= 0x1F) || b == kUnicodeEscapeByte; }

// The word's text without its punctuation string.
std::string TextWithoutPunctuation(const WordInfo& word) {
  // The punctuation is taken to be the tail of the text: "go." with "." gives "go". The smaller of
  // the two lengths is subtracted, since a punctuation string longer than the text would wrap the
  // unsigned length round.
  const std::string text = word.getWord();
  const std::string punct = word.getPunctuation();
  return text.substr(0, text.size() - std::min(text.size(), punct.size()));
}

std::string TimeText(const pt::ptime& t) { return pt::to_simple_string(t); }

// Lines each limiter run or each queued word can bring.
DiagnosticLine& WaitingWordsLine() {
  // A function-local static, so all caption tracks in the process share the one line.
  static DiagnosticLine line;
  return line;
}

DiagnosticLine& LabelWalkLine() {
  static DiagnosticLine line;
  return line;
}

// Each list a pending speaker mark meets.
DiagnosticLine& LabelMarkLine() {
  static DiagnosticLine line;
  return line;
}

VoroAPI::LogLimiter& QueueBoundLog() {
  static VoroAPI::LogLimiter limit({"WARNING: ", " more read speed queue drops held back from the log\n"});
  return limit;
}

}  // namespace

// --- Construction and settings ----------------------------------------------

SingleCaptionTrack::SingleCaptionTrack(CaptionTrackConnection* conn, SingleCaptionTrackInitParams* params,
                                       CaptionClock& formatterClock, CaptionArchive archive)
    : _pVoroConn(conn), _formatterClock(formatterClock), _archiveTarget(archive) {
  // The defaults come before the connection test, so that a track built without a connection still
  // has defined settings when its destructor runs shutdown.
  _defaultAllSettings();
  if (_pVoroConn == nullptr) {
    VoroAPI::log->printToLog("ERROR: Voro Connection pointer null!\n");
    return;
  }
  // The timer runs on the connection's I/O service, so the limiter's later runs are called from
  // there.
  _pAsyncReadSpeedSendTimer = AsrClock::current().makeTimer(_pVoroConn->captionerConnection().GetBoostIOService());
  setInitParams(params);
}

SingleCaptionTrack::~SingleCaptionTrack() {
  VoroAPI::log->printToLog("Shutting down single caption track\n");
  // shutdown still uses the track's members, so it comes first. Releasing _life then makes a timer
  // callback that arrives late find its weak pointer expired and do nothing.
  shutdown();
  _life.reset();
}

SingleCaptionTrack::ptime SingleCaptionTrack::_now() { return AsrClock::current().now(); }

void SingleCaptionTrack::_defaultAllSettings() {
  {
    std::lock_guard<std::mutex> lock(_vWordsToSendMutex);
    _readSpeedPreciseWordsPerSecond = kDefaultWordsPerSecond;
    _nCurrentSecWordsLeftToSend = 0;
    _nCurrentSecPreciseWordsLeftToSend = 0.0;
    _readSpeedAdjustedWaiter = 0;
  }
  deleteChannels();
  // Channel 0 stays enabled whatever the settings say later, so a track with no channel count
  // still listens to one channel.
  setupChannel(0, "", 0);
  _asrErrorHandler = &AsrProvider::default_error_function;
  _pLastSentWord.reset();
  _ptConstructed = _now();
  // Until a timed word has been sent, _shouldBuffer looks back no further than the construction of
  // the track.
  _ptLastSentWordTime = _ptConstructed;
  _num_channels_audio = 1;
  _isMultiSpeaker = false;
  _bColorModeNoNewLine = false;
  _dLabelMarkOffset = 0.0;
  _inStandby = false;
  _ptStandbyTrigger = ptime();
  _ptResumeTrigger = ptime();
  _ccService = 1;
  _eraseScreen = false;
  _testMode = false;
}

// Null settings leave the defaults and build no formatter; the output methods test for the
// formatter and then return without sending.
void SingleCaptionTrack::setInitParams(SingleCaptionTrackInitParams* params) {
  if (params == nullptr) {
    return;
  }
  _bColorModeNoNewLine = params->bColorModeNoNewLine;
  _pProviderSettings = params->pProviderSettings;
  _pCaptionFormatterIP = params->pCaptionFormatterIP;

  // The settings record outlives this track, so the callback to this track
  // goes into a copy of it that only the formatter's constructor reads.
  CaptionFormatterInitParams formatterParams =
      _pCaptionFormatterIP != nullptr ? *_pCaptionFormatterIP : CaptionFormatterInitParams();
  // The callback holds a bare pointer to this track, which is sound because the track owns the
  // formatter and releases it in shutdown.
  formatterParams.sendCaptions = [this](std::string s608Data) { _sendCaptions(std::move(s608Data)); };
  _pCaptionFormatter = std::make_unique<CaptionFormatter>(_pVoroConn->captionerConnection().GetBoostIOService(),
                                                          &formatterParams, _formatterClock);

  _num_channels_audio = std::min<unsigned>(params->num_channels_audio, kMaxChannels);
  _isMultiSpeaker = _num_channels_audio > 1;
  for (size_t i = 0; i < _num_channels_audio; ++i) {
    // A name label wins over a colour, and a colour is used only in colour mode. With two labels
    // and three channels, channel 2 gets its colour in that mode and otherwise neither.
    if (i < params->vsLabels.size()) {
      setupChannel(i, params->vsLabels[i], 0);
    } else if (_bColorModeNoNewLine && i < params->vnColors.size()) {
      setupChannel(i, "", params->vnColors[i]);
    } else {
      setupChannel(i, "", 0);
    }
  }

  _substSensTreeRoot = params->substSensTreeRoot;
  _substInsensTreeRoot = params->substInsensTreeRoot;
  _ccService = params->ccService;
  _onReadSpeedRelease = params->onReadSpeedRelease;
  _eraseScreen = params->eraseScreen;
  _testMode = _pProviderSettings != nullptr && _pProviderSettings->testMode;
  _baseModel = params->baseModel;
  _heldCaptions = CaptionHoldBuffer(pt::seconds(static_cast<long>(params->holdBufferMaxAgeSecs)),
                                    params->holdBufferMaxBytes);

  if (params->useNewfor) {
    // Newfor takes its rows from the formatter's placement, so the formatter must be built first.
    const CaptionPlacement placement = _pCaptionFormatter->getCaptionPlacement();
    _newfor = std::make_unique<Newfor>(params->teletextPage, _baseModel, placement.baseRow, placement.numRows,
                                       _pVoroConn);
  } else {
    _newfor.reset();
  }
}

// --- Recogniser tracks -------------------------------------------------------

bool SingleCaptionTrack::initAsr() {
  if (_pVoroConn == nullptr) {
    return false;
  }
  // Old tracks go first, because setupAsrTracks skips a channel that already has one and would
  // otherwise keep it with its old settings.
  for (size_t i = 0; i < kMaxChannels; ++i) {
    _deleteAsrTrack(i);
  }
  setupAsrTracks();
  for (size_t i = 0; i < kMaxChannels; ++i) {
    if (_bChannelEnabled[i]) {
      if (!_pAsrTracks[i] || !_pAsrTracks[i]->startAsr()) {
        // The first track that cannot start ends the loop; tracks started before it are left
        // running for the caller to deal with.
        return false;
      }
    } else {
      shutdownTrack(i);
    }
  }
  return true;
}

void SingleCaptionTrack::setupAsrTracks() {
  size_t built = 0;
  VoroAPI::VoroCaptionerConnection& library = _pVoroConn->captionerConnection();
  for (size_t i = 0; i < kMaxChannels; ++i) {
    // A channel that already has a track is passed over, so a repeated call builds only what is
    // not there yet.
    if (!_bChannelEnabled[i] || _pAsrTracks[i]) {
      continue;
    }
    auto track = std::make_unique<AsrTrack>(&library, _pProviderSettings, _asrErrorHandler, i);
    track->setSpeakerParams(_sChannelNameTag[i], _nChannelColorCode[i], kMinActiveLevel);
    track->setUseVolume(_isMultiSpeaker);
    // The callbacks capture the channel index by value; it is how words keep their channel on the
    // way through the queue to the speaker that draws them.
    track->set_send_words_function([this, i](WordList& words) { _sendWords(words, i); });
    track->set_subst_tree_root_variables(_substSensTreeRoot, _substInsensTreeRoot);
    track->set_should_buffer_function([this, i](WordInfo& word) { return _shouldBuffer(word, i); });
    track->set_should_squanch_function([this, i](WordList& words) { return _shouldSquanch(words, i); });
    // The speaker is built on a reference to the track, so it must be destroyed before the track,
    // as _deleteAsrTrack does.
    _speakers[i] = std::make_unique<AsrTrackSpeaker>(*track);
    _pAsrTracks[i] = std::move(track);
    ++built;
  }
  if (built >= 2) {
    VoroAPI::log->printToLog("TRACE: initializing multi channel audio listen mode\n");
    library.EnableMultiChannelListen(true);
  }
}

void SingleCaptionTrack::_deleteAsrTrack(size_t idx) {
  if (!_pAsrTracks[idx]) {
    return;
  }
  // The formatter keeps the last speaker it drew; it must not outlive it.
  if (_pCaptionFormatter && _pCaptionFormatter->getLastAsrTrack() == _speakers[idx].get()) {
    _pCaptionFormatter->setLastAsrTrack(nullptr);
  }
  // The track is stopped before its speaker goes, and the speaker goes before the track it refers
  // to.
  _pAsrTracks[idx]->shutdown();
  _speakers[idx].reset();
  _pAsrTracks[idx].reset();
}

void SingleCaptionTrack::shutdownTrack(size_t audioChannelIdx) {
  std::cout << "shutting down " << audioChannelIdx << std::endl;
  if (audioChannelIdx < kMaxChannels) {
    _deleteAsrTrack(audioChannelIdx);
  }
}

// One active provider is enough. Without one, a connection that is up or still being made also
// counts as active.
bool SingleCaptionTrack::isActive() {
  for (size_t i = 0; i < kMaxChannels; ++i) {
    if (_bChannelEnabled[i] && _pAsrTracks[i] && _pAsrTracks[i]->getAsrProvider() != nullptr &&
        _pAsrTracks[i]->getAsrProvider()->isActive()) {
      return true;
    }
  }
  return _pVoroConn != nullptr && _pVoroConn->isConnectionActiveOrPending();
}

// Channel 0 stands for the whole track in three places: recovered captions, custom phrases and the
// audio clock for operator marks. Null when that channel has no track or the track has no
// provider.
AsrProvider* SingleCaptionTrack::_channelZeroProvider() const {
  return _pAsrTracks[0] ? _pAsrTracks[0]->getAsrProvider() : nullptr;
}

void SingleCaptionTrack::sendRecoveredCaptions(std::string s608Data) {
  if (AsrProvider* provider = _channelZeroProvider()) {
    provider->sendRecoveredCaptions(std::move(s608Data));
  }
}

// True means only that a provider was there to be given the phrases; the result of addCorpus is
// not passed on.
bool SingleCaptionTrack::updateCustomCorpusPhrases(std::string sLineSeparatedPhrases) {
  AsrProvider* provider = _channelZeroProvider();
  if (provider == nullptr) {
    return false;
  }
  (void)provider->addCorpus(std::move(sLineSeparatedPhrases));
  return true;
}

bool SingleCaptionTrack::placeCaptionsAround(std::vector<BoundingBox>& avoidAreas) {
  return _pCaptionFormatter && _pCaptionFormatter->placeCaptionsAround(avoidAreas);
}

void SingleCaptionTrack::endStreams() {
  for (const std::unique_ptr<AsrTrack>& track : _pAsrTracks) {
    if (track) track->endStream();
  }
}

// A track with no recognisers counts as ended, so a caller that waits for this does not wait for
// nothing.
bool SingleCaptionTrack::streamsEnded() const {
  for (const std::unique_ptr<AsrTrack>& track : _pAsrTracks) {
    if (track && !track->streamEnded()) return false;
  }
  return true;
}

// The order matters: held words need the formatter and the speakers, the erase must follow the
// last words, and _deleteAsrTrack still reads the formatter. A second call, such as the
// destructor's after an explicit one, finds no formatter and skips the output.
void SingleCaptionTrack::shutdown() {
  if (_pCaptionFormatter) {
    _flushHeldWords();
    _sendScreenErase();
  }
  for (size_t i = 0; i < kMaxChannels; ++i) {
    _deleteAsrTrack(i);
  }
  _pAsyncReadSpeedSendTimer.reset();
  _pendingTimeBasedSpeakerLabels.clear();
  _pCaptionFormatter.reset();
}

// Nothing spoken is lost at the end: what the tracks hold goes to the queue,
// and the whole queue goes out, the reading speed no longer mattering.
void SingleCaptionTrack::_flushHeldWords() {
  // The tracks go first, since their words join the end of the queue that is emptied below.
  for (const std::unique_ptr<AsrTrack>& track : _pAsrTracks) {
    if (track) track->flushHeldWords();
  }
  if (_pAsyncReadSpeedSendTimer) {
    // Flushing the tracks may have run the limiter, which arms the timer when words are left, so
    // the cancel comes after it.
    _pAsyncReadSpeedSendTimer->cancel();
  }
  // One list is taken at a time, and the lock is released before output so that it is not held
  // while captions are drawn and sent.
  for (;;) {
    QueuedWords next;
    {
      std::lock_guard<std::mutex> lock(_vWordsToSendMutex);
      if (_vWordsToSend.empty()) {
        break;
      }
      next = std::move(_vWordsToSend.front());
      _vWordsToSend.pop_front();
    }
    _send608Now(next.words, next.audioChannelIdx);
  }
}

// --- Channel table -----------------------------------------------------------

void SingleCaptionTrack::setupChannel(size_t idx, std::string sNameTag, unsigned nColor) {
  // An index past the table is ignored, here and in deleteChannel, so callers may pass a channel
  // number unchecked.
  if (idx >= kMaxChannels) {
    return;
  }
  _bChannelEnabled[idx] = true;
  _sChannelNameTag[idx] = std::move(sNameTag);
  _nChannelColorCode[idx] = nColor;
}

void SingleCaptionTrack::deleteChannel(size_t idx) {
  if (idx >= kMaxChannels) {
    return;
  }
  _bChannelEnabled[idx] = false;
  _sChannelNameTag[idx].clear();
  _nChannelColorCode[idx] = 0;
}

void SingleCaptionTrack::deleteChannels() {
  for (size_t i = 0; i < kMaxChannels; ++i) {
    deleteChannel(i);
  }
}

bool SingleCaptionTrack::getChannelEnabled(size_t idx) const { return idx < kMaxChannels && _bChannelEnabled[idx]; }

std::string SingleCaptionTrack::getChannelNameTag(size_t idx) const {
  // A disabled channel reads as having no name, just like an index past the table.
  return getChannelEnabled(idx) ? _sChannelNameTag[idx] : std::string();
}

unsigned SingleCaptionTrack::getChannelColor(size_t idx) const {
  return getChannelEnabled(idx) ? _nChannelColorCode[idx] : 0;
}

bool SingleCaptionTrack::channelIsActive(ptime ptTime, size_t audioChannelIdx) {
  AsrTrack* track = getAsrTrack(audioChannelIdx);
  return track != nullptr && track->getTrackLevel().isActiveAt(ptTime);
}

std::string SingleCaptionTrack::getEngine() const {
  return _pProviderSettings != nullptr ? _pProviderSettings->sEngine : std::string();
}

// Steps from the track's construction to now and writes one CSV row per step, with a column for
// each enabled channel. The terminal gets a line only when the number of active channels or the
// loudest one changes. The rows are built in memory first: an hour is about 14,400 of them.
void SingleCaptionTrack::printAudioMap(const std::string& sCsvPath) {
  std::printf("\n\n\nPrinting Speaker Map for this Audio Stream\n");
  std::string csv;
  const ptime end = _now();
  // No step can count -1 active channels, so the first step is printed.
  int lastActive = -1;
  long lastLoudest = -1;
  for (ptime t = _ptConstructed; t <= end; t += pt::milliseconds(kAudioMapStepMillis)) {
    int active = 0;
    long loudest = -1;
    double loudestLevel = 0.0;
    csv += TimeText(t) + ",";
    for (size_t i = 0; i < kMaxChannels; ++i) {
      if (!_bChannelEnabled[i]) {
        continue;
      }
      const double level = _pAsrTracks[i] ? _pAsrTracks[i]->getTrackLevel().getLevelAt(t) : 0.0;
      char cell[64];
      std::snprintf(cell, sizeof cell, "%f,", level);
      csv += cell;
      if (level > kAudioMapActiveLevel) {
        ++active;
        // Only a strictly higher level takes over, so the lowest index wins a tie.
        if (loudest < 0 || level > loudestLevel) {
          loudest = static_cast<long>(i);
          loudestLevel = level;
        }
      }
    }
    csv += "\r\n";
    if (active != lastActive || loudest != lastLoudest) {
      std::printf("Time %s, %d mics active", TimeText(t).c_str(), active);
      if (loudest >= 0) {
        std::printf(", loudest is index %u\n", static_cast<unsigned>(loudest));
      } else {
        std::printf("\n");
      }
      lastActive = active;
      lastLoudest = loudest;
    }
  }
  // Binary mode keeps the "\r\n" row ends as they were built on platforms that translate line
  // ends.
  std::ofstream out(sCsvPath, std::ios::out | std::ios::trunc | std::ios::binary);
  out << csv;
  std::printf("*** END SPEAKER MAP ***\n");
}

// --- Speaker marks and triggers ---------------------------------------------

SingleCaptionTrack::ptime SingleCaptionTrack::_audioClockMark(double dDelaySecs) const {
  AsrProvider* provider = _channelZeroProvider();
  ptime clock = provider != nullptr ? provider->getAudioClock() : ptime();
  // No audio has reached channel 0 yet: words will be stamped from about
  // now, so a mark there still falls where the operator meant it.
  if (clock.is_special()) {
    clock = _now();
  }
  // At clock 10:00:05, with a delay of 2 s and an offset of 0.5 s, the mark falls at 10:00:06.5. A
  // larger offset moves marks to earlier words.
  return clock + BoostUtils::seconds_to_millis(dDelaySecs) - BoostUtils::seconds_to_millis(_dLabelMarkOffset);
}

void SingleCaptionTrack::markSpeakerChangeOnTimeline(std::string sLabel) {
  const ptime mark = _audioClockMark(0.0);
  // Marks are keyed by time, so a second mark at the same audio time replaces the first one's
  // label.
  _pendingTimeBasedSpeakerLabels[mark] = std::move(sLabel);
  std::cout << "Adding speaker label marker at audio track time " << TimeText(mark) << ". Used adjustment value "
            << _dLabelMarkOffset << std::endl;
}

void SingleCaptionTrack::setSpeakerChangeTriggerOffset(double dOffset) {
  // Written as a negated range test so that NaN, which fails both comparisons, is caught with the
  // values out of range. All of them become the maximum.
  if (!(dOffset >= 0.0 && dOffset <= kMaxLabelMarkOffset)) {
    std::cout << "Label mark offset not supported: " << dOffset << std::endl;
    dOffset = kMaxLabelMarkOffset;
  }
  _dLabelMarkOffset = dOffset;
  std::cout << "Set triger label mark offset to: " << _dLabelMarkOffset << std::endl;
}

void SingleCaptionTrack::setStandbyTimeMarker(double dDelay) {
  // As with the offset, the negated test also catches NaN; here a value out of range means no
  // delay.
  if (!(dDelay >= 0.0 && dDelay <= kMaxTriggerDelaySecs)) {
    dDelay = 0.0;
  }
  _ptStandbyTrigger = _audioClockMark(dDelay);
}

void SingleCaptionTrack::setResumeTimeMarker(double dDelay) {
  if (!(dDelay >= 0.0 && dDelay <= kMaxTriggerDelaySecs)) {
    dDelay = 0.0;
  }
  _ptResumeTrigger = _audioClockMark(dDelay);
}

// Tries to leave standby without waiting for words. Success clears both triggers, so that an older
// mark cannot act afterwards.
void SingleCaptionTrack::resumeImmediate() {
  if (!_inStandby) {
    VoroAPI::log->printToLog("708/709 TRACE: resumeImmediate called, but application is not in standby!\n");
    return;
  }
  if (_pVoroConn != nullptr && _pVoroConn->endStandbyAndResume()) {
    _inStandby = false;
    _ptStandbyTrigger = ptime();
    _ptResumeTrigger = ptime();
    _ptLastSentCaptions = _now();
    VoroAPI::log->printToLog("708/709 TRACE: resume immediate completed successfully!\n");
    return;
  }
  VoroAPI::log->printToLog("708/709 TRACE: unable to immediately resume, starting auto-retry!\n");
  // A resume mark at the present audio time makes _send608Now try again with each list that ends
  // after it, until the connection resumes.
  _ptResumeTrigger = _audioClockMark(0.0);
}

// Delivers the outcome of an entry that enterStandby left waiting; without such an entry the call
// changes nothing. After a failure _ptStandbyTrigger stays set, so the next list can start another
// attempt.
void SingleCaptionTrack::finishStandbyEntry(bool bEntered) {
  if (!_bEnteringStandby) {
    return;
  }
  _bEnteringStandby = false;
  if (bEntered) {
    _inStandby = true;
    _ptStandbyTrigger = ptime();
  }
}

// Works in two passes: the marks are first matched to word start times in `assigned`, then the
// labels are written onto the words that have those starts.
void SingleCaptionTrack::_addTimeBasedSpeakerLabels(WordList& aWords) {
  if (_pendingTimeBasedSpeakerLabels.empty()) {
    return;
  }
  const ptime listStart = aWords.getStart();
  const ptime listEnd = aWords.getEnd(true);
  if (listStart.is_special() || listEnd.is_special()) {
    return;  // no timed word: the marks wait for one
  }
  WordList::Words& words = aWords.getWords();

  // Marks to their word's start.
  std::map<ptime, std::string> assigned;
  auto mark = _pendingTimeBasedSpeakerLabels.begin();
  // Marks older than the list's first word go to that word if they are within the tolerance. When
  // several are, the last one's label is kept, since they share one key.
  for (; mark != _pendingTimeBasedSpeakerLabels.end() && mark->first < listStart; ++mark) {
    if (mark->first > listStart - pt::seconds(kEarlyToleranceSecs)) {
      assigned[listStart] = mark->second;
      LabelMarkLine().print("test - used early timed speaker label marked %s on word beginning at %s\n",
                            TimeText(mark->first).c_str(), TimeText(listStart).c_str());
    } else {
      LabelMarkLine().print(
          "test - rejected early timed speaker label marked %s as the earliest word we could have matched it to "
          "began at %s\n",
          TimeText(mark->first).c_str(), TimeText(listStart).c_str());
    }
  }
  for (auto word = words.begin(); mark != _pendingTimeBasedSpeakerLabels.end() && word != words.end(); ++word) {
    if (!*word || !(*word)->isTimed()) {
      continue;
    }
    // A mark goes to the first timed word that ends at or after it. With words at 1.0-1.4 and
    // 1.5-1.9, a mark at 1.2 labels the first and one at 1.45 the second. A word takes one mark at
    // most in this loop, so a second mark inside it moves on to the next word.
    if ((*word)->getEndSpeechmaticsAndMicrosoftFakes() >= mark->first) {
      assigned[(*word)->getStart()] = mark->second;
      LabelMarkLine().print("test - added timed speaker label marked %s to word '%s' with time extents %s to %s\n",
                            TimeText(mark->first).c_str(), (*word)->getWord().c_str(),
                            TimeText((*word)->getStart()).c_str(), TimeText((*word)->getEnd()).c_str());
      ++mark;
    }
  }

  // Labels onto their words, walking forward only.
  auto word = words.begin();
  // `assigned` is sorted by start time, so the search for each label can go on from where the last
  // one stopped.
  for (const auto& [start, label] : assigned) {
    while (word != words.end() && !(*word && (*word)->getStart() == start)) {
      if (*word) {
        LabelWalkLine().print("Delaying word beyond '%s', timestamp %s\n", (*word)->getWord().c_str(),
                              TimeText((*word)->getStart()).c_str());
      }
      ++word;
    }
    // Once one start is not found the walk has used up the list, so the remaining labels cannot be
    // placed either.
    if (word == words.end()) {
      LabelMarkLine().print("Error finding word to label beginning with time %s\n", TimeText(start).c_str());
      break;
    }
    WordInfo& found = **word;
    found.toUppercase();
    const std::string text = TextWithoutPunctuation(found);
    // With the label "HOST", the word "hello." becomes "HOST: HELLO"; an empty label puts the
    // speaker change symbol in front instead.
    found.setWord(label.empty() ? WordInfo::speakerChangeSymbol + " " + text : label + ": " + text, false);
    ++word;
  }

  // Marks earlier than the list's end are removed whether they were placed or rejected; later ones
  // wait for the words to come.
  _pendingTimeBasedSpeakerLabels.erase(_pendingTimeBasedSpeakerLabels.begin(),
                                       _pendingTimeBasedSpeakerLabels.lower_bound(listEnd));
}

// --- Callbacks of the recogniser tracks --------------------------------------

void SingleCaptionTrack::_sendWords(WordList& aSendWords, size_t audioChannelIdx) {
  // Labels go on before queueing, while the list is whole; the limiter may later split it.
  _addTimeBasedSpeakerLabels(aSendWords);
  const std::shared_ptr<WordInfo> pLast = aSendWords.lastWord();
  if (!pLast) {
    VoroAPI::log->printToLog("TEST: pushing wordslist with size %u and empty word at end?\n", aSendWords.size());
    return;
  }
  _pLastSentWord = pLast;
  // An untimed last word leaves the earlier time in place, so _shouldBuffer keeps a usable lower
  // limit.
  if (!pLast->getEnd().is_special()) {
    _ptLastSentWordTime = pLast->getEnd();
  }
  {
    std::lock_guard<std::mutex> lock(_vWordsToSendMutex);
    _vWordsToSend.push_back({aSendWords, audioChannelIdx});
    _dropOldestBeyondBound();
  }
  // Called after the lock is released, since the limiter takes the same mutex, which is not
  // recursive.
  _sendWordsWithReadSpeedLimiter();
}

bool SingleCaptionTrack::_shouldBuffer(WordInfo& aWord, size_t audioChannelIdx) {
  // Asks whether another channel had sound shortly before this word, in which case that channel's
  // words may still be on their way and should come first. A word without a start time gives no
  // window to test and is not held.
  const ptime to = aWord.getStart();
  if (to.is_special()) {
    return false;
  }
  ptime from = to - pt::milliseconds(kMaxWaitMillis);
  // The window shrinks to what follows the last word sent: if that ended one second before this
  // word starts, only that second is tested, provided kMaxWaitMillis is not shorter still.
  if (!_ptLastSentWordTime.is_special() && _ptLastSentWordTime > from) {
    from = _ptLastSentWordTime;
  }
  for (size_t i = 0; i < kMaxChannels; ++i) {
    if (i != audioChannelIdx && _pAsrTracks[i] && _pAsrTracks[i]->getTrackLevel().isActiveBetween(from, to)) {
      return true;
    }
  }
  return false;
}

bool SingleCaptionTrack::_shouldSquanch(WordList& /*aWordBuffer*/, size_t /*audioChannelIdx*/) { return false; }

// --- Read-speed limiter ------------------------------------------------------

double SingleCaptionTrack::getReadSpeed() const {
  std::lock_guard<std::mutex> lock(_vWordsToSendMutex);
  return _readSpeedPreciseWordsPerSecond;
}

void SingleCaptionTrack::_startNewSecondIfDue() {
  // Renews the word budget when the clock shows another whole second; the caller holds the queue's
  // mutex. Several seconds gone by since the last call still bring one second's budget, so a pause
  // does not lead to a burst.
  const ptime now = _now();
  const ptime second(now.date(), pt::seconds(now.time_of_day().total_seconds()));
  if (second == _ptCurrentSecondRealTime) {
    return;
  }
  _nCurrentSecPreciseWordsLeftToSend += _readSpeedPreciseWordsPerSecond;
  const double whole = std::floor(_nCurrentSecPreciseWordsLeftToSend);
  // Whole words not used in the last second are overwritten, but the fraction carries over: 2.5
  // words per second gives 2 words with 0.5 kept, then 3 with nothing kept.
  _nCurrentSecWordsLeftToSend = static_cast<size_t>(whole);
  _nCurrentSecPreciseWordsLeftToSend -= whole;
  _ptCurrentSecondRealTime = second;
  // Counts the new seconds seen here, which sets how soon the limiter may raise the speed again.
  if (_readSpeedAdjustedWaiter > 0) {
    --_readSpeedAdjustedWaiter;
  }
}

// The next words the budget lets out, as one list of one channel; what the
// budget does not cover goes back to the front of the queue at once, so that
// nothing queued meanwhile can overtake it.
bool SingleCaptionTrack::_takeWordsWithinBudget(QueuedWords& out) {
  // The caller holds the mutex. False means that nothing may go out now, either for lack of budget
  // or for lack of words.
  if (_nCurrentSecWordsLeftToSend == 0 || _vWordsToSend.empty()) {
    return false;
  }
  out = std::move(_vWordsToSend.front());
  _vWordsToSend.pop_front();
  const size_t n = out.words.size();
  if (n <= _nCurrentSecWordsLeftToSend) {
    _nCurrentSecWordsLeftToSend -= n;
    return true;
  }
  WordList::Words& all = out.words.getWords();
  // With a budget of 3 and a list of 5, the first 3 words go out and the other 2 return to the
  // front under the same channel.
  const auto split = all.begin() + static_cast<std::ptrdiff_t>(_nCurrentSecWordsLeftToSend);
  WordList rest;
  // The rest is copied out before the erase, which would invalidate the iterators it is copied
  // from.
  rest.setWords(WordList::Words(split, all.end()));
  all.erase(split, all.end());
  _vWordsToSend.push_front({std::move(rest), out.audioChannelIdx});
  _nCurrentSecWordsLeftToSend = 0;
  return true;
}

size_t SingleCaptionTrack::getDroppedWaitingWords() const {
  std::lock_guard<std::mutex> lock(_vWordsToSendMutex);
  return _nDroppedWaitingWords;
}

void SingleCaptionTrack::_dropOldestBeyondBound() {
  // Expects the mutex to be held. Words are dropped from the front, so what stays is the most
  // recent speech.
  const size_t waiting = _waitingWords();
  if (waiting <= kMaxWaitingWords) {
    return;
  }
  size_t excess = waiting - kMaxWaitingWords;
  const size_t dropped = excess;
  while (excess > 0 && !_vWordsToSend.empty()) {
    WordList::Words& front = _vWordsToSend.front().words.getWords();
    // With an excess of 7 and lists of 5 and 4 words, the first list goes whole and the second
    // loses its first 2 words.
    if (front.size() <= excess) {
      excess -= front.size();
      _vWordsToSend.pop_front();
    } else {
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(excess));
      excess = 0;
    }
  }
  _nDroppedWaitingWords += dropped;
  QueueBoundLog().printToLog("WARNING: read speed queue over %zu words; dropped the %zu oldest (%zu in all)\n",
                             kMaxWaitingWords, dropped, _nDroppedWaitingWords);
}

// A backlog raised the speed; once it is gone, captions go back to the
// speed viewers can read.
void SingleCaptionTrack::_restoreReadSpeedWhenDrained() {
  // An exact comparison is enough, because the default is always assigned from this same constant
  // and never worked out.
  if (_readSpeedPreciseWordsPerSecond == kDefaultWordsPerSecond) {
    return;
  }
  _readSpeedPreciseWordsPerSecond = kDefaultWordsPerSecond;
  _readSpeedAdjustedWaiter = 0;
  VoroAPI::log->printToLog("INFO: read speed queue drained; read speed back to %f words per second\n",
                           _readSpeedPreciseWordsPerSecond);
}

// Counts words, not lists, and needs the mutex held by the caller.
size_t SingleCaptionTrack::_waitingWords() const {
  size_t n = 0;
  for (const QueuedWords& q : _vWordsToSend) {
    n += q.words.size();
  }
  return n;
}

// Sends what this second's budget allows, then deals with the remainder: it logs the backlog, may
// raise the speed, and arms a one-second timer to run again. It is entered from _sendWords and
// from that timer.
void SingleCaptionTrack::_sendWordsWithReadSpeedLimiter() {
  // Output can lead back here through a callback; the outer run's loop then picks up whatever was
  // queued in between.
  if (_bLimiterRunning) {
    return;
  }
  _bLimiterRunning = true;
  // Clears the flag on each way out, an exception included; left set, it would stop all later
  // runs.
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{_bLimiterRunning};
  // This run does the pending timer's work, and a new wait is armed at the end if words remain.
  if (_pAsyncReadSpeedSendTimer) {
    _pAsyncReadSpeedSendTimer->cancel();
  }
  size_t waiting = 0;
  for (bool bRunAgain = true; bRunAgain;) {
    bRunAgain = false;
    for (;;) {
      QueuedWords next;
      {
        std::lock_guard<std::mutex> lock(_vWordsToSendMutex);
        // Output may take long enough for a new second to begin, and a run
        // asked for during output returns at once; this loop takes its part.
        _startNewSecondIfDue();
        if (!_takeWordsWithinBudget(next)) {
          break;
        }
      }
      // Called without the lock, as is the output after it, so the receiver may call methods that
      // take the mutex.
      if (_onReadSpeedRelease) {
        _onReadSpeedRelease(next.words, next.audioChannelIdx);
      }
      _send608Now(next.words, next.audioChannelIdx);
    }
    std::lock_guard<std::mutex> lock(_vWordsToSendMutex);
    waiting = _waitingWords();
    if (waiting == 0) {
      _restoreReadSpeedWhenDrained();
      break;
    }
    WaitingWordsLine().print("Total words waiting at end of limit loop is %lu. Read speed %f words per second.\n",
                             static_cast<unsigned long>(waiting), _readSpeedPreciseWordsPerSecond);
    if (waiting >= kBacklogWords) {
      VoroAPI::log->printToLog("WARNING: total words waiting in read speed queue has reached %zu.\n", waiting);
      // The speed rises at most once per waiting period, and the rises multiply: two in a row give
      // the default times kSpeedRise squared.
      if (_readSpeedAdjustedWaiter == 0) {
        _readSpeedPreciseWordsPerSecond *= kSpeedRise;
        _readSpeedAdjustedWaiter = kSpeedRiseWaitSeconds;
        VoroAPI::log->printToLog("INFO: increased read speed!\n");
      }
    }
    if (_testMode) {
      WaitingWordsLine().print("TEST MODE - IGNORE WPM LIMIT\n");
      // The budget now covers the whole queue, so the next pass empties it. Should a new second
      // replace this budget first, the loop simply comes round again.
      _nCurrentSecWordsLeftToSend = waiting;
      bRunAgain = true;
    }
  }
  if (waiting > 0 && _pAsyncReadSpeedSendTimer) {
    // One second is enough for the clock to show a new second and so for the budget to be renewed.
    _pAsyncReadSpeedSendTimer->expiresFromNow(pt::seconds(1));
    // A wait that completed before the track went may still be on its way.
    std::weak_ptr<SingleCaptionTrack*> life = _life;
    _pAsyncReadSpeedSendTimer->asyncWait([life](const boost::system::error_code& ec) {
      if (const std::shared_ptr<SingleCaptionTrack*> track = life.lock()) (*track)->_asyncReadSpeedSendTimerNudge(ec);
    });
  }
}

void SingleCaptionTrack::_asyncReadSpeedSendTimerNudge(const boost::system::error_code& ec) {
  // A cancelled wait means that another limiter run or the shutdown has taken over, so there is
  // nothing to do.
  if (ec == boost::asio::error::operation_aborted) {
    return;
  }
  if (ec) {
    VoroAPI::log->printToLog("ERROR: read speed timer: %s\n", ec.message().c_str());
  }
  // Runs after other timer errors too; otherwise the waiting words would stay until new ones
  // arrived.
  _sendWordsWithReadSpeedLimiter();
}

// --- Output ------------------------------------------------------------------

void SingleCaptionTrack::_send608Now(WordList& aSendWords, size_t audioChannelIdx) {
  // Decides what becomes of a released list. The standby and resume marks are looked at here, when
  // words arrive, so silence delays their effect.
  if (!_pCaptionFormatter) {
    return;
  }
  const ptime listEnd = aSendWords.getEnd(true);
  // Words that arrive while an entry to standby awaits its answer are discarded;
  // finishStandbyEntry ends that state.
  if (_bEnteringStandby) {
    return;
  }
  // In standby with no resume mark, nothing can bring the captions back through this list, so it
  // is dropped before it is formatted.
  if (_inStandby && _ptResumeTrigger.is_special()) {
    return;
  }
  // With both marks set, standby is entered here only if its mark is the later: standby at
  // 12:00:10 overrides a resume at 12:00:05, which is cleared.
  if (!_ptStandbyTrigger.is_special() && (_ptResumeTrigger.is_special() || _ptStandbyTrigger > _ptResumeTrigger)) {
    _ptResumeTrigger = ptime();
    StandbyEntry entry = StandbyEntry::kEntered;
    if (!_inStandby) {
      // The erase must go out before standby begins, since _sendCaptions discards everything once
      // _inStandby is set.
      _sendScreenErase();
      VoroAPI::log->printToLog("TRACE: TRIGGER standby attempt!\n");
      entry = _pVoroConn->enterStandby();
    }
    // For a result other than these two the trigger stays set, so the next list tries again. The
    // present list is not shown in any of the cases.
    if (entry == StandbyEntry::kEntered) {
      _inStandby = true;
      _ptStandbyTrigger = ptime();
    } else if (entry == StandbyEntry::kWaiting) {
      _bEnteringStandby = true;
    }
    return;
  }
  // The list whose end passes the mark is captioned whole, its words from before the mark
  // included. If the resume fails the mark stays for the next list.
  if (!_ptResumeTrigger.is_special() && !listEnd.is_special() && _ptResumeTrigger < listEnd) {
    bool bResumed = true;
    if (_inStandby) {
      VoroAPI::log->printToLog("TRACE: TRIGGER end standby and resume attempt!\n");
      bResumed = _pVoroConn->endStandbyAndResume();
    }
    if (bResumed) {
      _inStandby = false;
      _ptLastSentCaptions = _now();
      _ptResumeTrigger = ptime();
    }
  }
  const std::string s608Data = _pCaptionFormatter->getCaptions(aSendWords, _speakers[audioChannelIdx].get());
  if (!s608Data.empty()) {
    _sendCaptions(s608Data);
  }
}

void SingleCaptionTrack::_sendScreenErase() {
  if (!_pCaptionFormatter) {
    return;
  }
  // What the formatter has drawn but not sent goes first: the erase must
  // not overtake it, nor drop it.
  const std::string pending = _pCaptionFormatter->get608();
  // Newfor clears the screen through its own call, so no erase command is built for it.
  if (_newfor) {
    if (_eraseScreen) {
      if (!pending.empty()) {
        _sendCaptions(pending);
      }
      _newfor->clearSubtitle();
    }
    return;
  }
  const std::string prefix = CaptionFormatter::getCCServicePrefix(static_cast<int>(_ccService));
  std::string erase;
  if (_eraseScreen) {
    erase += prefix + ",";
  }
  // Pop-on display adds its own command even when _eraseScreen is off; with both, the two go out
  // as one string.
  if (_pCaptionFormatter->getDisplayStyle() == POPON) {
    erase += prefix + ".";
  }
  if (erase.empty()) {
    return;
  }
  if (!pending.empty()) {
    _sendCaptions(pending);
  }
  _sendCaptions(erase);
}

// All drawn captions pass through here and meet one of three ends: sent when the connection is
// ready, discarded in standby, or held until the connection is back.
void SingleCaptionTrack::_sendCaptions(std::string s608Data) {
  if (!_pCaptionFormatter || _pVoroConn == nullptr) {
    return;
  }
  // Archived before the connection is looked at, so the archive also has captions that are held
  // and later dropped for age or size.
  if (!_inStandby && !s608Data.empty()) {
    _archive(s608Data);
  }
  const std::string command = _pCaptionFormatter->getCommands(s608Data);
  if (_pVoroConn->isConnectionReady() && !_inStandby && !command.empty()) {
    const ptime sent = _now();
    // Held commands go first, so that viewers get the captions in the order they were spoken.
    _sendHeldCaptions();
    _sendCommand(command);
    _ptLastSentCaptions = sent;
    return;
  }
  if (_inStandby) {
    // The discarded text never reached the screen, so the formatter begins a new line for what
    // follows.
    _pCaptionFormatter->startNewLine();
    return;
  }
  if (!command.empty()) {
    _heldCaptions.hold(command, _now());
    _logDroppedHeldCaptions();
  }
}

void SingleCaptionTrack::_sendHeldCaptions() {
  if (_heldCaptions.empty()) {
    return;
  }
  // The current time is passed so that the buffer can apply its age limit; what it drops is logged
  // before the rest is sent.
  const std::vector<std::string> held = _heldCaptions.takeAll(_now());
  _logDroppedHeldCaptions();
  for (const std::string& command : held) {
    _sendCommand(command);
  }
}

void SingleCaptionTrack::_sendCommand(const std::string& command) {
  if (_newfor) {
    _newfor->sendCaptions(command, _pCaptionFormatter->getDisplayStyle());
  } else {
    _pVoroConn->SendCaptionCommands(command.data(), static_cast<int>(command.size()));
  }
}

void SingleCaptionTrack::_logDroppedHeldCaptions() {
  // Runs after each change to the buffer and stays silent when nothing was dropped.
  const CaptionHoldBuffer::Dropped dropped = _heldCaptions.takeDropped();
  if (dropped.commands > 0) {
    VoroAPI::log->printToLog(
        "WARNING: dropped %zu caption commands (%zu bytes) held while the connection was down; %zu still held.\n",
        dropped.commands, dropped.bytes, _heldCaptions.commands());
  }
}

// --- Archive -----------------------------------------------------------------

void SingleCaptionTrack::_archive(const std::string& s608Data) {
  // Archiving needs both the chunk store and an open log; without either, captions go out
  // unarchived.
  if (_archiveTarget.chunks == nullptr || _archiveTarget.log == nullptr || !*_archiveTarget.log) {
    return;
  }
  // The source is created with the first caption and found again under the same id afterwards.
  SccPChunker* source = _archiveTarget.chunks->getSourceBuffer(kArchiveSourceId);
  if (source == nullptr) {
    source = _archiveTarget.chunks->createNewSource(kArchiveSourceId);
  }
  if (source != nullptr) {
    source->add(fixpairings608(s608Data));
  }
  // Each caption also triggers the write of older chunks, so the archive needs no timer of its
  // own.
  sendArchiveToFile(kArchiveIntervalSecs);
}

void SingleCaptionTrack::sendArchiveToFile(unsigned nArchiveInterval) {
  if (_archiveTarget.chunks == nullptr) {
    return;
  }
  std::string text;
  // The texts of all sources that are old enough are joined, field 1 before field 2 for each, and
  // written with a single call.
  for (SccPChunker* source : _archiveTarget.chunks->getBuffersOlderThan(nArchiveInterval)) {
    const auto [field1, field2] = source->getChunkBasicInfo();
    text += field1;
    text += field2;
  }
  if (!text.empty() && _archiveTarget.log != nullptr && *_archiveTarget.log) {
    (*_archiveTarget.log)->writeToLog(false, text);
  }
}

// --- CEA-608 byte helpers ----------------------------------------------------

std::string SingleCaptionTrack::fixpairings608(const std::string& s608) {
  std::string out;
  out.reserve(s608.size() + s608.size() / 2 + 1);
  for (size_t i = 0; i < s608.size();) {
    const auto b = static_cast<uint8_t>(s608[i]);
    // A control pair or escape is copied whole: the bytes of an escape
    // after its first may look like control bytes themselves.
    const size_t unit = b == kUnicodeEscapeByte ? kEscapeBytes : StartsPair(b) ? kPairBytes : 1;
    // Control pairs must start at an even offset: 0x41 0x14 0x2C becomes 0x41 0x00 0x14 0x2C.
    if (unit > 1 && out.size() % 2 == 1) {
      out.push_back('\0');
    }
    // append stops at the end of the string, so a pair or escape that is cut off there is copied
    // as far as it goes.
    out.append(s608, i, unit);
    i += unit;
  }
  // The result has an even length, so text added after it starts on a pair boundary again.
  if (out.size() % 2 == 1) {
    out.push_back('\0');
  }
  return out;
}

// Keeps the length and may be applied twice with the same result; a zero padding byte becomes
// 0x80.
std::string SingleCaptionTrack::oddparity608(const std::string& s608) {
  std::string out = s608;
  for (char& c : out) {
    c = static_cast<char>(kOddParity[static_cast<uint8_t>(c)]);
  }
  return out;
}

#include "SpeechmaticsMessage.h"

#include <json/reader.h>
#include <json/writer.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>

#include "BoostUtils.h"
#include "DiagnosticLine.h"
#include "LogLimiter.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"
#include "SpeechmaticsEventWords.h"
#include "NetUtils.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

// Offsets beyond this are a broken message, not a position in the stream.

const std::regex& SpanishMascOrdinalRegex() {
  static const std::regex r("(º)|(\\.º)", std::regex::ECMAScript);
  return r;
}

const std::regex& SpanishFemOrdinalRegex() {
  static const std::regex r("(ª)|(\\.ª)", std::regex::ECMAScript);
  return r;
}

const std::string kSpanishStems[10] = {"primer", "segund", "tercer", "cuart", "quint",
                                       "sext",   "séptim", "octav",  "noven", "décim"};
const std::string kFrenchOrdinals[10] = {"premier",  "deuxième", "troisième", "quatrième", "cinquième",
                                         "sixième",  "septième", "huitième",  "neuvième",  "dixième"};

double NumberOf(const Json::Value& v, const char* key, double fallback = 0.0) {
  const Json::Value& m = v.isObject() ? v[key] : Json::Value::nullSingleton();
  return m.isNumeric() ? m.asDouble() : fallback;
}

std::string TextOf(const Json::Value& v, const char* key) {
  const Json::Value& m = v.isObject() ? v[key] : Json::Value::nullSingleton();
  return m.isString() ? m.asString() : std::string();
}

int IntOf(const Json::Value& v, const char* key, int fallback) {
  const Json::Value& m = v.isObject() ? v[key] : Json::Value::nullSingleton();
  return m.isInt() ? m.asInt() : fallback;
}

DiagnosticLine& NotJsonLine() {
  static DiagnosticLine line;
  return line;
}

// Info, warnings and errors: a service may send them as often as it likes.
VoroAPI::LogLimiter& ServiceReportLog() {
  static VoroAPI::LogLimiter limit({"WARNING: ", " more service reports held back from the log\n"});
  return limit;
}

VoroAPI::LogLimiter& OversizedMessageLog() {
  static VoroAPI::LogLimiter limit({"WARNING: ", " more oversized service messages held back from the log\n"});
  return limit;
}

bool Has(const Json::Value& v, const char* key) { return v.isObject() && v.isMember(key) && v[key].isNumeric(); }

// Seconds as whole milliseconds, cut toward zero.
time_duration OffsetOf(double seconds) {
  if (!BoostUtils::is_stream_offset(seconds)) seconds = 0.0;
  return milliseconds(static_cast<int64_t>(std::trunc(seconds * 1000.0)));
}

// A time member that is there is a number of seconds inside the stream; a
// missing one reads as 0.
bool IsSoundTime(const Json::Value& v, const char* key) {
  if (!v.isObject() || !v.isMember(key)) return true;
  const Json::Value& m = v[key];
  if (!m.isNumeric()) return false;
  const double seconds = m.asDouble();
  return seconds >= 0.0 && BoostUtils::is_stream_offset(seconds);
}

bool HasSoundTimes(const Json::Value& v) {
  return IsSoundTime(v, "start_time") && IsSoundTime(v, "end_time") && IsSoundTime(v, "length");
}

// A word whose times do not place it in the sound keeps none: the track
// drops such words.
void ClearTimes(WordInfo& word) {
  word.setStart(boost::posix_time::ptime());
  word.setEnd(boost::posix_time::ptime());
}

time_duration StartOf(const Json::Value& v) { return OffsetOf(NumberOf(v, "start_time")); }

// "end_time" when the service sends it (the real-time protocol does), else
// start plus "length".
time_duration EndOf(const Json::Value& v) {
  if (Has(v, "end_time")) return OffsetOf(NumberOf(v, "end_time"));
  return OffsetOf(NumberOf(v, "start_time") + NumberOf(v, "length"));
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A decimal integer from the text's start, as std::stoi reads it; -1 when
// there is none or it does not fit.
int LeadingNumber(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string AsciiUpper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Speaker "S2" is id 1; the rest of the label read by C rules.
unsigned SpeakerIdOf(const std::string& speaker) {
  const std::string digits = speaker.size() > 1 ? speaker.substr(1) : std::string();
  return static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 0)) - 1u;
}

// A message as jsoncpp reads it by default. The service acknowledges every
// audio frame with a message, and building a reader costs more than reading
// one, so each thread keeps its own and reuses it (a parse starts afresh).
bool ParseMessage(const std::string& text, Json::Value& root) {
  thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

std::string ReportText(const Json::Value& root) {
  return DavAde::string_format("%s(%d): %s on %d\n", TextOf(root, "type").c_str(), IntOf(root, "code", 0),
                       TextOf(root, "reason").c_str(), IntOf(root, "seq_no", -1));
}

}  // namespace

namespace {

// A cursor over a short JSON object of known members; each step is false
// once the text is not what it expects.
class AckReader {
 public:
  explicit AckReader(const std::string& text) : _p(text.data()), _end(text.data() + text.size()) {}
  bool punct(char c) {
    blanks();
    if (_p == _end || *_p != c) return false;
    ++_p;
    return true;
  }
  bool quoted(const char* word) {
    if (!punct('"')) return false;
    for (; *word != '\0'; ++word, ++_p) {
      if (_p == _end || *_p != *word) return false;
    }
    if (_p == _end || *_p != '"') return false;
    ++_p;
    return true;
  }
  bool number(uint32_t& out) {
    blanks();
    uint64_t n = 0;
    const char* start = _p;
    while (_p != _end && *_p >= '0' && *_p <= '9' && _p - start < 10) n = n * 10 + static_cast<uint64_t>(*_p++ - '0');
    if (_p == start || n > UINT32_MAX) return false;
    // A fraction, an exponent or more digits: not the plain count.
    if (_p != _end && ((*_p >= '0' && *_p <= '9') || *_p == '.' || *_p == 'e' || *_p == 'E')) return false;
    out = static_cast<uint32_t>(n);
    return true;
  }
  bool atEnd() {
    blanks();
    return _p == _end;
  }

 private:
  void blanks() {
    while (_p != _end && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r')) ++_p;
  }
  const char* _p;
  const char* _end;
};

}  // namespace

bool ReadSpeechmaticsAudioAdded(const std::string& sText, uint32_t& seqNo) {
  // Far longer than any acknowledgement: not one.
  if (sText.size() > 96) return false;
  AckReader r(sText);
  if (!r.punct('{')) return false;
  bool bMessage = false, bSeqNo = false;
  uint32_t n = 0;
  for (int member = 0; member < 2; ++member) {
    if (member == 1 && !r.punct(',')) return false;
    AckReader messageKey = r, seqNoKey = r;
    if (!bMessage && messageKey.quoted("message")) {
      r = messageKey;
      if (!r.punct(':') || !r.quoted("AudioAdded")) return false;
      bMessage = true;
    } else if (!bSeqNo && seqNoKey.quoted("seq_no")) {
      r = seqNoKey;
      if (!r.punct(':') || !r.number(n)) return false;
      bSeqNo = true;
    } else {
      return false;
    }
  }
  if (!r.punct('}') || !r.atEnd()) return false;
  seqNo = n;
  return true;
}

std::string get_ordinal_word(int n, const std::string (&words)[10]) {
  if (n < 1 || n > 10) return {};
  return words[n - 1];
}

SpeechmaticsMessage::SpeechmaticsMessage() = default;

SpeechmaticsMessage::SpeechmaticsMessage(const std::string& sText, ptime audioStart, bool profanityFilter,
                                         bool audioEvents, bool musicEvents, bool applauseEvents,
                                         bool laughterEvents, bool confidenceLog, std::string languageCode,
                                         SpeechmaticsResultState& state)
    : _profanityFilter(profanityFilter),
      _audioEvents(audioEvents),
      _musicEvents(musicEvents),
      _applauseEvents(applauseEvents),
      _laughterEvents(laughterEvents),
      _confidence_log(confidenceLog),
      _languageCode(std::move(languageCode)),
      _ptAudioStart(audioStart),
      _pState(&state) {
  if (sText.size() > kMaxPayloadBytes) {
    OversizedMessageLog().printToLog("WARNING: %s: dropped a service message of %zu bytes unread (at most %zu)\n",
                                     SM_OBF.c_str(), sText.size(), kMaxPayloadBytes);
    return;
  }
  payload = sText;
  Json::Value root;
  if (!ParseMessage(sText, root) || !root.isObject()) {
    NotJsonLine().print("%s: not a JSON!\n", SM_OBF.c_str());
    return;
  }
  const char* code = SM_OBF.c_str();
  message = TextOf(root, "message");
  // Only words and audio events meet the event words; the per-frame
  // acknowledgement need not look them up.
  if (message != "AudioAdded") _setReferenceWords();
  if (message == "RecognitionStarted") {
    session_id = TextOf(root, "id");
    VoroAPI::log->printToLog("%s: job %s started\n", code, session_id.c_str());
  } else if (message == "AudioAdded") {
    const Json::Value& seq = root["seq_no"];
    _pState->acknowledge(seq.isUInt() ? seq.asUInt() : 0);
  } else if (message == "AddTranscript") {
    _handleResults(root);
  } else if (message == "EndOfTranscript") {
    VoroAPI::log->printToLog("%s: server has ended transcript, asked us to close\n", code);
  } else if (message == "Info") {
    const std::string text = ReportText(root);
    ServiceReportLog().printToLog("%s: info: %s", code, text.c_str());
  } else if (message == "Warning") {
    const std::string text = ReportText(root);
    ServiceReportLog().printToLog("%s: warning: %s\n", code, text.c_str());
    if (Contains(text, "duration_limit_exceeded")) _setError(text);
  } else if (message == "Error") {
    const std::string text = ReportText(root);
    ServiceReportLog().printToLog("%s: error: %s", code, text.c_str());
    VoroAPI::log->printToLog("%s: Calling _setError\n", code);
    _setError(text);
  } else if ((message == "AudioEventStarted" || message == "AudioEventEnded") && _audioEvents) {
    _handleAudioEvent(root);
  }
}

SpeechmaticsMessage::SpeechmaticsMessage(ptime now, bool audioEvents, bool musicEvents, bool applauseEvents,
                                         bool laughterEvents, std::string languageCode,
                                         SpeechmaticsResultState& state)
    : _audioEvents(audioEvents),
      _musicEvents(musicEvents),
      _applauseEvents(applauseEvents),
      _laughterEvents(laughterEvents),
      _languageCode(std::move(languageCode)),
      _pState(&state) {
  _setReferenceWords();
  std::vector<std::shared_ptr<WordInfo>> due;
  {
    std::lock_guard<std::mutex> lock(_pState->audioEventsMutex);
    auto& queue = _pState->audioEventsToInject;
    const unsigned origSize = queue.size();
    for (unsigned i = 0; i < origSize; ++i) {
      std::shared_ptr<WordInfo> pEvent = queue.firstWord();
      queue.removeFirst();
      if (pEvent->getStart() > now - boost::posix_time::seconds(kStandaloneEventAgeSeconds)) {
        queue.addWord(pEvent);
      } else {
        due.push_back(pEvent);
      }
    }
  }
  for (const auto& pEvent : due) {
    if (shouldOmitAudioEvent(pEvent)) continue;
    std::lock_guard<std::mutex> lock(_pState->audioEventsMutex);
    if (_pState->_pLastWord) {
      const ptime end = _pState->_pLastWord->getEnd();
      pEvent->setStart(end);
      pEvent->setEnd(end + milliseconds(1));
      const ptime wholeSeconds(now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds()));
      pEvent->setFakeEnd(wholeSeconds);
    }
    _pState->_pLastWord = pEvent;
    _aTimedWords.addWord(pEvent);
  }
  _setResultWords(_aTimedWords);
}

void SpeechmaticsMessage::_setReferenceWords() {
  _musicEventsRef = speechmaticsEventWord("MUSIC", _languageCode);
  _applauseEventsRef = speechmaticsEventWord("APPLAUSE", _languageCode);
  _laughterEventsRef = speechmaticsEventWord("LAUGHTER", _languageCode);
}

void SpeechmaticsMessage::_handleResults(const Json::Value& root) {
  isFinal = true;
  Json::Value span = root;
  if (!Has(root, "start_time") && root["metadata"].isObject()) span = root["metadata"];
  const time_duration start = StartOf(span);
  const time_duration end = EndOf(span);
  _setResultTimes(_ptAudioStart + start, _ptAudioStart + end);

  const Json::Value& results = root["results"];
  if (results.isArray()) _getTimedWords(results);

  if (_aTimedWords.hasWords()) {
    double sum = 0.0;
    for (const auto& w : _aTimedWords.getWords()) sum += w->getConfidence();
    dConfidence = sum / _aTimedWords.size();
  }
  _setResultWords(_aTimedWords);
  if (aResultWords.hasWords()) {
    std::lock_guard<std::mutex> lock(_pState->audioEventsMutex);
    _pState->_pLastWord = aResultWords.lastWord();
  }
  if (_confidence_log && results.isArray()) _handlePrintLog(results);
}

void SpeechmaticsMessage::_getTimedWords(const Json::Value& results) {
  std::shared_ptr<WordInfo> pPrevWord;
  for (const Json::Value& result : results) {
    if (!result.isObject()) continue;
    const std::string type = TextOf(result, "type");
    const time_duration startOffset = StartOf(result);
    const time_duration endOffset = EndOf(result);
    const bool bSoundTimes = HasSoundTimes(result);
    if (bSoundTimes) _pState->_lastWordEndTime = endOffset;
    bool skipWord = false;
    std::shared_ptr<WordInfo> aWord;

    if (type == "speaker_change") {
      aWord = std::make_shared<WordInfo>(WordInfo::speakerChangeSymbol, startOffset, endOffset, _ptAudioStart, true);
    } else {
      const Json::Value& alternatives = result["alternatives"];
      const Json::Value& alt =
          alternatives.isArray() && !alternatives.empty() ? alternatives[0] : Json::Value::nullSingleton();
      std::string word = TextOf(alt, "content");
      const double dConf = NumberOf(alt, "confidence");
      const std::string speaker = TextOf(alt, "speaker");
      const Json::Value& tags = alt.isObject() ? alt["tags"] : Json::Value::nullSingleton();
      if (tags.isArray() && _profanityFilter) {
        for (const auto& tag : tags) skipWord = skipWord || (tag.isString() && tag.asString() == "profanity");
      }
      if (!speaker.empty() && !word.empty() && !skipWord && type != "punctuation") {
        if (!_pState->_lastSpeaker.empty() && _pState->_lastSpeaker != speaker) {
          word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
          auto pMarker = std::make_shared<WordInfo>(WordInfo::speakerChangeSymbol, startOffset, startOffset,
                                                    _ptAudioStart, true, _profanityFilter);
          pMarker->setSpeakerId(SpeakerIdOf(speaker));
          pMarker->setConfidence(dConf);
          if (!bSoundTimes) ClearTimes(*pMarker);
          _addWord(pMarker, pPrevWord);
        }
        _pState->_lastSpeaker = speaker;
      }
      word = _fix_entities(word, _languageCode);
      aWord = std::make_shared<WordInfo>(word, startOffset, endOffset, _ptAudioStart, true, _profanityFilter);
      aWord->setConfidence(dConf);
    }
    if (aWord && !bSoundTimes) ClearTimes(*aWord);
    if (!aWord || skipWord) continue;

    std::vector<std::shared_ptr<WordInfo>> readyBefore;
    std::vector<std::shared_ptr<WordInfo>> readyAfter;
    if (_audioEvents) {
      std::lock_guard<std::mutex> lock(_pState->audioEventsMutex);
      auto& queue = _pState->audioEventsToInject;
      const unsigned origSize = queue.size();
      const auto& pPrev = _pState->static_pPrevWord;
      for (unsigned i = 0; i < origSize; ++i) {
        std::shared_ptr<WordInfo> pEvent = queue.firstWord();
        queue.removeFirst();
        if (pEvent->getStart() > aWord->getStart()) {
          queue.addWord(pEvent);
          continue;
        }
        if (aWord->isSentenceEnder()) readyAfter.push_back(pEvent);
        if (pPrev && (pPrev->isAudioEvent() || pPrev->isSentenceEnder())) readyBefore.push_back(pEvent);
      }
    }
    for (const auto& pEvent : readyBefore) {
      if (!shouldOmitAudioEvent(pEvent)) _addWord(pEvent, pPrevWord);
    }
    _addWord(aWord, pPrevWord);
    for (const auto& pEvent : readyAfter) {
      if (!shouldOmitAudioEvent(pEvent)) _addWord(pEvent, pPrevWord);
    }
  }
}

void SpeechmaticsMessage::_addWord(const std::shared_ptr<WordInfo>& pWord, std::shared_ptr<WordInfo>& pPrevWord) {
  if (pPrevWord && pPrevWord->getWord() == WordInfo::speakerChangeSymbol &&
      (pWord->isPunctuation() || pWord->isAudioEvent())) {
    VoroAPI::log->printToLog("%s: _getTimedWords moving speaker change to proper position!: \"%s\", \"%s\"\n",
                             SM_OBF.c_str(), pPrevWord->getWord().c_str(), pWord->getWord().c_str());
    _aTimedWords.removeLast();
    _aTimedWords.addWord(pWord);
    _aTimedWords.addWord(pPrevWord);
    return;
  }
  _aTimedWords.addWord(pWord);
  pPrevWord = pWord;
  _pState->static_pPrevWord = pWord;
}

void SpeechmaticsMessage::_handleAudioEvent(const Json::Value& root) {
  if (message != "AudioEventStarted") return;
  const Json::Value& event = root["event"];
  const std::string eventType = TextOf(event, "type");
  if (eventType.empty()) return;
  time_duration timeOffset = StartOf(event);
  const time_duration floor = _pState->_lastWordEndTime + milliseconds(1);
  if (timeOffset < floor) timeOffset = floor;
  const std::string eventTypeUpper = speechmaticsEventWord(AsciiUpper(eventType), _languageCode);
  auto captionWord =
      std::make_shared<WordInfo>("[" + eventTypeUpper + "]", timeOffset, timeOffset, _ptAudioStart, true);
  captionWord->setIsAudioEvent(true, eventTypeUpper);

  std::lock_guard<std::mutex> lock(_pState->audioEventsMutex);
  auto& queue = _pState->audioEventsToInject;
  if (queue.size() >= SpeechmaticsResultState::kMaxQueuedAudioEvents) {
    queue.removeFirst();
    if (_pState->nDroppedAudioEvents++ % 100 == 0) {
      VoroAPI::log->printToLog("%s: audio event queue full, dropped the oldest (%llu so far)\n", SM_OBF.c_str(),
                               static_cast<unsigned long long>(_pState->nDroppedAudioEvents));
    }
  }
  queue.addWord(captionWord);
}

bool SpeechmaticsMessage::isAudioEventIntervalElapsed(const std::shared_ptr<WordInfo>& pLast,
                                                      const std::shared_ptr<WordInfo>& pEvent) {
  if (!pLast) return true;
  const ptime lastEnd = pLast->getEndSpeechmaticsAndMicrosoftFakes();
  if (lastEnd.is_special() || pEvent->getStart().is_special()) return true;
  return pEvent->getStart() - lastEnd >= milliseconds(kAudioEventIntervalMillis);
}

bool SpeechmaticsMessage::shouldOmitAudioEvent(const std::shared_ptr<WordInfo>& pEvent) {
  const std::string kind = pEvent->audioEventType();
  std::lock_guard<std::mutex> lock(_pState->audioEventsMutex);
  std::shared_ptr<WordInfo>* pLast = nullptr;
  bool bWanted = false;
  if (kind == _musicEventsRef) {
    pLast = &_pState->_pLastMusic;
    bWanted = _musicEvents;
  } else if (kind == _applauseEventsRef) {
    pLast = &_pState->_pLastApplause;
    bWanted = _applauseEvents;
  } else if (kind == _laughterEventsRef) {
    pLast = &_pState->_pLastLaughter;
    bWanted = _laughterEvents;
  }
  if (pLast == nullptr || !bWanted) return true;
  if (!isAudioEventIntervalElapsed(*pLast, pEvent)) return true;
  *pLast = pEvent;
  return false;
}

std::string SpeechmaticsMessage::_fix_entities(std::string sWord, const std::string& languageCode) {
  ReplaceAll(sWord, "\u00a0", " ");
  if (languageCode == "es") {
    const bool isSpanishMascOrdinal = std::regex_search(sWord, SpanishMascOrdinalRegex());
    const bool isSpanishFemOrdinal = std::regex_search(sWord, SpanishFemOrdinalRegex());
    if (!isSpanishMascOrdinal && !isSpanishFemOrdinal) return sWord;
    std::string ordinalNumberStr =
        std::regex_replace(sWord, isSpanishMascOrdinal ? SpanishMascOrdinalRegex() : SpanishFemOrdinalRegex(), "");
    ReplaceAll(ordinalNumberStr, ".", "");
    const int ordinalNumber = LeadingNumber(ordinalNumberStr);
    if (ordinalNumber >= 1 && ordinalNumber <= 10) {
      return get_ordinal_word(ordinalNumber, kSpanishStems) + (isSpanishMascOrdinal ? "o" : "a");
    }
    if (isSpanishMascOrdinal) sWord = std::regex_replace(sWord, SpanishMascOrdinalRegex(), "o");
    if (isSpanishFemOrdinal) sWord = std::regex_replace(sWord, SpanishFemOrdinalRegex(), "a");
    return sWord;
  }
  if (languageCode == "fr") {
    ReplaceAll(sWord, "\u202f", " ");
    if (Contains(sWord, "ᵉʳ")) return "premier";
    if (Contains(sWord, "ʳᵉ")) return "première";
    if (Contains(sWord, "ᵉ")) {
      std::string digits = sWord;
      ReplaceAll(digits, "ᵉ", "");
      ReplaceAll(digits, " ", "");
      const int ordinalNumber = LeadingNumber(digits);
      if (ordinalNumber >= 1 && ordinalNumber <= 10) return get_ordinal_word(ordinalNumber, kFrenchOrdinals);
      ReplaceAll(sWord, "ᵉ", "e");
    }
  }
  return sWord;
}

void SpeechmaticsMessage::_handlePrintLog(const Json::Value& results) {
  for (const Json::Value& result : results) {
    if (!result.isObject()) continue;
    const Json::Value& alternatives = result["alternatives"];
    const Json::Value& alt =
        alternatives.isArray() && !alternatives.empty() ? alternatives[0] : Json::Value::nullSingleton();
    std::ostringstream line;
    line << "{\"word\":" << Json::valueToQuotedString(TextOf(alt, "content").c_str())
         << ",\"confidence\":" << NumberOf(alt, "confidence")
         << ",\"start_time\":" << boost::posix_time::to_simple_string(StartOf(result)) << "}";
    VoroAPI::log->printToLog("STATS: %s \n", line.str().c_str());
  }
}

#include "AssemblyAIMessage.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "BoostUtils.h"
#include "LogPrint.h"
#include "WordInfo.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

const Json::Value kNull;

const Json::Value& Member(const Json::Value& value, const char* name) {
  if (!value.isObject()) return kNull;
  const Json::Value* found = value.find(name, name + std::char_traits<char>::length(name));
  return found != nullptr ? *found : kNull;
}

std::string TextOf(const Json::Value& value) {
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return {};
}

double NumberOf(const Json::Value& value) { return value.isNumeric() ? value.asDouble() : 0.0; }

// Milliseconds into the connection's audio; a missing member or one of
// another type is 0, one no stream can reach makes the word unusable.
bool MillisOf(const Json::Value& value, time_duration& out) {
  out = milliseconds(0);
  if (!value.isNumeric()) return true;
  const double millis = value.asDouble();
  if (!BoostUtils::is_stream_offset(millis / 1000.0)) return false;
  out = milliseconds(static_cast<int64_t>(std::trunc(millis)));
  return true;
}

}  // namespace

AssemblyAIMessage::AssemblyAIMessage(const Json::Value& json, ptime ptAudioStart, bool profanityFilter)
    : _profanityFilter(profanityFilter), _ptAudioStart(ptAudioStart) {
  this->ptAudioStart = ptAudioStart;
  messageType = TextOf(Member(json, "type"));
  const Json::Value& error = Member(json, "error");
  if (messageType == "Error" || (messageType.empty() && !error.isNull())) {
    errorText = TextOf(error);
    if (errorText.empty()) errorText = "(no error text)";
    const Json::Value& code = Member(json, "error_code");
    if (code.isIntegral()) errorCode = code.asInt64();
    _setResultWords(WordList());
    return;
  }
  if (messageType == "Begin") {
    session_id = TextOf(Member(json, "id"));
    return;
  }
  if (messageType == "Termination") return;
  if (messageType != "Turn") {
    std::cout << "[][] RECEIVED NEW MESSAGE TYPE: " << messageType << "\n";
    _setResultWords(WordList());
    return;
  }
  const Json::Value& order = Member(json, "turn_order");
  if (order.isIntegral()) turnOrder = order.asInt64();
  endOfTurn = Member(json, "end_of_turn").isBool() && Member(json, "end_of_turn").asBool();
  turnIsFormatted = Member(json, "turn_is_formatted").isBool() && Member(json, "turn_is_formatted").asBool();
  const bool bFinal = endOfTurn;

  const Json::Value& entries = Member(json, "words");
  std::vector<const Json::Value*> all;
  if (entries.isArray()) {
    for (const Json::Value& entry : entries) all.push_back(&entry);
  }
  // An unfinished turn's last words may still change.
  const size_t nKept = bFinal ? all.size() : (all.size() > wordsUntilStable ? all.size() - wordsUntilStable : 0);

  WordList words;
  std::string raw;
  std::string processed;
  for (size_t i = 0; i < all.size(); ++i) {
    const Json::Value& entry = *all[i];
    raw += TextOf(Member(entry, "text")) + " ";
    if (i >= nKept) continue;
    time_duration start;
    time_duration end;
    if (!MillisOf(Member(entry, "start"), start) || !MillisOf(Member(entry, "end"), end)) continue;
    const ptime ptStart = ptAudioStart.is_special() ? ptime() : ptAudioStart + start;
    const ptime ptEnd = ptAudioStart.is_special() ? ptime() : ptAudioStart + end;
    auto word = std::make_shared<WordInfo>(TextOf(Member(entry, "text")), ptStart, ptEnd, bFinal, _profanityFilter);
    word->setConfidence(NumberOf(Member(entry, "confidence")));
    words.addWord(word);
  }
  if (bFinal && words.hasWords()) words.getWordsConst().back()->setEndOfSentence(true);
  for (const auto& w : words.getWordsConst()) processed += w->getWord() + " ";

  const std::string flag = bFinal ? "1" : "0";
  const std::string text = "final=" + flag + "\t> (RAW) " + raw + "\n" + "final=" + flag + "\t> (PRC) " + processed + "\n";
  std::cout << text;
  VoroAPI::log->printToLog_str("DEBUG:\n" + text);
  _setResultWords(std::move(words));
}

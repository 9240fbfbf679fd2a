#include "MicrosoftMessage.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "BoostUtils.h"
#include "LogPrint.h"
#include "WordInfo.h"

namespace {

constexpr long kWordSpacingMillis = 100;
constexpr long kWordLengthMillis = 50;
constexpr int64_t kTicksPerMilli = 10000;  // "Duration" counts 100 ns

std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t blank = text.find(' ', at);
    const size_t end = blank == std::string::npos ? text.size() : blank;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// A final's text: "DisplayText" in the simple format; the detailed format,
// which word-level times ask for, has it only as "Display" of the best
// alternative ("NBest" 0).
std::string FinalText(const Json::Value& resultJSON) {
  const Json::Value& display = resultJSON["DisplayText"];
  if (display.isString()) return display.asString();
  const Json::Value& nBest = resultJSON["NBest"];
  if (!nBest.isArray() || nBest.empty() || !nBest[0].isObject()) return std::string();
  const Json::Value& best = nBest[0]["Display"];
  return best.isString() ? best.asString() : std::string();
}

bool EndsSentence(const std::string& punctuation) {
  return punctuation == "." || punctuation == "!" || punctuation == "?";
}

}  // namespace

long MicrosoftMessage::durationMillis(const Json::Value& resultJSON) {
  const Json::Value& duration = resultJSON["Duration"];
  if (!duration.isNumeric()) return 0;
  const double ticks = duration.asDouble();
  if (ticks < 0 || !BoostUtils::is_stream_offset(ticks / 1e7)) return 0;
  // Whole numbers exactly: 34500000 ticks are 3450 ms, not 3449.
  if (duration.isInt64()) return static_cast<long>(duration.asInt64() / kTicksPerMilli);
  return static_cast<long>(std::trunc(ticks / static_cast<double>(kTicksPerMilli)));
}

MicrosoftMessage::MicrosoftMessage(const Json::Value& resultJSON, bool isFinal, int wordsUntilStable,
                                   ptime ptPhraseStart, bool profanityFilter, const std::string& languagecode) {
  ptEarliestResultTime = ptPhraseStart;
  this->isFinal = isFinal;
  if (!resultJSON.isObject()) {
    VoroAPI::log->printToLog("MS: message text is empty, did response formatting change?\n");
    return;
  }
  const Json::Value& partialText = resultJSON["Text"];
  const std::string text =
      isFinal ? FinalText(resultJSON) : (partialText.isString() ? partialText.asString() : std::string());
  if (text.empty()) {
    VoroAPI::log->printToLog("MS: message text is empty, did response formatting change?\n");
    return;
  }
  const long duration_ms = durationMillis(resultJSON);
  const std::vector<std::string> words = SplitAtBlanks(text);

  size_t nTaken = words.size();
  if (!isFinal) {
    const size_t held = wordsUntilStable > 0 ? static_cast<size_t>(wordsUntilStable) : 0;
    nTaken = words.size() > held ? words.size() - held : 0;
  }
  if (nTaken == 0) return;

  const boost::posix_time::time_duration tdDuration = boost::posix_time::milliseconds(duration_ms);
  WordList aWords;
  for (size_t i = 0; i < nTaken; ++i) {
    const ptime start = ptPhraseStart + boost::posix_time::milliseconds(static_cast<long>(i) * kWordSpacingMillis);
    auto word = std::make_shared<WordInfo>(words[i], start, start + boost::posix_time::milliseconds(kWordLengthMillis),
                                           isFinal, profanityFilter);
    if (EndsSentence(word->getPunctuation())) word->setEndOfSentence(true);
    aWords.addWord(word);
  }
  const std::shared_ptr<WordInfo> last = aWords.lastWord();
  if (isFinal) {
    if (languagecode == "en-US" && last->getPunctuation().empty()) last->addPunctuation(".", true);
    last->setEndOfSentence(true);
  }
  last->setFakeEnd(ptPhraseStart + tdDuration);

  _setResultWords(aWords);
  ptLatestResultTime = ptEarliestResultTime + tdDuration;
  tdResultDuration = tdDuration;
}

#include "RevMessage.h"

#include <algorithm>

#include <json/reader.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "AsrClock.h"
#include "BoostUtils.h"
#include "WordInfo.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const Json::Value kNull;

const Json::Value& Member(const Json::Value& value, const char* name) {
  if (!value.isObject()) return kNull;
  const Json::Value* found = value.find(name, name + std::char_traits<char>::length(name));
  return found != nullptr ? *found : kNull;
}

// Text as it is, a number or flag as its decimal text; nothing else reads.
std::string TextOf(const Json::Value& value) {
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return {};
}

double NumberOf(const Json::Value& value) { return value.isNumeric() ? value.asDouble() : 0.0; }

// An offset in seconds that a stream can reach; false for a missing member,
// one of another type, or one out of range.
bool OffsetOf(const Json::Value& value, time_duration& out) {
  if (!value.isNumeric()) return false;
  const double seconds = value.asDouble();
  if (!BoostUtils::is_stream_offset(seconds)) return false;
  out = BoostUtils::seconds_to_millis(seconds);
  return true;
}

// A base-10 integer and nothing else, within int's range.
bool DecimalOf(const std::string& text, int& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

std::string TimeText(const ptime& t) { return boost::posix_time::to_simple_string(t); }

}  // namespace

RevMessage::RevMessage(const std::string& message, ptime ptAudioStart, ptime ptAudioClock, bool bProfanity,
                       RevSpeakerState& speakers)
    : bProfanityFilter(bProfanity) {
  ptCurrentAudioTime = ptAudioClock;
  this->ptAudioStart = ptAudioStart;
  payload = message;

  Json::Value root;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(message.data(), message.data() + message.size(), &root, &errors) || !root.isObject()) {
    std::cout << "REVWS: bad JSON parse on payload '" << message << "'\n";
    return;
  }

  type = TextOf(Member(root, "type"));
  if (type.empty()) return;
  if (type == "connected") {
    id = TextOf(Member(root, "id"));
    return;
  }
  isFinal = type == "final";
  if (!isFinal) return;

  const Json::Value& speakerId = Member(root, "speaker_id");
  const bool bHasSpeaker = !speakerId.isNull();
  time_duration extentEnd = milliseconds(0);
  (void)OffsetOf(Member(root, "end_ts"), extentEnd);
  std::cout << "Final result extent was " << NumberOf(Member(root, "ts")) << " to "
            << NumberOf(Member(root, "end_ts")) << "\n";
  std::cout << "Received at " << TimeText(AsrClock::current().now())
            << ", from audio begun at: " << TimeText(ptAudioStart) << "\n";
  if (!ptAudioClock.is_special() && !ptAudioStart.is_special()) {
    std::cout << "Implied delay to final in milliseconds: "
              << (ptAudioClock - ptAudioStart - extentEnd).total_milliseconds() << "\n";
  }
  std::cout << "IS FINAL" << 1 << " HAS SPEAKER ID: " << (bHasSpeaker ? 1 : 0) << "\n";

  if (bHasSpeaker) {
    std::cout << "[][][] Speaker Id: " << speakerId.toStyledString();
    // A label that is no decimal number leaves the speaker as it was.
    int parsed = 0;
    if (DecimalOf(TextOf(speakerId), parsed)) speakers.currSpeakerId = parsed;
  }

  // The marker of a speaker change stands where the words so far ended.
  const ptime ptMarkerAt = speakers.ptLastEnd;
  WordList words;
  const Json::Value& elements = Member(root, "elements");
  if (elements.isArray()) {
    // The service sends punctuation without times: an untimed element stands
    // at the end of the one before (the hypothesis's start for the first), so
    // that it never reaches into the audio of the next hypothesis.
    time_duration prevEnd = milliseconds(0);
    (void)OffsetOf(Member(root, "ts"), prevEnd);
    for (const Json::Value& element : elements) {
      const std::string value = TextOf(Member(element, "value"));
      if (value == " ") continue;
      time_duration start = prevEnd;
      const Json::Value& ts = Member(element, "ts");
      const Json::Value& endTs = Member(element, "end_ts");
      // A time given but unusable makes the element unusable too.
      if (!ts.isNull() && !OffsetOf(ts, start)) continue;
      time_duration end = std::max(start, prevEnd);
      if (!endTs.isNull() && !OffsetOf(endTs, end)) continue;
      prevEnd = end;
      auto word = std::make_shared<WordInfo>(value, start, end, ptAudioStart, isFinal, bProfanityFilter);
      word->setConfidence(NumberOf(Member(element, "confidence")));
      words.addWord(word);
      if (ptAudioStart.is_special()) continue;
      const ptime wordEnd = ptAudioStart + end;
      if (speakers.ptLastEnd.is_special() || wordEnd > speakers.ptLastEnd) speakers.ptLastEnd = wordEnd;
    }
  }
  // The marker goes with words only: a final without any stays empty and the
  // change waits for the next one. A lower id than the last marks nothing.
  if (words.hasWords() && speakers.currSpeakerId > speakers.lastSpeakerId) {
    speakers.lastSpeakerId = speakers.currSpeakerId;
    const time_duration at =
        ptMarkerAt.is_special() || ptAudioStart.is_special() ? milliseconds(0) : ptMarkerAt - ptAudioStart;
    WordList marked;
    marked.addWord(std::make_shared<WordInfo>(WordInfo::speakerChangeSymbol, at, at + milliseconds(1), ptAudioStart,
                                              isFinal, bProfanityFilter));
    for (const auto& w : words.getWordsConst()) marked.addWord(w);
    words = std::move(marked);
  }
  _setResultWords(std::move(words));
}

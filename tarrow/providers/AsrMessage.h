#pragma once
// One recogniser result: the words a service returned for a stretch of
// audio, the span they cover, and the service's flags. The provider's parser
// fills it; the track only reads it. Copies share the word records.
//
// A record is filled on one thread and then handed over whole: once it has
// gone to the result callback, the provider no longer touches its words.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "WordList.h"

class AsrMessage {
 public:
  using ptime = boost::posix_time::ptime;
  using time_duration = boost::posix_time::time_duration;

  // A service message longer than this is no result: its parser drops it
  // unread (and logs it) rather than hold and parse megabytes of text.
  static constexpr size_t kMaxPayloadBytes = 256 * 1024;

  AsrMessage() = default;
  AsrMessage(const AsrMessage&) = default;
  AsrMessage(AsrMessage&&) = default;
  AsrMessage& operator=(const AsrMessage&) = default;
  AsrMessage& operator=(AsrMessage&&) = default;

  // Stores the words and takes the result span from their times.
  void _setResultWords(WordList aWords);
  // From the first timed word's start to the last timed word's real end;
  // without timed words the span stays as it was.
  void _setResultTimes();
  void _setResultTimes(ptime ptStart, ptime ptEnd);
  // An empty text clears the error and logs nothing.
  void _setError(const std::string& sError);

  [[nodiscard]] uint32_t getResultSize() const { return aResultWords.size(); }

  std::string payload;
  time_duration tdResultDuration{0, 0, 0};
  WordList aResultWords;
  ptime ptEarliestResultTime;
  ptime ptLatestResultTime;
  // The provider's audio clock when the result arrived, where it keeps one.
  ptime ptCurrentAudioTime;
  ptime ptAudioStart;
  std::string errorMessage;
  std::string state;
  bool hasError = false;
  bool isFinal = false;
  bool isListening = false;
  double dConfidence = 0.0;
};

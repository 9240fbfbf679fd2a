#pragma once
// One decoded JSON message of the AssemblyAI streaming service (its v3
// protocol) read into a result:
//
// - "Begin": the session id, no words.
// - "Turn": the words of the turn so far. While the turn goes on
//   (end_of_turn false) its last wordsUntilStable words may still change and
//   are held back; the rest are given as not final. The turn's end gives all
//   its words as final, the last one ending a sentence; with formatted turns
//   asked for, the service ends each turn twice, first unformatted
//   (formattedEnd false) and then formatted.
// - "Termination": no words.
// - "Error", or an object with an "error" member: errorText, no words.
//
// Word times are the time base of the connection's audio plus the service's
// "start" and "end" (milliseconds). Every word carries the profanity flag
// the recogniser hands in. Each turn writes one diagnostic text to standard
// output and the log. Any thread.

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>

#include "AsrMessage.h"

// Trailing words of an unfinished turn held back until they are final.
inline constexpr size_t wordsUntilStable = 3;

class AssemblyAIMessage : public AsrMessage {
 public:
  AssemblyAIMessage() = default;
  AssemblyAIMessage(const Json::Value& json, ptime ptAudioStart, bool profanityFilter);

  // The message's "type".
  std::string messageType;
  std::string session_id;
  // A turn: its number, whether it ended, and whether its text is formatted.
  int64_t turnOrder = -1;
  bool endOfTurn = false;
  bool turnIsFormatted = false;
  // The service's error text and code (0 when it gave none).
  std::string errorText;
  int64_t errorCode = 0;
  bool _profanityFilter = true;
  ptime _ptAudioStart;
};

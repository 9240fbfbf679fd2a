#pragma once
// One message of the Speechmatics real-time service read into a recogniser
// result: its type, session id and acknowledged audio frame, its error or
// warning, and for a transcript the words with their times (audio start plus
// the service's offsets), confidences, speaker changes, Spanish and French
// ordinals written out, and the recogniser's waiting audio events placed at
// sentence boundaries (at most one of a kind every 3 s).
//
// A second constructor releases audio events that no transcript placed
// within 4 s. Both read and update the recogniser's SpeechmaticsResultState
// (its header says on which threads); the record itself is a value.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "AsrMessage.h"
#include "SpeechmaticsResultState.h"
#include "WordList.h"

namespace Json {
class Value;
}

class SpeechmaticsMessage : public AsrMessage {
 public:
  using ptime = boost::posix_time::ptime;

  // An event no transcript has placed goes out this long after its start.
  static constexpr long kStandaloneEventAgeSeconds = 4;
  // Two kept events of one kind lie at least this far apart.
  static constexpr long kAudioEventIntervalMillis = 3000;

  SpeechmaticsMessage();
  SpeechmaticsMessage(const std::string& sText, ptime audioStart, bool profanityFilter, bool audioEvents,
                      bool musicEvents, bool applauseEvents, bool laughterEvents, bool confidenceLog,
                      std::string languageCode, SpeechmaticsResultState& state);
  // The standalone audio-event record at `now`.
  SpeechmaticsMessage(ptime now, bool audioEvents, bool musicEvents, bool applauseEvents, bool laughterEvents,
                      std::string languageCode, SpeechmaticsResultState& state);

  // Kept (false) or left out (true) by its kind's flag and spacing; a kept
  // event becomes the last of its kind. Kinds other than the three are left
  // out. Takes the state's lock.
  [[nodiscard]] bool shouldOmitAudioEvent(const std::shared_ptr<WordInfo>& pEvent);
  // No last word of the kind, or the event starts at least 3 s after its end.
  [[nodiscard]] static bool isAudioEventIntervalElapsed(const std::shared_ptr<WordInfo>& pLast,
                                                         const std::shared_ptr<WordInfo>& pEvent);
  // Ordinals written out ("1º" -> "primero" in Spanish, "2ᵉ" -> "deuxième"
  // in French) and no-break spaces as blanks.
  [[nodiscard]] static std::string _fix_entities(std::string sWord, const std::string& languageCode);

  std::string message;
  std::string session_id;
  bool _profanityFilter = true;
  bool _audioEvents = false;
  bool _musicEvents = false;
  bool _applauseEvents = false;
  bool _laughterEvents = false;
  std::string _musicEventsRef = "MUSIC";
  std::string _applauseEventsRef = "APPLAUSE";
  std::string _laughterEventsRef = "LAUGHTER";
  bool _confidence_log = false;
  std::string _languageCode;
  WordList _aTimedWords;

 private:
  void _setReferenceWords();
  void _handleResults(const Json::Value& root);
  void _getTimedWords(const Json::Value& results);
  void _addWord(const std::shared_ptr<WordInfo>& pWord, std::shared_ptr<WordInfo>& pPrevWord);
  void _handleAudioEvent(const Json::Value& root);
  void _handlePrintLog(const Json::Value& results);

  ptime _ptAudioStart;
  SpeechmaticsResultState* _pState = nullptr;
};

// The service's acknowledgement of an audio frame, {"message": "AudioAdded",
// "seq_no": N} (its two members in either order, JSON blanks anywhere), read
// without building a record: the one message that comes with every frame.
// False for any other text, which the full reading then takes.
[[nodiscard]] bool ReadSpeechmaticsAudioAdded(const std::string& sText, uint32_t& seqNo);

// The n-th of ten words for n from 1 to 10, else empty.
[[nodiscard]] std::string get_ordinal_word(int n, const std::string (&words)[10]);

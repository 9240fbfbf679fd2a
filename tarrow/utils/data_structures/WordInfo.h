#pragma once
// One recognised word: its text, times, confidence and flags. Recognisers make
// records, the pipeline shares them between word lists by shared_ptr. Setting
// a text runs the check chain (replacements, rejection, hesitation, speaker
// change, trailing punctuation). No locks: callers that share a record between
// threads serialise its use.
//
// The class-wide lists (rejection words in force, speaker-change mark) are
// written once at start-up, before any recogniser runs, and only read after.
//
// Links: the next link is strong, the previous one weak, so that a chain of
// linked words frees itself once no list holds its head.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// The marks that the record splits off the end of a text.
extern const char PUNCTUATIONS[8];

class WordInfo {
 public:
  using ptime = boost::posix_time::ptime;
  using time_duration = boost::posix_time::time_duration;

  WordInfo();
  explicit WordInfo(std::string word);
  WordInfo(std::string word, ptime ptStart, ptime ptEnd, bool isFinal);
  WordInfo(std::string word, ptime ptStart, ptime ptEnd, bool isFinal, bool bProfanityFilter);
  WordInfo(std::string word, time_duration tdStartOffset, time_duration tdEndOffset, ptime ptAudioStart,
           bool isFinal);
  WordInfo(std::string word, time_duration tdStartOffset, time_duration tdEndOffset, ptime ptAudioStart,
           bool isFinal, bool bProfanityFilter);
  WordInfo(const WordInfo& other) = default;
  WordInfo& operator=(const WordInfo& other) = default;

  // Text and checks. `force` stores the text without running the checks.
  void setWord(std::string word, bool force);
  [[nodiscard]] std::string getWord() const;  // text followed by its punctuation
  void toUppercase();
  [[nodiscard]] bool is_not_a_word() const;
  [[nodiscard]] bool isSameWord(WordInfo& aWord, bool checkPunctuation);

  // Punctuation.
  void addPunctuation(std::string sPunct, bool isEndOfSentence);
  void removePunctuation();
  [[nodiscard]] bool isPunctuation() const;
  [[nodiscard]] bool hasPunctuation() const;
  [[nodiscard]] bool isSentenceEnder() const;
  [[nodiscard]] std::string getPunctuation() const { return _punctuation; }
  [[nodiscard]] static bool isSentenceEndingPunct(const std::string& p);
  [[nodiscard]] static bool charIsPunct(char c);

  // Audio events.
  void setIsAudioEvent(bool isAudioEvent, std::string audioEventType);
  void checkTranslateAudioEvent();
  [[nodiscard]] bool isAudioEvent() const { return _isAudioEvent; }
  [[nodiscard]] std::string audioEventType() const { return _audioEventType; }

  // Neighbours and times. A null next word clears the link and the pause.
  void setNextWord(std::shared_ptr<WordInfo> pNextWord);
  void setPrevWord(std::shared_ptr<WordInfo> pPrevWord);
  [[nodiscard]] std::shared_ptr<WordInfo> getNextWord() const { return _pNextWord.get(); }
  [[nodiscard]] std::shared_ptr<WordInfo> getPrevWord() const { return _pPrevWord.lock(); }
  // Milliseconds from this word's end to the start of `aWord`; 0 when either
  // time is unset, negative when the words overlap.
  [[nodiscard]] double getTimeBetween(WordInfo& aWord) const;
  [[nodiscard]] bool isTimed() const;
  [[nodiscard]] bool hasPause() const { return _dPause > 0; }
  [[nodiscard]] ptime getEndSpeechmaticsAndMicrosoftFakes() const;

  [[nodiscard]] bool isFinal() const { return _isFinal; }
  void setFinal(bool isFinal) { _isFinal = isFinal; }
  [[nodiscard]] bool isReplaced() const { return _isReplaced; }
  [[nodiscard]] bool isRejected() const { return _isRejected; }
  [[nodiscard]] bool isHesitation() const { return _isHesitation; }
  [[nodiscard]] bool hasHesitation() const { return _hasHesitation; }
  [[nodiscard]] bool isSpoken() const { return _isSpoken; }
  [[nodiscard]] bool isNewSpeaker() const { return _isNewSpeaker; }
  [[nodiscard]] bool isUpper() const { return _isUpper; }
  [[nodiscard]] bool isProfanityFilter() const { return _bProfanityFilter; }
  [[nodiscard]] bool isTooEarly() const { return _isTooEarly; }
  void setTooEarly(bool isTooEarly) { _isTooEarly = isTooEarly; }
  [[nodiscard]] bool isTooLate() const { return _isTooLate; }
  void setTooLate(bool isTooLate) { _isTooLate = isTooLate; }
  [[nodiscard]] bool isEndOfSentence() const { return _isEndOfSentence; }
  void setEndOfSentence(bool isEndOfSentence) { _isEndOfSentence = isEndOfSentence; }
  [[nodiscard]] bool shouldEndSentence() const { return _bShouldEndSentence; }
  void setShouldEndSentence(bool bShouldEndSentence) { _bShouldEndSentence = bShouldEndSentence; }
  [[nodiscard]] bool hasAddedPunctuation() const { return _hasAddedPunctuation; }
  [[nodiscard]] ptime getStart() const { return _ptStart; }
  void setStart(ptime ptStart) { _ptStart = ptStart; }
  [[nodiscard]] ptime getEnd() const { return _ptEnd; }
  void setEnd(ptime ptEnd) { _ptEnd = ptEnd; }
  void setFakeEnd(ptime ptFakeEnd) { _fakePtEnd = ptFakeEnd; }
  [[nodiscard]] ptime getAudioStart() const { return _ptAudioStart; }
  [[nodiscard]] time_duration getDuration() const { return _tdDuration; }
  [[nodiscard]] double getLevel() const { return _dLevel; }
  void setLevel(double dLevel) { _dLevel = dLevel; }
  [[nodiscard]] double getConfidence() const { return _dConfidence; }
  void setConfidence(double dConfidence) { _dConfidence = dConfidence; }
  [[nodiscard]] double getPause() const { return _dPause; }
  [[nodiscard]] double getWPM() const { return _dWPM; }
  // Does not recompute the end pause; callers that change the rate set it.
  void setWPM(double dWPM) { _dWPM = dWPM; }
  [[nodiscard]] double getPauseToEndSentence() const { return _dPauseToEndSentence; }
  void setPauseToEndSentence(double d) { _dPauseToEndSentence = d; }
  [[nodiscard]] unsigned int getWordsInSentence() const { return _nWordsInSentence; }
  void setWordsInSentence(unsigned int n) { _nWordsInSentence = n; }
  [[nodiscard]] unsigned int getSpeakerId() const { return _speakerId; }
  void setSpeakerId(unsigned int speakerId) { _speakerId = speakerId; }

  friend std::ostream& operator<<(std::ostream& os, const WordInfo& w);

  // Class-wide data. The six language lists are filled at program start from
  // the built-in table; the two lists in force start as the English pair.
  static std::string speakerChangeSymbol;
  static std::vector<std::string> ENGLISH_REJECTION_WORDS;
  static std::vector<std::string> ENGLISH_PART_REJECTION_WORDS;
  static std::vector<std::string> SPANISH_REJECTION_WORDS;
  static std::vector<std::string> SPANISH_PART_REJECTION_WORDS;
  static std::vector<std::string> ITALIAN_REJECTION_WORDS;
  static std::vector<std::string> ITALIAN_PART_REJECTION_WORDS;
  static std::vector<std::string> REJECTION_WORDS;
  static std::vector<std::string> PART_REJECTION_WORDS;

  // Puts the pair of `language` in force ("es..." Spanish, "it..." Italian,
  // anything else English) and returns the name the log line uses: "es",
  // "it" or "default". Start-up only.
  static std::string useRejectionWordsFor(const std::string& language);

 private:
  // The strong link to the next word; dropping it frees a chain that only
  // it holds word by word, without recursion.
  class NextLink {
   public:
    NextLink() = default;
    NextLink(const NextLink& other) = default;
    NextLink& operator=(const NextLink& other);
    NextLink& operator=(NextLink&& other) noexcept;
    ~NextLink();
    void reset(std::shared_ptr<WordInfo> p);
    [[nodiscard]] const std::shared_ptr<WordInfo>& get() const { return _p; }

   private:
    static void release(std::shared_ptr<WordInfo> next);
    std::shared_ptr<WordInfo> _p;
  };

  void checkReplace();
  void checkRejected();
  void checkHesitation();
  void checkNewSpeaker();
  void checkPunctuation();

  bool _isFinal = false;
  bool _bProfanityFilter = true;
  bool _isReplaced = false;
  bool _isRejected = false;
  bool _isHesitation = false;
  bool _isSpoken = true;
  bool _isNewSpeaker = false;
  bool _isAudioEvent = false;
  std::string _audioEventType;
  bool _isEndOfSentence = false;
  bool _bShouldEndSentence = false;
  bool _isUpper = false;
  bool _isPunctuation = false;
  bool _isTooEarly = false;
  bool _isTooLate = false;
  bool _hasAddedPunctuation = false;
  bool _hasPunctuation = false;
  bool _hasHesitation = false;
  std::string _og_word;
  std::string _word;
  NextLink _pNextWord;
  std::weak_ptr<WordInfo> _pPrevWord;
  time_duration _tdStartOffset{0, 0, 0};
  time_duration _tdEndOffset{0, 0, 0};
  time_duration _tdDuration{0, 0, 0};
  ptime _ptAudioStart;
  ptime _ptStart;
  ptime _ptEnd;
  ptime _fakePtEnd;
  double _dPause = 0;
  double _dLevel = 0;
  double _dConfidence = 0;
  double _dWPM = 120.0;
  double _dPauseToEndSentence = 650.0;
  uint32_t _nWordsInSentence = 0;
  uint32_t _speakerId = 0;
  std::string _punctuation;
};

// Seconds after which a sentence ends at `aWord`'s speaking rate:
// 1.25 - 0.005 x WPM (0.65 at 120).
[[nodiscard]] double getBasePauseToEndSentence(WordInfo& aWord);

std::ostream& operator<<(std::ostream& os, const WordInfo& w);

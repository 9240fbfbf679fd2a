/*
 * Turns a recognised text into a word record and keeps its marks, flags, times and links
 * consistent. The constructors choose the profanity filter first and then run setWord, whose
 * checks work in turn on the same text and leave the bare word in _word and its closing mark in
 * _punctuation; getWord joins the two again. The rejection lists come from a table compiled into
 * the program and are shared by all records. Linking a next word also fixes the pause after this
 * one, and a strong next link with a weak previous link keeps chains free of ownership cycles.
 */
#include "WordInfo.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "BoostUtils.h"

// Eight characters without a terminating zero: search it by its array bounds, not as a C string.
const char PUNCTUATIONS[8] = {'?', '.', '!', '|', ',', '-', ':', '&'};

namespace {

// The built-in table: rejection_words.txt, embedded at build time.
constexpr const char* kRejectionWordsText =
#include "rejection_words.inc"
    ;

using Lists = std::map<std::string, std::vector<std::string>>;

// Lines of the table: "[name]" starts a list, "#" lines are comments.
Lists parseRejectionWords(const std::string& text) {
  Lists lists;
  std::vector<std::string>* current = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Allows for a table saved with CRLF line ends, where the carriage return would otherwise
    // become part of each word.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      // A repeated heading continues its earlier list. The pointer stays valid while more lists
      // are added, because std::map does not move its elements.
      current = &lists[line.substr(1, line.size() - 2)];
      continue;
    }
    // Lines before the first heading belong to no list and are dropped.
    if (current != nullptr) {
      current->push_back(line);
    }
  }
  return lists;
}

const Lists& builtInLists() {
  // Built on first call, so the class-wide lists below can draw on it during program start.
  static const Lists lists = parseRejectionWords(kRejectionWordsText);
  return lists;
}

std::vector<std::string> builtInList(const char* name) {
  const auto it = builtInLists().find(name);
  return it == builtInLists().end() ? std::vector<std::string>{} : it->second;
}

std::string lowerAscii(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127 have
    // where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not replaced
  // again. `from` must not be empty, or the loop would never end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool bothTimed(const boost::posix_time::ptime& a, const boost::posix_time::ptime& b) {
  return !a.is_not_a_date_time() && !b.is_not_a_date_time();
}

bool sameTime(const boost::posix_time::ptime& a, const boost::posix_time::ptime& b) {
  // Two unset times count as equal, an unset and a set one do not; isSameWord can thus match
  // untimed words.
  if (a.is_not_a_date_time() || b.is_not_a_date_time()) {
    return a.is_not_a_date_time() && b.is_not_a_date_time();
  }
  return a == b;
}

}  // namespace

std::string WordInfo::speakerChangeSymbol = ">>";
std::vector<std::string> WordInfo::ENGLISH_REJECTION_WORDS = builtInList("english");
std::vector<std::string> WordInfo::ENGLISH_PART_REJECTION_WORDS = builtInList("english-part");
std::vector<std::string> WordInfo::SPANISH_REJECTION_WORDS = builtInList("spanish");
std::vector<std::string> WordInfo::SPANISH_PART_REJECTION_WORDS = builtInList("spanish-part");
std::vector<std::string> WordInfo::ITALIAN_REJECTION_WORDS = builtInList("italian");
std::vector<std::string> WordInfo::ITALIAN_PART_REJECTION_WORDS = builtInList("italian-part");
// Has to stay below the English lists: definitions in one source file are initialised in order,
// and this copies a finished list.
std::vector<std::string> WordInfo::REJECTION_WORDS = WordInfo::ENGLISH_REJECTION_WORDS;
std::vector<std::string> WordInfo::PART_REJECTION_WORDS = WordInfo::ENGLISH_PART_REJECTION_WORDS;

std::string WordInfo::useRejectionWordsFor(const std::string& language) {
  // A prefix test, so "es" and "es-MX" both match; it is case-sensitive, and "ES" falls through to
  // English. Records already checked keep their verdict.
  if (language.rfind("es", 0) == 0) {
    REJECTION_WORDS = SPANISH_REJECTION_WORDS;
    PART_REJECTION_WORDS = SPANISH_PART_REJECTION_WORDS;
    return "es";
  }
  if (language.rfind("it", 0) == 0) {
    REJECTION_WORDS = ITALIAN_REJECTION_WORDS;
    PART_REJECTION_WORDS = ITALIAN_PART_REJECTION_WORDS;
    return "it";
  }
  REJECTION_WORDS = ENGLISH_REJECTION_WORDS;
  PART_REJECTION_WORDS = ENGLISH_PART_REJECTION_WORDS;
  return "default";
}

WordInfo::WordInfo() { _dPauseToEndSentence = getBasePauseToEndSentence(*this) * 1000.0; }

WordInfo::WordInfo(std::string word) : WordInfo() { setWord(std::move(word), false); }

WordInfo::WordInfo(std::string word, ptime ptStart, ptime ptEnd, bool isFinal) : WordInfo() {
  setWord(std::move(word), false);
  _ptStart = ptStart;
  _ptEnd = ptEnd;
  _isFinal = isFinal;
}

WordInfo::WordInfo(std::string word, ptime ptStart, ptime ptEnd, bool isFinal, bool bProfanityFilter)
    : WordInfo() {
  // Must precede setWord, whose rejection check reads this flag.
  _bProfanityFilter = bProfanityFilter;
  setWord(std::move(word), false);
  _ptStart = ptStart;
  _ptEnd = ptEnd;
  _isFinal = isFinal;
}

WordInfo::WordInfo(std::string word, time_duration tdStartOffset, time_duration tdEndOffset, ptime ptAudioStart,
                   bool isFinal)
    : WordInfo(std::move(word), tdStartOffset, tdEndOffset, ptAudioStart, isFinal, true) {}

WordInfo::WordInfo(std::string word, time_duration tdStartOffset, time_duration tdEndOffset, ptime ptAudioStart,
                   bool isFinal, bool bProfanityFilter)
    : WordInfo() {
  _bProfanityFilter = bProfanityFilter;
  setWord(std::move(word), false);
  _ptAudioStart = ptAudioStart;
  _ptStart = ptAudioStart + tdStartOffset;
  _ptEnd = ptAudioStart + tdEndOffset;
  _tdDuration = _ptEnd - _ptStart;
  _isFinal = isFinal;
}

// Releasing the head of a long chain would otherwise free its words by
// recursion, one stack frame per word; unlink the words that only this chain
// holds one at a time instead.
void WordInfo::NextLink::release(std::shared_ptr<WordInfo> next) {
  // A count of 1 means that only this variable holds the word. Its link is moved out before the
  // word is dropped, so its destructor finds nothing left to release. The walk stops at the first
  // word held elsewhere, which keeps the rest of the chain alive.
  while (next && next.use_count() == 1) {
    std::shared_ptr<WordInfo> after = std::move(next->_pNextWord._p);
    next = std::move(after);
  }
}

WordInfo::NextLink::~NextLink() { release(std::move(_p)); }

WordInfo::NextLink& WordInfo::NextLink::operator=(const NextLink& other) {
  // Passing by value takes a share before the old link is let go, so assigning a link to itself
  // loses nothing.
  reset(other._p);
  return *this;
}

WordInfo::NextLink& WordInfo::NextLink::operator=(NextLink&& other) noexcept {
  // Without this test a self-move would end with the link cleared by the line after next.
  if (this != &other) {
    reset(std::move(other._p));
    other._p.reset();
  }
  return *this;
}

// The new link is in place before the old chain is released.
void WordInfo::NextLink::reset(std::shared_ptr<WordInfo> p) { release(std::exchange(_p, std::move(p))); }

void WordInfo::setWord(std::string word, bool force) {
  _og_word = word;
  _word = std::move(word);
  if (force) {
    return;
  }
  // The order counts. Replacement comes first because it can produce text for later checks: "<sb>"
  // becomes ".", which checkPunctuation then splits off as a sentence end. Hesitation must run
  // before punctuation, since it resets the _isPunctuation flag that the last check may set.
  checkReplace();
  checkRejected();
  checkHesitation();
  checkNewSpeaker();
  checkPunctuation();
}

std::string WordInfo::getWord() const { return _word + _punctuation; }

void WordInfo::toUppercase() {
  if (!_word.empty()) {
    _word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(_word[0])));
  }
  _isUpper = true;
}

bool WordInfo::is_not_a_word() const { return _word.empty() && _punctuation.empty(); }

bool WordInfo::isSameWord(WordInfo& aWord, bool checkPunctuation) {
  // Compares the text without its mark, so "Hello" and "Hello." at the same times differ only when
  // checkPunctuation is true.
  if (_word != aWord._word || !sameTime(_ptStart, aWord._ptStart) || !sameTime(_ptEnd, aWord._ptEnd)) {
    return false;
  }
  return !checkPunctuation || _punctuation == aWord._punctuation;
}

void WordInfo::checkReplace() {
  replaceAll(_word, "&amp;gt;", ">");
  replaceAll(_word, "&amp;GT;", ">");
  if (_word == "becuz") {
    _word = "because";
  } else if (_word == "<sb>") {
    _word = ".";
  }
  _isReplaced = _word != _og_word;
}

void WordInfo::checkRejected() {
  bool rejected = false;
  if (_bProfanityFilter) {
    const std::string lower = lowerAscii(_word);
    // The first list must equal the whole word, the second may match anywhere inside it. Only the
    // word is lowered here, so the entries themselves must be in lower case to match.
    rejected = std::find(REJECTION_WORDS.begin(), REJECTION_WORDS.end(), lower) != REJECTION_WORDS.end() ||
               std::any_of(PART_REJECTION_WORDS.begin(), PART_REJECTION_WORDS.end(),
                           [&lower](const std::string& part) { return lower.find(part) != std::string::npos; });
  }
  _isRejected = rejected;
}

void WordInfo::checkHesitation() {
  if (_word == "%HESITATION") {
    // The token is shown as "-": the text is emptied and the dash stored as punctuation.
    // checkPunctuation later sees an empty text and leaves this alone.
    _word.clear();
    _isHesitation = true;
    _isPunctuation = true;
    _punctuation = "-";
  } else {
    _isHesitation = false;
    _isPunctuation = false;
  }
}

void WordInfo::checkNewSpeaker() {
  // Either the word starts with the speaker mark or it contains a colon and a space. The flag is
  // only raised here, not lowered for a later text.
  if (_word.rfind(speakerChangeSymbol, 0) == 0 || _word.find(": ") != std::string::npos) {
    _isNewSpeaker = true;
  }
}

void WordInfo::checkPunctuation() {
  if (_word.empty() || !charIsPunct(_word.back())) {
    return;
  }
  // Takes one mark only: "Wait..." leaves "Wait.." with "." as its punctuation.
  const std::string mark(1, _word.back());
  _word.pop_back();
  addPunctuation(mark, isSentenceEndingPunct(mark));
  if (_word.empty()) {
    _isPunctuation = true;
  }
}

void WordInfo::addPunctuation(std::string sPunct, bool isEndOfSentence) {
  // Set before the empty test, so a call without a mark still changes the end-of-sentence flag.
  _isEndOfSentence = isEndOfSentence;
  if (sPunct.empty()) {
    return;
  }
  _hasPunctuation = true;
  _hasAddedPunctuation = true;
  // A dash or comma means the speaker goes on, which overrides a true isEndOfSentence from the
  // caller.
  _hasHesitation = sPunct == "-" || sPunct == ",";
  if (_hasHesitation) {
    _isEndOfSentence = false;
  }
  _punctuation = std::move(sPunct);
  if (_word.empty()) {
    _isPunctuation = true;
  }
}

void WordInfo::removePunctuation() {
  _punctuation.clear();
  _hasPunctuation = false;
  _hasAddedPunctuation = false;
  _isPunctuation = false;
}

bool WordInfo::isPunctuation() const { return !_isNewSpeaker && _isPunctuation; }

bool WordInfo::hasPunctuation() const { return _isPunctuation || _hasPunctuation || _hasAddedPunctuation; }

bool WordInfo::isSentenceEnder() const {
  // The flag alone is not enough, a mark must be present; with the flag set, even ":" ends the
  // sentence.
  return !_punctuation.empty() && (_isEndOfSentence || isSentenceEndingPunct(_punctuation));
}

bool WordInfo::isSentenceEndingPunct(const std::string& p) { return p == "." || p == "!" || p == "?" || p == "|"; }

bool WordInfo::charIsPunct(char c) { return std::find(std::begin(PUNCTUATIONS), std::end(PUNCTUATIONS), c) != std::end(PUNCTUATIONS); }

void WordInfo::setIsAudioEvent(bool isAudioEvent, std::string audioEventType) {
  _isAudioEvent = isAudioEvent;
  _audioEventType = std::move(audioEventType);
}

void WordInfo::checkTranslateAudioEvent() {
  if (_word.empty()) {
    return;
  }
  // Static, so the pattern is compiled once. The lazy group stops at the first closing bracket:
  // "[music] [noise]" gives "music". A text without brackets leaves earlier event data as it was.
  static const std::regex kAudioEvent(R"(\[(.*?)\])", std::regex::ECMAScript);
  std::smatch match;
  if (std::regex_search(_word, match, kAudioEvent)) {
    setIsAudioEvent(true, match[1].str());
  }
}

void WordInfo::setNextWord(std::shared_ptr<WordInfo> pNextWord) {
  // Worked out before the pointer is moved away on the next line. An end at 1.2 s and a next start
  // at 1.5 s give 300. The value is a snapshot: later changes to either word's times do not update
  // it.
  _dPause = pNextWord ? getTimeBetween(*pNextWord) : 0;
  _pNextWord.reset(std::move(pNextWord));
}

void WordInfo::setPrevWord(std::shared_ptr<WordInfo> pPrevWord) { _pPrevWord = pPrevWord; }

double WordInfo::getTimeBetween(WordInfo& aWord) const {
  // Infinite times count as unset too: their difference has no millisecond count.
  if (_ptEnd.is_special() || aWord._ptStart.is_special()) {
    return 0;
  }
  return static_cast<double>((aWord._ptStart - _ptEnd).total_milliseconds());
}

bool WordInfo::isTimed() const { return bothTimed(_ptStart, _ptEnd); }

WordInfo::ptime WordInfo::getEndSpeechmaticsAndMicrosoftFakes() const {
  // A substitute end set through setFakeEnd wins over the recognised one.
  return _fakePtEnd.is_not_a_date_time() ? _ptEnd : _fakePtEnd;
}

// Faster speech shortens the wait: 200 words a minute give 0.25, 250 give 0, and higher rates go
// negative.
double getBasePauseToEndSentence(WordInfo& aWord) { return 1.25 - 0.005 * aWord.getWPM(); }

std::ostream& operator<<(std::ostream& os, const WordInfo& w) {
  os << '"' << w.getWord() << '"';
  if (w.isTimed()) {
    os << ": " << BoostUtils::getMicrosecString(w._ptStart) << "-" << BoostUtils::getMicrosecString(w._ptEnd);
  }
  os << " *WPM: " << w._dWPM << " *end: " << w._dPauseToEndSentence << " *#: " << w._nWordsInSentence;
  if (w._isTooEarly) {
    os << " *early";
  }
  if (w._isTooLate) {
    os << " *late";
  }
  if (w._dLevel > 0) {
    os << " level: " << w._dLevel;
  }
  if (w._isFinal) {
    os << " *final";
  }
  if (w._hasAddedPunctuation) {
    os << " *punct: " << w._punctuation;
  }
  if (w.hasPause()) {
    os << " *pause: " << w._dPause;
  }
  if (w._isEndOfSentence) {
    os << " *isEnd: " << w._dPause;
  }
  if (w._isUpper) {
    os << " *isUpper";
  }
  // Prints only the neighbours' text; streaming the neighbours themselves would bounce between
  // linked words without end.
  if (const auto next = w.getNextWord()) {
    os << " *next: " << next->getWord();
  }
  // Null once the previous word has been freed, since this link does not keep it alive.
  if (const auto prev = w._pPrevWord.lock()) {
    os << " *prev: " << prev->getWord();
  }
  return os;
}

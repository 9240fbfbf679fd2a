#include "CaptionFormatter.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <locale>

#include <boost/asio/error.hpp>
#include <boost/locale/conversion.hpp>

#include "CaptionCommands.h"
#include "LogPrint.h"

namespace cc = caption_commands;

const unsigned CaptionFormatter::RELOCATE_TEST_ORDER[kRelocateTries] = {
    0x0,   0x1,   0x2,   0x4,   0x8,   0x100, 0x200, 0x10,  0x40,
    0x102, 0x50,  0x104, 0x110, 0x300, 0x208, 0x308, 0x8000,
};

namespace {

// Bits of a relocation code.
constexpr unsigned kRelocateFromWindowInForce = 0x1;
constexpr unsigned kRelocateBumpOne = 0x2;
constexpr unsigned kRelocateBumpTwo = 0x4;
constexpr unsigned kRelocateBumpThree = 0x8;
constexpr unsigned kRelocateIndentFour = 0x10;
constexpr unsigned kRelocateIndentEight = 0x20;
constexpr unsigned kRelocateNarrowFour = 0x40;
constexpr unsigned kRelocateNarrowEight = 0x80;
constexpr unsigned kRelocateFlip = 0x100;
constexpr unsigned kRelocateOneRowFewer = 0x200;
constexpr unsigned kRelocateGiveUp = 0x8000;

// An audio event's line takes nothing more.
constexpr int kAudioEventLineCols = 999999;

const char kSpeakerChangeChevrons[] = ">>";
const char kLabelSeparator[] = ": ";

// One per character of UTF-8 text: every byte that is not a continuation byte.
bool StartsCharacter(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x7F || b > 0xBF;
}

int Characters(const std::string& s) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), StartsCharacter));
}

// The first `count` characters of `s`.
size_t CharacterPrefixBytes(const std::string& s, int count) {
  int seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (StartsCharacter(s[i]) && seen++ == count) {
      return i;
    }
  }
  return s.size();
}

void PopLastCharacter(std::string& s) {
  while (!s.empty()) {
    const bool bStart = StartsCharacter(s.back());
    s.pop_back();
    if (bStart) {
      return;
    }
  }
}

bool IsPunctuationToken(const std::string& t) { return t.size() == 1 && WordInfo::charIsPunct(t[0]); }

std::string UpperInGlobalLocale(const std::string& text) {
  try {
    return boost::locale::to_upper(text, std::locale());
  } catch (const std::exception&) {
    // No Boost.Locale converter in the global locale (or text it refuses).
    std::string upper = text;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return upper;
  }
}

// A peer's text in a log line: no control may start a line of its own.
std::string WithoutControls(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
          s.end());
  return s;
}

std::string TrimLeadingSpace(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n\f\v");
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace

CaptionFormatter::CaptionFormatter(boost::asio::io_context& io, CaptionFormatterInitParams* pParams,
                                   CaptionClock& clock)
    : _periodTimer(clock.makeTimer(io)), _popOnTimer(clock.makeTimer(io)) {
  applyDefaults();
  if (pParams != nullptr) {
    if (pParams->pCaptionPlacement != nullptr) {
      _captionPlacement = *pParams->pCaptionPlacement;
      _preferredCaptionPlacement = *pParams->pCaptionPlacement;
    }
    _bAllCaps = pParams->bAllCaps;
    _useNewfor = pParams->useNewfor;
    _useEngPunctuation = pParams->useEngPunctuation;
    _displayStyle = pParams->displayStyle;
    _sendCaptions = pParams->sendCaptions;
    _ccService = pParams->ccService;
    _gapTimeForNewLine_ms = pParams->gapTimeForNewLine_ms;
    _speakerDisplay = pParams->speakerDisplay;
    _testOutputCallback = pParams->testOutputCallback;
  }
  appendInitialCommands();
}

CaptionFormatter::CaptionFormatter(boost::asio::io_context& io, CaptionPlacement placement, CaptionClock& clock)
    : _periodTimer(clock.makeTimer(io)), _popOnTimer(clock.makeTimer(io)) {
  applyDefaults();
  setCaptionPlacement(placement);
  appendInitialCommands();
}

CaptionFormatter::~CaptionFormatter() {
  _alive.reset();
  _periodTimer->cancel();
  _popOnTimer->cancel();
}

void CaptionFormatter::applyDefaults() {
  setCaptionPlacement(15, 3, 32, 0, false);
  _preferredCaptionPlacement = CaptionPlacement();
}

void CaptionFormatter::appendInitialCommands() {
  _s608Data.clear();
  if (_displayStyle == POPON) {
    _s608Data += cc::miscCode(_ccService, cc::kEraseDisplayedMemory);
    _s608Data += cc::miscCode(_ccService, cc::kEraseNonDisplayedMemory);
    _s608Data += cc::miscCode(_ccService, cc::kEndOfCaption);
  }
  appendLineStart();
}

// --- Batches and words -------------------------------------------------------

std::string CaptionFormatter::getCaptions(WordList& words, SpeakerTrack* track) {
  checkLastWord(false);
  checkSpeaker(track);
  // A copy: the speaker check lets the previous track hand over the words it
  // held back, which may reach the caller's list.
  const WordList::Words batch = words.getWords();
  for (const std::shared_ptr<WordInfo>& pWord : batch) {
    takeWord(pWord);
  }
  return _s608Data;
}

std::string CaptionFormatter::getOnTimeCaptions(WordList& words, SpeakerTrack* track) {
  WordList::Words onTime;
  for (const std::shared_ptr<WordInfo>& pWord : words.getWords()) {
    const bool bLate = pWord && !_ptLastWordTime.is_special() && !pWord->getStart().is_special() &&
                       pWord->getStart() < _ptLastWordTime;
    if (!bLate) {
      onTime.push_back(pWord);
    }
  }
  if (onTime.empty()) {
    return _s608Data;
  }
  checkSpeaker(track);
  for (const std::shared_ptr<WordInfo>& pWord : onTime) {
    takeWord(pWord);
  }
  return _s608Data;
}

void CaptionFormatter::checkSpeaker(SpeakerTrack* track) {
  if (track == _pLastAsrTrack) {
    return;
  }
  std::printf("Debug: caption callback came in from new speaker on audio channel index %lu with assigned name '%s'\n",
              static_cast<unsigned long>(track != nullptr ? track->audioChannelIdx() : 0),
              track != nullptr ? WithoutControls(track->speakerLabel()).c_str() : "");
  if (_pLastAsrTrack != nullptr) {
    _pLastAsrTrack->sendBufferedWords();
  }
  forcePunctuation();
  startNewLine();
  if (track != nullptr) {
    placeOnLine(track->speakerLabel(), false);
  }
  _pLastAsrTrack = track;
}

void CaptionFormatter::forcePunctuation() {
  if (_bLastCharIsPunctuation || _pLastAsrTrack == nullptr || _nActiveLineCols <= 0) {
    return;
  }
  addPunctuationMark(_pLastAsrTrack->insertPunctuation(true));
}

void CaptionFormatter::addPunctuationMark(const std::string& mark) {
  if (mark.empty() || _nActiveLineCols < 1) {
    return;
  }
  if (_pLastSentWord) {
    _pLastSentWord->addPunctuation(mark, true);
  }
  placeOnLine(mark, true);
}

// Punctuation that reached the last word after it was drawn goes on screen.
void CaptionFormatter::checkLastWord(bool bSend) {
  if (_pLastSentWord && _pLastSentWord->hasPunctuation() && !_pLastSentWord->isAudioEvent() &&
      !_bLastCharIsPunctuation) {
    addPunctuationMark(_pLastSentWord->getPunctuation());
  }
  if (bSend) {
    sendPending();
  }
}

void CaptionFormatter::takeWord(const std::shared_ptr<WordInfo>& pWord) {
  if (!pWord) {
    return;
  }
  WordInfo& word = *pWord;
  stopPeriodTimer();
  const std::shared_ptr<WordInfo> pLast = _pLastSentWord;

  if (pLast && pLast->isEndOfSentence()) {
    word.toUppercase();
    if (word.isPunctuation()) {
      return;
    }
  }
  if (pLast && pLast->hasPunctuation() && !pLast->isSentenceEnder() && word.isPunctuation() &&
      word.isSentenceEnder()) {
    eraseDrawnMark(*pLast);
  }
  if (pLast && pLast->isTimed() && word.isTimed()) {
    const double gapMs = pLast->getTimeBetween(word);
    if (gapMs >= _gapTimeForNewLine_ms) {
      startNewLine();
      const double shown = std::min<double>(gapMs, std::numeric_limits<int>::max());
      VoroAPI::log->printToLog("Injected new line after detecting gap of %ims\n", static_cast<int>(shown));
    }
  }
  if (word.isAudioEvent()) {
    if (pLast && !pLast->hasPunctuation()) {
      if (pLast->isEndOfSentence() && _useEngPunctuation) {
        pLast->addPunctuation(".", true);
      } else if (_displayStyle != POPON && _useEngPunctuation) {
        pLast->addPunctuation("-", true);
      }
      completePeriod();
    }
    startNewLine();
  }

  _pLastSentWord = pWord;
  _ptLastWordTime = word.getEnd();
  std::string text = word.getWord();
  const bool isPunct = word.hasPunctuation() || word.isPunctuation();

  if (word.isNewSpeaker()) {
    switch (_speakerDisplay) {
      case CHEVRON_NEWLINE:
      case DASH_NEWLINE:
        startNewLine();  // the chevrons or the dash are the word's own text
        break;
      case MULTICOLOR_CHANGE:
        break;
      case COLOR_CHANGE:
        if (!showSpeakerColourChange(text)) {
          return;
        }
        break;
    }
  }
  ++_nWordsInLine;
  placeOnLine(text, isPunct);
  restartPeriodTimer();
  if (word.isAudioEvent()) {
    _nActiveLineCols = kAudioEventLineCols;
  }
}

bool CaptionFormatter::showSpeakerColourChange(std::string& text) {
  _currentSpeaker = _currentSpeaker == 0 ? 1 : 0;
  const int lineCols = std::max(_nActiveLineCols, _nScreenLineCols);
  if (_nActiveLineCols > 0 && lineCols + 1 > static_cast<int>(_nLineColWidth)) {
    // No column left for the colour code: the next line starts in the colour.
    startNewLine();
  } else {
    appendSpeakerColour();
    abuseSpacingAttribute = true;
    ++_nActiveLineCols;
  }
  if (text == kSpeakerChangeChevrons) {
    return false;
  }
  const size_t chevrons = text.find(kSpeakerChangeChevrons);
  if (chevrons != std::string::npos) {
    text = TrimLeadingSpace(text.substr(chevrons + sizeof kSpeakerChangeChevrons - 1));
    return true;
  }
  // A labelled word: the colour stands for the label, the word is still spoken text.
  const size_t label = text.find(kLabelSeparator);
  if (label == std::string::npos) {
    return false;
  }
  text = TrimLeadingSpace(text.substr(label + sizeof kLabelSeparator - 1));
  return true;
}

// --- Lines -------------------------------------------------------------------

void CaptionFormatter::placeOnLine(std::string text, bool isPunct) {
  // What is counted, kept and backspaced is exactly what is drawn: no bad
  // UTF-8, and no controls from peer text (a command byte at the encoder's
  // port; a line feed, a carriage return the line count never sees).
  text = cc::drawableUtf8(text);
  if (text.empty()) {
    return;
  }
  if (_bAllCaps) {
    text = UpperInGlobalLocale(text);
  }
  while (!text.empty()) {
    int width = static_cast<int>(_nLineColWidth);
    const bool bPunctToken = IsPunctuationToken(text);
    bool bSpaced = !(bPunctToken || _nActiveLineCols == 0 || abuseSpacingAttribute);
    int lineCols = std::max(_nActiveLineCols, _nScreenLineCols);
    if (lineCols + Characters(text) + (bSpaced ? 1 : 0) > width) {
      if (bPunctToken && overflowColumnOnScreen()) {
        VoroAPI::log->printToLog("Punctuation overflow required for \"%s\"\n", _currentLine.c_str());
        drawPiece(text, isPunct);
        return;
      }
      startNewLine();
      width = static_cast<int>(_nLineColWidth);
      bSpaced = !(bPunctToken || _nActiveLineCols == 0 || abuseSpacingAttribute);
      lineCols = std::max(_nActiveLineCols, _nScreenLineCols);
    }
    // Wider than what a fresh line holds: the rest goes on the next line, so
    // that nothing is drawn past the window's edge.
    const int room = std::max(1, width - lineCols - (bSpaced ? 1 : 0));
    const size_t pieceBytes = CharacterPrefixBytes(text, room);
    const std::string piece = text.substr(0, pieceBytes);
    text.erase(0, pieceBytes);
    drawPiece(bSpaced ? " " + piece : piece, isPunct);
  }
}

void CaptionFormatter::drawPiece(const std::string& piece, bool isPunct) {
  abuseSpacingAttribute = false;
  _sTextOnly += piece;
  addLineColumns(Characters(piece));
  _currentLine += piece;
  _s608Data += cc::utf8To608(piece, _ccService);
  _bLastCharIsPunctuation = isPunct;
  emitTestOutput(piece);
  if (_displayStyle == POPON && !_bPopOnTimerRunning) {
    // Text loaded with no flip to come would stay hidden while speech pauses.
    startPopOnTimer();
  }
}

// A mark may stand one column past the window, but not past the screen.
bool CaptionFormatter::overflowColumnOnScreen() const {
  const unsigned lastColumn =
      std::max(cc::kScreenColumns, _nLineColIndent + _nLineColWidth);
  return _nLineColIndent + static_cast<unsigned>(std::max(0, _nScreenLineCols)) + 1 <= lastColumn;
}

void CaptionFormatter::addLineColumns(int columns) {
  _nActiveLineCols += columns;
  _nScreenLineCols += columns;
}

// Takes the last word's mark off the screen, but only while it is the last
// thing on the current line: on a new line the backspace would hit another
// line's text, or the first column.
void CaptionFormatter::eraseDrawnMark(const WordInfo& lastWord) {
  const std::string mark = lastWord.getPunctuation();
  if (mark.empty() || !_bLastCharIsPunctuation || _currentLine.size() < mark.size() ||
      _currentLine.compare(_currentLine.size() - mark.size(), mark.size(), mark) != 0) {
    return;
  }
  backspace(static_cast<unsigned>(Characters(mark)), true);
}

void CaptionFormatter::backspace(unsigned count, bool bReduce) {
  for (unsigned i = 0; i < count; ++i) {
    const std::string code = cc::miscCode(_ccService, cc::kBackspace);
    _s608Data += code;
    PopLastCharacter(_sTextOnly);
    PopLastCharacter(_currentLine);
    emitTestOutput(code);
    if (bReduce && _nActiveLineCols >= 1) {
      --_nActiveLineCols;
      _nScreenLineCols = std::max(0, _nScreenLineCols - 1);
    }
  }
}

void CaptionFormatter::startNewLine() {
  if (_nActiveLineCols <= 0) {
    return;
  }
  _nScreenLineCols = 0;
  appendLineStart();
  _sTextOnly += "\n";
  if (!_currentLine.empty()) {
    std::printf("current line: *%s* size: %zu _nActiveLineCols: %d\n", _currentLine.c_str(), _currentLine.size(),
                _nActiveLineCols);
  }
  _lastLine = _currentLine;
  _currentLine.clear();
  // A colour code that the line start drew is not counted: a line holding
  // only that code is still empty.
  _nActiveLineCols = 0;
  _nWordsInLine = 0;
  restartPeriodTimer();
  emitTestOutput("\n");
}

// --- Line-start commands -----------------------------------------------------

void CaptionFormatter::appendLineStart() {
  const unsigned baseRow = _captionPlacement.baseRow;
  const unsigned numRows = _captionPlacement.numRows;
  const unsigned indent = _captionPlacement.colIndent;
  _nLineColIndent = indent;
  _nLineColWidth = _captionPlacement.colWidth;
  if (!_useNewfor) {
    // Whatever window was put in force, a CEA-608 row ends at column 32.
    const unsigned room = cc::kScreenColumns - std::min(indent, cc::kScreenColumns);
    _nLineColWidth = std::min(_nLineColWidth, room);
  }
  unsigned row = baseRow;
  if (_displayStyle == ROLLUP) {
    _s608Data += cc::miscCode(_ccService, static_cast<uint8_t>(cc::kRollUpBase + numRows));
    _s608Data += cc::miscCode(_ccService, cc::kCarriageReturn);
  } else {
    // A caption whose window moved is shown before loading goes on in the
    // new one: its rows would otherwise mix with the new window's.
    const bool bWindowMoved = _bPopOnLoading && (baseRow != _popOnLoadBaseRow || numRows != _popOnLoadNumRows);
    // At or past full: a window with fewer rows than the caption began with
    // must still flip.
    if (_popOnLineCount + 1 >= numRows || bWindowMoved) {
      flipPopOn();
    } else {
      ++_popOnLineCount;
    }
    _bPopOnLoading = true;
    _popOnLoadBaseRow = baseRow;
    _popOnLoadNumRows = numRows;
    row = baseRow - numRows + _popOnLineCount + 1;
  }
  const bool bYellowPac = indent < 4 && _currentSpeaker != 0;
  _s608Data += bYellowPac ? cc::yellowPac(row) : cc::indentPac(row, indent);
  _s608Data += cc::tabOffset(indent);
  if (!bYellowPac && _currentSpeaker != 0) {
    appendSpeakerColour();
    abuseSpacingAttribute = true;
    ++_nActiveLineCols;
  }
}

void CaptionFormatter::flipPopOn() {
  _popOnTimer->cancel();
  _s608Data += cc::miscCode(_ccService, cc::kEraseDisplayedMemory);
  _s608Data += cc::miscCode(_ccService, cc::kEndOfCaption);
  _s608Data += cc::miscCode(_ccService, cc::kResumeCaptionLoading);
  _popOnLineCount = 0;
  startPopOnTimer();
}

void CaptionFormatter::startPopOnTimer() {
  _popOnTimer->startWait(std::chrono::milliseconds(kPopOnTimeoutMs), guarded(&CaptionFormatter::onPopOnTimer));
  _bPopOnTimerRunning = true;
}

void CaptionFormatter::appendSpeakerColour() {
  _s608Data += cc::speakerColour(_currentSpeaker);
  ++_nScreenLineCols;
}

// --- Timers ------------------------------------------------------------------

CaptionTimer::Handler CaptionFormatter::guarded(void (CaptionFormatter::*handler)(const boost::system::error_code&)) {
  std::weak_ptr<char> alive = _alive;
  return [this, alive, handler](const boost::system::error_code& error) {
    if (alive.expired()) {
      return;  // the formatter is gone
    }
    (this->*handler)(error);
  };
}

void CaptionFormatter::restartPeriodTimer() {
  _periodTimer->startWait(std::chrono::milliseconds(periodTimeout), guarded(&CaptionFormatter::onPeriodTimer));
}

void CaptionFormatter::stopPeriodTimer() { _periodTimer->cancel(); }

void CaptionFormatter::onPeriodTimer(const boost::system::error_code& error) {
  if (!_pLastSentWord || error == boost::asio::error::operation_aborted) {
    return;
  }
  if (error) {
    VoroAPI::log->printToLog("TRACE: period timer error\n");
    VoroAPI::log->printToLog("TRACE: ERROR: %s\n", error.message().c_str());
    return;
  }
  completePeriod();
}

// Speech has paused: the last word's punctuation, or a period, goes out now.
void CaptionFormatter::completePeriod() {
  if (!_pLastSentWord) {
    return;
  }
  checkLastWord(true);
  if (!_bLastCharIsPunctuation && _useEngPunctuation) {
    _pLastSentWord->addPunctuation(".", true);
    checkLastWord(true);
  }
}

void CaptionFormatter::onPopOnTimer(const boost::system::error_code& error) {
  if (_displayStyle != POPON || error == boost::asio::error::operation_aborted) {
    return;
  }
  _bPopOnTimerRunning = false;
  if (error) {
    VoroAPI::log->printToLog("TRACE: pop-on timer error\n");
    VoroAPI::log->printToLog("TRACE: ERROR: %s\n", error.message().c_str());
    return;
  }
  _s608Data += cc::miscCode(_ccService, cc::kEraseDisplayedMemory);
  _s608Data += cc::miscCode(_ccService, cc::kEndOfCaption);
  // Before the callback: a sender that drops the bytes starts a new line.
  _popOnLineCount = 0;
  _bPopOnLoading = false;
  // The memory now loading has no row yet: text that went on without a
  // preamble would land nowhere on screen.
  if (_nActiveLineCols > 0) {
    startNewLine();
  } else {
    appendLineStart();
  }
  sendPending();
}

// Nothing pending sends nothing: the sender would frame an empty command.
void CaptionFormatter::sendPending() {
  if (_sendCaptions && !_s608Data.empty()) {
    _sendCaptions(_s608Data);
  }
}

void CaptionFormatter::emitTestOutput(const std::string& text) {
  if (_testOutputCallback) {
    _testOutputCallback(text);
  }
}

// --- Framing -----------------------------------------------------------------

std::string CaptionFormatter::getCommands() { return getCommands(_s608Data); }

std::string CaptionFormatter::getCommands(std::string data) {
  std::string result;
  if (_useNewfor) {
    result = std::move(data);
  } else {
    if (_bytesSinceBlockUpstream > kBlockCommandInterval) {
      result += cc::blockCommand(_ccService);
      _bytesSinceBlockUpstream = 0;
    }
    result += cc::modeCommand(_ccService);
    result += data;
    result += cc::kEndOfData;
  }
  _s608Data.clear();
  _sTextOnly.clear();
  _bytesSinceBlockUpstream += result.size();
  return result;
}

std::string CaptionFormatter::getCCServicePrefix(int service) {
  return std::string(1, static_cast<char>(cc::miscControlByte(service < 0 ? 0 : static_cast<unsigned>(service))));
}

void CaptionFormatter::print608(std::string s608Data, bool bStdOut) {
  if (bStdOut) {
    std::fputs(cc::dump608(s608Data).c_str(), stdout);
  }
}

// --- Placement -----------------------------------------------------------------

void CaptionFormatter::setCaptionPlacement(unsigned baseRow, unsigned numRows, unsigned colWidth, unsigned colIndent,
                                           bool useNewfor) {
  _captionPlacement = CaptionPlacement(baseRow, numRows, colWidth, colIndent, useNewfor);
}

void CaptionFormatter::setCaptionPlacement(CaptionPlacement placement) { _captionPlacement = placement; }

bool CaptionFormatter::placeCaptionsAround(std::vector<BoundingBox>& avoidAreas) {
  std::printf("debug: trying auto-place have %lu avoid areas\n", static_cast<unsigned long>(avoidAreas.size()));
  CaptionPlacement candidate = _preferredCaptionPlacement;
  unsigned tries = 0;
  unsigned code = 0;
  const auto overlapsAny = [&avoidAreas](const CaptionPlacement& placement) {
    const BoundingBox box = placement.getBoundingBox();
    return std::any_of(avoidAreas.begin(), avoidAreas.end(),
                       [&box](const BoundingBox& avoid) { return box.overlaps(avoid, 0.0); });
  };
  while (overlapsAny(candidate) && tries + 1 < kRelocateTries) {
    ++tries;
    code = RELOCATE_TEST_ORDER[tries];
    candidate = (code & kRelocateFromWindowInForce) != 0 ? _captionPlacement : _preferredCaptionPlacement;
    if ((code & kRelocateGiveUp) != 0) {
      break;
    }
    if ((code & kRelocateFlip) != 0) {
      candidate.vertical_flip();
    }
    if ((code & kRelocateBumpThree) != 0) {
      candidate.bump(3);
    } else if ((code & kRelocateBumpTwo) != 0) {
      candidate.bump(2);
    } else if ((code & kRelocateBumpOne) != 0) {
      candidate.bump(1);
    }
    if ((code & kRelocateOneRowFewer) != 0) {
      candidate.reduce_rows(1);
    }
    if ((code & kRelocateIndentEight) != 0) {
      candidate.add_indent(8);
    } else if ((code & kRelocateIndentFour) != 0) {
      candidate.add_indent(4);
    }
    if ((code & kRelocateNarrowEight) != 0) {
      candidate.reduce_width(8);
    } else if ((code & kRelocateNarrowFour) != 0) {
      candidate.reduce_width(4);
    }
  }
  std::printf("Debug: Positioning: took %u tries to place captions and selected relocate code 0x%x\n", tries, code);
  if (code == _relocateCode_d && code != _setRelocateCode) {
    std::printf("Changing relocate code to 0x%x!\n", code);
    setCaptionPlacement(candidate);
    _setRelocateCode = code;
  }
  _relocateCode_d = code;
  return true;
}

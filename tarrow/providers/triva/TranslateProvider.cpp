/*
 * Takes caption text in and caption words out, with the engine's _startGet between them. Text goes
 * through the sentencer, whose finished units, or the remainder cut off by the idle timer, pass to
 * _routeUnit and from there to translation or straight to speech. A translation comes back through
 * _readTranslation, which strips the markup, speaks the text if speech is on, and builds the words
 * for the callback. The phrase trees, the sentencer and the languages are state shared across
 * units, so units must be handled in order.
 */
#include "TranslateProvider.h"

#include <boost/asio/error.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "GoogleTextToSpeechProvider.h"
#include "LogPrint.h"
#include "SubstitutionPass.h"
#include "WordInfo.h"
#include "WordList.h"

namespace {

std::vector<std::string> tokensOf(const std::string& text) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text) {
    // Runs of blanks and line breaks give no empty tokens: "a  b\n" yields "a" and "b".
    if (c == ' ' || c == '\n') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

// Bytes 0x80 to 0xBF continue a UTF-8 character, so chunksOf never cuts before one of them.
bool beginsCharacter(unsigned char byte) { return byte <= 0x7E || byte >= 0xC0; }

// A token of a language written without blanks, cut into chunks of `size`
// characters; the last chunk holds the rest.
std::vector<std::string> chunksOf(const std::string& token, size_t size) {
  std::vector<std::string> chunks;
  size_t start = 0;
  size_t characters = 0;
  // A character is counted when the next one begins, so i also runs to token.size() to close the
  // last. With size 6, fourteen three-byte characters are cut at bytes 18 and 36, and the last 6
  // bytes go out as the rest; twelve characters end exactly at 36 and leave no rest.
  for (size_t i = 1; i <= token.size(); ++i) {
    if (i < token.size() && !beginsCharacter(static_cast<unsigned char>(token[i]))) continue;
    if (++characters < size) continue;
    const std::string chunk = token.substr(start, i - start);
    std::printf("test - chopped string starting at byte %lu, len %lu bytes, result %s\n",
                static_cast<unsigned long>(start), static_cast<unsigned long>(chunk.size()), chunk.c_str());
    chunks.push_back(chunk);
    start = i;
    characters = 0;
  }
  if (start < token.size()) chunks.push_back(token.substr(start));
  return chunks;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement is not replaced again:
  // "&amp;amp;" becomes "&amp;" and stays so. `from` must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string getNoTranslateSubstitutedText(const std::string& text, MultiTreeParams& trees, const std::string& mode) {
  WordList words;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ' ')) {
    if (piece.empty()) continue;
    auto pWord = std::make_shared<WordInfo>(piece);
    const std::string punctuation = pWord->getPunctuation();
    if (!punctuation.empty() && punctuation != ",") pWord->addPunctuation(punctuation, true);
    words.addWord(pWord);
  }
  bool nextProcessedWordToUpper = false;
  std::shared_ptr<WordInfo> lastProcessedWord;
  // The two locals start afresh on each call, so only `trees` carries matching state from one unit
  // to the next.
  processWordsForSubstitutions(words, trees, nextProcessedWordToUpper, lastProcessedWord, mode, false);

  std::string out;
  for (const auto& pWord : words.getWords()) {
    if (!pWord) continue;
    const std::string word = pWord->getWord();
    // The spans must hug their phrase: no blank follows the opening mark, and the one before the
    // closing mark is taken back. The words open, New, York, close, is come out as open, "New
    // York", close, " is".
    if (word == kNoTranslateSpanClose && !out.empty() && out.back() == ' ') out.pop_back();
    out += word;
    if (word != kNoTranslateSpanOpen) out += ' ';
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string removeNoTranslateMarkup(std::string text) {
  // Tags go before the entities are put back, so a tag that was escaped in the caption text is not
  // taken for markup and stays as text.
  replaceAll(text, kNoTranslateSpanOpen, "");
  replaceAll(text, "<span class=\"notranslate\">", "");
  replaceAll(text, kNoTranslateSpanClose, "");
  replaceAll(text, "&lt;", "<");
  replaceAll(text, "&gt;", ">");
  replaceAll(text, "&quot;", "\"");
  replaceAll(text, "&apos;", "'");
  replaceAll(text, "&#39;", "'");
  // Last, so that an escaped entity ("&amp;lt;") comes out as written.
  replaceAll(text, "&amp;", "&");
  return text;
}

TranslateProvider::TranslateProvider(boost::asio::io_context& ios)
    : _ios(ios), _sendRemainderTimer(AsrClock::current().makeTimer(ios)) {}

TranslateProvider::~TranslateProvider() {
  *_alive = false;
  _sendRemainderTimer->cancel();
}

void TranslateProvider::setLanguages(std::string from, std::string to) {
  _langFrom = std::move(from);
  _langTo = std::move(to);
  std::printf("from: %s\nto: %s\n", _langFrom.c_str(), _langTo.c_str());
  // Only the first two characters count, so "ja-JP" and "zh-TW" match as well; a shorter or empty
  // code simply does not match.
  _langWithoutSpaces = _langTo.compare(0, 2, "ja") == 0 || _langTo.compare(0, 2, "zh") == 0;
}

void TranslateProvider::setEngine(std::string engine) {
  _engine = std::move(engine);
  std::printf("Translate Engine: %s\n", _engine.c_str());
}

void TranslateProvider::setContext(bool bContext) {
  _bContext = bContext;
  if (bContext) std::cout << "Translate context is activated" << std::endl;
}

void TranslateProvider::setTone(std::string tone) {
  _tone = std::move(tone);
  if (_tone == "formal") std::cout << "Translate has formal translations activated" << std::endl;
  if (_tone == "informal") std::cout << "Translate has informal translations activated" << std::endl;
}

void TranslateProvider::setGlossary(std::string glossaryID) {
  _glossaryID = std::move(glossaryID);
  if (!_glossaryID.empty()) std::printf("Translate is using glossary: %s\n", _glossaryID.c_str());
}

void TranslateProvider::setNoTranslateTrees(SubstitutionNode* sensRoot, SubstitutionNode* insensRoot) {
  // n counts the entries of `trees`, so the two lines must change together.
  _noTranslateTrees.trees = {SingleTreeParams(sensRoot), SingleTreeParams(insensRoot)};
  _noTranslateTrees.n = 2;
}

void TranslateProvider::enableTextToSpeech(bool provide, const std::string& language,
                                           send_generated_audio_handler_type handler) {
  _bProvideTTS = provide;
  // Switching speech off keeps an existing provider; the flag alone stops its use, so both are
  // tested before speaking.
  if (!provide) return;
  enableTextToSpeech(std::make_unique<GoogleTextToSpeechProvider>(_ios, language), std::move(handler));
}

void TranslateProvider::enableTextToSpeech(std::unique_ptr<TextToSpeechProvider> provider,
                                           send_generated_audio_handler_type handler) {
  _bProvideTTS = provider != nullptr;
  _ttsProvider = std::move(provider);
  if (_ttsProvider) _ttsProvider->setAudioOutHandler(std::move(handler));
}

void TranslateProvider::sendRecoveredCaptions(std::string text) {
  std::printf("translate provider recovered: *%s*\n", text.c_str());
  if (text.empty()) {
    std::cout << "no text" << std::endl;
  } else {
    const std::string unit = _tSentencer.addText(std::move(text));
    if (!unit.empty()) {
      std::printf("sending out (recovered captions):\n*%s*\n\n", unit.c_str());
      _routeUnit(unit);
    }
  }
  // Reached for empty text too, so each call restarts the idle time.
  _armIdleTimer();
}

void TranslateProvider::_armIdleTimer() {
  _sendRemainderTimer->cancel();
  _sendRemainderTimer->expiresFromNow(boost::posix_time::milliseconds(_nInputIdleLimitMilliSecs));
  std::weak_ptr<bool> alive = _alive;
  _sendRemainderTimer->asyncWait([this, alive](const boost::system::error_code& ec) {
    const auto life = alive.lock();
    if (!life || !*life) return;
    _sendCaptionTimerHandler(ec);
  });
}

void TranslateProvider::_sendCaptionTimerHandler(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  const std::string unit = _tSentencer.forceNewOutputAtLastWordBoundary();
  std::printf("timer expired - sending \n*%s*\n\n", unit.c_str());
  // The timer is not armed again here: after one cut it rests until the next captions arrive.
  if (!unit.empty()) _routeUnit(unit);
}

void TranslateProvider::_routeUnit(const std::string& unit) {
  // The codes are compared as whole strings: with speech on, "en-US" to "en-US" is spoken directly
  // without the translation child, while "en-US" to "en-GB" is translated.
  if (!_bProvideTTS || _langFrom != _langTo) {
    (void)_startGet(unit);
    return;
  }
  if (_ttsProvider) (void)_ttsProvider->startGet(unit);
}

std::string TranslateProvider::_markProtectedPhrases(const std::string& unit) {
  return getNoTranslateSubstitutedText(unit, _noTranslateTrees, kNoTranslateSpanMode);
}

void TranslateProvider::_reportChildGone(const std::string& line, bool bSettingsFault) {
  if (_bChildGoneReported) return;
  // Set before the callback, so a further report made while it runs is dropped.
  _bChildGoneReported = true;
  std::cout << line << std::endl;
  VoroAPI::log->printToLog("%s\n", line.c_str());
  asr_error_code code = bSettingsFault ? ERROR_SETTINGS : ERROR_GENERAL;
  if (_userErrorHandler) _userErrorHandler(code, _audioChannelIdx);
}

void TranslateProvider::_readTranslation(const std::string& text) {
  const std::string plain = removeNoTranslateMarkup(text);
  _sTranslation = TranslateSentencer::clean_captions(plain);
  std::printf("returned translation block:\n*%s*\n\n", _sTranslation.c_str());
  // Speech gets the text without markup but before clean_captions, which serves the captions only.
  if (_bProvideTTS && _ttsProvider) (void)_ttsProvider->startGet(plain);

  WordList words;
  for (const std::string& token : tokensOf(_sTranslation)) {
    std::vector<std::string> pieces =
        _langWithoutSpaces ? chunksOf(token, kCharactersPerChunk) : std::vector<std::string>{token};
    for (const std::string& piece : pieces) {
      auto pWord = std::make_shared<WordInfo>(piece);
      pWord->checkTranslateAudioEvent();
      words.addWord(pWord);
    }
  }
  // A block of nothing but blanks and line breaks gives no words, and the callback is not called.
  if (words.hasWords() && _sendWordsHandler) _sendWordsHandler(words);
}

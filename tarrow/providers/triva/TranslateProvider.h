#pragma once
// The base of the translation engines: the caption text already in the
// program arrives through sendRecoveredCaptions, the sentencer cuts it into
// units (an idle timer cuts at a word boundary after 2700 ms without text),
// each unit goes to the engine's _startGet, and what the engine reads back
// goes through _readTranslation, which turns it into caption words for the
// track and hands it to speech synthesis when that is on.
//
// Everything runs on the engine's I/O thread (caption feedback, the idle
// timer and the engines' read ticks are handlers of one I/O context); the
// words callback is called there. No locks. The timer comes from the clock in
// force (AsrClock), so tests run the idle time by hand.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "AsrClock.h"
#include "AsrProvider.h"
#include "GeneratedAudioHandler.h"
#include "SubstitutionTree.h"
#include "TextToSpeechProvider.h"
#include "TranslateSentencer.h"

// The text with its protected phrases wrapped in no-translate spans (mode
// "html_span_class"; every other word HTML-escaped). Words at the end that
// may begin a protected phrase stay in `trees` and come out with the next
// call.
[[nodiscard]] std::string getNoTranslateSubstitutedText(const std::string& text, MultiTreeParams& trees,
                                                        const std::string& mode);

// The span markup taken out of a translation and the entities the marking
// made put back ("&amp;" to "&", and "&lt;", "&gt;", "&quot;", "&apos;",
// "&#39;"), so none of it reaches captions or speech.
[[nodiscard]] std::string removeNoTranslateMarkup(std::string text);

class TranslateProvider : public AsrProvider {
 public:
  static constexpr int kInputIdleLimitMillis = 2700;
  // Characters per caption word for a target written without blanks.
  static constexpr size_t kCharactersPerChunk = 6;

  explicit TranslateProvider(boost::asio::io_context& ios);
  ~TranslateProvider() override;

  void setLanguages(std::string from, std::string to);
  void setEngine(std::string engine);
  void setContext(bool bContext);
  void setTone(std::string tone);
  void setGlossary(std::string glossaryID);
  void setNoTranslateTrees(SubstitutionNode* sensRoot, SubstitutionNode* insensRoot);
  // Speech of the translation (or of the captions themselves, when both
  // languages are the same) through the Google script child for `language`.
  void enableTextToSpeech(bool provide, const std::string& language, send_generated_audio_handler_type handler);
  // The same with a speech provider made by the caller (an offline child, or
  // a test's); taken over.
  void enableTextToSpeech(std::unique_ptr<TextToSpeechProvider> provider, send_generated_audio_handler_type handler);

  void sendRecoveredCaptions(std::string text) override;
  [[nodiscard]] bool isActive() override { return true; }
  [[nodiscard]] int startConnection() override = 0;

  // Text read from the translation child.
  void _readTranslation(const std::string& text);

  [[nodiscard]] const std::string& lastTranslation() const { return _sTranslation; }
  [[nodiscard]] TextToSpeechProvider* textToSpeech() const { return _ttsProvider.get(); }
  [[nodiscard]] const TranslateSentencer& sentencer() const { return _tSentencer; }
  // Why the translation child can never run (empty when it can); the
  // start-up refuses such a provider.
  [[nodiscard]] const std::string& startFault() const { return _sStartFault; }

 protected:
  // Sends one unit for translation.
  virtual int _startGet(std::string sText) = 0;
  virtual void _setTranslation(const boost::system::error_code& ec) { (void)ec; }

  // The unit with its protected phrases marked, for the child.
  [[nodiscard]] std::string _markProtectedPhrases(const std::string& unit);
  // A translation child is gone for good: logged and reported once through
  // the error callback, which ends the engine: as a settings fault when the
  // child never answered (it never ran: interpreter, script or their
  // setup), else as a fatal recogniser error.
  void _reportChildGone(const std::string& line, bool bSettingsFault);

  std::string _langFrom;
  std::string _langTo;
  std::string _engine;
  bool _bContext = false;
  std::string _tone;
  std::string _glossaryID;
  std::string _sTranslation;
  bool _bProvideTTS = false;
  boost::asio::io_context& _ios;
  std::string _sStartFault;

 private:
  void _sendCaptionTimerHandler(const boost::system::error_code& ec);
  void _routeUnit(const std::string& unit);
  void _armIdleTimer();

  std::unique_ptr<AsrTimer> _sendRemainderTimer;
  int _nInputIdleLimitMilliSecs = kInputIdleLimitMillis;
  TranslateSentencer _tSentencer;
  bool _langWithoutSpaces = false;
  MultiTreeParams _noTranslateTrees;
  std::unique_ptr<TextToSpeechProvider> _ttsProvider;
  bool _bChildGoneReported = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

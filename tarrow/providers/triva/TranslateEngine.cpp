/*
 * Runs one translation script child for an engine key and passes text through it line by line. The
 * constructor builds the argument list and starts the child; after that _startGet writes a marked
 * unit and at once reads whatever is there, which may answer an earlier unit. Output returns
 * through the reader to _takeChildOutput, which gives it to the base class. A start fault, a
 * broken pipe and an ended child all meet in _reportGone, which picks the kind of error by whether
 * the child was ever heard.
 */
#include "TranslateEngine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "LogPrint.h"

namespace {

// Bytes at the end of `text` that begin a UTF-8 character not yet complete.
size_t unfinishedCharacterBytes(const std::string& text) {
  // Walks back from the end to the last lead byte and compares the length it announces with the
  // bytes present. Text ending in E2 82 passes 82, finds E2 at back = 2 with length 3, and returns
  // 2; once AC has arrived, back is 3 and the result is 0. Three steps are enough, since an
  // unfinished character has at most three bytes.
  const size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(text[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    // ASCII and bytes that are no valid lead keep length 1, which is never more than `back`, so
    // they are not held.
    size_t length = 1;
    if ((byte & 0xE0) == 0xC0) length = 2;
    else if ((byte & 0xF0) == 0xE0) length = 3;
    else if ((byte & 0xF8) == 0xF0) length = 4;
    return length > back ? back : 0;
  }
  // Reached with empty text or when the bytes looked at are all continuation bytes, as at the end
  // of the complete four-byte character F0 9F 98 80; nothing is held back.
  return 0;
}

// The whole characters of what the child wrote; at its end, all of it.
size_t wholeCharacterBytes(const std::string& pending, bool ended) {
  return ended ? pending.size() : pending.size() - unfinishedCharacterBytes(pending);
}

}  // namespace

ScriptChildSettings translateChildSettings(const std::string& engineKey) {
  ScriptChildSettings settings;
  if (engineKey == "google-translate") {
    settings.interpreterVariable = "GOOGLE_TRANSLATE_PYTHON_INTERPRETER";
    settings.defaultInterpreter = "./providers/triva/google/googletranslatescript/venv/bin/python";
    settings.scriptVariable = "GOOGLE_TRANSLATE_PYTHON_SCRIPT";
    settings.defaultScript = "./providers/triva/google/google_translate_v3.py";
  } else if (engineKey == "deepl-translate") {
    settings.interpreterVariable = "DEEPL_TRANSLATE_PYTHON_INTERPRETER";
    settings.defaultInterpreter = "./providers/triva/deepl/venv/bin/python";
    settings.scriptVariable = "DEEPL_TRANSLATE_PYTHON_SCRIPT";
    settings.defaultScript = "./providers/triva/deepl/deepl_translate.py";
  } else if (engineKey == "microsoft-translate") {
    settings.interpreterVariable = "MICROSOFT_TRANSLATE_PYTHON_INTERPRETER";
    settings.defaultInterpreter = "./providers/triva/microsoft/microsofttranslatescript/venv/bin/python";
    settings.scriptVariable = "MICROSOFT_TRANSLATE_PYTHON_SCRIPT";
    settings.defaultScript = "./providers/triva/microsoft/microsofttranslatescript/microsoft_translate.py";
  }
  return settings;
}

std::vector<std::string> translateChildCommand(const TranslateProviderInitParams& record,
                                               const ScriptChildSettings& settings) {
  const std::string interpreter = settings.interpreter();
  // Interpreter and script come first for every key, so argv[0] and argv[1] exist for the failure
  // messages in _start.
  std::vector<std::string> argv = {interpreter, settings.script(), record.from, record.to};
  if (record.engine == "deepl-translate") {
    argv.push_back(record.bContext ? "true" : "false");
    argv.push_back(record.tone);
  }
  // Pushed even when empty, so the argument count is fixed for each key: seven for
  // "deepl-translate", five for the others.
  argv.push_back(record.glossaryID);
  return argv;
}

TranslateEngine::TranslateEngine(TranslateProviderInitParams* record, boost::asio::io_context& ios)
    : TranslateEngine(record, ios, translateChildSettings(record->engine)) {}

// The reader's settings copy _translateEngine and its handler uses this object, so _reader must
// stay declared after the other members: it is then built last and destroyed first.
TranslateEngine::TranslateEngine(TranslateProviderInitParams* record, boost::asio::io_context& ios,
                                 const ScriptChildSettings& settings)
    : TranslateProvider(ios),
      _settings(settings),
      _translateEngine(record->engine),
      _reader(ios, {_translateEngine, kFirstTickMillis, kTickMillis, kReadPiece, kReadCap}, wholeCharacterBytes,
              [this](ScriptChildOutput output) { _takeChildOutput(output); }) {
  _start(*record, settings);
}

TranslateEngine::~TranslateEngine() = default;

void TranslateEngine::_start(TranslateProviderInitParams& record, const ScriptChildSettings& settings) {
  _strContext = record.bContext ? "true" : "false";
  const std::vector<std::string> argv = translateChildCommand(record, settings);
  int error = 0;
  const char* key = _translateEngine.c_str();
  const std::string fault = settings.startFault();
  // No child is started, but the reader's tick is already armed: its first read finds no running
  // child, and _reportGone then passes this fault to the error callback.
  if (!fault.empty()) {
    _sStartFault = _translateEngine + ": no translation child: " + fault;
    VoroAPI::log->printToLog("%s\n", _sStartFault.c_str());
    return;
  }
  switch (_reader.start(argv, error)) {
    case LongLivedScriptChild::StartResult::kStarted:
      return;
    case LongLivedScriptChild::StartResult::kNoSocketPair:
      std::cout << _translateEngine << ": failed to create socketpair" << std::endl;
      VoroAPI::log->printToLog("%s: failed to create socketpair\n", key);
      _sStartFault = _translateEngine + ": failed to create socketpair: " + std::strerror(error);
      break;
    case LongLivedScriptChild::StartResult::kNoSpawn:
      std::fprintf(stderr, "Execl Failed %s %s: %s\n", argv[0].c_str(), argv[1].c_str(), std::strerror(error));
      std::fprintf(stderr, "%s Child: Failed with errno: %d\n", key, error);
      std::fprintf(stderr, "Additional info about Execl Failure: %s\n", std::strerror(error));
      VoroAPI::log->printToLog("%s: translation child '%s' '%s' could not be started: %s\n", key, argv[0].c_str(),
                               argv[1].c_str(), std::strerror(error));
      _sStartFault = _translateEngine + ": the translation child '" + argv[0] + "' could not be started: " +
                     std::strerror(error);
      break;
  }
}

void TranslateEngine::close() {
  // Ends the polling only; the child stays with the reader until the engine is destroyed.
  _reader.stopTicks();
  setAsrStatus("Closed");
}

int TranslateEngine::_startGet(std::string sText) {
  // Built once and used again in the failure log: marking works on the phrase trees' state, so a
  // second call for the same unit could give other text.
  const std::string payload = payloadFor(sText);
  const std::string& key = _translateEngine;
  int error = 0;
  const long written = _reader.write(payload, error);
  if (written < 0) {
    std::cout << key
              << ": failed to send text to child for translation! This text is not saved for later, and will not "
                 "appear at all in captions!"
              << std::endl;
    std::cout << key << ": failed write text: " << payload << std::endl;
    VoroAPI::log->printToLog(
        "%s: failed to send text to child for translation! This text is not saved for later, and will not appear at "
        "all in captions!\n",
        key.c_str());
    VoroAPI::log->printToLog_str(key + ": failed to write text: " + payload + "\n");
    // Only EPIPE counts as the child's end; any other write error loses this unit and leaves the
    // engine going.
    if (error == EPIPE) _reportGone("is gone");
  } else {
    std::cout << key << ": parent wrote " << written << "/" << payload.size() << " bytes to child" << std::endl;
    if (static_cast<size_t>(written) < payload.size()) {
      std::cout << key
                << ": parent did not complete write to child process. Expect missing words in translated captions."
                << std::endl;
      VoroAPI::log->printToLog(
          "%s: parent did not complete write to child process. Expect missing words in translated captions.\n",
          key.c_str());
    }
  }
  // Done after a failed write too, since output for earlier units may still be waiting.
  _reader.read();
  return 0;
}

void TranslateEngine::_takeChildOutput(const ScriptChildOutput& output) {
  // Text comes before the end flag, so the last translation reaches the captions before the error
  // callback is called.
  if (!output.units.empty()) {
    std::cout << _translateEngine << ": parent read text=\"" << output.units << "\"" << std::endl;
    _readTranslation(output.units);
  }
  if (output.ended) _reportGone(_reader.child().running() ? "has ended" : "is gone");
}

void TranslateEngine::_reportGone(const std::string& what) {
  // A child that wrote even one byte is reported as a fatal error; one never heard is a settings
  // fault, with the start fault as the reason when there is one.
  if (_reader.heard()) {
    _reportChildGone(_translateEngine + ": the translation child " + what + "; no more translations", false);
    return;
  }
  // Not one answer: the child never worked, which a restart does not mend.
  const std::string why = !_sStartFault.empty()
                              ? _sStartFault
                              : _translateEngine + ": the translation child " + what +
                                    " before it wrote anything: check its interpreter and script (" +
                                    _settings.interpreterVariable + ", " + _settings.scriptVariable + ")";
  _reportChildGone(why, true);
}

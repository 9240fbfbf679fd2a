#include "GoogleTextToSpeechProvider.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "LogPrint.h"

namespace {

// Whole 16-bit samples; an odd byte at the child's end is never played.
size_t wholeSampleBytes(const std::string& pending, bool /*ended*/) {
  return pending.size() - pending.size() % GoogleTextToSpeechProvider::bytesPerSample;
}

}  // namespace

ScriptChildSettings GoogleTextToSpeechProvider::defaultChildSettings() {
  ScriptChildSettings settings;
  settings.interpreterVariable = "GOOGLE_TRANSLATE_PYTHON_INTERPRETER";
  settings.defaultInterpreter = "./providers/triva/google/venv/bin/python";
  settings.scriptVariable = "GOOGLE_TTS_PYTHON_SCRIPT";
  settings.defaultScript = "./providers/texttospeech/google/google_tts_script/google_tts.py";
  return settings;
}

GoogleTextToSpeechProvider::GoogleTextToSpeechProvider(boost::asio::io_context& ios, const std::string& sLang)
    : GoogleTextToSpeechProvider(ios, sLang, defaultChildSettings()) {}

GoogleTextToSpeechProvider::GoogleTextToSpeechProvider(boost::asio::io_context& ios, const std::string& sLang,
                                                       const ScriptChildSettings& settings)
    : TextToSpeechProvider(ios, sLang),
      _reader(ios, {"GTTS", kFirstTickMillis, kTickMillis, kReadPiece, kReadCap}, wholeSampleBytes,
              [this](ScriptChildOutput output) { _takeChildOutput(std::move(output)); },
              [this] { _printStatsEveryFewTicks(); }) {
  VoroAPI::log->printToLog("Initialized TTS\n");
  _start(settings);
}

GoogleTextToSpeechProvider::~GoogleTextToSpeechProvider() = default;

void GoogleTextToSpeechProvider::_start(const ScriptChildSettings& settings) {
  const std::string interpreter = settings.interpreter();
  const std::string script = settings.script();
  const std::vector<std::string> argv = {interpreter, script, _sLanguage};
  int error = 0;
  switch (_reader.start(argv, error)) {
    case LongLivedScriptChild::StartResult::kStarted:
      return;
    case LongLivedScriptChild::StartResult::kNoSocketPair:
      std::cout << "GT: failed to create socketpair" << std::endl;
      VoroAPI::log->printToLog("GT: failed to create socketpair\n");
      break;
    case LongLivedScriptChild::StartResult::kNoSpawn:
      std::fprintf(stderr, "Execl Failed %s %s: %s\n", interpreter.c_str(), script.c_str(), std::strerror(error));
      std::fprintf(stderr, "Google TTS Child: Failed with errno: %d\n", error);
      std::fprintf(stderr, "Additional info about Execl Failure: %s\n", std::strerror(error));
      VoroAPI::log->printToLog("GT: TTS child '%s' '%s' could not be started: %s\n", interpreter.c_str(),
                               script.c_str(), std::strerror(error));
      break;
  }
  _bGoneLogged = true;
}

std::string GoogleTextToSpeechProvider::utteranceLine(const std::string& sText) {
  size_t first = 0;
  while (first < sText.size() && std::ispunct(static_cast<unsigned char>(sText[first]))) ++first;
  if (first == sText.size()) return "";
  std::string text = sText.substr(first);
  for (size_t at = text.find(">>"); at != std::string::npos; at = text.find(">>", at)) text.erase(at, 2);
  // One utterance is one line.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text + "\n";
}

int GoogleTextToSpeechProvider::startGet(std::string sText) {
  const std::string line = utteranceLine(sText);
  if (line.empty()) {
    std::cout << "GTTS: ignoring all punctuation or empty sentence" << std::endl;
    return 0;
  }
  int error = 0;
  const long written = _reader.write(line, error);
  if (written < 0) {
    std::cout << "GTTS: failed to send text to child for text to speech This text is not saved for later, and will "
                 "not appear at all in audio!"
              << std::endl;
    std::cout << "GTTS: failed write text: " << line << std::endl;
    VoroAPI::log->printToLog(
        "GTTS: failed to send text to child for translation! This text is not saved for later, and will not appear at "
        "all in audio!\n");
    VoroAPI::log->printToLog("GTTS: failed to write text: %s\n", line.c_str());
    if (error == EPIPE) _childGone("EPIPE");
  } else {
    std::cout << "GTTS: parent wrote " << written << "/" << line.size() << " bytes to child" << std::endl;
    if (static_cast<size_t>(written) < line.size()) {
      std::cout << "GTTS: parent did not complete write to child process. Expect missing words in audio." << std::endl;
      VoroAPI::log->printToLog("GTTS: parent did not complete write to child process. Expect missing words in audio.\n");
    }
  }
  _reader.read();
  return 0;
}

void GoogleTextToSpeechProvider::close() { _reader.stopTicks(); }

void GoogleTextToSpeechProvider::_childGone(const char* why) {
  if (_bGoneLogged) return;
  _bGoneLogged = true;
  VoroAPI::log->printToLog("GTTS: the speech child has ended (%s); no more audio\n", why);
}

void GoogleTextToSpeechProvider::_takeChildOutput(ScriptChildOutput output) {
  if (output.ended) _childGone("end of file");
  if (output.bytesRead == 0) return;
  _lastBytesReadTime = AsrClock::current().now();
  _lastReadBytesAmount = static_cast<long>(output.bytesRead);
  std::cout << "GTTS: parent read audio bytes=" << output.bytesRead << std::endl;
  if (output.units.empty()) return;
  _processOutputAudio(std::move(output.units), 1, bytesPerSample, sampleRate, channels);
}

void GoogleTextToSpeechProvider::_printStatsEveryFewTicks() {
  if (_printStatsCount++ > kStatsEveryTicks - 1) {
    if (_lastBytesReadTime.is_not_a_date_time()) {
      VoroAPI::log->printToLog("TTS no last read bytes time!\n");
    } else {
      VoroAPI::log->printToLog("TTS last read %ld bytes at time %s!\n", _lastReadBytesAmount,
                               boost::posix_time::to_simple_string(_lastBytesReadTime).c_str());
    }
    _printStatsCount = 0;
  }
}

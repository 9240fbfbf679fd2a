#include "AsrMessage.h"

#include "LogLimiter.h"
#include "LogPrint.h"

namespace {

// A service can report errors with every message.
VoroAPI::LogLimiter& ErrorLog() {
  static VoroAPI::LogLimiter limit({"WARNING: ", " more recogniser result errors held back from the log\n"});
  return limit;
}

}  // namespace

void AsrMessage::_setResultWords(WordList aWords) {
  aResultWords = std::move(aWords);
  _setResultTimes();
}

void AsrMessage::_setResultTimes() {
  if (!aResultWords.hasTimedWords()) return;
  _setResultTimes(aResultWords.getStart(), aResultWords.getEnd(false));
}

void AsrMessage::_setResultTimes(ptime ptStart, ptime ptEnd) {
  ptEarliestResultTime = ptStart;
  ptLatestResultTime = ptEnd;
  tdResultDuration = ptEnd - ptStart;
}

void AsrMessage::_setError(const std::string& sError) {
  errorMessage = sError;
  hasError = !errorMessage.empty();
  if (!hasError) return;
  ErrorLog().printToLog("AsrMessage: hasError '%s'\n", errorMessage.c_str());
}

#include "LogPrint.h"

#include <cstdarg>
#include <cstdio>

#include "NetUtils.h"

namespace VoroAPI {

// Constant-initialised, so the sink is in place before any library code runs.
LogPrint defaultPrinter;
LogPrint* log = &defaultPrinter;

void LogPrint::printToLog_str(const std::string& sMsg) { fwrite(sMsg.data(), 1, sMsg.size(), stdout); }

void LogPrint::printToLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = DavAde::vstring_format(format, args);
  va_end(args);
  printToLog_str(text);
}

void SetVoroAPILogPrinter(LogPrint* sink) {
  if (sink != nullptr) log = sink;
}

}  // namespace VoroAPI

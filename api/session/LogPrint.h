// The sink through which the whole client library logs. Every thread of the
// library (I/O, heartbeat, audio) reads VoroAPI::log without a lock, so an
// application installs its sink once, before it opens connections, and keeps
// it alive while any of them runs. Texts arrive finished: the library writes
// its own level word and line end, the sink adds nothing.
#pragma once

#include <string>

#include "VoroExport.h"

namespace VoroAPI {

class VORO_API LogPrint {
 public:
  constexpr LogPrint() = default;
  virtual ~LogPrint() = default;
  // Default: to standard output unchanged, without a flush.
  virtual void printToLog_str(const std::string& sMsg);
  // printf-style, any length, through this object's printToLog_str.
  void printToLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

extern VORO_API LogPrint defaultPrinter;
extern VORO_API LogPrint* log;

// The pointer must not be null; pass &defaultPrinter to restore the default.
VORO_API void SetVoroAPILogPrinter(LogPrint* sink);

// Stands in the log for anything secret (passwords, keys).
inline constexpr const char* kLogMask = "********";

}  // namespace VoroAPI

#pragma once
// What the Rev recogniser does when the service closes its connection with
// one of the service's close codes: the log line, and whether to report a
// fatal error (the engine then shuts down), to count a refused token (a few
// in a row end the job), to retry without the custom vocabulary, or just to
// reconnect on the next attempt. Pure; any thread.

#include <string>

#include "AsrProvider.h"

struct RevCloseAction {
  enum class Effect {
    kReconnect,                // nothing more; the next chunk reconnects
    kDropVocabulary,           // reconnect without the custom vocabulary
    kFatal,                    // report `error` through the error callback
    kCredentialsRefused,       // counts towards the refusals that end the job
  };
  // Empty for a code without a line of its own.
  std::string logLine;
  Effect effect = Effect::kReconnect;
  asr_error_code error = ERROR_GENERAL;
};

[[nodiscard]] RevCloseAction revCloseAction(int closeCode, bool bHasVocabulary);

#include "SettingsContext.h"

#include <cstdio>
#include <cstdlib>

#include "ExitPath.h"
#include "LogPrint.h"

SettingsContext::SettingsContext() : SettingsContext(report_settings_failure, processEnvironment) {}

SettingsContext::SettingsContext(StopHandler onStop, EnvironmentLookup environment,
                                 send_generated_audio_handler_type speechOutput)
    : _onStop(std::move(onStop)), _environment(std::move(environment)), _speechOutput(std::move(speechOutput)) {}

void SettingsContext::stop(SettingsFailure failure) const {
  _onStop(failure);
  // A handler that returns would let a builder go on with a setting it refused.
  std::abort();
}

void SettingsContext::stopWithLogLine(std::string line) const {
  SettingsFailure failure;
  failure.logged = std::move(line);
  stop(std::move(failure));
}

void report_settings_failure(const SettingsFailure& failure) {
  if (!failure.printed.empty()) std::fputs(failure.printed.c_str(), stdout);
  if (!failure.logged.empty()) VoroAPI::log->printToLog("%s", failure.logged.c_str());
  ExitCodes::update_exit_code(failure.code);
  if (failure.stop == SettingsFailure::Stop::kCleanup) cleanup_and_exit();
  // During start-up the engine holds no caption control, so its shut-down
  // has ended the process already; without the engine object nothing has.
  exit_program_now();
}

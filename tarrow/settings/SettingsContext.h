#pragma once
// What the settings builders work with: the store that keeps every record
// and tree they make for the whole run, where secrets are looked up, the
// engine object's speech output, and how a rejected setting stops the
// start-up. Start-up only (main thread).

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ExitCodes.h"
#include "GeneratedAudioHandler.h"
#include "TarrowSecrets.h"

// A setting the engine cannot start with, and how start-up reports it.
struct SettingsFailure {
  enum class Stop {
    kCleanup,  // through cleanup_and_exit
    kNow,      // through exit_program_now
  };
  Stop stop = Stop::kCleanup;
  // Lines for standard output and for the main log (each ends in "\n").
  std::string printed;
  std::string logged;
  program_exit_code code = FAILURE;
};

class SettingsContext {
 public:
  // Receives a failure and must not return.
  using StopHandler = std::function<void(const SettingsFailure&)>;

  // The start-up's context: reports the failure (standard output, main log,
  // exit code) and ends the process.
  SettingsContext();
  SettingsContext(StopHandler onStop, EnvironmentLookup environment,
                  send_generated_audio_handler_type speechOutput = {});
  SettingsContext(const SettingsContext&) = delete;
  SettingsContext& operator=(const SettingsContext&) = delete;

  // A new T kept as long as the context; the plain pointer stays valid.
  template <class T, class... Args>
  T* keep(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    _kept.push_back(object);
    return object.get();
  }

  [[nodiscard]] const EnvironmentLookup& environment() const { return _environment; }
  [[nodiscard]] const send_generated_audio_handler_type& speechOutput() const { return _speechOutput; }

  // Hands the failure to the stop handler; never returns.
  [[noreturn]] void stop(SettingsFailure failure) const;
  // A failure reported only in the main log, stopping through cleanup_and_exit.
  [[noreturn]] void stopWithLogLine(std::string line) const;

 private:
  StopHandler _onStop;
  EnvironmentLookup _environment;
  send_generated_audio_handler_type _speechOutput;
  std::vector<std::shared_ptr<void>> _kept;
};

// The start-up's reaction to a failure: prints and logs its lines, asks for
// its exit code and stops the process the way it names.
[[noreturn]] void report_settings_failure(const SettingsFailure& failure);

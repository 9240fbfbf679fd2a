#pragma once
// What the start-up, the run loop, the signal reactions and the exit path
// ask of the engine object. The engine object implements it; the process
// holds the one instance in pTarrow (TarrowGlobals.h). All calls come from
// the main thread, which runs boostIOS, except detachAudioPlayers, which the
// exit path calls from whichever thread ends the process.

class TarrowEngine {
 public:
  virtual ~TarrowEngine() = default;

  // A recogniser of an enabled channel is active, or the connection to the
  // caption service is active or pending.
  [[nodiscard]] virtual bool isActive() = 0;

  // Starts the orderly shut-down, which ends the process through
  // exit_program_now, at once or after the encoder has been handed back.
  // Repeated calls are ignored.
  virtual void shutdown() = 0;

  // Stops the client library's audio playout from calling into the engine's
  // audio players; the process ends right after.
  virtual void detachAudioPlayers() = 0;
};

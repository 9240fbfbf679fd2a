#pragma once
// The whole life of the engine program: start-up in its fixed order, then
// the run loop on the main thread until the process ends in
// exit_program_now. The program's main calls it without hooks; a test
// program built around the same start-up passes hooks that change what a
// normal run cannot (a provider of its own, the connection's port).

#include <functional>

#include "TarrowInitParams.h"
#include "VoroTarrow.h"

struct TarrowMainHooks {
  // After the settings are built, before the engine object takes them.
  std::function<void(TarrowInitParams&)> adjustSettings;
  // The engine object's outside effects (exit, status, the connection
  // before each open); unset members keep the process's own.
  VoroTarrow::Hooks engine;
};

// Returns only for the `version` option (0); every other end is
// exit_program_now's.
int tarrow_main(int argc, char* argv[], const TarrowMainHooks& hooks = TarrowMainHooks());

// Turns SIGTERM and SIGINT into the process-wide exit flag and swallows
// SIGPIPE, on a thread of its own. setupSignalHandler() must run in the main
// thread before any other thread starts, so every later thread inherits the
// blocked set and only the signal thread ever receives these signals.
#pragma once

#include <atomic>

// 0 at start; set to 1 on SIGTERM or SIGINT, or by a thread that ends on an
// exception. The event loops run while it is 0.
extern std::atomic<int> exitRequested;
// Set with exitRequested when SIGTERM or SIGINT asked for the stop, so that a
// requested stop can be told from a fault.
extern std::atomic<bool> stopSignalled;

// Blocks SIGPIPE, SIGTERM and SIGINT in the calling thread and starts the
// signal thread; false (with the reason on standard output) on failure.
[[nodiscard]] bool setupSignalHandler();

// Stops the signal thread if it was started and restores the previous mask.
void closeSignalHandler();

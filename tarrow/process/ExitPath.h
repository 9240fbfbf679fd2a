#pragma once
// The two ways every part of the engine stops the process. Nothing else ends
// it: no destructor, no return from main.
//
// cleanup_and_exit asks for an orderly stop and may return (the engine
// object's shut-down ends the process later); exit_program_now ends it at
// once. Both may be called from any thread; the first caller of
// exit_program_now ends the process and any other thread waits for that. A
// call from inside the exit path itself (the engine object detaching its
// audio players) finishes the remaining steps with its own status.

// Hands the stop to the engine object's shut-down when there is one.
// Without one (options, early start-up) the process ends at once.
void cleanup_and_exit();

// Detaches the engine's audio players, tells the supervisor (a SHUTDOWN
// packet, unless one was sent already), writes "Goodbye!" to the main log,
// closes both logs (their writers write everything queued first), closes the
// status socket, flushes standard output and error and ends the process with
// the status kept by ExitCodes. Every end of the process passes here, so the
// supervisor hears of each one. No destructor runs, so no other thread can
// touch a freed object while the process ends.
[[noreturn]] void exit_program_now();

// The same with a status of the caller's own (255: the recognisers could
// not be started).
[[noreturn]] void exit_program_with_status(int status);

// Start-up calls this once it has opened (or tried to open) the status socket.
void noteStatusSocketOpened();

// The engine object's shut-down sent the SHUTDOWN packet itself.
void noteShutdownPacketSent();

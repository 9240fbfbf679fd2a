#pragma once
// The start-up steps of the engine, in the order main runs them. Each step
// that fails sets an exit code and stops the process; none returns an error.
// Main thread only.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "TarrowOptions.h"
#include "TarrowSecrets.h"

// SIGINT and SIGTERM stop the engine, SIGPIPE is only logged (every write
// reports EPIPE itself). The signals are caught from here on, but their
// reactions run on the main thread, as handlers of `io`, once the run loop
// dispatches them.
void install_signal_reactions(boost::asio::io_context& io);

// The reactions themselves.
void funcsigint(int signalNumber);
void funcsigpipe(int signalNumber);

// The command line, then the INI file. Answers `help` and ends the process
// on it and on every error (printing on standard output and error, as no log
// exists yet); returns the outcome otherwise (to run, or to answer
// `version`).
[[nodiscard]] OptionsOutcome add_all_options(int argc, const char* const argv[]);

// The image service's keys: each from its option (command line or INI
// file) or, failing that, from the environment variable of the same name in
// upper case. Neither is required: vision only runs when asked for.
void copy_image_service_keys(const TarrowOptions& options,
                             const EnvironmentLookup& environment = processEnvironment);

// Sets up the main log (or the terminal with `debug`) and the uncapped
// archive log in `logdir`, makes the main log the client library's sink, and
// logs the option warnings.
void start_logging(const TarrowOptions& options, const std::vector<std::string>& warnings);

// Company, user, password and access code must all be given; otherwise the
// process ends with status 1.
void check_voro_credentials(const TarrowOptions& options);

// None of the four given may be empty; otherwise the process ends with
// status 1. Called once the status socket is open, so the supervisor hears
// of the end.
void check_voro_credentials_not_empty(const TarrowOptions& options);

// The connection server (`server`: HOST or HOST:PORT) must be one the
// library can reach; otherwise the process ends with status 1, saying so on
// standard error and in the log.
void check_voro_server(const TarrowOptions& options);

// Opens the status socket to the supervisor (job id: `logprefix`).
void init_drover_ipc(const TarrowOptions& options, boost::asio::io_context& io);

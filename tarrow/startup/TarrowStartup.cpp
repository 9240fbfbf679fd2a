/*
 * Carries out the start-up steps one by one: signals, options, image keys, logs, credential and
 * server checks, and the status socket. The steps share the parsed options, the process-wide logs
 * and the exit code record. A step that refuses its input says why, records FAILURE and only then
 * calls cleanup_and_exit, which takes no status of its own. Logging has to be set up before the
 * credential and server checks, since these write their refusals to the main log.
 */
#include "TarrowStartup.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "ConnectionServerAddress.h"
#include "DroverSocket.h"
#include "EngineCatalogue.h"
#include "ExitCodes.h"
#include "ExitPath.h"
#include "LogPrint.h"
#include "ScriptChild.h"
#include "TarrowGlobals.h"

namespace {

// One async_wait delivers one signal, so the handler starts the next wait itself once the reaction
// is done. The handler keeps a reference to the set, which must therefore outlive every pending
// wait.
void awaitNextSignal(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](const boost::system::error_code& ec, int signalNumber) {
    if (ec) return;  // the set was cancelled
    // SIGPIPE is the one signal that must not stop the engine; the other two in the set, SIGINT
    // and SIGTERM, share a reaction.
    if (signalNumber == SIGPIPE) {
      funcsigpipe(signalNumber);
    } else {
      funcsigint(signalNumber);
    }
    awaitNextSignal(signals);
  });
}

}  // namespace

void install_signal_reactions(boost::asio::io_context& io) {
  // Lives as long as the process; the I/O context it belongs to is never destroyed either.
  static auto* signals = new boost::asio::signal_set(io, SIGINT, SIGTERM, SIGPIPE);
  awaitNextSignal(*signals);
}

void funcsigint(int) {
  std::printf("sigint or sigterm\n");
  VoroAPI::log->printToLog("SIGINT OR SIGTERM - VORO quitting\n");
  // The signal records no failure code, so the status logged here is whatever the record already
  // holds, for instance one left by a failed handler.
  VoroAPI::log->printToLog("Exit Code %d\n", ExitCodes::exitStatus());
  cleanup_and_exit();
}

void funcsigpipe(int) {
  // Sockets send with MSG_NOSIGNAL and pipes check for EPIPE where they
  // write, so the write that raised this has already reported its failure.
  VoroAPI::log->printToLog("WARNING: SIGPIPE: a write found its peer gone; the write reports the failure\n");
}

const char* const kTarrowUsageText = "Usage: tarrow [options] (tarrow --help lists them)\n";

const char* const kTarrowExitStatusText =
    "Exit statuses:\n"
    "  0    --help, --version, a stop by SIGTERM or SIGINT, or an end the caption service\n"
    "       or the activity watch asked for (another captioner took over, a log-out)\n"
    "  1    an option, the INI file, the credentials, a secret or a setting was refused, or\n"
    "       pub.key or the caption service's certificate was refused 3 times in a row\n"
    "       A refused log-in or join never ends the engine (the service's database may be\n"
    "       failing): each is said with what to check and tried again, 2, 4, 8 ... s later\n"
    "       (at most 120 s).\n"
    "  2    an unexpected error while running\n"
    "  100  fatal recogniser error: restart the engine\n"
    "  101  the recogniser refused the job (the key, the model or a setting, 3 times in a\n"
    "       row; the log names what to fix): mend it or fail over to another\n"
    "  102  the recogniser service is unavailable: restart, repeatedly\n"
    "  255  the recognisers could not be started\n";

// Runs before the logs exist, so all its output goes to the standard streams. For a run or a
// version request the outcome is handed back to the caller; help and errors are dealt with here.
OptionsOutcome add_all_options(int argc, const char* const argv[]) {
  OptionsOutcome outcome = parseTarrowOptions(argc, argv);
  switch (outcome.action) {
    case OptionsOutcome::Action::kRun:
      if (outcome.loadedFrom) std::printf("Loaded program options from '%s'\n", outcome.loadedFrom->c_str());
      return outcome;
    case OptionsOutcome::Action::kVersion:
      return outcome;
    case OptionsOutcome::Action::kHelp:
      std::printf("%s\n%s\n%s", outcome.helpText.c_str(), engineHelpText().c_str(), kTarrowExitStatusText);
      // The help is the whole output (the manual page is made of it): the
      // status is 0 from the start, and nothing is set up to clean up.
      exit_program_with_status(0);
    case OptionsOutcome::Action::kError:
      std::fputs(outcome.errorText.c_str(), stderr);
      // The usage line follows only mistakes made on the command line; an error from elsewhere,
      // such as the INI file, is printed without it.
      if (outcome.commandLineError) std::fputs(kTarrowUsageText, stderr);
      // The code has to be recorded before the clean-up starts, because cleanup_and_exit is given
      // no status.
      ExitCodes::update_exit_code(FAILURE);
      cleanup_and_exit();
      return outcome;
  }
  return outcome;
}

// Fills three process-wide keys by one rule. An option that is present wins even when its text is
// empty, and the environment is looked up only when the option is absent.
void copy_image_service_keys(const TarrowOptions& options, const EnvironmentLookup& environment) {
  auto copy = [&](const std::optional<std::string>& option, const char* variable, std::string& key) {
    const std::optional<std::string> value = option ? option : environment(variable);
    // With neither source the key keeps the value it had, and nothing is registered as a secret.
    if (!value) return;
    key = *value;
    keepSecretFromChildren(key);
  };
  copy(options.tulo_amazon_rekognition_access_key_id, "TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID",
       TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID);
  copy(options.tulo_amazon_rekognition_secret_access_key, "TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY",
       TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY);
  copy(options.tulo_amazon_rekognition_session_token, "TULO_AMAZON_REKOGNITION_SESSION_TOKEN",
       TULO_AMAZON_REKOGNITION_SESSION_TOKEN);
}

// The order matters: the console choice first, then the main log, the archive log, the client
// library's printer, and last the warnings, which need a working log.
void start_logging(const TarrowOptions& options, const std::vector<std::string>& warnings) {
  const bool console = options.debug;
  // Console mode is chosen before the writer starts, so no file is ever opened for it.
  if (console) rlog.setConsoleOnly();
  (void)rlog.setup(options.logdir, options.logprefix);
  prArchiveLog = std::make_shared<RotatingLog>();
  // Every sent caption is kept, however many there are in a day.
  prArchiveLog->setMaxDailyLines(RotatingLog::kNoLineCap);
  (void)prArchiveLog->setup(options.logdir, "archive_" + options.archiveprefix);
  if (console) {
    std::printf("all logs directed to terminal\n");
  } else {
    std::printf("logs directed to %s folder\n", options.logdir.c_str());
    rlog.writeLogStr("Captioning engine version %s\n", kTarrowVersion);
  }
  VoroAPI::SetVoroAPILogPrinter(&rlog);
  // Each warning goes through "%s" so that a percent sign in its text is not read as a format
  // directive.
  for (const auto& warning : warnings) rlog.writeLogStr("%s", warning.c_str());
}

// Tests only that the four options are present. An empty value passes here and is caught by
// check_voro_credentials_not_empty, which runs after the status socket is opened.
void check_voro_credentials(const TarrowOptions& options) {
  if (!(options.voroco && options.vorouser && options.voropass && options.voroaccesscode)) {
    rlog.writeLogStr("Insufficient arguments - must specify Voro company, username, password, and accesscode.\n");
    ExitCodes::update_exit_code(FAILURE);
    cleanup_and_exit();
  }
}

void check_voro_credentials_not_empty(const TarrowOptions& options) {
  // The values are dereferenced below, which is only valid when all four are present. A missing
  // one is check_voro_credentials' business, so nothing is reported here.
  if (!(options.voroco && options.vorouser && options.voropass && options.voroaccesscode)) return;
  // An empty value would only be refused by the caption service, three
  // spaced times, before the same end.
  const std::pair<const char*, const std::string*> kGiven[] = {{"voroco", &*options.voroco},
                                                               {"vorouser", &*options.vorouser},
                                                               {"voropass", &*options.voropass},
                                                               {"voroaccesscode", &*options.voroaccesscode}};
  // Done ahead of the loop so that the password is registered whichever of the values turns out to
  // be empty.
  keepSecretFromChildren(*options.voropass);
  // Only the first empty value is reported, in the order of the table: with vorouser and voropass
  // both empty, the message names vorouser.
  for (const auto& [name, value] : kGiven) {
    if (!value->empty()) continue;
    const std::string line = std::string("Empty argument - ") + name + " must not be empty.\n";
    rlog.writeLogStr("%s", line.c_str());
    std::fprintf(stderr, "tarrow: %s", line.c_str());
    ExitCodes::update_exit_code(FAILURE);
    cleanup_and_exit();
    return;
  }
}

// The address is parsed only to see whether it is valid; the parsed result is not kept. A refused
// text of 250 characters is shown as its first 200 followed by "...", both on standard error and
// in the log.
void check_voro_server(const TarrowOptions& options) {
  if (ParseConnectionServerAddress(options.server)) return;
  // Bounded: the text is the user's and is shown back whole only when short.
  const std::string shown = options.server.size() <= 200 ? options.server : options.server.substr(0, 200) + "...";
  std::fprintf(stderr, "tarrow: --server \"%s\" names no connection server: give HOST or HOST:PORT (port 1-65535)\n",
               shown.c_str());
  rlog.writeLogStr("Bad --server \"%s\": give HOST or HOST:PORT (port 1-65535).\n", shown.c_str());
  ExitCodes::update_exit_code(FAILURE);
  cleanup_and_exit();
}

void init_drover_ipc(const TarrowOptions& options, boost::asio::io_context& io) {
  // Noted before the socket is opened, and whatever the result of opening it, which is ignored: a
  // failure here does not stop the start-up.
  noteStatusSocketOpened();
  (void)DroverSocket::initDroverIPC(options.logprefix, options.statussocket, io);
}

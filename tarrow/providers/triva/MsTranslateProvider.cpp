#include "MsTranslateProvider.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LogPrint.h"
#include "TranslateEngine.h"

MsTranslateProvider::MsTranslateProvider(boost::asio::io_context& ios)
    : MsTranslateProvider(ios, translateChildSettings("microsoft-translate")) {}

MsTranslateProvider::MsTranslateProvider(boost::asio::io_context& ios, const ScriptChildSettings& settings,
                                         int unitLimitMillis)
    : TranslateProvider(ios), _settings(settings), _nUnitLimitMillis(unitLimitMillis) {
  const std::string fault = _settings.startFault();
  if (!fault.empty()) _sStartFault = "microsoft-translate: no translation child: " + fault;
}

std::vector<std::string> MsTranslateProvider::commandFor(const std::string& markedUnit) const {
  const std::string interpreter = _settings.interpreter();
  return {interpreter, _settings.script(), markedUnit, _langFrom, _langTo};
}

int MsTranslateProvider::_startGet(std::string sText) {
  const std::vector<std::string> argv = commandFor(_markProtectedPhrases(sText));
  std::string output;
  if (_runUnitChild(argv, output)) _readTranslation(output);
  return 0;
}

bool MsTranslateProvider::_runUnitChild(const std::vector<std::string>& argv, std::string& output) {
  const long long deadline = steadyNanos() + static_cast<long long>(_nUnitLimitMillis) * 1000000LL;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    VoroAPI::log->printToLog("microsoft-translate: no pipe for the translation child: %s\n", std::strerror(errno));
    return false;
  }
  int error = 0;
  const pid_t pid = spawnScriptChild(argv, -1, fds[1], error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    std::fprintf(stderr, "Execl Failed %s %s: %s\n", argv[0].c_str(), argv[1].c_str(), std::strerror(error));
    VoroAPI::log->printToLog("microsoft-translate: translation child '%s' '%s' could not be started: %s\n",
                             argv[0].c_str(), argv[1].c_str(), std::strerror(error));
    return false;
  }

  bool complete = false;
  char piece[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int rc = ::poll(&p, 1, millisUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = ::read(fds[0], piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    output.append(piece, static_cast<size_t>(n));
    if (output.size() > kOutputCap) break;
  }
  ::close(fds[0]);
  if (!complete) ::kill(pid, SIGKILL);

  bool killed = false;
  const int status = reapScriptChild(pid, millisUntil(deadline), killed);
  if (!complete || killed) {
    VoroAPI::log->printToLog("microsoft-translate: the translation child took too long or wrote too much; "
                             "killed, unit lost\n");
    return false;
  }
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    VoroAPI::log->printToLog("microsoft-translate: the translation child failed (status %d); unit lost\n", status);
    return false;
  }
  return true;
}

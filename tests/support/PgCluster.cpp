#include "PgCluster.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "TestDirs.h"
#include "TestSupport.h"

namespace voro_test {
namespace {

std::string FindPgBinDir() {
  if (const char* env = std::getenv("VORO_PG_BINDIR")) return env;
  namespace fs = std::filesystem;
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = e.path().string() + "/bin";
    if (fs::exists(bin + "/initdb") && bin > best) best = bin;
  }
  return best;
}

std::string g_startError;

// Extra server options for profiling runs, e.g.
// VORO_PG_OPTIONS="-c shared_preload_libraries=pg_stat_statements".
std::string ExtraServerOptions() {
  const char* env = std::getenv("VORO_PG_OPTIONS");
  return env && *env ? std::string(" ") + env : std::string();
}

}  // namespace

PgCluster* PgCluster::Shared() {
  static std::unique_ptr<PgCluster> instance;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<PgCluster> c(new PgCluster());
    if (c->Start(&g_startError)) instance = std::move(c);
  }
  return instance.get();
}

const std::string& PgCluster::StartError() { return g_startError; }

std::string PgCluster::AsServerUser(const std::string& cmd) const {
  if (!_bAsPostgres) return cmd;
  return "runuser -u postgres -- sh -c " + ShellQuote(cmd);
}

bool PgCluster::Start(std::string* err) {
  _sBinDir = FindPgBinDir();
  if (_sBinDir.empty()) {
    *err = "no PostgreSQL server binaries under /usr/lib/postgresql";
    return false;
  }
  char templ[] = "/tmp/voro-pg-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    *err = "mkdtemp failed";
    return false;
  }
  _sRoot = templ;
  _bAsPostgres = geteuid() == 0;
  if (_bAsPostgres) {
    RunCommand("chown postgres " + ShellQuote(_sRoot));
  }
  std::string data = _sRoot + "/data";
  std::string pwfile = _sRoot + "/pw";
  WriteFile(pwfile, _sPassword + "\n");
  if (_bAsPostgres) RunCommand("chown postgres " + ShellQuote(pwfile));

  if (!MakeDataFolder(data, pwfile, err)) return false;
  // A few tries in case another process takes the port between probe and start.
  std::string out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    _nPort = FreeLoopbackPort();
    if (RunPgCtlStart(&out)) {
      _bRunning = true;
      StartWatcher();
      return true;
    }
  }
  *err = "pg_ctl start failed: " + out + ReadFile(_sRoot + "/server.log");
  return false;
}

// initdb takes about two seconds of CPU, and some fifty test programs each
// start a cluster in every tree: the first makes one, a template kept in the
// build tree, and the rest copy it. A template is keyed by the server
// binaries and the initdb options; the lock keeps a half-made one from being
// copied.
bool PgCluster::MakeDataFolder(const std::string& data, const std::string& pwfile, std::string* err) {
  namespace fs = std::filesystem;
  const std::string options = " -U " + _sSuperuser + " --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8";
  auto initdb = [&]() {
    auto r = RunCommand(AsServerUser(_sBinDir + "/initdb -D " + ShellQuote(data) + " --pwfile=" + ShellQuote(pwfile) +
                                     options));
    if (r.exitCode != 0) *err = "initdb failed: " + r.output;
    return r.exitCode == 0;
  };
  std::error_code ec;
  const auto stamp = fs::last_write_time(_sBinDir + "/postgres", ec);
  const std::string parent = BinaryDir() + "/pg-templates";
  fs::create_directories(parent, ec);
  if (ec) return initdb();
  const std::string key = _sBinDir + options + " " + _sPassword + " " +
                          std::to_string(stamp.time_since_epoch().count()) + (_bAsPostgres ? " postgres" : "");
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(key));
  const std::string templ = parent + "/" + name;

  const int lock = open((templ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return initdb();
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool ok = false;
  if (fs::exists(templ + "/PG_VERSION")) {
    // -a keeps the server user as owner and the folder's mode 0700.
    auto r = RunCommand("cp -a " + ShellQuote(templ) + " " + ShellQuote(data));
    ok = r.exitCode == 0;
    if (!ok) *err = "copying the cluster template failed: " + r.output;
  } else if (initdb()) {
    ok = true;
    const std::string staging = templ + ".new";
    RunCommand("rm -rf " + ShellQuote(staging));
    if (RunCommand("cp -a " + ShellQuote(data) + " " + ShellQuote(staging)).exitCode == 0) {
      fs::rename(staging, templ, ec);
    }
  }
  close(lock);
  return ok;
}

bool PgCluster::RunPgCtlStart(std::string* out) {
  const std::string opts = "-p " + std::to_string(_nPort) + " -k " + _sRoot +
                           " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                           " -c full_page_writes=off -c max_connections=200" + ExtraServerOptions();
  auto r = RunCommand(AsServerUser(_sBinDir + "/pg_ctl -w -t 60 -D " + ShellQuote(_sRoot + "/data") + " -l " +
                                   ShellQuote(_sRoot + "/server.log") + " -o " + ShellQuote(opts) + " start"));
  *out = r.output;
  return r.exitCode == 0;
}

bool PgCluster::StopServer(std::string* err) {
  auto r = RunCommand(AsServerUser(_sBinDir + "/pg_ctl -w -t 60 -D " + ShellQuote(_sRoot + "/data") + " -m fast stop"));
  if (r.exitCode != 0) {
    if (err != nullptr) *err = "pg_ctl stop failed: " + r.output;
    return false;
  }
  _bRunning = false;
  return true;
}

bool PgCluster::StartServer(std::string* err) {
  std::string out;
  if (!RunPgCtlStart(&out)) {
    if (err != nullptr) *err = "pg_ctl start failed: " + out + ReadFile(_sRoot + "/server.log");
    return false;
  }
  _bRunning = true;
  return true;
}

void PgCluster::StartWatcher() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Built before the fork: only exec-safe calls run in the child.
  const std::string script =
      "cat >/dev/null; " +
      AsServerUser(_sBinDir + "/pg_ctl -D " + ShellQuote(_sRoot + "/data") + " -m immediate stop") +
      "; rm -rf " + ShellQuote(_sRoot);
  const pid_t child = fork();
  if (child == 0) {
    // Its own session, and a grandchild of init, so killing this process's
    // tree leaves the watcher to clean up.
    setsid();
    if (fork() != 0) _exit(0);
    const int devNull = open("/dev/null", O_RDWR);
    dup2(fds[0], STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  if (child < 0) {
    close(fds[1]);
    return;
  }
  waitpid(child, nullptr, 0);
  _watchFd = fds[1];
}

void PgCluster::Stop() {
  if (_bRunning) {
    RunCommand(AsServerUser(_sBinDir + "/pg_ctl -w -D " + ShellQuote(_sRoot + "/data") + " -m immediate stop"));
    _bRunning = false;
  }
  if (!_sRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(_sRoot, ec);
  }
  if (_watchFd >= 0) {
    close(_watchFd);
    _watchFd = -1;
  }
}

PgCluster::~PgCluster() { Stop(); }

std::string PgCluster::ConnInfo(const std::string& db) const {
  return "host=" + _sHost + " port=" + std::to_string(_nPort) + " dbname=" + db + " user=" + _sSuperuser +
         " password=" + _sPassword;
}

std::string PgCluster::PsqlCommand(const std::string& db) const {
  return "PGPASSWORD=" + ShellQuote(_sPassword) + " psql -X -q -v ON_ERROR_STOP=1 -h " + _sHost + " -p " +
         std::to_string(_nPort) + " -U " + _sSuperuser + " -d " + ShellQuote(db);
}

bool PgCluster::CreateDatabase(const std::string& db, std::string* err) {
  std::string out;
  Psql("postgres", "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE);", &out);
  bool ok = Psql("postgres", "CREATE DATABASE \"" + db + "\";", &out);
  if (!ok && err) *err = out;
  return ok;
}

bool PgCluster::Psql(const std::string& db, const std::string& sql, std::string* out) {
  auto r = RunCommand(PsqlCommand(db) + " -At -c " + ShellQuote(sql));
  if (out) *out = r.output;
  return r.exitCode == 0;
}

bool PgCluster::PsqlFile(const std::string& db, const std::string& path, std::string* out) {
  auto r = RunCommand(PsqlCommand(db) + " -1 -f " + ShellQuote(path));
  if (out) *out = r.output;
  return r.exitCode == 0;
}

std::string PgCluster::Scalar(const std::string& db, const std::string& sql) {
  std::string out;
  if (!Psql(db, sql, &out)) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace voro_test

// A throwaway PostgreSQL server for tests: initdb into a temporary folder,
// listening on 127.0.0.1 at a free port, stopped and removed at exit.
// Runs the server binaries as user postgres when the tests run as root.
#pragma once

#include <string>

namespace voro_test {

class PgCluster {
 public:
  // The process's one cluster, started on first use; nullptr when it could
  // not start (the reason is in StartError()).
  static PgCluster* Shared();
  static const std::string& StartError();

  const std::string& host() const { return _sHost; }
  int port() const { return _nPort; }
  const std::string& superuser() const { return _sSuperuser; }
  const std::string& password() const { return _sPassword; }
  // The folder holding the data, the socket and the log.
  const std::string& root() const { return _sRoot; }

  // libpq connection string for a database, as the superuser over TCP.
  std::string ConnInfo(const std::string& db) const;

  // Creates an empty database (dropping one of that name first).
  bool CreateDatabase(const std::string& db, std::string* err = nullptr);
  // Runs SQL text through psql in one transaction; output in *out.
  bool Psql(const std::string& db, const std::string& sql, std::string* out = nullptr);
  // Runs a file through psql -1 -f.
  bool PsqlFile(const std::string& db, const std::string& path, std::string* out = nullptr);
  // The first column of the first row of a query, or "" on failure.
  std::string Scalar(const std::string& db, const std::string& sql);

  // Stops the server (its clients see their connections end) and starts it
  // again on the same port, for tests of servers that must reconnect.
  bool StopServer(std::string* err = nullptr);
  bool StartServer(std::string* err = nullptr);

  ~PgCluster();

 private:
  PgCluster() = default;
  bool Start(std::string* err);
  // initdb into data, or a copy of an earlier initdb's result.
  bool MakeDataFolder(const std::string& data, const std::string& pwfile, std::string* err);
  // pg_ctl start on _nPort; its output in *out.
  bool RunPgCtlStart(std::string* out);
  void Stop();
  // A detached watcher that stops the server and removes its folder once this
  // process is gone, even when it was killed (a test's time-out).
  void StartWatcher();
  std::string AsServerUser(const std::string& cmd) const;
  std::string PsqlCommand(const std::string& db) const;

  std::string _sHost = "127.0.0.1";
  int _nPort = 0;
  std::string _sSuperuser = "postgres";
  std::string _sPassword = "voro-test-pw";
  std::string _sRoot;
  std::string _sBinDir;
  bool _bRunning = false;
  bool _bAsPostgres = false;
  int _watchFd = -1;
};

}  // namespace voro_test

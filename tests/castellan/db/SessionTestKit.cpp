/*
 * Gives the session tests their surroundings: it sends the process log to a temporary file, opens
 * connections to a test database and loads spool files with psql. A capture holds just a byte
 * offset into the one shared log file, so several can read it side by side. ConnectWithOps readies
 * that log and the default port before it opens a database object. SpoolFolder points the
 * process's spool at its own folder, and its sorted listing can go straight to ReplaySpoolFiles.
 */
#include "SessionTestKit.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "DBConnImpl.h"
#include "ServerLog.h"
#include "vorosql.h"

namespace voro_test {

namespace {

struct TestLog {
  TempDir dir;
  std::string file;
};

// Set up once for the whole test binary; the log writer runs until exit.
TestLog& Log() {
  static TestLog* log = [] {
    auto* l = new TestLog;
    std::filesystem::create_directories(l->dir.file("sys"));
    // The name stored here has to match the file that LogFileText reads back.
    WriteFile(l->dir.file("sys/currentlyusedlogfile.name"), "server.log\n");
    l->file = l->dir.file("server.log");
    WriteFile(l->file, "");
    if (!setupLogging(false, l->dir.path() + "/")) std::printf("test log could not be set up\n");
    return l;
  }();
  return *log;
}

std::string LogFileText() {
  // Lines still held by the log writer would be missing from the read without this.
  flushLog();
  return ReadFile(Log().file);
}

}  // namespace

LogCapture::LogCapture() { Reset(); }

void LogCapture::Reset() { _nStart = LogFileText().size(); }

std::string LogCapture::Text() const {
  std::string all = LogFileText();
  return all.size() > _nStart ? all.substr(_nStart) : "";
}

bool LogCapture::Contains(const std::string& line) const { return Count(line) > 0; }

int LogCapture::Count(const std::string& line) const {
  const std::string text = Text();
  int n = 0;
  // Steps past each hit, so matches do not overlap: "aa" in "aaaa" counts 2, at 0 and 2. Part of a
  // line matches too.
  for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + line.size())) ++n;
  return n;
}

int RecordingFileSystemOps::moveFile(const char* fromPath, const char* toPath) {
  int rc = FileSystemOpsImpl::moveFile(fromPath, toPath);
  // A failed move leaves no entry, so the list holds just the files that reached their target.
  if (rc == 0) moved.push_back(toPath);
  return rc;
}

SpoolFolder::SpoolFolder() {
  std::filesystem::create_directories(_dir.file("tmp"));
  std::filesystem::create_directories(_dir.file("readyForOutbound"));
  setRedundancySpoolRoot(_dir.path());
}

std::vector<std::string> SpoolFolder::Files() const {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(outbox())) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

std::unique_ptr<VoroDBConn> ConnectWithOps(const SessionDatabase& db, FileSystemOps* ops) {
  Log();
  // mConnect takes no port, so it is set as the process default first.
  setDefaultDatabasePort(std::to_string(db.cluster().port()));
  auto dbc = std::make_unique<VoroDBConn>(DBConnImpl::Create(), ops);
  if (!dbc->mConnect(db.cluster().host(), db.name(), SessionDatabase::kServerRole, SessionDatabase::kServerPassword)) {
    return nullptr;
  }
  return dbc;
}

AdminConn::AdminConn(const SessionDatabase& db) {
  PGconn* conn = PQconnectdb(db.cluster().ConnInfo(db.name()).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::printf("admin connection failed: %s\n", PQerrorMessage(conn));
    // libpq hands back an object even for a failed connection, and it must be freed; _pConn stays
    // null, which makes ok() false.
    PQfinish(conn);
    return;
  }
  _pConn = conn;
}

AdminConn::~AdminConn() {
  if (_pConn != nullptr) PQfinish(_pConn);
}

bool AdminConn::Exec(const std::string& sql) {
  if (_pConn == nullptr) return false;
  PGresult* res = PQexec(_pConn, sql.c_str());
  const ExecStatusType status = PQresultStatus(res);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) std::printf("admin statement failed: %s\n%s\n", sql.c_str(), PQresultErrorMessage(res));
  PQclear(res);
  return ok;
}

std::string AdminConn::Scalar(const std::string& sql) {
  if (_pConn == nullptr) return "";
  PGresult* res = PQexec(_pConn, sql.c_str());
  std::string value;
  if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) {
    // Copied before PQclear frees the cell.
    value = PQgetvalue(res, 0, 0);
  } else if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::printf("admin query failed: %s\n%s\n", sql.c_str(), PQresultErrorMessage(res));
  }
  PQclear(res);
  return value;
}

// Hex digits leave nothing for a session setting to reread: a'b becomes
// convert_from(decode('612762', 'hex'), 'UTF8').
std::string Lit(const std::string& text) { return "convert_from(decode('" + Hex(text) + "', 'hex'), 'UTF8')"; }

bool ReplaySpoolFile(const SessionDatabase& db, const std::string& path, std::string* out) {
  return ReplaySpoolFiles(db, {path}, out, "");
}

bool ReplaySpoolFiles(const SessionDatabase& db, const std::vector<std::string>& paths, std::string* out,
                      const std::string& environment) {
  const PgCluster& c = db.cluster();
  std::string files;
  for (const auto& path : paths) files += " -f " + ShellQuote(path);
  // ON_ERROR_STOP makes psql end at the first failing statement with a nonzero exit code;
  // otherwise a broken replay would still return true.
  auto r = RunCommand(environment + " PGPASSWORD=" + ShellQuote(c.password()) + " psql -X -q -v ON_ERROR_STOP=1 -h " +
                      c.host() + " -p " + std::to_string(c.port()) + " -U " + c.superuser() + " -d " +
                      ShellQuote(db.name()) + files);
  if (out != nullptr) *out = r.output;
  return r.exitCode == 0;
}

}  // namespace voro_test

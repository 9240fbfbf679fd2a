#include "SessionDatabase.h"

#include <libpq-fe.h>

#include "DBConnImpl.h"
#include "TestDirs.h"
#include "TestSupport.h"
#include "vorosql.h"

namespace voro_test {

// SQL as the cluster's superuser over one libpq connection, answered as
// `psql -At -c` would (each row's fields joined by "|", one line per row,
// the rows of every statement in order) without a psql process per call.
// Several statements run in one transaction, as with psql -c.
bool SuperuserSql(const PgCluster& pg, const std::string& db, const std::string& sql, std::string* out) {
  std::string text;
  PGconn* conn = PQconnectdb(pg.ConnInfo(db).c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (!ok) {
    text = PQerrorMessage(conn);
  } else {
    PQsetNoticeProcessor(
        conn, [](void* arg, const char* message) { static_cast<std::string*>(arg)->append(message); }, &text);
    ok = PQsendQuery(conn, sql.c_str()) == 1;
    if (!ok) text += PQerrorMessage(conn);
    while (PGresult* res = PQgetResult(conn)) {
      const ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(res); ++row) {
          for (int col = 0; col < PQnfields(res); ++col) {
            if (col > 0) text += '|';
            text += PQgetvalue(res, row, col);
          }
          text += '\n';
        }
      } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
        ok = false;
        text += PQresultErrorMessage(res);
      }
      PQclear(res);
    }
  }
  PQfinish(conn);
  if (out != nullptr) *out = text;
  return ok;
}

std::string SessionSqlFile(const std::string& name) { return voro_test::SourcePath("castellan/db/" + name); }

std::unique_ptr<SessionDatabase> SessionDatabase::Create(const std::string& name, std::string* err) {
  PgCluster* cluster = PgCluster::Shared();
  if (cluster == nullptr) {
    *err = "no cluster: " + PgCluster::StartError();
    return nullptr;
  }
  // Over libpq: a psql process costs a good part of a second on a loaded host.
  std::string out;
  (void)SuperuserSql(*cluster, "postgres", "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)", &out);
  if (!SuperuserSql(*cluster, "postgres", "CREATE DATABASE \"" + name + "\"", &out)) {
    *err = "create database: " + out;
    return nullptr;
  }
  // Plain statements: sent as one text they run in one transaction, as
  // psql -1 -f runs them.
  const std::string schemaText = ReadFile(SessionSqlFile("schema.sql"));
  if (schemaText.empty() || !SuperuserSql(*cluster, name, schemaText, &out)) {
    *err = "schema: " + out;
    return nullptr;
  }
  // The role script needs psql for its variables and its \gexec lines.
  TempDir dir;
  std::string setup = dir.file("role.sql");
  WriteFile(setup, std::string("\\set server_role ") + kServerRole + "\n\\set server_password " + kServerPassword +
                       "\n\\i " + SessionSqlFile("server_role.sql") + "\n");
  if (!cluster->PsqlFile(name, setup, &out)) {
    *err = "role: " + out;
    return nullptr;
  }
  return std::unique_ptr<SessionDatabase>(new SessionDatabase(cluster, name));
}

void SessionDatabase::SetAsDefaults() const {
  setDefaultDatabaseConnectParams(_pCluster->host(), _sName, kServerRole, kServerPassword);
  setDefaultDatabasePort(std::to_string(_pCluster->port()));
}

std::unique_ptr<VoroDBConn> SessionDatabase::Connect() const {
  setDefaultDatabasePort(std::to_string(_pCluster->port()));
  auto dbc = std::make_unique<VoroDBConn>(DBConnImpl::Create(), nullptr);
  if (!dbc->mConnect(_pCluster->host(), _sName, kServerRole, kServerPassword)) return nullptr;
  return dbc;
}

bool SessionDatabase::ConnectRaw(PGconn** out) const {
  setDefaultDatabasePort(std::to_string(_pCluster->port()));
  return ConnectSQL(_pCluster->host(), _sName, kServerRole, kServerPassword, out);
}

bool SessionDatabase::Exec(const std::string& sql, std::string* out) const {
  return SuperuserSql(*_pCluster, _sName, sql, out);
}

std::string SessionDatabase::Scalar(const std::string& sql) const {
  std::string out;
  if (!SuperuserSql(*_pCluster, _sName, sql, &out)) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace voro_test

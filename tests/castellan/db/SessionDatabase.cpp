#include "SessionDatabase.h"

#include "DBConnImpl.h"
#include "TestSupport.h"
#include "vorosql.h"

namespace voro_test {

std::string SessionSqlFile(const std::string& name) { return std::string(CASTELLAN_DB_SQL_DIR) + "/" + name; }

std::unique_ptr<SessionDatabase> SessionDatabase::Create(const std::string& name, std::string* err) {
  PgCluster* cluster = PgCluster::Shared();
  if (cluster == nullptr) {
    *err = "no cluster: " + PgCluster::StartError();
    return nullptr;
  }
  if (!cluster->CreateDatabase(name, err)) return nullptr;
  std::string out;
  if (!cluster->PsqlFile(name, SessionSqlFile("schema.sql"), &out)) {
    *err = "schema: " + out;
    return nullptr;
  }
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

bool SessionDatabase::Exec(const std::string& sql, std::string* out) const { return _pCluster->Psql(_sName, sql, out); }

std::string SessionDatabase::Scalar(const std::string& sql) const { return _pCluster->Scalar(_sName, sql); }

}  // namespace voro_test

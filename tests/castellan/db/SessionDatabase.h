// A session database for one test suite: a fresh database in the test binary's
// shared PostgreSQL cluster with the schema and the servers' role loaded, and
// VoroDBConn objects connected to it as that (non-superuser) role.
#pragma once

#include <memory>
#include <string>

#include "PgCluster.h"
#include "VoroDBConn.h"

namespace voro_test {

class SessionDatabase {
 public:
  // The servers' role in every test database, and its password.
  static constexpr const char* kServerRole = "castellan_test";
  static constexpr const char* kServerPassword = "castellan-test-pw";

  // Creates database `name` (dropping an old one), loads the schema and grants
  // the servers' role. nullptr with the reason in *err when anything failed.
  static std::unique_ptr<SessionDatabase> Create(const std::string& name, std::string* err);

  const std::string& name() const { return _sName; }
  PgCluster& cluster() const { return *_pCluster; }

  // Makes ConnectSQLWithDefaults and mConnectSQLWithDefaults reach this database.
  void SetAsDefaults() const;
  // A database object over a new libpq connection as the servers' role.
  [[nodiscard]] std::unique_ptr<VoroDBConn> Connect() const;
  // Connects as the servers' role through the plain helpers.
  [[nodiscard]] bool ConnectRaw(PGconn** out) const;

  // Statements as the superuser over a libpq connection of their own
  // (independent of the code tested), answered as psql -At prints them.
  bool Exec(const std::string& sql, std::string* out = nullptr) const;
  std::string Scalar(const std::string& sql) const;

 private:
  SessionDatabase(PgCluster* cluster, std::string name) : _pCluster(cluster), _sName(std::move(name)) {}

  PgCluster* _pCluster;
  std::string _sName;
};

// SQL as the cluster's superuser over one libpq connection, answered as
// `psql -At -c` would: each row's fields joined by "|", one line per row, the
// rows of every statement in order; the error text on failure. Several
// statements run in one transaction, as with psql -c.
bool SuperuserSql(const PgCluster& cluster, const std::string& db, const std::string& sql, std::string* out);

// Path of a file of the session database's SQL folder.
std::string SessionSqlFile(const std::string& name);

}  // namespace voro_test

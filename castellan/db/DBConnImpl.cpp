#include "DBConnImpl.h"

#include <cstdio>

#include "vorosql.h"

DBConnImpl::~DBConnImpl() { mDisconnectFromSQL(); }

std::shared_ptr<DBConnImpl> DBConnImpl::Create() { return std::make_shared<DBConnImpl>(); }

void DBConnImpl::Adopt(PGconn* conn) {
  mDisconnectFromSQL();
  _pgc = conn;
}

bool DBConnImpl::mConnect(std::string host, std::string dbname, std::string user, std::string password) {
  PGconn* conn = nullptr;
  if (!ConnectSQL(host, dbname, user, password, &conn, _timeouts)) return false;
  Adopt(conn);
  return true;
}

bool DBConnImpl::mConnectSQLWithDefaults() {
  PGconn* conn = nullptr;
  if (!ConnectSQLWithDefaults(&conn, _timeouts)) return false;
  Adopt(conn);
  return true;
}

void DBConnImpl::mDisconnectFromSQL() {
  if (_pgc != nullptr) {
    DisconnectSQL(_pgc);
    _pgc = nullptr;
  }
}

// A closed connection is forgotten at once: finishing leaves nothing that a
// later statement, reset or the destructor could use or close a second time.
void DBConnImpl::mFinish() { mDisconnectFromSQL(); }

// Never the process-wide fallback: that one may belong to another thread.
bool DBConnImpl::HasConnection() const {
  if (_pgc != nullptr) return true;
  std::printf("No SQL Connection!\n");
  std::fflush(stdout);
  return false;
}

int DBConnImpl::mExecuteSQL(const std::string& sql, PGresult** out) {
  if (!HasConnection()) return 0;
  return ExecuteSQL(sql, out, _pgc);
}

int DBConnImpl::mExecuteSQL(const std::string& sql, const std::vector<std::string>& params, PGresult** out) {
  if (!HasConnection()) return 0;
  return ExecuteSQL(sql, params, out, _pgc);
}

int DBConnImpl::mNumTuples(PGresult* res) { return res != nullptr ? PQntuples(res) : 0; }

std::string DBConnImpl::mGetValue(PGresult* res, int row, int column) {
  // Checked here: libpq would print a notice for a cell out of range.
  if (res == nullptr || row < 0 || column < 0 || row >= PQntuples(res) || column >= PQnfields(res)) return "";
  return std::string(PQgetvalue(res, row, column), static_cast<size_t>(PQgetlength(res, row, column)));
}

std::string DBConnImpl::mCmdTuples(PGresult* res) { return res != nullptr ? PQcmdTuples(res) : ""; }

void DBConnImpl::mClear(PGresult* res) {
  if (res != nullptr) PQclear(res);
}

std::string DBConnImpl::mSqlEscape(const std::string& text) {
  if (_pgc == nullptr) return kSqlEscapeFailed;
  return SqlEscape(text, _pgc);
}

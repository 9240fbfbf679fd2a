// The seam between the servers' database object and libpq: one connection,
// used by the thread that owns it. DBConnImpl is the libpq implementation.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

class DBConnInterface {
 public:
  virtual ~DBConnInterface() = default;

  [[nodiscard]] virtual bool mConnect(std::string host, std::string dbname, std::string user, std::string password) = 0;
  [[nodiscard]] virtual bool mConnectSQLWithDefaults() = 0;
  // Closes the connection; a later statement finds none. Safe to repeat.
  virtual void mDisconnectFromSQL() = 0;
  // 1 success, 0 failure; see ExecuteSQL.
  [[nodiscard]] virtual int mExecuteSQL(const std::string& sql, PGresult** out) = 0;
  // With $1, $2, ... bound to `params`.
  [[nodiscard]] virtual int mExecuteSQL(const std::string& sql, const std::vector<std::string>& params,
                                        PGresult** out) = 0;
  // Accessors of a result; a null result reads as 0 rows, empty cells and text.
  [[nodiscard]] virtual int mNumTuples(PGresult* res) = 0;
  [[nodiscard]] virtual std::string mGetValue(PGresult* res, int row, int column) = 0;
  [[nodiscard]] virtual std::string mCmdTuples(PGresult* res) = 0;
  virtual void mClear(PGresult* res) = 0;
  // Closes the connection (as mDisconnectFromSQL).
  virtual void mFinish() = 0;
  [[nodiscard]] virtual std::string mSqlEscape(const std::string& text) = 0;
};

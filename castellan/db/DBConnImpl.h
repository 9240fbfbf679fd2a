// DBConnInterface over one libpq connection, owned by this object and closed
// when it is destroyed. One thread uses it at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "DBConnInterface.h"
#include "vorosql.h"

class DBConnImpl : public DBConnInterface {
 public:
  DBConnImpl() : _timeouts(getDefaultStatementTimeouts()) {}
  ~DBConnImpl() override;
  DBConnImpl(const DBConnImpl&) = delete;
  DBConnImpl& operator=(const DBConnImpl&) = delete;

  [[nodiscard]] static std::shared_ptr<DBConnImpl> Create();
  // Limits for every later connect: a statement that runs out takes the usual
  // failure path instead of holding the caller up.
  void SetStatementTimeouts(StatementTimeouts timeouts) { _timeouts = timeouts; }

  // A successful connect replaces (and closes) an earlier connection.
  [[nodiscard]] bool mConnect(std::string host, std::string dbname, std::string user, std::string password) override;
  [[nodiscard]] bool mConnectSQLWithDefaults() override;
  void mDisconnectFromSQL() override;
  [[nodiscard]] int mExecuteSQL(const std::string& sql, PGresult** out) override;
  [[nodiscard]] int mExecuteSQL(const std::string& sql, const std::vector<std::string>& params,
                                PGresult** out) override;
  [[nodiscard]] int mNumTuples(PGresult* res) override;
  [[nodiscard]] std::string mGetValue(PGresult* res, int row, int column) override;
  [[nodiscard]] std::string mCmdTuples(PGresult* res) override;
  void mClear(PGresult* res) override;
  void mFinish() override;
  [[nodiscard]] std::string mSqlEscape(const std::string& text) override;

 private:
  void Adopt(PGconn* conn);
  [[nodiscard]] bool HasConnection() const;

  PGconn* _pgc = nullptr;
  StatementTimeouts _timeouts;  // the process default unless set
};

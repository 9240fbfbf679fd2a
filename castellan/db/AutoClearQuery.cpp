#include "AutoClearQuery.h"

AutoClearQuery::AutoClearQuery(VoroDBConn* conn, const std::string& sql) : _conn(conn) { doNewQuery(sql); }

AutoClearQuery::AutoClearQuery(VoroDBConn* conn, const std::string& sql, const std::vector<std::string>& params)
    : _conn(conn) {
  doNewQuery(sql, params);
}

AutoClearQuery::~AutoClearQuery() { Release(); }

void AutoClearQuery::Release() {
  if (_pgResult != nullptr) _conn->_mClear(_pgResult);
  _pgResult = nullptr;
  _callResult = 0;
}

void AutoClearQuery::doNewQuery(const std::string& sql) {
  Release();
  _callResult = _conn->_mExecuteSQL(sql, &_pgResult);
}

void AutoClearQuery::doNewQuery(const std::string& sql, const std::vector<std::string>& params) {
  Release();
  _callResult = _conn->_mExecuteSQL(sql, params, &_pgResult);
}

int AutoClearQuery::mNumTuples() { return _conn->_mNumTuples(_pgResult); }

std::string AutoClearQuery::mGetValue(int row, int column) { return _conn->_mGetValue(_pgResult, row, column); }

int AutoClearQuery::mCmdTuples() { return _conn->_mCmdTuples(_pgResult); }

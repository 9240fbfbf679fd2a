// One statement run on construction through a VoroDBConn, whose result is
// freed on destruction. A failed statement reads as no rows, empty cells and
// no affected rows. Used on the thread that owns the VoroDBConn.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "VoroDBConn.h"

class AutoClearQuery {
 public:
  AutoClearQuery(VoroDBConn* conn, const std::string& sql);
  // With $1, $2, ... bound to `params` (for outside input, keys and hashes).
  AutoClearQuery(VoroDBConn* conn, const std::string& sql, const std::vector<std::string>& params);
  ~AutoClearQuery();
  AutoClearQuery(const AutoClearQuery&) = delete;
  AutoClearQuery& operator=(const AutoClearQuery&) = delete;

  // 1 when the statement succeeded, else 0.
  [[nodiscard]] int getCallResult() const { return _callResult; }
  [[nodiscard]] int mNumTuples();
  // Cell text; SQL NULL and cells the result does not have read as empty text.
  [[nodiscard]] std::string mGetValue(int row, int column);
  [[nodiscard]] int mCmdTuples();
  // Frees the held result and runs another statement on the same connection.
  void doNewQuery(const std::string& sql);
  void doNewQuery(const std::string& sql, const std::vector<std::string>& params);

 private:
  void Release();

  VoroDBConn* _conn;
  int _callResult = 0;
  PGresult* _pgResult = nullptr;
};

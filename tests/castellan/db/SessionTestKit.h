// Shared helpers of the session-query tests: the server log captured in a file,
// a replication spool in a temporary folder, database objects that spool
// through a recording file-operations object, and SQL literals that survive
// any text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RedundancySpool.h"
#include "SessionDatabase.h"
#include "TestSupport.h"
#include "VoroDBConn.h"

namespace voro_test {

// The process's server log goes to a file under a temporary folder (set up on
// first use). A capture sees the lines logged since it was made.
class LogCapture {
 public:
  LogCapture();
  // Everything logged since construction (or the last Reset), once written out.
  std::string Text() const;
  bool Contains(const std::string& line) const;
  int Count(const std::string& line) const;
  void Reset();

 private:
  std::size_t _nStart = 0;
};

// Real file operations that also remember the names of the spool files they
// moved out, in order.
class RecordingFileSystemOps : public FileSystemOpsImpl {
 public:
  int moveFile(const char* fromPath, const char* toPath) override;
  std::vector<std::string> moved;
};

// A spool root with "tmp" and "readyForOutbound", made the process's spool.
class SpoolFolder {
 public:
  SpoolFolder();
  std::string outbox() const { return _dir.path() + "/readyForOutbound"; }
  // Names of the files in the outbox, sorted.
  std::vector<std::string> Files() const;

 private:
  TempDir _dir;
};

// A libpq connection as the superuser, for setting up and checking rows
// directly (much quicker than a psql process per statement).
class AdminConn {
 public:
  explicit AdminConn(const SessionDatabase& db);
  ~AdminConn();
  AdminConn(const AdminConn&) = delete;
  AdminConn& operator=(const AdminConn&) = delete;
  bool ok() const { return _pConn != nullptr; }
  // Runs the text (several statements allowed); false with the error printed.
  bool Exec(const std::string& sql);
  // First cell of the first row, "" for none or NULL.
  std::string Scalar(const std::string& sql);

 private:
  struct pg_conn* _pConn = nullptr;
};

// A database object as the servers' role, spooling through `ops` (may be null).
std::unique_ptr<VoroDBConn> ConnectWithOps(const SessionDatabase& db, FileSystemOps* ops);

// A text literal for psql that survives quotes, backslashes and any encoding.
std::string Lit(const std::string& text);

// How every spool file begins.
inline const std::string kSpoolStart = "BEGIN;\nSET LOCAL standard_conforming_strings = on;\nSET LOCAL client_encoding = 'UTF8';\n";

// Replays one spool file into a database with psql as the superuser.
bool ReplaySpoolFile(const SessionDatabase& db, const std::string& path, std::string* out = nullptr);
// Replays the files in order in one psql session; `environment` ("NAME=value
// ...", shell-quoted) is set for that psql alone.
bool ReplaySpoolFiles(const SessionDatabase& db, const std::vector<std::string>& paths, std::string* out,
                      const std::string& environment);

// A test suite over one database of its own (schema loaded, named by
// Derived::kDatabaseName) and one administrator connection for its rows.
template <typename Derived>
class SessionDatabaseSuite;

// Runs the statement with standard output captured and returns that output.
template <typename Fn>
std::string StdoutOf(Fn&& fn);

}  // namespace voro_test

#include <gtest/gtest.h>

template <typename Fn>
std::string voro_test::StdoutOf(Fn&& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

template <typename Derived>
class voro_test::SessionDatabaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    _db = SessionDatabase::Create(Derived::kDatabaseName, &err).release();
    ASSERT_NE(_db, nullptr) << err;
    _admin = new AdminConn(*_db);
    ASSERT_TRUE(_admin->ok());
  }
  static void TearDownTestSuite() {
    delete _admin;
    _admin = nullptr;
    delete _db;
    _db = nullptr;
  }
  static std::string Q(const std::string& sql) { return _admin->Scalar(sql); }

  static inline SessionDatabase* _db = nullptr;
  static inline AdminConn* _admin = nullptr;
};

// The replication spool: each SQL statement that other sites must replay is
// written as one transaction per file into the spool's "tmp" folder, synced,
// and only then moved, complete, into the sibling "readyForOutbound", where an
// outside replicator collects it. Safe from every thread.
#pragma once

#include <sys/types.h>

#include <string>

// File-system calls of the spool, so tests can make them fail. The base class
// touches nothing: it makes no file and reports success for everything else.
class FileSystemOps {
 public:
  virtual ~FileSystemOps() = default;
  [[nodiscard]] virtual int changeFileMode(const char* path, mode_t mode);
  [[nodiscard]] virtual int moveFile(const char* fromPath, const char* toPath);
  // Creates a unique file from a template ending in six X, rewrites the template
  // to the name made and returns an open descriptor, or -1.
  [[nodiscard]] virtual int makeTempFile(char* pathTemplate);
  // Whether to spool even when the server logs in simple (debug) mode.
  virtual bool testingRedundancy();
  // As write(2): bytes written (possibly fewer than asked) or -1.
  [[nodiscard]] virtual ssize_t writeFile(int fd, const void* data, size_t length);
  // Clean-up after a failure, best effort: callers need not check it.
  virtual int removeFile(const char* path);
};

// chmod, rename, mkstemp, write and unlink.
class FileSystemOpsImpl : public FileSystemOps {
 public:
  [[nodiscard]] int changeFileMode(const char* path, mode_t mode) override;
  [[nodiscard]] int moveFile(const char* fromPath, const char* toPath) override;
  [[nodiscard]] int makeTempFile(char* pathTemplate) override;
  [[nodiscard]] ssize_t writeFile(int fd, const void* data, size_t length) override;
  int removeFile(const char* path) override;
};

// Writes "BEGIN;\n", two SET LOCAL lines that fix standard_conforming_strings on
// and client_encoding to UTF8, the statement, ";\n" and "COMMIT;\n" as one
// spool file, so its text must be escaped for exactly that (as castellan's
// connections are opened).
// Skipped in simple-logging mode unless ops->testingRedundancy(). Any failure
// removes the temporary file and logs an error; nothing partial is ever moved out.
void redundantInfoToSend(const char* info, FileSystemOps* ops);

// Closes a spool file left open (by a thread cancelled mid-write); for shut-down.
void closeRedundancyInfoFile();

// The folder holding "tmp" and "readyForOutbound" (default "/home/drovia/dbserver").
void setRedundancySpoolRoot(const std::string& directory);
// Mode given to each file before it is moved out (default 0640).
void setRedundancyFileMode(mode_t mode);

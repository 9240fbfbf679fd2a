#include "RedundancySpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "NetUtils.h"
#include "ServerLog.h"

namespace {

constexpr int kNoFile = -12;

// The replaying session may read literals otherwise: with standard strings off
// a value ending in a backslash would swallow its closing quote.
constexpr const char* kTransactionStart =
    "BEGIN;\nSET LOCAL standard_conforming_strings = on;\nSET LOCAL client_encoding = 'UTF8';\n";

struct SpoolState {
  std::mutex guard;  // serialises making and writing spool files process-wide
  int pRedundancyInfoFile = kNoFile;
  std::string sRoot = "/home/drovia/dbserver";
  mode_t fileMode = 0640;
};

SpoolState& Spool() {
  static SpoolState* state = new SpoolState;
  return *state;
}

struct SpoolPaths {
  std::vector<char> tempTemplate;  // writable, NUL-terminated, for makeTempFile
  std::string outboxDir;
};

SpoolPaths MakePaths(const SpoolState& s) {
  SpoolPaths paths;
  const std::string templ = s.sRoot + "/tmp/csXXXXXX";
  paths.tempTemplate.assign(templ.begin(), templ.end());
  paths.tempTemplate.push_back('\0');
  paths.outboxDir = s.sRoot + "/readyForOutbound/";
  return paths;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loops over short writes; false on an error or a write that makes no progress.
bool WriteAll(FileSystemOps* ops, int fd, const std::string& bytes, int& err) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ops->writeFile(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes, syncs and closes the file; any failure is logged and reported.
bool FillSpoolFile(SpoolState& s, FileSystemOps* ops, const std::string& name, const std::string& bytes) {
  int err = 0;
  bool ok = WriteAll(ops, s.pRedundancyInfoFile, bytes, err);
  if (!ok) {
    writeToLog(true, "ERROR: writing replication spool file %s failed: %s\n", name.c_str(),
               DavAde::get_strerror(err).c_str());
  } else if (fsync(s.pRedundancyInfoFile) != 0) {
    err = errno;
    writeToLog(true, "ERROR: syncing replication spool file %s failed: %s\n", name.c_str(),
               DavAde::get_strerror(err).c_str());
    ok = false;
  }
  if (close(s.pRedundancyInfoFile) != 0 && ok) {
    err = errno;
    writeToLog(true, "ERROR: closing replication spool file %s failed: %s\n", name.c_str(),
               DavAde::get_strerror(err).c_str());
    ok = false;
  }
  s.pRedundancyInfoFile = kNoFile;
  return ok;
}

}  // namespace

int FileSystemOps::changeFileMode(const char* /*path*/, mode_t /*mode*/) { return 0; }
int FileSystemOps::moveFile(const char* /*fromPath*/, const char* /*toPath*/) { return 0; }
// -1 rather than 0: descriptor 0 is standard input, which the spool would then write to and close.
int FileSystemOps::makeTempFile(char* /*pathTemplate*/) { return -1; }
bool FileSystemOps::testingRedundancy() { return false; }
ssize_t FileSystemOps::writeFile(int /*fd*/, const void* /*data*/, size_t length) {
  return static_cast<ssize_t>(length);
}
int FileSystemOps::removeFile(const char* /*path*/) { return 0; }

int FileSystemOpsImpl::changeFileMode(const char* path, mode_t mode) { return chmod(path, mode); }
int FileSystemOpsImpl::moveFile(const char* fromPath, const char* toPath) { return rename(fromPath, toPath); }
int FileSystemOpsImpl::makeTempFile(char* pathTemplate) { return mkstemp(pathTemplate); }
ssize_t FileSystemOpsImpl::writeFile(int fd, const void* data, size_t length) { return write(fd, data, length); }
int FileSystemOpsImpl::removeFile(const char* path) { return unlink(path); }

void redundantInfoToSend(const char* info, FileSystemOps* ops) {
  if (ops == nullptr || info == nullptr) return;
  if (isSimpleLogging() && !ops->testingRedundancy()) return;

  SpoolState& s = Spool();
  std::string bytes = kTransactionStart;
  bytes += info;
  bytes += ";\n";
  bytes += "COMMIT;\n";

  SpoolPaths paths;
  mode_t mode = 0;
  std::string tempName;
  {
    std::lock_guard<std::mutex> lock(s.guard);
    paths = MakePaths(s);
    mode = s.fileMode;
    // Left open only by a thread cancelled while writing; that file never reached the outbox.
    if (s.pRedundancyInfoFile >= 0) close(s.pRedundancyInfoFile);
    s.pRedundancyInfoFile = ops->makeTempFile(paths.tempTemplate.data());
    tempName = paths.tempTemplate.data();
    if (s.pRedundancyInfoFile < 0) {
      const int err = errno;
      s.pRedundancyInfoFile = kNoFile;
      writeToLog(true, "ERROR: cannot create replication spool file %s: %s\n", tempName.c_str(),
                 DavAde::get_strerror(err).c_str());
      return;
    }
    if (!FillSpoolFile(s, ops, tempName, bytes)) {
      ops->removeFile(tempName.c_str());
      return;
    }
  }
  // Each thread works only on the name its own makeTempFile returned, so the
  // mode change and the move need no lock.
  const std::string outboxName = paths.outboxDir + BaseName(tempName);
  if (ops->changeFileMode(tempName.c_str(), mode) != 0) {
    const int err = errno;
    writeToLog(true, "ERROR: cannot set the mode of replication spool file %s: %s\n", tempName.c_str(),
               DavAde::get_strerror(err).c_str());
    ops->removeFile(tempName.c_str());
    return;
  }
  if (ops->moveFile(tempName.c_str(), outboxName.c_str()) != 0) {
    const int err = errno;
    writeToLog(true, "ERROR: cannot move replication spool file %s to %s: %s\n", tempName.c_str(), outboxName.c_str(),
               DavAde::get_strerror(err).c_str());
    ops->removeFile(tempName.c_str());
  }
}

void closeRedundancyInfoFile() {
  SpoolState& s = Spool();
  std::lock_guard<std::mutex> lock(s.guard);
  if (s.pRedundancyInfoFile != kNoFile && s.pRedundancyInfoFile != -1) close(s.pRedundancyInfoFile);
  s.pRedundancyInfoFile = kNoFile;
}

void setRedundancySpoolRoot(const std::string& directory) {
  SpoolState& s = Spool();
  std::lock_guard<std::mutex> lock(s.guard);
  s.sRoot = directory;
}

void setRedundancyFileMode(mode_t mode) {
  SpoolState& s = Spool();
  std::lock_guard<std::mutex> lock(s.guard);
  s.fileMode = mode;
}

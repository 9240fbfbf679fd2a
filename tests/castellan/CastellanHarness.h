// Running the real castellan binary for tests: its database on the test
// cluster, its files (key, certificate, configuration) in a temporary folder,
// the process itself with its output, and small socket helpers that speak to
// it on loopback addresses only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace castellan_test {

// A fresh database with the schema and the servers' login role (not a
// superuser), on the process's test cluster.
struct ServerDatabase {
  std::string name;
  std::string host;
  int port = 0;
  std::string role = "castellan";
  std::string password;

  // Empty, with the reason in *err, when the cluster or the schema fails.
  static std::optional<ServerDatabase> Create(const std::string& name, std::string* err);
  // Runs SQL as the cluster's superuser; the answer as psql -At prints it,
  // without the last line end (a single value for a one-cell answer).
  std::string Scalar(const std::string& sql) const;
  bool Exec(const std::string& sql) const;
};

// A loopback address of its own for each server, so that servers of tests
// running side by side never share the cluster port 4803.
std::string UniqueLoopbackAddress();
// A TCP port free on that address a moment ago.
uint16_t FreePortOn(const std::string& address);

// The working folder of one castellan run.
class ServerFiles {
 public:
  ServerFiles();
  const std::string& dir() const { return _dir.path(); }
  std::string file(const std::string& name) const { return _dir.file(name); }

  // "priv.key": a 2048-bit RSA key from openssl genpkey, the same one for
  // every server of the test process.
  bool WriteRsaKey();
  // A self-signed certificate and its key from openssl req, as
  // <stem>.pem and <stem>.key.
  bool WriteCertificate(const std::string& stem);
  void WriteConfig(const std::string& text);
  // A client's user data folder <name> holding this server's public key as
  // "pub.key"; its path, or "" when it could not be made.
  std::string WriteClientKeyDir(const std::string& name) const;

 private:
  voro_test::TempDir _dir;
};

// Configuration text for a server on `address` with the database and ports
// given; `extra` is appended (a later key replaces an earlier one).
struct ServerEndpoints {
  std::string address;
  uint16_t plainPort = 0;
  uint16_t tlsPort = 0;  // 0: no TLS listener
};
std::string ConfigText(const ServerDatabase& db, const ServerEndpoints& ep, const std::string& extra = "");

class CastellanProcess {
 public:
  CastellanProcess() = default;
  CastellanProcess(const CastellanProcess&) = delete;
  CastellanProcess& operator=(const CastellanProcess&) = delete;
  // Kills a process that is still running.
  ~CastellanProcess();

  // Another server program run the same way (the relay); the output file
  // is named after the program.
  void SetBinary(const std::string& path) { _sBinary = path; }

  // Starts the binary in `workDir` with its standard output and error in
  // one file there. openFileLimit > 0 lowers RLIMIT_NOFILE for it.
  bool Start(const std::string& workDir, const std::vector<std::string>& args, int openFileLimit = 0);
  pid_t pid() const { return _pid; }

  std::string Output() const;
  // Waits until the output holds `needle` at least `count` times.
  bool WaitForOutput(const std::string& needle, int seconds, int count = 1) const;
  void Signal(int sig) const;
  // Exit status (0-255), or -1 when it did not end in time or was killed.
  int WaitExit(int seconds);
  bool Running();

 private:
  pid_t _pid = -1;
  std::string _sOutputPath;
  std::string _sBinary;
};

// A server with its database and folder, started with -d.
struct RunningServer {
  ServerDatabase db;
  ServerEndpoints ep;
  ServerFiles files;
  CastellanProcess process;

  // Waits until start-up is done; false (with the reason in *err) when not.
  // With db already set, that database is used and dbName is ignored.
  bool Start(const std::string& dbName, bool bWithTls, const std::string& extra, std::string* err,
             int openFileLimit = 0);
  // SIGTERM, then the exit status.
  int Stop();
};

// An encoded Argon2id hash with the given costs (memory in KiB, passes,
// lanes); empty on failure. Tests that need many accounts use cheap costs
// (256, 1, 1): the server's check takes them from the hash.
std::string Argon2idHash(const std::string& password, uint32_t memoryKiB, uint32_t passes, uint32_t lanes);

// Occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);

// Blocking TCP connect to address:port, from the source address when one is
// given (another loopback address); -1 on failure.
int ConnectTcp(const std::string& address, uint16_t port, const std::string& source = "");

struct ReadOutcome {
  std::string bytes;  // everything read
  bool bClosed = false;  // the peer ended the stream
};
// Reads until `want` bytes arrived, the peer closed, or `seconds` passed.
ReadOutcome ReadBytes(int fd, size_t want, int seconds);

// A stream frame: length byte N, then 2N-1 message bytes.
struct Frame {
  uint8_t type = 0;
  uint32_t senderId = 0;
  uint32_t destId = 0;
  std::string body;
};
// Parses the first frame in bytes; empty when they hold no whole frame.
std::optional<Frame> ParseFrame(const std::string& bytes);
// The number of a challenge body ("digits~"), or empty when it is none.
std::optional<long long> ChallengeNumber(const Frame& frame);

// A command run through /bin/sh with pipes to its standard input and output
// (standard error goes to the output too); killed when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& command);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int stdoutFd() const { return _out; }
  // Exit status (0-255), or -1 when it was killed or did not end in time.
  int WaitExit(int seconds);

 private:
  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
};

// Path of the castellan binary under test.
std::string CastellanBinary();

}  // namespace castellan_test

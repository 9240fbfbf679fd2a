#include "CastellanHarness.h"

#include <argon2.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "PgCluster.h"
#include "SessionDatabase.h"
#include "TestDirs.h"

namespace castellan_test {

using voro_test::PgCluster;
using voro_test::SuperuserSql;
using voro_test::ReadFile;
using voro_test::RunCommand;
using voro_test::ShellQuote;
using voro_test::WriteFile;

namespace {

std::string SuperPsql(const PgCluster& pg, const std::string& db) {
  return "PGPASSWORD=" + ShellQuote(pg.password()) + " psql -X -q -v ON_ERROR_STOP=1 -h " + pg.host() + " -p " +
         std::to_string(pg.port()) + " -U " + pg.superuser() + " -d " + ShellQuote(db);
}

std::string SqlDir() { return voro_test::SourcePath("castellan/db"); }

bool BindsOn(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// One key per test process, copied for every server: generating a 2048-bit
// key takes a good part of a second on a loaded host.
const std::string& SharedRsaKeyPem() {
  static const std::string pem = [] {
    voro_test::TempDir dir;
    const std::string path = dir.file("priv.key");
    if (RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + ShellQuote(path))
            .exitCode != 0) {
      return std::string();
    }
    return ReadFile(path);
  }();
  return pem;
}

}  // namespace

namespace {

constexpr const char* kServerPassword = "castellan-test-pw";
constexpr const char* kTemplateDatabase = "castellan_harness_template";

// The schema and the servers' role once per test process, into a database
// that every server's database is copied from: loading them takes a psql
// process and most of a second per server on a loaded host.
bool BuildTemplateDatabase(const PgCluster& pg, const std::string& role, std::string* err) {
  std::string out;
  (void)SuperuserSql(pg, "postgres", std::string("DROP DATABASE IF EXISTS \"") + kTemplateDatabase + "\" WITH (FORCE)",
                     &out);
  if (!SuperuserSql(pg, "postgres", std::string("CREATE DATABASE \"") + kTemplateDatabase + "\"", &out)) {
    *err = "create template database: " + out;
    return false;
  }
  // The schema file holds plain statements; sent as one text they run in
  // one transaction, as psql -1 -f runs them.
  const std::string schemaText = ReadFile(SqlDir() + "/schema.sql");
  if (schemaText.empty() || !SuperuserSql(pg, kTemplateDatabase, schemaText, &out)) {
    *err = "schema: " + out;
    return false;
  }
  // The role script needs psql for its variables and its \gexec lines.
  auto script = RunCommand(SuperPsql(pg, kTemplateDatabase) + " -v server_role=" + role + " -v server_password=" +
                           ShellQuote(kServerPassword) + " -f " + ShellQuote(SqlDir() + "/server_role.sql"));
  if (script.exitCode != 0) {
    *err = "server role: " + script.output;
    return false;
  }
  return true;
}

}  // namespace

std::optional<ServerDatabase> ServerDatabase::Create(const std::string& name, std::string* err) {
  PgCluster* pg = PgCluster::Shared();
  if (pg == nullptr) {
    *err = PgCluster::StartError();
    return std::nullopt;
  }
  ServerDatabase db;
  db.name = name;
  db.host = pg->host();
  db.port = pg->port();
  db.password = kServerPassword;
  static std::string templateError;
  static const bool bTemplateBuilt = BuildTemplateDatabase(*pg, db.role, &templateError);
  if (!bTemplateBuilt) {
    *err = templateError;
    return std::nullopt;
  }
  std::string out;
  (void)SuperuserSql(*pg, "postgres", "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)", &out);
  if (!SuperuserSql(*pg, "postgres",
                    "CREATE DATABASE \"" + name + "\" TEMPLATE \"" + kTemplateDatabase + "\"", &out) ||
      // The one grant the copy does not carry: it lives with the database.
      !SuperuserSql(*pg, "postgres", "GRANT CONNECT ON DATABASE \"" + name + "\" TO \"" + db.role + "\"", &out)) {
    *err = "create database: " + out;
    return std::nullopt;
  }
  return db;
}

std::string ServerDatabase::Scalar(const std::string& sql) const {
  std::string out;
  if (!SuperuserSql(*PgCluster::Shared(), name, sql, &out)) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool ServerDatabase::Exec(const std::string& sql) const {
  std::string out;
  const bool ok = SuperuserSql(*PgCluster::Shared(), name, sql, &out);
  if (!ok) std::printf("statement failed: %s\n%s\n", sql.c_str(), out.c_str());
  return ok;
}

std::string UniqueLoopbackAddress() {
  static std::atomic<unsigned> counter{0};
  const unsigned n = counter++;
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(20 + pid % 200) + "." + std::to_string((pid / 200) % 250 + 1) + "." +
         std::to_string(n % 250 + 2);
}

uint16_t FreePortOn(const std::string& address) {
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = voro_test::FreeLoopbackPort();
    if (port != 0 && BindsOn(address, port)) return port;
  }
  return 0;
}

ServerFiles::ServerFiles() = default;

bool ServerFiles::WriteRsaKey() {
  const std::string& pem = SharedRsaKeyPem();
  if (pem.empty()) return false;
  WriteFile(file("priv.key"), pem);
  return true;
}

bool ServerFiles::WriteCertificate(const std::string& stem) {
  // One pair per stem and test process, as with the RSA key; different stems
  // keep different keys.
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::string, std::string>> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(stem);
  if (it == made.end()) {
    voro_test::TempDir dir;
    const std::string key = dir.file("cert.key");
    const std::string pem = dir.file("cert.pem");
    if (RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                   ShellQuote(key) + " -out " + ShellQuote(pem))
            .exitCode != 0) {
      return false;
    }
    it = made.emplace(stem, std::make_pair(ReadFile(key), ReadFile(pem))).first;
  }
  WriteFile(file(stem + ".key"), it->second.first);
  WriteFile(file(stem + ".pem"), it->second.second);
  return true;
}

void ServerFiles::WriteConfig(const std::string& text) { WriteFile(file("voro_cs.conf"), text); }

std::string ServerFiles::WriteClientKeyDir(const std::string& name) const {
  const std::string dir = file(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "";
  std::filesystem::copy_file(file("pub.pem"), dir + "/pub.key", std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? "" : dir;
}

std::string ConfigText(const ServerDatabase& db, const ServerEndpoints& ep, const std::string& extra) {
  std::string text = "[Bind]\naddress = " + ep.address + "\n[Ports]\ntcp = " + std::to_string(ep.plainPort) + "\n";
  if (ep.tlsPort != 0) {
    text += "ssl = " + std::to_string(ep.tlsPort) + "\n[SSL]\npem_file = tls.pem\nkey_file = tls.key\n";
  }
  text += "[Database]\nhost = " + db.host + "\nport = " + std::to_string(db.port) + "\ndbname = " + db.name +
          "\nuser = " + db.role + "\npassword = " + db.password + "\n";
  return text + extra;
}

CastellanProcess::~CastellanProcess() {
  if (_pid > 0 && Running()) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
}

bool CastellanProcess::Start(const std::string& workDir, const std::vector<std::string>& args, int openFileLimit) {
  const std::string binary = _sBinary.empty() ? CastellanBinary() : _sBinary;
  _sOutputPath = workDir + "/" + binary.substr(binary.rfind('/') + 1) + ".out";
  std::vector<std::string> argvStore;
  argvStore.push_back(binary);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = open(_sOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  _pid = fork();
  if (_pid == 0) {
    if (chdir(workDir.c_str()) != 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (openFileLimit > 0) {
      rlimit rl{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(out);
  return _pid > 0;
}

std::string CastellanProcess::Output() const { return ReadFile(_sOutputPath); }

bool CastellanProcess::WaitForOutput(const std::string& needle, int seconds, int count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountOf(Output(), needle) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return CountOf(Output(), needle) >= count;
}

void CastellanProcess::Signal(int sig) const {
  if (_pid > 0) kill(_pid, sig);
}

int CastellanProcess::WaitExit(int seconds) {
  if (_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
      _pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool CastellanProcess::Running() {
  if (_pid <= 0) return false;
  return waitpid(_pid, nullptr, WNOHANG) == 0;
}

bool RunningServer::Start(const std::string& dbName, bool bWithTls, const std::string& extra, std::string* err,
                          int openFileLimit) {
  // A database set beforehand is shared with another server: used as it is.
  if (db.name.empty()) {
    auto created = ServerDatabase::Create(dbName, err);
    if (!created) return false;
    db = *created;
  }
  if (ep.address.empty()) ep.address = UniqueLoopbackAddress();
  if (ep.plainPort == 0) ep.plainPort = FreePortOn(ep.address);
  if (bWithTls && ep.tlsPort == 0) ep.tlsPort = FreePortOn(ep.address);
  if (!files.WriteRsaKey() || (bWithTls && !files.WriteCertificate("tls"))) {
    *err = "openssl could not make the key files";
    return false;
  }
  files.WriteConfig(ConfigText(db, ep, extra));
  if (!process.Start(files.dir(), {"-d"}, openFileLimit)) {
    *err = "could not start castellan";
    return false;
  }
  if (!process.WaitForOutput("Heartbeat thread created successfully\n", 60)) {
    *err = "castellan did not come up:\n" + process.Output();
    return false;
  }
  return true;
}

int RunningServer::Stop() {
  process.Signal(SIGTERM);
  return process.WaitExit(60);
}

std::string Argon2idHash(const std::string& password, uint32_t memoryKiB, uint32_t passes, uint32_t lanes) {
  unsigned char salt[16];
  RAND_bytes(salt, sizeof salt);
  char encoded[256];
  if (argon2id_hash_encoded(passes, memoryKiB, lanes, password.data(), password.size(), salt, sizeof salt, 32,
                            encoded, sizeof encoded) != ARGON2_OK) {
    return "";
  }
  return encoded;
}

int CountOf(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

int ConnectTcp(const std::string& address, uint16_t port, const std::string& source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ReadOutcome ReadBytes(int fd, size_t want, int seconds) {
  ReadOutcome out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (out.bytes.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      out.bClosed = true;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<Frame> ParseFrame(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  const size_t n = static_cast<uint8_t>(bytes[0]);
  const size_t len = 2 * n - 1;
  if (n == 0 || bytes.size() < 1 + len || len < 9) return std::nullopt;
  auto le32 = [&bytes](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  Frame f;
  f.type = static_cast<uint8_t>(bytes[1]);
  f.senderId = le32(2);
  f.destId = le32(6);
  f.body = bytes.substr(10, len - 9);
  return f;
}

std::optional<long long> ChallengeNumber(const Frame& frame) {
  if (frame.type != 14) return std::nullopt;
  const size_t end = frame.body.find('~');
  if (end == std::string::npos || end == 0) return std::nullopt;
  long long v = 0;
  for (size_t i = 0; i < end; ++i) {
    if (frame.body[i] < '0' || frame.body[i] > '9') return std::nullopt;
    v = v * 10 + (frame.body[i] - '0');
  }
  return v;
}

ChildProcess::ChildProcess(const std::string& command) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  _pid = fork();
  if (_pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  _in = in[1];
  _out = out[0];
}

ChildProcess::~ChildProcess() {
  if (_pid > 0) {
    // A polite stop first: tshark killed outright leaves its dumpcap
    // capturing for ever.
    kill(_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(_pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (_in >= 0) close(_in);
  if (_out >= 0) close(_out);
}

int ChildProcess::WaitExit(int seconds) {
  if (_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace castellan_test

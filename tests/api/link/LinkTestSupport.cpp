#include "LinkTestSupport.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "TestDirs.h"
#include "TestSupport.h"

extern char** environ;

namespace link_test {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int fds[2];
  int in[2];
  if (pipe(fds) != 0) return;
  if (pipe(in) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  // Standard input stays open (and empty) for the peer's whole life:
  // openssl s_server stops at its end.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), environ) != 0) _pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  close(in[0]);
  _fd = fds[0];
  _stdinFd = in[1];
}

PeerProcess::~PeerProcess() {
  if (_pid > 0) {
    kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  if (_fd >= 0) close(_fd);
  if (_stdinFd >= 0) close(_stdinFd);
}

std::optional<std::string> PeerProcess::WaitLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (_nNext < _lines.size()) {
      const std::string& line = _lines[_nNext++];
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || _fd < 0) return std::nullopt;
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(_fd, buf, sizeof buf);
    if (n <= 0) {
      close(_fd);
      _fd = -1;
      continue;
    }
    _partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = _partial.find('\n')) != std::string::npos) {
      _lines.push_back(_partial.substr(0, pos));
      _partial.erase(0, pos + 1);
    }
  }
}

int PeerProcess::WaitPort() {
  auto line = WaitLine("PORT ", std::chrono::seconds(10));
  return line ? atoi(line->c_str() + 5) : 0;
}

bool PeerProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  return _stdinFd >= 0 && write(_stdinFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string PeerScript() { return voro_test::SourcePath("tests/api/link/link_peer.py"); }

IoThread::IoThread() : _work(boost::asio::make_work_guard(_ios)), _thread([this] { _ios.run(); }) {}

IoThread::~IoThread() { Stop(); }

void IoThread::Stop() {
  _work.reset();
  _ios.stop();
  if (_thread.joinable()) _thread.join();
}

std::function<void(const boost::system::error_code&, bool)> Outcomes::Handler() {
  return [this](const boost::system::error_code& ec, bool bTimedOut) {
    std::lock_guard<std::mutex> lock(_mutex);
    _outcomes.push_back({ec, bTimedOut, std::chrono::steady_clock::now()});
    _cv.notify_all();
  };
}

std::vector<Outcomes::Outcome> Outcomes::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  _cv.wait_for(lock, timeout, [&] { return _outcomes.size() >= n; });
  return _outcomes;
}

size_t Outcomes::Count() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _outcomes.size();
}

namespace {

bool Run(const std::string& command) {
  auto r = voro_test::RunCommand(command + " 2>&1");
  if (r.exitCode != 0) fprintf(stderr, "command failed: %s\n%s\n", command.c_str(), r.output.c_str());
  return r.exitCode == 0;
}

}  // namespace

TestAuthority::TestAuthority(const std::string& dir, const std::string& name)
    : _sDir(dir), _sCaPem(dir + "/" + name + ".pem"), _sCaKey(dir + "/" + name + ".key") {
  using voro_test::ShellQuote;
  _bOk = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj " +
             ShellQuote("/CN=" + name) + " -keyout " + ShellQuote(_sCaKey) + " -out " + ShellQuote(_sCaPem));
}

bool TestAuthority::Issue(const std::string& stem, const std::string& altNames) {
  using voro_test::ShellQuote;
  const std::string ext = _sDir + "/" + stem + ".ext";
  if (!voro_test::WriteFile(ext, "subjectAltName=" + altNames + "\n")) return false;
  return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + stem + " -keyout " +
             ShellQuote(KeyFile(stem)) + " -out " + ShellQuote(_sDir + "/" + stem + ".csr")) &&
         Run("openssl x509 -req -days 1 -in " + ShellQuote(_sDir + "/" + stem + ".csr") + " -CA " + ShellQuote(_sCaPem) +
             " -CAkey " + ShellQuote(_sCaKey) + " -CAcreateserial -extfile " + ShellQuote(ext) + " -out " +
             ShellQuote(CertFile(stem)));
}

bool TestAuthority::IssueExpired(const std::string& stem, const std::string& altNames) {
  using voro_test::ShellQuote;
  const std::string script = _sDir + "/expired.py";
  const char* kScript = R"PY(
import datetime, ipaddress, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
ca_pem, ca_key_pem, stem_pem, stem_key, alt = sys.argv[1:6]
ca = x509.load_pem_x509_certificate(open(ca_pem, "rb").read())
ca_key = serialization.load_pem_private_key(open(ca_key_pem, "rb").read(), None)
key = ec.generate_private_key(ec.SECP256R1())
names = []
for item in alt.split(","):
    kind, value = item.split(":", 1)
    names.append(x509.DNSName(value) if kind == "DNS" else x509.IPAddress(ipaddress.ip_address(value)))
now = datetime.datetime.now(datetime.timezone.utc)
cert = (x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "expired")]))
        .issuer_name(ca.subject).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=3))
        .not_valid_after(now - datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .sign(ca_key, hashes.SHA256()))
open(stem_pem, "wb").write(cert.public_bytes(serialization.Encoding.PEM))
open(stem_key, "wb").write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
)PY";
  if (!voro_test::WriteFile(script, kScript)) return false;
  return Run(std::string(kPython) + " " + ShellQuote(script) + " " + ShellQuote(_sCaPem) + " " + ShellQuote(_sCaKey) + " " +
             ShellQuote(CertFile(stem)) + " " + ShellQuote(KeyFile(stem)) + " " + ShellQuote(altNames));
}

}  // namespace link_test

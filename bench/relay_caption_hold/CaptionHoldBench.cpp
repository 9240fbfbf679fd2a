// A caption held under kernel load, as the network runs: the client
// library's own captioner and encoder (VoroConnections with their heartbeat
// threads and I/O threads, over TLS to the real castellan, plain to the real
// ferryman, their log in a file on the disk as an application keeps it, the
// relay's log on the disk too). The captioner sends a caption line; once it
// reached the encoder, which answers with feedback as an encoder does, the
// next follows 10-30 ms later. Beside each line the same 16 bytes go through
// a bare TCP line forwarder (a child of this process): the bound, under the
// same load at the same moments.
//
// The servers, the clients and the bare path share CAPTION_HOLD_CORES cores
// (default 2, the last ones this process may use; 0 pins nothing), with
// CAPTION_HOLD_CPU spinning threads (default 3) pinned beside them on each,
// as busy processes at the same niceness would be. On the other cores, work
// for the kernel: CAPTION_HOLD_DISK processes (default 1) writing
// CAPTION_HOLD_DISK_MB (default 200) MiB with fsync again and again (dd),
// and CAPTION_HOLD_FLOOD threads (default 2) sending 172-byte datagrams to a
// loopback socket of their own as fast as they can.
// CAPTION_HOLD_LINES (default 20000) lines; each line held over 200 ms is
// printed with the moment it left. Counters in milliseconds: p50, p99 and
// max of both paths, the lines over 200 ms, and the ratios to the bare path.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FixtureBenchmark.h"
#include "HoldMeasures.h"
#include "LibraryClients.h"
#include "LogPrint.h"
#include "TestSupport.h"
#include "VoroCaptionerConnection.h"
#include "VoroEncoderConnection.h"

namespace {

using namespace std::chrono_literals;
using bench_hold::Latencies;
using bench_hold::LatenciesOf;
using bench_hold::Rank;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The library's log as an application keeps it: every line written through
// to a file.
class FileLog : public VoroAPI::LogPrint {
 public:
  explicit FileLog(const std::string& path) : _file(std::fopen(path.c_str(), "a")) {}
  ~FileLog() override {
    if (_file != nullptr) std::fclose(_file);
  }
  void printToLog_str(const std::string& s) override {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_file == nullptr) return;
    std::fputs(s.c_str(), _file);
    std::fflush(_file);
  }

 private:
  std::mutex _mutex;
  std::FILE* _file;
};

// Arrival stamps by line number, from whichever thread delivers them.
class Stamps {
 public:
  explicit Stamps(size_t n) : _at(n, 0) {}
  void Note(size_t i) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (i < _at.size() && _at[i] == 0) _at[i] = NowNs();
    _cv.notify_all();
  }
  bool Wait(size_t i, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, limit, [&] { return _at[i] != 0; });
  }
  std::vector<int64_t> All() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _at;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<int64_t> _at;
};

// "hold <n>" anywhere in the bytes: the line's number, or -1.
long LineNumber(const std::string& bytes) {
  const size_t at = bytes.find("hold ");
  return at == std::string::npos ? -1 : std::atol(bytes.c_str() + at + 5);
}

class HoldEncoderListener : public VoroAPI::VoroEncoderEventListener {
 public:
  explicit HoldEncoderListener(ferryman_test::Heard& h) : _h(h) {}
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override {
    _h.Add(r.bSuccess() ? "connected:ok" : "connected:fail");
  }
  void OnConnectionError(VoroAPI::VoroResponse) override { _h.Add("error"); }
  // On the encoder's I/O thread: stamped, then answered with feedback as an
  // encoder answers what it puts on air.
  void OnCaptionRcv(int nService, VoroAPI::VoroData d) override {
    const long n = LineNumber(d.GetDataStr());
    if (n < 0 || stamps == nullptr) return;
    stamps->Note(static_cast<size_t>(n));
    if (conn != nullptr) {
      const std::string feedback = ferryman_test::PopOnFeedback("HOLD " + std::to_string(n));
      conn->SendCaptionFeedback(feedback.data(), static_cast<int>(feedback.size()));
    }
    (void)nService;
  }
  Stamps* stamps = nullptr;
  VoroAPI::VoroEncoderConnection* conn = nullptr;

 private:
  ferryman_test::Heard& _h;
};

// Every task of a process onto the cores.
void PinProcess(pid_t pid, const cpu_set_t& cores) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') (void)sched_setaffinity(std::atoi(e->d_name), sizeof cores, &cores);
  }
  closedir(d);
}

// The last n cores this process may use.
std::vector<int> LastCores(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> out;
  if (n <= 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  for (int c = CPU_SETSIZE - 1; c >= 0 && static_cast<int>(out.size()) < n; --c) {
    if (CPU_ISSET(c, &allowed)) out.push_back(c);
  }
  return out;
}

// Datagrams to a loopback socket of each thread's own, as fast as they go.
class UdpFlood {
 public:
  UdpFlood(int n, const cpu_set_t& cores) {
    for (int i = 0; i < n; ++i) {
      _threads.emplace_back([this, cores] {
        (void)sched_setaffinity(0, sizeof cores, &cores);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
          if (fd >= 0) close(fd);
          return;
        }
        char datagram[172] = {};
        while (!_bStop.load(std::memory_order_relaxed)) {
          (void)sendto(fd, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        close(fd);
      });
    }
  }
  ~UdpFlood() {
    _bStop = true;
    for (auto& t : _threads) t.join();
  }

 private:
  std::atomic<bool> _bStop{false};
  std::vector<std::thread> _threads;
};

// dd writing and syncing a file again and again, in processes of its own.
class DiskLoad {
 public:
  DiskLoad(int n, int megabytes, const std::string& dir, const cpu_set_t& cores) {
    for (int i = 0; i < n; ++i) {
      const std::string file = dir + "/disk-load-" + std::to_string(i);
      const std::string script = "while :; do dd if=/dev/zero of='" + file + "' bs=1M count=" +
                                 std::to_string(megabytes) + " conv=fsync 2>/dev/null; done";
      const pid_t pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        (void)sched_setaffinity(0, sizeof cores, &cores);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) _pids.push_back(pid);
    }
  }
  ~DiskLoad() {
    for (const pid_t pid : _pids) kill(-pid, SIGKILL);
    for (const pid_t pid : _pids) (void)waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> _pids;
};

// A line forwarder in a child process: whatever the first connection brings
// goes to the second.
class BarePath {
 public:
  BarePath() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 2) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    _pid = fork();
    if (_pid == 0) {
      const int in = accept(listener, nullptr, nullptr);
      const int out = accept(listener, nullptr, nullptr);
      const int one = 1;
      setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bench_hold::ForwardStream(in, out);
      _exit(0);
    }
    _in = Connect(a);
    _out = Connect(a);
    close(listener);
    const int one = 1;
    if (_in >= 0) setsockopt(_in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~BarePath() {
    if (_in >= 0) shutdown(_in, SHUT_RDWR);
    if (_out >= 0) shutdown(_out, SHUT_RDWR);
    if (_reader.joinable()) _reader.join();
    if (_in >= 0) close(_in);
    if (_out >= 0) close(_out);
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      (void)waitpid(_pid, nullptr, 0);
    }
  }
  bool ok() const { return _pid > 0 && _in >= 0 && _out >= 0; }
  void Read(Stamps& stamps) {
    _reader = std::thread([this, &stamps] {
      std::string pending;
      char buf[4096];
      for (;;) {
        const ssize_t n = read(_out, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        size_t off = 0;
        for (; off + 16 <= pending.size(); off += 16) {
          uint64_t seq = 0;
          std::memcpy(&seq, pending.data() + off, 8);
          stamps.Note(seq);
        }
        pending.erase(0, off);
      }
    });
  }
  void Send(uint64_t seq) {
    char record[16] = {};
    std::memcpy(record, &seq, 8);
    (void)send(_in, record, sizeof record, MSG_NOSIGNAL);
  }

 private:
  static int Connect(const sockaddr_in& a) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
  std::thread _reader;
};

class CaptionHold : public ferryman_test::LibraryRelayTest {
 public:
  void Measure(benchmark::State& state);

 protected:
  void SetUp() override {
    server.ep.tlsPort = castellan_test::FreePortOn(server.ep.address);
    ASSERT_TRUE(server.files.WriteCertificate("tls"));
    LibraryRelayTest::SetUp();
    if (HasFatalFailure()) return;
    _fileLog = std::make_unique<FileLog>(server.files.file("client.log"));
    VoroAPI::SetVoroAPILogPrinter(_fileLog.get());
  }
  void TearDown() override {
    _cap.reset();
    _enc.reset();
    LibraryRelayTest::TearDown();
    _fileLog.reset();
  }
  // Logged in to castellan over TLS, as clients out there are.
  template <class Conn>
  void OverTls(Conn& c) {
    VoroAPI::VoroConnectionInfo where(server.ep.address, server.ep.tlsPort);
    where.SetSSLMode(VoroAPI::VoroConnectionInfo::kSSLModeCS);
    where.SetRemotePort(server.ep.tlsPort);
    c.SetConnectionInfo(where);
    c.SetTrustedCAFile(server.files.file("tls.pem"));
    c.SetVerifyHostName("localhost");
  }

  using HoldEncoder = ferryman_test::LibraryClient<VoroAPI::VoroEncoderConnection, HoldEncoderListener>;
  std::unique_ptr<FileLog> _fileLog;
  std::unique_ptr<HoldEncoder> _enc;
  std::unique_ptr<Captioner> _cap;
};

void CaptionHold::Measure(benchmark::State& state) {
  const size_t nLines = static_cast<size_t>(std::max(1, EnvInt("CAPTION_HOLD_LINES", 20000)));
  Stamps viaRelay(nLines), viaBare(nLines);
  _enc = std::make_unique<HoldEncoder>(_dataDir);
  Configure(_enc->conn, "enc1");
  OverTls(_enc->conn);
  _enc->listener.stamps = &viaRelay;
  _enc->listener.conn = &_enc->conn;
  _enc->conn.SetVoroEncoderEventListener(&_enc->listener);
  _cap = std::make_unique<Captioner>(_dataDir);
  Configure(_cap->conn, "cap1");
  OverTls(_cap->conn);
  _cap->conn.SetVoroCaptionerEventListener(&_cap->listener);
  if (!_enc->Open() || !_cap->Open()) {
    state.SkipWithError(("no session: " + _enc->heard.All() + " / " + _cap->heard.All()).c_str());
    return;
  }
  _cap->Call([&] { _cap->conn.ChangeAccessCode(e2e_test::kCode); });
  if (!_cap->heard.WaitEvent("access:ok")) {
    state.SkipWithError("the captioner did not join");
    return;
  }
  _cap->Call([&] { (void)_cap->conn.StartCaptionControl(); });
  if (!_cap->heard.WaitEvent("control:ok")) {
    state.SkipWithError("the captioner did not take control");
    return;
  }
  // The servers, the clients and the bare path on the shared cores; the
  // disk and network loads on the others.
  const std::vector<int> cores = LastCores(EnvInt("CAPTION_HOLD_CORES", 2));
  cpu_set_t shared, others;
  CPU_ZERO(&shared);
  (void)sched_getaffinity(0, sizeof others, &others);
  for (const int core : cores) {
    CPU_SET(core, &shared);
    CPU_CLR(core, &others);
  }
  if (!cores.empty()) {
    for (const pid_t pid : {getpid(), run.process().pid(), server.process.pid()}) PinProcess(pid, shared);
  }
  BarePath bare;
  if (!bare.ok()) {
    state.SkipWithError("the bare path did not start");
    return;
  }
  bare.Read(viaBare);
  const int nCpu = EnvInt("CAPTION_HOLD_CPU", 3);
  const int nDisk = EnvInt("CAPTION_HOLD_DISK", 1);
  const int nFlood = EnvInt("CAPTION_HOLD_FLOOD", 2);
  std::vector<int64_t> sent(nLines, 0);
  std::mt19937 random(83);
  std::uniform_int_distribution<int> gap(10, 30);
  for (auto _ : state) {
    bench_hold::SpinLoad cpu(nCpu, cores);
    DiskLoad disk(nDisk, EnvInt("CAPTION_HOLD_DISK_MB", 200), server.files.dir(), others);
    UdpFlood flood(nFlood, others);
    for (size_t i = 0; i < nLines; ++i) {
      // The captioner's line command, as a captioner application types it.
      const std::string line = "\x01" "3 3 f1\r hold " + std::to_string(i) + "\x03";
      sent[i] = NowNs();
      _cap->conn.SendCaptionCommands(line.data(), static_cast<int>(line.size()));
      bare.Send(i);
      (void)viaRelay.Wait(i, 10s);
      (void)viaBare.Wait(i, 1s);
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
    }
  }
  const auto relayAt = viaRelay.All();
  const auto bareAt = viaBare.All();
  const Latencies relay = LatenciesOf(sent, relayAt);
  const Latencies bareL = LatenciesOf(sent, bareAt);
  auto& c = state.counters;
  c["lines"] = static_cast<double>(nLines);
  c["shared_cores"] = static_cast<double>(cores.size());
  c["cpu_threads_per_core"] = nCpu;
  c["disk_writers"] = nDisk;
  c["flood_threads"] = nFlood;
  for (const auto& [name, l] : {std::pair<std::string, const Latencies&>{"library", relay}, {"bare", bareL}}) {
    c[name + "_p50_ms"] = Rank(l.ms, 0.5);
    c[name + "_p99_ms"] = Rank(l.ms, 0.99);
    c[name + "_max_ms"] = l.ms.empty() ? 0 : l.ms.back();
    c[name + "_over_200ms"] =
        static_cast<double>(std::count_if(l.ms.begin(), l.ms.end(), [](double v) { return v > 200; }));
    c[name + "_lost"] = static_cast<double>(l.lost);
  }
  if (!bareL.ms.empty() && bareL.ms.back() > 0 && !relay.ms.empty()) c["max_vs_bare"] = relay.ms.back() / bareL.ms.back();
  if (Rank(bareL.ms, 0.99) > 0) c["p99_vs_bare"] = Rank(relay.ms, 0.99) / Rank(bareL.ms, 0.99);
  int shown = 0;
  for (size_t i = 0; i < nLines && shown < 20; ++i) {
    if (relayAt[i] == 0 || relayAt[i] - sent[i] <= 200000000) continue;
    ++shown;
    std::printf("held: line %zu left at %.3f s (monotonic), %.0f ms to the encoder, %.0f ms through the bare path\n", i,
                static_cast<double>(sent[i]) / 1e9, static_cast<double>(relayAt[i] - sent[i]) / 1e6,
                bareAt[i] == 0 ? -1.0 : static_cast<double>(bareAt[i] - sent[i]) / 1e6);
  }
}

void BM_LibraryCaptionHold(benchmark::State& state) { MeasureFixture<CaptionHold>(state); }
BENCHMARK(BM_LibraryCaptionHold)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

TEST_F(CaptionHold, Benchmarks) { RunBenchmarksIn<CaptionHold>(this); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return FixtureBenchmarkMain(argc, argv);
}

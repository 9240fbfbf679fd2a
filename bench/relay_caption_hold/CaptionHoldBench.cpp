// A caption held under kernel load, as the network runs: the client
// library's captioner (a VoroConnection with its heartbeat and I/O threads,
// its log in a file on the disk as an application keeps it) and the shipped
// encoder program, over TLS to the real castellan and plain to the real
// ferryman, whose log is on the disk too. The captioner sends a pop-on
// caption; once it reached the encoder, which answers with feedback as an
// encoder does, the next follows 10-30 ms later. Beside each line the same
// 16 bytes go through a bare TCP line forwarder (a child of this process):
// the bound, under the same load at the same moments.
//
// The encoder runs as a broadcast site runs it: voro-client in a process of
// its own, looping speech-like programme audio on CAPTION_HOLD_PROGRAMS
// programs (default 1; CAPTION_HOLD_AUDIO=0 sends none), its library log on
// the disk, each caption it puts on air printed from its I/O thread to its
// standard output, a pipe that this process reads as a site's monitoring
// script does; a line has arrived when it is read here. So the encoder's
// reads share the cores with its audio thread, its printing and the reader,
// and the relay sends it audio confirmations between the heartbeats, as on
// air. CAPTION_HOLD_PROGRAM=0 puts a VoroEncoderConnection in this process
// instead, stamped in its caption callback, its audio sent from a thread
// of this process.
//
// The servers, the clients and the bare path share CAPTION_HOLD_CORES cores
// (default 2, the last ones this process may use; 0 pins nothing), with
// CAPTION_HOLD_CPU spinning threads (default 3) pinned beside them on each,
// as busy processes at the same niceness would be. On the other cores, work
// for the kernel: CAPTION_HOLD_DISK processes (default 2) writing
// CAPTION_HOLD_DISK_MB (default 1500) MiB with fsync again and again (dd),
// and CAPTION_HOLD_FLOOD threads (default 4) sending 172-byte datagrams to a
// loopback socket of their own as fast as they can.
// CAPTION_HOLD_LINES (default 20000) lines; each line held over 200 ms is
// printed with the moment it left and where its arrival fell in the relay's
// 4 s heartbeat grid. Counters in milliseconds: p50, p99 and max of both
// paths, the lines over 200 ms, and the ratios to the bare path.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <functional>
#include <cmath>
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
#include "PopOnCaptionEncoder.h"
#include "TestDirs.h"
#include "TestSupport.h"
#include "VoroCaptionerConnection.h"
#include "VoroEncoderConnection.h"
#include "VoroOpusCodecV1.h"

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

// Reads fd on a thread of its own until it ends; take consumes what it can
// of the bytes read so far.
std::thread ReaderOf(int fd, std::function<void(std::string&)> take) {
  return std::thread([fd, take = std::move(take)] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      take(pending);
    }
  });
}

// The shipped encoder program in a process of its own: each caption it puts
// on air is a line on its standard output, a pipe read here as a site's
// monitoring script reads it, stamped when read; its library log goes to a
// file on the disk.
class EncoderProgram {
 public:
  EncoderProgram(const std::vector<std::string>& args, const std::string& logPath) {
    // Made before the fork: the child only execs.
    const std::string binary = voro_test::ClientBinary();
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    const int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || pipe2(out, O_CLOEXEC) != 0) {
      if (err >= 0) close(err);
      return;
    }
    _pid = fork();
    if (_pid == 0) {
      dup2(out[1], 1);
      dup2(err, 2);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err);
    _fd = out[0];
  }
  ~EncoderProgram() {
    if (_pid > 0) {
      kill(_pid, SIGTERM);
      for (int i = 0; i < 100 && waitpid(_pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (kill(_pid, 0) == 0) {
        kill(_pid, SIGKILL);
        (void)waitpid(_pid, nullptr, 0);
      }
    }
    if (_reader.joinable()) _reader.join();
    if (_fd >= 0) close(_fd);
  }
  pid_t pid() const { return _pid; }
  // Reads its lines on a thread of its own until it ends: each caption line
  // is stamped, every line is kept for WaitLine.
  void Read(Stamps& stamps) {
    _reader = ReaderOf(_fd, [this, &stamps](std::string& pending) {
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        const long i = line.rfind("caption ", 0) == 0 ? LineNumber(line) : -1;
        if (i >= 0) {
          stamps.Note(static_cast<size_t>(i));
          continue;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _lines += line + "\n";
        _cv.notify_all();
      }
    });
  }
  bool WaitLine(const std::string& prefix, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, limit, [&] { return ("\n" + _lines).find("\n" + prefix) != std::string::npos; });
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }

 private:
  pid_t _pid = -1;
  int _fd = -1;
  std::thread _reader;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::string _lines;
};

// Speech-like programme sound: voiced syllables (a 140 Hz buzz with
// overtones) under a 4 Hz envelope, with breath noise.
class SpeechSound {
 public:
  int16_t Sample(uint32_t i, uint32_t rate) {
    const double t = static_cast<double>(i) / rate;
    const double env = std::pow(std::max(0.0, std::sin(2 * M_PI * 4 * t)), 2);
    double v = 0;
    for (const int k : {1, 2, 3, 5, 7}) v += std::sin(2 * M_PI * 140 * k * t) / k;
    return static_cast<int16_t>(std::clamp(9000 * env * v / 2 + _breath(_noise), -32768.0, 32767.0));
  }

 private:
  std::mt19937 _noise{7};
  std::uniform_int_distribution<int> _breath{-300, 300};
};

// Seconds of it for the encoder program to loop: 16-bit stereo PCM at 48 kHz.
bool WriteSpeechWav(const std::string& path, int seconds) {
  constexpr uint32_t kRate = 48000;
  const uint32_t frames = kRate * static_cast<uint32_t>(seconds);
  std::string data;
  data.reserve(frames * 4);
  SpeechSound sound;
  for (uint32_t i = 0; i < frames; ++i) {
    const int16_t sample = sound.Sample(i, kRate);
    for (int channel = 0; channel < 2; ++channel) data.append(reinterpret_cast<const char*>(&sample), 2);
  }
  auto le = [](uint32_t v, int n) { return std::string(reinterpret_cast<const char*>(&v), static_cast<size_t>(n)); };
  const std::string wav = "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                          le(2, 2) + le(kRate, 4) + le(kRate * 4, 4) + le(4, 2) + le(16, 2) + "data" +
                          le(static_cast<uint32_t>(data.size()), 4) + data;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(wav.data(), 1, wav.size(), f) == wav.size();
  return std::fclose(f) == 0 && ok;
}

// Programme audio from an encoder in this process: 20 ms frames on each
// program at the pace they play, from a thread of their own as an encoder
// application's playout sends them.
class AudioFeed {
 public:
  AudioFeed(VoroAPI::VoroEncoderConnection& conn, int programs) {
    _thread = std::thread([this, &conn, programs] {
      const unsigned bytes = conn.GetAudioFrameSize();
      std::vector<int16_t> frame(bytes / 2);
      SpeechSound sound;
      uint32_t at = 0;
      auto next = Clock::now();
      while (!_bStop.load()) {
        for (auto& sample : frame) sample = sound.Sample(at++, VoroAPI::VoroOpusCodecV1::kSampleRate);
        for (int p = 0; p < programs; ++p) {
          conn.PushAudioFrame(static_cast<unsigned>(p), reinterpret_cast<const char*>(frame.data()), bytes);
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~AudioFeed() {
    _bStop = true;
    _thread.join();
  }

 private:
  std::atomic<bool> _bStop{false};
  std::thread _thread;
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
    _reader = ReaderOf(_out, [&stamps](std::string& pending) {
      size_t off = 0;
      for (; off + 16 <= pending.size(); off += 16) {
        uint64_t seq = 0;
        std::memcpy(&seq, pending.data() + off, 8);
        stamps.Note(seq);
      }
      pending.erase(0, off);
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
  const bool bProgram = EnvInt("CAPTION_HOLD_PROGRAM", 1) != 0;
  const bool bAudio = EnvInt("CAPTION_HOLD_AUDIO", 1) != 0;
  const int nPrograms = std::clamp(EnvInt("CAPTION_HOLD_PROGRAMS", 1), 1, 6);
  Stamps viaRelay(nLines), viaBare(nLines);
  std::unique_ptr<EncoderProgram> program;
  if (bProgram) {
    const std::string dir = server.files.dir();
    std::vector<std::string> args = {"--host", server.ep.address, "--port", std::to_string(server.ep.tlsPort),
                                     "--ssl-mask", "1", "--ca-file", server.files.file("tls.pem"), "--verify-name",
                                     "localhost", "--company", e2e_test::kCompany, "--user", "enc1", "--password-file",
                                     dir + "/enc1.pw", "--key-dir", _dataDir, "--role", "encoder", "--audio-port",
                                     std::to_string(ferryman_test::QuietAudioPort())};
    if (!voro_test::WriteFile(dir + "/enc1.pw", "enc1-pw\n")) {
      state.SkipWithError("cannot write the password file");
      return;
    }
    if (bAudio) {
      if (!WriteSpeechWav(dir + "/speech.wav", 10)) {
        state.SkipWithError("cannot write the speech");
        return;
      }
      args.insert(args.end(), {"--wav", dir + "/speech.wav", "--loop", "--programs", std::to_string(nPrograms)});
    }
    program = std::make_unique<EncoderProgram>(args, dir + "/encoder.log");
    program->Read(viaRelay);
    if (!program->WaitLine("logged-in", 30s)) {
      state.SkipWithError(("the encoder program did not log in: " + program->Lines()).c_str());
      return;
    }
  } else {
    _enc = std::make_unique<HoldEncoder>(_dataDir);
    Configure(_enc->conn, "enc1");
    OverTls(_enc->conn);
    _enc->listener.stamps = &viaRelay;
    _enc->listener.conn = &_enc->conn;
    _enc->conn.SetVoroEncoderEventListener(&_enc->listener);
    for (int p = 0; bAudio && p < nPrograms; ++p) {
      _enc->conn.SetLocalAudioPort(static_cast<unsigned>(p), ferryman_test::QuietAudioPort() + 2 * p);
      if (!_enc->conn.InitRTPTransmit(static_cast<unsigned>(p), std::make_shared<VoroAPI::VoroOpusCodecV1>(true))) {
        state.SkipWithError("cannot set up the encoder's audio");
        return;
      }
    }
    if (!_enc->Open()) {
      state.SkipWithError(("no session: " + _enc->heard.All()).c_str());
      return;
    }
  }
  _cap = std::make_unique<Captioner>(_dataDir);
  Configure(_cap->conn, "cap1");
  OverTls(_cap->conn);
  _cap->conn.SetVoroCaptionerEventListener(&_cap->listener);
  if (!_cap->Open()) {
    state.SkipWithError(("no session: " + _cap->heard.All()).c_str());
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
    if (program) PinProcess(program->pid(), shared);
  }
  BarePath bare;
  if (!bare.ok()) {
    state.SkipWithError("the bare path did not start");
    return;
  }
  bare.Read(viaBare);
  const int nCpu = EnvInt("CAPTION_HOLD_CPU", 3);
  const int nDisk = EnvInt("CAPTION_HOLD_DISK", 2);
  const int nFlood = EnvInt("CAPTION_HOLD_FLOOD", 4);
  std::vector<int64_t> sent(nLines, 0);
  std::mt19937 random(83);
  std::uniform_int_distribution<int> gap(10, 30);
  const PopOnCaptionEncoder popOn(1);
  std::unique_ptr<AudioFeed> audio;
  if (_enc && bAudio) audio = std::make_unique<AudioFeed>(_enc->conn, nPrograms);
  for (auto _ : state) {
    bench_hold::SpinLoad cpu(nCpu, cores);
    DiskLoad disk(nDisk, EnvInt("CAPTION_HOLD_DISK_MB", 1500), server.files.dir(), others);
    UdpFlood flood(nFlood, others);
    for (size_t i = 0; i < nLines; ++i) {
      // A pop-on caption in the encoder's raw block, as a captioner
      // application sends a typed line.
      const std::string line = "\x01" "3\r" + popOn.EncodeLine("hold " + std::to_string(i)).front() + "\x03";
      sent[i] = NowNs();
      _cap->conn.SendCaptionCommands(line.data(), static_cast<int>(line.size()));
      bare.Send(i);
      if (!viaRelay.Wait(i, 10s) && i == 0) {
        state.SkipWithError(("the first caption did not reach the encoder" +
                             (program ? ": " + program->Lines().substr(0, 2000) : std::string()))
                                .c_str());
        return;
      }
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
  c["encoder_program"] = bProgram ? 1 : 0;
  c["audio_programs"] = bAudio ? nPrograms : 0;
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
  const int64_t wallMinusSteadyNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      NowNs();
  int shown = 0;
  int64_t firstHeldNs = 0;
  for (size_t i = 0; i < nLines && shown < 20; ++i) {
    if (relayAt[i] == 0 || relayAt[i] - sent[i] <= 200000000) continue;
    ++shown;
    if (firstHeldNs == 0) firstHeldNs = sent[i];
    // The relay's heartbeat burst runs when its wall clock passes a
    // multiple of 4 s: where in that grid the line came free. When it left
    // after the first held line shows what else keeps time (the relay
    // confirms every 300 audio packets, 6 s of a program).
    const double freedAt = static_cast<double>(relayAt[i] + wallMinusSteadyNs) / 1e9;
    std::printf("held: line %zu left at %.3f s (monotonic, %.3f s after the first held line), %.0f ms to the "
                "encoder, arriving %.3f s past a wall-clock multiple of 4 s; %.0f ms through the bare path\n",
                i, static_cast<double>(sent[i]) / 1e9, static_cast<double>(sent[i] - firstHeldNs) / 1e9,
                static_cast<double>(relayAt[i] - sent[i]) / 1e6, std::fmod(freedAt, 4.0),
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

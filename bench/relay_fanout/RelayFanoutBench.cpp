// UDP audio fan-out through the real ferryman, next to a bare batched
// forwarder and coturn, and the cost of idle admitted clients.
//
// One castellan on a throwaway database and one ferryman logged in to it, as
// in the relay's tests. An encoder and N captioners log in to castellan,
// present their connect-order tickets to the relay, the captioners join the
// encoder's access code (castellan installs the audio routes on the relay)
// and every one registers its UDP socket with its ticket. The same sender
// socket and the same N receiver sockets then serve three forwarders in
// turn, each a process of its own pinned to one core (the rest of the
// benchmark runs on the other cores):
//   bare     - a recvmmsg/sendmmsg loop with the routes given on its command
//              line (a hash of source addresses, each with its prepared
//              receivers), run from this binary ("--bare-forwarder");
//   ferryman - the relay itself, carrying the encoder's audio to its routes;
//   coturn   - Debian's TURN server on one relay thread. TURN has no
//              fan-out: the sender allocates once and binds one channel per
//              receiver, so it sends N ChannelData datagrams per packet.
// The bare forwarder's socket is on an address of the relay's, so that the
// kernel finds the source of each send as it does for the relay; all three
// run at the niceness of the relay's systemd unit (RELAY_BENCH_NICE
// overrides it), as the relay does in service.
//
// Cores: the forwarders take the last core this process may use
// (RELAY_BENCH_CORE picks another). When at least RELAY_BENCH_RX_THREADS + 3
// (default 5) others remain, the fan-out rows give the sender the next core
// down and the receiver threads one each below that, and keep this
// process's other threads and castellan on what is left: under
// `taskset -c 10-15`, the forwarders on 15, receivers on 14 and 13, the
// sender on 12, the rest on 10-11. With fewer cores all of them share the
// cores but the forwarders'.
//
// The sender paces RELAY_BENCH_RATE packets per second (default 10000) for
// a window of RELAY_BENCH_WINDOW seconds (default 8). A rate above what
// either forwarder carries (RELAY_BENCH_RATE=1000000) is a flood row: the
// forwarders never wait, so no wake-up hides the work each datagram costs,
// and their sockets drop what they cannot take; each forwarder's CPU
// over the window comes from its tasks' /proc/<pid>/task/*/schedstat (time
// on a core, in nanoseconds) as a fraction of one core, with the ratio to
// the bare forwarder's, and that CPU per copy that reached a listener
// (_ns_per_copy, _vs_bare_per_copy: the figure that still compares
// forwarders when the machine cannot carry the rate and copies are lost),
// and _rx_dropped_pct, the copies the receivers' sockets had no room for
// (above zero, the receivers and not the forwarder bound the row).
// Each figure is the median of RELAY_BENCH_ROUNDS rounds (default 3); in
// each round the bare forwarder and ferryman run back to back, in swapped
// order every other round, and ferryman_vs_bare_per_copy_round_median,
// _min and _max give the median and spread of the ratios of those pairs.
// RELAY_BENCH_COTURN=0 leaves coturn out. RELAY_BENCH_BARE_WAIT=epoll has
// the bare forwarder wait as an event loop does, in epoll_wait on a set
// holding its socket, instead of poll on it.
//
// RELAY_BENCH_SOURCES encoders (default 1), each in an access code of its
// own with RELAY_BENCH_LISTENERS listeners (default 10): 1 and 100 give the
// 1->100 row, 100 and 1 the 100->1 row. The sender's packets take turns
// among the sources. Listeners, like the idle clients, connect from
// addresses of their own.
//
// Idle admitted clients: RELAY_BENCH_IDLE (default 2000) more captioners
// log in to castellan (their castellan links heartbeat every 4 s), present
// their tickets to the relay from addresses of their own (the relay's
// per-address accept limit) and send the relay a heartbeat every 4 s, as
// client links do. The fan-out rows run without and with them; the idle rows
// measure both servers' CPU with no audio, and their cost per 1,000 idle
// clients against the row without them. The idle clients' share of the
// fan-out is ferryman/bare (per copy) with them over ferryman/bare without
// them, each ratio from turns taken side by side.
//
// A caption held under load (BM_CaptionHold): RELAY_BENCH_CAPTIONS caption
// commands (default 10000) at RELAY_BENCH_CAPTION_RATE a second (default
// 100) from the first listener, a captioner, through the relay to its
// encoder, while RELAY_BENCH_LOAD threads (default: one per core the
// benchmark may use besides the forwarders' core) spin. Beside each, the
// same 16 bytes go through a bare TCP forwarder (this binary,
// "--bare-tcp-forwarder") on the forwarders' core: its bound under the same
// load at the same moment. Stamps per hop: sent (the captioner's thread),
// the relay's own lines for any pass that worked more than 200 ms and any
// second in which its thread waited more than 200 ms for a core, and
// arrival (the encoder's reader thread, and the bare path's reader); each
// caption held over 200 ms is printed with the time it left. The relay and
// the bare TCP forwarder run at the niceness of the relay's systemd unit
// (its Nice=; RELAY_BENCH_NICE overrides it, 0 for the default), the load
// threads at the default. RELAY_BENCH_CORE_LOAD (default 0) more load
// threads spin on the forwarders' core itself: batch work sharing the
// relay's core.
//
// RELAY_BENCH_CORE picks the forwarders' core (default: the last core the
// benchmark may use); BENCH_FERRYMAN_LOG a file that receives the relay's output at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "CaptionControlNetMessage.h"
#include "FerrymanHarness.h"
#include "Fleet.h"
#include "HeartbeatNetMessage.h"
#include "HoldMeasures.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "RelayMember.h"
#include "StandIns.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace {

using bench_hold::ForwardStream;
using bench_hold::Latencies;
using bench_hold::LatenciesOf;
using bench_hold::Rank;
using bench_hold::SpinLoad;
using castellan_bench::BenchServer;
using castellan_bench::Clock;
using DavAde::NetMessageType;

constexpr size_t kPacketBytes = 172;  // RTP header, sender id, a 20 ms Opus frame
constexpr int kTurns = 3;
constexpr auto kHeartbeat = std::chrono::seconds(4);
constexpr int kAttachThreads = 8;
constexpr int kPerSourceAddress = 50;  // below the relay's 99 accepts per address and period

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::string Text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool ParseText(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = Address(text.substr(0, colon), static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return true;
}

// Without close-on-exec when `bInherit`: the bare forwarder child takes it
// over, on an address of the relay's (the kernel finds a source address
// other than 127.0.0.1 by a route look-up on every send).
int BoundUdp(bool bInherit = false, const std::string& ip = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | (bInherit ? 0 : SOCK_CLOEXEC), 0);
  sockaddr_in a = Address(ip, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

sockaddr_in AddressOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Time on a core of every task of a process, in seconds; negative when the
// process is gone. `runs`, when given, receives how many times its tasks
// were put on a core (each wake-up is one).
double CpuSeconds(pid_t pid, uint64_t* runs = nullptr) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  double total = 0;
  if (runs != nullptr) *runs = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long ns = 0, waited = 0, slices = 0;
    const int got = std::fscanf(f, "%llu %llu %llu", &ns, &waited, &slices);
    if (got >= 1) total += static_cast<double>(ns) / 1e9;
    if (got == 3 && runs != nullptr) *runs += slices;
    std::fclose(f);
  }
  closedir(d);
  return total;
}

std::string Framed(DavAde::NetMessage& msg) {
  std::string frame;
  msg.GetSendBuffer(true, frame);
  return frame;
}

// ---- cores -----------------------------------------------------------------

struct Cores {
  int forwarder = -1;
  cpu_set_t rest;  // all but the forwarder's
  // The fan-out rows' own cores, out of the rest when it has room for them
  // and two more; -1 and empty when it has not, and they share the rest.
  int sender = -1;
  std::vector<int> receivers;
  cpu_set_t others;  // the rest without the sender's and receivers' cores
};

Cores& TheCores() {
  static Cores cores;
  return cores;
}

// The forwarder's core out of this process's set; the process itself (and
// every thread and child it starts later) moves to the others.
bool SplitCores(std::string* err) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 2) {
    *err = "need at least two cores";
    return false;
  }
  Cores& c = TheCores();
  c.forwarder = castellan_bench::EnvInt("RELAY_BENCH_CORE", -1);
  if (c.forwarder < 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &mine)) c.forwarder = i;
    }
  }
  if (!CPU_ISSET(c.forwarder, &mine)) {
    *err = "RELAY_BENCH_CORE is outside the cores this process may use";
    return false;
  }
  c.rest = mine;
  CPU_CLR(c.forwarder, &c.rest);
  c.others = c.rest;
  const int nReceivers = std::max(1, castellan_bench::EnvInt("RELAY_BENCH_RX_THREADS", 2));
  if (CPU_COUNT(&c.rest) >= nReceivers + 3) {
    for (int i = CPU_SETSIZE - 1; i >= 0 && static_cast<int>(c.receivers.size()) <= nReceivers; --i) {
      if (!CPU_ISSET(i, &c.others)) continue;
      CPU_CLR(i, &c.others);
      if (static_cast<int>(c.receivers.size()) < nReceivers) {
        c.receivers.push_back(i);
      } else {
        c.sender = i;
        break;
      }
    }
  }
  return sched_setaffinity(0, sizeof c.rest, &c.rest) == 0;
}

// Every thread of a running process onto a set of cores.
bool MoveAll(pid_t pid, const cpu_set_t& set) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ok = sched_setaffinity(static_cast<pid_t>(std::atoi(e->d_name)), sizeof set, &set) == 0 && ok;
  }
  closedir(d);
  return ok;
}

bool PinAll(pid_t pid, int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  return MoveAll(pid, one);
}

// The calling thread onto `core`; nothing when it is -1.
void PinThisThread(int core) {
  if (core < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
}

// The niceness the relay's systemd unit gives it (its Nice=, 0 without one),
// read from the unit itself so that the benchmark cannot drift from it.
int UnitNice() {
  const std::string unit = "\n" + voro_test::ReadFile(voro_test::SourcePath("conf/systemd/ferryman.service.in"));
  const size_t at = unit.rfind("\nNice=");
  return at == std::string::npos ? 0 : std::atoi(unit.c_str() + at + 6);
}

// Every task of a running process at `nice`; false (errno set) when one is
// refused.
bool NiceAll(pid_t pid, int nice) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  int refused = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(e->d_name)), nice) != 0 && refused == 0) refused = errno;
  }
  closedir(d);
  errno = refused;
  return refused == 0;
}

// The niceness the forwarders run at: the unit's, or RELAY_BENCH_NICE (0
// for the default).
int ForwarderNice() {
  const char* env = std::getenv("RELAY_BENCH_NICE");
  return env != nullptr && *env != '\0' ? std::atoi(env) : UnitNice();
}

// A child on the forwarder's core from its first instruction; its output
// is dropped.
pid_t SpawnPinned(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int core = TheCores().forwarder;
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (devnull >= 0) close(devnull);
  return pid;
}

void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// ---- the bare forwarder (child mode of this binary) ------------------------

volatile sig_atomic_t bareStop = 0;

uint64_t AddressKey(const sockaddr_in& a) {
  return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

// --bare-forwarder <fd> (<source ip:port> <receiver ip:port>... -)...
int BareForwarderMain(int argc, char** argv) {
  if (argc < 5) return 2;
  signal(SIGTERM, [](int) { bareStop = 1; });
  const int sock = std::atoi(argv[2]);
  std::unordered_map<uint64_t, std::vector<sockaddr_in>> routes;
  std::vector<sockaddr_in>* current = nullptr;
  for (int i = 3; i < argc; ++i) {
    sockaddr_in a{};
    if (std::strcmp(argv[i], "-") == 0) {
      current = nullptr;
    } else if (!ParseText(argv[i], &a)) {
      return 2;
    } else if (current == nullptr) {
      current = &routes[AddressKey(a)];
    } else {
      current->push_back(a);
    }
  }
  // Slots a cache line more than 2 KiB apart, as the relay's: at a
  // power-of-two stride a batch's datagrams evict each other from the cache.
  constexpr int kBatch = 1000, kOut = 1024;
  constexpr size_t kStride = 2048 + 64;
  std::vector<char> buffers(static_cast<size_t>(kBatch) * kStride);
  std::vector<mmsghdr> in(kBatch);
  std::vector<iovec> inVec(kBatch);
  std::vector<sockaddr_in> from(kBatch);
  std::vector<mmsghdr> out(kOut);
  std::vector<iovec> outVec(kOut);
  for (int i = 0; i < kBatch; ++i) {
    inVec[i] = {buffers.data() + static_cast<size_t>(i) * kStride, 2048};
    in[i].msg_hdr.msg_iov = &inVec[i];
    in[i].msg_hdr.msg_iovlen = 1;
    in[i].msg_hdr.msg_name = &from[i];
    in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  int used = 0;  // headers the last read filled: only those are primed again
  pollfd p{sock, POLLIN, 0};
  const char* wait = std::getenv("RELAY_BENCH_BARE_WAIT");
  int ep = -1;
  if (wait != nullptr && std::strcmp(wait, "epoll") == 0) {
    ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = sock;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, sock, &e) != 0) return 2;
  }
  while (bareStop == 0) {
    epoll_event ready{};
    if (ep >= 0 ? epoll_wait(ep, &ready, 1, 100) <= 0 : poll(&p, 1, 100) <= 0) continue;
    for (int i = 0; i < used; ++i) in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    const int n = recvmmsg(sock, in.data(), kBatch, MSG_DONTWAIT, nullptr);
    used = std::max(n, 0);
    int queued = 0;
    auto flush = [&] {
      int sent = 0;
      while (sent < queued) {
        const int r = sendmmsg(sock, out.data() + sent, static_cast<unsigned>(queued - sent), MSG_DONTWAIT);
        sent += r > 0 ? r : 1;
      }
      queued = 0;
    };
    for (int i = 0; i < n; ++i) {
      const auto route = routes.find(AddressKey(from[i]));
      if (route == routes.end()) continue;
      for (sockaddr_in& d : route->second) {
        if (queued == kOut) flush();
        outVec[queued] = {inVec[i].iov_base, in[i].msg_len};
        out[queued].msg_hdr = msghdr{};
        out[queued].msg_hdr.msg_iov = &outVec[queued];
        out[queued].msg_hdr.msg_iovlen = 1;
        out[queued].msg_hdr.msg_name = &d;
        out[queued].msg_hdr.msg_namelen = sizeof d;
        ++queued;
      }
    }
    flush();
  }
  return 0;
}

// --bare-tcp-forwarder <listening fd>: the first connection accepted is read
// and everything it sends is written to the second.
int BareTcpForwarderMain(int argc, char** argv) {
  if (argc < 3) return 2;
  const int listener = std::atoi(argv[2]);
  const int in = accept(listener, nullptr, nullptr);
  const int out = accept(listener, nullptr, nullptr);
  if (in < 0 || out < 0) return 2;
  const int one = 1;
  setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ForwardStream(in, out);
  return 0;
}

// ---- coturn's TURN allocation ---------------------------------------------

constexpr uint32_t kStunMagic = 0x2112A442;

std::string StunRequest(uint16_t type, const std::string& attrs) {
  std::string m(20, '\0');
  m[0] = static_cast<char>(type >> 8);
  m[1] = static_cast<char>(type);
  m[2] = static_cast<char>(attrs.size() >> 8);
  m[3] = static_cast<char>(attrs.size());
  const uint32_t magic = htonl(kStunMagic);
  std::memcpy(&m[4], &magic, 4);
  for (int i = 8; i < 20; ++i) m[static_cast<size_t>(i)] = static_cast<char>(std::rand());
  return m + attrs;
}

std::string StunAttr(uint16_t type, const std::string& value) {
  std::string a(4, '\0');
  a[0] = static_cast<char>(type >> 8);
  a[1] = static_cast<char>(type);
  a[2] = static_cast<char>(value.size() >> 8);
  a[3] = static_cast<char>(value.size());
  a += value;
  a.append((4 - value.size() % 4) % 4, '\0');
  return a;
}

std::string XorPeer(const sockaddr_in& peer) {
  std::string v(8, '\0');
  v[1] = 0x01;
  const uint16_t port = static_cast<uint16_t>(ntohs(peer.sin_port) ^ (kStunMagic >> 16));
  v[2] = static_cast<char>(port >> 8);
  v[3] = static_cast<char>(port);
  const uint32_t addr = htonl(ntohl(peer.sin_addr.s_addr) ^ kStunMagic);
  std::memcpy(&v[4], &addr, 4);
  return v;
}

// One request and its answer's class; true on a success response.
bool StunTransact(int sock, const sockaddr_in& server, const std::string& req) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    (void)sendto(sock, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[1500];
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 20 || std::memcmp(buf + 8, req.data() + 8, 12) != 0) continue;
    return (static_cast<unsigned char>(buf[0]) & 0x01) == 0x01 && (static_cast<unsigned char>(buf[1]) & 0x10) == 0;
  }
  return false;
}

// ---- the traffic -----------------------------------------------------------

// How one source's packet leaves its socket: the datagrams and their
// destinations.
struct Plan {
  int sock = -1;
  uint32_t sourceId = 0;
  std::vector<sockaddr_in> to;
  std::vector<std::string> prefix;
};

// Paces `rate` packets per second in 1 ms steps, the sources taking turns,
// each packet as its source's plan of datagrams.
class Sender {
 public:
  Sender(std::vector<Plan> plans, int rate) : _plans(std::move(plans)), _rate(rate) {
    _thread = std::thread([this] { Run(); });
  }
  ~Sender() {
    _bStop = true;
    _thread.join();
  }
  uint64_t packets() const { return _nPackets; }

 private:
  void Run() {
    PinThisThread(TheCores().sender);
    const int64_t start = NowNs();
    const size_t nSources = _plans.size();
    std::vector<std::vector<std::string>> bodies(nSources);
    std::vector<mmsghdr> h;
    std::vector<iovec> v;
    uint64_t sent = 0;
    while (!_bStop) {
      const uint64_t due = static_cast<uint64_t>(static_cast<double>(NowNs() - start) / 1e9 * _rate);
      if (due > sent + static_cast<uint64_t>(_rate)) sent = due;  // fell far behind: no catch-up burst
      const size_t packets = static_cast<size_t>(due - sent);
      for (auto& b : bodies) b.clear();
      for (size_t k = 0; k < packets; ++k) {
        const uint64_t number = sent + k;
        const Plan& plan = _plans[number % nSources];
        const uint16_t seq = static_cast<uint16_t>(number / nSources);
        std::string pkt(kPacketBytes, '\0');
        pkt[0] = static_cast<char>(0x80);
        pkt[1] = 98;
        pkt[2] = static_cast<char>(seq >> 8);
        pkt[3] = static_cast<char>(seq);
        std::memcpy(&pkt[12], &plan.sourceId, 4);
        for (size_t b = 16; b < pkt.size(); ++b) pkt[b] = static_cast<char>(b * 13 + seq);
        for (size_t d = 0; d < plan.to.size(); ++d) bodies[number % nSources].push_back(plan.prefix[d] + pkt);
      }
      for (size_t src = 0; src < nSources; ++src) {
        const Plan& plan = _plans[src];
        auto& mine = bodies[src];
        if (mine.empty()) continue;
        h.assign(mine.size(), mmsghdr{});
        v.resize(mine.size());
        for (size_t i = 0; i < mine.size(); ++i) {
          v[i] = {&mine[i][0], mine[i].size()};
          h[i].msg_hdr.msg_iov = &v[i];
          h[i].msg_hdr.msg_iovlen = 1;
          h[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&plan.to[i % plan.to.size()]);
          h[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        size_t out = 0;
        while (out < h.size()) {
          const int r = sendmmsg(plan.sock, h.data() + out, static_cast<unsigned>(h.size() - out), 0);
          if (r <= 0) break;
          out += static_cast<size_t>(r);
        }
      }
      sent += packets;
      _nPackets = sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<Plan> _plans;
  int _rate;
  std::atomic<bool> _bStop{false};
  std::atomic<uint64_t> _nPackets{0};
  std::thread _thread;
};

// Counts what the receiver sockets get, and what they dropped. The sockets
// are swept with reads that do not wait and are never waited on: a receiver
// asleep on its socket has the forwarder pay for its wake-up inside the
// send call (on loopback the sending core delivers), a cost set by how often
// the receiver sleeps rather than by the forwarder, and larger the fewer
// copies a forwarder sends. RELAY_BENCH_RX_THREADS threads (default 2) take
// the sockets in turn, each on a core of its own when there are cores for
// them, and nap 100 us after a sweep that found nothing.
class Receivers {
 public:
  explicit Receivers(const std::vector<int>& socks) : _socks(socks) {
    const int n = std::max(1, castellan_bench::EnvInt("RELAY_BENCH_RX_THREADS", 2));
    for (int t = 0; t < n; ++t) {
      std::vector<int> mine;
      for (size_t i = static_cast<size_t>(t); i < socks.size(); i += static_cast<size_t>(n)) mine.push_back(socks[i]);
      const auto& cores = TheCores().receivers;
      const int core = cores.empty() ? -1 : cores[static_cast<size_t>(t) % cores.size()];
      _threads.emplace_back([this, mine, core] { Run(mine, core); });
    }
  }
  ~Receivers() {
    _bStop = true;
    for (auto& t : _threads) t.join();
  }
  uint64_t count() const { return _count; }
  // Datagrams the receiver sockets dropped for want of room, so far.
  uint64_t dropped() const {
    uint64_t total = 0;
    for (const int fd : _socks) {
      uint32_t info[SK_MEMINFO_VARS] = {};
      socklen_t len = sizeof info;
      if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0) total += info[SK_MEMINFO_DROPS];
    }
    return total;
  }

 private:
  void Run(const std::vector<int>& socks, int core) {
    PinThisThread(core);
    constexpr int kBatch = 64;
    std::vector<char> buffers(static_cast<size_t>(kBatch) * 2048);
    std::vector<mmsghdr> h(kBatch);
    std::vector<iovec> v(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      v[i] = {buffers.data() + static_cast<size_t>(i) * 2048, 2048};
      h[i].msg_hdr.msg_iov = &v[i];
      h[i].msg_hdr.msg_iovlen = 1;
    }
    while (!_bStop) {
      uint64_t swept = 0;
      for (const int fd : socks) {
        for (;;) {
          const int got = recvmmsg(fd, h.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          swept += static_cast<uint64_t>(got);
          if (got < kBatch) break;
        }
      }
      _count += swept;
      if (swept == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::vector<int> _socks;
  std::vector<std::thread> _threads;
  std::atomic<bool> _bStop{false};
  std::atomic<uint64_t> _count{0};
};

// ---- idle clients on the relay --------------------------------------------

// Relay links of admitted clients that only heartbeat, spread evenly over
// the period; what the relay sends them is read and dropped.
class IdleLinks {
 public:
  IdleLinks() {
    _ep = epoll_create1(EPOLL_CLOEXEC);
    _drainer = std::thread([this] { Drain(); });
    _beater = std::thread([this] { Beat(); });
  }
  ~IdleLinks() {
    _bStop = true;
    _drainer.join();
    _beater.join();
    for (const auto& l : _links) close(l.fd);
    close(_ep);
  }
  // Connects from `source`, presents the ticket and waits for the answer.
  bool Admit(const std::string& source, const std::string& relay, uint16_t port, const ferryman_test::Ticket& t,
             std::string* why) {
    const int fd = castellan_test::ConnectTcp(relay, port, source);
    if (fd < 0) {
      *why = "cannot connect from " + source;
      return false;
    }
    const std::string frame = ferryman_test::RelayConnectFrame(t.clientId, t.bytes);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      close(fd);
      *why = "ticket not sent";
      return false;
    }
    std::string got;
    std::optional<castellan_test::Frame> first;
    const int64_t deadline = NowNs() + 20000000000LL;
    while (!first && NowNs() < deadline) {
      const auto r = castellan_test::ReadBytes(fd, 1, 1);
      if (r.bClosed && r.bytes.empty()) break;
      got += r.bytes;
      first = castellan_test::ParseFrame(got);
    }
    if (!first || first->type != NetMessageType::lRESPONSE) {
      close(fd);
      *why = "client " + std::to_string(t.clientId) + " not admitted";
      return false;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    DavAde::HeartbeatNetMessage hb;
    hb.ChangeSenderID(t.clientId);
    std::lock_guard<std::mutex> lock(_mutex);
    _links.push_back({fd, Framed(hb), Clock::now() + kHeartbeat});
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(_ep, EPOLL_CTL_ADD, fd, &e);
    return true;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _links.size();
  }
  int failed() const { return _nFailed; }

 private:
  struct Link {
    int fd;
    std::string heartbeat;
    Clock::time_point due;
  };
  // Looks every 20 ms and never sleeps in the wait: a reader asleep on the
  // links would have the relay pay for waking it in each write of its
  // heartbeat burst (on loopback the writer's core delivers), as a client
  // across the network does not.
  void Drain() {
    epoll_event events[256];
    char buf[4096];
    while (!_bStop) {
      const int n = epoll_wait(_ep, events, 256, 0);
      for (int i = 0; i < n; ++i) {
        while (recv(events[i].data.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      if (n < 256) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Beat() {
    while (!_bStop) {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto now = Clock::now();
        for (auto& l : _links) {
          if (l.due > now) continue;
          if (send(l.fd, l.heartbeat.data(), l.heartbeat.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) ++_nFailed;
          l.due += kHeartbeat;
          if (l.due < now) l.due = now + kHeartbeat;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int _ep = -1;
  std::mutex _mutex;
  std::vector<Link> _links;
  std::atomic<bool> _bStop{false};
  std::atomic<int> _nFailed{0};
  std::thread _drainer, _beater;
};

// ---- the rig: castellan, ferryman, the fan-out members ---------------------

class Rig {
 public:
  ~Rig() {
    if (const char* path = std::getenv("BENCH_FERRYMAN_LOG")) voro_test::WriteFile(path, relay.Output());
    idle.reset();
    idleFleet.reset();
    members.clear();
    clients.clear();
    for (int fd : rxSocks) close(fd);
    for (const auto& s : sources) close(s.sock);
    relay.Stop();
  }

  bool Start(std::string* err) {
    listeners = castellan_bench::EnvInt("RELAY_BENCH_LISTENERS", 10);
    const int nSources = castellan_bench::EnvInt("RELAY_BENCH_SOURCES", 1);
    const int idleMax = castellan_bench::EnvInt("RELAY_BENCH_IDLE", 2000);
    if (castellan_bench::RaiseOpenFileLimit() < 2 * idleMax + 512) {
      *err = "open-file limit too low for the idle clients";
      return false;
    }
    const std::string company = BenchServer::kCompany;
    if (!server.Start("bench_relay_fanout", 4, err)) return false;
    std::string sessions;
    for (int s = 1; s <= nSources; ++s) {
      sessions += "INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) VALUES ('" +
                  company + "', 'NEWS" + std::to_string(s) + "', 1, '" + company + "', 'enc" + std::to_string(s) +
                  "');";
    }
    if (!server.AddAccounts("relay", 1, "relay") || !server.AddAccounts("enc", nSources, "encoder") ||
        !server.AddAccounts("rx", nSources * listeners, "captioner") ||
        !server.AddAccounts("idle", idleMax, "captioner") ||
        !server.Exec(sessions + "INSERT INTO sessions (agency, accesscode) VALUES ('" + company + "', 'defaultchat');"
                     "INSERT INTO relayweights VALUES ('" + company + "', 'relay1', 10);")) {
      *err = "accounts could not be stored";
      return false;
    }
    if (!relay.WritePublicKey(server.server)) {
      *err = "no public key for the relay";
      return false;
    }
    relay.WriteConfig(relay.ConfigFor(server.server, {company, "relay1", BenchServer::kPassword}));
    if (!relay.StartAndLogIn(server.server, &relayId, err)) return false;
    if (!PinAll(relay.process().pid(), TheCores().forwarder)) {
      *err = "ferryman could not be pinned";
      return false;
    }
    // Each encoder and its listeners, on the relay and in an access code of
    // their own; encoders and listeners connect from addresses of their own
    // (the relay limits accepts per address).
    std::vector<ferryman_test::Member*> rx;
    for (int s = 1; s <= nSources; ++s) {
      const std::string encFrom = "127.90." + std::to_string((s - 1) / kPerSourceAddress / 250) + "." +
                                  std::to_string((s - 1) / kPerSourceAddress % 250 + 1);
      auto* enc = Member("enc" + std::to_string(s), DavAde::Function::lENCODE, encFrom, err);
      if (enc == nullptr) return false;
      sources.push_back({-1, enc->id(), enc});
      for (int l = 1; l <= listeners; ++l) {
        const int i = static_cast<int>(rx.size());
        const std::string name = "rx" + std::to_string(i + 1);
        const std::string from = "127.89." + std::to_string(i / kPerSourceAddress / 250) + "." +
                                 std::to_string(i / kPerSourceAddress % 250 + 1);
        auto* m = Member(name, DavAde::Function::lCAPTION, from, err);
        if (m == nullptr || !Join(*m, name, "NEWS" + std::to_string(s), err)) return false;
        rx.push_back(m);
        if (s == 1 && l == 1) firstListenerName = name;
      }
    }
    const std::string want = std::to_string(nSources * listeners);
    if (!server.WaitSql("SELECT count(*) FROM iopatch WHERE msgclass = 64", want, 60)) {
      *err = "castellan installed no audio routes for the listeners: " +
             server.Sql("SELECT count(*) FROM iopatch WHERE msgclass = 64");
      return false;
    }
    // UDP: each encoder sends program 0, the listeners receive it.
    for (auto& src : sources) {
      src.sock = BoundUdp();
      if (!Register(*src.member, src.sock, 4, "registered to send audio program 0", err)) return false;
    }
    listenerMembers = rx;
    for (auto* m : rx) {
      rxSocks.push_back(BoundUdp());
      if (!Register(*m, rxSocks.back(), 1, "registered to rx audio program 0", err)) return false;
    }
    idle = std::make_unique<IdleLinks>();
    return true;
  }

  // Grows the idle clients to n (castellan log-ins, then relay admissions).
  bool EnsureIdle(int n, std::string* err) {
    if (static_cast<int>(idle->size()) > n) {
      *err = "idle clients cannot shrink";
      return false;
    }
    if (static_cast<int>(idle->size()) == n) return true;
    if (!idleFleet) {
      idleFleet = std::make_unique<castellan_bench::Fleet>();
      idleFleet->Create(BenchServer::kCompany, "idle", n, [](int) { return DavAde::Function::lCAPTION; });
      idleFleet->StartHeartbeats();
      const int in = idleFleet->LogInAll(server.server.ep.address, server.server.ep.plainPort, *server.key, 16, err);
      if (in != n) return false;
    } else {
      *err = "idle clients are added once";
      return false;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> bFailed{false};
    std::mutex errMutex;
    std::vector<std::thread> pool;
    for (int t = 0; t < kAttachThreads; ++t) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < idleFleet->size() && !bFailed; i = next++) {
          const auto ticket = ferryman_test::TicketFrom((*idleFleet)[i].logIn);
          std::string why = "no connect order";
          const std::string source = "127.88." + std::to_string(i / kPerSourceAddress / 250) + "." +
                                     std::to_string(i / kPerSourceAddress % 250 + 1);
          if (ticket && idle->Admit(source, relay.address(), relay.tcpPort(), *ticket, &why)) continue;
          bFailed = true;
          std::lock_guard<std::mutex> lock(errMutex);
          *err = why;
        }
      });
    }
    for (auto& t : pool) t.join();
    return !bFailed;
  }

  // The first listener takes the captioning of the first access code; true
  // once the relay holds its caption route to the encoder.
  bool StartCaptioning(std::string* err) {
    ferryman_test::Member& cap = *listenerMembers.at(0);
    DavAde::CaptionControlNetMessage control(firstListenerName, "", BenchServer::kCompany, "NEWS1",
                                             DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
    if (!cap.Send(control) || !cap.inbox().TakeType(NetMessageType::lCAP_RESP, 20)) {
      *err = "no caption response";
      return false;
    }
    if (!server.WaitSql("SELECT count(*) > 0 FROM iopatch WHERE msgclass = " +
                            std::to_string(NetMessageType::lGROUP_CAPTION) + " AND clientfrom = " +
                            std::to_string(cap.id()) + " AND clientto = " + std::to_string(sources.at(0).id),
                        "t", 30)) {
      *err = "no caption route to the encoder";
      return false;
    }
    return true;
  }

  // Admitted clients the relay dropped as idle so far.
  int Dropped() const { return castellan_test::CountOf(relay.Output(), "Dropping connect"); }

  struct Source {
    int sock;
    uint32_t id;
    ferryman_test::Member* member;
  };

  // Listeners of source s: rxSocks[s * listeners] onwards.
  std::vector<int> ListenerSocks(size_t s) const {
    return {rxSocks.begin() + static_cast<long>(s) * listeners,
            rxSocks.begin() + static_cast<long>(s + 1) * listeners};
  }

  BenchServer server;
  ferryman_test::RelayRun relay;
  uint32_t relayId = 0;
  int listeners = 0;  // per source
  std::vector<Source> sources;
  std::vector<ferryman_test::Member*> listenerMembers;
  std::string firstListenerName;
  std::vector<int> rxSocks;
  std::vector<std::unique_ptr<voro_standins::StandInClient>> clients;
  std::vector<std::unique_ptr<ferryman_test::Member>> members;
  std::unique_ptr<castellan_bench::Fleet> idleFleet;
  std::unique_ptr<IdleLinks> idle;

 private:
  ferryman_test::Member* Member(const std::string& name, long function, const std::string& from, std::string* err) {
    auto c = std::make_unique<voro_standins::StandInClient>(
        voro_standins::Account{BenchServer::kCompany, name, BenchServer::kPassword}, function, server.key);
    if (!c->LogIn(server.server.ep.address, server.server.ep.plainPort, err)) return nullptr;
    const auto ticket = ferryman_test::TicketFrom(c->logIn());
    if (!ticket) {
      *err = name + " got no connect order";
      return nullptr;
    }
    auto m = std::make_unique<ferryman_test::Member>(ticket->clientId, *ticket);
    if (!m->Attach(relay.address(), relay.tcpPort(), from) || !m->inbox().TakeType(NetMessageType::lRESPONSE, 10)) {
      *err = name + " was not admitted by the relay";
      return nullptr;
    }
    clients.push_back(std::move(c));
    members.push_back(std::move(m));
    return members.back().get();
  }
  bool Join(ferryman_test::Member& m, const std::string& name, const std::string& code, std::string* err) {
    DavAde::AccessControlNetMessage join(name, "", BenchServer::kCompany, code);
    if (!m.Send(join)) return false;
    const auto answer = m.inbox().Take(
        [&code](const voro_standins::Received& r) {
          return r.type == NetMessageType::lACC_RESP &&
                 r.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == code;
        },
        20);
    if (!answer || answer->As<DavAde::AccessResponseNetMessage>().GetReturnCode().lValue != 0) {
      *err = name + " could not join the access code";
      return false;
    }
    return true;
  }
  bool Register(ferryman_test::Member& m, int sock, uint32_t flags, const std::string& line, std::string* err) {
    const auto& t = m.ticket();
    DavAde::RelayConnectNetMessage reg(m.id(), reinterpret_cast<const unsigned char*>(t.bytes.data()),
                                       static_cast<int>(t.bytes.size()));
    reg.ChangeSenderID(m.id());
    reg.SetDestID(flags);
    const std::string needle = "Client " + std::to_string(m.id()) + " " + line;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (reg.SendTo(sock, Address(relay.address(), relay.rtpBase())) <= 0) continue;
      if (relay.process().WaitForOutput(needle, 5)) return true;
    }
    *err = "the relay did not register " + std::to_string(m.id());
    return false;
  }
};

Rig* TheRig(std::string* err) {
  static std::unique_ptr<Rig> rig;
  static std::string failure;
  if (!rig && failure.empty()) {
    auto r = std::make_unique<Rig>();
    if (r->Start(&failure)) {
      rig = std::move(r);
    } else if (failure.empty()) {
      failure = "the rig did not start";
    }
  }
  *err = failure;
  return rig.get();
}

// ---- one measured turn ------------------------------------------------------

enum Kind { kBare = 0, kFerryman = 1, kCoturn = 2 };
const char* const kKindNames[] = {"bare", "ferryman", "coturn"};

struct Turn {
  double cpu = 0;  // fraction of one core
  double lossPct = 0;
  double rxDroppedPct = 0;  // of the copies that reached the receivers' sockets, those they had no room for
  double outPerSec = 0;
  double runsPerPacket = 0;  // the forwarder's wake-ups per packet sent to it
};

// Feeds the plan for the window and samples the forwarder's CPU around it.
bool Feed(Rig& rig, pid_t pid, std::vector<Plan> plans, Turn* turn, std::string* err) {
  const int rate = castellan_bench::EnvInt("RELAY_BENCH_RATE", 10000);
  const int window = castellan_bench::EnvInt("RELAY_BENCH_WINDOW", 8);
  Receivers rx(rig.rxSocks);
  Sender tx(std::move(plans), rate);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t p0 = tx.packets(), r0 = rx.count(), d0 = rx.dropped();
  const auto t0 = Clock::now();
  uint64_t runs0 = 0, runs1 = 0;
  const double c0 = CpuSeconds(pid, &runs0);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double c1 = CpuSeconds(pid, &runs1);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t p1 = tx.packets(), r1 = rx.count(), d1 = rx.dropped();
  if (c0 < 0 || c1 < 0) {
    *err = "the forwarder's /proc entry could not be read";
    return false;
  }
  turn->cpu = (c1 - c0) / wall;
  const double expected = static_cast<double>(p1 - p0) * rig.listeners;
  const double got = static_cast<double>(r1 - r0);
  turn->outPerSec = got / wall;
  const double dropped = static_cast<double>(d1 - d0);
  turn->rxDroppedPct = got + dropped > 0 ? 100.0 * dropped / (got + dropped) : 0;
  if (p1 > p0) turn->runsPerPacket = static_cast<double>(runs1 - runs0) / static_cast<double>(p1 - p0);
  // Copies of the window's last packets arriving after it count for earlier ones.
  turn->lossPct = expected > 0 ? std::max(0.0, 100.0 * (expected - got) / expected) : 0;
  return true;
}

// One allocation per source socket and a channel per listener of that source.
bool CoturnPlans(Rig& rig, const sockaddr_in& server, std::vector<Plan>* plans, std::string* err) {
  const std::string transport = StunAttr(0x0019, std::string("\x11\0\0\0", 4));
  for (size_t s = 0; s < rig.sources.size(); ++s) {
    Plan plan{rig.sources[s].sock, rig.sources[s].id, {}, {}};
    if (!StunTransact(plan.sock, server, StunRequest(0x0003, transport))) {
      *err = "coturn: no allocation";
      return false;
    }
    const std::vector<int> socks = rig.ListenerSocks(s);
    for (size_t k = 0; k < socks.size(); ++k) {
      const uint16_t channel = static_cast<uint16_t>(0x4000 + k);
      std::string number(4, '\0');
      number[0] = static_cast<char>(channel >> 8);
      number[1] = static_cast<char>(channel);
      const std::string attrs = StunAttr(0x000C, number) + StunAttr(0x0012, XorPeer(AddressOf(socks[k])));
      if (!StunTransact(plan.sock, server, StunRequest(0x0009, attrs))) {
        *err = "coturn: channel bind refused";
        return false;
      }
      std::string head(4, '\0');
      head[0] = static_cast<char>(channel >> 8);
      head[1] = static_cast<char>(channel);
      head[2] = static_cast<char>(kPacketBytes >> 8);
      head[3] = static_cast<char>(kPacketBytes);
      plan.to.push_back(server);
      plan.prefix.push_back(head);
    }
    plans->push_back(std::move(plan));
  }
  return true;
}

// Every source straight to one address.
std::vector<Plan> PlansTo(const Rig& rig, const sockaddr_in& to) {
  std::vector<Plan> plans;
  for (const auto& src : rig.sources) plans.push_back({src.sock, src.id, {to}, {std::string()}});
  return plans;
}

bool RunTurn(Rig& rig, Kind kind, Turn* turn, std::string* err) {
  if (kind == kFerryman) {
    return Feed(rig, rig.relay.process().pid(), PlansTo(rig, Address(rig.relay.address(), rig.relay.rtpBase())), turn,
                err);
  }
  if (kind == kBare) {
    const int sock = BoundUdp(true, rig.relay.address());
    std::vector<std::string> args = {"/proc/self/exe", "--bare-forwarder", std::to_string(sock)};
    for (size_t s = 0; s < rig.sources.size(); ++s) {
      args.push_back(Text(AddressOf(rig.sources[s].sock)));
      for (int fd : rig.ListenerSocks(s)) args.push_back(Text(AddressOf(fd)));
      args.emplace_back("-");
    }
    const pid_t pid = SpawnPinned(args);
    if (pid > 0) (void)NiceAll(pid, ForwarderNice());
    const bool ok = pid > 0 && Feed(rig, pid, PlansTo(rig, AddressOf(sock)), turn, err);
    StopChild(pid);
    close(sock);
    return ok;
  }
  // coturn: a fresh server per turn on a free UDP port (no TCP listener: the
  // idle clients' links hold thousands of ports).
  const int probe = BoundUdp();
  const uint16_t port = ntohs(AddressOf(probe).sin_port);
  close(probe);
  const pid_t pid = SpawnPinned({"turnserver", "-n", "--no-auth", "--allow-loopback-peers", "--listening-ip",
                                 "127.0.0.1", "--relay-ip", "127.0.0.1", "--listening-port", std::to_string(port), "--no-tcp",
                                 "--min-port", "40000", "--max-port", "49999", "--no-tls", "--no-dtls", "--no-cli",
                                 "--no-tcp-relay", "--relay-threads", "1", "--user-quota", "0", "--total-quota", "0",
                                 "--log-file", "/dev/null", "--no-stdout-log", "--simple-log", "--pidfile",
                                 "/dev/null"});
  const sockaddr_in server = Address("127.0.0.1", port);
  // The server is up once it answers the first allocation.
  bool ok = false;
  std::vector<Plan> plans;
  for (int tries = 0; tries < 30 && !ok && pid > 0; ++tries) {
    plans.clear();
    ok = CoturnPlans(rig, server, &plans, err);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ok = ok && PinAll(pid, TheCores().forwarder);
  if (ok) (void)NiceAll(pid, ForwarderNice());
  ok = ok && Feed(rig, pid, std::move(plans), turn, err);
  StopChild(pid);
  // The allocations' answers and late copies out of the senders' sockets.
  char buf[2048];
  for (const auto& src : rig.sources) {
    while (recv(src.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- the rows ---------------------------------------------------------------

// Ferryman's CPU with no idle clients and no audio, for the idle cost.
double& IdleBaseline(int which) {
  static double base[2] = {-1, -1};
  return base[which];
}

// While a fan-out row runs, this process's threads and castellan's keep off
// the sender's and the receivers' cores, which the sender and receiver
// threads take; back on all but the forwarder's after.
// The relay runs at the forwarders' niceness meanwhile.
class OwnCores {
 public:
  explicit OwnCores(Rig& rig) : _pids{getpid(), rig.server.server.process.pid()}, _relay(rig.relay.process().pid()) {
    for (const pid_t pid : _pids) (void)MoveAll(pid, TheCores().others);
    (void)NiceAll(_relay, ForwarderNice());
  }
  ~OwnCores() {
    for (const pid_t pid : _pids) (void)MoveAll(pid, TheCores().rest);
    (void)NiceAll(_relay, 0);
  }

 private:
  pid_t _pids[2];
  pid_t _relay;
};

// Fan-out of the rate to the listeners, with `idle` idle admitted clients;
// the three forwarders take turns, so that a busy moment of the shared
// machine falls on all of them alike.
void BM_Fanout(benchmark::State& state) {
  std::string err;
  Rig* rig = TheRig(&err);
  if (rig == nullptr) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int nIdle = static_cast<int>(state.range(0));
  const OwnCores cores(*rig);
  std::vector<double> cpu[3], loss[3], rxDropped[3], out[3], perCopy[3], runs[3];
  std::vector<double> roundRatio;  // ferryman/bare per copy, one per round
  const int rounds = std::max(1, castellan_bench::EnvInt("RELAY_BENCH_ROUNDS", kTurns));
  bool bCoturn = castellan_bench::EnvInt("RELAY_BENCH_COTURN", 1) != 0;
  std::string coturnErr = bCoturn ? "" : "coturn left out (RELAY_BENCH_COTURN=0)";
  for (auto _ : state) {
    if (!rig->EnsureIdle(nIdle, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int droppedBefore = rig->Dropped();
    for (int turn = 0; turn < rounds; ++turn) {
      // Bare and ferryman side by side, the order swapped each round, so a
      // busy stretch of the machine falls on both alike; their ratio per
      // round is the figure that varies least.
      double roundCopy[2] = {-1, -1};
      const Kind order[3] = {turn % 2 == 0 ? kBare : kFerryman, turn % 2 == 0 ? kFerryman : kBare, kCoturn};
      for (Kind kind : order) {
        if (kind == kCoturn && !bCoturn) continue;
        Turn t;
        std::string why;
        if (!RunTurn(*rig, kind, &t, &why)) {
          if (kind != kCoturn) {
            state.SkipWithError(why.c_str());
            return;
          }
          bCoturn = false;
          coturnErr = why;
          continue;
        }
        cpu[kind].push_back(t.cpu);
        loss[kind].push_back(t.lossPct);
        rxDropped[kind].push_back(t.rxDroppedPct);
        out[kind].push_back(t.outPerSec);
        if (t.outPerSec > 0) perCopy[kind].push_back(1e9 * t.cpu / t.outPerSec);
        if (t.outPerSec > 0 && kind != kCoturn) roundCopy[kind] = 1e9 * t.cpu / t.outPerSec;
        runs[kind].push_back(t.runsPerPacket);
      }
      if (roundCopy[kBare] > 0 && roundCopy[kFerryman] > 0) roundRatio.push_back(roundCopy[kFerryman] / roundCopy[kBare]);
    }
    state.counters["idle_dropped"] = rig->Dropped() - droppedBefore;
  }
  const double bare = Median(cpu[kBare]);
  for (int kind : {kBare, kFerryman, kCoturn}) {
    if (cpu[kind].empty()) continue;
    const std::string n = kKindNames[kind];
    state.counters[n + "_cpu"] = Median(cpu[kind]);
    state.counters[n + "_loss_pct"] = Median(loss[kind]);
    state.counters[n + "_rx_dropped_pct"] = Median(rxDropped[kind]);
    state.counters[n + "_out_per_s"] = Median(out[kind]);
    if (kind != kBare && bare > 0) state.counters[n + "_vs_bare"] = Median(cpu[kind]) / bare;
    // A forwarder that cannot keep up sends fewer copies: the cost of each
    // copy that arrived compares them then.
    state.counters[n + "_ns_per_copy"] = Median(perCopy[kind]);
    state.counters[n + "_wakeups_per_packet"] = Median(runs[kind]);
    if (kind != kBare && Median(perCopy[kBare]) > 0) {
      state.counters[n + "_vs_bare_per_copy"] = Median(perCopy[kind]) / Median(perCopy[kBare]);
    }
  }
  // The idle clients' share: ferryman/bare with them over ferryman/bare
  // without them, each ratio from turns taken side by side (the bare
  // forwarder's own cost moves between rows a minute apart).
  static double vsBareWithoutIdle = -1;
  const double bareCopy = Median(perCopy[kBare]);
  const double vsBare = bareCopy > 0 ? Median(perCopy[kFerryman]) / bareCopy : -1;
  if (nIdle == 0) vsBareWithoutIdle = vsBare;
  if (nIdle > 0 && vsBareWithoutIdle > 0 && vsBare > 0) {
    state.counters["ferryman_vs_bare_idle_over_none"] = vsBare / vsBareWithoutIdle;
  }
  if (!roundRatio.empty()) {
    state.counters["rounds"] = static_cast<double>(roundRatio.size());
    state.counters["ferryman_vs_bare_per_copy_round_median"] = Median(roundRatio);
    state.counters["ferryman_vs_bare_per_copy_round_min"] = *std::min_element(roundRatio.begin(), roundRatio.end());
    state.counters["ferryman_vs_bare_per_copy_round_max"] = *std::max_element(roundRatio.begin(), roundRatio.end());
  }
  state.counters["idle_clients"] = nIdle;
  state.counters["sources"] = static_cast<double>(rig->sources.size());
  state.counters["listeners"] = rig->listeners;
  state.SetLabel(bCoturn ? "" : coturnErr);
}

// Both servers' CPU with `idle` idle admitted clients and no audio.
void BM_Idle(benchmark::State& state) {
  std::string err;
  Rig* rig = TheRig(&err);
  if (rig == nullptr) {
    state.SkipWithError(err.c_str());
    return;
  }
  const int nIdle = static_cast<int>(state.range(0));
  const int window = 3 * castellan_bench::EnvInt("RELAY_BENCH_WINDOW", 8);
  for (auto _ : state) {
    if (!rig->EnsureIdle(nIdle, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const pid_t pids[2] = {rig->relay.process().pid(), rig->server.server.process.pid()};
    double s0[2], s1[2];
    for (int i = 0; i < 2; ++i) s0[i] = CpuSeconds(pids[i]);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    for (int i = 0; i < 2; ++i) s1[i] = CpuSeconds(pids[i]);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const char* const names[2] = {"ferryman", "castellan"};
    for (int i = 0; i < 2; ++i) {
      const double cpu = (s1[i] - s0[i]) / wall;
      state.counters[std::string(names[i]) + "_cpu"] = cpu;
      if (nIdle == 0) IdleBaseline(i) = cpu;
      if (nIdle > 0 && IdleBaseline(i) >= 0) {
        state.counters[std::string(names[i]) + "_pct_core_per_1000"] = 100.0 * (cpu - IdleBaseline(i)) * 1000.0 / nIdle;
      }
    }
    state.counters["idle_clients"] = nIdle;
    state.counters["idle_heartbeat_failures"] = rig->idle->failed();
    state.counters["idle_dropped"] = rig->Dropped();
  }
}

// Reads 16-byte records (sequence number first) off the bare path, stamped.
class BareArrivals {
 public:
  BareArrivals(int fd, size_t n) : _fd(fd), _at(n, 0) { _thread = std::thread([this] { Run(); }); }
  ~BareArrivals() {
    shutdown(_fd, SHUT_RDWR);
    _thread.join();
  }
  const std::vector<int64_t>& at() const { return _at; }

 private:
  void Run() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(_fd, buf, sizeof buf);
      if (n <= 0) return;
      const int64_t now = NowNs();
      pending.append(buf, static_cast<size_t>(n));
      size_t off = 0;
      for (; off + 16 <= pending.size(); off += 16) {
        uint64_t seq = 0;
        std::memcpy(&seq, pending.data() + off, 8);
        if (seq < _at.size()) _at[seq] = now;
      }
      pending.erase(0, off);
    }
  }
  int _fd;
  std::vector<int64_t> _at;
  std::thread _thread;
};

// The relay's own stamps in its output (a pass that worked long, a second
// in which its thread waited long for a core): how many, the longest.
std::pair<int, long> RelayStamps(const std::string& output, size_t from, const std::string& line) {
  int n = 0;
  long longest = 0;
  for (size_t at = output.find(line, from); at != std::string::npos; at = output.find(line, at + 1)) {
    ++n;
    longest = std::max(longest, std::atol(output.c_str() + at + line.size()));
  }
  return {n, longest};
}

std::string WallText(int64_t monoNs) {
  using namespace std::chrono;
  const auto wall = system_clock::now() - nanoseconds(NowNs() - monoNs);
  const time_t t = system_clock::to_time_t(wall);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(duration_cast<milliseconds>(wall.time_since_epoch()).count() % 1000));
  return text;
}

void BM_CaptionHold(benchmark::State& state) {
  std::string err;
  Rig* rig = TheRig(&err);
  if (rig == nullptr || !rig->StartCaptioning(&err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  const size_t nCaptions = static_cast<size_t>(castellan_bench::EnvInt("RELAY_BENCH_CAPTIONS", 10000));
  const int rate = std::max(1, castellan_bench::EnvInt("RELAY_BENCH_CAPTION_RATE", 100));
  const int nLoad = castellan_bench::EnvInt("RELAY_BENCH_LOAD", CPU_COUNT(&TheCores().rest));
  const int nBeside = castellan_bench::EnvInt("RELAY_BENCH_CORE_LOAD", 0);
  // Both paths at the unit's niceness (RELAY_BENCH_NICE overrides it, 0 for
  // the default); the load threads stay at the default, as batch work would.
  int nice = ForwarderNice();
  const pid_t relayPid = rig->relay.process().pid();
  if (nice != 0 && !NiceAll(relayPid, nice)) {
    std::printf("caption hold: nice %d refused (%s); both paths run at the default\n", nice, std::strerror(errno));
    nice = 0;
    (void)NiceAll(relayPid, 0);
  }
  ferryman_test::Member& cap = *rig->listenerMembers.at(0);
  ferryman_test::Member& enc = *rig->sources.at(0).member;
  for (auto _ : state) {
    // The bare path: a listener the child takes over, and its two connections.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Address("127.0.0.1", 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
      state.SkipWithError("no listener for the bare path");
      return;
    }
    const pid_t pid = SpawnPinned({"/proc/self/exe", "--bare-tcp-forwarder", std::to_string(listener)});
    if (nice != 0 && pid > 0) (void)NiceAll(pid, nice);
    const int bareIn = castellan_test::ConnectTcp("127.0.0.1", ntohs(AddressOf(listener).sin_port));
    const int bareOut = castellan_test::ConnectTcp("127.0.0.1", ntohs(AddressOf(listener).sin_port));
    close(listener);
    if (pid <= 0 || bareIn < 0 || bareOut < 0) {
      state.SkipWithError("the bare path did not start");
      StopChild(pid);
      return;
    }
    const int one = 1;
    setsockopt(bareIn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    enc.inbox().Skip();
    const size_t logFrom = rig->relay.Output().size();
    std::vector<int64_t> sent(nCaptions, 0), viaRelay(nCaptions, 0);
    std::vector<int64_t> viaBare;
    {
      BareArrivals bare(bareOut, nCaptions);
      SpinLoad load(nLoad);
      SpinLoad beside(nBeside, {TheCores().forwarder});
      const int64_t start = NowNs();
      for (size_t i = 0; i < nCaptions; ++i) {
        const int64_t due = start + static_cast<int64_t>(i) * 1000000000LL / rate;
        const int64_t now = NowNs();
        if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        const std::string text = "hold " + std::to_string(i);
        DavAde::CaptionCommandNetMessage command(true, text.data(), static_cast<int>(text.size()));
        char record[16] = {};
        const uint64_t seq = i;
        std::memcpy(record, &seq, 8);
        sent[i] = NowNs();
        (void)cap.Send(command);
        (void)send(bareIn, record, sizeof record, MSG_NOSIGNAL);
      }
      // Late ones still count; lost ones are those not in after this.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      shutdown(bareIn, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      viaBare = bare.at();
    }
    close(bareIn);
    close(bareOut);
    StopChild(pid);
    const auto epoch = std::chrono::steady_clock::time_point{};
    for (const auto& r : enc.inbox().All()) {
      if (r.type != NetMessageType::lCAP_COMMAND) continue;
      const std::string text = ferryman_test::CommandBytes(r);
      if (text.rfind("hold ", 0) != 0) continue;
      const size_t i = static_cast<size_t>(std::atol(text.c_str() + 5));
      if (i < nCaptions && viaRelay[i] == 0) {
        viaRelay[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(r.at - epoch).count();
      }
    }
    const Latencies relay = LatenciesOf(sent, viaRelay);
    const Latencies bare = LatenciesOf(sent, viaBare);
    auto& c = state.counters;
    c["captions"] = static_cast<double>(nCaptions);
    c["nice"] = nice;
    c["load_threads"] = nLoad;
    c["core_load_threads"] = nBeside;
    for (const auto& [name, l] : {std::pair<std::string, const Latencies&>{"ferryman", relay}, {"bare", bare}}) {
      c[name + "_p50_ms"] = Rank(l.ms, 0.5);
      c[name + "_p99_ms"] = Rank(l.ms, 0.99);
      c[name + "_max_ms"] = l.ms.empty() ? 0 : l.ms.back();
      c[name + "_over_200ms"] = static_cast<double>(std::count_if(l.ms.begin(), l.ms.end(), [](double v) {
        return v > 200;
      }));
      c[name + "_lost"] = static_cast<double>(l.lost);
    }
    if (!bare.ms.empty() && bare.ms.back() > 0) c["max_vs_bare"] = relay.ms.empty() ? 0 : relay.ms.back() / bare.ms.back();
    if (Rank(bare.ms, 0.99) > 0) c["p99_vs_bare"] = Rank(relay.ms, 0.99) / Rank(bare.ms, 0.99);
    const auto [nSlow, longest] = RelayStamps(rig->relay.Output(), logFrom, "one pass of the loop took ");
    c["relay_slow_passes"] = nSlow;
    c["relay_longest_pass_ms"] = static_cast<double>(longest);
    const auto [nWaits, longestWait] = RelayStamps(rig->relay.Output(), logFrom, "the loop waited ");
    c["relay_core_waits"] = nWaits;
    c["relay_longest_core_wait_ms"] = static_cast<double>(longestWait);
    // The held ones with the time they left, to set beside the relay's lines.
    int shown = 0;
    for (size_t i = 0; i < nCaptions && shown < 10; ++i) {
      if (viaRelay[i] == 0 || viaRelay[i] - sent[i] <= 200000000) continue;
      ++shown;
      std::printf("held: caption %zu sent %s, %.0f ms through the relay, %.0f ms through the bare path\n", i,
                  WallText(sent[i]).c_str(), static_cast<double>(viaRelay[i] - sent[i]) / 1e6,
                  viaBare[i] == 0 ? -1.0 : static_cast<double>(viaBare[i] - sent[i]) / 1e6);
    }
  }
  if (nice != 0) (void)NiceAll(relayPid, 0);
}

const int kIdleClients = castellan_bench::EnvInt("RELAY_BENCH_IDLE", 2000);

BENCHMARK(BM_Idle)->ArgName("idle")->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fanout)->ArgName("idle")->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fanout)->ArgName("idle")->Arg(kIdleClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Idle)->ArgName("idle")->Arg(kIdleClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CaptionHold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--bare-forwarder") == 0) return BareForwarderMain(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--bare-tcp-forwarder") == 0) return BareTcpForwarderMain(argc, argv);
  std::string err;
  if (!SplitCores(&err)) {
    std::fprintf(stderr, "bench_relay_fanout: %s\n", err.c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// UDP audio fan-out through one relay on loopback: one source to 1, 10 and
// 100 listeners, and 100 sources to one listener each. Three forwarders
// carry the same RTP-sized datagrams in the same run:
//   bare      - a recvmmsg/sendmmsg loop with a hash index by source, the bound;
//   ferryman  - the relay's own UDP path (batched read, source match, routes,
//               one send per receiver), driven in this process on one thread;
//   coturn    - Debian's TURN server on one relay thread; TURN has no fan-out,
//               so a source sends one ChannelData datagram per listener.
// Each case measures forwarded datagrams per second with a bounded number in
// flight (no loss by overrun), then the one-way latency of single packets
// (p50/p99 of every copy), less the latency of a direct loopback send.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "RelayState.h"
#include "NetMessageType.h"
#include "Routing.h"
#include "UdpAudio.h"

namespace {

constexpr size_t kPacketBytes = 172;  // RTP header, sender id, a 20 ms Opus frame
constexpr int kWindow = 256;          // packets per listener in flight during the throughput phase
constexpr double kThroughputSeconds = 1.0;
constexpr int kLatencyRounds = 600;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sockaddr_in Loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int BoundUdp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = Loopback();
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

// The sources and listeners of one case, and what a forwarder needs to know.
struct Topology {
  int sources = 1;
  int listenersPerSource = 1;
  std::vector<int> sourceSocks;
  std::vector<int> listenerSocks;
  // listeners of source s: listenerSocks[s * listenersPerSource + k]
  int Listener(int s, int k) const { return listenerSocks[static_cast<size_t>(s * listenersPerSource + k)]; }
  uint32_t SourceId(int s) const { return 1000u + static_cast<uint32_t>(s); }
  uint32_t ListenerId(int s, int k) const { return 100000u + static_cast<uint32_t>(s * listenersPerSource + k); }
};

// How a source's packet goes out: the datagrams (and their destinations)
// that carry one packet to the forwarder.
struct Sending {
  std::vector<sockaddr_in> to;       // per datagram
  std::vector<std::string> prefix;   // bytes put before the packet, per datagram
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual bool Start(const Topology& t, std::vector<Sending>* perSource, std::string* err) = 0;
  virtual void Stop() = 0;
};

// ---- the bound: a bare batched forwarder ----------------------------------

class BareForwarder : public Forwarder {
 public:
  bool Start(const Topology& t, std::vector<Sending>* perSource, std::string*) override {
    _sock = BoundUdp();
    for (int s = 0; s < t.sources; ++s) {
      const sockaddr_in src = AddressOf(t.sourceSocks[static_cast<size_t>(s)]);
      auto& dests = _routes[Key(src)];
      for (int k = 0; k < t.listenersPerSource; ++k) dests.push_back(AddressOf(t.Listener(s, k)));
      Sending sending;
      sending.to.push_back(AddressOf(_sock));
      sending.prefix.emplace_back();
      perSource->push_back(sending);
    }
    _thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() override {
    _bStop = true;
    if (_thread.joinable()) _thread.join();
    close(_sock);
  }

 private:
  static uint64_t Key(const sockaddr_in& a) { return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port; }
  void Run() {
    constexpr int kBatch = 1000, kOut = 1024;
    std::vector<char> buffers(static_cast<size_t>(kBatch) * 2048);
    std::vector<mmsghdr> in(kBatch);
    std::vector<iovec> inVec(kBatch);
    std::vector<sockaddr_in> from(kBatch);
    std::vector<mmsghdr> out(kOut);
    std::vector<iovec> outVec(kOut);
    pollfd p{_sock, POLLIN, 0};
    while (!_bStop) {
      if (poll(&p, 1, 20) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        inVec[i] = {buffers.data() + static_cast<size_t>(i) * 2048, 2048};
        in[i].msg_hdr = msghdr{};
        in[i].msg_hdr.msg_iov = &inVec[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      const int n = recvmmsg(_sock, in.data(), kBatch, MSG_DONTWAIT, nullptr);
      int queued = 0;
      auto flush = [&] {
        int sent = 0;
        while (sent < queued) {
          const int r = sendmmsg(_sock, out.data() + sent, static_cast<unsigned>(queued - sent), MSG_DONTWAIT);
          if (r <= 0) break;
          sent += r;
        }
        queued = 0;
      };
      for (int i = 0; i < n; ++i) {
        const auto it = _routes.find(Key(from[i]));
        if (it == _routes.end()) continue;
        for (sockaddr_in& d : it->second) {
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
  }

  int _sock = -1;
  std::unordered_map<uint64_t, std::vector<sockaddr_in>> _routes;
  std::thread _thread;
  std::atomic<bool> _bStop{false};
};

// ---- the relay's own path -------------------------------------------------

class FerrymanForwarder : public Forwarder {
 public:
  bool Start(const Topology& t, std::vector<Sending>* perSource, std::string*) override {
    ferryman::RelayState& rs = ferryman::Relay();
    _sock = BoundUdp();
    rs.udp_listen_sockfd[0] = _sock;
    ferryman::PrepareUdpReceive();
    rs.ttThisLoop = time(nullptr);
    auto add = [&](uint32_t id, int udp, bool bSource) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) std::abort();
      _drain.push_back(pair[1]);
      DavAde::RelayClient c{DavAde::RelayMessageSocket(pair[0], Loopback())};
      DavAde::RelayClient* added = rs.ctAuthClientTable.Add(std::move(c));
      rs.ctAuthClientTable.SetClientID(*added, static_cast<int>(id));
      if (bSource) {
        added->StartSrcAudio(0, AddressOf(udp));
      } else {
        added->StartRcvAudio(0, AddressOf(udp));
      }
    };
    for (int s = 0; s < t.sources; ++s) {
      add(t.SourceId(s), t.sourceSocks[static_cast<size_t>(s)], true);
      for (int k = 0; k < t.listenersPerSource; ++k) add(t.ListenerId(s, k), t.Listener(s, k), false);
    }
    for (int s = 0; s < t.sources; ++s) {
      for (int k = 0; k < t.listenersPerSource; ++k) {
        ferryman::ApplyRoute(DavAde::RequestCode::lCONNECT, t.SourceId(s), t.ListenerId(s, k),
                             ferryman::kClassVideoAudio);
      }
      Sending sending;
      sending.to.push_back(AddressOf(_sock));
      sending.prefix.emplace_back();
      perSource->push_back(sending);
    }
    _drainer = std::thread([this] { Drain(); });
    _thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() override {
    _bStop = true;
    if (_thread.joinable()) _thread.join();
    if (_drainer.joinable()) _drainer.join();
    ferryman::RelayState& rs = ferryman::Relay();
    for (const int fd : rs.ctAuthClientTable.Descriptors()) {
      (void)rs.ctAuthClientTable.bDelete(fd);
      close(fd);
    }
    for (const int fd : _drain) close(fd);
    ferryman::DBCleanup();
    rs.udp_listen_sockfd[0] = -1;
    close(_sock);
  }

 private:
  void Run() {
    pollfd p{_sock, POLLIN, 0};
    while (!_bStop) {
      if (poll(&p, 1, 20) <= 0) continue;
      ferryman::Relay().ttThisLoop = time(nullptr);
      ferryman::ReadUdpSocket(0, 0);
    }
  }
  // The audio confirmations on the clients' message sockets.
  void Drain() {
    std::vector<pollfd> fds;
    for (const int fd : _drain) fds.push_back({fd, POLLIN, 0});
    char buf[4096];
    while (!_bStop) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (const auto& p : fds) {
        if (p.revents & POLLIN) (void)recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      }
    }
  }

  int _sock = -1;
  std::vector<int> _drain;
  std::thread _thread, _drainer;
  std::atomic<bool> _bStop{false};
};

// ---- coturn ---------------------------------------------------------------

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

class CoturnForwarder : public Forwarder {
 public:
  bool Start(const Topology& t, std::vector<Sending>* perSource, std::string* err) override {
    const int probe = BoundUdp();
    const uint16_t port = ntohs(AddressOf(probe).sin_port);
    close(probe);
    const std::string cmd =
        "exec turnserver -n --no-auth --allow-loopback-peers --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 "
        "--listening-port " + std::to_string(port) +
        " --min-port 40000 --max-port 49999 --no-tls --no-dtls --no-cli --no-tcp-relay --relay-threads 1 "
        "--user-quota 0 --total-quota 0 --log-file /dev/null --no-stdout-log --simple-log --pidfile /dev/null";
    _pid = fork();
    if (_pid == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const sockaddr_in server = Loopback(port);
    const std::string transport = StunAttr(0x0019, std::string("\x11\0\0\0", 4));
    // Allocations: one per source, with one channel per listener.
    for (int s = 0; s < t.sources; ++s) {
      const int sock = t.sourceSocks[static_cast<size_t>(s)];
      bool ok = false;
      for (int tries = 0; tries < 20 && !ok; ++tries) {
        ok = StunTransact(sock, server, StunRequest(0x0003, transport));
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ok) {
        *err = "coturn: no allocation";
        return false;
      }
      Sending sending;
      for (int k = 0; k < t.listenersPerSource; ++k) {
        const uint16_t channel = static_cast<uint16_t>(0x4000 + k);
        std::string number(4, '\0');
        number[0] = static_cast<char>(channel >> 8);
        number[1] = static_cast<char>(channel);
        const std::string attrs = StunAttr(0x000C, number) + StunAttr(0x0012, XorPeer(AddressOf(t.Listener(s, k))));
        if (!StunTransact(sock, server, StunRequest(0x0009, attrs))) {
          *err = "coturn: channel bind refused";
          return false;
        }
        std::string head(4, '\0');
        head[0] = static_cast<char>(channel >> 8);
        head[1] = static_cast<char>(channel);
        head[2] = static_cast<char>(kPacketBytes >> 8);
        head[3] = static_cast<char>(kPacketBytes);
        sending.to.push_back(server);
        sending.prefix.push_back(head);
      }
      perSource->push_back(sending);
    }
    return true;
  }
  void Stop() override {
    if (_pid > 0) {
      kill(_pid, SIGTERM);
      waitpid(_pid, nullptr, 0);
    }
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
};

// ---- the traffic ----------------------------------------------------------

std::string Packet(uint32_t sourceId, uint16_t seq) {
  std::string pkt(kPacketBytes, '\0');
  pkt[0] = static_cast<char>(0x80);
  pkt[1] = 98;
  pkt[2] = static_cast<char>(seq >> 8);
  pkt[3] = static_cast<char>(seq);
  std::memcpy(&pkt[12], &sourceId, 4);
  for (size_t k = 24; k < pkt.size(); ++k) pkt[k] = static_cast<char>(k * 13 + seq);
  return pkt;
}

// Counts what the listeners receive; during the latency phase also keeps
// every copy's one-way time (send stamp at bytes 16 to 23).
class Receivers {
 public:
  explicit Receivers(const std::vector<int>& socks) {
    _ep = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : socks) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(_ep, EPOLL_CTL_ADD, fd, &e);
    }
    _thread = std::thread([this] { Run(); });
  }
  ~Receivers() {
    _bStop = true;
    _thread.join();
    close(_ep);
  }
  uint64_t count() const { return _count.load(std::memory_order_acquire); }
  void KeepLatencies(bool b) { _bKeep = b; }
  std::vector<int64_t> TakeLatencies() {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::move(_latencies);
  }

 private:
  void Run() {
    constexpr int kBatch = 64;
    std::vector<char> buffers(static_cast<size_t>(kBatch) * 2048);
    std::vector<mmsghdr> h(kBatch);
    std::vector<iovec> v(kBatch);
    epoll_event events[64];
    while (!_bStop) {
      const int n = epoll_wait(_ep, events, 64, 20);
      for (int e = 0; e < n; ++e) {
        for (;;) {
          for (int i = 0; i < kBatch; ++i) {
            v[i] = {buffers.data() + static_cast<size_t>(i) * 2048, 2048};
            h[i].msg_hdr = msghdr{};
            h[i].msg_hdr.msg_iov = &v[i];
            h[i].msg_hdr.msg_iovlen = 1;
          }
          const int got = recvmmsg(events[e].data.fd, h.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          if (_bKeep) {
            const int64_t now = NowNs();
            std::lock_guard<std::mutex> lock(_mutex);
            for (int i = 0; i < got; ++i) {
              int64_t stamp = 0;
              std::memcpy(&stamp, buffers.data() + static_cast<size_t>(i) * 2048 + 16, 8);
              // Late copies of the throughput phase carry no stamp.
              if (stamp != 0) _latencies.push_back(now - stamp);
            }
          }
          _count.fetch_add(static_cast<uint64_t>(got), std::memory_order_release);
          if (got < kBatch) break;
        }
      }
    }
  }

  int _ep = -1;
  std::thread _thread;
  std::atomic<bool> _bStop{false};
  std::atomic<bool> _bKeep{false};
  std::atomic<uint64_t> _count{0};
  std::mutex _mutex;
  std::vector<int64_t> _latencies;
};

// Sends packet `seq` of every source in `which` (all when -1) in one sendmmsg per source.
void SendRound(const Topology& t, const std::vector<Sending>& sending, int which, uint16_t seq, bool bStamp) {
  static thread_local std::vector<std::string> bodies;
  static thread_local std::vector<mmsghdr> h;
  static thread_local std::vector<iovec> v;
  for (int s = 0; s < t.sources; ++s) {
    if (which >= 0 && s != which) continue;
    std::string pkt = Packet(t.SourceId(s), seq);
    if (bStamp) {
      const int64_t now = NowNs();
      std::memcpy(&pkt[16], &now, 8);
    }
    const Sending& out = sending[static_cast<size_t>(s)];
    const size_t n = out.to.size();
    bodies.resize(n);
    h.assign(n, mmsghdr{});
    v.resize(n);
    for (size_t d = 0; d < n; ++d) {
      bodies[d] = out.prefix[d] + pkt;
      v[d] = {&bodies[d][0], bodies[d].size()};
      h[d].msg_hdr.msg_iov = &v[d];
      h[d].msg_hdr.msg_iovlen = 1;
      h[d].msg_hdr.msg_name = const_cast<sockaddr_in*>(&out.to[d]);
      h[d].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    size_t sent = 0;
    while (sent < n) {
      const int r = sendmmsg(t.sourceSocks[static_cast<size_t>(s)], h.data() + sent, static_cast<unsigned>(n - sent), 0);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
  }
}

bool WaitCount(const Receivers& r, uint64_t want, int64_t timeoutNs) {
  const int64_t deadline = NowNs() + timeoutNs;
  while (r.count() < want) {
    if (NowNs() > deadline) return false;
  }
  return true;
}

struct Result {
  double pps = 0;
  double p50us = 0, p99us = 0;
  double lossPct = 0;
};

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return static_cast<double>(v[i]) / 1000.0;
}

Result Measure(const Topology& t, const std::vector<Sending>& sending, Receivers& rx) {
  Result res;
  const uint64_t perRound = static_cast<uint64_t>(t.sources) * static_cast<uint64_t>(t.listenersPerSource);
  // Warm-up: routes cached, buffers touched.
  uint64_t expected = rx.count();
  for (int i = 0; i < 50; ++i) {
    SendRound(t, sending, -1, static_cast<uint16_t>(i), false);
    expected += perRound;
    (void)WaitCount(rx, expected, 200000000);
  }
  expected = rx.count();

  // Throughput: keep at most kWindow packets per source in flight.
  const uint64_t base = rx.count();
  uint64_t rounds = 0;
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(kThroughputSeconds * 1e9);
  const uint64_t window = std::max<uint64_t>(static_cast<uint64_t>(kWindow * t.listenersPerSource), 4 * perRound);
  int64_t lastProgress = start;
  uint64_t lastCount = base;
  uint64_t lost = 0;
  while (NowNs() < end) {
    const uint64_t inFlight = base + lost + rounds * perRound - rx.count();
    if (inFlight + perRound > window) {
      const uint64_t c = rx.count();
      if (c != lastCount) {
        lastCount = c;
        lastProgress = NowNs();
      } else if (NowNs() - lastProgress > 20000000) {
        // Nothing arrives for 20 ms: what is in flight is lost.
        lost += base + lost + rounds * perRound - c;
        lastProgress = NowNs();
      }
      continue;
    }
    SendRound(t, sending, -1, static_cast<uint16_t>(rounds), false);
    ++rounds;
  }
  const uint64_t sentCopies = rounds * perRound;
  (void)WaitCount(rx, base + sentCopies, 100000000);
  const int64_t elapsed = NowNs() - start;
  const uint64_t delivered = rx.count() - base;
  res.pps = static_cast<double>(delivered) / (static_cast<double>(elapsed) / 1e9);
  res.lossPct = sentCopies == 0 ? 0 : 100.0 * static_cast<double>(sentCopies - std::min(sentCopies, delivered)) /
                                          static_cast<double>(sentCopies);

  // Latency: one packet at a time, each source in turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rx.KeepLatencies(true);
  (void)rx.TakeLatencies();
  for (int i = 0; i < kLatencyRounds; ++i) {
    const uint64_t before = rx.count();
    SendRound(t, sending, i % t.sources, static_cast<uint16_t>(i), true);
    (void)WaitCount(rx, before + static_cast<uint64_t>(t.listenersPerSource), 50000000);
  }
  rx.KeepLatencies(false);
  auto lat = rx.TakeLatencies();
  res.p50us = Percentile(lat, 0.50);
  res.p99us = Percentile(lat, 0.99);
  return res;
}

// One-way latency of a direct loopback send, what every forwarder adds to.
double DirectP50Us() {
  static double cached = -1;
  if (cached >= 0) return cached;
  Topology t;
  t.sourceSocks.push_back(BoundUdp());
  t.listenerSocks.push_back(BoundUdp());
  std::vector<Sending> direct(1);
  direct[0].to.push_back(AddressOf(t.listenerSocks[0]));
  direct[0].prefix.emplace_back();
  std::vector<int64_t> lat;
  {
    Receivers rx(t.listenerSocks);
    rx.KeepLatencies(true);
    for (int i = 0; i < kLatencyRounds; ++i) {
      const uint64_t before = rx.count();
      SendRound(t, direct, 0, static_cast<uint16_t>(i), true);
      (void)WaitCount(rx, before + 1, 50000000);
    }
    lat = rx.TakeLatencies();
  }
  for (int fd : t.sourceSocks) close(fd);
  for (int fd : t.listenerSocks) close(fd);
  cached = Percentile(lat, 0.50);
  return cached;
}

enum Kind { kBare = 0, kFerryman = 1, kCoturn = 2 };
const char* const kKindNames[] = {"bare", "ferryman", "coturn"};

constexpr int kRepeats = 3;  // rounds of the three forwarders in turn; medians reported

bool RunOne(Kind kind, int sources, int listeners, Result* out, std::string* err) {
  Topology t;
  t.sources = sources;
  t.listenersPerSource = listeners;
  for (int s = 0; s < t.sources; ++s) t.sourceSocks.push_back(BoundUdp());
  for (int l = 0; l < t.sources * t.listenersPerSource; ++l) t.listenerSocks.push_back(BoundUdp());
  std::unique_ptr<Forwarder> fwd;
  if (kind == kBare) fwd = std::make_unique<BareForwarder>();
  if (kind == kFerryman) fwd = std::make_unique<FerrymanForwarder>();
  if (kind == kCoturn) fwd = std::make_unique<CoturnForwarder>();
  std::vector<Sending> sending;
  const bool ok = fwd->Start(t, &sending, err);
  if (ok) {
    Receivers rx(t.listenerSocks);
    *out = Measure(t, sending, rx);
  }
  fwd->Stop();
  for (int fd : t.sourceSocks) close(fd);
  for (int fd : t.listenerSocks) close(fd);
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The machine is shared: the forwarders take turns, so that a busy moment
// falls on all of them alike, and each figure is the median of its turns.
void BM_Fanout(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const int listeners = static_cast<int>(state.range(1));
  const double direct = DirectP50Us();
  std::vector<double> pps[3], p50[3], p99[3], loss[3];
  bool bCoturn = true;
  std::string coturnErr;
  for (auto _ : state) {
    const int64_t start = NowNs();
    for (int rep = 0; rep < kRepeats; ++rep) {
      for (Kind kind : {kBare, kFerryman, kCoturn}) {
        if (kind == kCoturn && !bCoturn) continue;
        Result r;
        std::string err;
        if (!RunOne(kind, sources, listeners, &r, &err)) {
          if (kind != kCoturn) {
            state.SkipWithError(err.c_str());
            return;
          }
          bCoturn = false;
          coturnErr = err;
          continue;
        }
        pps[kind].push_back(r.pps);
        p50[kind].push_back(r.p50us - direct);
        p99[kind].push_back(r.p99us - direct);
        loss[kind].push_back(r.lossPct);
      }
    }
    state.SetIterationTime(static_cast<double>(NowNs() - start) / 1e9);
  }
  const double bare = Median(pps[kBare]);
  for (int kind : {kBare, kFerryman, kCoturn}) {
    if (pps[kind].empty()) continue;
    const std::string n = kKindNames[kind];
    state.counters[n + "_pps"] = Median(pps[kind]);
    state.counters[n + "_p50_us"] = Median(p50[kind]);
    state.counters[n + "_p99_us"] = Median(p99[kind]);
    state.counters[n + "_loss_pct"] = Median(loss[kind]);
    if (kind != kBare && bare > 0) state.counters[n + "_vs_bare"] = Median(pps[kind]) / bare;
  }
  state.SetLabel(bCoturn ? "" : coturnErr);
}

BENCHMARK(BM_Fanout)
    ->ArgNames({"sources", "listeners"})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({1, 100})
    ->Args({100, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

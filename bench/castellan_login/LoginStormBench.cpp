// A log-in storm against the real server: 500 clients whose accounts carry
// Argon2id hashes at the production cost send their log-ins at once, while
// 200 established clients ask for a relay ticket every 2 s (the answer comes
// from the main loop) and send keep-alives in between, and a stand-in relay
// sends a heartbeat every 100 ms (also answered by the main loop).
//
// Counters: log-ins per second over the storm, and as a ratio to the bound:
// bare libargon2 checks per second of the same hashes on every core of this
// machine, each thread reusing one block, measured in the same run before the
// server starts and again once it has stopped (the higher of the two counts,
// so that other load on a shared machine cannot flatter the ratio); the
// longest time any established client's ticket or the relay's heartbeat
// waited for its answer during the storm, next to the same before it; the
// longest gaps between answers; established connections lost; the server's
// time-out lines. One iteration; it takes about as long as the password
// checks of the storm need on this machine's cores.
//
// The storm's clients come from many source addresses, as real ones do.
// Afterwards one address floods: it opens LOGIN_FLOOD_CONNECTIONS (default
// 200) connections that each send a log-in at the production cost, and an
// honest client on another address logs in meanwhile. Counters: the honest
// log-in's time during the flood, the same on the quiet server just before,
// their ratio, and the flood's connections the server closed.
//
// Environment: LOGIN_STORM_CLIENTS (default 500) and LOGIN_VERIFIER_THREADS
// (the server's General/login_verifier_threads; default: the server's own).
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchEnv.h"
#include "CastellanHarness.h"
#include "HeartbeatNetMessage.h"
#include "LoginPeer.h"
#include "NetMessage.h"
#include "ResponseNetMessage.h"
#include "TicketRequestNetMessage.h"

namespace {

using castellan_test::Account;
using castellan_test::LoginServer;
using castellan_test::Peer;
using castellan_bench::Clock;
using castellan_bench::EnvInt;
using castellan_bench::Seconds;
using DavAde::NetMessageType;

constexpr int kEstablished = 200;
constexpr auto kTicketPeriod = std::chrono::milliseconds(2000);
constexpr auto kRelayBeatPeriod = std::chrono::milliseconds(100);
constexpr auto kStormBeatPeriod = std::chrono::seconds(5);
constexpr auto kBaseline = std::chrono::seconds(6);
constexpr auto kStormLimit = std::chrono::seconds(400);
// The production cost of a stored password.
constexpr uint32_t kProdMemoryKiB = 65536, kProdPasses = 3, kProdLanes = 4;
constexpr auto kBoundTime = std::chrono::seconds(8);
// Source addresses the storm and the established clients come from.
constexpr int kSourceAddresses = 64;

// The bound: one thread per core, each hashing at the production cost in a
// block of its own that it keeps, through nothing but libargon2; the better
// of one thread per hash and one per lane.
thread_local std::vector<uint8_t> tBoundBlock;

int BoundAllocate(uint8_t** memory, size_t bytes) {
  if (tBoundBlock.size() < bytes) tBoundBlock.resize(bytes);
  *memory = tBoundBlock.data();
  return ARGON2_OK;
}

void BoundFree(uint8_t*, size_t) {}

double BareArgon2ChecksPerSecond(unsigned threads, uint32_t laneThreads) {
  std::atomic<bool> bStop{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint8_t salt[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
      uint8_t out[32];
      char pwd[] = "spw";
      while (!bStop) {
        argon2_context ctx{};
        ctx.out = out;
        ctx.outlen = sizeof out;
        ctx.pwd = reinterpret_cast<uint8_t*>(pwd);
        ctx.pwdlen = 3;
        ctx.salt = salt;
        ctx.saltlen = sizeof salt;
        ctx.t_cost = kProdPasses;
        ctx.m_cost = kProdMemoryKiB;
        ctx.lanes = kProdLanes;
        ctx.threads = laneThreads;
        ctx.version = ARGON2_VERSION_13;
        ctx.allocate_cbk = BoundAllocate;
        ctx.free_cbk = BoundFree;
        if (argon2id_ctx(&ctx) == ARGON2_OK) ++checks;
      }
      std::vector<uint8_t>().swap(tBoundBlock);
    });
  }
  std::this_thread::sleep_for(kBoundTime);
  bStop = true;
  for (auto& t : pool) t.join();
  return static_cast<double>(checks.load()) / Seconds(Clock::now() - start);
}

std::vector<std::string> SourceAddresses() {
  std::vector<std::string> out;
  for (int i = 0; i < kSourceAddresses; ++i) out.push_back(castellan_test::UniqueLoopbackAddress());
  return out;
}

// Seconds from sending a log-in to its server list; -1 when it failed.
double HonestLogInSeconds(LoginServer& ls, const std::string& source, const Account& a) {
  Peer peer(ls.s.ep.address, ls.s.ep.plainPort, false, source);
  const int challenge = castellan_test::ChallengeOf(peer.ReadMessage());
  if (challenge <= 0) return -1;
  unsigned char key[8];
  castellan_test::RandomKey(key);
  const std::string bytes = ls.LogInBytes(a.company, a.name, a.password, DavAde::Function::lCAPTION, key, challenge);
  const auto t0 = Clock::now();
  if (!peer.Write(bytes)) return -1;
  while (auto msg = peer.ReadMessage(120)) {
    if (castellan_test::TypeOf(*msg) == NetMessageType::lSERVER_LIST) return Seconds(Clock::now() - t0);
  }
  return -1;
}

std::string Bytes(DavAde::NetMessage& msg) {
  std::string buf;
  msg.GetSendBuffer(true, buf);
  return buf;
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Whole frames from a non-blocking stream: length byte N, then 2N-1 bytes.
struct Stream {
  int fd = -1;
  std::string buf;
  bool bClosed = false;

  // Reads what is there; appends every whole message.
  void Read(std::vector<std::string>& msgs) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) bClosed = true;
      break;
    }
    while (!buf.empty()) {
      const size_t total = 2 * static_cast<size_t>(static_cast<uint8_t>(buf[0]));
      if (total == 0) {
        bClosed = true;
        return;
      }
      if (buf.size() < total) return;
      msgs.push_back(buf.substr(1, total - 1));
      buf.erase(0, total);
    }
  }
};

struct Established {
  Stream s;
  std::string ticket;
  std::string beat;
  Clock::time_point next;
  bool bBeatNext = false;
  Clock::time_point lastAnswer;
  double maxGapBefore = 0;
  double maxGapDuring = 0;
  std::deque<Clock::time_point> ticketsSent;  // each ticket has one answer
  double maxDelay[2] = {0, 0};                // before, during the storm
};

// What the established clients and the relay see, on a thread of its own.
class Prober {
 public:
  Prober(std::vector<Established>& clients, Stream& relay, std::string relayBeat)
      : _clients(clients), _relay(relay), _relayBeat(std::move(relayBeat)) {}

  void Start() { _thread = std::thread([this] { Run(); }); }
  void MarkStorm() { _bStorm = true; }
  void Stop() {
    _bStop = true;
    _thread.join();
  }

  double maxGapBefore() const {
    double m = 0;
    for (const auto& c : _clients) m = std::max(m, c.maxGapBefore);
    return m;
  }
  double maxGapDuring() const {
    double m = 0;
    for (const auto& c : _clients) m = std::max(m, c.maxGapDuring);
    return m;
  }
  int dropped() const {
    int n = 0;
    for (const auto& c : _clients) n += c.s.bClosed ? 1 : 0;
    return n;
  }
  // Longest wait of a ticket for its answer: 0 before the storm, 1 during.
  double maxDelay(int phase) const {
    double m = 0;
    for (const auto& c : _clients) m = std::max(m, c.maxDelay[phase]);
    return m;
  }
  double relayMaxDelay(int phase) const { return _relayMaxDelay[phase]; }
  double relayMaxGapBefore() const { return _relayMaxGap[0]; }
  double relayMaxGapDuring() const { return _relayMaxGap[1]; }
  bool relayLost() const { return _relay.bClosed; }

 private:
  void Run() {
    const auto start = Clock::now();
    for (size_t i = 0; i < _clients.size(); ++i) {
      // Spread over the period, so the server sees a steady stream.
      _clients[i].next = start + kTicketPeriod * static_cast<int>(i) / static_cast<int>(_clients.size()) / 2;
      _clients[i].lastAnswer = start;
    }
    auto relayNext = start;
    auto relayLast = start;
    std::deque<Clock::time_point> relaySent;
    std::vector<pollfd> fds;
    std::vector<std::string> msgs;
    while (!_bStop) {
      auto now = Clock::now();
      for (auto& c : _clients) {
        if (c.s.bClosed || now < c.next) continue;
        const std::string& bytes = c.bBeatNext ? c.beat : c.ticket;
        if (write(c.s.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) c.s.bClosed = true;
        if (!c.bBeatNext) c.ticketsSent.push_back(now);
        c.bBeatNext = !c.bBeatNext;
        c.next += kTicketPeriod / 2;
      }
      if (!_relay.bClosed && now >= relayNext) {
        if (write(_relay.fd, _relayBeat.data(), _relayBeat.size()) != static_cast<ssize_t>(_relayBeat.size())) {
          _relay.bClosed = true;
        }
        relaySent.push_back(now);
        relayNext += kRelayBeatPeriod;
      }
      fds.clear();
      for (auto& c : _clients) fds.push_back({c.s.fd, POLLIN, 0});
      fds.push_back({_relay.fd, POLLIN, 0});
      (void)poll(fds.data(), fds.size(), 10);
      now = Clock::now();
      for (size_t i = 0; i < _clients.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Established& c = _clients[i];
        msgs.clear();
        c.s.Read(msgs);
        for (const std::string& m : msgs) {
          if (castellan_test::TypeOf(m) != NetMessageType::lCONN_ORDER) continue;
          if (!c.ticketsSent.empty()) {
            double& delay = c.maxDelay[_bStorm ? 1 : 0];
            delay = std::max(delay, Seconds(now - c.ticketsSent.front()));
            c.ticketsSent.pop_front();
          }
          const double gap = Seconds(now - c.lastAnswer);
          double& slot = _bStorm ? c.maxGapDuring : c.maxGapBefore;
          // The first answer's gap counts from the start: skip it.
          if (c.lastAnswer != start) slot = std::max(slot, gap);
          c.lastAnswer = now;
        }
      }
      if (fds.back().revents & (POLLIN | POLLHUP | POLLERR)) {
        msgs.clear();
        _relay.Read(msgs);
        for (const std::string& m : msgs) {
          if (castellan_test::TypeOf(m) != NetMessageType::lHEARTBEAT) continue;
          if (!relaySent.empty()) {
            double& delay = _relayMaxDelay[_bStorm ? 1 : 0];
            delay = std::max(delay, Seconds(now - relaySent.front()));
            relaySent.pop_front();
          }
          double& slot = _relayMaxGap[_bStorm ? 1 : 0];
          if (relayLast != start) slot = std::max(slot, Seconds(now - relayLast));
          relayLast = now;
        }
      }
    }
  }

  std::vector<Established>& _clients;
  Stream& _relay;
  std::string _relayBeat;
  std::atomic<bool> _bStop{false};
  std::atomic<bool> _bStorm{false};
  double _relayMaxGap[2] = {0, 0};
  double _relayMaxDelay[2] = {0, 0};
  std::thread _thread;
};

void BM_LoginStorm(benchmark::State& state) {
  const int nStorm = EnvInt("LOGIN_STORM_CLIENTS", 500);
  const int nVerifiers = EnvInt("LOGIN_VERIFIER_THREADS", -1);
  const int nFlood = EnvInt("LOGIN_FLOOD_CONNECTIONS", 200);
  std::string extra;
  if (nVerifiers >= 0) extra = "[General]\nlogin_verifier_threads = " + std::to_string(nVerifiers) + "\n";

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    // Before the server starts, so that nothing else of this run competes.
    const double boundOneThread = BareArgon2ChecksPerSecond(cores, 1);
    const double boundLanes = BareArgon2ChecksPerSecond(cores, kProdLanes);
    const uint32_t boundThreads = boundOneThread >= boundLanes ? 1 : kProdLanes;
    const double bound = std::max(boundOneThread, boundLanes);
    LoginServer ls;
    std::string err;
    if (!ls.Start("bench_login_storm", &err, extra)) {
      state.SkipWithError(("server did not start: " + err).c_str());
      return;
    }
    const Account relayAccount{"Relays", "relay1", "rpw", "relay"};
    ls.AddAccount(relayAccount);
    const std::string cheap = castellan_test::Argon2idHash("epw", 256, 1, 1);
    const std::string costly = castellan_test::Argon2idHash("spw", kProdMemoryKiB, kProdPasses, kProdLanes);
    auto& db = ls.s.db;
    const bool bRows =
        db.Exec("INSERT INTO login (company, username, usertype, password) SELECT 'Est', 'e' || g, 'captioner', '" +
                cheap + "' FROM generate_series(1, " + std::to_string(kEstablished) + ") g") &&
        db.Exec("INSERT INTO login (company, username, usertype, password) SELECT 'Storm', 's' || g, 'captioner', '" +
                costly + "' FROM generate_series(1, " + std::to_string(nStorm) + ") g") &&
        db.Exec("INSERT INTO login (company, username, usertype, password) VALUES ('Honest', 'h1', 'captioner', '" +
                costly + "')") &&
        db.Exec("INSERT INTO relayweights VALUES ('Relays', 'relay1', 10)") &&
        db.Exec("INSERT INTO sessions (agency, accesscode) VALUES ('Est', 'defaultchat'), ('Storm', 'defaultchat'), "
                "('Honest', 'defaultchat')");
    if (cheap.empty() || costly.empty() || !bRows) {
      state.SkipWithError("accounts could not be made");
      return;
    }

    unsigned char key[8];
    castellan_test::RandomKey(key);
    Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
    const castellan_test::Session r = castellan_test::LogIn(ls, relay, relayAccount, key, DavAde::Function::lRELAY);
    if (r.id == 0 || !db.Exec("UPDATE connrelays SET tcpport = 9736, udpport = 9740, sslport = 9738 WHERE cid = " +
                              std::to_string(r.id))) {
      state.SkipWithError("the relay did not log in");
      return;
    }

    // The established clients log in all at once too (one at a time, the
    // first would idle out before the last is in).
    std::vector<std::unique_ptr<Peer>> estPeers;
    std::vector<Established> established(kEstablished);
    std::vector<uint32_t> estIds;
    const std::vector<std::string> sources = SourceAddresses();
    for (int i = 0; i < kEstablished; ++i) {
      estPeers.push_back(std::make_unique<Peer>(ls.s.ep.address, ls.s.ep.plainPort, false,
                                                sources[static_cast<size_t>(i) % sources.size()]));
      const int challenge = castellan_test::ChallengeOf(estPeers.back()->ReadMessage());
      castellan_test::RandomKey(key);
      (void)estPeers.back()->Write(
          ls.LogInBytes("Est", "e" + std::to_string(i + 1), "epw", DavAde::Function::lCAPTION, key, challenge));
    }
    for (int i = 0; i < kEstablished; ++i) {
      Peer& peer = *estPeers[static_cast<size_t>(i)];
      uint32_t id = 0;
      while (auto msg = peer.ReadMessage(30)) {
        if (castellan_test::TypeOf(*msg) == NetMessageType::lRESPONSE && id == 0) {
          DavAde::ResponseNetMessage resp(msg->data(), static_cast<int>(msg->size()));
          id = resp.GetClientID();
        }
        if (castellan_test::TypeOf(*msg) == NetMessageType::lSERVER_LIST) break;
      }
      if (id == 0) {
        state.SkipWithError("an established client did not log in");
        return;
      }
      estIds.push_back(id);
      Established& e = established[static_cast<size_t>(i)];
      e.s.fd = peer.fd();
      NonBlocking(e.s.fd);
      DavAde::nSenderID = id;
      DavAde::TicketRequestNetMessage ticket(0, DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
      DavAde::HeartbeatNetMessage beat;
      DavAde::nSenderID = 0;
      e.ticket = Bytes(ticket);
      e.beat = Bytes(beat);
    }
    DavAde::nSenderID = r.id;
    DavAde::HeartbeatNetMessage relayBeatMsg;
    DavAde::nSenderID = 0;
    Stream relayStream;
    relayStream.fd = relay.fd();
    NonBlocking(relayStream.fd);

    Prober prober(established, relayStream, Bytes(relayBeatMsg));
    prober.Start();
    std::this_thread::sleep_for(kBaseline);

    // The storm: every connection first, then every log-in at once.
    prober.MarkStorm();
    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<Peer>> stormPeers;
    std::vector<std::string> logins;
    for (int i = 0; i < nStorm; ++i) {
      stormPeers.push_back(std::make_unique<Peer>(ls.s.ep.address, ls.s.ep.plainPort, false,
                                                  sources[static_cast<size_t>(i) % sources.size()]));
      const int challenge = castellan_test::ChallengeOf(stormPeers.back()->ReadMessage());
      castellan_test::RandomKey(key);
      logins.push_back(ls.LogInBytes("Storm", "s" + std::to_string(i + 1), "spw", DavAde::Function::lCAPTION, key,
                                     challenge));
    }
    const auto tWrite = Clock::now();
    for (int i = 0; i < nStorm; ++i) (void)stormPeers[static_cast<size_t>(i)]->Write(logins[static_cast<size_t>(i)]);

    std::vector<Stream> storm(static_cast<size_t>(nStorm));
    std::vector<int> outcome(static_cast<size_t>(nStorm), 0);  // 0 waiting, 1 logged in, -1 refused or closed
    // Logged-in storm clients keep their connections alive like real ones.
    std::vector<std::string> stormBeat(static_cast<size_t>(nStorm));
    std::vector<Clock::time_point> stormBeatDue(static_cast<size_t>(nStorm));
    for (int i = 0; i < nStorm; ++i) {
      storm[static_cast<size_t>(i)].fd = stormPeers[static_cast<size_t>(i)]->fd();
      NonBlocking(storm[static_cast<size_t>(i)].fd);
    }
    int waiting = nStorm;
    std::vector<pollfd> fds;
    std::vector<std::string> msgs;
    std::vector<size_t> index;
    while (waiting > 0 && Clock::now() - tWrite < kStormLimit) {
      fds.clear();
      index.clear();
      const auto now = Clock::now();
      for (size_t i = 0; i < storm.size(); ++i) {
        if (outcome[i] == 1 && now >= stormBeatDue[i]) {
          (void)!write(storm[i].fd, stormBeat[i].data(), stormBeat[i].size());
          stormBeatDue[i] = now + kStormBeatPeriod;
        }
        if (outcome[i] != 0) continue;
        fds.push_back({storm[i].fd, POLLIN, 0});
        index.push_back(i);
      }
      (void)poll(fds.data(), fds.size(), 200);
      for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t i = index[k];
        msgs.clear();
        storm[i].Read(msgs);
        for (const std::string& m : msgs) {
          if (castellan_test::TypeOf(m) == NetMessageType::lRESPONSE && stormBeat[i].empty()) {
            DavAde::ResponseNetMessage resp(m.data(), static_cast<int>(m.size()));
            DavAde::nSenderID = resp.GetClientID();
            DavAde::HeartbeatNetMessage beat;
            DavAde::nSenderID = 0;
            stormBeat[i] = Bytes(beat);
            stormBeatDue[i] = Clock::now() + kStormBeatPeriod;
          }
          // The server list ends a log-in; a refusal ends in a closed
          // connection or no server list.
          if (castellan_test::TypeOf(m) == NetMessageType::lSERVER_LIST) outcome[i] = 1;
        }
        if (outcome[i] == 0 && storm[i].bClosed) outcome[i] = -1;
        if (outcome[i] != 0) --waiting;
      }
    }
    const auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // One address floods while an honest client on another logs in.
    const Account honest{"Honest", "h1", "spw", "captioner"};
    const std::string honestSource = castellan_test::UniqueLoopbackAddress();
    const std::string floodSource = castellan_test::UniqueLoopbackAddress();
    const double honestQuiet = HonestLogInSeconds(ls, honestSource, honest);
    std::vector<std::unique_ptr<Peer>> floodPeers;
    for (int i = 0; i < nFlood; ++i) {
      floodPeers.push_back(std::make_unique<Peer>(ls.s.ep.address, ls.s.ep.plainPort, false, floodSource));
      const int challenge = castellan_test::ChallengeOf(floodPeers.back()->ReadMessage());
      castellan_test::RandomKey(key);
      // A real account with a wrong password: the check costs in full.
      (void)floodPeers.back()->Write(
          ls.LogInBytes("Storm", "s1", "wrong", DavAde::Function::lCAPTION, key, challenge));
    }
    const double honestFlood = HonestLogInSeconds(ls, honestSource, honest);
    // Closed unanswered: readable at once, with nothing to read.
    int floodClosed = 0;
    for (auto& p : floodPeers) {
      pollfd pfd{p->fd(), POLLIN, 0};
      char byte = 0;
      if (poll(&pfd, 1, 0) == 1 && recv(p->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++floodClosed;
    }
    prober.Stop();

    const int ok = static_cast<int>(std::count(outcome.begin(), outcome.end(), 1));
    const std::string out = ls.s.process.Output();
    state.counters["logins_per_s"] = ok / Seconds(t1 - tWrite);
    state.counters["cores"] = cores;
    state.counters["est_max_delay_before_s"] = prober.maxDelay(0);
    state.counters["est_max_delay_storm_s"] = prober.maxDelay(1);
    state.counters["relay_max_delay_before_s"] = prober.relayMaxDelay(0);
    state.counters["relay_max_delay_storm_s"] = prober.relayMaxDelay(1);
    state.counters["storm_s"] = Seconds(t1 - tWrite);
    state.counters["connect_s"] = Seconds(tWrite - t0);
    state.counters["logins_ok"] = ok;
    state.counters["logins_failed"] = nStorm - ok;
    state.counters["est_max_gap_before_s"] = prober.maxGapBefore();
    state.counters["est_max_gap_storm_s"] = prober.maxGapDuring();
    state.counters["relay_max_gap_before_s"] = prober.relayMaxGapBefore();
    state.counters["relay_max_gap_storm_s"] = prober.relayMaxGapDuring();
    state.counters["est_lost"] = prober.dropped() + (prober.relayLost() ? 1 : 0);
    int estTimeouts = 0;
    for (uint32_t id : estIds) estTimeouts += castellan_test::CountOf(out, " " + std::to_string(id) + " timed out");
    state.counters["est_timeouts"] = estTimeouts + castellan_test::CountOf(out, "relay " + std::to_string(r.id) + " timed out");
    state.counters["all_timeouts"] = castellan_test::CountOf(out, "timed out");
    // Where the loop stalled, if it did.
    for (size_t at = out.find("WARNING: gap of more than"); at != std::string::npos;
         at = out.find("WARNING: gap of more than", at + 1)) {
      const size_t from = at > 3000 ? at - 3000 : 0;
      std::fprintf(stderr, "--- server output before a loop gap:\n%s\n", out.substr(from, at + 200 - from).c_str());
    }
    state.counters["honest_login_quiet_s"] = honestQuiet;
    state.counters["honest_login_flood_s"] = honestFlood;
    state.counters["honest_flood_to_quiet"] = honestQuiet > 0 ? honestFlood / honestQuiet : 0;
    state.counters["flood_closed"] = floodClosed;
    state.counters["loop_gap_warnings"] = castellan_test::CountOf(out, "WARNING: gap of more than");
    (void)ls.s.Stop();
    // Only the better way of the first measurement.
    const double boundAfter = BareArgon2ChecksPerSecond(cores, boundThreads);
    const double higher = std::max(bound, boundAfter);
    state.counters["bound_checks_per_s"] = higher;
    state.counters["bound_before_checks_per_s"] = bound;
    state.counters["bound_after_checks_per_s"] = boundAfter;
    state.counters["ratio_to_bound"] = higher > 0 ? ok / Seconds(t1 - tWrite) / higher : 0;
  }
}

BENCHMARK(BM_LoginStorm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

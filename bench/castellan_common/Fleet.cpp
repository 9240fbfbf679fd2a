// Tickets are single DES, as the wire carries them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Fleet.h"

#include <openssl/des.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "AccessResponseNetMessage.h"
#include "ConnectConfirmNetMessage.h"
#include "ConnectOrderNetMessage.h"
#include "HeartbeatNetMessage.h"
#include "NetMessageType.h"
#include "RelayPortNetMessage.h"
#include "TestSupport.h"

namespace castellan_bench {

using DavAde::NetMessageType;

namespace {

// Run tests this once per loop pass, so a beat can go out a little late but not early.
constexpr auto kRelayHeartbeat = std::chrono::seconds(3);
constexpr int kLogInSeconds = 60;

// Builds the number from single bytes, so neither the host's byte order nor the pointer's
// alignment matters: bytes 10 27 00 00 (hex) give 10000. The casts come before the shifts because
// a top byte of 0x80 or more, shifted by 24 as a plain int, would run into the sign bit.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Lets a sender build a heartbeat's bytes once and send the same string each period.
std::string Framed(DavAde::NetMessage& msg) {
  std::string frame;
  msg.GetSendBuffer(true, frame);
  return frame;
}

}  // namespace

// Returns -1 when the limit cannot be read. The limit is read again after the attempt to raise it,
// so the result is the one in force even if the raise was refused.
long RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
    (void)getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

// A process that has gone, or a stat line that cannot be split, gives a sample with ok false.
ProcessSample SampleProcess(pid_t pid) {
  ProcessSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return s;
  // Fields after the command name, which is in parentheses and may hold blanks.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return s;
  // Skips the parenthesis and the blank after it, so f[0] is the state letter, field 3, and field
  // k is f[k - 3].
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // rest starts at field 3 (state); utime and stime are fields 14 and 15.
  if (f.size() < 13) return s;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Fields 14 and 15 are f[11] and f[12], in clock ticks: 250 and 50 ticks at 100 per second make
  // 3 seconds.
  s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  std::ifstream status(dir + "/status");
  while (std::getline(status, line)) {
    // atol skips the blanks after the key and stops at the unit, so the number needs no further
    // trimming.
    auto value = [&line](const char* key) { return std::atol(line.c_str() + std::strlen(key)); };
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = value("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = value("VmHWM:");
    if (line.rfind("Threads:", 0) == 0) s.threads = value("Threads:");
  }
  // Depends on stat alone: if status cannot be read, the memory and thread figures stay 0.
  s.ok = true;
  return s;
}


// Takes its own copy because the caller's order must survive: the join benchmark slices the same
// vector into first and last tenths afterwards. An empty vector gives 0.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 10 values, q = 0.5 gives rank 5, index 4, and q = 0.99 gives ceil(9.9) = 10, index 9. Rank
  // 0, from q = 0, is taken as the smallest value.
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// ---------------------------------------------------------------------------

bool BenchServer::Start(const std::string& dbName, unsigned workers, std::string* err) {
  // The fleet logs in from one address, faster than any one site would; the
  // per-address and total log-in check bounds would close most of it. The
  // log-in storm benchmark measures those bounds on their own.
  const std::string extra = "[Group]\nskip_standby = 1\n[Security]\nenable_argon2_passwords = 1\n[General]\n"
                            "login_checks_per_address = 0\nlogin_checks_total = 0\n"
                            "tls_handshakes_per_address = 0\ntls_handshakes_total = 0\n"
                            "message_worker_threads = " +
                            std::to_string(workers) + "\n";
  if (!server.Start(dbName, false, extra, err)) return false;
  const std::string pem = server.files.file("pub.pem");
  // Only the private key file is read here; the public half that clients log in with is derived
  // from it.
  if (voro_test::RunCommand("openssl pkey -in " + voro_test::ShellQuote(server.files.file("priv.key")) +
                            " -pubout -out " + voro_test::ShellQuote(pem))
          .exitCode != 0) {
    *err = "openssl could not write the public key";
    return false;
  }
  key = voro_standins::PublicKey::FromPemFile(pem, err);
  if (!key) return false;
  // Hashed once here and reused by AddAccounts for each row, so Start must succeed before accounts
  // are added.
  _hash = castellan_test::Argon2idHash(kPassword, 256, 1, 1);
  if (_hash.empty()) {
    *err = "argon2id_hash_encoded failed";
    return false;
  }
  return true;
}

// Numbers run from 1, as in Fleet::Create, so the same prefix and count name the same accounts:
// "cap" and 3 give cap1, cap2 and cap3.
bool BenchServer::AddAccounts(const std::string& prefix, int count, const std::string& type) {
  return Exec("INSERT INTO login (company, username, usertype, password) SELECT '" + std::string(kCompany) + "', '" +
              prefix + "' || n, '" + type + "', '" + _hash + "' FROM generate_series(1, " + std::to_string(count) +
              ") AS n;");
}

bool BenchServer::WaitSql(const std::string& sql, const std::string& want, int seconds) const {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (Sql(sql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look, so a change made during the final sleep still counts.
  return Sql(sql) == want;
}

int BenchServer::CountInOutput(const std::string& needle) const {
  return castellan_test::CountOf(server.process.Output(), needle);
}

// ---------------------------------------------------------------------------

LightRelay::~LightRelay() { Stop(); }

bool LightRelay::Start(const std::string& address, uint16_t port, const std::string& company, const std::string& name,
                       std::string* err) {
  // Handed over at log-in and kept, because Admit opens the clients' tickets with the same key.
  voro_standins::RandomDesKey(_desKey);
  if (!_link.Connect(address, port)) {
    *err = "relay: cannot connect";
    return false;
  }
  const auto out = voro_standins::LogIn(_link, *_key, {company, name, BenchServer::kPassword},
                                        DavAde::Function::lRELAY, _desKey, kLogInSeconds);
  if (!out.ok()) {
    *err = "relay log-in failed: " + (out.error.empty() ? "return code " + std::to_string(out.returnCode) : out.error);
    return false;
  }
  _id = out.id;
  // The benchmarks wait until 9750 shows up as this relay's tcpport in connrelays, so a change
  // here must be made there too.
  DavAde::RelayPortNetMessage ports(0, 9750, 9751, 0, 0);
  ports.ChangeSenderID(_id);
  if (!_link.Send(ports)) {
    *err = "relay: the port announcement could not be sent";
    return false;
  }
  // Started last: until here the log-in reads the link itself, and Run needs _id for its
  // heartbeat.
  _thread = std::thread([this] { Run(); });
  return true;
}

// Can be called before the destructor calls it again; the joinable test then skips the second
// join.
void LightRelay::Stop() {
  _bStop = true;
  _link.Shutdown();
  if (_thread.joinable()) _thread.join();
}

void LightRelay::Run() {
  // Counted without a lock by this thread alone, then copied to _counts at intervals, so that a
  // message costs no mutex. CountsByType can therefore lag by 200 ms or somewhat more.
  std::map<uint8_t, uint64_t> counts;
  auto lastBeat = Clock::now();
  auto lastPublish = Clock::now();
  const std::string beat = [this] {
    DavAde::HeartbeatNetMessage hb;
    hb.ChangeSenderID(_id);
    return Framed(hb);
  }();
  while (!_bStop && !_link.closed()) {
    const auto now = Clock::now();
    if (now - lastBeat >= kRelayHeartbeat) {
      (void)_link.SendFrame(beat);
      lastBeat = now;
    }
    if (now - lastPublish >= std::chrono::milliseconds(200)) {
      std::lock_guard<std::mutex> lock(_mutex);
      _counts = counts;
      lastPublish = now;
    }
    auto msg = _link.Read(100);
    if (!msg || msg->empty()) continue;
    // Taken before the message is decoded, so decoding does not add to the measured latency.
    const auto arrived = Clock::now();
    const uint8_t type = static_cast<uint8_t>((*msg)[0]);
    ++counts[type];
    ++_nReceived;
    // The destination id occupies bytes 5 to 8, hence at least 9 bytes.
    if (type == NetMessageType::lACC_RESP && _observer && msg->size() >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg->data());
      DavAde::AccessResponseNetMessage answer(msg->data(), static_cast<int>(msg->size()));
      // Runs on the reading thread with _mutex free; a slow observer delays the reading, and so
      // the arrival times, of the messages behind it.
      _observer(Le32(p + 5), answer.GetAccessCode(), answer.GetReturnCode().lValue, arrived);
    }
  }
  std::lock_guard<std::mutex> lock(_mutex);
  // Publishes what came in since the last interval, so the counts are complete once Stop has
  // joined the thread.
  _counts = counts;
}

std::map<uint8_t, uint64_t> LightRelay::CountsByType() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _counts;
}

// Castellan hears of the client only after the order and the ticket have both been checked; on any
// failure nothing is sent and *err says why.
bool LightRelay::Admit(uint32_t clientId, const voro_standins::LogInOutcome& logIn, std::string* err) {
  const voro_standins::Received* order = logIn.First(NetMessageType::lCONN_ORDER);
  if (order == nullptr) {
    *err = "no connect order";
    return false;
  }
  auto connect = order->As<DavAde::ConnectOrderNetMessage>();
  if (static_cast<uint32_t>(connect.GetToID()) != _id) {
    *err = "the connect order names another relay";
    return false;
  }
  unsigned char ticket[64];
  int len = 0;
  connect.GetTicket(ticket, len);
  // Sixteen bytes are two DES blocks. Only the first is decrypted, since the client id is in its
  // first four bytes.
  if (len != 16) {
    *err = "ticket of " + std::to_string(len) + " bytes";
    return false;
  }
  DES_cblock key;
  std::memcpy(key, _desKey, 8);
  DES_key_schedule schedule;
  // The unchecked call takes the key whatever its parity bits are.
  DES_set_key_unchecked(&key, &schedule);
  unsigned char plain[8];
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(ticket), reinterpret_cast<DES_cblock*>(plain), &schedule,
                  DES_DECRYPT);
  if (Le32(plain) != clientId) {
    *err = "the ticket names another client";
    return false;
  }
  DavAde::ConnectConfirmNetMessage confirm(static_cast<int>(clientId));
  confirm.ChangeSenderID(_id);
  if (!_link.Send(confirm)) {
    *err = "relay: the confirmation could not be sent";
    return false;
  }
  return true;
}

// Overwrites the sender id in the caller's message, then sends it on the relay's own link.
bool LightRelay::SendAs(uint32_t clientId, DavAde::NetMessage& msg) {
  msg.ChangeSenderID(clientId);
  return _link.Send(msg);
}

// ---------------------------------------------------------------------------

Fleet::~Fleet() { Stop(); }

// Appends, so captioners and monitors can share a fleet through two calls, each numbering from 1.
// Finish all calls before StartHeartbeats, because Beat fixes its member count when it starts.
void Fleet::Create(const std::string& company, const std::string& prefix, int count,
                   std::function<long(int)> functionOf) {
  _members.reserve(_members.size() + static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    // Held by pointer because a Member has atomics and cannot be moved when the vector grows.
    auto m = std::make_unique<Member>();
    m->account = {company, prefix + std::to_string(i), BenchServer::kPassword};
    m->function = functionOf(i);
    voro_standins::RandomDesKey(m->desKey);
    _members.push_back(std::move(m));
  }
}

void Fleet::StartHeartbeats() {
  if (!_beater.joinable()) _beater = std::thread([this] { Beat(); });
}

int Fleet::LogInAll(const std::string& address, uint16_t port, const voro_standins::PublicKey& key, int threads,
                    std::string* err) {
  std::atomic<size_t> next{0};
  std::atomic<int> done{0};
  std::mutex errMutex;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The shared counter hands each index to one thread, so a slow log-in holds up only its own
      // thread.
      for (size_t i = next++; i < _members.size(); i = next++) {
        Member& m = *_members[i];
        std::string why;
        if (!m.link.Connect(address, port)) {
          why = m.account.name + ": cannot connect";
        } else {
          m.logIn = voro_standins::LogIn(m.link, key, m.account, m.function, m.desKey, kLogInSeconds);
          if (!m.logIn.ok()) {
            why = m.account.name + " log-in failed: " +
                  (m.logIn.error.empty() ? "return code " + std::to_string(m.logIn.returnCode) : m.logIn.error);
          }
        }
        if (!why.empty()) {
          m.bFailed = true;
          std::lock_guard<std::mutex> lock(errMutex);
          // Keeps a reason only while *err is empty, so callers pass in an empty string.
          if (err && err->empty()) *err = why;
          continue;
        }
        DavAde::HeartbeatNetMessage hb;
        hb.ChangeSenderID(m.id());
        m.heartbeat = Framed(hb);
        // Set last: Beat uses the link and the heartbeat text as soon as it sees this flag.
        m.bReady = true;
        ++done;
      }
    });
  }
  for (auto& t : pool) t.join();
  return done;
}

void Fleet::Beat() {
  // Member i beats at offset i/n of the period, so the server sees a steady
  // stream rather than bursts.
  const auto start = Clock::now();
  const size_t n = _members.size();
  std::vector<Clock::time_point> due(n);
  for (size_t i = 0; i < n; ++i) due[i] = start + kClientHeartbeat * static_cast<long>(i) / static_cast<long>(n);
  while (!_bStop) {
    const auto now = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      Member& m = *_members[i];
      // A member not yet logged in keeps its old due time, so its first beat goes out on the first
      // pass after it becomes ready.
      if (due[i] > now || !m.bReady || m.bFailed) continue;
      if (m.link.SendFrame(m.heartbeat)) {
        ++_nBeats;
      } else {
        m.bFailed = true;
      }
      due[i] += kClientHeartbeat;
      // A member more than a period behind skips the missed beats: due at 0 s and first ready at
      // 10 s, it moves to 4 s, which is past, and so to 14 s.
      if (due[i] < now) due[i] = now + kClientHeartbeat;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The flag is not reset, so a stopped fleet does not beat again.
void Fleet::Stop() {
  _bStop = true;
  if (_beater.joinable()) _beater.join();
}

int Fleet::Failed() const {
  int n = 0;
  for (const auto& m : _members) n += m->bFailed ? 1 : 0;
  return n;
}

// Members that never logged in are left out; Failed counts those.
int Fleet::ClosedByServer(int threads) {
  std::atomic<size_t> next{0};
  std::atomic<int> closed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < _members.size(); i = next++) {
        Member& m = *_members[i];
        if (!m.bReady) continue;
        // Reads what is there; an ended stream marks the link closed.
        while (m.link.Read(1)) {
        }
        if (m.link.closed()) ++closed;
      }
    });
  }
  for (auto& t : pool) t.join();
  return closed;
}

}  // namespace castellan_bench

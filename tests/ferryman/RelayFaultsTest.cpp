// Faults the network survives, with the real servers and the library's role
// connections: the relay killed and restarted while a captioner captions,
// the master connection server killed with a standby running, PostgreSQL
// restarted under both servers, and many clients rejoining at once after a
// relay restart.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LibraryClients.h"
#include "PgCluster.h"

namespace ferryman_test {
namespace {

using VoroAPI::VoroConnection;

// Sends one caption; false when the library refused it for a relay link
// that is down.
bool SendCaption(LibraryClient<VoroAPI::VoroCaptionerConnection, CaptionerListener>& c, const std::string& text) {
  bool bSent = true;
  c.Call([&] {
    try {
      c.conn.SendCaptionCommands(text.data(), static_cast<int>(text.size()));
    } catch (const VoroAPI::VoroNoConnectionException&) {
      bSent = false;
    }
  });
  return bSent;
}

// Polls from the test's thread until the condition holds or the limit passed.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

template <class Client>
bool RelayUp(Client& c) {
  bool b = false;
  c.Call([&] { b = c.conn.GetRSState() == VoroConnection::vrs_ACTIVE; });
  return b;
}

class NetworkFaults : public LibraryRelayTest {
 protected:
  // enc1 on the relay; cap1 in NEWS holding caption control.
  void StartCaptioning() {
    enc = OpenEncoder("enc1");
    cap = OpenCaptioner("cap1");
    ASSERT_FALSE(HasFailure());
    Join(*cap, e2e_test::kCode);
    if (HasFatalFailure()) return;
    cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
    ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  }
  // Captioning again: in the code, holding caption control, both on the relay.
  bool CaptioningAgain() {
    bool b = false;
    cap->Call([&] { b = cap->conn.IsActiveCaptioner() && cap->conn.GetCurrentAccessCode() == e2e_test::kCode; });
    return b && RelayUp(*cap) && RelayUp(*enc);
  }
  // Sends the captions one after another, each once the one before arrived;
  // `sofar` is what the encoder has before them and grows with them.
  void CaptionAndSee(const std::vector<std::string>& captions, std::string& sofar) {
    for (const auto& c : captions) {
      ASSERT_TRUE(SendCaption(*cap, c)) << c;
      sofar += c;
      ASSERT_TRUE(enc->heard.WaitBytes(sofar.size())) << "encoder has " << enc->heard.Bytes();
      EXPECT_EQ(enc->heard.Bytes(), sofar);
    }
  }

  std::unique_ptr<Encoder> enc;
  std::unique_ptr<Captioner> cap;
};

TEST_F(NetworkFaults, RelayKilledWhileCaptioningClientsReturnAndCaptionsResume) {
  StartCaptioning();
  if (HasFatalFailure()) return;
  std::string seen;
  CaptionAndSee({"[A1]", "[A2]", "[A3]"}, seen);
  if (HasFatalFailure()) return;

  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  ASSERT_TRUE(cap->WaitUntil([&] { return cap->conn.GetRSState() != VoroConnection::vrs_ACTIVE; }));
  ASSERT_TRUE(enc->WaitUntil([&] { return enc->conn.GetRSState() != VoroConnection::vrs_ACTIVE; }));
  // A caption while the relay is gone goes back to the caller as an
  // exception: the library keeps nothing for later, since a caption sent
  // late is a wrong caption.
  EXPECT_FALSE(SendCaption(*cap, "[LOST]"));

  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
  ASSERT_TRUE(cap->heard.WaitEvent("reconnected", 60s)) << cap->heard.All();
  ASSERT_TRUE(Eventually([&] { return CaptioningAgain(); }, 60s)) << cap->heard.All();
  // The new relay was given every link's route, none twice.
  EXPECT_TRUE(RoutesFollowLinks(server.db, 20));
  CaptionAndSee({"[B1]", "[B2]", "[B3]"}, seen);
}

TEST_F(NetworkFaults, PostgresRestartedBothServersReconnectAndServeNewLogInsAndJoins) {
  StartCaptioning();
  if (HasFatalFailure()) return;
  std::string seen;
  CaptionAndSee({"[A1]"}, seen);
  if (HasFatalFailure()) return;

  voro_test::PgCluster* pg = voro_test::PgCluster::Shared();
  ASSERT_NE(pg, nullptr);
  std::string err;
  ASSERT_TRUE(pg->StopServer(&err)) << err;
  ASSERT_EQ(server.db.Scalar("SELECT 1"), "") << "the database is down";
  ASSERT_TRUE(pg->StartServer(&err)) << err;
  ASSERT_EQ(server.db.Scalar("SELECT 1"), "1");

  // Sessions that were up stay up and keep captioning.
  CaptionAndSee({"[B1]"}, seen);
  if (HasFatalFailure()) return;
  // A new log-in and a join: both servers' statements run again.
  auto cap2 = OpenCaptioner("cap2");
  ASSERT_FALSE(HasFailure()) << cap2->heard.All();
  EXPECT_EQ(cap2->heard.All().find("error:"), std::string::npos) << cap2->heard.All();
  Join(*cap2, e2e_test::kCode);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Sql("SELECT accesscode FROM connclients WHERE cid = " + std::to_string(cap2->id())), e2e_test::kCode);
  // The relay wrote the new links' routes to its table.
  EXPECT_TRUE(RoutesFollowLinks(server.db, 20));
  // Caption control changes hands through the database too.
  cap->Call([&] { (void)cap->conn.EndCaptionControl(); });
  ASSERT_TRUE(cap->WaitUntil([&] { return !cap->conn.IsActiveCaptioner(); })) << cap->heard.All();
  cap2->Call([&] { (void)cap2->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap2->heard.WaitEvent("control:ok")) << cap2->heard.All();
  ASSERT_TRUE(SendCaption(*cap2, "[C1]"));
  seen += "[C1]";
  ASSERT_TRUE(enc->heard.WaitBytes(seen.size())) << "encoder has " << enc->heard.Bytes();
  EXPECT_EQ(enc->heard.Bytes(), seen);
}

// The master and a standby on loopback addresses of their own, one port
// for both as the relay's and the clients' server lists expect. Their
// election clocks run four times as fast, so that its half-minute periods
// pass in seconds.
constexpr const char* kGroupClock = "clock_rate = 4\n";

class MasterAndStandby : public NetworkFaults {
 protected:
  std::string ExtraServerSections() const override {
    return std::string("[Group]\npriority = 200\nskip_standby = 1\n") + kGroupClock + "[Peers]\npeer0 = " +
           _standbyAddress + "\n";
  }
  std::string ExtraConfig() const override { return "[Servers]\nbackup1 = " + _standbyAddress + "\n"; }
  template <class Client>
  void AddStandby(Client& c) {
    c.Call([&] {
      VoroAPI::VoroConnectionInfo alt(_standbyAddress, server.ep.plainPort);
      alt.SetSSLMode(0);
      alt.SetRemotePort(server.ep.plainPort);
      c.conn.AddAlternateServer(alt);
    });
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string out = standby.process.Output();
      std::printf("---- standby castellan output (last 6000 bytes) ----\n%s\n",
                  out.size() > 6000 ? out.substr(out.size() - 6000).c_str() : out.c_str());
    }
    if (standby.process.Running()) (void)standby.Stop();
    NetworkFaults::TearDown();
  }

  const std::string _standbyAddress = castellan_test::UniqueLoopbackAddress();
  castellan_test::RunningServer standby;
};

TEST_F(MasterAndStandby, MasterKilledClientsReturnThroughTheStandby) {
  standby.db = server.db;
  standby.ep.address = _standbyAddress;
  standby.ep.plainPort = server.ep.plainPort;
  std::string err;
  ASSERT_TRUE(standby.Start("", false,
                            std::string("[Group]\npriority = 100\n") + kGroupClock + "[Peers]\npeer0 = " +
                                server.ep.address +
                                "\n[Security]\nenable_argon2_passwords = 1\n[General]\nmessage_worker_threads = 3\n",
                            &err))
      << err;
  ASSERT_TRUE(standby.process.WaitForOutput("Spread state transitioned to backup\n", 30)) << standby.process.Output();

  StartCaptioning();
  if (HasFatalFailure()) return;
  AddStandby(*enc);
  AddStandby(*cap);
  std::string seen;
  CaptionAndSee({"[A1]"}, seen);
  if (HasFatalFailure()) return;

  server.process.Signal(SIGKILL);
  ASSERT_EQ(server.process.WaitExit(10), -1);
  // The master's silence runs its score down, then the standby announces
  // its takeover for half a minute before it serves.
  ASSERT_TRUE(standby.process.WaitForOutput("Promoted to Master/Active state\n", 120)) << standby.process.Output();
  // The relay continues its session there and names its clients, whose
  // relay links never broke: they come back through it.
  ASSERT_TRUE(WaitRelayOutput("Server response: OK.", 60, 2));
  ASSERT_TRUE(WaitRelayOutput("identifying all 2 currently connected clients to castellan", 10));
  // The standby serves them: caption control is given up and taken again.
  cap->Call([&] { (void)cap->conn.EndCaptionControl(); });
  ASSERT_TRUE(cap->WaitUntil([&] { return !cap->conn.IsActiveCaptioner(); }, 30s)) << cap->heard.All();
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(Eventually([&] { return CaptioningAgain(); }, 30s)) << cap->heard.All();
  // A new log-in whose server list starts with the dead master ends up there too.
  Captioner cap2(_dataDir);
  Configure(cap2.conn, "cap2");
  cap2.conn.SetVoroCaptionerEventListener(&cap2.listener);
  VoroAPI::VoroConnectionInfo alt(_standbyAddress, server.ep.plainPort);
  alt.SetSSLMode(0);
  alt.SetRemotePort(server.ep.plainPort);
  cap2.conn.AddAlternateServer(alt);
  // The first try meets the dead master; the library moves on to the next
  // server, which the application's next open reaches.
  if (!cap2.Open(10s)) {
    ASSERT_NE(cap2.heard.WaitPrefix("error:", 1s), "") << cap2.heard.All();
    cap2.Call([&] { cap2.conn.Open(false); });
    ASSERT_TRUE(cap2.heard.WaitEvent("connected:ok", 30s)) << cap2.heard.All();
  }
  std::string via;
  cap2.Call([&] { via = cap2.conn.getCurrentAuthServerAddr(); });
  EXPECT_EQ(via, _standbyAddress);
  Join(cap2, e2e_test::kCode);
  if (HasFatalFailure()) return;
  CaptionAndSee({"[B1]", "[B2]"}, seen);
  EXPECT_TRUE(RoutesFollowLinks(server.db, 20));
}

// How many clients the mass rejoin uses: VORO_FAULT_CLIENTS when set (the
// sanitizer build runs fewer), else 200; four to an access code.
int MassClients() {
  int n = 200;
  if (const char* env = std::getenv("VORO_FAULT_CLIENTS")) n = std::atoi(env);
  return std::max(4, n - n % 4);
}

// The library's lines kept per thread, so one connection's story can be read.
class ThreadLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& s) override {
    std::lock_guard<std::mutex> lock(_mutex);
    auto& lines = _lines[std::this_thread::get_id()];
    lines.push_back(s);
    if (lines.size() > 400) lines.erase(lines.begin(), lines.begin() + 100);
  }
  std::string Of(std::thread::id id) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string out;
    for (const auto& l : _lines[id]) out += l;
    return out;
  }

 private:
  std::mutex _mutex;
  std::map<std::thread::id, std::vector<std::string>> _lines;
};

// Many clients, each with its descriptors (two links, audio sockets): the
// limit is raised before the servers start, so they inherit it too.
class ManyClients : public NetworkFaults {
 protected:
  bool WaitSqlRows(const std::string& sql, const std::string& want) { return WaitSql(sql, want, 30); }
  void SetUp() override {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192) {
      rl.rlim_cur = std::min<rlim_t>(8192, rl.rlim_max);
      (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
    NetworkFaults::SetUp();
  }
};

TEST_F(ManyClients, ClientsOnManyCodesAllRejoinAfterARelayRestart) {
  const int nCodes = MassClients() / 4;
  // Per code: an encoder and three captioners; the first captioner captions.
  std::string sql;
  auto account = [&](const std::string& name, const char* type) {
    sql += "INSERT INTO login (company, username, usertype, password) VALUES ('" + std::string(e2e_test::kCompany) +
           "', '" + name + "', '" + type + "', '" + castellan_test::Argon2idHash(name + "-pw", 256, 1, 1) + "');\n";
  };
  std::vector<std::string> codes;
  for (int i = 0; i < nCodes; ++i) {
    const std::string code = (i < 10 ? "F0" : "F") + std::to_string(i);
    codes.push_back(code);
    const std::string stem = "f" + code.substr(1);
    account(stem + "e", "encoder");
    for (const char* c : {"a", "b", "c"}) account(stem + c, "captioner");
    sql += "INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) VALUES ('" +
           std::string(e2e_test::kCompany) + "', '" + code + "', 1, '" + e2e_test::kCompany + "', '" + stem + "e');\n";
  }
  ASSERT_TRUE(Exec(sql));
  ThreadLog threadLog;
  VoroAPI::SetVoroAPILogPrinter(&threadLog);
  const Closer quietAgain{[&] { VoroAPI::SetVoroAPILogPrinter(&_log); }};

  // Each client from an address of its own, as from hosts of their own: the
  // relay limits how fast one address may connect.
  std::vector<std::unique_ptr<Encoder>> encs;
  std::vector<std::unique_ptr<Captioner>> caps;  // three per code, in code order
  for (int i = 0; i < nCodes; ++i) {
    const std::string stem = "f" + codes[static_cast<size_t>(i)].substr(1);
    encs.push_back(std::make_unique<Encoder>(_dataDir));
    Configure(encs.back()->conn, stem + "e", castellan_test::UniqueLoopbackAddress());
    encs.back()->conn.SetVoroEncoderEventListener(&encs.back()->listener);
    for (const char* c : {"a", "b", "c"}) {
      caps.push_back(std::make_unique<Captioner>(_dataDir));
      auto& cap = *caps.back();
      Configure(cap.conn, stem + c, castellan_test::UniqueLoopbackAddress());
      cap.conn.SetVoroCaptionerEventListener(&cap.listener);
      for (unsigned p = 0; p < VoroAPI::VoroConnection::kNumAudioPrograms; ++p) {
        cap.conn.SetAudioPlayer(p, cap.players[p].get(), nullptr);
      }
    }
  }
  auto codeOf = [&](size_t capIndex) { return codes[capIndex / 3]; };
  // All open at once, each on its own thread.
  auto openAll = [](auto& clients) {
    for (auto& c : clients) {
      c->io = std::make_unique<IoThread>(c->conn.GetBoostIOService());
      c->Call([&] { c->conn.Open(false); });
    }
  };
  openAll(encs);
  for (auto& e : encs) ASSERT_TRUE(e->heard.WaitEvent("connected:ok", 60s)) << e->heard.All();
  openAll(caps);
  for (auto& c : caps) ASSERT_TRUE(c->heard.WaitEvent("connected:ok", 60s)) << c->conn.GetCurrentID();
  for (size_t i = 0; i < caps.size(); ++i) caps[i]->Call([&] { caps[i]->conn.ChangeAccessCode(codeOf(i)); });
  for (size_t i = 0; i < caps.size(); ++i) {
    ASSERT_TRUE(caps[i]->WaitUntil([&] { return caps[i]->conn.GetCurrentAccessCode() == codeOf(i); }, 60s))
        << "captioner " << caps[i]->id() << " heard "
        << caps[i]->heard.All() << "\n"
        << threadLog.Of(caps[i]->io->id());
  }
  for (size_t i = 0; i < caps.size(); i += 3) caps[i]->Call([&] { (void)caps[i]->conn.StartCaptionControl(); });
  for (size_t i = 0; i < caps.size(); i += 3) {
    ASSERT_TRUE(caps[i]->heard.WaitEvent("control:ok", 60s)) << caps[i]->heard.All();
  }

  const auto killed = std::chrono::steady_clock::now();
  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  for (auto& e : encs) ASSERT_TRUE(e->WaitUntil([&] { return e->conn.GetRSState() != VoroConnection::vrs_ACTIVE; }));
  for (auto& c : caps) ASSERT_TRUE(c->WaitUntil([&] { return c->conn.GetRSState() != VoroConnection::vrs_ACTIVE; }));
  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
  const auto back = std::chrono::steady_clock::now();

  // Every client on the relay again; every captioner in its code, the first
  // of each code holding caption control with its encoder back: until the
  // server has the encoder again a caption has nowhere to go.
  auto rejoined = [&](size_t i) {
    if (i < encs.size()) {
      bool b = false;
      encs[i]->Call([&] { b = encs[i]->conn.GetRSState() == VoroConnection::vrs_ACTIVE; });
      return b;
    }
    const size_t k = i - encs.size();
    auto& c = *caps[k];
    bool b = false;
    c.Call([&] {
      b = c.conn.GetRSState() == VoroConnection::vrs_ACTIVE && c.conn.GetCurrentAccessCode() == codeOf(k) &&
          (k % 3 != 0 || (c.conn.IsActiveCaptioner() && c.conn.IsConnectedToEnc()));
    });
    return b;
  };
  std::vector<bool> done(encs.size() + caps.size(), false);
  size_t nDone = 0;
  double slowest = 0;
  std::thread::id slowestThread;
  const auto deadline = back + 120s;
  while (nDone < done.size() && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < done.size(); ++i) {
      if (!done[i] && rejoined(i)) {
        done[i] = true;
        ++nDone;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
        if (took > slowest) {
          slowest = took;
          slowestThread = i < encs.size() ? encs[i]->io->id() : caps[i - encs.size()]->io->id();
        }
      }
    }
    if (nDone < done.size()) std::this_thread::sleep_for(50ms);
  }
  const auto all = std::chrono::steady_clock::now();
  std::string away;
  for (size_t i = 0; i < done.size(); ++i) {
    if (done[i]) continue;
    if (i < encs.size()) {
      encs[i]->Call([&] {
        away += "enc " + codes[i] + " rs=" + std::to_string(encs[i]->conn.GetRSState()) + "; ";
      });
    } else {
      auto& c = *caps[i - encs.size()];
      c.Call([&] {
        away += "cap " + std::to_string(c.conn.GetCurrentID()) + " of " + codeOf(i - encs.size()) +
                " rs=" + std::to_string(c.conn.GetRSState()) + " cs=" + std::to_string(c.conn.GetCSState()) +
                " ac=" + c.conn.GetCurrentAccessCode() + " active=" + std::to_string(c.conn.IsActiveCaptioner()) +
                " heard=" + c.heard.All() + "; ";
      });
    }
  }
  for (size_t i = 0; i < done.size() && nDone < done.size(); ++i) {
    if (done[i]) continue;
    const auto id = i < encs.size() ? encs[i]->io->id() : caps[i - encs.size()]->io->id();
    std::printf("---- library log of a client still away ----\n%s\n", threadLog.Of(id).c_str());
    break;
  }
  ASSERT_EQ(nDone, done.size()) << "clients still away after 120 s: " << away;
  const double fromBack = std::chrono::duration<double>(all - back).count();
  const double fromKill = std::chrono::duration<double>(all - killed).count();
  // The cores this process may use (taskset narrows them), not the machine's.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int nCores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                     : static_cast<int>(std::thread::hardware_concurrency());
  std::printf("%zu clients on %d access codes rejoined %.1f s after the relay was back (%.1f s after it was killed), "
              "%d cores\n",
              done.size(), nCodes, fromBack, fromKill, nCores);
  RecordProperty("rejoin_seconds", std::to_string(fromBack));
  if (slowest > 20) std::printf("---- the slowest client's library log ----\n%s\n", threadLog.Of(slowestThread).c_str());

  // Each code's captions reach its encoder again, once the relay has the
  // caption routes: the captioner hears its encoder is back a moment before
  // the server makes the caption link (see the report).
  EXPECT_TRUE(WaitSqlRows("SELECT count(*) FROM iopatch WHERE msgclass = 160", std::to_string(nCodes)));
  EXPECT_TRUE(RoutesFollowLinks(server.db, 30));
  for (size_t i = 0; i < caps.size(); i += 3) ASSERT_TRUE(SendCaption(*caps[i], "[" + codeOf(i) + "]"));
  for (size_t e = 0; e < encs.size(); ++e) {
    const std::string want = "[" + codes[e] + "]";
    EXPECT_TRUE(encs[e]->heard.WaitBytes(want.size(), 30s)) << codes[e];
    EXPECT_EQ(encs[e]->heard.Bytes(), want);
  }
}

}  // namespace
}  // namespace ferryman_test

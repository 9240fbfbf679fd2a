// Hostile input against the real binary: broken frames, a flood of random
// bytes before log-in, thousands of idle connections and a member that stops
// reading while captions pour in for it. After each the relay still admits a
// fresh client, and its resident memory comes back. Floods of 100,000 units
// of input that each drew a log line (short frames, forged registrations,
// foreign sender ids, server answers from a client, connections beyond the
// descriptor limit) leave the log nearly as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "CaptionNetMessage.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "RelayFixture.h"
#include "RelayMember.h"
#include "ResponseNetMessage.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using Clock = std::chrono::steady_clock;
using e2e_test::Role;

class RelayHostile : public RelayTest {
 protected:
  // A fresh client is admitted at once.
  void ExpectServing(const std::string& name) {
    Ticket t;
    LoggedIn(name, Role::kEncoder, &t);
    std::optional<voro_standins::Received> answer;
    auto peer = Present(t.clientId, t.bytes, &answer);
    EXPECT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK) << name;
    clients.pop_back();
  }
  bool WaitMemoryBack(long before, int seconds, long* after) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    *after = ResidentKiB(run.process().pid());
    while (*after > before + 4096 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      *after = ResidentKiB(run.process().pid());
    }
    return *after <= before + 4096;
  }
};

int ConnectFrom(const std::string& source, const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// How many of the sockets the relay has closed: their read sees the end.
size_t ClosedByRelay(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
  if (poll(polled.data(), polled.size(), 0) < 0) return 0;
  size_t n = 0;
  for (const pollfd& p : polled) n += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  return n;
}

// Waits until the relay has closed at least `atLeast` of the sockets;
// `meanwhile` runs between looks.
bool WaitClosedByRelay(const std::vector<int>& fds, size_t atLeast, int seconds,
                       const std::function<void()>& meanwhile = {}) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (meanwhile) meanwhile();
    if (ClosedByRelay(fds) >= atLeast) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(RelayHostile, BrokenFramesAndFloodsLeaveOthersServed) {
  std::mt19937 rng(42);
  std::string random(10 * 1024 * 1024, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string bytes;
    bool closedSoon;  // the relay ends the connection within seconds
  } const kCases[] = {
      {"a frame that promises 509 bytes and brings 20", std::string("\xff") + std::string(20, 'x'), false},
      {"length byte 0", std::string("\x00\x13\x01\x02", 4), true},
      {"frames too short for a header", std::string("\x01x\x02xyz\x04xxxxxxx"), false},
      {"10 MB of random bytes before log-in", random, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RelayPeer hostile;
    ASSERT_TRUE(hostile.Connect(run.address(), run.tcpPort()));
    // A writer of its own: the relay may stop reading long before 10 MB.
    std::thread writer([&] { (void)hostile.Send(c.bytes); });
    if (c.closedSoon) {
      EXPECT_TRUE(hostile.WaitClosed(15));
    }
    ExpectServing(++n % 2 ? "enc1" : "enc2");
    hostile.link().Shutdown();
    writer.join();
  }
}

constexpr int kFloodUnits = 100000;
constexpr size_t kLogGrowthBound = 100 * 1024;

std::string Repeated(const std::string& unit, int n) {
  std::string all;
  all.reserve(unit.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) all += unit;
  return all;
}

std::string FrameOf(DavAde::NetMessage& msg, uint32_t sender) {
  msg.ChangeSenderID(sender);
  std::string frame;
  msg.GetSendBuffer(true, frame);
  return frame;
}

// The local address of a connected socket, as dotted text.
std::string LocalAddressOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

sockaddr_in RelayUdp(const RelayRun& run, int program) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(run.rtpBase() + 2 * program));
  inet_pton(AF_INET, run.address().c_str(), &to.sin_addr);
  return to;
}

// Forged UDP registrations in the name of `victim`, with a ticket no relay
// key opens, from a socket on `source`.
void ForgeRegistrations(const RelayRun& run, const std::string& source, uint32_t victim, int n) {
  const int sock = UdpSocketOn(source);
  ASSERT_GE(sock, 0);
  const std::string junk(16, 'j');
  DavAde::RelayConnectNetMessage reg(victim, reinterpret_cast<const unsigned char*>(junk.data()),
                                     static_cast<int>(junk.size()));
  reg.ChangeSenderID(victim);
  reg.SetDestID(1);
  const sockaddr_in to = RelayUdp(run, 0);
  for (int i = 0; i < n; ++i) (void)reg.SendTo(sock, to);
  close(sock);
}

// Each row: one kind of hostile input, 100,000 units of it. The relay's log
// grows by less than 100 KB, and a fresh client is admitted after.
TEST_F(RelayHostile, FloodsOfLoggedInputLeaveTheLogSmallAndOthersServed) {
  struct Row {
    const char* name;
    bool bAdmitted;  // sent on an admitted connection, else before log-in
    std::function<std::string(uint32_t id)> bytes;  // the flood, given the sender's id
  };
  const Row kRows[] = {
      {"1-byte frames before log-in", false, [](uint32_t) { return Repeated(std::string("\x01x", 2), kFloodUnits); }},
      {"1-byte frames after admission", true, [](uint32_t) { return Repeated(std::string("\x01x", 2), kFloodUnits); }},
      {"captions with a foreign sender id", true,
       [](uint32_t id) {
         DavAde::CaptionNetMessage caption(true, "cc", 2);
         return Repeated(FrameOf(caption, id + 1), kFloodUnits);
       }},
      {"server answers from a client", true,
       [](uint32_t id) {
         DavAde::AccessResponseNetMessage answer;
         answer.SetReturnCode(DavAde::ReturnCode::lOK);
         answer.SetAccessCode("x");
         return Repeated(FrameOf(answer, id), kFloodUnits);
       }},
  };
  int n = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const size_t before = run.Output().size();
    std::unique_ptr<RelayPeer> hostile;
    uint32_t id = 0;
    if (row.bAdmitted) {
      Ticket t;
      LoggedIn(++n % 2 ? "cap1" : "cap2", Role::kCaptioner, &t);
      std::optional<voro_standins::Received> answer;
      hostile = Present(t.clientId, t.bytes, &answer);
      ASSERT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK);
      id = t.clientId;
    } else {
      hostile = std::make_unique<RelayPeer>();
      ASSERT_TRUE(hostile->Connect(run.address(), run.tcpPort()));
    }
    const std::string flood = row.bytes(id);
    std::thread writer([&] { (void)hostile->Send(flood); });
    EXPECT_TRUE(hostile->WaitClosed(15)) << "the relay ends such a connection";
    ExpectServing("enc1");
    hostile->link().Shutdown();
    writer.join();
    const size_t growth = run.Output().size() - before;
    EXPECT_LT(growth, kLogGrowthBound);
  }
}

// Forged registrations name an admitted client. From another address none
// of them draws a refusal to it, whose own ticket still registers; from its
// own address at most one refusal comes through in the period.
TEST_F(RelayHostile, ForgedRegistrationsInAnothersNameReachItNotAndKeepTheLogSmall) {
  Ticket victimTicket;
  LoggedIn("cap1", Role::kCaptioner, &victimTicket);
  std::optional<voro_standins::Received> answer;
  auto victim = Present(victimTicket.clientId, victimTicket.bytes, &answer);
  ASSERT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK);
  const std::string victimAddress = LocalAddressOf(victim->link().fd());
  auto refusals = [&] {
    int count = 0;
    while (auto m = victim->Next(1)) {
      if (m->type == DavAde::NetMessageType::lRESPONSE &&
          m->As<DavAde::ResponseNetMessage>().GetReturnCode().lValue == DavAde::ReturnCode::lUNAUTH_UDP) {
        ++count;
      }
    }
    return count;
  };
  struct Row {
    const char* name;
    std::string source;
    int maxRefusals;
  } const kRows[] = {
      {"from another address", "127.0.200.1", 0},
      {"from the client's own address", victimAddress, 1},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const size_t before = run.Output().size();
    ForgeRegistrations(run, row.source, victimTicket.clientId, kFloodUnits);
    ExpectServing("enc1");
    EXPECT_LE(refusals(), row.maxRefusals);
    EXPECT_LT(run.Output().size() - before, kLogGrowthBound);
  }
  // Its own ticket still registers its audio.
  const int own = UdpSocketOn(victimAddress);
  ASSERT_GE(own, 0);
  DavAde::RelayConnectNetMessage reg(victimTicket.clientId,
                                     reinterpret_cast<const unsigned char*>(victimTicket.bytes.data()),
                                     static_cast<int>(victimTicket.bytes.size()));
  reg.ChangeSenderID(victimTicket.clientId);
  reg.SetDestID(1);
  ASSERT_GT(reg.SendTo(own, RelayUdp(run, 0)), 0);
  EXPECT_TRUE(WaitRelayOutput("Client " + std::to_string(victimTicket.clientId) + " registered to rx audio program 0", 10));
  EXPECT_FALSE(victim->closed());
  close(own);
}

// The relay's log grown since `before`, once what was logged for the
// fresh client admitted after the flood is there (the log is written
// behind the answers).
std::string GrownSince(RelayRun& run, size_t before) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (run.Output().find("authenticated ticket for client", before) == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string out = run.Output();
  return out.size() > before ? out.substr(before) : std::string();
}

// The full lines of one kind a window lets through.
constexpr int kFullLinesPerWindow = 20;

// Sends `units` at `perSecond` (0: as fast as it can), each by `one(i)`.
void Paced(int units, int perSecond, const std::function<void(int)>& one) {
  const auto start = Clock::now();
  for (int i = 0; i < units; ++i) {
    if (perSecond > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(1000LL * i / perSecond));
    one(i);
  }
}

// Hostile input whose every unit drew a line, slowly (eight a second, under
// what a per-second bound lets through) and fast: each kind writes at most
// the bound's full lines in a window, then counts, so the log stays under
// a byte a unit (100 KB per 100,000) at any rate.
TEST_F(RelayHostile, SlowAndFastFloodsOfShortFramesBeforeLogInAndForgedRegistrationsKeepTheLogBounded) {
  struct Row {
    const char* name;
    bool bRegistrations;  // forged UDP registrations, else connections sending one short frame
    int units;
    int perSecond;
  } const kRows[] = {
      {"short frames before log-in, slowly", false, 40, 8},
      {"forged registrations, slowly", true, 40, 8},
      {"short frames before log-in, fast", false, 10000, 0},
      {"forged registrations, fast", true, 10000, 0},
  };
  const int forger = UdpSocketOn("127.0.200.2");
  ASSERT_GE(forger, 0);
  const std::string junk(16, 'j');
  DavAde::RelayConnectNetMessage reg(4242, reinterpret_cast<const unsigned char*>(junk.data()),
                                     static_cast<int>(junk.size()));
  reg.ChangeSenderID(4242);
  reg.SetDestID(1);
  const sockaddr_in to = RelayUdp(run, 0);
  int connections = 0;
  int n = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const size_t before = run.Output().size();
    Paced(row.units, row.perSecond, [&](int) {
      if (row.bRegistrations) {
        (void)reg.SendTo(forger, to);
        return;
      }
      // 90 from each address fit the per-address limit.
      const std::string source = "127.0.104." + std::to_string(connections++ / 90 + 1);
      const int fd = ConnectFrom(source, run.address(), run.tcpPort());
      ASSERT_GE(fd, 0);
      (void)send(fd, "\x01x", 2, MSG_NOSIGNAL);
      close(fd);
    });
    ExpectServing(++n % 2 ? "enc1" : "enc2");
    const std::string grown = GrownSince(run, before);
    const auto lines = std::count(grown.begin(), grown.end(), '\n');
    std::printf("%s: %ld lines, %zu bytes for %d units\n", row.name, static_cast<long>(lines), grown.size(), row.units);
    const int fullLines = row.bRegistrations
                              ? castellan_test::CountOf(grown, "udp registration ticket not accepted") +
                                    castellan_test::CountOf(grown, "UDP registration messages from source")
                              : castellan_test::CountOf(grown, "shorter than a message header");
    EXPECT_LE(fullLines, kFullLinesPerWindow);
    if (row.perSecond == 0) {
      EXPECT_LT(grown.size(), static_cast<size_t>(row.units)) << grown;
    }
  }
  close(forger);
}

// Audio in an encoder's name from its address but another port reaches no
// listener; the encoder's own packets before and after do.
TEST_F(RelayHostile, AudioFromTheSourcesAddressButAnotherPortIsNotRelayed) {
  auto attach = [&](const std::string& name, Role role) {
    Ticket t;
    LoggedIn(name, role, &t);
    auto m = std::make_unique<Member>(t.clientId, t);
    EXPECT_TRUE(m->Attach(run.address(), run.tcpPort()));
    EXPECT_TRUE(m->inbox().TakeType(DavAde::NetMessageType::lRESPONSE, 10)) << name << " not admitted";
    return m;
  };
  auto enc = attach("enc1", Role::kEncoder);
  auto cap = attach("cap1", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  DavAde::AccessControlNetMessage join("cap1", "", e2e_test::kCompany, e2e_test::kCode);
  ASSERT_TRUE(cap->Send(join));
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30));
  ASSERT_TRUE(WaitSql("SELECT count(*) > 0 FROM iopatch WHERE clientfrom = " + std::to_string(enc->id()) +
                          " AND clientto = " + std::to_string(cap->id()) + " AND msgclass = 64",
                      "t", 10));

  const std::string local = "127.0.0.1";
  const int encSock = UdpSocketOn(local);
  const int forger = UdpSocketOn(local);
  const int listen = UdpSocketOn(local);
  ASSERT_GE(encSock, 0);
  ASSERT_GE(forger, 0);
  ASSERT_GE(listen, 0);
  struct Reg {
    Member* m;
    int sock;
    uint32_t flags;
    const char* line;
  } const kRegs[] = {{enc.get(), encSock, 4, "registered to send audio program 0"},
                     {cap.get(), listen, 1, "registered to rx audio program 0"}};
  for (const auto& r : kRegs) {
    DavAde::RelayConnectNetMessage reg(r.m->id(), reinterpret_cast<const unsigned char*>(r.m->ticket().bytes.data()),
                                       static_cast<int>(r.m->ticket().bytes.size()));
    reg.ChangeSenderID(r.m->id());
    reg.SetDestID(r.flags);
    ASSERT_GT(reg.SendTo(r.sock, RelayUdp(run, 0)), 0);
    ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(r.m->id()) + " " + r.line, 10));
  }
  auto packet = [&](char fill) {
    std::string pkt(40, fill);
    pkt[0] = static_cast<char>(0x80);
    const uint32_t id = enc->id();
    std::memcpy(&pkt[12], &id, 4);
    return pkt;
  };
  const sockaddr_in to = RelayUdp(run, 0);
  auto sendFrom = [&](int sock, const std::string& pkt) {
    return sendto(sock, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(pkt.size());
  };
  auto next = [&] {
    char buf[2048];
    const ssize_t n = recv(listen, buf, sizeof buf, 0);
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
  };
  ASSERT_TRUE(sendFrom(encSock, packet('g')));
  ASSERT_EQ(next(), packet('g')) << "the encoder's own packets are relayed";
  const size_t before = run.Output().size();
  const std::string forged = packet('f');
  for (int i = 0; i < kFloodUnits; ++i) (void)sendFrom(forger, forged);
  // The relay handles one socket's datagrams in order: once the marker
  // comes, every forged packet before it has been judged. A slow relay may
  // still be judging the flood when a read gives up, or its full receive
  // buffer may have dropped the marker: it goes again until one comes.
  std::string got;
  int forgedRelayed = 0;
  for (int tries = 0; tries < 20 && got != packet('m'); ++tries) {
    ASSERT_TRUE(sendFrom(encSock, packet('m')));
    while ((got = next()) == forged) ++forgedRelayed;
  }
  EXPECT_EQ(got, packet('m'));
  EXPECT_EQ(forgedRelayed, 0);
  EXPECT_LT(run.Output().size() - before, kLogGrowthBound);
  close(encSock);
  close(forger);
  close(listen);
}

// A relay whose descriptors run out: hundreds of idle connections beyond
// its limit make it close the oldest of them rather than spin on accept,
// and an honest client is still admitted.
class RelayAtItsDescriptorLimit : public RelayHostile {
 protected:
  int OpenFileLimit() const override { return 96; }
};

TEST_F(RelayAtItsDescriptorLimit, IdleConnectionsBeyondTheLimitCloseTheOldestAndOthersAreServed) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1024) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1024);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 600u) << "the test needs 600 descriptors";
  const size_t before = run.Output().size();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    const std::string source = "127.0.101." + std::to_string(i / 90 + 1);
    const int fd = ConnectFrom(source, run.address(), run.tcpPort());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Each connection it keeps holds one of its 96 descriptors: it went
  // through the 300 by closing the oldest.
  ASSERT_TRUE(WaitClosedByRelay(fds, fds.size() - 96, 20)) << ClosedByRelay(fds) << " closed";
  ExpectServing("enc1");
  EXPECT_LT(run.Output().size() - before, kLogGrowthBound);
  for (int fd : fds) close(fd);
  ExpectServing("enc2");
}

TEST_F(RelayHostile, TwoThousandIdleConnectionsComeAndGo) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 2100u) << "the test needs 2,100 descriptors";
  const long before = ResidentKiB(run.process().pid());
  std::vector<int> fds;
  // 99 connections per source address fit the per-address limit.
  for (int i = 0; i < 2000; ++i) {
    const std::string source = "127.0.100." + std::to_string(i / 90 + 1);
    const int fd = ConnectFrom(source, run.address(), run.tcpPort());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  ExpectServing("enc1");
  long peak = ResidentKiB(run.process().pid());
  // All are dropped by the 15-second limit.
  ASSERT_TRUE(WaitClosedByRelay(fds, fds.size(), 40, [&] { peak = std::max(peak, ResidentKiB(run.process().pid())); }))
      << ClosedByRelay(fds) << " closed";
  long after = 0;
  (void)WaitMemoryBack(before, 10, &after);
  for (int fd : fds) close(fd);
  ExpectServing("enc2");
  std::printf("resident memory: %ld KiB before, %ld KiB with 2000 connections, %ld KiB after\n", before, peak, after);
#if defined(VORO_TEST_ASAN)
  // AddressSanitizer keeps freed memory in quarantine: only the normal
  // build can show the memory coming back.
  (void)after;
#else
  EXPECT_LE(after, before + 4096);
#endif
}

// Thousands of connections that never show a ticket come and go: closed at
// once, reset, or left idle until the relay drops them. The log holds a few
// of them in full and a count of the rest, however many come; a client that
// shows its ticket meanwhile is logged from its accept on.
TEST_F(RelayHostile, ConnectionChurnWithoutTicketsLeavesTheLogBounded) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 1100u) << "the test needs 1,100 descriptors";
  const pid_t pid = run.process().pid();
  const size_t descriptorsBefore = OpenDescriptors(pid);
  const std::string before = run.Output();
  struct Row {
    const char* name;
    int count;
    bool bReset;  // closed with a reset, else with an orderly end
    bool bIdle;   // left open for the relay to drop
  } const kRows[] = {
      {"closed at once", 2000, false, false},
      {"reset at once", 2000, true, false},
      {"left idle", 1000, false, true},
  };
  int nConnections = 0;
  int address = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<int> fds;
    for (int i = 0; i < row.count; ++i) {
      // 90 from each address fit the per-address limit.
      if (nConnections++ % 90 == 0) ++address;
      const std::string source = "127.0.102." + std::to_string(address);
      const int fd = ConnectFrom(source, run.address(), run.tcpPort());
      ASSERT_GE(fd, 0) << i;
      if (row.bIdle) {
        fds.push_back(fd);
        continue;
      }
      if (row.bReset) {
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      close(fd);
    }
    if (row.bIdle) {
      EXPECT_TRUE(WaitClosedByRelay(fds, fds.size(), 40)) << ClosedByRelay(fds) << " closed";
      for (const int fd : fds) close(fd);
    }
  }
  // The relay has let go of every one of them.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (OpenDescriptors(pid) > descriptorsBefore && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_LE(OpenDescriptors(pid), descriptorsBefore);
  ExpectServing("enc1");
  // The log is written behind the answers.
  const auto logged = Clock::now() + std::chrono::seconds(10);
  while (run.Output().find("authenticated ticket for client", before.size()) == std::string::npos &&
         Clock::now() < logged) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string out = run.Output();
  ASSERT_GE(out.size(), before.size());
  const std::string grown = out.substr(before.size());
  const auto lines = std::count(grown.begin(), grown.end(), '\n');
  std::printf("log: %ld lines, %zu bytes for %d connections without a ticket\n", static_cast<long>(lines), grown.size(),
              nConnections);
  // Three lines or more each without the bound: 15,000 lines and 1.2 MB.
  EXPECT_LT(lines, 200) << nConnections << " connections";
  EXPECT_LT(grown.size(), 20u * 1024u) << nConnections << " connections";
  // The admitted client's accept is there, before its ticket's verdict.
  const size_t accepted = grown.rfind("New client request received from ");
  ASSERT_NE(accepted, std::string::npos) << grown;
  EXPECT_NE(grown.find("authenticated ticket for client", accepted), std::string::npos) << grown;
}

// A captioner joins the access code, then never reads again (a receive
// buffer of 4 KiB) while its encoder sends feedback at 1 MB/s, below the
// input limit. The relay drops the stalled member once its socket is full,
// admits others meanwhile, and keeps no backlog for it.
TEST_F(RelayHostile, AMemberThatStopsReadingIsDroppedAndOthersServed) {
  Ticket encTicket, slowTicket;
  LoggedIn("enc1", Role::kEncoder, &encTicket);
  LoggedIn("cap1", Role::kCaptioner, &slowTicket);
  ASSERT_FALSE(HasFailure());
  std::optional<voro_standins::Received> answer;
  auto enc = Present(encTicket.clientId, encTicket.bytes, &answer);
  ASSERT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK);

  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  const int small = 4096;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(run.tcpPort());
  inet_pton(AF_INET, run.address().c_str(), &to.sin_addr);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto sendAll = [slow](const std::string& bytes) {
    return send(slow, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  ASSERT_TRUE(sendAll(RelayConnectFrame(slowTicket.clientId, slowTicket.bytes)));
  const std::string slowId = std::to_string(slowTicket.clientId);
  ASSERT_TRUE(WaitRelayOutput("authenticated ticket for client " + slowId, 10));
  DavAde::AccessControlNetMessage join("cap1", "", e2e_test::kCompany, e2e_test::kCode);
  join.ChangeSenderID(slowTicket.clientId);
  std::string frame;
  join.GetSendBuffer(true, frame);
  ASSERT_TRUE(sendAll(frame));
  const std::string link = " WHERE clientfrom = " + std::to_string(encTicket.clientId) + " AND clientto = " + slowId;
  ASSERT_TRUE(WaitSql("SELECT count(*) > 0 FROM currentlink" + link, "t", 10));
  ASSERT_TRUE(WaitSql("SELECT count(*) > 0 FROM iopatch" + link, "t", 10));
  const long before = ResidentKiB(run.process().pid());

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::mutex m;
  std::condition_variable wake;
  std::thread flood([&] {
    const std::string text(200, 'c');
    auto next = Clock::now();
    while (!stop) {
      for (int i = 0; i < 50 && !stop; ++i) {
        DavAde::CaptionNetMessage feedback(true, text.data(), static_cast<int>(text.size()));
        feedback.ChangeSenderID(encTicket.clientId);
        if (!enc->link().Send(feedback)) return;
        sent += static_cast<long>(text.size());
      }
      // About 1 MB/s: 10 KB every 10 ms.
      next += std::chrono::milliseconds(10);
      std::unique_lock<std::mutex> lock(m);
      wake.wait_until(lock, next, [&] { return stop.load(); });
    }
  });
  ExpectServing("enc2");
  const bool dropped = WaitRelayOutput("removing socket for client " + slowId + ",", 20);
  ExpectServing("enc2");
  stop = true;
  wake.notify_all();
  flood.join();
  close(slow);
  EXPECT_TRUE(dropped) << "the stalled member is still kept after " << sent << " caption bytes";
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink" + link, "0", 10)) << "castellan heard of the loss";
  enc.reset();
  long after = 0;
  const bool back = WaitMemoryBack(before, 10, &after);
  std::printf("resident memory: %ld KiB before, %ld KiB after %ld caption bytes\n", before, after, sent.load());
#if defined(VORO_TEST_ASAN)
  (void)back;
#else
  EXPECT_TRUE(back);
#endif
}

}  // namespace
}  // namespace ferryman_test

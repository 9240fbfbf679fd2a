#include "EventLoop.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Admission.h"
#include "CaptionArchiveHook.h"
#include "CastellanLink.h"
#include "ChatNetMessage.h"
#include "ClientMessages.h"
#include "ClientRemoval.h"
#include "EpollSet.h"
#include "HeartbeatNetMessage.h"
#include "NetAddress.h"
#include "NetUtils.h"
#include "RelayPeering.h"
#include "RelayState.h"
#include "ServerLog.h"
#include "SignalThread.h"
#include "UdpAudio.h"

namespace ferryman {

namespace {

using DavAde::RelayClient;

constexpr const char* kTimedOutChat = "Your client has been timed out by its relay\r\n";
constexpr time_t kLoadReportEvery = 60;
constexpr time_t kRateReportEvery = 1800;
constexpr time_t kRateReportAt = 900;
constexpr time_t kTimerPassEvery = 4;
// The most a faster client clock moves in one pass.
constexpr double kMostClientClockStep = 1.0;
// A pass whose own work (the wait aside) takes longer is logged: the loop's
// stamp of a hold, cheap enough to stay on.
constexpr auto kSlowPass = std::chrono::milliseconds(200);

epoll_event ep_events[kEpollEvents];

// The UDP socket an event belongs to: program and FEC channel.
bool bUdpOwner(int fd, int& p, int& c) {
  const RelayState& rs = Relay();
  for (p = 0; p < kNumAudioPrograms; ++p) {
    if (fd == rs.udp_listen_sockfd[p]) {
      c = 0;
      return true;
    }
    if (!rs.settings.bFecEnable) continue;
    if (fd == rs.udp_fec1_sockfd[p]) {
      c = 1;
      return true;
    }
    if (fd == rs.udp_fec2_sockfd[p]) {
      c = 2;
      return true;
    }
  }
  return false;
}

void ReadAdmittedClient(int fd, RelayClient* c) {
  RelayState& rs = Relay();
  if (c->GetMessageSocket().nReadNonBlockingSocket() < 0) {
    sockaddr_in peer{};
    c->GetAddress(peer);
    const int id = c->GetClientID();
    writeToLog(true, "Connection lost to user %u at %s(%d) : %s\n", static_cast<unsigned>(id),
               getIpStringFromAddr(peer).c_str(), static_cast<int>(getPortFromAddrForLog(peer)),
               c->GetMessageSocket().getErrorString().c_str());
    DeleteClient(rs.ctAuthClientTable, fd);
    ReportLostClient(static_cast<uint32_t>(id));
    return;
  }
  (void)ServeBufferedMessages(fd, c);
}

void DispatchEvent(const epoll_event& ev, int index) {
  RelayState& rs = Relay();
  const int fd = ev.data.fd;
  // Audio first: the busiest events, which need nothing else looked at.
  int p = 0;
  int c = 0;
  if ((ev.events & (EPOLLERR | EPOLLHUP)) == 0 && (ev.events & EPOLLIN) && bUdpOwner(fd, p, c)) {
    ReadUdpSocket(p, c);
    return;
  }
  CastellanLink& link = Link();
  if (ev.events & (EPOLLERR | EPOLLHUP)) {
    // Hang-up with data still to read is handled as input first: the last
    // messages of a client that closed are not lost.
    const bool bReadable = (ev.events & EPOLLIN) != 0 && (ev.events & EPOLLERR) == 0;
    if (!bReadable || (rs.ctAuthClientTable.Find(fd) == nullptr && rs.ctLooseClientTable.Find(fd) == nullptr)) {
      if (fd == link.fd() && link.stage() != kStageActive) {
        link.OnSocketEvent(ev);
        return;
      }
      if (!bHoldBackLine(fd)) {
        writeToLog(true, "socket %u will be closed, epoll error status 0x%x, event num %u processed in this loop\n",
                   static_cast<unsigned>(fd), ev.events, static_cast<unsigned>(index));
      }
      CleanBadSocket(fd);
      return;
    }
  }
  if (rs.ctOutboundConnectsPending.GetSize() > 0 && rs.ctOutboundConnectsPending.Find(fd) != nullptr) {
    CompleteOutboundConnect(fd, ev.events);
    return;
  }
  if (fd == link.fd() && fd >= 0) {
    link.OnSocketEvent(ev);
    if (link.IsActive() && link.QueueLength() > 0) link.SendCSQueue();
    return;
  }
  if (link.IsActive() && link.QueueLength() > 0) link.SendCSQueue();
  if (RelayClient* c = rs.ctAuthClientTable.Find(fd)) {
    ReadAdmittedClient(fd, c);
    return;
  }
  if (rs.ctLooseClientTable.Find(fd) != nullptr) {
    ReadPreLogin(fd, ev.events);
    return;
  }
  if (rs.ctSslHandshakingTable.Find(fd) != nullptr) {
    StepTlsHandshake(fd);
    return;
  }
  if (rs.ssl_listen_sockfd > 0 && fd == rs.ssl_listen_sockfd) {
    AcceptTls();
    return;
  }
  if (fd == rs.connect_listen_sockfd) AcceptPlain();
}

void DropIdleClients(time_t now) {
  RelayState& rs = Relay();
  std::vector<int> idle;
  rs.ctAuthClientTable.ForEach([&](RelayClient& c) {
    time_t last = 0;
    c.GetLastMessageTime(last);
    if (difftime(now, last) > dIdleTimeOut) idle.push_back(c.getMsgSockFileDesc());
  });
  for (const int fd : idle) {
    RelayClient* c = rs.ctAuthClientTable.Find(fd);
    if (c == nullptr) continue;
    time_t last = 0;
    c->GetLastMessageTime(last);
    sockaddr_in peer{};
    c->GetAddress(peer);
    const int id = c->GetClientID();
    writeToLog(true, "Dropping connect to client ID %u, socket %u, %s - idle for %.f seconds\n",
               static_cast<unsigned>(id), static_cast<unsigned>(fd), getIpStringFromAddr(peer).c_str(),
               difftime(now, last));
    DavAde::ChatNetMessage chat("SERVER", kTimedOutChat, static_cast<int>(std::char_traits<char>::length(kTimedOutChat)));
    (void)chat.Send(true, c->GetMessageSocket());
    DeleteClient(rs.ctAuthClientTable, fd);
    ReportLostClient(static_cast<uint32_t>(id));
  }
}

template <class Report>
void DropOlderThan(DavAde::RelayClientTable& table, time_t now, double limit, Report report) {
  for (const int fd : table.Descriptors()) {
    RelayClient* c = table.Find(fd);
    if (c == nullptr) continue;
    const double age = difftime(now, c->ttAccepted);
    if (age <= limit) continue;
    sockaddr_in peer{};
    c->GetAddress(peer);
    report(fd, getIpStringFromAddr(peer), age);
    DeleteClient(table, fd);
  }
}

// One frame for the whole burst and one write per client, the least the
// stream sockets allow (each connection is its own write); clients to drop
// are collected and dropped after the walk.
void HeartbeatBurst(time_t now) {
  RelayState& rs = Relay();
  if (difftime(now, rs.tLastHeartbeatBurst) <= dHeartbeatPeriod) return;
  rs.tLastHeartbeatBurst = now;
  const double limit = kMaxAllowedTcpBytesPerSecond * dHeartbeatPeriod;
  const bool bRateReport = now % kRateReportEvery == kRateReportAt;
  DavAde::HeartbeatNetMessage heartbeat;
  std::string frame;
  heartbeat.GetSendBuffer(true, frame);
  std::vector<int> bad;
  rs.ctAuthClientTable.ForEach([&](RelayClient& c) {
    const uint32_t count = c.GetTcpInputByteCounter();
    if (!c.IsRelayPeer() && count > limit) {
      writeToLog(true, "WARNING: input TCP count on client %u over limit : %u bytes in %.01f seconds\n",
                 static_cast<unsigned>(c.GetClientID()), count, dHeartbeatPeriod);
      bad.push_back(c.getMsgSockFileDesc());
      return;
    }
    if (bRateReport && !c.IsRelayPeer() && count / dHeartbeatPeriod > kRateReportThreshold) {
      writeToLog(true, "DEBUG: input TCP bandwidth check on client %u, rate is %.0f bytes per second\n",
                 static_cast<unsigned>(c.GetClientID()), count / dHeartbeatPeriod);
    }
    c.ClearTcpInputByteCounter();
    if (!c.GetMessageSocket().bWriteFrame(frame)) bad.push_back(c.getMsgSockFileDesc());
  });
  for (const int fd : bad) CleanBadSocket(fd);
}

void TimerPass() {
  RelayState& rs = Relay();
  const time_t now = rs.ttThisLoop;
  const time_t clientNow = rs.ttClientClock;
  Link().TimerDuties();
  const size_t before = rs.ctAuthClientTable.GetSize() + rs.ctLooseClientTable.GetSize() +
                        rs.ctSslHandshakingTable.GetSize() + rs.ctOutboundConnectsPending.GetSize();
  DropIdleClients(clientNow);
  DropOlderThan(rs.ctOutboundConnectsPending, clientNow, kOutboundConnectLimit, [](int, const std::string& addr, double) {
    writeToLog(true, "Failed to reach out to relay %s in 5 seconds, cancelling attempt\n", addr.c_str());
  });
  DropOlderThan(rs.ctSslHandshakingTable, clientNow, dLogInTimeOut, [](int fd, const std::string& addr, double) {
    if (bHoldBackLine(fd)) return;
    writeToLog(true, "SSL handshake timed out on socket %u, %s\n", static_cast<unsigned>(fd), addr.c_str());
  });
  DropOlderThan(rs.ctLooseClientTable, clientNow, dLogInTimeOut, [](int fd, const std::string& addr, double age) {
    if (bHoldBackLine(fd)) return;
    writeToLog(true, "Dropping client that has sent no login ticket after %.f seconds, socket %u, %s\n", age,
               static_cast<unsigned>(fd), addr.c_str());
  });
  HeartbeatBurst(now);
  const size_t after = rs.ctAuthClientTable.GetSize() + rs.ctLooseClientTable.GetSize() +
                       rs.ctSslHandshakingTable.GetSize() + rs.ctOutboundConnectsPending.GetSize();
  // Many connections gone at once (a flood of idle ones): give their
  // buffers back to the system rather than keep the peak.
  if (before > after + 64) malloc_trim(0);
  if (now % kLoadReportEvery == 0) {
    writeToLog(true,
               "Load reporting: epoll descriptors active per loop : %.0f / %.1f / %.1f (1 loop / 1K avg / 1M avg)\n",
               rs.epoll_load_avg_1, rs.epoll_load_avg_1K, rs.epoll_load_avg_1M);
  }
}

void AdvanceClientClock(RelayState& rs, std::chrono::steady_clock::time_point now) {
  const uint32_t rate = rs.settings.nClockRate;
  if (rate <= 1) {
    rs.dClientClock = static_cast<double>(rs.ttThisLoop);
  } else if (rs.dClientClock == 0) {
    rs.dClientClock = static_cast<double>(std::max(rs.ttThisLoop, rs.ttClientClock));
  } else {
    const double real = std::chrono::duration<double>(now - rs.lastPassAt).count();
    rs.dClientClock += std::clamp(real * rate, 0.0, kMostClientClockStep);
  }
  rs.lastPassAt = now;
  rs.ttClientClock = static_cast<time_t>(rs.dClientClock);
}

void NoteSlowPass(std::chrono::steady_clock::duration work, int nEvents) {
  if (work <= kSlowPass) return;
  writeToLog(true, "WARNING: one pass of the loop took %lld ms beside its wait (%d events)\n",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(work).count()), nEvents);
}

// The other stamp of a hold: time the loop's thread was ready to run but
// waited for a core (the scheduler's count, read once a second), which no
// pass of its own can show. Over the slow-pass limit in one second, logged.
int coreWaitFd = -2;

void NoteCoreWait(time_t now) {
  int& fd = coreWaitFd;
  static time_t last = 0;
  static unsigned long long waitedNs = 0;
  if (now == last) return;
  const time_t since = last;
  last = now;
  if (fd == -2) fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[128];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return;
  buf[n] = '\0';
  char* rest = nullptr;
  (void)std::strtoull(buf, &rest, 10);
  const unsigned long long total = std::strtoull(rest, nullptr, 10);
  const unsigned long long delta = total - waitedNs;
  const bool bFirst = waitedNs == 0;
  waitedNs = total;
  const auto ms = static_cast<long long>(delta / 1000000ULL);
  if (bFirst || ms <= std::chrono::duration_cast<std::chrono::milliseconds>(kSlowPass).count()) return;
  writeToLog(true, "WARNING: the loop waited %lld ms for a core in the last %lld s\n", ms,
             static_cast<long long>(now - since));
}

// The steady clock as the kernel last ticked it: a few milliseconds coarse,
// far below the slow-pass limit, and cheaper to read than the fine clock,
// most of all just after a wait, where the loop reads it on every wake.
std::chrono::steady_clock::time_point LoopNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Two clock reads a pass: when the wait ends and when the next one begins.
// The span between them is one pass's own work (its events and timers, then
// the next pass's leftovers), and the wake is the next pass's start.
std::chrono::steady_clock::time_point lastWake;
int nLastWakeEvents = 0;
bool bWokenOnce = false;

}  // namespace

void PrepareCoreWaitStamp() {
  if (coreWaitFd == -2) coreWaitFd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
}

void RunOnePass() {
  RelayState& rs = Relay();
  const auto passStart = bWokenOnce ? lastWake : LoopNow();
  rs.ttThisLoop = time(nullptr);
  AdvanceClientClock(rs, passStart);
  // The log's daily switch is decided by the second.
  if (rs.ttThisLoop != rs.ttLastLoop) loggingTimeCheck();
  if (rs.ttThisLoop - rs.ttLastArchivePass >= nArchiveSendCheckInterval) {
    rs.ttLastArchivePass = rs.ttThisLoop;
    if (const auto pass = GetCaptionArchiveHooks().pass) pass(rs.ttThisLoop);
  }
  if (rs.ttThisLoop % _kLossClearInterval == 0 && Link().IsActive()) Link().ClearRecentlyLost();
  // Every boundary crossed runs it, also when a slow pass stepped over one.
  const bool bRunTimeoutCode = rs.ttClientClock / kTimerPassEvery > rs.ttLastClientClock / kTimerPassEvery;
  if (rs.bListenersPaused) ResumeListeners(false);
  // Messages read earlier and not yet served do not wait for new bytes.
  Link().ServeHeldMessages();
  ServeLeftoverMessages();
  const auto waitStart = LoopNow();
  if (bWokenOnce) NoteSlowPass(waitStart - lastWake, nLastWakeEvents);
  // A busy audio socket is read each pass, out of the set: no waiting then.
  const int timeout =
      bAnyBusyUdpSocket() ? 0 : ep_millis_timeout / static_cast<int>(std::max<uint32_t>(rs.settings.nClockRate, 1));
  const int n = epoll_wait(ep_fd, ep_events, kEpollEvents, timeout);
  lastWake = LoopNow();
  bWokenOnce = true;
  nLastWakeEvents = std::max(n, 0);
  if (n < 0) {
    if (errno != EINTR) writeToLog(true, "epoll error - %s\n", DavAde::get_strerror(errno).c_str());
  } else {
    rs.epoll_load_avg_1 = n;
    rs.epoll_load_avg_1K = n / 1000.0 + 999.0 * rs.epoll_load_avg_1K / 1000.0;
    rs.epoll_load_avg_1M = n / 1000000.0 + 999999.0 * rs.epoll_load_avg_1M / 1000000.0;
    for (int i = 0; i < n; ++i) DispatchEvent(ep_events[i], i);
  }
  ReadBusyUdpSockets();
  if (bRunTimeoutCode) TimerPass();
  rs.ttLastLoop = rs.ttThisLoop;
  rs.ttLastClientClock = rs.ttClientClock;
  NoteCoreWait(rs.ttThisLoop);
}

void RunEventLoop() {
  while (exitRequested == 0) RunOnePass();
}

}  // namespace ferryman

#include "MainLoop.h"

#include <arpa/inet.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CastellanGlobals.h"
#include "ClientLogin.h"
#include "DirectClientMessages.h"
#include "RelayDispatch.h"
#include "RelayOutbox.h"
#include "SemaphoreLock.h"
#include "CastellanSettings.h"
#include "Client.h"
#include "CS_Group_Member.h"
#include "Disconnect.h"
#include "EpollSet.h"
#include "HandshakeLog.h"
#include "HandshakeSlots.h"
#include "Housekeeping.h"
#include "LogLimit.h"
#include "MessageWorkers.h"
#include "LoopClock.h"
#include "MessageSocketImpl.h"
#include "MessageSocketSSL.h"
#include "RelayTickets.h"
#include "NetAddress.h"
#include "NetUtils.h"
#include "RelayIdentifyNetMessage.h"
#include "ServerLog.h"
#include "SessionUpkeep.h"
#include "SignalThread.h"
#include "VoroDBConn.h"

namespace {

using DavAde::Client;

constexpr time_t kNever = -(static_cast<time_t>(1) << 40);
// The remove list, the end-caption queue and the purge of lost sessions run
// when more than this many seconds have passed since they last did.
constexpr time_t kRemoveCheckAfter = 8;
// The access-code setting changes and the event-log flush.
constexpr time_t kReconfigCheckAfter = 4;
constexpr time_t kRelayIdentifyAfter = 60;
constexpr int kGroupMaster = 2;
constexpr int kGroupError = -1;
// A relay's queue goes out many frames to a write: one system call carries
// a join's routing updates instead of one call each.
constexpr size_t kRelayWriteMaxFrames = 4096;
constexpr size_t kRelayWriteBytes = 64 * 1024;

// TLS handshakes under way: each holds about 40 kB for up to the log-in
// time-out, so they are bounded per address, per /24 and in total (see
// HandshakeSlots). A slot is held until its connection has finished the
// handshake or is gone.
struct Handshake {
  std::weak_ptr<Client> client;
  int fd = -1;
};
std::map<uint64_t, Handshake> gHandshakes;
HandshakeSlots gHandshakeSlots(0, 0);

bool IsStillHandshaking(const Handshake& h) {
  auto client = h.client.lock();
  return client && client->GetClientState() == Client::VCS_SSL_HANDSHAKE && ctClients.bFileDescLookUp(h.fd) == client;
}

void ReleaseFinishedHandshakes() {
  for (auto it = gHandshakes.begin(); it != gHandshakes.end();) {
    if (IsStillHandshaking(it->second)) {
      ++it;
      continue;
    }
    gHandshakeSlots.Remove(it->first);
    it = gHandshakes.erase(it);
  }
}

const char* BoundName(HandshakeSlots::Reason reason) {
  switch (reason) {
    case HandshakeSlots::Reason::kAddressFull:
      return "from that address";
    case HandshakeSlots::Reason::kSubnetFull:
      return "from that /24";
    case HandshakeSlots::Reason::kTotalFull:
      return "in total";
  }
  return "";
}

// Ends, with a (rate-limited) log line, the handshakes that give way so
// that one more from the connection's address fits.
void MakeRoomForHandshake(const sockaddr_in& si) {
  ReleaseFinishedHandshakes();
  gHandshakeSlots.SetBounds(nTlsHandshakesPerAddress, nTlsHandshakesTotal);
  for (const HandshakeSlots::Eviction& e : gHandshakeSlots.MakeRoomFor(ntohl(si.sin_addr.s_addr))) {
    auto it = gHandshakes.find(e.serial);
    if (it == gHandshakes.end()) continue;
    const Handshake h = it->second;
    gHandshakes.erase(it);
    auto client = h.client.lock();
    if (!client || !IsStillHandshaking(h)) continue;
    static LogLimit limit("TLS handshakes full, closing the oldest", LogLimit::kPeerLinesPerWindow,
                          LogLimit::kPeerWindowSecs, LogLimit::kPeerMaxWindowSecs);
    if (limit.Allow()) {
      sockaddr_in old{};
      client->GetAddress(old);
      writeToLog(true,
                 "Closing the oldest SSL handshake, on socket %u from %s(%d), for a connection from %s(%d): %u "
                 "handshakes already under way %s\n",
                 static_cast<unsigned>(h.fd), getIpStringFromAddr(old).c_str(), getPortFromAddrForLog(old),
                 getIpStringFromAddr(si).c_str(), getPortFromAddrForLog(si), e.held, BoundName(e.reason));
    }
    // No session to stamp; the connection alone goes, without a line of
    // its own, since a flood would write one per connection.
    removeFromEpoll(h.fd);
    ctClients.bRemoveFromTableByFileDesc(h.fd);
  }
}

}  // namespace

MainLoopState::MainLoopState() : ttRelayPeerUpdate(kNever) {}

MainLoop::MainLoop(const MainLoopSetup& setup, time_t startTime, bool bAcceptingConnections, int group_state)
    : _setup(setup), _checks([this] { return _setup.context.db_mainthread->LockTimeouts(); }), _events(kEpollMaxEvents) {
  AddPeriodicChecks();
  _state.ttLastLoop = startTime;
  _state.ttLastLoopWall = WallSeconds();
  // A faster loop clock passes as many of its seconds between waits.
  _state.ep_millis_timeout = std::max(1, _state.ep_millis_timeout / LoopClockRate());
  MarkMainThread();
  _state.bAcceptingConnections = bAcceptingConnections;
  _state.group_state = group_state;
}

void MainLoop::Run() {
  while (!exitRequested) RunOnePass();
}

void MainLoop::RunOnePass() {
  TakeTime();
  if (_state.ttLastLoop < _state.ttThisLoop) DoOnceASecondWork();
  TrackClusterState();
  ReportLoad();
  TakeHandOff(_setup.plain_ata, false);
  TakeHandOff(_setup.ssl_ata, true);
  // A failed wait keeps ttLastLoop and bRunTimeoutCode for the next pass.
  if (!WaitAndDispatch()) return;
  ApplyLogInResults(_setup.context);
  SendRelayQueues();
  if (_state.bRunTimeoutCode) {
    RunTimeouts();
    _state.bRunTimeoutCode = false;
  }
  _state.ttLastLoop = _state.ttThisLoop;
  _state.ttLastLoopWall = _state.ttThisLoopWall;
}

void MainLoop::TakeTime() {
  _state.ttThisLoop = MonotonicSeconds();
  _state.ttThisLoopWall = WallSeconds();
  _setup.context.ttThisLoop = _state.ttThisLoop;
  if (_state.ttLastLoop + 1 < _state.ttThisLoop) {
    writeToLog(true,
               "WARNING: gap of more than %ld seconds between runs of main loop - this server is having trouble "
               "with blocking code or overload (or clock leaps...)\n",
               static_cast<long>(_state.ttThisLoop - _state.ttLastLoop));
  } else if (_state.ttLastLoopWall > _state.ttThisLoopWall) {
    writeToLog(true, "WARNING: system clock has moved backwards, client timeouts may be affected\n");
  }
}

void MainLoop::AddPeriodicChecks() {
  VoroDBConn& db = *_setup.context.db_mainthread;
  _checks.Add("the remove list", kRemoveCheckAfter, [&db] { CheckRemoveList(db); });
  _checks.Add("the end-caption queue", kRemoveCheckAfter, [&db] { CheckEndCaptionQueue(db); });
  _checks.Add("the purge of lost sessions", kRemoveCheckAfter, [&db] { PurgeLostSessions(db); });
  _checks.Add("the access-code changes", kReconfigCheckAfter, [&db] { CheckACReconfig(db); });
  _checks.Add("the event-log flush", kReconfigCheckAfter, [&db] { FlushEventLogAndUnusedCodes(db); });
}

void MainLoop::DoOnceASecondWork() {
  VoroDBConn& db = *_setup.context.db_mainthread;
  _state.bRunTimeoutCode = true;
  loggingTimeCheck();
  LogLimit::ReportSuppressed();
  if (!_checks.AnyDue(_state.ttThisLoop)) return;
  // Each statement of the checks waits at most this long for a lock; the
  // first that runs out puts the rest off to the next second.
  const bool bShortWait = nHousekeepingLockTimeoutMs > 0 && db.SetLockWait(nHousekeepingLockTimeoutMs);
  const bool bWhole = _checks.RunDue(_state.ttThisLoop);
  if (bShortWait) db.ResetLockWait();
  // At most once a second.
  if (!bWhole) {
    writeToLog(true, "Housekeeping put off to the next second: %s ran out of its lock wait\n",
               _checks.lastTimedOut().c_str());
  }
}

void MainLoop::TrackClusterState() {
  const int previous = _state.group_state;
  _state.group_state = _setup.pGroup->GetState();
  if (_state.group_state == kGroupError) {
    writeToLog(true, "WARNING: Group state is error - resetting\n");
    _setup.pGroup->Reset();
  }
  if (_state.group_state == previous) return;
  if (_state.group_state == kGroupMaster) {
    writeToLog(true, "Promoted to Master/Active state\n");
    MarkOrphanedSessionsLost(*_setup.context.db_mainthread, DavAde::nSenderID);
    _state.bAcceptingConnections = true;
  } else if (previous == kGroupMaster) {
    writeToLog(true, "Leaving Master/Active state\n");
    _state.bAcceptingConnections = false;
    CleanSlate(*_setup.context.db_mainthread);
  } else {
    writeToLog(true, "Spread state transitioned to %s\n", _setup.pGroup->getStateString().c_str());
  }
}

void MainLoop::ReportLoad() {
  const time_t wall = _state.ttThisLoopWall;
  if (wall == _ttLastLoadReport || wall % 60 != 0) return;
  _ttLastLoadReport = wall;
  writeToLog(true,
             "Load reporting: epoll descriptors active per loop : %.0f / %.1f / %.1f (1 loop / 1K avg / 1M avg)\n",
             _state.epoll_load_avg_1, _state.epoll_load_avg_1K, _state.epoll_load_avg_1M);
  if (wall % 600 != 240) return;
  writeToLog(true, "Printing message counters\n");
  for (const auto& [type, count] : msgRxCounters) {
    writeToLog(true, "Message type %d (0x%02x) - count %lu\n", type, type, static_cast<unsigned long>(count));
  }
}

void MainLoop::TakeHandOff(accept_thread_args* ata, bool bTls) {
  // TLS connections get theirs after the handshake.
  if (!bTls) ata->bChallengeOnAccept = _state.bAcceptingConnections;
  std::vector<accepted_client_params> accepted;
  {
    // Taken whole: the accept thread goes on accepting meanwhile.
    SemaphoreLock lock(ata->vAcceptedClientsLock);
    accepted.swap(ata->vAcceptedClients);
  }
  for (auto& a : accepted) {
    if (_state.bAcceptingConnections) {
      if (bTls) {
        AcceptTlsClient(a.fd, a.si);
      } else {
        AcceptPlainClient(a.fd, a.si, a.challenge, std::move(a.client));
      }
    } else {
      // A socket the accept thread made closes its descriptor itself.
      if (a.client) {
        a.client.reset();
      } else {
        close(a.fd);
      }
      writeToLog(true, "standby, not accepting %sconnection from %s(%d)\n", bTls ? "SSL " : "",
                 getIpStringFromAddr(a.si).c_str(), getPortFromAddrForLog(a.si));
    }
  }
}

void MainLoop::AcceptPlainClient(int fd, const sockaddr_in& si, int challengeSent, std::shared_ptr<Client> made) {
  writeToLog(true, "New client request received from %s(%d), on fd %u\n", getIpStringFromAddr(si).c_str(),
             getPortFromAddrForLog(si), static_cast<unsigned>(fd));
  auto client = made ? std::move(made) : std::make_shared<Client>(std::make_unique<DavAde::MessageSocketImpl>(fd, si));
  client->SetLastMessageTime(_state.ttThisLoop);
  client->SetClientState(Client::VCS_WAITING_FOR_AUTHENTICATION);
  ctClients.AddToTable(client);
  VoroDBConn& db = *_setup.context.db_mainthread;
  // A socket that epoll will not watch would only sit there until its time-out.
  if (challengeSent != 0) {
    client->SetChallengeNum(challengeSent);
  } else if (IssueChallenge(client) <= 0) {
    CleanBadSocket(db, fd);
    return;
  }
  if (!addToEpollForRead(fd)) CleanBadSocket(db, fd);
}

void MainLoop::AcceptTlsClient(int fd, const sockaddr_in& si) {
  MakeRoomForHandshake(si);
  const bool bHeldBack = bHoldBackNewTlsConnection(fd, si);
  SSL* ssl = _setup.context.pSslCtx ? SSL_new(_setup.context.pSslCtx) : nullptr;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    writeToLog(true, "ERROR: could not create SSL session for %s(%d), closing connection\n",
               getIpStringFromAddr(si).c_str(), getPortFromAddrForLog(si));
    SSL_free(ssl);
    close(fd);
    return;
  }
  SSL_set_accept_state(ssl);
  auto client = std::make_shared<Client>(std::make_unique<DavAde::MessageSocketSSL>(fd, si, ssl));
  client->SetLastMessageTime(_state.ttThisLoop);
  client->SetLogHeldBack(bHeldBack);
  // Writable at once, so the first handshake step runs in the next wait; the
  // read registration finds the write one present and leaves it.
  const bool bWatched = addToEpollForWrite(fd);
  (void)addToEpollForRead(fd);
  client->SetClientState(Client::VCS_SSL_HANDSHAKE);
  ctClients.AddToTable(client);
  gHandshakes[gHandshakeSlots.Add(ntohl(si.sin_addr.s_addr))] = Handshake{client, fd};
  if (!bWatched) CleanBadSocket(*_setup.context.db_mainthread, fd);
}

bool MainLoop::WaitAndDispatch() {
  const int n = epoll_wait(ep_fd, _events.data(), kEpollMaxEvents, _state.ep_millis_timeout);
  if (n < 0) {
    const int err = errno;
    if (err != EINTR) writeToLog(true, "epoll error - %s\n", DavAde::get_strerror(err).c_str());
    return false;
  }
  UpdateLoadFigures(n);
  LogInWorkBudget budget;
  for (int i = 0; i < n; ++i) {
    if (_events[i].data.fd == ep_wake_fd) {
      DrainMainLoopWake();
      continue;
    }
    HandleReadyDescriptor(_setup.context, _events[i].events, _events[i].data.fd, static_cast<unsigned>(i), &budget);
  }
  return true;
}

void MainLoop::UpdateLoadFigures(int nReady) {
  const double n = nReady;
  _state.epoll_load_avg_1 = n;
  _state.epoll_load_avg_1K = _state.epoll_load_avg_1K * 999.0 / 1000.0 + n / 1000.0;
  _state.epoll_load_avg_1M = _state.epoll_load_avg_1M * 999999.0 / 1000000.0 + n / 1000000.0;
}

void MainLoop::SendRelayQueues() {
  VoroDBConn& db = *_setup.context.db_mainthread;
  for (int id : _state.relayIDs) {
    if (nmQueue.getQueueSize(id) == 0) continue;
    auto relay = ctClients.bLookUp(id);
    if (relay) (void)SendRelayQueue(db, id, relay->GetMessageSocket());
  }
}

void MainLoop::RunTimeouts() {
  VoroDBConn& db = *_setup.context.db_mainthread;
  _relaysSeen.clear();
  if (ctClients.bBeginTraverse()) {
    do {
      auto client = ctClients.current();
      if (!client) continue;
      time_t last = 0;
      client->GetLastMessageTime(last);
      const double idle = static_cast<double>(_state.ttThisLoop - last);
      switch (client->GetClientState()) {
        case Client::VCS_AUTHENTICATED_RELAY:
          _relaysSeen.push_back(client->GetClientID());
          if (idle > dIdleTimeOut) {
            RecordRelayIdleTimeout(db, client->GetClientID(), idle);
            DisconnectFromCS(db, client);
          } else {
            IdentifyRelaysIfDue();
          }
          break;
        case Client::VCS_SSL_HANDSHAKE:
          if (idle > dLogInTimeOut) {
            if (!bHoldBackLine(*client)) {
              writeToLog(true, "SSL handshake timed out on socket %u\n",
                         static_cast<unsigned>(client->getMsgSockFileDesc()));
            }
            DisconnectFromCS(db, client);
          }
          break;
        case Client::VCS_AUTHENTICATED:
          if (idle > dIdleTimeOut) {
            writeToLog(true, "%d timed out from CS - idle for %.0f seconds\n", client->GetClientID(), idle);
            DisconnectFromCS(db, client);
          }
          break;
        case Client::VCS_INVALID:
        case Client::VCS_WAITING_FOR_AUTHENTICATION:
        case Client::VCS_OUTBOUND_CONNECTION_PENDING:
          // A log-in being checked waits on this server, not on the client.
          if (idle > dLogInTimeOut && !IsLogInPending(client)) {
            sockaddr_in si{};
            client->GetAddress(si);
            writeToLog(true, "client %s(%d) timed out - no login packet received\n", getIpStringFromAddr(si).c_str(),
                       getPortFromAddrForLog(si));
            DisconnectFromCS(db, client);
          }
          break;
      }
    } while (ctClients.bContinueTraverse());
  }
  ReleaseStuckWorkers();
  _state.relayIDs = _relaysSeen;
}

void MainLoop::IdentifyRelaysIfDue() {
  if (_state.ttRelayPeerUpdate + kRelayIdentifyAfter >= _state.ttThisLoop) return;
  for (int r : _state.relayIDs) {
    std::vector<int> others;
    for (int other : _state.relayIDs) {
      if (other != r) others.push_back(other);
    }
    DavAde::RelayIdentifyNetMessage msg(others);
    QueueRelayMessage(r, &msg);
  }
  _state.ttRelayPeerUpdate = _state.ttThisLoop;
}

void MainLoop::ReleaseStuckWorkers() {
  (void)ForceProgressOfStuckWorkers(_setup.nMessageWorkerThreads, MonotonicSeconds());
}

void HandleReadyDescriptor(MainThreadContext& ctx, uint32_t events, int fd, unsigned eventIndex,
                           LogInWorkBudget* budget) {
  if (events & (EPOLLERR | EPOLLHUP)) {
    writeToLog(true, "socket %u will be closed, epoll error status 0x%x, event num %u processed in this loop\n",
               static_cast<unsigned>(fd), events, eventIndex);
    CleanBadSocket(*ctx.db_mainthread, fd);
    return;
  }
  auto client = ctClients.bFileDescLookUp(fd);
  if (!client) {
    writeToLog(true, "Warning: socket %u not found in our connected clients list for processing epoll\n",
               static_cast<unsigned>(fd));
    return;
  }
  if (IsLogInPending(client)) {
    // Only the hang-up is watched while the log-in is checked.
    writeToLog(true, "Connection on fd %u closed while its log-in was being checked\n", static_cast<unsigned>(fd));
    DisconnectFromCS(*ctx.db_mainthread, client);
    return;
  }
  bool bValid = true;
  const auto state = client->GetClientState();
  const bool bLoggedIn = state == Client::VCS_AUTHENTICATED_RELAY || state == Client::VCS_AUTHENTICATED;
  if (!bLoggedIn && budget && !budget->Allows()) return;
  const auto started = LogInWorkBudget::Clock::now();
  switch (state) {
    case Client::VCS_AUTHENTICATED_RELAY:
      HandleRelayMessages(ctx, client, &bValid);
      break;
    case Client::VCS_SSL_HANDSHAKE:
      AdvanceTlsHandshake(ctx, client);
      break;
    case Client::VCS_AUTHENTICATED:
      HandleAuthenticatedClient(ctx, client, &bValid);
      break;
    case Client::VCS_INVALID:
    case Client::VCS_WAITING_FOR_AUTHENTICATION:
    case Client::VCS_OUTBOUND_CONNECTION_PENDING:
      HandleUnauthenticatedClient(ctx, client, &bValid);
      break;
  }
  if (!bLoggedIn && budget) budget->Spend(LogInWorkBudget::Clock::now() - started);
}

int SendRelayQueue(VoroDBConn& dbc, int relayId, DavAde::MessageSocket* socket) {
  // Kept from call to call: a fresh buffer for every write cost a page
  // fault per page of it during a storm.
  static thread_local std::string buf;
  static thread_local std::vector<size_t> frameEnds;
  for (;;) {
    const auto batch = nmQueue.frontMsgBatch(relayId, kRelayWriteMaxFrames);
    if (batch.empty()) return 0;
    buf.clear();
    frameEnds.clear();
    for (const auto& msg : batch) {
      msg->GetSendBuffer(true, buf);
      frameEnds.push_back(buf.size());
      if (buf.size() >= kRelayWriteBytes) break;
    }
    const int n = static_cast<int>(buf.size());
    const int written = socket->write_n_with_timeout(socket->getMsgSockFileDesc(), buf.data(), n, 0, 1000);
    // Frames that went out whole are done, even when the rest did not follow.
    const size_t done = written < 0 ? 0
                                    : static_cast<size_t>(std::upper_bound(frameEnds.begin(), frameEnds.end(),
                                                                           static_cast<size_t>(written)) -
                                                          frameEnds.begin());
    nmQueue.popMsgQueue(relayId, done);
    if (written != n) {
      writeToLog(true, "Socket broken sending messages to relay %d\n", relayId);
      CleanBadSocket(dbc, socket->getMsgSockFileDesc());
      return -1;
    }
  }
}

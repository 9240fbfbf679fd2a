// The relay's one link to a connection server: a non-blocking connect (plain
// or TLS with the server's certificate and name checked), the RSA log-in that
// hands over the relay's ticket key, the port announcement, heartbeats, the
// forward queue for messages that wait for the link, the list of clients lost
// while the link was down, and rotation through the configured servers.
//
// Event-loop thread only. Start-up waits on it (ConnectToServer with bWait)
// before any client socket is watched.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "HostNames.h"
#include "RelayMessageSocket.h"

namespace DavAde {
class NetMessage;
}

namespace ferryman {

enum LinkStage : int {
  kStageIdle = 0,
  kStageConnectPending = 1,
  kStageTlsHandshake = 2,
  kStageAwaitingChallenge = 3,
  kStageLoginSent = 4,
  kStageActive = 353,
};

constexpr double kLinkIdleTimeout = 15.0;
constexpr double kHeartbeatPeriod = 3.0;
constexpr unsigned kLinkTxBuffer = 8388608;
// Messages kept for the server while the link is down; the oldest go first.
constexpr size_t kMaxForwardQueue = 20000;

class CastellanLink {
 public:
  CastellanLink();
  ~CastellanLink();

  // Stage 0: starts an attempt. Stages 1-4: advances by the link socket's
  // event. With bWait, handles events itself until active or failed. The
  // stage reached, or -1 (idle again).
  [[nodiscard]] int ConnectToServer(bool bWait, const epoll_event* epe);
  // An epoll event on the link socket, from the event loop.
  void OnSocketEvent(const epoll_event& ev);
  // Serves messages already read from an active link (after the log-in
  // answer, or at the loop's first pass).
  void HandleBufferedMessages();
  // The loop's per-pass call: only a link that read bytes it has not yet
  // served all of (the log-in's last read, a handler that ended the link)
  // has anything to serve.
  void ServeHeldMessages() {
    if (_bMayHoldMessages) HandleBufferedMessages();
  }
  // The loop's timer pass.
  void TimerDuties();
  // A failed send or error event on the link socket.
  void CleanLinkSocket();

  // Sends, or queues a copy while the link is not active. The send's byte
  // count, 0 when queued or dropped, -1 when no copy could be made.
  [[nodiscard]] int ForwardToCS(DavAde::NetMessage& msg);
  // Sends the queued messages in order; how many remain.
  size_t SendCSQueue();
  void ClearCSQueue();
  size_t QueueLength() const { return _csForwardQueue.size(); }

  void SwitchServers();
  void LostConnectionToCS();

  void AddToRecentlyLost(uint32_t nClientID);
  bool RemoveFromRecentlyLost(uint32_t nClientID);
  void ConfirmFromRecentlyLost(uint32_t nClientID);
  void ClearRecentlyLost();
  size_t RecentlyLostCount() const { return _vRecentlyLost.size(); }

  int fd() const { return _fd; }
  int stage() const { return nConnectionStage; }
  bool IsActive() const { return nConnectionStage == kStageActive; }
  time_t LastServerMessageTime() const { return _ttLastServerMessage; }
  time_t LastConnectAttempt() const { return ttLastCSConnectAttempt; }
  unsigned RetrySeconds() const { return connectRetry_secs; }
  const std::string& CurrentServer() const;
  DavAde::RelayMessageSocket& Socket() { return _socket; }

 private:
  [[nodiscard]] int StartAttempt(bool bMayBlock);
  [[nodiscard]] int Advance(const epoll_event& ev);
  [[nodiscard]] int OnConnectCompleted();
  [[nodiscard]] int StepTlsHandshake(bool bWriteEvent);
  [[nodiscard]] int ReadDuringLogin();
  [[nodiscard]] int SendLogin();
  [[nodiscard]] int OnLoginAnswer(const char* data, int len);
  [[nodiscard]] int AnnouncePorts();
  [[nodiscard]] int WaitUntilActive();
  void ReadActiveLink();
  [[nodiscard]] bool SendOnLink(DavAde::NetMessage& msg);
  [[nodiscard]] int IdentifyClients();
  [[nodiscard]] int IdentifyLosses();
  void Watch(uint32_t events);
  void RetryAfterFailure(bool bConnectPendingEvent);

  int nConnectionStage = kStageIdle;
  int _fd = -1;
  std::string _sConnectedName;
  DavAde::RelayMessageSocket _socket;
  // Set by every read of the link, cleared when an active link has served
  // every whole message it holds.
  bool _bMayHoldMessages = false;
  std::string sLastServer;
  bool bLoginContinue = false;
  int nLastChallenge = 0;
  time_t ttLastCSConnectAttempt;
  time_t _ttLastServerMessage = 0;
  time_t tLastHeartbeat;
  unsigned connectRetry_secs = 1;
  std::deque<std::unique_ptr<DavAde::NetMessage>> _csForwardQueue;
  size_t queueLogPrintThreshold = 1;
  size_t _nDroppedFromQueue = 0;
  std::string _nmLastSentToCS;
  std::vector<uint32_t> _vRecentlyLost;
  HostNameCache _hostNames;
};

CastellanLink& Link();

}  // namespace ferryman

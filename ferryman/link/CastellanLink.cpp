/*
 * Keeps the relay's connection to its connection server, plain TCP or TLS, logs in over it and
 * carries messages both ways. A login climbs by stages: StartAttempt begins a non-blocking
 * connect, Advance hands each epoll event to the step its stage calls for, and AnnouncePorts makes
 * the stage active once the ports are sent. From then on ReadActiveLink serves what arrives and
 * ForwardToCS sends, or queues what cannot go yet. LostConnectionToCS brings any stage back to
 * idle, from where TimerDuties starts the next attempt when the retry time has passed. The server
 * at the front of the settings' queue is the one dialled, and SwitchServers rotates that queue
 * after many of the failures.
 */
#include "CastellanLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ChallengeNetMessage.h"
#include "ClientRemoval.h"
#include "ConnectConfirmNetMessage.h"
#include "EpollSet.h"
#include "HeartbeatNetMessage.h"
#include "LogInNetMessage.h"
#include "LostConnectionNetMessage.h"
#include "NetAddress.h"
#include "NetUtils.h"
#include "RSACrypt.h"
#include "RelayPortNetMessage.h"
#include "RelayState.h"
#include "ResponseNetMessage.h"
#include "ServerLog.h"
#include "ServerMessages.h"
#include "SocketHelpers.h"
#include "TlsSetup.h"

namespace ferryman {

namespace {

using DavAde::NetMessage;
using DavAde::NetMessageType;

// Limit for one epoll wait, not for the whole login: WaitUntilActive starts it afresh for each
// step.
constexpr int kWaitMillis = 5000;

// Requests about a client that a new server learns anew at re-identification.
bool bDroppedWhileDown(long type) {
  // After a continued login IdentifyClients and IdentifyLosses report the present state, so a
  // queued copy could only repeat or contradict them. ForwardToCS does not put a dropped loss on
  // the recently-lost list itself; that takes a call of AddToRecentlyLost.
  return type == NetMessageType::lCONN_CONF || type == NetMessageType::lLOST_CONN ||
         type == NetMessageType::lAC_LIST_REQ || type == NetMessageType::lAC_INFO_REQ;
}

// ctime_r ends its text with a newline, which is why the log line that uses this has none of its
// own. It needs at least 26 bytes of room.
std::string CalendarText(time_t t) {
  char buf[64];
  ctime_r(&t, buf);
  return buf;
}

void PrintTlsErrors() { ERR_print_errors_cb(sslErrorCallback, nullptr); }

}  // namespace

// The single link of the process, built on the first call.
CastellanLink& Link() {
  static CastellanLink link;
  return link;
}

// Both clocks start at the present, so the first TimerDuties pass does not take a zero time for
// decades of silence.
CastellanLink::CastellanLink() : ttLastCSConnectAttempt(time(nullptr)), tLastHeartbeat(time(nullptr)) {}

CastellanLink::~CastellanLink() = default;

// The reference points into the server queue and dies when SwitchServers pops that entry, so a
// caller that needs the name for longer must copy it, as StartAttempt does. An empty queue gives
// an empty name.
const std::string& CastellanLink::CurrentServer() const {
  static const std::string kNone;
  const auto& q = Relay().settings.serverQ;
  return q.empty() ? kNone : q.front();
}

// Watches the descriptor for one direction at a time: write if EPOLLOUT is asked for, otherwise
// read. The old entry is taken out first, so this serves as a change of direction at any stage.
void CastellanLink::Watch(uint32_t events) {
  (void)removeFromEpoll(_fd);
  if (events & EPOLLOUT) {
    (void)addToEpollForWrite(_fd);
  } else {
    (void)addToEpollForRead(_fd);
  }
}

// Moves the front server to the back: A, B, C becomes B, C, A, and the next StartAttempt dials B.
// With fewer than two servers there is nothing to rotate. An open connection is not touched.
void CastellanLink::SwitchServers() {
  auto& q = Relay().settings.serverQ;
  if (q.size() < 2) return;
  std::string front = q.front();
  q.pop_front();
  q.push_back(std::move(front));
}

// Takes the descriptor out of the epoll set while it is still open, closes it through whichever
// owner holds it, and sets the stage to idle. With no descriptor it only resets the stage, so a
// second call does no harm. It neither rotates the servers nor starts a new attempt; callers
// decide both.
void CastellanLink::LostConnectionToCS() {
  if (_fd >= 0) {
    writeToLog(true, nConnectionStage < kStageTlsHandshake ? "Connection attempt timed out to CS!\n"
                                                           : "Lost connection to CS!\n");
    (void)removeFromEpoll(_fd);
  }
  // The socket owns the descriptor and the session; a bare connect socket
  // (stage 1) has no message socket yet.
  if (_socket.getMsgSockFileDesc() == _fd && _fd >= 0) {
    _socket.Close();
  } else if (_fd >= 0) {
    close(_fd);
  }
  // Cleared at once, because the system may give the same number to the next socket opened.
  _fd = -1;
  nConnectionStage = kStageIdle;
}

// Starts an attempt when idle, otherwise moves the running one on by the given event. A negative
// result means failure, anything else is the stage reached. With bWait it blocks until the login
// is done or has failed; without an event on a running attempt it only reports the stage.
int CastellanLink::ConnectToServer(bool bWait, const epoll_event* epe) {
  if (nConnectionStage == kStageIdle) {
    const int r = StartAttempt(bWait);
    if (r < 0 || !bWait) return r;
    return WaitUntilActive();
  }
  if (epe == nullptr) return nConnectionStage;
  const int r = Advance(*epe);
  if (r < 0 || !bWait || r == kStageActive) return r;
  return WaitUntilActive();
}

int CastellanLink::StartAttempt(bool bMayBlock) {
  RelayState& rs = Relay();
  const time_t now = time(nullptr);
  // Set before anything can fail, so a failed lookup or bind also counts for the retry throttle.
  ttLastCSConnectAttempt = now;
  writeToLog(true, "initialized connection server reconnect timer at: %s", CalendarText(now).c_str());
  // The clock went backwards.
  if (tLastHeartbeat > now) tLastHeartbeat = now;
  // A time ahead of the clock would give negative differences, and the duty would rest until the
  // clock caught up: with 1000 stored and 400 now, the difference is -600 and no period has
  // passed.
  if (rs.tLastHeartbeatBurst > now) rs.tLastHeartbeatBurst = now;
  if (rs.ttLastUdpReregister > now) rs.ttLastUdpReregister = now;

  const std::string name = CurrentServer();
  const auto address = _hostNames.Lookup(name, bMayBlock);
  if (!address) {
    writeToLog(true, "gethostbyname failed: invalid server.\n");
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    writeToLog(true, "Error: could not create a socket to the connection server: %s\n",
               DavAde::get_strerror(errno).c_str());
    return -1;
  }
  // Interface and source address must be set before connect, which fixes the local end of the
  // connection.
  if (!bSetSocketInterface(fd, rs.settings.sBindDev) || !bSetLocalSourceAddress(fd, rs.settings.sBindAddr)) {
    close(fd);
    return -1;
  }
  bIncreaseSockTxBuf(fd, kLinkTxBuffer);
  const uint16_t port = rs.settings.bCS_ssl ? rs.settings.cs_ssl_port : rs.settings.cs_port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *address;
  to.sin_port = htons(port);
  const std::string dotted = inet_ntoa_str(*address);
  writeToLog(true, "Attempting connection to server %s\n", dotted.c_str());
  // A non-blocking connect normally reports EINPROGRESS; the outcome comes later as a write event,
  // which Advance examines. Any other error ends the attempt here and moves on to the next server.
  if (!makeNonBlocking(fd) ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    writeToLog(true, "Error initiating connect to server %s\n", dotted.c_str());
    close(fd);
    SwitchServers();
    return -1;
  }
  _fd = fd;
  // Kept apart from the queue, which may rotate, because the certificate must be checked against
  // the name that was really dialled.
  _sConnectedName = name;
  // Until the connect completes the socket is held only as a number; the
  // message socket takes it over then.
  _socket = DavAde::RelayMessageSocket();
  (void)addToEpollForWrite(_fd);
  nConnectionStage = kStageConnectPending;
  return kStageConnectPending;
}

// Sends one epoll event to the step for the current stage. The order of the tests matters: a write
// event means a finished connect in the first stage and handshake progress in the second, and only
// after those two is a lone write event unexpected. An event with neither read nor write is an
// error or hang-up.
int CastellanLink::Advance(const epoll_event& ev) {
  const bool bWrite = (ev.events & EPOLLOUT) != 0;
  const bool bRead = (ev.events & EPOLLIN) != 0;
  if (bWrite && nConnectionStage == kStageConnectPending) {
    int soError = 0;
    socklen_t len = sizeof soError;
    // A write event only says that the connect has ended; SO_ERROR tells whether it succeeded.
    if (getsockopt(_fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      writeToLog(true, "Epoll signaling error on CS connection\n");
      LostConnectionToCS();
      // Refused late is refused all the same: the next attempt goes to the
      // next server, or a dead one would be tried for ever.
      SwitchServers();
      return -1;
    }
    return OnConnectCompleted();
  }
  if (nConnectionStage == kStageTlsHandshake && (bWrite || bRead)) return StepTlsHandshake(bWrite && !bRead);
  if (bWrite && !bRead) {
    writeToLog(true,
               "WARNING: CS socket signaling ready to write from unexpected state - cancelling this epoll "
               "notification\n");
    Watch(EPOLLIN);
    return nConnectionStage;
  }
  if (!bRead) {
    writeToLog(true, "Epoll signaling error on CS connection\n");
    // Noted first, since LostConnectionToCS resets the stage to idle.
    const bool bConnecting = nConnectionStage == kStageConnectPending;
    LostConnectionToCS();
    if (bConnecting) SwitchServers();
    return -1;
  }
  return ReadDuringLogin();
}

// Without TLS the message socket takes the descriptor over and waits for the server's challenge.
// With TLS the session is only prepared here: the descriptor is still watched for write since
// StartAttempt, and the next event makes the first handshake step.
int CastellanLink::OnConnectCompleted() {
  RelayState& rs = Relay();
  writeToLog(true, "Finished non-blocking connect to castellan\n");
  bSetNoDelay(_fd);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(_fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (!rs.settings.bCS_ssl) {
    _socket = DavAde::RelayMessageSocket(_fd, peer);
    Watch(EPOLLIN);
    nConnectionStage = kStageAwaitingChallenge;
    return nConnectionStage;
  }
  writeToLog(true, "Setting up SSL to castellan, beginning handshake\n");
  SSL* ssl = rs.sslctx_client.get() == nullptr ? nullptr : SSL_new(rs.sslctx_client.get());
  // The message socket has not taken the descriptor over yet, so LostConnectionToCS closes the
  // bare number.
  if (ssl == nullptr) {
    writeToLog(true, "SSL handshake with CS failed, library trace above\n");
    PrintTlsErrors();
    SwitchServers();
    LostConnectionToCS();
    return -1;
  }
  SSL_set_fd(ssl, _fd);
  SSL_set_connect_state(ssl);
  // The certificate must name the server we connect to: a literal address
  // is checked as an IP, anything else as a host name.
  in_addr literal{};
  if (inet_pton(AF_INET, _sConnectedName.c_str(), &literal) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), _sConnectedName.c_str());
  } else {
    SSL_set1_host(ssl, _sConnectedName.c_str());
    SSL_set_tlsext_host_name(ssl, _sConnectedName.c_str());
  }
  // On the client side this makes the handshake itself fail when the certificate does not verify,
  // so no login is sent to such a server.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  _socket = DavAde::RelayMessageSocket(_fd, peer, ssl);
  nConnectionStage = kStageTlsHandshake;
  return nConnectionStage;
}

// Makes one handshake step and watches for the direction OpenSSL asks for next. A handshake that
// completes on a write event keeps its stage and turns to reading; the next read event calls
// SSL_do_handshake again, gets 1 at once and moves on to the challenge.
int CastellanLink::StepTlsHandshake(bool bWriteEvent) {
  SSL* ssl = _socket.getSSLPtr();
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
  // could make a mere wait look like a failure.
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    if (bWriteEvent) {
      writeToLog(true, "SSL handshake was successful unexpectly after write phase...\n");
      Watch(EPOLLIN);
      return nConnectionStage;
    }
    writeToLog(true, "Completed SSL handshake to castellan\n");
    Watch(EPOLLIN);
    nConnectionStage = kStageAwaitingChallenge;
    // Records that came with the handshake's last flight are read now.
    if (SSL_pending(ssl) > 0) return ReadDuringLogin();
    return nConnectionStage;
  }
  const int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_WRITE) {
    Watch(EPOLLOUT);
    return nConnectionStage;
  }
  if (e == SSL_ERROR_WANT_READ) {
    Watch(EPOLLIN);
    return nConnectionStage;
  }
  PrintTlsErrors();
  // Read before LostConnectionToCS closes the session that holds the result.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    writeToLog(true, "castellan's certificate refused: %s\n", X509_verify_cert_error_string(verify));
  }
  writeToLog(true, bWriteEvent ? "SSL handshake with CS failed, library trace above\n"
                               : "SSL handshake with CS failed, library callback above\n");
  SwitchServers();
  LostConnectionToCS();
  return -1;
}

// Reads what has come and serves whole messages until the login is done or the buffer holds no
// more. A challenge is answered at any login stage, a response counts only after a login was sent,
// a heartbeat is passed over, and anything else drops the link.
int CastellanLink::ReadDuringLogin() {
  _bMayHoldMessages = true;
  if (_socket.nReadNonBlockingSocket() < 0) {
    writeToLog(true, "WARNING: broken connection to castellan during initial connect stages : %s\n",
               _socket.getErrorString().c_str());
    LostConnectionToCS();
    SwitchServers();
    return -1;
  }
  const time_t now = time(nullptr);
  char buf[DavAde::RelayMessageSocket::kDequeueRoom];
  int len = 0;
  // Stops as soon as the stage is active: messages behind the log-in answer stay in the socket for
  // HandleBufferedMessages, and _bMayHoldMessages stays true for them.
  while (nConnectionStage != kStageActive && _socket.bDequeueNetMessage(buf, &len)) {
    _ttLastServerMessage = now;
    const NetMessageType type(buf, len);
    if (type == NetMessageType::lCHALLENGE) {
      if (nConnectionStage != kStageAwaitingChallenge) {
        writeToLog(true, "INFO: challenge number recieved out of place, re-sending login\n");
      }
      // The login carries this number, so a new challenge needs a new login even when one is
      // already under way.
      nLastChallenge = DavAde::ChallengeNetMessage(buf, len).GetLoginNumber();
      if (SendLogin() < 0) return -1;
    } else if (type == NetMessageType::lRESPONSE && nConnectionStage == kStageLoginSent) {
      if (OnLoginAnswer(buf, len) < 0) return -1;
    } else if (type == NetMessageType::lHEARTBEAT) {
    } else {
      writeToLog(true, "E401: unexpected response to login from connection server\n");
      writeToLog(false, "Message contents: ");
      printchars(buf, len);
      writeToLog(false, "\n");
      LostConnectionToCS();
      return -1;
    }
  }
  return nConnectionStage;
}

// Asks to continue the earlier session if a login has succeeded before and was not disowned since;
// otherwise logs in as a new relay. The message must be encrypted before it is sent, and a failure
// of either drops the link and turns to the next server.
int CastellanLink::SendLogin() {
  RelayState& rs = Relay();
  const DavAde::Function function = bLoginContinue ? DavAde::Function::lCONTINUE : DavAde::Function::lRELAY;
  DavAde::LogInNetMessage login(rs.settings.sMyName, rs.settings.sMyPassword, function, rs.settings.sMyCompany,
                                rs.achMyDESKey, nLastChallenge);
  DavAde::RSAEncrypterImpl enc(rs.rsaPublicKey.get());
  if (!login.RSAEncrypt(&enc) || login.Send(true, _socket) <= 0) {
    writeToLog(true, "error sending log in message\n");
    LostConnectionToCS();
    SwitchServers();
    return -1;
  }
  writeToLog(true, "sent login- waiting for response\n");
  nConnectionStage = kStageLoginSent;
  return kStageLoginSent;
}

int CastellanLink::OnLoginAnswer(const char* data, int len) {
  RelayState& rs = Relay();
  writeToLog(true, "debug: got response\n");
  DavAde::ResponseNetMessage answer(data, len);
  // Taken over before the switch, so the identification and port messages sent below already find
  // the assigned id.
  DavAde::nSenderID = answer.GetClientID();
  std::string word;
  answer.GetReturnCode().ToString(word);
  writeToLog(true, "Server response: %s.\n", word.c_str());
  switch (answer.GetReturnCode().lValue) {
    case DavAde::ReturnCode::lOK:
      rs.bAccepting = true;
      if (bLoginContinue) {
        writeToLog(true, "Successful continuation with server %s\n", sLastServer.c_str());
        // Losses go before clients, and both go straight to the socket while the stage is not yet
        // active, so ForwardToCS cannot slip a queued message in between. The queue itself
        // survives a continued login.
        if (IdentifyLosses() < 0) {
          writeToLog(true, "error sending client loss identify messages to new server\n");
          LostConnectionToCS();
          return -1;
        }
        if (IdentifyClients() < 0) {
          writeToLog(true, "error sending client identify messages to new server\n");
          LostConnectionToCS();
          return -1;
        }
      } else {
        writeToLog(true, "Switched from server %s to server %s\n", sLastServer.c_str(), CurrentServer().c_str());
        writeToLog(true, "Need to ask clients to re-initiate\n");
        // A fresh session knows nothing of the old one, so the clients are mopped up and messages
        // queued for the old session are discarded.
        MopupCS();
        ClearCSQueue();
        sLastServer = CurrentServer();
      }
      // From now on a reconnect asks to continue, until a server answers lNO_CONTINUE.
      bLoginContinue = true;
      writeToLog(true, "assigned id number %u\n", DavAde::nSenderID.load());
      return AnnouncePorts();
    case DavAde::ReturnCode::lNO_CONTINUE:
      // The connection stays open and waits for another challenge, which SendLogin then answers
      // with a fresh relay login.
      bLoginContinue = false;
      writeToLog(true, "server didn't recognize our continue id\n");
      nConnectionStage = kStageAwaitingChallenge;
      return nConnectionStage;
    default:
      LostConnectionToCS();
      return -1;
  }
}

// Last step of the login. An address that is not configured or does not parse goes out as 0, and
// the login carries on without it.
int CastellanLink::AnnouncePorts() {
  const RelaySettings& s = Relay().settings;
  in_addr pub{};
  in_addr priv{};
  if (!s.sRequestedListenAddr.empty() && !stringToInAddr(s.sRequestedListenAddr, pub)) {
    writeToLog(true,
               "ERROR: Failed to parse public listen address '%s' - invalid IP format. Public IP will not be sent "
               "to castellan.\n",
               s.sRequestedListenAddr.c_str());
    pub.s_addr = 0;
  }
  if (!s.sRequestedPrivateListenAddr.empty() && !stringToInAddr(s.sRequestedPrivateListenAddr, priv)) {
    writeToLog(true,
               "ERROR: Failed to parse private listen address '%s' - invalid IP format. Private IP will not be "
               "sent to castellan.\n",
               s.sRequestedPrivateListenAddr.c_str());
    priv.s_addr = 0;
  }
  writeToLog(true,
             "sending relay port message with numeric network-order public IP %u, private IP %u, and ports plain "
             "tcp=%d, udp=%d, and ssl tcp=%d\n",
             pub.s_addr, priv.s_addr, s.msg_port, s.rtp_listen_port[0], s.ssl_msg_port);
  DavAde::RelayPortNetMessage ports(pub.s_addr, s.msg_port, s.rtp_listen_port[0], s.ssl_msg_port, priv.s_addr);
  if (ports.Send(true, _socket) <= 0) {
    writeToLog(true, "error sending port message\n");
    LostConnectionToCS();
    SwitchServers();
    return -1;
  }
  // Set only after the ports have gone out, because SendOnLink refuses to send before this stage.
  // The heartbeat period starts here too.
  nConnectionStage = kStageActive;
  tLastHeartbeat = time(nullptr);
  return kStageActive;
}

int CastellanLink::WaitUntilActive() {
  epoll_event events[kEpollEvents];
  while (nConnectionStage != kStageActive) {
    const int n = epoll_wait(ep_fd, events, kEpollEvents, kWaitMillis);
    // A signal only interrupted the wait; the attempt goes on with a new full wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      writeToLog(true, "Error: epoll failed. %s.\n", DavAde::get_strerror(errno).c_str());
      LostConnectionToCS();
      return -1;
    }
    if (n == 0) writeToLog(true, "waiting for login response timed out\n");
    const epoll_event* mine = nullptr;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == _fd) mine = &events[i];
    }
    if (mine == nullptr) {
      writeToLog(true, "cs epoll - no new data to operate on!\n");
      SwitchServers();
      LostConnectionToCS();
      return -1;
    }
    if (Advance(*mine) < 0) return -1;
  }
  return kStageActive;
}

// Starts the next attempt at once if enough time has passed since the failed one began, not since
// it failed. Otherwise the link stays idle and TimerDuties retries later.
void CastellanLink::RetryAfterFailure(bool bConnectPendingEvent) {
  writeToLog(true, bConnectPendingEvent ? "failure in connecttoserver connect pending, disconnecting\n"
                                        : "failure in connecttoserver, disconnecting\n");
  if (time(nullptr) - ttLastCSConnectAttempt >= static_cast<time_t>(connectRetry_secs)) {
    (void)ConnectToServer(false, nullptr);
  } else {
    writeToLog(true, "Throttling reconnect attempt, must wait at least %u seconds\n", connectRetry_secs);
  }
}

void CastellanLink::OnSocketEvent(const epoll_event& ev) {
  if (nConnectionStage != kStageActive) {
    // Noted before Advance, which changes the stage.
    const bool bPending = nConnectionStage == kStageConnectPending && (ev.events & EPOLLOUT) != 0;
    if (Advance(ev) < 0) {
      RetryAfterFailure(bPending);
      return;
    }
    // What came in the read that held the log-in answer is served now.
    if (IsActive()) HandleBufferedMessages();
    return;
  }
  ReadActiveLink();
}

void CastellanLink::ReadActiveLink() {
  _bMayHoldMessages = true;
  if (_socket.nReadNonBlockingSocket() < 0) {
    writeToLog(true, "WARNING: broken socket to castellan : %s\n", _socket.getErrorString().c_str());
    PrintTlsErrors();
    writeToLog(true, "Last message forwarded to CS before break: \n");
    // Prints at most the first 1024 bytes of the last message SendOnLink got through.
    printchars(_nmLastSentToCS.data(), static_cast<int>(std::min<size_t>(_nmLastSentToCS.size(), 1024)));
    writeToLog(false, "\n");
    LostConnectionToCS();
    return;
  }
  HandleBufferedMessages();
}

void CastellanLink::HandleBufferedMessages() {
  char buf[DavAde::RelayMessageSocket::kDequeueRoom];
  int len = 0;
  // The stage is asked before each message, so none is taken from the socket once the link is
  // down.
  while (IsActive() && _socket.bDequeueNetMessage(buf, &len)) {
    _ttLastServerMessage = LoopTime();
    // A sender id with its top bit set, negative as a signed number, is not valid; the message is
    // skipped but still counts as a sign of life.
    if (DavAde::GetNetMessageSenderID(buf, len) & 0x80000000u) {
      writeToLog(true, "Castellan message with invalid sender id string and len %u received, ignoring message\n",
                 static_cast<unsigned>(len));
      continue;
    }
    HandleServerMessage(buf, len);
  }
  // Cleared only when the loop ended because no whole message was left, not because the link went
  // down.
  if (IsActive()) _bMayHoldMessages = false;
}

// Drops the link, rotates the servers and, if the throttle allows, begins a non-blocking attempt.
// On return the stage is therefore idle or connect pending, not active.
void CastellanLink::CleanLinkSocket() {
  writeToLog(true, "cleanbadsocket was on connection server\n");
  LostConnectionToCS();
  SwitchServers();
  if (time(nullptr) - ttLastCSConnectAttempt >= static_cast<time_t>(connectRetry_secs)) {
    (void)ConnectToServer(false, nullptr);
  } else {
    writeToLog(true, "Throttling reconnect attempt, must wait at least %u seconds\n", connectRetry_secs);
  }
}

// False means the message did not go and the caller still has it. After a failed send the link has
// already been torn down by CleanLinkSocket.
bool CastellanLink::SendOnLink(NetMessage& msg) {
  if (_fd < 0 || !IsActive()) return false;
  if (msg.Send(true, _socket) <= 0) {
    writeToLog(true, "socket broken sending message to connection server!\n");
    CleanLinkSocket();
    return false;
  }
  _nmLastSentToCS.assign(msg.Data(), static_cast<size_t>(msg.Length()));
  queueLogPrintThreshold = 1;
  return true;
}

// Returns a positive length if the message went out directly, 0 if it was queued or dropped, and
// -1 if it could not be copied. The queue holds its own copies, so the caller keeps its message.
int CastellanLink::ForwardToCS(NetMessage& msg) {
  // With older messages waiting, a new one must line up behind them even on an active link, or it
  // would overtake them.
  if (IsActive() && _csForwardQueue.empty()) {
    const int n = msg.Length();
    if (SendOnLink(msg)) return n > 0 ? n : 1;
  }
  if (bDroppedWhileDown(msg.GetNetMsgType().lValue)) return 0;
  auto copy = std::make_unique<NetMessage>();
  if (!copy->bCreateFromNetMsg(msg)) {
    writeToLog(true, "WARNING: could not create queue copy of net message!\n");
    return -1;
  }
  // At the limit the oldest message makes room for the newest. The log reports the 1st, 1001st,
  // 2001st loss and so on.
  if (_csForwardQueue.size() >= kMaxForwardQueue) {
    _csForwardQueue.pop_front();
    if (++_nDroppedFromQueue % 1000 == 1) {
      writeToLog(true, "WARNING: queue to connection server full, %zu oldest messages dropped so far\n",
                 _nDroppedFromQueue);
    }
  }
  _csForwardQueue.push_back(std::move(copy));
  // Doubling keeps a long outage from filling the log: from a threshold of 1, lines come at 2, 3,
  // 5, 9 and 17 messages.
  if (_csForwardQueue.size() > queueLogPrintThreshold) {
    writeToLog(true, "TRACE: connection to CS not active, %zu messages queued\n", _csForwardQueue.size());
    queueLogPrintThreshold *= 2;
  }
  // A link that came up meanwhile takes the queue at once, in order.
  if (IsActive()) SendCSQueue();
  return 0;
}

size_t CastellanLink::SendCSQueue() {
  if (_csForwardQueue.empty()) return 0;
  writeToLog(true, "TRACE: have collected %zu messages to de-queue to server\n", _csForwardQueue.size());
  while (!_csForwardQueue.empty() && IsActive()) {
    // A message that cannot go yet keeps its place at the front.
    if (!SendOnLink(*_csForwardQueue.front())) break;
    // Removed only after the send succeeded, so a break loses nothing from the queue and the order
    // holds.
    _csForwardQueue.pop_front();
  }
  writeToLog(true, "TRACE: cleared CS queue to %zu messages\n", _csForwardQueue.size());
  queueLogPrintThreshold = _csForwardQueue.size() + 1;
  return _csForwardQueue.size();
}

void CastellanLink::ClearCSQueue() { _csForwardQueue.clear(); }

int CastellanLink::IdentifyClients() {
  auto& table = Relay().ctAuthClientTable;
  if (table.GetSize() > 0) {
    writeToLog(true, "identifying all %u currently connected clients to castellan\n",
               static_cast<unsigned>(table.GetSize()));
  }
  // Works from a list of descriptors and looks each one up again, skipping those the table no
  // longer has.
  for (const int fd : table.Descriptors()) {
    DavAde::RelayClient* c = table.Find(fd);
    if (c == nullptr) continue;
    DavAde::ConnectConfirmNetMessage confirm(c->GetClientID());
    if (confirm.Send(true, _socket) <= 0) {
      writeToLog(true, "didn't get through client list. ending identification loop\n");
      return -1;
    }
  }
  return 0;
}

// Reports the listed losses in order and erases those dealt with, so a later login resumes where
// this one broke off. With 7, 8 and 9 listed, 8 connected again and the send for 9 failing, 7 and
// 8 are erased, 9 stays and the result is -1.
int CastellanLink::IdentifyLosses() {
  writeToLog(true,
             "Sending list of clients that have disconnected from this relay while it was out of touch with "
             "connection server - list may be up to %zu clients long\n",
             _vRecentlyLost.size());
  auto& table = Relay().ctAuthClientTable;
  size_t done = 0;
  for (; done < _vRecentlyLost.size(); ++done) {
    const uint32_t id = _vRecentlyLost[done];
    // This client is back, so reporting it lost would be wrong; it still counts as done and leaves
    // the list.
    if (table.FindID(static_cast<int>(id)) != nullptr) continue;
    DavAde::LostConnectionNetMessage lost(static_cast<int>(id));
    if (lost.Send(true, _socket) <= 0) {
      writeToLog(true,
                 "didn't get through client list. ending loss identification loop after reporting/checking %u "
                 "entries\n",
                 static_cast<unsigned>(done));
      break;
    }
  }
  _vRecentlyLost.erase(_vRecentlyLost.begin(), _vRecentlyLost.begin() + static_cast<long>(done));
  return _vRecentlyLost.empty() ? 0 : -1;
}

// Does not look for duplicates; RemoveFromRecentlyLost takes out all instances of an id together.
void CastellanLink::AddToRecentlyLost(uint32_t nClientID) { _vRecentlyLost.push_back(nClientID); }

bool CastellanLink::RemoveFromRecentlyLost(uint32_t nClientID) {
  const size_t before = _vRecentlyLost.size();
  _vRecentlyLost.erase(std::remove(_vRecentlyLost.begin(), _vRecentlyLost.end(), nClientID), _vRecentlyLost.end());
  const size_t removed = before - _vRecentlyLost.size();
  if (removed == 0) return false;
  writeToLog(true, "Removed recently lost message on client %u from re-send list (%zu instances)\n", nClientID,
             removed);
  return true;
}

void CastellanLink::ConfirmFromRecentlyLost(uint32_t nClientID) {
  if (RemoveFromRecentlyLost(nClientID)) {
    writeToLog(true, "CS seems to have taken care of links for client %u\n", nClientID);
  }
}

// Entries cleared here are no longer reported by IdentifyLosses at the next continued login.
void CastellanLink::ClearRecentlyLost() {
  if (_vRecentlyLost.empty()) return;
  writeToLog(true, "periodic cleanup - removing %zu entries from recently lost array\n", _vRecentlyLost.size());
  _vRecentlyLost.clear();
}

// Does at most one duty a pass, in this order: abandon a silent link, send a heartbeat, retry an
// idle link.
void CastellanLink::TimerDuties() {
  RelayState& rs = Relay();
  const time_t now = rs.ttThisLoop;
  const double sinceMessage = difftime(now, _ttLastServerMessage);
  const double sinceAttempt = difftime(now, ttLastCSConnectAttempt);
  // Both times must be exceeded, or a fresh attempt after a long silence would be abandoned at
  // once for the age of the last message.
  if (nConnectionStage != kStageIdle && sinceMessage > kLinkIdleTimeout && sinceAttempt > kLinkIdleTimeout) {
    writeToLog(true, "abandoning connection with castellan - idle for %.0f seconds\n",
               sinceMessage < sinceAttempt ? sinceMessage : sinceAttempt);
    // A server that never let the login finish gives way to the next one; one that was active is
    // tried again first.
    if (nConnectionStage != kStageActive) SwitchServers();
    LostConnectionToCS();
    (void)ConnectToServer(false, nullptr);
    return;
  }
  // The heartbeat goes through ForwardToCS, so on an active link it also sets a waiting queue
  // moving.
  if (nConnectionStage == kStageActive && difftime(now, tLastHeartbeat) > kHeartbeatPeriod) {
    tLastHeartbeat = now;
    DavAde::HeartbeatNetMessage heartbeat;
    (void)ForwardToCS(heartbeat);
    return;
  }
  if (nConnectionStage == kStageIdle && sinceAttempt >= static_cast<double>(connectRetry_secs)) {
    const uint32_t away = rs.settings.nMaxTimeAwayFromCS;
    // A limit of 0 turns this off. With 600 set and the last server message 650 seconds old,
    // clients are dropped once: bAccepting then stays false until OnLoginAnswer gets an OK, while
    // the retries go on.
    if (rs.bAccepting && away != 0 && sinceMessage >= static_cast<double>(away)) {
      writeToLog(true,
                 "Haven't been able to reach connection server for %u seconds, dropping clients and hibernating "
                 "accepting new ones until connection made\n",
                 away);
      rs.bAccepting = false;
      MopupCS();
      ClearCSQueue();
    }
    writeToLog(true, "auto retrying connect to connection server\n");
    (void)ConnectToServer(false, nullptr);
  }
}

}  // namespace ferryman

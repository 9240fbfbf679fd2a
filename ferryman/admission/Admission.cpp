/*
 * Takes connections from the two listeners and carries each through tables of relay state until it
 * is refused, dropped or admitted. A plain connection starts in the loose table; a TLS one starts
 * in the handshaking table and moves to the loose table when its handshake completes. There its
 * buffered messages are read until a ticket arrives, and a good ticket moves it to the
 * authenticated table. Both waiting tables count together against one cap, and the oldest entry
 * gives way. Log lines about connections without a ticket share one limit, decided at accept and
 * remembered in the client.
 */
#include "Admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "CastellanLink.h"
#include "ClientMessages.h"
#include "ClientRemoval.h"
#include "ConnectConfirmNetMessage.h"
#include "EpollSet.h"
#include "LogLimit.h"
#include "NetAddress.h"
#include "NetUtils.h"
#include "RelayConnectNetMessage.h"
#include "RelayState.h"
#include "ResponseNetMessage.h"
#include "ServerLog.h"
#include "SocketHelpers.h"
#include "StatusKeyPostNetMessage.h"
#include "TicketCheck.h"
#include "TlsSetup.h"

namespace ferryman {

namespace {

using DavAde::NetMessageType;
using DavAde::RelayClient;

// The log formats of one listener. The argument lists are fixed by the calls: failure takes an int
// error number, notAccepting and limited take an address string, accepted takes an address string
// and an int port. Both tables must keep to them.
struct AcceptTexts {
  const char* failure;
  const char* notAccepting;
  const char* limited;
  const char* accepted;
};

constexpr AcceptTexts kPlainTexts = {
    "Warning: socket accept call returned -1 with error %d\n",
    "No connection to CS, not accepting connection from %s\n",
    "Blocking connection from %s temporarily, limit exceeded\n",
    "New client request received from %s(%d)\n",
};
constexpr AcceptTexts kTlsTexts = {
    "Warning ssl socket accept call return -1 with error %d\n",
    "No connection with CS, not accepting SSL connect from %s\n",
    "Blocking SSL connection from %s temporarily, limit exceeded\n",
    "New SSL client request received from %s(%d)\n",
};

// The oldest connection that has not presented a ticket (handshakes
// included): the first of either table, whichever was accepted first.
bool bCloseOldestPreLogin() {
  RelayState& rs = Relay();
  DavAde::RelayClientTable* table = nullptr;
  RelayClient* oldest = nullptr;
  // Only the first entry of each table is compared. With a handshake accepted at 100 and a loose
  // client at 97, the loose one is chosen; on equal times the handshake goes, since the comparison
  // is strict.
  for (DavAde::RelayClientTable* t : {&rs.ctSslHandshakingTable, &rs.ctLooseClientTable}) {
    RelayClient* first = t->First();
    if (first != nullptr && (oldest == nullptr || first->ttAccepted < oldest->ttAccepted)) {
      oldest = first;
      table = t;
    }
  }
  if (oldest == nullptr) return false;
  static LogLimit evicted("closing the oldest pre-log-in connection", kTicketlessLoggedPerWindow,
                          kTicketlessLogWindowSecs, kTicketlessLogMaxWindowSecs);
  // The hold-back test comes first, so a line that is held back does not use up the allowance of
  // the eviction limit.
  if (!bHoldBackLine(*oldest) && evicted.Allow()) {
    sockaddr_in peer{};
    oldest->GetAddress(peer);
    writeToLog(true, "WARNING: %zu connections without a ticket, closing the oldest, from %s\n",
               rs.ctSslHandshakingTable.GetSize() + rs.ctLooseClientTable.GetSize(),
               getIpStringFromAddr(peer).c_str());
  }
  DeleteClient(*table, oldest->getMsgSockFileDesc());
  return true;
}

// Stops both listeners from waking the loop and notes the time, from which ResumeListeners
// measures the rest. A second call while paused changes nothing, so the first pause time stands.
void PauseListeners() {
  RelayState& rs = Relay();
  if (rs.bListenersPaused) return;
  (void)removeFromEpoll(rs.connect_listen_sockfd);
  if (rs.ssl_listen_sockfd > 0) (void)removeFromEpoll(rs.ssl_listen_sockfd);
  rs.bListenersPaused = true;
  rs.ttListenersPaused = rs.ttThisLoop;
}

// Out of descriptors: the listener stays readable, so accepting again at
// once would spin. A pre-log-in connection makes room; with none, the
// listeners rest until a descriptor is freed.
void OnDescriptorsExhausted(const AcceptTexts& texts, int err) {
  static LogLimit exhausted("accept failed for lack of descriptors", 1);
  if (exhausted.Allow()) writeToLog(true, texts.failure, err);
  RelayState& rs = Relay();
  const size_t preLogin = rs.ctSslHandshakingTable.GetSize() + rs.ctLooseClientTable.GetSize();
  // The cap can only fall here. Were the headroom 10, 50 waiting connections would give a cap of
  // 40, while 10 or fewer give a cap of 1. The lowered cap also governs later accepts in
  // AcceptOne.
  rs.nPreLoginCap = std::min(rs.nPreLoginCap, preLogin > kDescriptorHeadroom ? preLogin - kDescriptorHeadroom : 1);
  while (rs.ctSslHandshakingTable.GetSize() + rs.ctLooseClientTable.GetSize() > rs.nPreLoginCap) {
    if (!bCloseOldestPreLogin()) break;
  }
  // One more is closed beyond the cap, so a count already at or below it still gives up a
  // connection. Only when none is left do the listeners pause.
  if (!bCloseOldestPreLogin()) PauseListeners();
}

// One limit for the whole program run, shared by AcceptOne, which asks it once per connection, and
// by bHoldBackLine, which reports to it the lines left out.
LogLimit& TicketlessLog() {
  static LogLimit limit("line of a connection that has shown no ticket", kTicketlessLoggedPerWindow,
                        kTicketlessLogWindowSecs, kTicketlessLogMaxWindowSecs);
  return limit;
}

// Accepts one connection and applies the accept rules; the descriptor, or
// -1 when there is none or it was refused (and closed). bHeldBack: the
// connection's lines are to be held back.
int AcceptOne(int listener, const AcceptTexts& texts, sockaddr_in& peer, bool& bHeldBack) {
  RelayState& rs = Relay();
  socklen_t len = sizeof peer;
  // The new descriptor is non-blocking from the start, because the handshake and the reads run on
  // the event loop and must not stall it.
  const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Saved at once, since later calls, logging included, may overwrite errno.
    const int err = errno;
    if (err == EMFILE || err == ENFILE) {
      OnDescriptorsExhausted(texts, err);
    } else if (err != EAGAIN && err != EWOULDBLOCK) {
      // The listener is non-blocking: another pass may have taken the connection.
      static LogLimit failed("accept failed");
      if (failed.Allow()) writeToLog(true, texts.failure, err);
    }
    return -1;
  }
  const std::string addr = getIpStringFromAddr(peer);
  // The connection is accepted first and then closed; left in the queue it would keep the listener
  // readable. Returning here also means that it is not counted against its address below.
  if (!rs.bAccepting) {
    close(fd);
    static LogLimit notAccepting("connection refused while away from the connection server",
                                 kTicketlessLoggedPerWindow, kTicketlessLogWindowSecs, kTicketlessLogMaxWindowSecs);
    if (notAccepting.Allow()) writeToLog(true, texts.notAccepting, addr.c_str());
    return -1;
  }
  if (!rs.limits.ipAcceptHistory.Count(addr, rs.ttThisLoop)) {
    close(fd);
    static LogLimit limited("connection refused over the per-address limit", kTicketlessLoggedPerWindow,
                            kTicketlessLogWindowSecs, kTicketlessLogMaxWindowSecs);
    if (limited.Allow()) writeToLog(true, texts.limited, addr.c_str());
    return -1;
  }
  // Room is made before the caller adds the new connection. At a cap of 100 with 100 waiting, one
  // is closed and the new one brings the count back to 100.
  if (rs.ctSslHandshakingTable.GetSize() + rs.ctLooseClientTable.GetSize() >=
      std::min(kMaxPreLoginConnections, rs.nPreLoginCap)) {
    (void)bCloseOldestPreLogin();
  }
  // The verdict is taken once and then kept by the client, so the lines of a connection are held
  // back or written together until it shows a ticket.
  bHeldBack = !TicketlessLog().Allow();
  if (!bHeldBack) writeToLog(true, texts.accepted, addr.c_str(), static_cast<int>(getPortFromAddrForLog(peer)));
  return fd;
}

void Admit(RelayClient& client, const char* data, int len);

// Ends a pre-log-in connection whose input went over the cap or that sent
// nothing but malformed frames for a while; true when it was ended. The
// cap is judged at an unauthorised message (bJudge) and at dropped frames:
// a connection that only sends heartbeats waits for its ticket however
// many it sends, and the 15-second limit bounds it.
bool bOverPreLoginLimits(RelayClient& c, int fd, bool bJudge) {
  RelayState& rs = Relay();
  DavAde::RelayMessageSocket& socket = c.GetMessageSocket();
  // Dropped bytes are added even when no judgement follows, so that a later call sees them in the
  // total.
  const uint32_t dropped = socket.TakeDroppedBytes();
  c.IncrementTcpInputByteCounter(dropped);
  if (!bJudge && dropped == 0) return false;
  // Exactly 20000 bytes still pass; 20001 are over.
  const bool bOverCap = c.GetTcpInputByteCounter() > kPreloginMaxAllowedTcpBytes;
  if (!bOverCap && !socket.bTooManyMalformed()) return false;
  sockaddr_in peer{};
  c.GetAddress(peer);
  const std::string addr = getIpStringFromAddr(peer);
  const int port = getPortFromAddrForLog(peer);
  static LogLimit overLimit("pre-log-in client over an input limit");
  if (!bHoldBackLine(c) && overLimit.Allow()) {
    if (bOverCap) {
      writeToLog(true, "WARNING: input TCP count on pre-log-in client at %s(%d)  over limit : %u bytes\n",
                 addr.c_str(), port, c.GetTcpInputByteCounter());
    } else {
      writeToLog(true, "WARNING: closing pre-log-in client at %s(%d) after %u malformed frames in a row\n",
                 addr.c_str(), port, DavAde::RelayMessageSocket::kMalformedRunLimit);
    }
  }
  // The client behind c is gone after this, so a caller that gets true must return without
  // touching it.
  DeleteClient(rs.ctLooseClientTable, fd);
  return true;
}

// Takes the messages buffered for a pre-log-in connection, one after another.
void ServePreLogin(int fd) {
  RelayState& rs = Relay();
  char buf[DavAde::RelayMessageSocket::kDequeueRoom];
  int len = 0;
  static LogLimit firstGeneration("log in net message from a first-generation client");
  static LogLimit unauthorized("message type from an unauthorized client");
  for (;;) {
    // Looked up by descriptor in each pass, so the loop ends once the connection has left the
    // table.
    RelayClient* c = rs.ctLooseClientTable.Find(fd);
    if (c == nullptr) return;
    const bool bGot = c->GetMessageSocket().bDequeueNetMessage(buf, &len);
    // The limits are checked before bGot is looked at, because a dequeue that yields no message
    // may still have dropped malformed bytes.
    if (bOverPreLoginLimits(*c, fd, false) || !bGot) return;
    c->GetMessageSocket().NoteWellFormed();
    const int msgLen = len > DavAde::NetMessage::nMAX_MSG_LEN ? DavAde::NetMessage::nMAX_MSG_LEN : len;
    c->IncrementTcpInputByteCounter(static_cast<uint32_t>(msgLen));
    const long type = NetMessageType(buf, msgLen).lValue;
    if (type == NetMessageType::lLOGIN) {
      if (!bHoldBackLine(*c) && firstGeneration.Allow()) {
        writeToLog(true, "log in net message recieved from voro1 client\n");
      }
    } else if (type == NetMessageType::lREL_CONN) {
      // Admit may delete the client or move it to another table, so c is not used afterwards and
      // the loop ends whatever the verdict.
      Admit(*c, buf, msgLen);
      // Admitted: what came behind the ticket is served as an admitted
      // client's, without waiting for more bytes.
      if (rs.ctAuthClientTable.Find(fd) != nullptr) (void)ServeBufferedMessages(fd);
      return;
    } else if (type == NetMessageType::lHEARTBEAT) {
    } else {
      if (!bHoldBackLine(*c) && unauthorized.Allow()) {
        sockaddr_in peer{};
        c->GetAddress(peer);
        writeToLog(true, "Message type 0x%02x received from unauthorized client at %s(%d)- discarded\n",
                   static_cast<unsigned>(static_cast<unsigned char>(buf[0])), getIpStringFromAddr(peer).c_str(),
                   static_cast<int>(getPortFromAddrForLog(peer)));
      }
      // Only here is the cap judged without dropped bytes. Heartbeats adding up to 20500 bytes
      // leave the connection open, but one unauthorised message after them ends it.
      if (bOverPreLoginLimits(*c, fd, true)) return;
    }
  }
}

// Judges the ticket in a message and answers it. The client stays in the loose table until the
// replies are sent, so a refusal or a failed send deletes it from there; only then is it moved and
// the connection server told.
void Admit(RelayClient& client, const char* data, int len) {
  RelayState& rs = Relay();
  const int fd = client.getMsgSockFileDesc();
  const DavAde::RelayConnectNetMessage msg(data, len);
  const uint32_t id = msg.GetClientID();
  sockaddr_in peer{};
  client.GetAddress(peer);
  if (client.bLogHeldBack) {
    // It shows a ticket: its accept is told now, before the verdict.
    client.bLogHeldBack = false;
    // The listener is not known here, so the presence of a TLS object tells which texts apply.
    const AcceptTexts& texts = client.GetMessageSocket().getSSLPtr() != nullptr ? kTlsTexts : kPlainTexts;
    writeToLog(true, texts.accepted, getIpStringFromAddr(peer).c_str(), static_cast<int>(getPortFromAddrForLog(peer)));
  }
  const TicketVerdict verdict =
      CheckTicket(msg, peer.sin_addr.s_addr, rs.dksDESKeySched, time(nullptr), rs.limits.idTixAcceptHistory);
  // Even with an accepted ticket, the ID must lie between 1 and 0x7FFFFFFF, so that the casts to
  // int below keep it positive.
  if (verdict != TicketVerdict::kAccepted || id == 0 || id > 0x7FFFFFFFu) {
    DavAde::ResponseNetMessage refusal(id, DavAde::ReturnCode(DavAde::ReturnCode::lUNAUTHORIZED));
    if (refusal.Send(true, client.GetMessageSocket()) <= 0) {
      writeToLog(true, "WARNING: error sending authorization failed msg to client - was closing anyway\n");
    }
    writeToLog(true, "client ID %d sent invalid ticket\n", static_cast<int>(id));
    DeleteClient(rs.ctLooseClientTable, fd);
    return;
  }
  writeToLog(true, "authenticated ticket for client %d\n", static_cast<int>(id));
  // A client that reconnects replaces its earlier connection. The old one is closed before the new
  // one is added, so the two never stand under the same ID.
  if (RelayClient* older = rs.ctAuthClientTable.FindID(static_cast<int>(id))) {
    writeToLog(true, "closing older connection with ID %d\n", static_cast<int>(id));
    DeleteClient(rs.ctAuthClientTable, older->getMsgSockFileDesc());
  }
  DavAde::ResponseNetMessage ok(DavAde::nSenderID, DavAde::ReturnCode(DavAde::ReturnCode::lOK));
  bool bSent = ok.Send(true, client.GetMessageSocket()) > 0;
  if (bSent && rs.settings.bBroadcastPlusServer) {
    DavAde::StatusKeyPostNetMessage bplus("BroadcastPlusServer", "true");
    bSent = bplus.Send(true, client.GetMessageSocket()) > 0;
  }
  if (!bSent) {
    writeToLog(true, "error sending OK response\n");
    DeleteClient(rs.ctLooseClientTable, fd);
    return;
  }
  // From here on client must not be used, as its entry leaves the loose table. The descriptor
  // stays the same, so its epoll registration is left alone.
  RelayClient moved;
  if (!rs.ctLooseClientTable.bTakeOut(fd, moved)) return;
  moved.SetLastMessageTime(rs.ttClientClock);
  RelayClient* admitted = rs.ctAuthClientTable.Add(std::move(moved));
  if (admitted == nullptr) return;
  rs.ctAuthClientTable.SetClientID(*admitted, static_cast<int>(id));
  Link().RemoveFromRecentlyLost(id);
  // Sent only after the client stands in the authenticated table under its ID.
  DavAde::ConnectConfirmNetMessage confirm(static_cast<int>(id));
  (void)Link().ForwardToCS(confirm);
}

}  // namespace

// Without bForce the listeners rest for at least kListenerPauseSecs; with it they return at once.
void ResumeListeners(bool bForce) {
  RelayState& rs = Relay();
  if (!rs.bListenersPaused) return;
  if (!bForce && rs.ttThisLoop - rs.ttListenersPaused < kListenerPauseSecs) return;
  rs.bListenersPaused = false;
  (void)addToEpollForRead(rs.connect_listen_sockfd);
  if (rs.ssl_listen_sockfd > 0) (void)addToEpollForRead(rs.ssl_listen_sockfd);
}

// True tells the caller to leave the line out. Asking has an effect, since each true answer is
// counted as a suppressed line, so ask once per line.
bool bHoldBackLine(RelayClient& client) {
  if (!client.bLogHeldBack) return false;
  TicketlessLog().Suppress();
  return true;
}

// For callers that hold only a descriptor. One found in neither waiting table gives false, so its
// line is written.
bool bHoldBackLine(int fd) {
  RelayState& rs = Relay();
  RelayClient* c = rs.ctLooseClientTable.Find(fd);
  if (c == nullptr) c = rs.ctSslHandshakingTable.Find(fd);
  return c != nullptr && bHoldBackLine(*c);
}

void AcceptPlain() {
  RelayState& rs = Relay();
  sockaddr_in peer{};
  bool bHeldBack = false;
  const int fd = AcceptOne(rs.connect_listen_sockfd, kPlainTexts, peer, bHeldBack);
  if (fd < 0) return;
  if (!bSetNoDelay(fd)) writeToLog(true, "setsockopt TCP_NODELAY: %s\n", DavAde::get_strerror(errno).c_str());
  RelayClient client{DavAde::RelayMessageSocket(fd, peer)};
  client.SetLastMessageTime(rs.ttClientClock);
  client.ttAccepted = rs.ttClientClock;
  client.bLogHeldBack = bHeldBack;
  if (rs.ctLooseClientTable.Add(std::move(client)) == nullptr) return;
  // Without a registration no event would ever reach this connection, so it is dropped at once.
  if (!addToEpollForRead(fd)) DeleteClient(rs.ctLooseClientTable, fd);
}

void AcceptTls() {
  RelayState& rs = Relay();
  sockaddr_in peer{};
  bool bHeldBack = false;
  const int fd = AcceptOne(rs.ssl_listen_sockfd, kTlsTexts, peer, bHeldBack);
  if (fd < 0) return;
  bSetNoDelay(fd);
  SSL* ssl = SSL_new(rs.sslctx_server.get());
  // No client object holds the descriptor yet, so it is closed by hand.
  if (ssl == nullptr) {
    close(fd);
    return;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  RelayClient client{DavAde::RelayMessageSocket(fd, peer, ssl)};
  client.SetLastMessageTime(rs.ttClientClock);
  client.ttAccepted = rs.ttClientClock;
  client.bLogHeldBack = bHeldBack;
  RelayClient* added = rs.ctSslHandshakingTable.Add(std::move(client));
  if (added == nullptr) return;
  // Writable at once: the next wait starts the handshake.
  if (!addToEpollForWrite(fd)) {
    DeleteClient(rs.ctSslHandshakingTable, fd);
    return;
  }
  if (!bHoldBackLine(*added)) writeToLog(true, "Starting SSL handshake on socket %u\n", static_cast<unsigned>(fd));
}

void StepTlsHandshake(int fd) {
  RelayState& rs = Relay();
  RelayClient* c = rs.ctSslHandshakingTable.Find(fd);
  if (c == nullptr) return;
  SSL* ssl = c->GetMessageSocket().getSSLPtr();
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // could make a mere wait look like a failure.
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    if (!bHoldBackLine(*c)) writeToLog(true, "Completed SSL handshake on socket %u\n", static_cast<unsigned>(fd));
    RelayClient moved;
    // The same client object moves on and ttAccepted is not set anew, so time spent in the
    // handshake counts towards its age among the waiting connections.
    if (!rs.ctSslHandshakingTable.bTakeOut(fd, moved)) return;
    if (rs.ctLooseClientTable.Add(std::move(moved)) == nullptr) return;
    (void)removeFromEpoll(fd);
    (void)addToEpollForRead(fd);
    // The client may have sent its ticket with the handshake's last flight.
    ReadPreLogin(fd, EPOLLIN);
    return;
  }
  (void)removeFromEpoll(fd);
  const int e = SSL_get_error(ssl, r);
  // The descriptor is registered again only for the direction that TLS asks for. Waiting for
  // writability while the peer's data is due would wake the loop for nothing.
  if (e == SSL_ERROR_WANT_READ) {
    (void)addToEpollForRead(fd);
    return;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    (void)addToEpollForWrite(fd);
    return;
  }
  if (bHoldBackLine(*c)) {
    // Cleared here because this path skips the printing that would otherwise empty the queue.
    ERR_clear_error();
    DeleteClient(rs.ctSslHandshakingTable, fd);
    return;
  }
  std::string why;
  if (e == SSL_ERROR_SSL) {
    ERR_print_errors_cb(sslErrorCallback, nullptr);
    why = "SSL_ERROR_SSL, see callback above";
  } else if (e == SSL_ERROR_SYSCALL) {
    ERR_print_errors_cb(sslErrorCallback, nullptr);
    why = "SSL_ERROR_SYSCALL, see callback above, errno=" + DavAde::get_strerror(errno);
  } else {
    why = "SSL error code " + std::to_string(e);
  }
  writeToLog(true, "SSL handshake failed on socket %u: %s\n", static_cast<unsigned>(fd), why.c_str());
  DeleteClient(rs.ctSslHandshakingTable, fd);
}

void ReadPreLogin(int fd, uint32_t events) {
  RelayState& rs = Relay();
  RelayClient* c = rs.ctLooseClientTable.Find(fd);
  if (c == nullptr) return;
  if (events & EPOLLIN) {
    // The error text comes from the client's own socket, so the line is written before the client
    // is deleted.
    if (c->GetMessageSocket().nReadNonBlockingSocket() < 0) {
      sockaddr_in peer{};
      c->GetAddress(peer);
      if (!bHoldBackLine(*c)) {
        writeToLog(true, "Socket connection broken fd %u, with client %s(%d) : %s\n", static_cast<unsigned>(fd),
                   getIpStringFromAddr(peer).c_str(), static_cast<int>(getPortFromAddrForLog(peer)),
                   c->GetMessageSocket().getErrorString().c_str());
      }
      DeleteClient(rs.ctLooseClientTable, fd);
      return;
    }
  }
  ServePreLogin(fd);
}

}  // namespace ferryman

#include "ClientLogin.h"

// DES is deprecated in OpenSSL 3; the clients' personal keys are DES keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <map>
#include <string>

#include "AddressQuota.h"
#include "CastellanSettings.h"
#include "HandshakeLog.h"
#include "LogLimit.h"
#include "DirectClientMessages.h"
#include "MessageSocket.h"
#include "LogInNetMessage.h"
#include "NetAddress.h"
#include "RSACrypt.h"
#include "ResponseNetMessage.h"
#include "ServerListNetMessage.h"
#include "VoroDBConn.h"

#include "CastellanGlobals.h"
#include "ChallengeNetMessage.h"
#include "Client.h"
#include "Disconnect.h"
#include "EpollSet.h"
#include "MainThreadContext.h"
#include "LogInDecrypter.h"
#include "LogInSession.h"
#include "LoginVerifier.h"
#include "SessionWorkers.h"
#include "ServerLog.h"
#include "TlsSetup.h"

namespace {

using DavAde::Client;

// 1 to 2^31-1: a stored challenge of 0 means "none issued".
int DrawChallenge() {
  for (;;) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return -1;
    const int n = static_cast<int>(r & 0x7fffffffu);
    if (n != 0) return n;
  }
}

// A connection that keeps guessing is closed instead of being answered again.
constexpr int kMaxRefusedLogIns = 5;
constexpr int kRelaySendBufSize = 10485760;
constexpr int kServerListCapacity = 16;

// Refused log-ins per connection, keyed by descriptor; an entry whose client
// is gone (the descriptor was reused) starts again at 0.
struct RefusalCount {
  std::weak_ptr<Client> client;
  int count = 0;
};
std::map<int, RefusalCount> gRefusals;

int CountRefusal(const std::shared_ptr<Client>& client) {
  RefusalCount& entry = gRefusals[client->getMsgSockFileDesc()];
  if (entry.client.lock() != client) entry = RefusalCount{client, 0};
  return ++entry.count;
}

void ForgetRefusals(const std::shared_ptr<Client>& client) {
  auto it = gRefusals.find(client->getMsgSockFileDesc());
  if (it != gRefusals.end() && it->second.client.lock() == client) gRefusals.erase(it);
  // Entries of connections that ended are of no use to anyone.
  for (auto i = gRefusals.begin(); i != gRefusals.end();) i = i->second.client.expired() ? gRefusals.erase(i) : ++i;
}

struct LogInEvent {
  MainThreadContext& ctx;
  const std::shared_ptr<Client>& client;
  int fd;
  bool* pbValid;

  VoroDBConn& db() const { return *ctx.db_mainthread; }
  void Drop() const {
    CleanBadSocket(db(), fd);
    *pbValid = false;
  }
  // Sends msg; a failed send drops the connection. False when dropped.
  bool SendOrDrop(DavAde::NetMessage& msg) const {
    if (msg.Send(true, *client->GetMessageSocket()) > 0) return true;
    Drop();
    return false;
  }
  bool SendResponse(uint32_t id, long code) const {
    DavAde::ResponseNetMessage response(id, DavAde::ReturnCode(code));
    return SendOrDrop(response);
  }
  bool Challenge() const {
    if (IssueChallenge(client) > 0) return true;
    Drop();
    return false;
  }
};

// Counts a refused log-in; true when it is the last one this connection
// gets: it is answered, but with no new challenge, and then closed.
bool IsLastRefusal(const LogInEvent& ev) { return CountRefusal(ev.client) >= kMaxRefusedLogIns; }

void CloseAfterLastRefusal(const LogInEvent& ev) {
  if (!*ev.pbValid) return;
  writeToLog(true, "Closing connection on fd %d after %d refused log-ins\n", ev.fd, kMaxRefusedLogIns);
  ev.Drop();
}

void RefuseUndecryptable(const LogInEvent& ev) {
  static LogLimit limit("could not decrypt login packet");
  if (limit.Allow()) writeToLog(true, "could not decrypt login packet\n");
  ev.SendResponse(0, DavAde::ReturnCode::lUNAUTHORIZED);
}

void RefuseAsServerError(const LogInEvent& ev) {
  writeToLog(true, "Connection to authentication server error\n");
  ev.SendResponse(0, DavAde::ReturnCode::lUNAUTHORIZED);
}

// Answer and a fresh challenge, except to a log-in with no name.
void RefuseWithNewChallenge(const LogInEvent& ev, const std::string& name, bool bChallenge) {
  if (name.empty()) return;
  if (!ev.SendResponse(0, DavAde::ReturnCode::lUNAUTHORIZED)) return;
  if (bChallenge) (void)ev.Challenge();
}

void RaiseRelaySendBuffer(int fd, int id) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return;
  // The kernel reports twice the size it was given.
  if (size / 2 >= kRelaySendBufSize) return;
  const int wanted = kRelaySendBufSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != 0) return;
  len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return;
  writeToLog(true, "Increased tx buffer to the relay server %u to %u (wanted %u)\n", static_cast<unsigned>(id),
             static_cast<unsigned>(size / 2), static_cast<unsigned>(wanted));
}

// The server list that ends every log-in's answers, framed.
void AppendServerList(VoroDBConn& db, std::string& out) {
  uint32_t addresses[VoroDBConn::kServerListCapacity] = {};
  int count = kServerListCapacity;
  (void)db.bGetServerList(addresses, count);
  count = std::max(0, std::min(count, kServerListCapacity));
  DavAde::ServerListNetMessage list(addresses, count);
  list.GetSendBuffer(true, out);
}

// The connection has had every answer of its log-in, the server list last.
void CompleteLogIn(const LogInEvent& ev, const std::string& usertype) {
  if (!*ev.pbValid) return;
  ForgetRefusals(ev.client);
  if (VoroDBConn::IsRelay(usertype)) {
    ev.client->SetClientState(Client::VCS_AUTHENTICATED_RELAY);
    writeToLog(true, "TRACE: addition to relay table\n");
    RaiseRelaySendBuffer(ev.fd, ev.client->GetClientID());
  } else {
    ev.client->SetClientState(Client::VCS_AUTHENTICATED);
  }
}

// An earlier connection of the account whose session the session work has
// already dealt with. Only that very connection goes: its descriptor may
// belong to another by now.
void TakeOutConnection(const std::weak_ptr<Client>& older) {
  const auto client = older.lock();
  if (!client) return;
  const int fd = client->getMsgSockFileDesc();
  if (ctClients.bFileDescLookUp(fd) != client) return;
  removeFromEpoll(fd);
  ctClients.bRemoveFromTableByFileDesc(fd);
}

bool SendFrameOrDrop(const LogInEvent& ev, const std::string& frame) {
  DavAde::MessageSocket& socket = *ev.client->GetMessageSocket();
  const int n = static_cast<int>(frame.size());
  if (socket.write_n_with_timeout(socket.getMsgSockFileDesc(), frame.data(), n, 0, 1000) == n) return true;
  ev.Drop();
  return false;
}

// The main thread's half of a log-in's session work: the connection takes
// the session and gets the answers in the order the work made them.
void ApplySessionOutcome(const LogInEvent& ev, SessionOutcome& o) {
  for (const auto& older : o.connectionsLeft) TakeOutConnection(older);
  switch (o.end) {
    case SessionOutcome::End::kSkipped:
      return;
    case SessionOutcome::End::kServerError:
      RefuseAsServerError(ev);
      return;
    case SessionOutcome::End::kNoContinue: {
      const bool bLast = IsLastRefusal(ev);
      if (ev.SendResponse(0, DavAde::ReturnCode::lNO_CONTINUE) && !bLast) (void)ev.Challenge();
      if (bLast) CloseAfterLastRefusal(ev);
      return;
    }
    case SessionOutcome::End::kComplete:
    case SessionOutcome::End::kDrop:
      break;
  }
  if (o.id != 0) ev.client->SetClientID(static_cast<int>(o.id));
  // One write for all of them: each write wakes the client, and on a busy
  // machine every wake-up can cost the main loop its core.
  std::string serverList;
  if (o.end == SessionOutcome::End::kComplete) AppendServerList(ev.db(), serverList);
  std::string answers;
  size_t size = serverList.size();
  for (const std::string& frame : o.frames) size += frame.size();
  // Reserved up front: a growing copy would leave key bytes behind unwiped.
  answers.reserve(size);
  for (const std::string& frame : o.frames) answers += frame;
  answers += serverList;
  const bool bSent = SendFrameOrDrop(ev, answers);
  OPENSSL_cleanse(&answers[0], answers.size());
  o.Wipe();
  if (!bSent) return;
  if (o.end == SessionOutcome::End::kDrop) {
    ev.Drop();
    return;
  }
  CompleteLogIn(ev, o.usertype);
}

// What a decrypted log-in asks for, kept while its password is checked.
struct LogInAttempt {
  std::string name;
  std::string company;
  std::string password;
  bool bContinue = false;
  bool bRelay = false;    // asks for a relay's session
  uint32_t senderId = 0;  // the session a continuation asks for
  int answer = 0;         // the challenge number the client answered
  int expected = 0;       // the challenge it was given (0: none)
  DES_cblock key{};
  bool bKeyOk = false;
  std::string usertype;  // as the password check read it (empty: unknown)

  void WipePassword() {
    // The whole buffer: a string that was moved from may keep its old bytes.
    password.resize(password.capacity());
    if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
    password.clear();
  }
  void Wipe() {
    WipePassword();
    OPENSSL_cleanse(key, sizeof key);
  }
};

// A peer can send refused log-ins on connection after connection: the log
// takes a few a second.
void LogRefusal(const LogInEvent& ev, const LogInAttempt& a, bool bWrongChallenge) {
  static LogLimit limit("log-in refused");
  if (!limit.Allow()) return;
  if (bWrongChallenge) {
    writeToLog(true, "challenge presented was %d, expected was %d\n", a.answer, a.expected);
  } else if (!a.bKeyOk) {
    writeToLog(true, "login for %s denied due to passing of invalid/weak personal generated DES key\n",
               a.name.c_str());
  } else {
    writeToLog(true, "%s with incorrect password guess denied access, processed on fd %u\n", a.name.c_str(),
               static_cast<unsigned>(ev.fd));
  }
}

[[nodiscard]] bool IsGranted(const LogInAttempt& a, int result) {
  return result == 1 && a.expected != 0 && a.answer == a.expected && a.bKeyOk;
}

void LogGrant(const LogInAttempt& a) {
  writeToLog(true, "Login granted for %s %s %s\n", a.company.c_str(), a.name.c_str(),
             a.bContinue ? "(continue session requested)" : "(new session requested)");
}

SessionRequest RequestFor(const LogInEvent& ev, const LogInAttempt& a) {
  SessionRequest r;
  r.client = ev.client;
  r.company = a.company;
  r.name = a.name;
  r.bContinue = a.bContinue;
  r.continueId = a.senderId;
  std::copy(a.key, a.key + sizeof a.key, r.key);
  r.usertype = a.usertype;
  sockaddr_in si{};
  ev.client->GetAddress(si);
  r.clientAddress = getIpFromAddr(si).value();
  return r;
}

// The decision on a checked log-in; result is what nAuthenticate gave.
void DecideLogIn(const LogInEvent& ev, LogInAttempt& a, int result) {
  const bool bChallengeOk = a.expected != 0 && a.answer == a.expected;
  if (result < 0) {
    RefuseAsServerError(ev);
    if (IsLastRefusal(ev)) CloseAfterLastRefusal(ev);
  } else if (result == 1 && bChallengeOk && a.bKeyOk) {
    LogGrant(a);
    SessionRequest r = RequestFor(ev, a);
    SessionOutcome o = a.bContinue ? ContinueSession(ev.db(), r) : OpenNewSession(ev.db(), r);
    r.Wipe();
    ApplySessionOutcome(ev, o);
  } else {
    LogRefusal(ev, a, result == 1 && !bChallengeOk);
    const bool bLast = IsLastRefusal(ev);
    RefuseWithNewChallenge(ev, a.name, !bLast);
    if (bLast) CloseAfterLastRefusal(ev);
  }
  a.Wipe();
}

// Log-ins whose password is being checked by the verifier pool. While one is
// pending its connection is not read (its further messages wait in the
// socket and in its buffer) and epoll reports only the peer's hang-up, so
// the connection's messages are handled in order after the decision.
// A granted log-in then stays pending the same way while the session workers
// make or find its session.
struct PendingLogIn {
  std::weak_ptr<Client> client;
  int fd = -1;
  uint32_t address = 0;  // its unit of gCheckQuota, until the check is decided
  LogInAttempt attempt;
};
std::map<uint64_t, PendingLogIn> gPending;
// Checked log-ins not yet decided. One pass decides them for at most this
// long, so that a storm of log-ins cannot hold up the heartbeats and relays
// of the established connections; they stay pending meanwhile, in order.
std::deque<LoginVerifier::Result> gResultsToApply;
std::deque<SessionWorkers::Result> gSessionsToApply;
std::deque<LogInDecrypter::Result> gDecryptionsToApply;
constexpr std::chrono::milliseconds kLogInApplyBudget{50};
// One address opening connection after connection must not fill the
// checkers' queue ahead of everyone else's log-ins.
AddressQuota gCheckQuota(0, 0);
std::map<int, uint64_t> gPendingByFd;
uint64_t gLastSerial = 0;

bool WatchOnly(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(ep_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool IsPending(const std::shared_ptr<Client>& client) {
  auto it = gPendingByFd.find(client->getMsgSockFileDesc());
  if (it == gPendingByFd.end()) return false;
  auto p = gPending.find(it->second);
  return p != gPending.end() && p->second.client.lock() == client;
}

uint32_t SourceAddress(const std::shared_ptr<Client>& client) {
  sockaddr_in si{};
  client->GetAddress(si);
  return ntohl(si.sin_addr.s_addr);
}

// Takes a unit of the check quota for the log-in's source address, before
// the log-in is decrypted: a flood from one address must not cost a
// decryption for each connection the quota then closes. The unit is held
// until the password check is decided (or the log-in ends before it). When
// the quota is full the connection is closed instead.
bool TakeCheckQuota(const LogInEvent& ev, uint32_t address) {
  gCheckQuota.SetBounds(nLoginChecksPerAddress, nLoginChecksTotal);
  const AddressQuota::Verdict verdict = gCheckQuota.TryTake(address);
  if (verdict == AddressQuota::Verdict::kTaken) return true;
  static LogLimit limit("log-in checks full, closing");
  if (limit.Allow()) {
    sockaddr_in si{};
    ev.client->GetAddress(si);
    const bool bAddress = verdict == AddressQuota::Verdict::kAddressFull;
    writeToLog(true, "Closing connection on fd %u from %s: %u log-in checks already pending %s\n",
               static_cast<unsigned>(ev.fd), getIpStringFromAddr(si).c_str(),
               bAddress ? gCheckQuota.HeldBy(address) : gCheckQuota.Held(),
               bAddress ? "from that address" : "in total");
  }
  ev.Drop();
  return false;
}

// bHangUpOnly: epoll already reports only the connection's hang-up.
// address: the source address whose unit of the check quota the log-in holds.
void PostCheck(const LogInEvent& ev, LogInAttempt&& a, bool bHangUpOnly, uint32_t address) {
  const uint64_t serial = ++gLastSerial;
  LoginVerifier::Job job;
  job.serial = serial;
  job.client = ev.client;
  job.company = a.company;
  job.name = a.name;
  job.password = a.password;
  job.sourceAddress = address;
  job.bRelay = a.bRelay;
  a.WipePassword();
  if (!bHangUpOnly && !WatchOnly(ev.fd, EPOLLRDHUP)) {
    std::perror("epoll_ctl mod");
    OPENSSL_cleanse(&job.password[0], job.password.size());
    gCheckQuota.Give(address);
    ev.Drop();
    return;
  }
  PendingLogIn& p = gPending[serial];
  p.client = ev.client;
  p.fd = ev.fd;
  p.address = address;
  p.attempt = std::move(a);
  a.Wipe();
  gPendingByFd[ev.fd] = serial;
  writeToLog(true, "TRACE: password check of %s %s on fd %u\n", job.company.c_str(), job.name.c_str(),
             static_cast<unsigned>(ev.fd));
  loginVerifier.Post(std::move(job));
}

// A decrypted log-in: its challenge is used up and its password is checked.
// It holds a unit of the check quota for address, which goes with it.
void ContinueLogIn(const LogInEvent& ev, bool bDecrypted, DecryptedLogIn& d, bool bHangUpOnly, uint32_t address) {
  if (!bDecrypted) {
    gCheckQuota.Give(address);
    RefuseUndecryptable(ev);
    if (IsLastRefusal(ev)) CloseAfterLastRefusal(ev);
    return;
  }
  LogInAttempt a;
  a.name = d.name;
  a.company = d.company;
  a.password = d.password;
  a.bContinue = d.function == DavAde::Function::lCONTINUE;
  a.bRelay = d.function == DavAde::Function::lRELAY;
  a.senderId = d.senderId;
  a.answer = d.loginNumber;
  std::copy(d.key, d.key + sizeof d.key, a.key);
  d.Wipe();
  DES_set_odd_parity(&a.key);
  a.bKeyOk = DES_is_weak_key(&a.key) == 0;

  ev.client->SetLastMessageTime(ev.ctx.ttThisLoop);
  ev.client->GetChallengeNum(a.expected);
  // Used up by this attempt, whatever its outcome.
  ev.client->SetChallengeNum(0);
  if (loginVerifier.Running()) {
    PostCheck(ev, std::move(a), bHangUpOnly, address);
    return;
  }
  const int result = ev.db().nAuthenticate(a.company, a.name, a.password);
  gCheckQuota.Give(address);
  DecideLogIn(ev, a, result);
}

// The decrypter pool reads the log-in; the connection stays pending (unread,
// only its hang-up watched) until the result is applied.
void PostDecryption(const LogInEvent& ev, const char* msg, int len, uint32_t address) {
  if (!WatchOnly(ev.fd, EPOLLRDHUP)) {
    std::perror("epoll_ctl mod");
    gCheckQuota.Give(address);
    ev.Drop();
    return;
  }
  const uint64_t serial = ++gLastSerial;
  PendingLogIn& p = gPending[serial];
  p.client = ev.client;
  p.fd = ev.fd;
  p.address = address;
  gPendingByFd[ev.fd] = serial;
  logInDecrypter.Post(LogInDecrypter::Job{serial, std::string(msg, static_cast<size_t>(len))});
}

void HandleLogIn(const LogInEvent& ev, const char* msg, int len) {
  const uint32_t address = SourceAddress(ev.client);
  if (!TakeCheckQuota(ev, address)) return;
  if (logInDecrypter.Running()) {
    PostDecryption(ev, msg, len, address);
    return;
  }
  DecryptedLogIn d;
  const bool bDecrypted = DecryptLogIn(ev.ctx.pPrivateKey, msg, len, d);
  ContinueLogIn(ev, bDecrypted, d, false, address);
  d.Wipe();
}

// The messages in the connection's buffer, by the rules before log-in. Stops
// at a log-in whose check is pending.
void DrainUnauthenticated(MainThreadContext& ctx, const std::shared_ptr<Client>& client, bool* pbValid) {
  DavAde::MessageSocket* socket = client->GetMessageSocket();
  const LogInEvent ev{ctx, client, client->getMsgSockFileDesc(), pbValid};
  char msg[512];
  int len = 0;
  while (*pbValid && !IsPending(client) && socket->bDequeueNetMessage(msg, &len)) {
    if (len < 1) continue;
    const uint8_t type = static_cast<uint8_t>(msg[0]);
    incrementRxCounter(type);
    if (type == DavAde::NetMessageType::lLOGIN) {
      HandleLogIn(ev, msg, len);
    } else {
      HandleUnauthenticatedMessage(ctx, client, msg, len, pbValid);
    }
  }
}

}  // namespace

bool IsLogInPending(const std::shared_ptr<Client>& client) { return IsPending(client); }

namespace {

// Takes the pending entry of serial out of the tables; false when there is none.
bool TakePending(uint64_t serial, PendingLogIn& out) {
  auto it = gPending.find(serial);
  if (it == gPending.end()) return false;
  out = std::move(it->second);
  it->second.attempt.Wipe();
  gPending.erase(it);
  auto byFd = gPendingByFd.find(out.fd);
  if (byFd != gPendingByFd.end() && byFd->second == serial) gPendingByFd.erase(byFd);
  return true;
}

// The connection of a pending log-in, or null when it is gone meanwhile
// (closed, timed out, or the descriptor now belongs to another connection).
std::shared_ptr<Client> StillConnected(const PendingLogIn& p) {
  auto client = p.client.lock();
  if (!client || ctClients.bFileDescLookUp(p.fd) != client) return nullptr;
  return client;
}

// The session workers make or find the session of a granted log-in; the
// connection stays pending meanwhile, under the same serial.
void PostSessionWork(const LogInEvent& ev, PendingLogIn&& p, uint64_t serial) {
  LogGrant(p.attempt);
  SessionWorkers::Job job;
  job.serial = serial;
  job.request = RequestFor(ev, p.attempt);
  p.attempt.Wipe();
  gPending[serial] = std::move(p);
  gPendingByFd[ev.fd] = serial;
  sessionWorkers.Post(std::move(job));
}

void ApplyLogInResult(MainThreadContext& ctx, const LoginVerifier::Result& r) {
  PendingLogIn p;
  if (!TakePending(r.serial, p)) return;
  gCheckQuota.Give(p.address);
  auto client = StillConnected(p);
  if (r.bSkipped || !client) {
    writeToLog(true, "Log-in check for fd %u discarded, its connection is gone\n", static_cast<unsigned>(p.fd));
    p.attempt.Wipe();
    return;
  }
  bool bValid = true;
  const LogInEvent ev{ctx, client, p.fd, &bValid};
  // The wait was the server's, not the client's: its idle time starts now.
  client->SetLastMessageTime(ctx.ttThisLoop);
  p.attempt.usertype = r.usertype;
  if (IsGranted(p.attempt, r.result) && sessionWorkers.Running()) {
    PostSessionWork(ev, std::move(p), r.serial);
    return;
  }
  if (!WatchOnly(p.fd, EPOLLIN)) {
    std::perror("epoll_ctl mod");
    p.attempt.Wipe();
    ev.Drop();
    return;
  }
  DecideLogIn(ev, p.attempt, r.result);
  // What arrived after the log-in in the same read, as if the check had
  // been immediate.
  if (bValid) DrainUnauthenticated(ctx, client, &bValid);
}

void ApplyDecryption(MainThreadContext& ctx, LogInDecrypter::Result& r) {
  PendingLogIn p;
  if (!TakePending(r.serial, p)) {
    r.logIn.Wipe();
    return;
  }
  auto client = StillConnected(p);
  if (!client) {
    writeToLog(true, "Log-in on fd %u discarded, its connection is gone\n", static_cast<unsigned>(p.fd));
    gCheckQuota.Give(p.address);
    r.logIn.Wipe();
    return;
  }
  bool bValid = true;
  const LogInEvent ev{ctx, client, p.fd, &bValid};
  ContinueLogIn(ev, r.bDecrypted, r.logIn, true, p.address);
  r.logIn.Wipe();
  if (!bValid || IsPending(client)) return;
  // Decided at once (refused, or checked here): read on as before.
  if (!WatchOnly(p.fd, EPOLLIN)) {
    std::perror("epoll_ctl mod");
    ev.Drop();
    return;
  }
  DrainUnauthenticated(ctx, client, &bValid);
}

void ApplySessionResult(MainThreadContext& ctx, SessionWorkers::Result& r) {
  PendingLogIn p;
  if (!TakePending(r.serial, p)) {
    r.outcome.Wipe();
    return;
  }
  auto client = StillConnected(p);
  if (r.outcome.end == SessionOutcome::End::kSkipped || !client) {
    writeToLog(true, "Session of the log-in on fd %u discarded, its connection is gone\n",
               static_cast<unsigned>(p.fd));
    for (const auto& older : r.outcome.connectionsLeft) TakeOutConnection(older);
    // Made or taken over all the same: left as a connection that ended
    // right after its log-in leaves it.
    StampSessionDisconnected(*ctx.db_mainthread, static_cast<int>(r.outcome.id));
    r.outcome.Wipe();
    return;
  }
  bool bValid = true;
  const LogInEvent ev{ctx, client, p.fd, &bValid};
  if (!WatchOnly(p.fd, EPOLLIN)) {
    std::perror("epoll_ctl mod");
    r.outcome.Wipe();
    r.outcome.end = SessionOutcome::End::kDrop;
  }
  client->SetLastMessageTime(ctx.ttThisLoop);
  ApplySessionOutcome(ev, r.outcome);
  if (bValid) DrainUnauthenticated(ctx, client, &bValid);
}

}  // namespace

void ApplyLogInResults(MainThreadContext& ctx) {
  for (LoginVerifier::Result& r : loginVerifier.TakeResults()) gResultsToApply.push_back(r);
  for (SessionWorkers::Result& r : sessionWorkers.TakeResults()) gSessionsToApply.push_back(std::move(r));
  for (LogInDecrypter::Result& r : logInDecrypter.TakeResults()) {
    gDecryptionsToApply.push_back(std::move(r));
    r.logIn.Wipe();
  }
  const auto start = std::chrono::steady_clock::now();
  const auto inBudget = [&start] { return std::chrono::steady_clock::now() - start < kLogInApplyBudget; };
  // Sessions first: their log-ins are furthest along.
  while (!gSessionsToApply.empty() && inBudget()) {
    SessionWorkers::Result r = std::move(gSessionsToApply.front());
    gSessionsToApply.pop_front();
    ApplySessionResult(ctx, r);
  }
  while (!gResultsToApply.empty() && inBudget()) {
    const LoginVerifier::Result r = gResultsToApply.front();
    gResultsToApply.pop_front();
    ApplyLogInResult(ctx, r);
  }
  while (!gDecryptionsToApply.empty() && inBudget()) {
    LogInDecrypter::Result r = std::move(gDecryptionsToApply.front());
    gDecryptionsToApply.front().logIn.Wipe();
    gDecryptionsToApply.pop_front();
    ApplyDecryption(ctx, r);
  }
  // The rest waits for the next pass, which does not wait in epoll.
  if (!gResultsToApply.empty() || !gSessionsToApply.empty() || !gDecryptionsToApply.empty()) WakeMainLoop();
}

int SendChallengeOnSocket(int fd) {
  const int challenge = DrawChallenge();
  if (challenge < 0) {
    writeToLog(true, "ERROR: no random bytes for a log-in challenge\n");
    return 0;
  }
  DavAde::ChallengeNetMessage msg(challenge);
  std::string frame;
  msg.GetSendBuffer(true, frame);
  // A fresh connection's send buffer is empty: all of it goes at once, or
  // the connection is no good.
  const ssize_t n = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(frame.size()) ? challenge : 0;
}

int IssueChallenge(const std::shared_ptr<Client>& client) {
  const int challenge = DrawChallenge();
  if (challenge < 0) {
    writeToLog(true, "ERROR: no random bytes for a log-in challenge\n");
    return -1;
  }
  client->SetChallengeNum(challenge);
  DavAde::ChallengeNetMessage msg(challenge);
  return msg.Send(true, *client->GetMessageSocket());
}

void AdvanceTlsHandshake(MainThreadContext& ctx, const std::shared_ptr<Client>& client) {
  const int fd = client->getMsgSockFileDesc();
  SSL* ssl = client->GetMessageSocket()->getSSLPtr();
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) {
    ReleaseHeldBackLines(*client);
    writeToLog(true, "Completed SSL handshake on socket %u\n", static_cast<unsigned>(fd));
    if (IssueChallenge(client) <= 0) {
      CleanBadSocket(*ctx.db_mainthread, fd);
      return;
    }
    removeFromEpoll(fd);
    if (!addToEpollForRead(fd)) {
      CleanBadSocket(*ctx.db_mainthread, fd);
      return;
    }
    client->SetClientState(Client::VCS_WAITING_FOR_AUTHENTICATION);
    return;
  }
  removeFromEpoll(fd);
  const int code = SSL_get_error(ssl, rc);
  if (code == SSL_ERROR_WANT_WRITE) {
    if (!addToEpollForWrite(fd)) CleanBadSocket(*ctx.db_mainthread, fd);
    return;
  }
  if (code == SSL_ERROR_WANT_READ) {
    if (!addToEpollForRead(fd)) CleanBadSocket(*ctx.db_mainthread, fd);
    return;
  }
  if (bHoldBackLine(*client)) {
    ERR_clear_error();
  } else {
    writeToLog(true, "SSL handshake failed on socket %u\n", static_cast<unsigned>(fd));
    writeToLog(true, "SSL error on handshake is %s\n", sslErrorToString(code).c_str());
    ERR_print_errors_cb(sslErrorCallback, nullptr);
  }
  DisconnectFromCS(*ctx.db_mainthread, client);
}

void HandleUnauthenticatedClient(MainThreadContext& ctx, const std::shared_ptr<Client>& client, bool* pbValid) {
  if (client->GetMessageSocket()->nReadNonBlockingSocket() < 0) {
    DisconnectFromCS(*ctx.db_mainthread, client);
    *pbValid = false;
    return;
  }
  DrainUnauthenticated(ctx, client, pbValid);
}

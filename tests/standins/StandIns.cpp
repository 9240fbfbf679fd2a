// Tickets and wrapped keys are single DES, as the wire carries them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "StandIns.h"

#include <openssl/des.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "ACInfoRequestNetMessage.h"
#include "AccessControlNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "CaptionControlNetMessage.h"
#include "ChatNetMessage.h"
#include "ConnectConfirmNetMessage.h"
#include "ConnectOrderNetMessage.h"
#include "HeartbeatNetMessage.h"
#include "LogOutNetMessage.h"
#include "LostConnectionNetMessage.h"
#include "MultiACControlNetMessage.h"
#include "NetMessageType.h"
#include "RelayPortNetMessage.h"
#include "RoutingUpdateNetMessage.h"

namespace voro_standins {

using DavAde::NetMessageType;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds between heartbeats on the relay's link; the clients use their own interval on theirs.
constexpr int kRelayHeartbeatSecs = 3;
constexpr int kClientHeartbeatSecs = 4;
// The longest a reader thread stays in one Read, and so roughly how late a heartbeat can be or how
// long a stop flag can go unseen.
constexpr int kPollMillis = 100;
// Applies in both directions: a ticket stamped 300 s ago or 300 s ahead still passes, one off by
// 301 s does not.
constexpr long kTicketWindowSecs = 300;
// Messages of this class go to the client named in their destination field, without looking at the
// routes.
constexpr int kServerAnswerClass = 96;
// Messages of this class go from a client to castellan; when one comes from castellan, the relay
// does not pass it on.
constexpr int kServerRequestClass = 224;

// Builds the value by shifts, so the byte order of the host does not matter: the bytes 2C 01 00 00
// give 44 + 256 = 300.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

std::string BareBytes(DavAde::NetMessage& msg) {
  std::string out;
  msg.GetSendBuffer(false, out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

StandInRelay::StandInRelay(Account account, std::shared_ptr<PublicKey> serverKey)
    : _account(std::move(account)), _serverKey(std::move(serverKey)) {
  // The log-in hands this key to castellan and Admit decrypts tickets with it, so it must not
  // change once Start has run.
  RandomDesKey(_desKey);
}

StandInRelay::~StandInRelay() { Stop(); }

// The order matters: the id from the log-in is needed as sender of the port announcement, and the
// thread starts last because the log-in itself reads from the link, which allows one reader.
bool StandInRelay::Start(const std::string& address, uint16_t port, std::string* err, uint16_t tcpPort,
                         uint16_t udpPort) {
  if (!_link.Connect(address, port)) {
    if (err) *err = "relay: cannot connect to " + address + ":" + std::to_string(port);
    return false;
  }
  LogInOutcome out = LogIn(_link, *_serverKey, _account, DavAde::Function::lRELAY, _desKey, 20);
  if (!out.ok()) {
    if (err) *err = "relay log-in failed: " + (out.error.empty() ? "return code " + std::to_string(out.returnCode) : out.error);
    return false;
  }
  _id = out.id;
  // These are only recorded; HandleServerMessage sees just what Run reads later.
  for (const auto& m : out.messages) _fromServer.Push(m);
  DavAde::RelayPortNetMessage ports(0, tcpPort, udpPort, 0, 0);
  ports.ChangeSenderID(_id);
  if (!_link.Send(ports)) {
    if (err) *err = "relay: the port announcement could not be sent";
    return false;
  }
  _thread = std::thread([this] { Run(); });
  return true;
}

// The flag ends the loop, the shutdown wakes a reader blocked in Read, and only then can the join
// finish quickly. A second call, such as the destructor's, finds no joinable thread and does no
// harm. It must not be called from the relay's own thread, which cannot join itself.
void StandInRelay::Stop() {
  _bStop = true;
  _link.Shutdown();
  if (_thread.joinable()) _thread.join();
}

bool StandInRelay::SendToServer(DavAde::NetMessage& msg) {
  msg.ChangeSenderID(_id);
  return _link.Send(msg);
}

// The only reader of the link once Start has returned. Heartbeats are sent between reads, so slow
// handling of a message delays them. A message is recorded before it is handled, so a test may see
// it in the record slightly before its effect on the routes.
void StandInRelay::Run() {
  auto lastBeat = Clock::now();
  while (!_bStop && !_link.closed()) {
    if (Clock::now() - lastBeat >= std::chrono::seconds(kRelayHeartbeatSecs)) {
      DavAde::HeartbeatNetMessage beat;
      beat.ChangeSenderID(_id);
      (void)_link.Send(beat);
      lastBeat = Clock::now();
    }
    auto msg = _link.Read(kPollMillis);
    if (!msg) continue;
    Received r = Received::From(*msg);
    _fromServer.Push(r);
    HandleServerMessage(r);
  }
  // Waiting threads wake and test their condition again; the end of the link does not by itself
  // fulfil it, so they may still wait out their time.
  _changed.notify_all();
}

// Runs on the relay's thread and decides by type first; types without a case of their own fall
// back to their routing class.
void StandInRelay::HandleServerMessage(const Received& m) {
  switch (m.type) {
    case NetMessageType::lROUTE_UPDATE:
      ApplyRoutingUpdate(m);
      return;
    case NetMessageType::lCONN_ORDER:       // trunk orders: recorded only
    case NetMessageType::lHEARTBEAT:
    case NetMessageType::lRELAY_IDENTIFY:
    case NetMessageType::lPREMIUM_RESP:
      return;
    case NetMessageType::lCHAT:
    case NetMessageType::lCAP_COMMAND:
    case NetMessageType::lMULTILANGCAP_COMMAND:
      // A destination id means one client is addressed; with 0 the sender's routes decide who gets
      // the message.
      if (m.dest != 0) {
        Deliver(m.dest, m);
      } else {
        AlongRoutes(m.sender, RoutingClassOf(m.type), m);
      }
      return;
    case NetMessageType::lLOGOUT: {
      auto logout = m.As<DavAde::LogOutNetMessage>();
      // A log-out naming the relay's own account is meant for the relay itself. Only the link is
      // shut down here, which ends the loop in Run; Stop would try to join the thread this runs
      // on.
      if (logout.GetName() == _account.name && logout.GetOrg() == _account.company) {
        _link.Shutdown();
        return;
      }
      // Must come before Drop, which removes the entry Deliver needs to find the inbox.
      Deliver(m.dest, m);
      // The client leaves; castellan asked for it, so nothing is reported.
      Drop(m.dest, false);
      return;
    }
    default: {
      // Of the remaining classes, server requests and the negative class are ignored, since
      // neither is passed on to clients.
      const int cls = RoutingClassOf(m.type);
      if (cls == kServerAnswerClass) {
        Deliver(m.dest, m);
      } else if (cls != kServerRequestClass && cls >= 0) {
        AlongRoutes(m.sender, cls, m);
      }
      return;
    }
  }
}

// A connect adds a route. Otherwise a zero id acts as a wildcard: with 5->7, 5->9 and 6->7 in one
// class, from 5 and to 0 removes the first two, while from 0 and to 7 removes the first and the
// last. With both ids given, one copy of exactly that route goes.
void StandInRelay::ApplyRoutingUpdate(const Received& m) {
  auto update = m.As<DavAde::RoutingUpdateNetMessage>();
  Route r{};
  update.GetFromID(r.from);
  update.GetToID(r.to);
  r.msgClass = update.GetMsgClass();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (update.GetRequestCode().lValue == DavAde::RequestCode::lCONNECT) {
      // The multiset keeps duplicates, so a route connected twice survives one plain disconnect.
      _routes.insert(r);
    } else if (r.to == 0 || r.from == 0) {
      for (auto it = _routes.begin(); it != _routes.end();) {
        const bool match = it->msgClass == r.msgClass && (r.to == 0 ? it->from == r.from : it->to == r.to);
        // erase returns the following iterator; advancing the erased one would be undefined.
        it = match ? _routes.erase(it) : std::next(it);
      }
    } else {
      // Erasing by iterator removes a single copy, where erasing by value would remove all equal
      // routes.
      auto it = _routes.find(r);
      if (it != _routes.end()) _routes.erase(it);
    }
  }
  _changed.notify_all();
}

// Copies the shared pointer under the lock and pushes after releasing it, so the inbox stays alive
// even if the client is dropped in between. A message for an unknown id is discarded silently.
void StandInRelay::Deliver(uint32_t to, const Received& m) {
  std::shared_ptr<Inbox> inbox;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _clients.find(to);
    if (it != _clients.end()) inbox = it->second;
  }
  if (inbox) inbox->Push(m);
}

// Targets are collected first because Deliver locks the same non-recursive mutex and would
// deadlock inside the loop. A route held twice delivers the message twice.
void StandInRelay::AlongRoutes(uint32_t from, int msgClass, const Received& m) {
  std::vector<uint32_t> targets;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const Route& r : _routes) {
      if (r.from == from && r.msgClass == msgClass) targets.push_back(r.to);
    }
  }
  for (uint32_t to : targets) Deliver(to, m);
}

std::multiset<Route> StandInRelay::Routes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _routes;
}

bool StandInRelay::HasRoute(uint32_t from, uint32_t to, int msgClass) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _routes.count(Route{from, to, msgClass}) > 0;
}

// Returns at once if the route is already in the wanted state, and false if the time runs out
// first.
bool StandInRelay::WaitForRoute(uint32_t from, uint32_t to, int msgClass, bool present, int seconds) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, std::chrono::seconds(seconds),
                           [&] { return (_routes.count(Route{from, to, msgClass}) > 0) == present; });
}

// Decrypts the two ticket blocks and reads the client id from bytes 0 to 3 and the time stamp from
// bytes 8 to 11; the other bytes are not checked. Called on the client's thread, while the relay's
// own thread may be delivering.
bool StandInRelay::Admit(uint32_t clientId, const unsigned char ticket[16], std::shared_ptr<Inbox> inbox,
                         std::string* err) {
  DES_cblock key;
  std::memcpy(key, _desKey, 8);
  DES_key_schedule schedule;
  // The unchecked variant sets up the schedule without testing the key for parity or weak values.
  DES_set_key_unchecked(&key, &schedule);
  unsigned char plain[16];
  for (int block = 0; block < 2; ++block) {
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(ticket + 8 * block)),
                    reinterpret_cast<DES_cblock*>(plain + 8 * block), &schedule, DES_DECRYPT);
  }
  const uint32_t id = Le32(plain);
  const long stamp = static_cast<long>(Le32(plain + 8));
  // Cut to 32 bits like the stamp in the ticket, so that both sides of the comparison have the
  // same range.
  const long now = static_cast<long>(static_cast<uint32_t>(time(nullptr)));
  if (id != clientId) {
    if (err) *err = "ticket names client " + std::to_string(id) + ", not " + std::to_string(clientId);
    return false;
  }
  if (std::labs(now - stamp) > kTicketWindowSecs) {
    if (err) *err = "ticket time stamp out of range";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Entered before the confirmation is sent, so that anything castellan sends in reply already
    // finds the inbox. Admitting the same id again replaces its inbox.
    _clients[clientId] = std::move(inbox);
  }
  DavAde::ConnectConfirmNetMessage confirm(static_cast<int>(clientId));
  if (!SendToServer(confirm)) {
    if (err) *err = "relay: the confirmation could not be sent";
    return false;
  }
  return true;
}

// Works on the caller's thread. True means the message was accepted for switching, not that
// somebody received it: a missing addressee or route goes unnoticed.
bool StandInRelay::FromClient(uint32_t clientId, DavAde::NetMessage& msg) {
  if (!IsAttached(clientId)) return false;
  // Set before the message is turned into bytes, so the recipients see the real client as sender
  // whatever the caller had filled in.
  msg.ChangeSenderID(clientId);
  const Received m = Received::From(BareBytes(msg));
  // A negative class is refused, while class 0 is accepted and goes to nobody.
  const int cls = RoutingClassOf(m.type);
  if (cls < 0) return false;
  if (cls == kServerRequestClass) return _link.Send(msg);
  if (cls == kServerAnswerClass) {
    Deliver(m.dest, m);
  } else if (cls != 0) {
    AlongRoutes(clientId, cls, m);
  }
  return true;
}

// The lock covers only the erase; the report is sent after it is released. Because erase tells
// whether the client was there, a second Drop reports nothing.
void StandInRelay::Drop(uint32_t clientId, bool bReport) {
  bool wasAttached = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    wasAttached = _clients.erase(clientId) > 0;
  }
  _changed.notify_all();
  if (wasAttached && bReport) {
    DavAde::LostConnectionNetMessage lost(static_cast<int>(clientId));
    (void)SendToServer(lost);
  }
}

bool StandInRelay::IsAttached(uint32_t clientId) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _clients.count(clientId) > 0;
}

bool StandInRelay::WaitDetached(uint32_t clientId, int seconds) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return _clients.count(clientId) == 0; });
}

// ---------------------------------------------------------------------------

StandInClient::StandInClient(Account account, long function, std::shared_ptr<PublicKey> serverKey)
    : _account(std::move(account)), _function(function), _serverKey(std::move(serverKey)) {
  // The log-in passes this key to castellan, and Unwrap needs the same one to open the keys
  // wrapped for this client.
  RandomDesKey(_desKey);
}

// The thread is ended first. The relay is then used through a plain pointer, so it must outlive
// the client; castellan gets no lost-connection report from this path.
StandInClient::~StandInClient() {
  CloseServerLink();
  if (_relay != nullptr) _relay->Drop(_id, false);
}

// Reads the link on the calling thread until the log-in is over and only then starts Run, which
// keeps to one reader at a time. After a failure no thread exists and the id is not set.
bool StandInClient::LogIn(const std::string& address, uint16_t port, std::string* err, int seconds) {
  if (!_link.Connect(address, port)) {
    if (err) *err = _account.name + ": cannot connect to " + address + ":" + std::to_string(port);
    return false;
  }
  _logIn = voro_standins::LogIn(_link, *_serverKey, _account, _function, _desKey, seconds);
  if (!_logIn.ok()) {
    if (err) {
      *err = _account.name + " log-in failed: " +
             (_logIn.error.empty() ? "return code " + std::to_string(_logIn.returnCode) : _logIn.error);
    }
    return false;
  }
  _id = _logIn.id;
  _thread = std::thread([this] { Run(); });
  return true;
}

// Keeps the link alive and records what arrives without reacting to it; traffic switched by the
// relay goes to the other inbox.
void StandInClient::Run() {
  auto lastBeat = Clock::now();
  while (!_bStop && !_link.closed()) {
    if (Clock::now() - lastBeat >= std::chrono::seconds(kClientHeartbeatSecs)) {
      DavAde::HeartbeatNetMessage beat;
      beat.ChangeSenderID(_id);
      (void)_link.Send(beat);
      lastBeat = Clock::now();
    }
    auto msg = _link.Read(kPollMillis);
    if (msg) _fromServer.Push(Received::From(*msg));
  }
}

// The closed flag has no condition variable, so it is polled every 50 ms. The last check catches a
// close during the final sleep.
bool StandInClient::WaitServerLinkClosed(int seconds) const {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (_link.closed()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return _link.closed();
}

// Uses the same order as the relay's Stop and may be called repeatedly. The attachment to the
// relay is not touched.
void StandInClient::CloseServerLink() {
  _bStop = true;
  _link.Shutdown();
  if (_thread.joinable()) _thread.join();
}

// Needs a successful LogIn first, since the order comes from its messages. The relay named in the
// order must be the one given, as a ticket is encrypted for one relay's key.
bool StandInClient::AttachTo(StandInRelay& relay, std::string* err) {
  const Received* order = _logIn.First(NetMessageType::lCONN_ORDER);
  if (order == nullptr) {
    if (err) *err = _account.name + ": the log-in brought no connect order";
    return false;
  }
  auto connect = order->As<DavAde::ConnectOrderNetMessage>();
  if (static_cast<uint32_t>(connect.GetToID()) != relay.id()) {
    if (err) {
      *err = _account.name + ": the connect order names relay " + std::to_string(connect.GetToID()) + ", not " +
             std::to_string(relay.id());
    }
    return false;
  }
  unsigned char ticket[64];
  int len = 0;
  connect.GetTicket(ticket, len);
  // Admit decrypts exactly two DES blocks of 8 bytes, so no other length is passed on.
  if (len != 16) {
    if (err) *err = _account.name + ": ticket of " + std::to_string(len) + " bytes";
    return false;
  }
  // The inbox is shared with the relay, which can then push to it from its own thread. The relay
  // pointer is set only after admission, so a refused client still cannot send.
  if (!relay.Admit(_id, ticket, _inbox, err)) return false;
  _relay = &relay;
  return true;
}

// Fails until AttachTo has succeeded, and again once the relay has dropped this client.
bool StandInClient::Send(DavAde::NetMessage& msg) { return _relay != nullptr && _relay->FromClient(_id, msg); }

// As with the other request methods below, the result covers only the sending; castellan's answer
// arrives later in the inbox.
bool StandInClient::Join(const std::string& accessCode) {
  DavAde::AccessControlNetMessage msg(_account.name, "", _account.company, accessCode);
  return Send(msg);
}

bool StandInClient::CaptionControl(const std::string& accessCode, long requestCode) {
  DavAde::CaptionControlNetMessage msg(_account.name, "", _account.company, accessCode,
                                       DavAde::RequestCode(requestCode));
  return Send(msg);
}

bool StandInClient::MultiAC(const std::string& accessCode, long requestCode, int flags) {
  DavAde::MultiACControlNetMessage msg(_account.name, _account.company, accessCode, DavAde::RequestCode(requestCode));
  msg.SetFlags(flags);
  return Send(msg);
}

bool StandInClient::Chat(const std::string& text) {
  DavAde::ChatNetMessage msg(_account.name, text.data(), static_cast<int>(text.size()));
  return Send(msg);
}

bool StandInClient::CaptionCommand(const std::string& bytes) {
  DavAde::CaptionCommandNetMessage msg(true, bytes.data(), static_cast<int>(bytes.size()));
  return Send(msg);
}

// Sends the request only: the client's own link stays open, and the client stays attached until
// the relay drops it.
bool StandInClient::LogOut() {
  DavAde::LogOutNetMessage msg(_account.name, _account.company);
  return Send(msg);
}

bool StandInClient::AskACInfo(const std::string& accessCode) {
  DavAde::ACInfoRequestNetMessage msg(_account.company, accessCode);
  return Send(msg);
}

std::string StandInClient::Unwrap(const unsigned char* data, size_t n) const {
  DES_cblock key;
  std::memcpy(key, _desKey, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  // Rounds down to whole blocks, so with n = 20 the result has 16 bytes and the last 4 of the
  // input are ignored.
  std::string out(n - n % 8, '\0');
  for (size_t at = 0; at + 8 <= n; at += 8) {
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(data + at)), reinterpret_cast<DES_cblock*>(&out[at]), &schedule,
                    DES_DECRYPT);
  }
  return out;
}

// The pointer is kept, but the relay no longer knows the id, so further sends fail and the Drop in
// the destructor finds nothing to remove.
void StandInClient::DropFromRelay() {
  if (_relay != nullptr) _relay->Drop(_id, true);
}

}  // namespace voro_standins

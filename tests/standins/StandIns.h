// Stand-ins for a relay server and for clients, in one process, speaking to
// a real castellan over loopback TCP.
//
// StandInRelay logs in with a relay account (RSA log-in with a fresh DES
// ticket key), announces its ports, sends a heartbeat every 3 s, keeps the
// routes castellan installs and switches messages as a relay does: requests
// to castellan, answers to their addressee, everything else along the routes
// of (sender, routing class). Clients "connect" to it by handing over their
// ticket, which it checks with its key before it confirms them to castellan.
//
// StandInClient logs in over its own TCP link (kept alive with heartbeats),
// takes the connect order from the log-in and attaches to a StandInRelay
// object instead of a relay socket; what the relay delivers to it lands in
// its inbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "StandInLink.h"

namespace voro_standins {

struct Route {
  uint32_t from;
  uint32_t to;
  int msgClass;
  bool operator<(const Route& o) const {
    return std::tie(from, to, msgClass) < std::tie(o.from, o.to, o.msgClass);
  }
  bool operator==(const Route& o) const { return from == o.from && to == o.to && msgClass == o.msgClass; }
};

class StandInRelay {
 public:
  StandInRelay(Account account, std::shared_ptr<PublicKey> serverKey);
  ~StandInRelay();
  StandInRelay(const StandInRelay&) = delete;
  StandInRelay& operator=(const StandInRelay&) = delete;

  // Connects, logs in, announces its ports (public address 0: castellan
  // takes the connection's) and starts its thread. False with the reason.
  bool Start(const std::string& address, uint16_t port, std::string* err, uint16_t tcpPort = 9750,
             uint16_t udpPort = 9751);
  // Closes the link to castellan and ends the thread.
  void Stop();

  uint32_t id() const { return _id; }
  const unsigned char* ticketKey() const { return _desKey; }
  bool linkOpen() const { return _link.open(); }
  // Everything castellan sent after the log-in, heartbeats included.
  Inbox& fromServer() { return _fromServer; }

  std::multiset<Route> Routes() const;
  bool HasRoute(uint32_t from, uint32_t to, int msgClass) const;
  // Waits until the route is present (or absent).
  bool WaitForRoute(uint32_t from, uint32_t to, int msgClass, bool present, int seconds) const;

  // A client presents its ticket: checked with the relay's key (client id,
  // time within 300 s); accepted clients are confirmed to castellan.
  bool Admit(uint32_t clientId, const unsigned char ticket[16], std::shared_ptr<Inbox> inbox, std::string* err);
  // A message from an attached client, switched by its routing class.
  bool FromClient(uint32_t clientId, DavAde::NetMessage& msg);
  // The client's connection ends; with bReport castellan is told.
  void Drop(uint32_t clientId, bool bReport);
  bool IsAttached(uint32_t clientId) const;
  bool WaitDetached(uint32_t clientId, int seconds) const;

  // Sends a message to castellan as the relay itself.
  bool SendToServer(DavAde::NetMessage& msg);

 private:
  void Run();
  void HandleServerMessage(const Received& m);
  void ApplyRoutingUpdate(const Received& m);
  void Deliver(uint32_t to, const Received& m);
  void AlongRoutes(uint32_t from, int msgClass, const Received& m);

  Account _account;
  std::shared_ptr<PublicKey> _serverKey;
  unsigned char _desKey[8];
  uint32_t _id = 0;
  FramedLink _link;
  Inbox _fromServer;
  std::thread _thread;
  std::atomic<bool> _bStop{false};

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::multiset<Route> _routes;
  std::map<uint32_t, std::shared_ptr<Inbox>> _clients;
};

class StandInClient {
 public:
  // function: the log-in's Function (DavAde::Function::lENCODE, lCAPTION, lMONITOR ...).
  StandInClient(Account account, long function, std::shared_ptr<PublicKey> serverKey);
  ~StandInClient();
  StandInClient(const StandInClient&) = delete;
  StandInClient& operator=(const StandInClient&) = delete;

  // Logs in over its own TCP link; false with the reason. The link stays
  // open, with a heartbeat every 4 s, until CloseServerLink or destruction.
  bool LogIn(const std::string& address, uint16_t port, std::string* err, int seconds = 20);
  const LogInOutcome& logIn() const { return _logIn; }
  uint32_t id() const { return _id; }
  const Account& account() const { return _account; }
  // The connect order of the log-in names this relay: present the ticket.
  bool AttachTo(StandInRelay& relay, std::string* err);
  StandInRelay* relay() const { return _relay; }
  // Sends through the relay, as this client (sender id set).
  bool Send(DavAde::NetMessage& msg);

  bool Join(const std::string& accessCode);
  bool CaptionControl(const std::string& accessCode, long requestCode);
  bool MultiAC(const std::string& accessCode, long requestCode, int flags);
  bool Chat(const std::string& text);
  bool CaptionCommand(const std::string& bytes);
  bool LogOut();
  bool AskACInfo(const std::string& accessCode);
  // Key material castellan wrapped for this client (DES-ECB under its
  // personal key), unwrapped; n a multiple of 8.
  std::string Unwrap(const unsigned char* data, size_t n) const;
  // The connection to the relay ends (the relay reports it to castellan).
  void DropFromRelay();

  // What the relay delivered to this client.
  Inbox& inbox() { return *_inbox; }
  // Messages on the client's own link after the log-in.
  Inbox& fromServer() { return _fromServer; }
  bool serverLinkOpen() const { return _link.open(); }
  bool WaitServerLinkClosed(int seconds) const;
  void CloseServerLink();

 private:
  void Run();

  Account _account;
  long _function;
  std::shared_ptr<PublicKey> _serverKey;
  unsigned char _desKey[8];
  uint32_t _id = 0;
  LogInOutcome _logIn;
  FramedLink _link;
  Inbox _fromServer;
  std::shared_ptr<Inbox> _inbox = std::make_shared<Inbox>();
  StandInRelay* _relay = nullptr;
  std::thread _thread;
  std::atomic<bool> _bStop{false};
};

}  // namespace voro_standins

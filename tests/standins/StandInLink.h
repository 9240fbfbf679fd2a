// The wire side of the network stand-ins: a framed TCP link to castellan on
// a loopback address, the RSA challenge log-in as clients and relays do it,
// a record of received messages that tests wait on, and the routing class a
// relay gives each message type.
//
// Every wait is bounded; a link is used by one reader thread and any number
// of writers (writes are serialised).
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NetMessage.h"

namespace voro_standins {

// One received message: its header fields and the whole message (header included).
struct Received {
  uint8_t type = 0;
  uint32_t sender = 0;
  uint32_t dest = 0;
  std::string bytes;
  // When the reader took it off the socket (set by readers that stamp).
  std::chrono::steady_clock::time_point at{};

  static Received From(const std::string& message);
  template <class Msg>
  Msg As() const {
    return Msg(bytes.data(), static_cast<int>(bytes.size()));
  }
};

// The text of a chat message, empty for any other type.
std::string ChatText(const Received& m);
// A short readable line: type name, ids and the interesting fields.
std::string Describe(const Received& m);

// Routing class of a message type as relays switch it; -1 for the log-in,
// which is never switched.
int RoutingClassOf(uint8_t type);

// Received messages in arrival order. Wait/Take find the first message not
// taken yet that matches, waiting up to the given time for one to come.
class Inbox {
 public:
  using Match = std::function<bool(const Received&)>;
  void Push(Received m);
  std::vector<Received> All() const;
  std::optional<Received> Take(const Match& match, int seconds);
  std::optional<Received> TakeType(uint8_t type, int seconds);
  // Waits without taking.
  bool WaitFor(const Match& match, int seconds) const;
  int Count(const Match& match) const;
  // Marks everything received so far as taken.
  void Skip();

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _arrived;
  std::vector<Received> _messages;
  std::vector<bool> _taken;
};

// A blocking TCP connection carrying stream frames (length byte N, then 2N-1
// bytes).
class FramedLink {
 public:
  FramedLink() = default;
  ~FramedLink();
  FramedLink(const FramedLink&) = delete;
  FramedLink& operator=(const FramedLink&) = delete;

  // From `source` (an address of this host) when one is given.
  bool Connect(const std::string& address, uint16_t port, const std::string& source = "");
  bool Send(DavAde::NetMessage& msg);
  bool SendFrame(const std::string& frame);
  // The next message, or nothing when none came within `millis` or the peer
  // closed (then closed() is true).
  std::optional<std::string> Read(int millis);
  bool closed() const { return _bClosed; }
  bool open() const { return _fd >= 0 && !_bClosed; }
  int fd() const { return _fd; }
  // Shuts the socket down for both directions; a reader blocked in Read
  // returns. The descriptor is released on destruction.
  void Shutdown();

 private:
  bool Fill(int millis);
  int _fd = -1;
  std::atomic<bool> _bClosed{false};
  std::mutex _writeMutex;
  std::string _buffer;
};

// An RSA public key in PEM, owned.
class PublicKey {
 public:
  static std::shared_ptr<PublicKey> FromPemFile(const std::string& path, std::string* err);
  ~PublicKey();
  EVP_PKEY* get() const { return _key; }

 private:
  explicit PublicKey(EVP_PKEY* key) : _key(key) {}
  EVP_PKEY* _key;
};

struct Account {
  std::string company;
  std::string name;
  std::string password;
};

// A random DES key with odd parity on every byte, as personal keys have.
void RandomDesKey(unsigned char key[8]);

// The log-in exchange on a fresh link: the challenge, the encrypted log-in,
// then every message up to the server list (or the refusal, or the end of
// the connection).
struct LogInOutcome {
  bool bAnswered = false;  // a Response came
  long returnCode = -1;
  uint32_t id = 0;  // the session id when accepted
  std::vector<Received> messages;  // everything after the log-in, in order
  bool bClosed = false;
  std::string error;
  bool ok() const { return bAnswered && returnCode == 0 && id != 0; }
  const Received* First(uint8_t type) const;
};
LogInOutcome LogIn(FramedLink& link, const PublicKey& key, const Account& account, long function,
                   const unsigned char desKey[8], int seconds, uint32_t continueId = 0);

}  // namespace voro_standins

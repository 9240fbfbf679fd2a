// A peer of the real server for log-in tests and benchmarks: one connection,
// plain or TLS, with blocking reads of whole frames; the server with its
// public key for encrypting log-ins; accounts and the log-in exchange.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CastellanHarness.h"
#include "NetMessage.h"
#include "NetMessageType.h"

namespace castellan_test {

int Shell(const std::string& cmd, std::string* out = nullptr, bool bMerge = true);
std::string Md5(const std::string& text);

class Peer {
 public:
  // source: the local address to connect from (default: the system's choice).
  Peer(const std::string& address, uint16_t port, bool bTls, const std::string& source = "");
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return _fd >= 0; }
  int fd() const { return _fd; }
  void Close();
  bool Write(const std::string& bytes);
  bool Send(DavAde::NetMessage& msg);
  // The message bytes of the next frame; empty when the peer closed or
  // nothing came within the time.
  std::optional<std::string> ReadMessage(int seconds = 10);

 private:
  bool ReadN(size_t n, int seconds, std::string& out);

  int _fd = -1;
  SSL_CTX* _ctx = nullptr;
  SSL* _ssl = nullptr;
};

uint8_t TypeOf(const std::string& msg);

struct Account {
  std::string company, name, password, type;
};

class LoginServer {
 public:
  LoginServer() = default;
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;
  ~LoginServer();
  // extra: configuration text appended to the serving settings.
  bool Start(const std::string& dbName, std::string* err, const std::string& extra = "");
  // With an MD5 password, or with the stored hash given.
  void AddAccount(const Account& a);
  bool AddAccountWithHash(const Account& a, const std::string& hash);
  // The log-in message for a challenge, encrypted for this server.
  std::string LogInBytes(const std::string& company, const std::string& name, const std::string& password,
                         long function, const unsigned char* key, int answer, uint32_t senderId = 0);

  RunningServer s;

 private:
  EVP_PKEY* _key = nullptr;
};

int ChallengeOf(const std::optional<std::string>& msg);

struct Session {
  uint32_t id = 0;
  std::vector<uint8_t> types;  // every message after the log-in, in order
  std::vector<std::string> messages;
};

// Logs in and reads until the server list (or the end of the connection).
Session LogIn(LoginServer& ls, Peer& peer, const Account& a, const unsigned char* key,
              long function = DavAde::Function::lCAPTION, uint32_t senderId = 0);

// Odd parity on every byte, as DES keys have.
void RandomKey(unsigned char* key);

}  // namespace castellan_test

/*
 * Drives a running server from the client's side: it starts the server, adds accounts, connects
 * over TCP or TLS and carries out the log-in exchange. A log-in begins with the challenge the
 * server sends on a new connection. Its number goes back inside an RSA-encrypted message, and the
 * replies are then gathered until the server list or the end of reading. LoginServer must have
 * started successfully before it builds log-ins, since Start loads the public key they are
 * encrypted with.
 */
#include "LoginPeer.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>

#include "ChallengeNetMessage.h"
#include "LogInNetMessage.h"
#include "RSACrypt.h"
#include "ResponseNetMessage.h"

namespace castellan_test {

using DavAde::NetMessageType;
using DavAde::ReturnCode;
using voro_test::ShellQuote;

namespace {
// Further configuration is appended straight after this text, so settings that don't open a
// section of their own continue [Host].
const std::string kServing = "[Group]\nskip_standby = 1\n[Host]\nprivate_subnet_cidr = 127.0.0.0/8\n";
}  // namespace

int Shell(const std::string& cmd, std::string* out, bool bMerge) {
  voro_test::CommandResult r = voro_test::RunCommand(cmd, bMerge);
  if (out) *out = r.output;
  return r.exitCode;
}

std::string Md5(const std::string& text) {
  voro_test::TempDir d;
  voro_test::WriteFile(d.file("p"), text);
  std::string out;
  (void)Shell("openssl dgst -md5 -r " + ShellQuote(d.file("p")), &out);
  return out.substr(0, 32);
}

// A failed TLS handshake ends in Close(), which sets _fd to -1, so ok() reports it just like a
// failed connect.
Peer::Peer(const std::string& address, uint16_t port, bool bTls, const std::string& source) {
  // The server may close a connection we are still writing to (after refused
  // log-ins); that must fail the write, not kill the test with SIGPIPE.
  static const bool bPipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)bPipeIgnored;
  _fd = ConnectTcp(address, port, source);
  if (_fd < 0 || !bTls) return;
  _ctx = SSL_CTX_new(TLS_client_method());
  _ssl = SSL_new(_ctx);
  SSL_set_fd(_ssl, _fd);
  if (SSL_connect(_ssl) != 1) Close();
}

// May be called repeatedly, as the destructor calls it again: each handle is reset once released.
// SSL_set_fd doesn't pass ownership of the descriptor, so it is closed separately.
void Peer::Close() {
  if (_ssl) SSL_free(_ssl);
  if (_ctx) SSL_CTX_free(_ctx);
  _ssl = nullptr;
  _ctx = nullptr;
  if (_fd >= 0) close(_fd);
  _fd = -1;
}

bool Peer::Write(const std::string& bytes) {
  if (_ssl) return SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  // MSG_NOSIGNAL covers plain connections only; SSL_write has no such flag and relies on the
  // constructor ignoring SIGPIPE.
  return send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool Peer::Send(DavAde::NetMessage& msg) {
  std::string buf;
  msg.GetSendBuffer(true, buf);
  return Write(buf);
}

std::optional<std::string> Peer::ReadMessage(int seconds) {
  std::string head;
  // The first byte gives the frame's length in two-byte units, itself included: 5 means 10 bytes,
  // so 9 are still to come. Zero is refused because 2 * 0 - 1 would wrap to a huge size.
  if (!ReadN(1, seconds, head) || head[0] == 0) return std::nullopt;
  std::string rest;
  if (!ReadN(2 * static_cast<size_t>(static_cast<uint8_t>(head[0])) - 1, seconds, rest)) return std::nullopt;
  return rest;
}

// The time-out applies to each receive, not to the whole call, so data trickling in can take
// longer than the given seconds. Close, error and time-out all return false.
bool Peer::ReadN(size_t n, int seconds, std::string& out) {
  timeval tv{seconds, 0};
  setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (out.size() < n) {
    char buf[1024];
    // Never asks for more than is missing, so the start of the next frame stays unread.
    const size_t want = std::min(sizeof buf, n - out.size());
    const int r = _ssl ? SSL_read(_ssl, buf, static_cast<int>(want)) : static_cast<int>(read(_fd, buf, want));
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// The message must not be empty; ReadMessage returns at least one byte.
uint8_t TypeOf(const std::string& msg) { return static_cast<uint8_t>(msg[0]); }

LoginServer::~LoginServer() {
  if (_key) EVP_PKEY_free(_key);
}

bool LoginServer::Start(const std::string& dbName, std::string* err, const std::string& extra) {
  if (!s.Start(dbName, true, kServing + extra, err)) return false;
  // Log-ins need the public half of the key, so it is derived from the server's private key file
  // and read back as PEM.
  if (Shell("openssl pkey -in " + ShellQuote(s.files.file("priv.key")) + " -pubout -out " +
            ShellQuote(s.files.file("pub.pem"))) != 0) {
    *err = "no public key";
    return false;
  }
  FILE* f = fopen(s.files.file("pub.pem").c_str(), "r");
  if (!f) return false;
  _key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  fclose(f);
  return _key != nullptr;
}

// A failed assertion returns from this function only; the calling test runs on.
void LoginServer::AddAccount(const Account& a) { ASSERT_TRUE(AddAccountWithHash(a, Md5(a.password))); }

bool LoginServer::AddAccountWithHash(const Account& a, const std::string& hash) {
  return s.db.Exec("INSERT INTO login (company, username, usertype, password) VALUES ('" + a.company + "', '" +
                   a.name + "', '" + a.type + "', '" + hash + "')");
}

std::string LoginServer::LogInBytes(const std::string& company, const std::string& name, const std::string& password,
                                    long function, const unsigned char* key, int answer, uint32_t senderId) {
  // The sender id is passed through a global, set around the constructor and then put back to 0
  // for messages built later. Threads must not build messages at the same time.
  DavAde::nSenderID = senderId;
  DavAde::LogInNetMessage login(name, password, DavAde::Function(function), company, key, answer);
  DavAde::nSenderID = 0;
  DavAde::RSAEncrypterImpl enc(_key);
  EXPECT_TRUE(login.RSAEncrypt(&enc));
  std::string buf;
  login.GetSendBuffer(true, buf);
  return buf;
}

int ChallengeOf(const std::optional<std::string>& msg) {
  if (!msg || TypeOf(*msg) != NetMessageType::lCHALLENGE) return -1;
  DavAde::ChallengeNetMessage c(msg->data(), static_cast<int>(msg->size()));
  return c.GetLoginNumber();
}

// Needs a fresh connection, because the first message read must be the challenge. The id stays 0
// unless the very first reply is a response with lOK, which is how a caller recognises a refusal.
Session LogIn(LoginServer& ls, Peer& peer, const Account& a, const unsigned char* key, long function,
              uint32_t senderId) {
  Session out;
  const int challenge = ChallengeOf(peer.ReadMessage());
  EXPECT_GT(challenge, 0);
  EXPECT_TRUE(peer.Write(ls.LogInBytes(a.company, a.name, a.password, function, key, challenge, senderId)));
  while (auto msg = peer.ReadMessage()) {
    out.types.push_back(TypeOf(*msg));
    out.messages.push_back(*msg);
    if (TypeOf(*msg) == NetMessageType::lRESPONSE && out.types.size() == 1) {
      DavAde::ResponseNetMessage r(msg->data(), static_cast<int>(msg->size()));
      if (r.GetReturnCode() == ReturnCode::lOK) out.id = r.GetClientID();
    }
    if (TypeOf(*msg) == NetMessageType::lSERVER_LIST) break;
  }
  return out;
}

void RandomKey(unsigned char* key) {
  RAND_bytes(key, 8);
  for (int i = 0; i < 8; ++i) {
    unsigned char b = key[i] & 0xfe;
    // The lowest bit makes the count of ones odd: 0x06 has two, so it becomes 0x07, while 0x02 has
    // one and stays.
    key[i] = static_cast<unsigned char>(b | (__builtin_popcount(b) % 2 == 0 ? 1 : 0));
  }
}

}  // namespace castellan_test

// What the session-object tests against a server of their own share: a quiet
// log, the server's public key in the client's data directory, a listening
// socket on loopback and a client pointed at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "LogPrint.h"
#include "TestSupport.h"
#include "VoroConnection.h"

namespace connection_test {

class Silent : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string&) override {}
};

// A fresh RSA key pair's public half, where the client reads it.
inline bool WriteServerPublicKey(const voro_test::TempDir& dir) {
  return voro_test::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
                               "openssl pkey -pubout -out " + voro_test::ShellQuote(dir.file("pub.key")))
             .exitCode == 0;
}

// A non-blocking listener on 127.0.0.1 at a port the kernel picks (-1 on
// failure); *port tells which.
inline int ListenOnLoopback(uint16_t* port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, backlog) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) == 0) {
    *port = ntohs(sa.sin_port);
  }
  return fd;
}

inline void PointAtLoopback(VoroAPI::VoroConnection& conn, uint16_t port) {
  VoroAPI::VoroLoginInfo who("Newsroom", "cap1", "cap1-pw");
  VoroAPI::VoroConnectionInfo where("127.0.0.1", port);
  where.SetSSLMode(0);
  where.SetRemotePort(port);
  conn.SetLoginInfo(who);
  conn.SetConnectionInfo(where);
  conn.EnableAlternateServerUse(false);
  conn.SetAutoAsyncLooping(true);
}

}  // namespace connection_test

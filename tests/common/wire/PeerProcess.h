// A python3 script run beside the test as a loopback peer. The script prints
// lines (its port first, its findings last); the test reads them as they
// come. Every script should arm signal.alarm so that it ends by itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"

namespace voro_test {

class PeerProcess {
 public:
  explicit PeerProcess(const std::string& script)
      : _pPipe(popen(("/usr/bin/python3 -u -c " + ShellQuote(script)).c_str(), "r")) {}
  ~PeerProcess() { Wait(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return _pPipe != nullptr; }

  // One line without its line end; "" at end of output.
  std::string ReadLine() {
    std::string line;
    if (_pPipe == nullptr) return line;
    int c;
    while ((c = std::fgetc(_pPipe)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  // The exit code, once the script has ended.
  int Wait() {
    if (_pPipe == nullptr) return _nExit;
    const int status = pclose(_pPipe);
    _pPipe = nullptr;
    _nExit = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return _nExit;
  }

 private:
  FILE* _pPipe;
  int _nExit = -1;
};

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A blocking TCP socket connected to 127.0.0.1:port, or -1. A send buffer
// size above 0 is set before connecting.
inline int ConnectLoopback(uint16_t port, int sendBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in sa = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace voro_test

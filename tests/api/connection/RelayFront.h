// The sockets of a relay for client-library tests: a TCP listener that takes
// each client's relay-connect message, asks the test whether to accept the
// ticket and answers it, then keeps the link alive with heartbeats; and six
// UDP sockets, one per audio program, that keep every datagram they get.
// Loopback only; one thread; every wait is bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace connection_test {

struct Presented {
  uint32_t clientId = 0;
  std::string ticket;
};

class RelayFront {
 public:
  // The return code to answer a presented ticket with (0 accepts).
  using Decide = std::function<long(const Presented&)>;

  RelayFront(std::string address, uint16_t tcpPort, uint16_t udpBase, Decide decide);
  ~RelayFront();
  RelayFront(const RelayFront&) = delete;
  RelayFront& operator=(const RelayFront&) = delete;

  bool Start(std::string* err);
  const std::string& address() const { return _address; }
  uint16_t tcpPort() const { return _tcpPort; }
  uint16_t udpBase() const { return _udpBase; }

  std::vector<Presented> presented() const;
  bool WaitPresented(size_t n, int seconds) const;
  // Datagrams received at the port of program `prog` (udpBase + 2 prog).
  std::vector<std::string> Datagrams(int prog) const;
  bool WaitDatagrams(int prog, size_t n, int seconds) const;
  int accepted() const { return _nAccepted; }
  // Connections currently open.
  int open() const;

 private:
  void Run();

  std::string _address;
  uint16_t _tcpPort;
  uint16_t _udpBase;
  Decide _decide;
  int _listenFd = -1;
  int _udpFds[6] = {-1, -1, -1, -1, -1, -1};
  std::thread _thread;
  std::atomic<bool> _bStop{false};
  std::atomic<int> _nAccepted{0};

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Presented> _presented;
  std::vector<std::string> _datagrams[6];
  int _nOpen = 0;
};

// A TCP port nobody listens on at the moment.
uint16_t FreeTcpPort(const std::string& address);

// The local address the kernel picks to reach `address` (what a server
// there sees as this host's address).
std::string SourceAddressFor(const std::string& address);

}  // namespace connection_test

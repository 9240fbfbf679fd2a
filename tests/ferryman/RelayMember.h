// A client's side of the relay for tests: its socket to ferryman with a
// reader and heartbeats, and the small helpers the tests share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "CaptionCommandNetMessage.h"
#include "CaptionNetMessage.h"
#include "FerrymanHarness.h"
#include "HeartbeatNetMessage.h"

namespace ferryman_test {

using voro_standins::Received;

// A client's relay side: its socket to ferryman, a reader that keeps what
// arrives, and heartbeats so that the relay keeps it.
class Member {
 public:
  Member(uint32_t id, const Ticket& ticket) : _id(id), _ticket(ticket) {}
  ~Member() { Stop(); }
  // From `source` (an address of this host) when one is given.
  bool Attach(const std::string& address, uint16_t port, const std::string& source = "") {
    if (!_peer.Connect(address, port, source) || !_peer.Send(RelayConnectFrame(_id, _ticket.bytes))) return false;
    _thread = std::thread([this] { Run(); });
    return true;
  }
  bool Send(DavAde::NetMessage& msg) {
    msg.ChangeSenderID(_id);
    return _peer.link().Send(msg);
  }
  // The message, then at once the end of the stream: both reach the relay
  // together, as from a client that quits right after its last message.
  bool SendAndClose(DavAde::NetMessage& msg) {
    msg.ChangeSenderID(_id);
    const bool bSent = _peer.link().Send(msg);
    shutdown(_peer.link().fd(), SHUT_WR);
    return bSent;
  }
  bool SendAs(uint32_t sender, DavAde::NetMessage& msg) {
    msg.ChangeSenderID(sender);
    return _peer.link().Send(msg);
  }
  // A paused member reads nothing (its socket fills) but keeps heartbeating.
  void Pause(bool b) { _bPaused = b; }
  void Stop() {
    _bStop = true;
    if (_thread.joinable()) _thread.join();
  }
  uint32_t id() const { return _id; }
  const Ticket& ticket() const { return _ticket; }
  voro_standins::Inbox& inbox() { return _inbox; }

 private:
  void Run() {
    auto last = std::chrono::steady_clock::now();
    while (!_bStop && !_peer.closed()) {
      if (_bPaused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (auto raw = _peer.link().Read(100)) {
        Received r = Received::From(*raw);
        r.at = std::chrono::steady_clock::now();
        _inbox.Push(std::move(r));
      }
      if (std::chrono::steady_clock::now() - last > std::chrono::seconds(4)) {
        DavAde::HeartbeatNetMessage beat;
        (void)Send(beat);
        last = std::chrono::steady_clock::now();
      }
    }
  }

  uint32_t _id;
  Ticket _ticket;
  RelayPeer _peer;
  voro_standins::Inbox _inbox;
  std::thread _thread;
  std::atomic<bool> _bStop{false};
  std::atomic<bool> _bPaused{false};
};

inline std::string CommandBytes(const Received& m) {
  DavAde::CaptionCommandNetMessage cmd(false, m.bytes.data(), static_cast<int>(m.bytes.size()));
  char buf[512];
  int len = 0;
  cmd.GetCaptionCommand(buf, len);
  return std::string(buf, static_cast<size_t>(len > 0 ? len : 0));
}

inline std::string CaptionBytes(const Received& m) {
  DavAde::CaptionNetMessage cap(false, m.bytes.data(), static_cast<int>(m.bytes.size()));
  char buf[512];
  int len = 0;
  cap.GetCaption(buf, len);
  return std::string(buf, static_cast<size_t>(len > 0 ? len : 0));
}

inline int UdpSocketOn(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace ferryman_test

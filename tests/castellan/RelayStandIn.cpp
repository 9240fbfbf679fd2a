#include "RelayStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CastellanGlobals.h"
#include "Disconnect.h"
#include "MainLoop.h"
#include "MessageSocketImpl.h"
#include "NetMessage.h"

namespace castellan_test {

namespace {

void LoopbackPair(int& serverFd, int& peerFd, sockaddr_in& peerAddr) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(lfd, 1), 0);
  EXPECT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  peerFd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(peerFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  len = sizeof peerAddr;
  serverFd = accept(lfd, reinterpret_cast<sockaddr*>(&peerAddr), &len);
  close(lfd);
}

}  // namespace

RelayStandIn::RelayStandIn(int relayId) : _id(relayId) {
  int serverFd = -1;
  sockaddr_in peer{};
  LoopbackPair(serverFd, _peerFd, peer);
  _client = std::make_shared<DavAde::Client>(std::make_unique<DavAde::MessageSocketImpl>(serverFd, peer));
  _client->SetClientID(relayId);
  _client->SetClientState(DavAde::Client::VCS_AUTHENTICATED_RELAY);
  ctClients.AddToTable(_client);
}

RelayStandIn::~RelayStandIn() {
  ctClients.bRemoveFromTableByFileDesc(_client->getMsgSockFileDesc());
  nmQueue.clearMsgQueue(_id);
  close(_peerFd);
}

std::vector<ReceivedMessage> RelayStandIn::Drain(VoroDBConn& db) {
  (void)SendRelayQueue(db, _id, _client->GetMessageSocket());
  char buf[4096];
  pollfd p{_peerFd, POLLIN, 0};
  while (poll(&p, 1, 30) > 0) {
    const ssize_t n = read(_peerFd, buf, sizeof buf);
    if (n <= 0) break;
    _pending.append(buf, static_cast<size_t>(n));
  }
  std::vector<ReceivedMessage> out;
  // Frames: a length byte N, then 2N-1 bytes of message and padding.
  while (!_pending.empty()) {
    const size_t frame = 2 * static_cast<unsigned char>(_pending[0]);
    if (frame == 0 || _pending.size() < frame) break;
    std::string msg = _pending.substr(1, frame - 1);
    out.push_back({static_cast<uint8_t>(msg[0]), msg});
    _pending.erase(0, frame);
  }
  return out;
}

bool RelayStandIn::SendToServer(const std::string& msgBytes) {
  const size_t n = (msgBytes.size() + 2) / 2;
  std::string frame(1, static_cast<char>(n));
  frame += msgBytes;
  frame.resize(2 * n, '\0');
  return write(_peerFd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

std::string MessageBytes(DavAde::NetMessage& msg) {
  int len = 0;
  msg.Pack(&len);
  return std::string(msg.Data(), static_cast<size_t>(msg.Length()));
}

}  // namespace castellan_test

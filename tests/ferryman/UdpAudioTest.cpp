// The audio switch in-process: clients put into the relay's table, routes
// into its cache (no database: statements only queue), real UDP sockets on
// loopback for the relay's program socket and the receivers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/des.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "AudioConfirmNetMessage.h"
#include "EpollSet.h"
#include "KTicket.h"
#include "LittleEndian.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "RelayState.h"
#include "Routing.h"
#include "TicketCheck.h"
#include "UdpAudio.h"

namespace ferryman {
namespace {

using DavAde::RequestCode;

int BoundUdp(sockaddr_in* where) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (where != nullptr) *where = a;
  return fd;
}

// Admits a client over a descriptor of its own (a UDP socket stands in for
// its TCP connection); it receives program 0 at `rx` when one is given.
DavAde::RelayClient* AddClient(int id, bool bPeer, const sockaddr_in* rx) {
  RelayState& rs = Relay();
  sockaddr_in self{};
  DavAde::RelayClient client{DavAde::RelayMessageSocket(BoundUdp(&self), self)};
  DavAde::RelayClient* c = rs.ctAuthClientTable.Add(std::move(client));
  if (c == nullptr) return nullptr;
  rs.ctAuthClientTable.SetClientID(*c, id);
  if (bPeer) rs.ctAuthClientTable.MarkRelayPeer(*c);
  if (rx != nullptr) c->StartRcvAudio(0, *rx);
  return c;
}

// A packet from one relay peer whose source routes name two more peers
// and a local listener: neither peer gets it back (both routes go), the
// listener does. The second peer is met while the routes walked are
// already the trimmed copy.
TEST(UdpAudio, APacketFromAPeerSkipsEveryPeerInTheRouteListAndReachesTheListener) {
  DBCleanup();
  constexpr uint32_t kSource = 500;
  sockaddr_in peerRx[2]{};
  sockaddr_in listenerRx{};
  int peerSocks[2] = {BoundUdp(&peerRx[0]), BoundUdp(&peerRx[1])};
  const int listenerSock = BoundUdp(&listenerRx);
  ASSERT_NE(AddClient(601, true, &peerRx[0]), nullptr);
  ASSERT_NE(AddClient(602, true, &peerRx[1]), nullptr);
  ASSERT_NE(AddClient(700, false, &listenerRx), nullptr);
  for (uint32_t to : {601u, 602u, 700u}) ApplyRoute(RequestCode::lCONNECT, kSource, to, kClassVideoAudio);

  const int relaySock = BoundUdp(nullptr);
  std::string packet(40, 'a');
  packet[0] = static_cast<char>(0x80);
  SwitchAudioPacket(kSource, relaySock, packet.data(), static_cast<int>(packet.size()), true, 0, 0);

  char buf[2048];
  EXPECT_EQ(recv(listenerSock, buf, sizeof buf, 0), static_cast<ssize_t>(packet.size())) << "the listener hears it";
  for (int s : peerSocks) EXPECT_LT(recv(s, buf, sizeof buf, 0), 0) << "no peer hears it back";
  EXPECT_EQ(LookupRoutes(kSource, kClassVideoAudio), (std::vector<uint32_t>{700}));

  for (int fd : Relay().ctAuthClientTable.Descriptors()) Relay().ctAuthClientTable.bDelete(fd);
  for (int s : {peerSocks[0], peerSocks[1], listenerSock, relaySock}) close(s);
}

// One read takes datagrams of two sources; the first source's confirmation
// cannot be written (its connection is gone), which removes it in the middle
// of the batch and rebuilds the receiver lists. Its later datagrams go
// nowhere, the other source's all reach the listener through the new lists.
TEST(UdpAudio, ASourceRemovedInTheMiddleOfABatchStopsThereWhileTheOtherGoesOn) {
  DBCleanup();
  RelayState& rs = Relay();
  sockaddr_in relayAddr{};
  rs.udp_listen_sockfd[0] = BoundUdp(&relayAddr);
  sockaddr_in listenerRx{};
  const int listenerSock = BoundUdp(&listenerRx);
  ASSERT_NE(AddClient(720, false, &listenerRx), nullptr);
  constexpr uint32_t kGone = 721;
  constexpr uint32_t kStays = 722;
  sockaddr_in from[2]{};
  const int srcSocks[2] = {BoundUdp(&from[0]), BoundUdp(&from[1])};
  DavAde::RelayClient* gone = AddClient(kGone, false, nullptr);
  DavAde::RelayClient* stays = AddClient(kStays, false, nullptr);
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(stays, nullptr);
  gone->StartSrcAudio(0, from[0]);
  stays->StartSrcAudio(0, from[1]);
  for (uint32_t src : {kGone, kStays}) ApplyRoute(RequestCode::lCONNECT, src, 720, kClassVideoAudio);

  auto packet = [](uint32_t id, char fill) {
    std::string p(40, fill);
    p[0] = static_cast<char>(0x80);
    DavAde::PutLE32(p.data() + 12, id);
    return p;
  };
  auto sendFrom = [&](int sock, const std::string& p) {
    ASSERT_EQ(sendto(sock, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddr), sizeof relayAddr),
              static_cast<ssize_t>(p.size()));
  };
  // Lists built before the batch, as a running relay has them.
  sendFrom(srcSocks[0], packet(kGone, 'w'));
  sendFrom(srcSocks[1], packet(kStays, 'w'));
  ReadUdpSocket(0, 0);
  char buf[2048];
  while (recv(listenerSock, buf, sizeof buf, 0) > 0) {
  }
  // The next datagram of kGone is due a confirmation, on a socket that
  // cannot send.
  gone->GetPacketsSourced(0) = kAudioConfirmEvery - 1;

  const std::vector<std::pair<int, char>> batch = {{0, 'a'}, {1, 'b'}, {0, 'c'}, {1, 'd'}, {1, 'e'}};
  for (const auto& [who, fill] : batch) sendFrom(srcSocks[who], packet(who == 0 ? kGone : kStays, fill));
  ReadUdpSocket(0, 0);

  std::string heard;
  for (ssize_t n; (n = recv(listenerSock, buf, sizeof buf, 0)) > 0;) heard += buf[n - 1];
  EXPECT_EQ(heard, "abde") << "the removed source's first datagram went out before its confirmation";
  EXPECT_EQ(rs.ctAuthClientTable.FindID(static_cast<int>(kGone)), nullptr);

  for (int fd : rs.ctAuthClientTable.Descriptors()) rs.ctAuthClientTable.bDelete(fd);
  for (int s : {listenerSock, srcSocks[0], srcSocks[1], rs.udp_listen_sockfd[0]}) close(s);
  rs.udp_listen_sockfd[0] = -1;
}

// A registration datagram in the form a relay sends it: the id in the
// prefix and in the message, a ticket for that id under the relay's key.
std::string Registration(uint32_t id, unsigned flags) {
  unsigned char plain[16] = {};
  int len = 0;
  DavAde::KTicket(id, 0x0100007f, time(nullptr)).SerializeToChars(gsl::span<unsigned char>(plain, sizeof plain), &len);
  unsigned char ticket[16];
  for (int off = 0; off < 16; off += 8) {
    DES_cblock in;
    DES_cblock out;
    std::memcpy(in, plain + off, 8);
    DES_ecb_encrypt(&in, &out, &Relay().dksDESKeySched, DES_ENCRYPT);
    std::memcpy(ticket + off, out, 8);
  }
  DavAde::RelayConnectNetMessage msg(id, ticket, sizeof ticket);
  msg.SetDestID(flags);
  std::string buf(DavAde::NetMessage::nMAX_UDP_MSG_LEN, '\0');
  int n = static_cast<int>(buf.size());
  if (msg.GetUdpSendToBuffer(buf.data(), &n) <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  DavAde::PutLE32(buf.data() + 12, id);
  return buf;
}

// A peer answers each of this relay's call-backs by registering that program
// again, from the socket it registered first. Those answers are taken as
// known without a ticket, so a peering's two rounds stay within the per-ID
// limit; a registration from a socket the peer has not registered is still
// judged by its ticket.
TEST(UdpAudio, APeersRegistrationFromItsKnownSocketSpendsNoTicket) {
  DBCleanup();
  RelayState& rs = Relay();
  unsigned char key[8];
  DrawTicketKey(key, rs.dksDESKeySched);
  rs.limits = AcceptLimits{};
  sockaddr_in relayAddr{};
  rs.udp_listen_sockfd[0] = BoundUdp(&relayAddr);
  constexpr uint32_t kPeer = 611;
  DavAde::RelayClient* peer = AddClient(kPeer, true, nullptr);
  ASSERT_NE(peer, nullptr);
  sockaddr_in known{};
  const int knownSock = BoundUdp(&known);
  peer->StartSrcAudio(0, known);
  peer->StartRcvAudio(0, known);

  const std::string reg = Registration(kPeer, 1u | 4u);
  ASSERT_FALSE(reg.empty());
  auto sendFrom = [&](int sock) {
    return sendto(sock, reg.data(), reg.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddr), sizeof relayAddr) ==
           static_cast<ssize_t>(reg.size());
  };
  // Past the limit of nine good tickets a period.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(sendFrom(knownSock));
  ReadUdpSocket(0, 0);
  EXPECT_EQ(rs.limits.idTixAcceptHistory.Keys(), 0u) << "no ticket was counted";

  sockaddr_in moved{};
  const int movedSock = BoundUdp(&moved);
  ASSERT_TRUE(sendFrom(movedSock));
  ReadUdpSocket(0, 0);
  EXPECT_EQ(rs.limits.idTixAcceptHistory.Keys(), 1u) << "the moved socket's ticket was judged";
  sockaddr_in now{};
  peer->GetAudioSrcAddress(0, now);
  EXPECT_EQ(now.sin_port, moved.sin_port) << "and its registration taken";

  for (int fd : rs.ctAuthClientTable.Descriptors()) rs.ctAuthClientTable.bDelete(fd);
  for (int s : {knownSock, movedSock, rs.udp_listen_sockfd[0]}) close(s);
  rs.udp_listen_sockfd[0] = -1;
}

// The receivers of a source are prepared once and reused; every change of
// routes, registrations or clients shows in the next packet.
TEST(UdpAudio, PreparedReceiversFollowRoutesRegistrationsAndClients) {
  DBCleanup();
  RelayState& rs = Relay();
  unsigned char key[8];
  DrawTicketKey(key, rs.dksDESKeySched);
  rs.limits = AcceptLimits{};
  sockaddr_in relayAddr{};
  rs.udp_listen_sockfd[0] = BoundUdp(&relayAddr);
  constexpr uint32_t kSource = 520;
  enum Rx { kFirst, kMoved, kSecond, kRxCount };
  sockaddr_in rx[kRxCount]{};
  int socks[kRxCount];
  for (int i = 0; i < kRxCount; ++i) socks[i] = BoundUdp(&rx[i]);
  ASSERT_NE(AddClient(801, false, &rx[kFirst]), nullptr);
  ApplyRoute(RequestCode::lCONNECT, kSource, 801, kClassVideoAudio);
  const int relaySock = BoundUdp(nullptr);

  const std::string reg = Registration(801, 1u);
  ASSERT_FALSE(reg.empty());
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::vector<Rx> hear;
  };
  const std::vector<Step> steps = {
      {"first packet", [] {}, {kFirst}},
      {"same routes again", [] {}, {kFirst}},
      {"listener re-registers from another socket",
       [&] {
         ASSERT_EQ(sendto(socks[kMoved], reg.data(), reg.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddr),
                          sizeof relayAddr),
                   static_cast<ssize_t>(reg.size()));
         ReadUdpSocket(0, 0);
       },
       {kMoved}},
      {"a second listener and its route",
       [&] {
         ASSERT_NE(AddClient(802, false, &rx[kSecond]), nullptr);
         ApplyRoute(RequestCode::lCONNECT, kSource, 802, kClassVideoAudio);
       },
       {kMoved, kSecond}},
      {"the first listener's route goes",
       [] { ApplyRoute(RequestCode::lDISCONNECT, kSource, 801, kClassVideoAudio); }, {kSecond}},
      {"the second listener leaves", [&] { rs.ctAuthClientTable.bDelete(rs.ctAuthClientTable.getFileDescFromID(802)); },
       {}},
  };
  std::string packet(40, 'b');
  packet[0] = static_cast<char>(0x80);
  for (const Step& step : steps) {
    step.apply();
    SwitchAudioPacket(kSource, relaySock, packet.data(), static_cast<int>(packet.size()), false, 0, 0);
    char buf[2048];
    for (int i = 0; i < kRxCount; ++i) {
      const bool bWant = std::find(step.hear.begin(), step.hear.end(), static_cast<Rx>(i)) != step.hear.end();
      EXPECT_EQ(recv(socks[i], buf, sizeof buf, 0) == static_cast<ssize_t>(packet.size()), bWant)
          << step.change << ": receiver " << i;
      while (recv(socks[i], buf, sizeof buf, 0) > 0) {
      }
    }
  }

  for (int fd : rs.ctAuthClientTable.Descriptors()) rs.ctAuthClientTable.bDelete(fd);
  for (int s : socks) close(s);
  close(relaySock);
  close(rs.udp_listen_sockfd[0]);
  rs.udp_listen_sockfd[0] = -1;
}


// Room for `bytes` of datagrams queued on fd, beyond the default limit where
// the process may; what the socket now takes.
int RoomFor(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int got = 0;
  socklen_t len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  return got;
}

uint32_t DroppedOn(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 ? info[SK_MEMINFO_DROPS] : 0;
}

// A socket with more queued than one read takes is read on every pass, out
// of the epoll set, until a read comes back short; then the set has it
// again, and a lone datagram later is reported and switched. Every copy
// arrives, in order, and the source's confirmations go out as they fall due.
TEST(UdpAudio, ABusySocketIsReadEachPassOutOfTheWaitSetAndWaitedOnAgainOnceDrained) {
  DBCleanup();
  RelayState& rs = Relay();
  const int savedEp = ep_fd;
  ep_fd = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep_fd, 0);
  sockaddr_in relayAddr{};
  const int relaySock = BoundUdp(&relayAddr);
  rs.udp_listen_sockfd[0] = relaySock;
  ASSERT_TRUE(addToEpollForRead(relaySock));
  sockaddr_in listenerRx{};
  const int listenerSock = BoundUdp(&listenerRx);
  ASSERT_NE(AddClient(740, false, &listenerRx), nullptr);
  // The source's connection takes its confirmations.
  int link[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, link), 0);
  sockaddr_in from{};
  const int srcSock = BoundUdp(&from);
  DavAde::RelayClient* src = rs.ctAuthClientTable.Add(DavAde::RelayClient{DavAde::RelayMessageSocket(link[0], from)});
  ASSERT_NE(src, nullptr);
  rs.ctAuthClientTable.SetClientID(*src, 741);
  src->StartSrcAudio(0, from);
  ApplyRoute(RequestCode::lCONNECT, 741, 740, kClassVideoAudio);

  constexpr int kFlood = 2 * kMaxUdpPktsPerPoll + 300;
  constexpr int kPacketBytes = 40;
  const int room = 4 * kFlood * 1024;
  if (RoomFor(relaySock, room) < room || RoomFor(listenerSock, room) < room) {
    GTEST_SKIP() << "a socket here cannot queue " << kFlood << " datagrams";
  }
  auto packet = [](uint32_t seq) {
    std::string p(kPacketBytes, 'x');
    p[0] = static_cast<char>(0x80);
    DavAde::PutLE32(p.data() + 12, 741);
    DavAde::PutLE32(p.data() + 16, seq);
    return p;
  };
  auto sendPacket = [&](uint32_t seq) {
    const std::string p = packet(seq);
    return sendto(srcSock, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&relayAddr), sizeof relayAddr) ==
           static_cast<ssize_t>(p.size());
  };
  std::vector<uint32_t> heard;
  auto drain = [&] {
    char buf[2048];
    for (ssize_t n; (n = recv(listenerSock, buf, sizeof buf, 0)) == kPacketBytes;) {
      heard.push_back(DavAde::GetLE32(buf + 16));
    }
    return heard.size();
  };
  auto reported = [&](int timeoutMs) {
    epoll_event ev{};
    return epoll_wait(ep_fd, &ev, 1, timeoutMs) == 1 && ev.data.fd == relaySock;
  };
  for (uint32_t seq = 0; seq < kFlood; ++seq) ASSERT_TRUE(sendPacket(seq));
  ASSERT_EQ(DroppedOn(relaySock), 0u);

  ASSERT_TRUE(reported(0));
  ReadUdpSocket(0, 0);
  EXPECT_EQ(drain(), static_cast<size_t>(kMaxUdpPktsPerPoll));
  EXPECT_TRUE(bAnyBusyUdpSocket());
  EXPECT_FALSE(reported(0)) << "a busy socket stays out of the set while more is queued";
  ReadBusyUdpSockets();
  EXPECT_EQ(drain(), static_cast<size_t>(2 * kMaxUdpPktsPerPoll));
  EXPECT_TRUE(bAnyBusyUdpSocket()) << "a second whole batch: still busy";
  ReadBusyUdpSockets();
  EXPECT_EQ(drain(), static_cast<size_t>(kFlood));
  EXPECT_FALSE(bAnyBusyUdpSocket()) << "a short read: waited on again";
  EXPECT_FALSE(reported(0)) << "nothing left to report";

  ASSERT_TRUE(sendPacket(kFlood));
  ASSERT_TRUE(reported(2000)) << "the set has the socket again";
  ReadUdpSocket(0, 0);
  EXPECT_EQ(drain(), static_cast<size_t>(kFlood + 1));
  for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], i) << "copy " << i;
  EXPECT_EQ(DroppedOn(listenerSock), 0u);
  std::string confirm;
  DavAde::AudioConfirmNetMessage(0).GetSendBuffer(true, confirm);
  std::string confirms(4096, '\0');
  const ssize_t n = recv(link[1], confirms.data(), confirms.size(), 0);
  EXPECT_EQ(n, static_cast<ssize_t>((kFlood + 1) / kAudioConfirmEvery * confirm.size()))
      << "one confirmation for each 300 datagrams";
  EXPECT_NE(rs.ctAuthClientTable.FindID(741), nullptr);

  for (int fd : rs.ctAuthClientTable.Descriptors()) rs.ctAuthClientTable.bDelete(fd);
  for (int s : {listenerSock, srcSock, relaySock, link[1], ep_fd}) close(s);
  rs.udp_listen_sockfd[0] = -1;
  ep_fd = savedEp;
}

}  // namespace
}  // namespace ferryman

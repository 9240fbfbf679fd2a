#include "UdpAudio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "AudioConfirmNetMessage.h"
#include "ClientRemoval.h"
#include "EpollSet.h"
#include "LittleEndian.h"
#include "LogLimit.h"
#include "NetAddress.h"
#include "NetMessage.h"
#include "RelayConnectNetMessage.h"
#include "RelayPeering.h"
#include "RelayState.h"
#include "ResponseNetMessage.h"
#include "Routing.h"
#include "ServerLog.h"
#include "TicketCheck.h"

namespace ferryman {

namespace {

using DavAde::NetMessage;
using DavAde::RelayClient;

constexpr int kMinAudioDatagram = 16;
constexpr int kUnregisteredLogEvery = 1000;
constexpr uint32_t kReceivedLogEvery = 100000;
constexpr uint32_t kSentLogEvery = 200000;
// At most one refusal of a UDP registration per client in this time.
constexpr time_t kUdpRefusalPeriod = 10;

// A slot per datagram of a batch, a cache line more apart than the largest
// datagram: at a power-of-two stride the heads of a whole batch fall in the
// same few cache sets and evict each other before the switch reads them.
constexpr size_t kSlotStride = maxMsgSize + 64;

// Primed once; a batch re-primes only the headers the last read filled.
struct ReceiveSlots {
  size_t nUsed = 0;
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovecs;
  std::vector<sockaddr_in> sources;
  std::vector<char> buffers;
};

ReceiveSlots& Slots() {
  static ReceiveSlots slots;
  return slots;
}

// Datagrams switched while a batch is read go out together, one sendmmsg
// for many receivers; their bytes stay in the receive buffers until then.
struct SendQueue {
  static constexpr size_t kCapacity = 1024;
  int sock = -1;
  bool bInBatch = false;
  size_t n = 0;
  mmsghdr headers[kCapacity];
  iovec iovecs[kCapacity];
  sockaddr_in to[kCapacity];
};

SendQueue& Outgoing() {
  static SendQueue q;
  return q;
}

void FlushSends() {
  SendQueue& q = Outgoing();
  size_t sent = 0;
  while (sent < q.n) {
    const int r = sendmmsg(q.sock, q.headers + sent, static_cast<unsigned>(q.n - sent), MSG_DONTWAIT);
    // A receiver that cannot take it now loses that datagram, as a failed
    // sendto would; the others still go.
    sent += r > 0 ? static_cast<size_t>(r) : 1;
  }
  q.n = 0;
}

void QueueSend(int sock, const char* data, int len, const sockaddr_in& to) {
  SendQueue& q = Outgoing();
  if (!q.bInBatch) {
    (void)sendto(sock, data, static_cast<size_t>(len), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return;
  }
  if (q.n == SendQueue::kCapacity || (q.n > 0 && q.sock != sock)) FlushSends();
  q.sock = sock;
  q.to[q.n] = to;
  q.iovecs[q.n] = {const_cast<char*>(data), static_cast<size_t>(len)};
  msghdr& h = q.headers[q.n].msg_hdr;
  h = msghdr{};
  h.msg_iov = &q.iovecs[q.n];
  h.msg_iovlen = 1;
  h.msg_name = &q.to[q.n];
  h.msg_namelen = sizeof(sockaddr_in);
  ++q.n;
}

// The same datagram to each prepared address.
void QueueSends(int sock, const char* data, int len, const std::vector<sockaddr_in>& to) {
  for (const sockaddr_in& a : to) QueueSend(sock, data, len, a);
}

}  // namespace

bool bRegistrationPattern(const char* data, int len) {
  if (len < NetMessage::nUDP_PREFIX_LEN + NetMessage::nMSG_HDR_LEN ||
      len > NetMessage::nUDP_PREFIX_LEN + NetMessage::nMAX_MSG_LEN) {
    return false;
  }
  for (int i = 0; i < 12; ++i) {
    if (data[i] != 0) return false;
  }
  return static_cast<unsigned char>(data[16]) == DavAde::NetMessageType::lREL_CONN && data[len - 1] == NetMessage::chDELIM;
}

namespace {

// Anyone can send a registration from anywhere, at any rate: its lines are
// bounded however long they come.
LogLimit& RegistrationLines() {
  static LogLimit limit("UDP registration", LogLimit::kPeerLinesPerWindow, LogLimit::kPeerWindowSecs,
                        LogLimit::kPeerMaxWindowSecs);
  return limit;
}

// A refused registration is answered only on the connection of a client
// that sent it from its own address (a forger elsewhere cannot make the
// relay tell a client its ticket is bad), and at most once per period.
void RefuseRegistration(uint32_t sourceID, const sockaddr_in& from) {
  RelayState& rs = Relay();
  RelayClient* c = rs.ctAuthClientTable.FindID(static_cast<int>(sourceID));
  if (c == nullptr) return;
  sockaddr_in tcpPeer{};
  c->GetAddress(tcpPeer);
  if (tcpPeer.sin_addr.s_addr != from.sin_addr.s_addr) return;
  if (c->ttLastUdpRefusal != 0 && LoopTime() - c->ttLastUdpRefusal < kUdpRefusalPeriod) return;
  c->ttLastUdpRefusal = LoopTime();
  DavAde::ResponseNetMessage refusal(sourceID, DavAde::ReturnCode(DavAde::ReturnCode::lUNAUTH_UDP));
  if (refusal.Send(true, c->GetMessageSocket()) <= 0) CleanBadSocket(c->getMsgSockFileDesc());
}

void Register(int p, const char* data, int len, const sockaddr_in& from) {
  RelayState& rs = Relay();
  const uint32_t sourceID = DavAde::GetLE32(data + 12);
  const std::string addr = getIpStringFromAddr(from);
  const unsigned port = getPortFromAddrForLog(from);
  LogLimit& lines = RegistrationLines();
  if (lines.Allow()) {
    writeToLog(true, "UDP registration messages from source %u, program_idx %u, addr %s\n", sourceID,
               static_cast<unsigned>(p), addr.c_str());
  }
  const DavAde::RelayConnectNetMessage msg(data + NetMessage::nUDP_PREFIX_LEN, len - NetMessage::nUDP_PREFIX_LEN);
  uint32_t clientID = msg.GetClientID();
  uint32_t flags = 0;
  msg.GetDestID(flags);
  if (clientID == 0) {
    if (lines.Allow()) writeToLog(true, "client ID in relay connect message came back as zero\n");
    static std::minstd_rand draw(std::random_device{}());
    if (draw() % 10 == 0 && lines.Allow()) {
      writeToLog(true, "full udp message contents:\n");
      printchars(data, len);
      writeToLog(false, "\n");
    }
    clientID = sourceID;
  }
  bool bAccepted = false;
  if (flags > 7) {
    if (lines.Allow()) {
      writeToLog(true, "ticket rejected for ill-formed flags - %u. Listed client ID was %u\n", flags, clientID);
    }
  } else {
    bAccepted = CheckTicket(msg, from.sin_addr.s_addr, rs.dksDESKeySched, time(nullptr),
                            rs.limits.idTixAcceptHistory) == TicketVerdict::kAccepted;
  }
  if (!bAccepted) {
    if (lines.Allow()) {
      writeToLog(true, "udp registration ticket not accepted from ID %u, addr %s(%u)\n", sourceID, addr.c_str(),
                 port);
    }
    RefuseRegistration(sourceID, from);
    return;
  }
  RelayClient* c = rs.ctAuthClientTable.FindID(static_cast<int>(clientID));
  if (c == nullptr) {
    if (lines.Allow()) {
      writeToLog(true,
                 "UDP registration marked as from client %u, but that ID not found in TCP registration table\n",
                 clientID);
    }
    return;
  }
  if (flags & 1u) {
    const bool bKnown = c->bIsRcvAudio(static_cast<unsigned>(p));
    c->StartRcvAudio(static_cast<unsigned>(p), from);
    rs.ctAuthClientTable.NoteRegistration();
    if (!bKnown) {
      writeToLog(true, "Client %u registered to rx audio program %u at %s(%d)\n", clientID, static_cast<unsigned>(p),
                 addr.c_str(), static_cast<int>(port));
    } else if (LoopTime() - rs.ttLastUdpReregister > kUdpReregisterPeriod && !c->IsRelayPeer()) {
      rs.ttLastUdpReregister = LoopTime();
      writeToLog(true, "Notice: Client %d re-registering to rx audio program %u at %s(%d)\n",
                 static_cast<int>(clientID), static_cast<unsigned>(p), addr.c_str(), static_cast<int>(port));
      ReregisterRelayPeers();
    }
  }
  if (flags & 4u) {
    const bool bKnown = c->bIsSrcAudio(static_cast<unsigned>(p));
    c->StartSrcAudio(static_cast<unsigned>(p), from);
    if (!bKnown) {
      writeToLog(true, "Client %u registered to send audio program %u at %s(%u)\n", clientID, static_cast<unsigned>(p),
                 addr.c_str(), port);
    }
  }
  if (flags & 2u) {
    // Only the connection server makes a connection a relay peer.
    if (!c->IsRelayPeer() && !bKnownRelayID(clientID)) {
      writeToLog(true,
                 "WARNING: UDP call-back registration from client %u, which the connection server has not named a "
                 "relay - call-back ignored\n",
                 clientID);
      return;
    }
    writeToLog(true, "debug: performing udp registration callback to client %d\n", static_cast<int>(clientID));
    MarkAsRelay(*c);
    RegisterUdp(*c, true, true, false, p);
  }
}

}  // namespace

void PrepareUdpReceive() {
  ReceiveSlots& s = Slots();
  s.headers.assign(kMaxUdpPktsPerPoll, mmsghdr{});
  s.iovecs.assign(kMaxUdpPktsPerPoll, iovec{});
  s.sources.assign(kMaxUdpPktsPerPoll, sockaddr_in{});
  s.buffers.assign(static_cast<size_t>(kMaxUdpPktsPerPoll) * kSlotStride, 0);
  for (int i = 0; i < kMaxUdpPktsPerPoll; ++i) {
    s.iovecs[i].iov_base = s.buffers.data() + static_cast<size_t>(i) * kSlotStride;
    s.iovecs[i].iov_len = maxMsgSize;
    msghdr& h = s.headers[i].msg_hdr;
    h.msg_iov = &s.iovecs[i];
    h.msg_iovlen = 1;
    h.msg_name = &s.sources[i];
    h.msg_namelen = sizeof(sockaddr_in);
  }
  s.nUsed = 0;
}

namespace {

// One route's receivers as the batch sends to them: (source, program, FEC
// channel) -> their addresses, prepared when the routes or the table last
// changed, so a copy costs an address, not a client look-up.
struct PreparedRoute {
  bool bHasPeer = false;  // a relay peer among the destinations
  // The source's own record when it is a client of ours: a datagram's
  // sender is checked against it without another look-up.
  RelayClient* source = nullptr;
  std::vector<sockaddr_in> to;
  std::vector<uint32_t> ids;
};

struct PreparedRoutes {
  uint64_t nBuiltAt = 0;
  std::unordered_map<uint64_t, PreparedRoute> byKey;
};

PreparedRoutes& Prepared() {
  static PreparedRoutes routes;
  return routes;
}

uint64_t RouteKey(uint32_t nSourceID, int nFecChannel, int nAudioProgram) {
  return (static_cast<uint64_t>(nSourceID) << 8) | static_cast<uint64_t>(nAudioProgram * 4 + nFecChannel);
}

uint64_t DestinationsVersion() { return Relay().ctAuthClientTable.Changes() + RouteChanges(); }

const std::vector<uint32_t>& AudioRoutes(uint32_t nSourceID) {
  bool bMiss = false;
  const std::vector<uint32_t>& routes = LookupRoutes(nSourceID, kClassVideoAudio, &bMiss);
  if (bMiss) {
    writeToLog(true, "cache miss for source %u type AUDIO, now sending to %zu clients\n", nSourceID, routes.size());
  }
  return routes;
}

const PreparedRoute& Prepare(uint32_t nSourceID, int nFecChannel, int nAudioProgram) {
  PreparedRoutes& all = Prepared();
  // Stale lists go together: a change may touch any of them.
  if (all.nBuiltAt != DestinationsVersion()) {
    all.byKey.clear();
    all.nBuiltAt = DestinationsVersion();
  }
  auto [it, bNew] = all.byKey.try_emplace(RouteKey(nSourceID, nFecChannel, nAudioProgram));
  PreparedRoute& r = it->second;
  if (!bNew) return r;
  RelayState& rs = Relay();
  r.source = rs.ctAuthClientTable.FindID(static_cast<int>(nSourceID));
  for (const uint32_t to : AudioRoutes(nSourceID)) {
    RelayClient* dest = rs.ctAuthClientTable.FindID(static_cast<int>(to));
    if (dest == nullptr) continue;
    if (dest->IsRelayPeer()) r.bHasPeer = true;
    if (!dest->bIsRcvAudio(static_cast<unsigned>(nAudioProgram))) continue;
    sockaddr_in addr{};
    dest->GetAudioRcvAddress(static_cast<unsigned>(nAudioProgram), addr);
    addr.sin_port = htons(static_cast<uint16_t>(ntohs(addr.sin_port) + 2 * nFecChannel));
    r.to.push_back(addr);
    r.ids.push_back(to);
  }
  return r;
}

// Each datagram's prepared route, looked up once for its batch (a run of
// datagrams from one source, the usual batch, looks it up once), while the
// senders' records, cold after a wait, are fetched together so that their
// misses overlap. The pointers hold while the lists were not rebuilt since.
struct BatchRoutes {
  uint64_t nVersion = 0;
  const PreparedRoute* at[kMaxUdpPktsPerPoll] = {};
};

BatchRoutes& Batch() {
  static BatchRoutes batch;
  return batch;
}

void LookUpBatch(const ReceiveSlots& s, int n, int c, int p) {
  BatchRoutes& b = Batch();
  const PreparedRoutes& all = Prepared();
  b.nVersion = DestinationsVersion();
  const bool bCurrent = all.nBuiltAt == b.nVersion && !all.byKey.empty();
  uint64_t lastKey = ~uint64_t{0};
  const PreparedRoute* last = nullptr;
  for (int i = 0; i < n; ++i) {
    b.at[i] = nullptr;
    if (!bCurrent || s.headers[i].msg_len < static_cast<unsigned>(kMinAudioDatagram)) continue;
    const char* data = s.buffers.data() + static_cast<size_t>(i) * kSlotStride;
    const uint64_t key = RouteKey(DavAde::GetLE32(data + 12), c, p);
    if (key != lastKey) {
      lastKey = key;
      const auto it = all.byKey.find(key);
      last = it == all.byKey.end() ? nullptr : &it->second;
      if (last != nullptr && last->source != nullptr) {
        last->source->PrefetchForAudio();
        __builtin_prefetch(last->to.data());
      }
    }
    b.at[i] = last;
  }
}

// The prepared routes of datagram i of the batch when it names a client of
// ours as its source; null when none does. Ids without a record leave
// nothing behind, so datagrams with made-up ids cannot grow the lists.
const PreparedRoute* PreparedForLocalSource(int i, uint32_t nSourceID, int nFecChannel, int nAudioProgram) {
  PreparedRoutes& all = Prepared();
  if (all.nBuiltAt == DestinationsVersion()) {
    const BatchRoutes& b = Batch();
    if (b.nVersion == all.nBuiltAt && b.at[i] != nullptr) return b.at[i];
    const auto it = all.byKey.find(RouteKey(nSourceID, nFecChannel, nAudioProgram));
    if (it != all.byKey.end()) return &it->second;
  }
  if (Relay().ctAuthClientTable.FindID(static_cast<int>(nSourceID)) == nullptr) return nullptr;
  return &Prepare(nSourceID, nFecChannel, nAudioProgram);
}

void CountSent(uint32_t nSourceID, const PreparedRoute& r) {
  RelayState& rs = Relay();
  const uint32_t before = rs.audio_packets_sent;
  rs.audio_packets_sent += static_cast<uint32_t>(r.to.size());
  const uint32_t crossed = rs.audio_packets_sent / kSentLogEvery - before / kSentLogEvery;
  if (crossed == 0) return;
  // The copy that reached the multiple.
  const uint32_t last = rs.audio_packets_sent - rs.audio_packets_sent % kSentLogEvery;
  const size_t i = r.to.size() - 1 - (rs.audio_packets_sent - last);
  writeToLog(true, "Sent %u audio packets, this packet switched from %u to %u\n", last, nSourceID, r.ids[i]);
}

void SendAlong(const PreparedRoute& r, uint32_t nSourceID, int nUdpSock, const char* chpPacket, int nPacketLen) {
  if (r.to.empty()) return;
  QueueSends(nUdpSock, chpPacket, nPacketLen, r.to);
  CountSent(nSourceID, r);
}

// A peer's packet whose routes name a peer: the loop suppression edits the
// routes as it goes, so this walk looks each destination up.
void SwitchPeerPacketSuppressingLoops(uint32_t nSourceID, int nUdpSock, const char* chpPacket, int nPacketLen,
                                      int nFecChannel, int nAudioProgram) {
  RelayState& rs = Relay();
  const std::vector<uint32_t> routes = AudioRoutes(nSourceID);
  for (const uint32_t to : routes) {
    RelayClient* dest = rs.ctAuthClientTable.FindID(static_cast<int>(to));
    if (dest == nullptr) continue;
    if (dest->IsRelayPeer()) {
      writeToLog(true,
                 "WARNING: suppressing possible relay loop to relay peer %u, originating client %u. Likely there "
                 "are old audio links in our system, will try to clean up locally.\n",
                 to, nSourceID);
      ApplyRoute(DavAde::RequestCode::lDISCONNECT, nSourceID, to, kClassVideoAudio);
      continue;
    }
    if (!dest->bIsRcvAudio(static_cast<unsigned>(nAudioProgram))) continue;
    sockaddr_in addr{};
    dest->GetAudioRcvAddress(static_cast<unsigned>(nAudioProgram), addr);
    addr.sin_port = htons(static_cast<uint16_t>(ntohs(addr.sin_port) + 2 * nFecChannel));
    QueueSend(nUdpSock, chpPacket, nPacketLen, addr);
    if (++rs.audio_packets_sent % kSentLogEvery == 0) {
      writeToLog(true, "Sent %u audio packets, this packet switched from %u to %u\n", rs.audio_packets_sent, nSourceID,
                 to);
    }
  }
}

// A busy source is confirmed many times a second with the same bytes for
// each program: framed once, and again only when our sender id changes.
const std::string& AudioConfirmFrame(int p) {
  struct Kept {
    uint32_t sender = 0;
    std::string frame;
  };
  static Kept kept[kNumAudioPrograms];
  Kept& k = kept[p];
  const uint32_t sender = DavAde::nSenderID.load(std::memory_order_relaxed);
  if (k.frame.empty() || k.sender != sender) {
    DavAde::AudioConfirmNetMessage confirm(static_cast<uint32_t>(p));
    k.frame.clear();
    confirm.GetSendBuffer(true, k.frame);
    k.sender = sender;
  }
  return k.frame;
}

// Source matching of datagram i of the batch; true when it was handled.
bool FromLocalSource(int i, int p, int c, int sock, const char* data, int len, const sockaddr_in& from,
                     uint32_t sourceID, bool bRegistration) {
  RelayState& rs = Relay();
  const PreparedRoute* route = PreparedForLocalSource(i, sourceID, c, p);
  RelayClient* src = route == nullptr ? nullptr : route->source;
  if (src == nullptr || !src->bIsSrcAudio(static_cast<unsigned>(p))) return false;
  // A peer's audio is switched as a peer's, above. Its registration of a
  // program it already sends from here is taken without another ticket: a
  // peer answers each call-back so, and those answers would otherwise spend
  // the per-ID ticket limit and get the peering's last programs refused.
  if (src->IsRelayPeer() && !bRegistration) return false;
  sockaddr_in registered{};
  src->GetAudioSrcAddress(static_cast<unsigned>(p), registered);
  // Address and port: another socket on the source's host (or behind its
  // NAT) cannot send in its name. A moved binding recovers with the
  // source's next registration.
  if (registered.sin_addr.s_addr != from.sin_addr.s_addr || registered.sin_port != from.sin_port) return false;
  src->SetLastMessageTime(ClientTime());
  if (bRegistration) return true;
  const int fd = src->getMsgSockFileDesc();
  const uint64_t nTableBefore = rs.ctAuthClientTable.Changes();
  SendAlong(*route, sourceID, sock, data, len);
  if (c != 0) return true;
  // Only a change of the table can have taken the source's record.
  if (rs.ctAuthClientTable.Changes() != nTableBefore) {
    src = rs.ctAuthClientTable.Find(fd);
    if (src == nullptr) return true;
  }
  ++rs.nAudioPacketsReceived;
  uint32_t& count = src->GetPacketsSourced(static_cast<unsigned>(p));
  if (++count > kAudioConfirmEvery - 1) {
    count = 0;
    if (!src->GetMessageSocket().bWriteFrame(AudioConfirmFrame(p))) CleanBadSocket(fd);
  }
  if (rs.nAudioPacketsReceived % kReceivedLogEvery == 0) {
    writeToLog(true, "%u audio packets received from local senders, this packet from client %u\n",
               rs.nAudioPacketsReceived, sourceID);
  }
  return true;
}

}  // namespace

void SwitchAudioPacket(uint32_t nSourceID, int nUdpSock, const char* chpPacket, int nPacketLen, bool bFromRelayPeer,
                       int nFecChannel, int nAudioProgram) {
  const PreparedRoute& r = Prepare(nSourceID, nFecChannel, nAudioProgram);
  if (bFromRelayPeer && r.bHasPeer) {
    SwitchPeerPacketSuppressingLoops(nSourceID, nUdpSock, chpPacket, nPacketLen, nFecChannel, nAudioProgram);
    return;
  }
  SendAlong(r, nSourceID, nUdpSock, chpPacket, nPacketLen);
}

namespace {

int UdpSocket(int p, int c) {
  const RelayState& rs = Relay();
  return c == 0 ? rs.udp_listen_sockfd[p] : c == 1 ? rs.udp_fec1_sockfd[p] : rs.udp_fec2_sockfd[p];
}

// One batch off the socket, switched; how many datagrams it took.
int ReadBatch(int p, int c) {
  RelayState& rs = Relay();
  const int sock = UdpSocket(p, c);
  ReceiveSlots& s = Slots();
  if (s.headers.empty()) PrepareUdpReceive();
  for (size_t i = 0; i < s.nUsed; ++i) {
    s.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    s.headers[i].msg_hdr.msg_flags = 0;
  }
  const int n = recvmmsg(sock, s.headers.data(), kMaxUdpPktsPerPoll, MSG_DONTWAIT, nullptr);
  s.nUsed = n > 0 ? static_cast<size_t>(n) : 0;
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) std::perror("ferryman UDP socket recvmmsg()");
    return 0;
  }
  // Relay peers by the address they send from; few, and kept apart by the
  // table, so the cost does not grow with the clients admitted. A copy: a
  // failed send in the batch can remove one.
  const std::vector<int> peerFds = rs.ctAuthClientTable.PeerDescriptors();
  LookUpBatch(s, n, c, p);
  Outgoing().bInBatch = true;
  for (int i = 0; i < n; ++i) {
    const char* data = s.buffers.data() + static_cast<size_t>(i) * kSlotStride;
    const int len = static_cast<int>(s.headers[i].msg_len);
    if (len < kMinAudioDatagram || (s.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
    const sockaddr_in& from = s.sources[i];
    const uint32_t sourceID = DavAde::GetLE32(data + 12);
    const bool bRegistration = bRegistrationPattern(data, len);
    bool bHandled = false;
    for (const int fd : peerFds) {
      RelayClient* peer = rs.ctAuthClientTable.Find(fd);
      if (peer == nullptr) continue;
      sockaddr_in peerSrc{};
      peer->GetAudioSrcAddress(static_cast<unsigned>(p), peerSrc);
      // The peer sends from the very socket it registered: matching the port
      // too keeps clients that share its address from passing for it.
      if (peerSrc.sin_addr.s_addr != from.sin_addr.s_addr || peerSrc.sin_port != from.sin_port) continue;
      if (bRegistration) continue;
      SwitchAudioPacket(sourceID, sock, data, len, true, c, p);
      bHandled = true;
      break;
    }
    if (!bHandled) bHandled = FromLocalSource(i, p, c, sock, data, len, from, sourceID, bRegistration);
    if (!bHandled && c == 0 && bRegistration) {
      Register(p, data, len, from);
      bHandled = true;
    }
    if (bHandled) continue;
    if (rs.nUnregisteredPackets > kUnregisteredLogEvery) {
      static LogLimit unregistered("UDP packets from an un-registered source", 1);
      if (unregistered.Allow()) {
        writeToLog(true,
                   "UDP packets from un-registered source %s(%u) (marked ID=%u) being discarded (audio program %u).\n",
                   getIpStringFromAddr(from).c_str(), static_cast<unsigned>(getPortFromAddrForLog(from)), sourceID,
                   static_cast<unsigned>(p));
        writeToLog(true, "message contents:\n");
        printchars(data, len);
        writeToLog(false, "\n");
      }
      rs.nUnregisteredPackets = 0;
    } else {
      ++rs.nUnregisteredPackets;
    }
  }
  FlushSends();
  Outgoing().bInBatch = false;
  return n;
}

// Sockets with more queued than one batch takes. Out of the epoll set, a
// socket has nobody on its wait queue: the kernel then has no callback to
// run for each datagram that arrives nor for each one sent from it when it
// frees it, which in the set it does for every one, though the loop waits
// for reads only.
struct BusySocket {
  int p;
  int c;
};

std::vector<BusySocket>& Busy() {
  static std::vector<BusySocket> busy;
  return busy;
}

}  // namespace

void ReadUdpSocket(int p, int c) {
  if (ReadBatch(p, c) < kMaxUdpPktsPerPoll) return;
  std::vector<BusySocket>& busy = Busy();
  for (const BusySocket& b : busy) {
    if (b.p == p && b.c == c) return;
  }
  if (removeFromEpoll(UdpSocket(p, c))) busy.push_back({p, c});
}

void ReadBusyUdpSockets() {
  std::vector<BusySocket>& busy = Busy();
  for (size_t i = 0; i < busy.size();) {
    const BusySocket b = busy[i];
    // Drained: waited on again. The registration reports at once what came
    // meanwhile. One that cannot be registered stays here, read every pass.
    if (ReadBatch(b.p, b.c) < kMaxUdpPktsPerPoll && addToEpollForRead(UdpSocket(b.p, b.c))) {
      busy.erase(busy.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

bool bAnyBusyUdpSocket() { return !Busy().empty(); }

}  // namespace ferryman

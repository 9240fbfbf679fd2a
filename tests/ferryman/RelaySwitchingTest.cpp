// Message switching and audio through the real ferryman, with the real
// castellan setting the routes. With the client library's connections:
// requests reach castellan and answers come back to their client, caption
// commands reach the encoder and feedback the captioners, a member that
// leaves hears nothing more, and audio reaches two listeners byte for byte
// (checked in a tshark capture of the loopback traffic) with a confirmation
// every 300 packets. With raw clients: forged sender ids are refused, video
// to a stalled reader is dropped in whole frames, FEC channels pass.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>

#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "AudioConfirmNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "CaptionControlNetMessage.h"
#include "CaptionNetMessage.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "LibraryClients.h"
#include "RelayFixture.h"
#include "RelayMember.h"
#include "TestSupport.h"
#include "VideoFeedbackNetMessage.h"

namespace ferryman_test {
namespace {

using DavAde::NetMessageType;
using e2e_test::Role;
using voro_standins::Received;

class RelaySwitching : public RelayTest {
 protected:
  std::unique_ptr<Member> Attach(const std::string& name, Role role) {
    Ticket t;
    LoggedIn(name, role, &t);
    auto m = std::make_unique<Member>(t.clientId, t);
    EXPECT_TRUE(m->Attach(run.address(), run.tcpPort()));
    EXPECT_TRUE(m->inbox().TakeType(NetMessageType::lRESPONSE, 10)) << name << " not admitted";
    if (role != Role::kEncoder) {
      EXPECT_TRUE(m->inbox().Take(
          [](const Received& r) {
            return r.type == NetMessageType::lACC_RESP &&
                   r.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == "defaultchat";
          },
          10))
          << name << " got no defaultchat answer through the relay";
    }
    return m;
  }
  void Join(Member& m, const std::string& name) {
    DavAde::AccessControlNetMessage join(name, "", e2e_test::kCompany, e2e_test::kCode);
    ASSERT_TRUE(m.Send(join));
    auto answer = m.inbox().Take(
        [](const Received& r) {
          return r.type == NetMessageType::lACC_RESP &&
                 r.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == e2e_test::kCode;
        },
        10);
    ASSERT_TRUE(answer) << name << ": the answer to the join came not back through the relay";
    ASSERT_EQ(answer->As<DavAde::AccessResponseNetMessage>().GetReturnCode().lValue, DavAde::ReturnCode::lOK);
  }
  // An encoder and a captioner in its access code, once the routes follow.
  void EncoderAndCaptioner(std::unique_ptr<Member>& enc, std::unique_ptr<Member>& cap) {
    enc = Attach("enc1", Role::kEncoder);
    cap = Attach("cap1", Role::kCaptioner);
    ASSERT_FALSE(HasFailure());
    Join(*cap, "cap1");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(RoutesFollowLinks(server.db, 30));
  }
  // The relay's socket for channel offset `offset` (0, 100, 200) of a program.
  sockaddr_in RelayPort(int program, int offset) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(run.rtpBase() + 2 * program + offset));
    inet_pton(AF_INET, run.address().c_str(), &to.sin_addr);
    return to;
  }
  // Registers `sock` with m's ticket (flags 1 to receive, 4 to send) and
  // waits for the relay's line saying so.
  void RegisterUdp(Member& m, int sock, uint32_t flags, int program, const std::string& line) {
    DavAde::RelayConnectNetMessage reg(m.id(), reinterpret_cast<const unsigned char*>(m.ticket().bytes.data()),
                                       static_cast<int>(m.ticket().bytes.size()));
    reg.ChangeSenderID(m.id());
    reg.SetDestID(flags);
    ASSERT_GT(reg.SendTo(sock, RelayPort(program, 0)), 0);
    ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(m.id()) + " " + line, 10));
  }
};

// The library always stamps its own id, so a forger needs a raw client.
TEST_F(RelaySwitching, ForgedSenderIdIsRefused) {
  auto enc = Attach("enc1", Role::kEncoder);
  auto a = Attach("cap1", Role::kCaptioner);
  auto b = Attach("cap2", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  Join(*a, "cap1");
  Join(*b, "cap2");
  ASSERT_FALSE(HasFailure());
  DavAde::CaptionControlNetMessage control("cap1", "", e2e_test::kCompany, e2e_test::kCode,
                                           DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
  ASSERT_TRUE(a->Send(control));
  ASSERT_TRUE(a->inbox().TakeType(NetMessageType::lCAP_RESP, 10)) << "the caption response came back to cap1";
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30)) << Sql("SELECT count(*) FROM iopatch");

  // cap2 forging cap1's id is refused; cap1's own command still passes.
  DavAde::CaptionCommandNetMessage forged(true, "forged", 6);
  ASSERT_TRUE(b->SendAs(a->id(), forged));
  EXPECT_TRUE(WaitRelayOutput("Message with invalid sender id string", 10));
  DavAde::CaptionCommandNetMessage after(true, "after", 5);
  ASSERT_TRUE(a->Send(after));
  EXPECT_TRUE(enc->inbox().Take([](const Received& r) {
    return r.type == NetMessageType::lCAP_COMMAND && CommandBytes(r) == "after";
  }, 10));
  EXPECT_EQ(enc->inbox().Count([](const Received& r) {
    return r.type == NetMessageType::lCAP_COMMAND && CommandBytes(r) == "forged";
  }), 0);
}

// A captioner that quits right after its last command: the relay serves
// what it read before it sees the end, then drops the connection.
TEST_F(RelaySwitching, ACommandSentJustBeforeTheCloseStillReachesTheEncoder) {
  auto enc = Attach("enc1", Role::kEncoder);
  auto a = Attach("cap1", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  Join(*a, "cap1");
  ASSERT_FALSE(HasFailure());
  DavAde::CaptionControlNetMessage control("cap1", "", e2e_test::kCompany, e2e_test::kCode,
                                           DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
  ASSERT_TRUE(a->Send(control));
  ASSERT_TRUE(a->inbox().TakeType(NetMessageType::lCAP_RESP, 10)) << "the caption response came back to cap1";
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30)) << Sql("SELECT count(*) FROM iopatch");
  DavAde::CaptionCommandNetMessage last(true, "last words", 10);
  ASSERT_TRUE(a->SendAndClose(last));
  EXPECT_TRUE(enc->inbox().Take([](const Received& r) {
    return r.type == NetMessageType::lCAP_COMMAND && CommandBytes(r) == "last words";
  }, 10));
  EXPECT_TRUE(WaitRelayOutput("Connection lost to user " + std::to_string(a->id()), 10));
}

TEST_F(RelaySwitching, VideoToAFullSocketIsDroppedWholeFramesAndResumes) {
  auto enc = Attach("enc1", Role::kEncoder);
  auto a = Attach("cap1", Role::kCaptioner);
  auto b = Attach("cap2", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  Join(*a, "cap1");
  Join(*b, "cap2");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30));

  auto sendFrame = [&](uint32_t seq) {
    for (unsigned char page = 1; page <= 3; ++page) {
      const std::string payload(400, static_cast<char>('a' + page));
      DavAde::VideoFeedbackNetMessage v(seq, "jpg", payload.data(), static_cast<int>(payload.size()));
      ASSERT_TRUE(v.SetPageMarker(page, 3));
      ASSERT_TRUE(enc->Send(v));
    }
  };
  // The captioner stops reading; about 1.8 MB of video goes its way.
  a->Pause(true);
  const uint32_t kFrames = 1500;
  for (uint32_t seq = 0; seq < kFrames; ++seq) sendFrame(seq);
  ASSERT_FALSE(HasFailure());
  const std::string throttled = "INFO: throttling video frames to client " + std::to_string(a->id());
  EXPECT_TRUE(WaitRelayOutput(throttled, 20));
  // Once the reading captioner has the feedback sent behind the frames,
  // the relay decided every frame for both.
  DavAde::CaptionNetMessage marker(true, "\x94\x2f", 2);
  ASSERT_TRUE(enc->Send(marker));
  auto isMarker = [](const Received& r) { return r.type == NetMessageType::lCAPTION && CaptionBytes(r) == "\x94\x2f"; };
  ASSERT_TRUE(b->inbox().WaitFor(isMarker, 30));
  a->Pause(false);
  ASSERT_TRUE(a->inbox().WaitFor(isMarker, 30));

  // Frames whole or not at all, for the stalled captioner and for the one
  // that reads (a fast sender may fill its queue too).
  for (Member* m : {a.get(), b.get()}) {
    std::map<uint32_t, std::set<int>> pages;
    for (const auto& r : m->inbox().All()) {
      if (r.type != NetMessageType::lVIDEO_FEEDBACK) continue;
      const auto v = r.As<DavAde::VideoFeedbackNetMessage>();
      pages[v.GetSequenceNum()].insert(v.GetPageNumber());
    }
    EXPECT_GT(pages.size(), 10u) << m->id();
    for (const auto& [seq, got] : pages) EXPECT_EQ(got, (std::set<int>{1, 2, 3})) << "frame " << seq << " cut";
    EXPECT_EQ(pages.count(0), 0u) << "a new link's first frame is held back, all of it";
    if (m == a.get()) {
      EXPECT_LT(pages.size(), static_cast<size_t>(kFrames - 1)) << "frames were dropped while its socket was full";
    }
  }

  // Drained: the next frame passes whole.
  sendFrame(kFrames);
  EXPECT_TRUE(a->inbox().WaitFor(
      [&](const Received& r) {
        return r.type == NetMessageType::lVIDEO_FEEDBACK &&
               r.As<DavAde::VideoFeedbackNetMessage>().GetSequenceNum() == kFrames &&
               r.As<DavAde::VideoFeedbackNetMessage>().GetPageNumber() == 3;
      },
      10));
}

class RelaySwitchingFec : public RelaySwitching {
 protected:
  std::string ExtraConfig() const override { return "[FEC]\nenable = yes\n"; }
};

// Three sockets on ports p, p + 2 and p + 4 of the address.
bool BindTriple(const std::string& address, int socks[3]) {
  for (int port = 21000 + static_cast<int>(getpid() % 4000) * 2; port < 60000; port += 6) {
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      socks[k] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port + 2 * k));
      inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      ok = bind(socks[k], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      timeval tv{2, 0};
      setsockopt(socks[k], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!ok) {
        for (int j = 0; j <= k; ++j) close(socks[j]);
      }
    }
    if (ok) return true;
  }
  return false;
}

TEST_F(RelaySwitchingFec, FecChannelsReachTheNeighbouringPortsAndAreNotConfirmed) {
  std::unique_ptr<Member> enc, a;
  EncoderAndCaptioner(enc, a);
  ASSERT_FALSE(HasFailure());

  const std::string local = "127.0.0.1";
  const int encSock = UdpSocketOn(local);
  int listen[3];
  ASSERT_GE(encSock, 0);
  ASSERT_TRUE(BindTriple(local, listen));
  const int kProgram = 1;
  RegisterUdp(*enc, encSock, 4, kProgram, "registered to send audio program 1");
  RegisterUdp(*a, listen[0], 1, kProgram, "registered to rx audio program 1");
  ASSERT_FALSE(HasFailure());

  auto packet = [&](int i, char channel) {
    std::string pkt(40, channel);
    pkt[0] = static_cast<char>(0x80);
    pkt[2] = static_cast<char>(i >> 8);
    pkt[3] = static_cast<char>(i);
    const uint32_t id = enc->id();
    std::memcpy(&pkt[12], &id, 4);
    return pkt;
  };
  // Channel c goes to the sockets 100 * c above the program's port and
  // comes out of the same socket to the listener's port + 2c; 300 packets
  // on a FEC channel are no program packets.
  for (int c : {1, 2, 0}) {
    SCOPED_TRACE(c);
    const sockaddr_in to = RelayPort(kProgram, 100 * c);
    for (int i = 0; i < 300; ++i) {
      const std::string pkt = packet(i, static_cast<char>('0' + c));
      ASSERT_EQ(sendto(encSock, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(pkt.size()));
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(listen[c], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      ASSERT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), pkt) << "packet " << i;
      ASSERT_EQ(ntohs(from.sin_port), ntohs(to.sin_port)) << "sent from the socket it arrived on";
    }
    if (c != 0) {
      EXPECT_EQ(enc->inbox().Count([](const Received& r) { return r.type == NetMessageType::lAUD_CONF; }), 0);
    }
  }
  auto confirm = enc->inbox().TakeType(NetMessageType::lAUD_CONF, 10);
  ASSERT_TRUE(confirm) << "the 300 program packets are confirmed";
  EXPECT_EQ(confirm->As<DavAde::AudioConfirmNetMessage>().GetProgramIdx(), static_cast<uint32_t>(kProgram));
  EXPECT_FALSE(enc->inbox().TakeType(NetMessageType::lAUD_CONF, 1)) << "and only they";
  close(encSock);
  for (int s : listen) close(s);
}

// Datagrams dropped so far by the socket bound to `port` on `address`, from
// the kernel's table; -1 when it has no such socket.
long UdpDrops(const std::string& address, uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, address.c_str(), &a);
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
  std::istringstream table(voro_test::ReadFile("/proc/net/udp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() > 12 && f[1] == local) return std::atol(f.back().c_str());
  }
  return -1;
}

// Audio queued while the relay stood still, more than one read takes: the
// relay reads it over several passes, every datagram its socket held
// reaches the listener once and in order, feedback sent meanwhile reaches
// the captioner, and a lone datagram after the flood still passes.
TEST_F(RelaySwitching, AFloodQueuedWhileTheRelayStoodStillPassesInOrderAndTheRelayWaitsOnTheSocketAfter) {
  std::unique_ptr<Member> enc, a;
  EncoderAndCaptioner(enc, a);
  ASSERT_FALSE(HasFailure());
  const int encSock = UdpSocketOn("127.0.0.1");
  const int listener = UdpSocketOn("127.0.0.1");
  ASSERT_GE(encSock, 0);
  ASSERT_GE(listener, 0);
  const int room = 16 << 20;
  if (setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    (void)setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  RegisterUdp(*enc, encSock, 4, 0, "registered to send audio program 0");
  RegisterUdp(*a, listener, 1, 0, "registered to rx audio program 0");
  ASSERT_FALSE(HasFailure());

  auto packet = [&](uint32_t seq) {
    std::string pkt(40, 'f');
    pkt[0] = static_cast<char>(0x80);
    const uint32_t id = enc->id();
    std::memcpy(&pkt[12], &id, 4);
    std::memcpy(&pkt[16], &seq, 4);
    return pkt;
  };
  const sockaddr_in to = RelayPort(0, 0);
  auto send = [&](uint32_t seq) {
    const std::string pkt = packet(seq);
    return sendto(encSock, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(pkt.size());
  };
  const long dropsBefore = UdpDrops(run.address(), ntohs(to.sin_port));
  ASSERT_GE(dropsBefore, 0);
  constexpr uint32_t kFlood = 3500;  // three and a half of the relay's reads
  ASSERT_EQ(kill(run.process().pid(), SIGSTOP), 0);
  for (uint32_t seq = 0; seq < kFlood; ++seq) ASSERT_TRUE(send(seq));
  DavAde::CaptionNetMessage feedback(true, "\x94\x2f", 2);
  ASSERT_TRUE(enc->Send(feedback));
  ASSERT_EQ(kill(run.process().pid(), SIGCONT), 0);

  // What neither socket dropped (a machine with small buffers drops some).
  auto passed = [&] {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    getsockopt(listener, SOL_SOCKET, SO_MEMINFO, info, &len);
    return static_cast<long>(kFlood) - (UdpDrops(run.address(), ntohs(to.sin_port)) - dropsBefore) -
           static_cast<long>(info[SK_MEMINFO_DROPS]);
  };
  std::vector<uint32_t> heard;
  char buf[2048];
  for (long want = passed(); static_cast<long>(heard.size()) < want;) {
    ssize_t n = recv(listener, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
      if (static_cast<long>(heard.size()) >= (want = passed())) break;
      n = recv(listener, buf, sizeof buf, 0);
    }
    if (n <= 0) break;
    uint32_t seq = 0;
    std::memcpy(&seq, buf + 16, 4);
    heard.push_back(seq);
  }
  const long held = passed();
  EXPECT_EQ(static_cast<long>(heard.size()), held) << "every datagram neither socket dropped";
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()) &&
              std::adjacent_find(heard.begin(), heard.end()) == heard.end())
      << "once each, in order";
  EXPECT_TRUE(a->inbox().WaitFor(
      [](const Received& r) { return r.type == NetMessageType::lCAPTION && CaptionBytes(r) == "\x94\x2f"; }, 10));
  ASSERT_TRUE(send(kFlood));
  const ssize_t n = recv(listener, buf, sizeof buf, 0);
  uint32_t last = 0;
  if (n >= 20) std::memcpy(&last, buf + 16, 4);
  EXPECT_TRUE(n == 40 && last == kFlood) << "a lone datagram after the flood";
  if (held <= 1000) std::printf("note: %ld datagrams passed, no more than one read of the relay\n", held);
  close(encSock);
  close(listener);
}

// ---------------------------------------------------------------- with the library's connections

class LibrarySwitching : public LibraryRelayTest {
 protected:
  static bool Is(const Arrival& a, long type) { return a.type == type; }
};

TEST_F(LibrarySwitching, CommandsFeedbackAndAnswersReachTheirClientsAndALeaverHearsNoMore) {
  auto enc = OpenEncoder("enc1");
  auto a = OpenCaptioner("cap1");
  auto b = OpenCaptioner("cap2");
  ASSERT_FALSE(HasFailure());
  const uint32_t aId = a->id(), bId = b->id(), encId = enc->id();
  Join(*a, e2e_test::kCode);
  Join(*b, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());

  // Requests reach castellan and each answer comes back to its own client:
  // each captioner hears the answer to its join only, and a member list it
  // asks for (the second arrives after cap2's, which it must not also get).
  auto isList = [](const Arrival& r) { return r.type == NetMessageType::lAC_INFO_RESP; };
  ASSERT_TRUE(a->conn.arrivals.WaitCount(isList, 1, 20s)) << "the list asked for on joining";
  ASSERT_TRUE(b->conn.arrivals.WaitCount(isList, 1, 20s));
  const int aLists = a->conn.arrivals.Count(isList), bLists = b->conn.arrivals.Count(isList);
  b->Call([&] { b->conn.GetCurrentAccessCodeUsers(); });
  ASSERT_TRUE(b->conn.arrivals.WaitCount(isList, bLists + 1, 20s));
  a->Call([&] { a->conn.GetCurrentAccessCodeUsers(); });
  ASSERT_TRUE(a->conn.arrivals.WaitCount(isList, aLists + 1, 20s));
  EXPECT_EQ(a->conn.arrivals.Count(isList), aLists + 1) << "cap2's answer went to cap1 too";
  const auto aAll = a->conn.arrivals.All();
  EXPECT_NE(aAll.back().text.find("cap2"), std::string::npos) << "castellan's list names the new member: "
                                                                << aAll.back().text;
  for (auto* c : {a.get(), b.get()}) {
    const uint32_t own = c == a.get() ? aId : bId;
    int joins = 0;
    for (const auto& r : c->conn.arrivals.All()) {
      if (r.type != NetMessageType::lACC_RESP && r.type != NetMessageType::lAC_INFO_RESP) continue;
      EXPECT_EQ(r.dest, own) << "an answer of type " << r.type << " addressed to " << r.dest;
      if (r.type == NetMessageType::lACC_RESP && r.text == e2e_test::kCode) ++joins;
    }
    EXPECT_EQ(joins, 1) << own;
  }

  int nStart = -1;
  a->Call([&] { nStart = a->conn.StartCaptionControl(); });
  EXPECT_EQ(nStart, 0);
  ASSERT_TRUE(a->heard.WaitEvent("control:ok")) << a->heard.All();
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30)) << Sql("SELECT count(*) FROM iopatch");

  // Commands to the encoder, from cap1; feedback to both captioners, once.
  const std::string command = "\x01" "3 1 1\r" "FROM CAP1\x03";
  a->Call([&] { a->conn.SendCaptionCommands(command.data(), static_cast<int>(command.size())); });
  ASSERT_TRUE(enc->heard.WaitBytes(command.size())) << voro_test::Hex(enc->heard.Bytes());
  EXPECT_EQ(enc->heard.Bytes(), command);
  for (const auto& r : enc->conn.arrivals.All()) {
    if (r.type == NetMessageType::lCAP_COMMAND) {
      EXPECT_EQ(r.sender, aId);
    }
  }
  const std::string hello = PopOnFeedback("HELLO");
  enc->Call([&] { enc->conn.SendCaptionFeedback(hello.data(), static_cast<int>(hello.size())); });
  auto isHello = [&](const Arrival& r) { return r.type == NetMessageType::lCAPTION && r.text == hello; };
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_NE(c->heard.WaitPrefix("text:").find("HELLO"), std::string::npos) << c->heard.All();
    EXPECT_EQ(c->conn.arrivals.Count(isHello), 1);
    for (const auto& r : c->conn.arrivals.All()) {
      if (r.type == NetMessageType::lCAPTION) {
        EXPECT_EQ(r.sender, encId);
      }
    }
  }

  // cap2 leaves the access code (back to defaultchat): once castellan has
  // dropped its links and the relay its routes, it hears nothing more.
  Join(*b, VoroAPI::VoroConnection::kDefaultChatAC);
  ASSERT_TRUE(WaitSql("SELECT count(*) FROM currentlink WHERE clientto = " + std::to_string(bId) +
                          " AND clientfrom = " + std::to_string(encId),
                      "0", 10));
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30));
  const std::string later = PopOnFeedback("LATER");
  enc->Call([&] { enc->conn.SendCaptionFeedback(later.data(), static_cast<int>(later.size())); });
  auto isLater = [&](const Arrival& r) { return r.type == NetMessageType::lCAPTION && r.text == later; };
  EXPECT_TRUE(a->conn.arrivals.WaitCount(isLater, 1, 10s));
  // The relay switched the feedback before cap2 asks anything: an answer
  // to cap2 now comes behind any copy on the same link.
  const int bNow = b->conn.arrivals.Count(isList);
  b->Call([&] { b->conn.GetCurrentAccessCodeUsers(); });
  ASSERT_TRUE(b->conn.arrivals.WaitCount(isList, bNow + 1, 20s));
  EXPECT_EQ(b->conn.arrivals.Count([](const Arrival& r) { return r.type == NetMessageType::lCAPTION; }), 1)
      << "cap2 heard feedback after leaving";
}

// The audio sockets take the address of the link to the relay, not every
// interface: the encoder's the one its links were given (127.0.0.1), the
// captioner's the one they were bound to. The captioner's socket then takes
// datagrams from the relay's program port alone, and the audio still comes.
TEST_F(LibrarySwitching, AudioSocketsListenOnTheRelayLinksAddress) {
  auto enc = OpenEncoder("enc1");
  auto cap = OpenCaptioner("cap1", "127.0.0.2");
  ASSERT_FALSE(HasFailure());
  Join(*cap, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30));
  ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(cap->id()) + " registered to rx audio program 0", 10));
  ASSERT_TRUE(cap->WaitUntil([&] { return cap->conn.AudioProgram(0).GetRTPFileDescriptor() > 0; }));
  std::string encAddress, capAddress;
  enc->Call([&] { encAddress = LocalAddressOf(enc->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  cap->Call([&] { capAddress = LocalAddressOf(cap->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  EXPECT_EQ(encAddress, "127.0.0.1");
  EXPECT_EQ(capAddress, "127.0.0.2");

  unsigned frameBytes = 0;
  enc->Call([&] { frameBytes = enc->conn.GetAudioFrameSize(); });
  ASSERT_GT(frameBytes, 0u);
  const std::vector<int16_t> pcm(frameBytes / 2, 3000);
  const auto& rtp = cap->conn.AudioProgram(0).GetSocket();
  EXPECT_TRUE(cap->WaitUntil(
      [&] {
        enc->conn.PushAudioFrame(reinterpret_cast<const char*>(pcm.data()), frameBytes);
        return rtp.getPacketsReceivedStat() >= 20;
      },
      20s));
  cap->Call([&] { EXPECT_EQ(rtp.getPacketsInvalidStat(), 0u); });
}

TEST_F(LibrarySwitching, AudioReachesTwoListenersByteForByteAndIsConfirmedEvery300Packets) {
  auto enc = OpenEncoder("enc1");
  auto a = OpenCaptioner("cap1");
  auto b = OpenCaptioner("cap2");
  ASSERT_FALSE(HasFailure());
  Join(*a, e2e_test::kCode);
  Join(*b, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30));
  // The encoder registered program 0 to send, the captioners theirs to
  // receive once they had joined.
  ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(enc->id()) + " registered to send audio program 0", 10));
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(c->id()) + " registered to rx audio program 0", 10));
  }
  uint16_t aPort = 0, bPort = 0, encPort = 0;
  a->Call([&] { aPort = LocalPortOf(a->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  b->Call([&] { bPort = LocalPortOf(b->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  enc->Call([&] { encPort = LocalPortOf(enc->conn.AudioProgram(0).GetRTPFileDescriptor()); });
  ASSERT_TRUE(aPort != 0 && bPort != 0 && encPort != 0);

  const std::string relayPort = std::to_string(run.rtpBase());
  LoopbackCapture capture("udp and host " + run.address() + " and port " + relayPort + " and " +
                          LoopbackCapture::NoRegistrations());
  ASSERT_TRUE(capture.Started()) << "tshark could not capture on lo: " << capture.Log();

  // A tone, 20 ms a frame; the library encodes and sends each as one packet.
  unsigned frameBytes = 0;
  enc->Call([&] { frameBytes = enc->conn.GetAudioFrameSize(); });
  ASSERT_GT(frameBytes, 0u);
  std::vector<int16_t> pcm(frameBytes / 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * ((i / 8) % 2 ? 1 : -1));
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) enc->conn.PushAudioFrame(reinterpret_cast<const char*>(pcm.data()), frameBytes);
  };
  auto forwarded = [&](uint16_t to) {
    return [to](const std::vector<LoopbackCapture::Datagram>& seen) {
      return std::count_if(seen.begin(), seen.end(), [to](const auto& d) { return d.to == to; });
    };
  };
  auto isConfirm = [](const Arrival& r) { return r.type == NetMessageType::lAUD_CONF; };
  // The relay confirms the 300th packet and every 300th after, not before.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    push(299);
    const long want = 300L * round + 299;
    ASSERT_TRUE(capture.WaitFor(
        [&](const auto& seen) { return forwarded(aPort)(seen) >= want && forwarded(bPort)(seen) >= want; }, 20s))
        << forwarded(aPort)(capture.Seen()) << " and " << forwarded(bPort)(capture.Seen()) << " forwarded";
    EXPECT_EQ(enc->conn.arrivals.Count(isConfirm), round);
    push(1);
    EXPECT_TRUE(enc->conn.arrivals.WaitCount(isConfirm, round + 1, 10s));
  }
  ASSERT_TRUE(capture.WaitFor(
      [&](const auto& seen) { return forwarded(aPort)(seen) >= 600 && forwarded(bPort)(seen) >= 600; }, 20s));

  // Byte for byte: what reached each listener is what the encoder sent, in
  // the same order, and nothing went back to the encoder.
  std::vector<std::string> sent, toA, toB;
  for (const auto& d : capture.Seen()) {
    if (d.to == run.rtpBase()) {
      EXPECT_EQ(d.from, encPort);
      sent.push_back(d.payload);
    } else if (d.to == aPort) {
      toA.push_back(d.payload);
    } else if (d.to == bPort) {
      toB.push_back(d.payload);
    } else {
      ADD_FAILURE() << "a datagram to port " << d.to;
    }
  }
  EXPECT_EQ(sent.size(), 600u);
  EXPECT_TRUE(toA == sent) << toA.size() << " of " << sent.size();
  EXPECT_TRUE(toB == sent) << toB.size() << " of " << sent.size();
  for (const auto& c : enc->conn.arrivals.All()) {
    if (isConfirm(c)) {
      EXPECT_EQ(c.text, "0") << "program index";
    }
  }
  // And the library's listeners take it in as the encoder's audio: every
  // packet parses, authenticates and decrypts under the code's key.
  for (auto* c : {a.get(), b.get()}) {
    const auto& rtp = c->conn.AudioProgram(0).GetSocket();
    EXPECT_TRUE(c->WaitUntil([&] { return rtp.getPacketsReceivedStat() > 0; }, 10s));
    c->Call([&] { EXPECT_EQ(rtp.getPacketsInvalidStat(), 0u); });
  }

  // cap2 leaves the access code: once castellan dropped its links, the audio
  // goes on to cap1 alone. The relay sends each packet to all its listeners
  // before it reads the next, so cap1 having the packet after the last
  // counted one proves cap2 got none of them.
  Join(*b, VoroAPI::VoroConnection::kDefaultChatAC);
  ASSERT_TRUE(WaitSql("SELECT count(*) FROM currentlink WHERE clientto = " + std::to_string(b->id()) +
                          " AND clientfrom = " + std::to_string(enc->id()),
                      "0", 10));
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30));
  push(10);
  ASSERT_TRUE(capture.WaitFor([&](const auto& seen) { return forwarded(aPort)(seen) >= 610; }, 20s));
  push(1);
  ASSERT_TRUE(capture.WaitFor([&](const auto& seen) { return forwarded(aPort)(seen) >= 611; }, 20s));
  EXPECT_EQ(forwarded(bPort)(capture.Seen()), 600) << "cap2 heard audio after leaving";
}

}  // namespace
}  // namespace ferryman_test

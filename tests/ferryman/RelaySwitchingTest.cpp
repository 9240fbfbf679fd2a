// Message switching and audio through the real ferryman, with the real
// castellan setting the routes: requests reach castellan and answers come
// back to their client, caption commands reach the encoder and feedback the
// captioners, forged sender ids are refused, a member that leaves hears
// nothing more, and audio reaches two listeners byte for byte (checked in a
// tshark capture of the loopback traffic) with a confirmation every 300
// packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
#include "HeartbeatNetMessage.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "RelayFixture.h"
#include "RelayMember.h"
#include "TestSupport.h"
#include "VideoFeedbackNetMessage.h"

namespace ferryman_test {
namespace {

using DavAde::NetMessageType;
using e2e_test::Role;
using voro_standins::Received;

// Reads a child's output until the text shows up.
bool WaitForText(int fd, const std::string& text, int seconds) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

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
  // The relay's route table follows castellan's links.
  bool RoutesFollowLinks(int seconds) {
    const std::string sql = "SELECT COALESCE(string_agg(clientfrom || '>' || clientto || ':' || msgclass, ' ' "
                            "ORDER BY clientfrom, clientto, msgclass), '') FROM ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Sql(sql + "iopatch") == Sql(sql + "currentlink")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(RelaySwitching, CaptionsFeedbackRequestsAndTheSenderCheck) {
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
  ASSERT_TRUE(RoutesFollowLinks(30)) << Sql("SELECT count(*) FROM iopatch");

  // Commands to the encoder, feedback to both captioners.
  DavAde::CaptionCommandNetMessage cmd(true, "from cap1", 9);
  ASSERT_TRUE(a->Send(cmd));
  EXPECT_TRUE(enc->inbox().Take([](const Received& r) {
    return r.type == NetMessageType::lCAP_COMMAND && CommandBytes(r) == "from cap1";
  }, 10));
  DavAde::CaptionNetMessage feedback(true, "\x94\x20", 2);
  ASSERT_TRUE(enc->Send(feedback));
  for (Member* m : {a.get(), b.get()}) {
    EXPECT_TRUE(m->inbox().Take([](const Received& r) {
      return r.type == NetMessageType::lCAPTION && CaptionBytes(r) == "\x94\x20";
    }, 10)) << m->id();
  }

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

  // cap2 leaves the access code (back to defaultchat): it hears no more feedback.
  DavAde::AccessControlNetMessage leave("cap2", "", e2e_test::kCompany, "defaultchat");
  ASSERT_TRUE(b->Send(leave));
  ASSERT_TRUE(WaitSql("SELECT count(*) FROM currentlink WHERE clientto = " + std::to_string(b->id()) +
                          " AND clientfrom = " + std::to_string(enc->id()),
                      "0", 10));
  ASSERT_TRUE(RoutesFollowLinks(30));
  DavAde::CaptionNetMessage later(true, "\x94\x2c", 2);
  ASSERT_TRUE(enc->Send(later));
  EXPECT_TRUE(a->inbox().Take([](const Received& r) {
    return r.type == NetMessageType::lCAPTION && CaptionBytes(r) == "\x94\x2c";
  }, 10));
  EXPECT_FALSE(b->inbox().Take([](const Received& r) { return r.type == NetMessageType::lCAPTION; }, 2));
}

TEST_F(RelaySwitching, AudioReachesTwoListenersByteForByte) {
  auto enc = Attach("enc1", Role::kEncoder);
  auto a = Attach("cap1", Role::kCaptioner);
  auto b = Attach("cap2", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  Join(*a, "cap1");
  Join(*b, "cap2");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(RoutesFollowLinks(30));
  ASSERT_NE(Sql("SELECT count(*) FROM iopatch WHERE msgclass = 64 AND clientfrom = " + std::to_string(enc->id())), "0");

  // Each registers program 0 from its own socket: the encoder to send, the
  // captioners to receive.
  const std::string local = "127.0.0.1";
  const int encSock = UdpSocketOn(local), aSock = UdpSocketOn(local), bSock = UdpSocketOn(local);
  ASSERT_TRUE(encSock >= 0 && aSock >= 0 && bSock >= 0);
  sockaddr_in relayAudio{};
  relayAudio.sin_family = AF_INET;
  relayAudio.sin_port = htons(run.rtpBase());
  inet_pton(AF_INET, run.address().c_str(), &relayAudio.sin_addr);
  struct Reg {
    Member* m;
    int sock;
    uint32_t flags;
  } const kRegs[] = {{enc.get(), encSock, 4}, {a.get(), aSock, 1}, {b.get(), bSock, 1}};
  for (const auto& r : kRegs) {
    DavAde::RelayConnectNetMessage reg(r.m->id(), reinterpret_cast<const unsigned char*>(r.m->ticket().bytes.data()),
                                       static_cast<int>(r.m->ticket().bytes.size()));
    reg.ChangeSenderID(r.m->id());
    reg.SetDestID(r.flags);
    ASSERT_GT(reg.SendTo(r.sock, relayAudio), 0);
  }
  ASSERT_TRUE(WaitRelayOutput("registered to send audio program 0", 10));
  ASSERT_TRUE(WaitRelayOutput("registered to rx audio program 0", 10, 2));

  // A capture of what crosses the loopback, read back with tshark.
  voro_test::TempDir dir;
  const std::string pcap = dir.file("audio.pcap");
  const std::string filter = "udp and (port " + std::to_string(PortOf(aSock)) + " or port " +
                             std::to_string(PortOf(bSock)) + ")";
  castellan_test::ChildProcess capture("exec tshark -q -i lo -f " + voro_test::ShellQuote(filter) + " -w " +
                                       voro_test::ShellQuote(pcap) + " -c 20");
  ASSERT_TRUE(WaitForText(capture.stdoutFd(), "Capture started", 30)) << "tshark could not capture on lo";

  const int kPackets = 300;
  std::string first;
  for (int i = 0; i < kPackets; ++i) {
    std::string pkt(60, '\0');
    pkt[0] = static_cast<char>(0x80);
    pkt[1] = 98;
    pkt[2] = static_cast<char>(i >> 8);
    pkt[3] = static_cast<char>(i);
    const uint32_t id = enc->id();
    std::memcpy(&pkt[12], &id, 4);
    for (size_t k = 16; k < pkt.size(); ++k) pkt[k] = static_cast<char>(i + k);
    if (i == 0) first = pkt;
    ASSERT_EQ(sendto(encSock, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&relayAudio), sizeof relayAudio),
              static_cast<ssize_t>(pkt.size()));
    if (i < 10) {
      for (int s : {aSock, bSock}) {
        char buf[2048];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        ASSERT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), pkt) << "packet " << i;
      }
    }
  }
  auto confirm = enc->inbox().TakeType(NetMessageType::lAUD_CONF, 10);
  ASSERT_TRUE(confirm) << "an audio confirmation after 300 packets";
  EXPECT_EQ(confirm->As<DavAde::AudioConfirmNetMessage>().GetProgramIdx(), 0u);
  EXPECT_EQ(enc->inbox().Count([](const Received& r) { return r.type == NetMessageType::lAUD_CONF; }), 1)
      << "one confirmation for 300 packets";

  EXPECT_GE(capture.WaitExit(20), 0);
  const auto read = voro_test::RunCommand("tshark -r " + voro_test::ShellQuote(pcap) + " -T fields -e data -o " +
                                              "data.show_as_text:FALSE -d udp.port==" +
                                              std::to_string(PortOf(aSock)) + ",data",
                                          false);
  ASSERT_EQ(read.exitCode, 0) << read.output;
  // The relay changed no byte: the first payload of the capture is the
  // datagram the encoder sent (tshark shows it as hex).
  EXPECT_NE(read.output.find(voro_test::Hex(first)), std::string::npos) << read.output.substr(0, 400);
  for (int s : {encSock, aSock, bSock}) close(s);
}


TEST_F(RelaySwitching, VideoToAFullSocketIsDroppedWholeFramesAndResumes) {
  auto enc = Attach("enc1", Role::kEncoder);
  auto a = Attach("cap1", Role::kCaptioner);
  auto b = Attach("cap2", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  Join(*a, "cap1");
  Join(*b, "cap2");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(RoutesFollowLinks(30));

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
  auto enc = Attach("enc1", Role::kEncoder);
  auto a = Attach("cap1", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  Join(*a, "cap1");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(RoutesFollowLinks(30));

  const std::string local = "127.0.0.1";
  const int encSock = UdpSocketOn(local);
  int listen[3];
  ASSERT_GE(encSock, 0);
  ASSERT_TRUE(BindTriple(local, listen));
  const int kProgram = 1;
  auto relayPort = [&](int offset) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(run.rtpBase() + 2 * kProgram + offset));
    inet_pton(AF_INET, run.address().c_str(), &to.sin_addr);
    return to;
  };
  struct Reg {
    Member* m;
    int sock;
    uint32_t flags;
    const char* line;
  } const kRegs[] = {{enc.get(), encSock, 4, "registered to send audio program 1"},
                     {a.get(), listen[0], 1, "registered to rx audio program 1"}};
  for (const auto& r : kRegs) {
    DavAde::RelayConnectNetMessage reg(r.m->id(), reinterpret_cast<const unsigned char*>(r.m->ticket().bytes.data()),
                                       static_cast<int>(r.m->ticket().bytes.size()));
    reg.ChangeSenderID(r.m->id());
    reg.SetDestID(r.flags);
    const sockaddr_in to = relayPort(0);
    ASSERT_GT(reg.SendTo(r.sock, to), 0);
    ASSERT_TRUE(WaitRelayOutput("Client " + std::to_string(r.m->id()) + " " + r.line, 10));
  }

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
    const sockaddr_in to = relayPort(100 * c);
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

}  // namespace
}  // namespace ferryman_test

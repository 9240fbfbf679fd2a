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
  ASSERT_TRUE(RoutesFollowLinks(10)) << Sql("SELECT count(*) FROM iopatch");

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
  ASSERT_TRUE(RoutesFollowLinks(10));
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
  ASSERT_TRUE(RoutesFollowLinks(10));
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

}  // namespace
}  // namespace ferryman_test

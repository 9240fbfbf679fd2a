// Admission against the real castellan: tickets that castellan issued are
// taken over plain TCP and TLS and confirmed back to it; forged, misaddressed
// and repeated tickets and floods from one address are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptionNetMessage.h"
#include "HeartbeatNetMessage.h"
#include "NetMessageType.h"
#include "RelayFixture.h"
#include "ResponseNetMessage.h"
#include "StandIns.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using DavAde::ReturnCode;
using e2e_test::Role;

// Drives a running relay from the client's side and reads its verdict in up to three places: the
// response frame, the relay's output, and what castellan records. Where a ticket is needed,
// LoggedIn first gets one from castellan for an account, together with the client id it belongs
// to, and the test then presents the two to the relay. The flood test logs nobody in, since it is
// about bare connections. Peers stay alive while their state is checked, so a close that is seen
// comes from the relay.
class RelayAdmission : public RelayTest {};

TEST_F(RelayAdmission, PlainClientIsAdmittedAndConfirmedToCastellan) {
  Ticket t;
  auto& enc = LoggedIn("enc1", Role::kEncoder, &t);
  std::optional<voro_standins::Received> answer;
  auto peer = Present(t.clientId, t.bytes, &answer);
  // Must hold before going on, because the next check dereferences answer, which starts empty.
  ASSERT_EQ(ResponseCode(answer), ReturnCode::lOK);
  EXPECT_EQ(answer->As<DavAde::ResponseNetMessage>().GetClientID(), relayId) << "the relay answers with its own id";
  // The relay tells castellan separately from answering the client, so the row is polled for up to
  // 10 s. A client not yet admitted has 0 there.
  EXPECT_TRUE(WaitSql("SELECT relayid FROM connclients WHERE cid = " + std::to_string(enc.id()),
                      std::to_string(relayId), 10));
}

TEST_F(RelayAdmission, TicketsThatDoNotFitAreRefused) {
  // A ticket castellan made for another relay, under that relay's key.
  auto other = StartOtherRelay("relay2", 9770);
  // Has to be in place before enc2 logs in, since the log-in is what yields a ticket for relay2.
  ASSERT_TRUE(Exec("INSERT INTO relaypreference VALUES ('Newsroom', 'enc2', 'Newsroom', 'relay2')"));
  Ticket mine, foreign;
  LoggedIn("enc1", Role::kEncoder, &mine);
  LoggedIn("enc2", Role::kEncoder, &foreign);
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* name;
    uint32_t id;
    std::string ticket;
    const char* line;
  } const kCases[] = {
      {"a ticket presented under another id", mine.clientId + 1, mine.bytes, "registration info mismatch"},
      {"a ticket under another relay's key", foreign.clientId, foreign.bytes, "client ID "},
      {"a ticket cut to one block", mine.clientId, mine.bytes.substr(0, 8), "ticket rejected: improper length"},
      {"no ticket at all", mine.clientId, "", "ticket rejected: improper length"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<voro_standins::Received> answer;
    auto peer = Present(c.id, c.ticket, &answer);
    EXPECT_EQ(ResponseCode(answer), ReturnCode::lUNAUTHORIZED);
    EXPECT_TRUE(peer->WaitClosed(5));
    EXPECT_TRUE(WaitRelayOutput(c.line, 5));
  }
  // None of the refusals was confirmed to castellan, though three of the four used this client's
  // id or ticket.
  EXPECT_EQ(Sql("SELECT relayid FROM connclients WHERE cid = " + std::to_string(mine.clientId)), "0");
  other->Stop();
}

TEST_F(RelayAdmission, TenthTicketOfOneClientWithinTenSecondsIsRefused) {
  Ticket t;
  LoggedIn("enc1", Role::kEncoder, &t);
  std::vector<std::unique_ptr<RelayPeer>> peers;
  // Counts from 1 so that i is the ticket's ordinal: 1 to 9 are admitted, 10 is refused. Nothing
  // in the loop pauses, as all ten must fall within the ten seconds.
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    std::optional<voro_standins::Received> answer;
    peers.push_back(Present(t.clientId, t.bytes, &answer));
    EXPECT_EQ(ResponseCode(answer), i < 10 ? ReturnCode::lOK : ReturnCode::lUNAUTHORIZED);
    // Each admission closes the connection admitted before it.
    if (i > 1 && i < 10) {
      // The peer just admitted is at i - 1, so i - 2 is the one it replaces: i = 2 checks
      // peers[0], i = 9 checks peers[7]. The refused tenth replaces nobody.
      EXPECT_TRUE(peers[static_cast<size_t>(i - 2)]->WaitClosed(5));
    }
  }
  EXPECT_TRUE(WaitRelayOutput("based on temporary connection limits for this ID", 5));
  EXPECT_FALSE(peers[8]->closed()) << "the ninth admission stays";
  // No loss is reported for a connection replaced by the same client.
  EXPECT_EQ(castellan_test::CountOf(server.process.Output(), "reported lost connection"), 0);
}

TEST_F(RelayAdmission, HundredthConnectionFromOneAddressIsClosed) {
  std::vector<std::unique_ptr<RelayPeer>> peers;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(std::make_unique<RelayPeer>());
    ASSERT_TRUE(peers.back()->Connect(run.address(), run.tcpPort()));
  }
  // No peer sends anything, so the count of connections alone decides. Index 99 is the hundredth;
  // its Connect still succeeds, and the close follows.
  EXPECT_TRUE(peers[99]->WaitClosed(5));
  EXPECT_TRUE(WaitRelayOutput("temporarily, limit exceeded", 5));
  // Exactly one refusal, so none of the first 99 connections met the limit.
  EXPECT_EQ(castellan_test::CountOf(run.Output(), "temporarily, limit exceeded"), 1);
  EXPECT_FALSE(peers[98]->WaitClosed(1)) << "the 99th waits for its ticket";
}

// Heartbeats before the ticket count as input, but the 20,000-byte cap is
// judged only at an unauthorised message: beats past the cap and then a
// ticket are admitted, beats past it and then anything else are closed.
TEST_F(RelayAdmission, HeartbeatsPastThePreLogInCapWaitForTheTicket) {
  Ticket t;
  LoggedIn("enc1", Role::kEncoder, &t);
  ASSERT_FALSE(HasFailure());
  DavAde::HeartbeatNetMessage beat;
  std::string beatFrame;
  beat.GetSendBuffer(true, beatFrame);
  // The count takes each message, not its frame's length byte.
  const size_t beatCounted = beatFrame.size() - 1;
  // 20000 / 9 is 2,222 beats or 19,998 bytes, still under the cap; the one added brings it to
  // 20,007.
  const size_t nBeats = 20000 / beatCounted + 1;  // 2,223 of 9 bytes
  std::string beats;
  for (size_t i = 0; i < nBeats; ++i) beats += beatFrame;
  DavAde::CaptionNetMessage caption(true, "cc", 2);
  std::string captionFrame;
  caption.GetSendBuffer(true, captionFrame);
  // The relay's figure includes the caption that triggers the judgement, again without its length
  // byte.
  const size_t counted = nBeats * beatCounted + captionFrame.size() - 1;
  struct Case {
    const char* name;
    std::string after;
    bool admitted;
  } const kCases[] = {
      {"then a valid ticket", RelayConnectFrame(t.clientId, t.bytes), true},
      {"then a caption before any ticket", captionFrame, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case: the exact total expected below holds only if counting starts
    // from zero.
    RelayPeer peer;
    ASSERT_TRUE(peer.Connect(run.address(), run.tcpPort()));
    ASSERT_TRUE(peer.Send(beats));
    ASSERT_TRUE(peer.Send(c.after));
    if (c.admitted) {
      EXPECT_EQ(ResponseCode(peer.Next(5)), ReturnCode::lOK);
      EXPECT_FALSE(peer.closed());
    } else {
      EXPECT_TRUE(peer.WaitClosed(5));
      EXPECT_TRUE(WaitRelayOutput("over limit : " + std::to_string(counted) + " bytes", 5));
    }
  }
  // The first case passed the cap too, yet only the caption case may log it.
  EXPECT_EQ(castellan_test::CountOf(run.Output(), "over limit"), 1);
}

class RelayAdmissionTls : public RelayTest {
 protected:
  // Makes the fixture bring the relay up with a TLS port, which the tests here dial through
  // run.tlsPort().
  bool WithTls() const override { return true; }
};

TEST_F(RelayAdmissionTls, TlsClientIsAdmittedAndOldProtocolsAreRefused) {
  Ticket t;
  auto& cap = LoggedIn("cap1", Role::kCaptioner, &t);
  const std::string endpoint = run.address() + ":" + std::to_string(run.tlsPort());
  // The frame is binary, so it crosses the command line as hex; the script prints the answer as
  // hex on its first line.
  const auto r = voro_test::RunCommand("python3 " + voro_test::ShellQuote(voro_test::SourcePath("tests/ferryman/tls_present.py")) + " " + run.address() +
                                           " " + std::to_string(run.tlsPort()) + " " +
                                           voro_test::Hex(RelayConnectFrame(t.clientId, t.bytes)),
                                       false);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string answer = r.output.substr(0, r.output.find('\n'));
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer.substr(0, 2), "00") << "a Response: " << answer;
  EXPECT_NE(r.output.find("TLSv1."), std::string::npos);
  EXPECT_TRUE(WaitRelayOutput("authenticated ticket for client " + std::to_string(cap.id()), 5));
  // The script has closed again by now; castellan heard of the attachment first.
  EXPECT_TRUE(server.process.WaitForOutput(
      "Client " + std::to_string(cap.id()) + " now attached to relay " + std::to_string(relayId), 10));

  struct Case {
    const char* name;
    const char* option;
    bool connects;
  } const kCases[] = {
      {"TLS 1.2", "-tls1_2", true},
      {"TLS 1.3", "-tls1_3", true},
      {"TLS 1.1", "-tls1_1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The empty line from echo ends the input, so s_client leaves after the handshake, and timeout
    // bounds a hang. SECLEVEL=0 lets the client itself offer TLS 1.1, so that a refusal is the
    // relay's and not its own.
    const auto s = voro_test::RunCommand("echo | timeout 10 openssl s_client -brief -connect " + endpoint + " " +
                                         c.option + " -cipher DEFAULT@SECLEVEL=0");
    EXPECT_EQ(s.exitCode == 0 && s.output.find("Protocol version") != std::string::npos, c.connects) << s.output;
  }
}

}  // namespace
}  // namespace ferryman_test

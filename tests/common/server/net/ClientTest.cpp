/*
 * Checks one Client at a time, and the ClientDataImpl session data on its own: what a new client
 * reports, when its descriptor closes, and which tickets and audio programs it refuses. Several
 * tests first fill an output variable with a value the getter should not return, so that a getter
 * that writes nothing is told apart from one that gives the expected result. Descriptors are real
 * ones, so closing is checked against the system.
 */
#include "Client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "MessageSocketImpl.h"
#include "OpenDescriptor.h"

using DavAde::Client;
using DavAde::MessageSocketImpl;
using voro_test::BorrowedFdSocket;
using voro_test::IsOpen;
using voro_test::OpenDevNull;

namespace {

// The port is given in host order and stored in network order, so the tests read it back through
// ntohs.
sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in si{};
  si.sin_family = AF_INET;
  si.sin_port = htons(port);
  inet_pton(AF_INET, ip, &si.sin_addr);
  return si;
}

TEST(ClientTest, NewClientIsInvalidWithoutIdOrDescriptor) {
  Client c;
  EXPECT_EQ(c.getMsgSockFileDesc(), -1);
  EXPECT_EQ(c.GetClientID(), 0);
  EXPECT_EQ(c.GetClientState(), Client::VCS_INVALID);
  int n = 7;
  c.GetChallengeNum(n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(c.GetTicketsGranted().load(), 0);
  EXPECT_EQ(c.GetLastTicketGranted(), 0);
}

TEST(ClientTest, ForwardsAddressAndDescriptorOfItsSocket) {
  const int fd = OpenDevNull();
  Client c(std::make_unique<MessageSocketImpl>(fd, Addr("127.0.0.9", 4321)));
  sockaddr_in si{};
  c.GetAddress(si);
  EXPECT_EQ(si.sin_addr.s_addr, Addr("127.0.0.9", 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(si.sin_port), 4321);
  int out = -5;
  c.GetMsgSockFileDesc(out);
  EXPECT_EQ(out, fd);
}

// Replacing the socket closes the old descriptor at once, although two references share the
// client. The new one stays open until the second reference is gone.
TEST(ClientTest, DescriptorClosesWithLastReferenceOrSocketReplacement) {
  const int fdOld = OpenDevNull();
  const int fdNew = OpenDevNull();
  auto c = std::make_shared<Client>(new MessageSocketImpl(fdOld, sockaddr_in{}));
  std::shared_ptr<Client> other = c;
  c->SetMessageSocket(std::make_unique<MessageSocketImpl>(fdNew, sockaddr_in{}));
  EXPECT_FALSE(IsOpen(fdOld));
  EXPECT_TRUE(IsOpen(fdNew));
  c.reset();
  EXPECT_TRUE(IsOpen(fdNew)) << "another reference still holds the client";
  other.reset();
  EXPECT_FALSE(IsOpen(fdNew));
}

TEST(ClientTest, DescriptorZeroIsClosedToo) {
  // Descriptor 0 is a valid socket number when standard input was closed.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  // With 0 free, the next open returns it, since the lowest unused number is chosen. A destructor
  // that closed only numbers above 0 would leave it open.
  close(0);
  ASSERT_EQ(OpenDevNull(), 0);
  { Client c(new MessageSocketImpl(0, sockaddr_in{})); }
  EXPECT_FALSE(IsOpen(0));
  // Puts standard input back for the tests that follow in this process.
  dup2(saved, 0);
  close(saved);
}

TEST(ClientTest, MovedClientKeepsSocketIdAndState) {
  const int fd = OpenDevNull();
  Client a(new MessageSocketImpl(fd, sockaddr_in{}));
  a.SetClientID(42);
  a.SetClientState(Client::VCS_AUTHENTICATED);
  a.SetChallengeNum(99);
  Client b(std::move(a));
  EXPECT_EQ(b.getMsgSockFileDesc(), fd);
  EXPECT_EQ(b.GetClientID(), 42);
  EXPECT_EQ(b.GetClientState(), Client::VCS_AUTHENTICATED);
  int n = 0;
  b.GetChallengeNum(n);
  EXPECT_EQ(n, 99);
  // Still open after the move: the descriptor must pass to b without being closed on the way.
  EXPECT_TRUE(IsOpen(fd));
}

TEST(ClientTest, ClientsCompareBySocketDescriptor) {
  const int fd = OpenDevNull();
  const int fd2 = OpenDevNull();
  // Two sockets on one number need a type that does not close it, or it would be closed twice. The
  // test closes both descriptors itself.
  Client a(new BorrowedFdSocket(fd));
  Client b(new BorrowedFdSocket(fd));
  Client c(new BorrowedFdSocket(fd2));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(*a.GetMessageSocket() == *b.GetMessageSocket());
  EXPECT_TRUE(*a.GetMessageSocket() != *c.GetMessageSocket());
  close(fd);
  close(fd2);
}

TEST(ClientTest, TicketLengthsOutsideZeroToSixtyFourAreRefused) {
  struct Case {
    const char* name;
    int len;
    unsigned storedLen;
    bool refused;
  };
  const Case kCases[] = {
      {"empty", 0, 0, false},
      {"one byte", 1, 1, false},
      {"sixteen bytes, a relay ticket", 16, 16, false},
      {"full 64 bytes", 64, 64, false},
      {"65 bytes", 65, 0, true},
      {"negative", -1, 0, true},
  };
  char src[80];
  // The bytes run from 0xA0 to 0xEF, so none is zero and a stored ticket cannot match the zeroed
  // buffer by accident. The array is longer than 65, so even the refused length lies inside it.
  for (int i = 0; i < 80; ++i) src[i] = static_cast<char>(0xA0 + i);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Client cl;
    cl.SetTicket(src, 16);  // an earlier ticket that a refused one must not leave behind
    testing::internal::CaptureStdout();
    cl.SetTicket(src, c.len);
    const std::string out = testing::internal::GetCapturedStdout();
    char got[64] = {};
    unsigned len = 99;
    time_t age = 0;
    cl.GetTicket(got, len, age);
    EXPECT_EQ(len, c.storedLen);
    EXPECT_EQ(std::memcmp(got, src, c.storedLen), 0);
    if (c.refused) {
      EXPECT_EQ(out, "davade 3539: improper ticket length of " + std::to_string(c.len) + "\n");
    } else {
      EXPECT_EQ(out, "");
      // An accepted ticket carries a nonzero time, even at length 0.
      EXPECT_GT(age, 0);
    }
  }
}

TEST(ClientTest, AudioProgramsAboveFiveAreIgnored) {
  struct Case {
    const char* name;
    unsigned program;
    bool kept;
  };
  const Case kCases[] = {{"program 0", 0, true}, {"program 5", 5, true}, {"program 6", 6, false}, {"huge", 1000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Client cl;
    const sockaddr_in rcv = Addr("127.0.0.5", 5000);
    const sockaddr_in src = Addr("127.0.0.6", 6000);
    cl.StartRcvAudio(c.program, rcv);
    cl.StartSrcAudio(c.program, src);
    EXPECT_EQ(cl.bIsRcvAudio(c.program), c.kept);
    EXPECT_EQ(cl.bIsSrcAudio(c.program), c.kept);
    // Port 1 marks an address that was not written: for an ignored program the getter must leave
    // it alone.
    sockaddr_in got = Addr("1.2.3.4", 1);
    cl.GetAudioRcvAddress(c.program, got);
    EXPECT_EQ(ntohs(got.sin_port), c.kept ? 5000 : 1);
    cl.StopRcvAudio(c.program);
    cl.StopSrcAudio(c.program);
    EXPECT_FALSE(cl.bIsRcvAudio(c.program));
    EXPECT_FALSE(cl.bIsSrcAudio(c.program));
    got = Addr("1.2.3.4", 1);
    cl.GetAudioSrcAddress(c.program, got);
    EXPECT_EQ(ntohs(got.sin_port), c.kept ? 6000 : 1) << "stopping keeps the address";
  }
}

// Copy construction and copy assignment are separate paths, so one copy is made by each and both
// go through the same checks. A field newly added to the session data needs a value and a check
// here too.
TEST(ClientTest, SessionDataCopyCarriesEveryField) {
  DavAde::ClientDataImpl a;
  a.StartRcvAudio(2, Addr("127.0.0.7", 7000));
  a.SetBlock(true);
  a.SetLastMessageTime(1234);
  a.SetChallengeNum(-8);
  a.SetTicket("abc", 3);
  a.SetVideoThrottle(true);
  // The counter holds 32 bits: 0xFFFFFFFF plus 3 comes to 2, the value both copies must report.
  a.IncrementTcpInputByteCounter(0xFFFFFFFFu);
  a.IncrementTcpInputByteCounter(3);  // wraps
  a.GetPacketsSourced(4) = 11;
  a.GetTicketsGranted() = 5;
  a.GetRelayUdpBasePort() = 20000;
  a.GetLastTicketGranted() = 77;
  a.GetLastTicketRequested() = 78;

  DavAde::ClientDataImpl b(a);
  DavAde::ClientDataImpl c;
  c = a;
  for (DavAde::ClientDataImpl* d : {&b, &c}) {
    EXPECT_TRUE(d->bIsRcvAudio(2));
    sockaddr_in si{};
    d->GetAudioRcvAddress(2, si);
    EXPECT_EQ(ntohs(si.sin_port), 7000);
    EXPECT_TRUE(d->bIsBlocked());
    time_t t = 0;
    d->GetLastMessageTime(t);
    EXPECT_EQ(t, 1234);
    int n = 0;
    d->GetChallengeNum(n);
    EXPECT_EQ(n, -8);
    char tk[64];
    unsigned len = 0;
    time_t age = 0;
    d->GetTicket(tk, len, age);
    // Built with the returned length, because the ticket was stored as three bytes without a
    // terminator.
    EXPECT_EQ(std::string(tk, len), "abc");
    EXPECT_TRUE(d->IsVideoThrottled());
    EXPECT_EQ(d->GetTcpInputByteCounter(), 2u);
    EXPECT_EQ(d->GetPacketsSourced(4), 11u);
    EXPECT_EQ(d->GetTicketsGranted().load(), 5);
    EXPECT_EQ(d->GetRelayUdpBasePort(), 20000);
    EXPECT_EQ(d->GetLastTicketGranted(), 77);
    EXPECT_EQ(d->GetLastTicketRequested(), 78);
  }
}

}  // namespace

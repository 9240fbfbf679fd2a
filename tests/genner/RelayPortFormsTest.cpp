// The relay's port announcement in both forms: the client library's four
// fields and the servers' five. Each form reads the other's messages.
#include <gtest/gtest.h>

#include <string>

#include "MessageTestSupport.h"
#include "RelayPortNetMessage.h"
#include "TestSupport.h"

#ifndef VORO_SERVERS_FORM
// 0 picks the four-field form; a build that defines this as nonzero compiles the five-field
// constructor call and the private address check instead.
#define VORO_SERVERS_FORM 0
#endif

using DavAde::NetMessageType;
using DavAde::RelayPortNetMessage;
using voro_test::BodyOf;
using voro_test::Received;

namespace {

struct Expected {
  int nTcp, nUdp;
  uint32_t lAddr;
  int nSsl;
  uint32_t lPrivate;  // servers' form only
};

TEST(RelayPortFormsTest, ReadsBodiesOfEitherForm) {
  struct Case {
    const char* name;
    std::string body;
    Expected want;
  };
  // Reading stops at an empty address: in the second body 9738 and 33554442 are present but not
  // taken, so the last three values stay 0. Fields missing from the end read as 0 too, which lets
  // the five-field reader accept a four-field body.
  const Case kCases[] = {
      {"ports and an empty address", "9737~5004~~", {9737, 5004, 0, 0, 0}},
      {"an empty address ends the reading", "9737~5004~~9738~33554442~", {9737, 5004, 0, 0, 0}},
      {"ports only", "9737~5004~", {9737, 5004, 0, 0, 0}},
      {"the client library's four fields", "9737~5004~16777226~9738~", {9737, 5004, 16777226u, 9738, 0}},
      {"the servers' five fields", "9737~5004~16777226~9738~33554442~", {9737, 5004, 16777226u, 9738, 33554442u}},
      {"an empty private address", "9737~5004~16777226~9738~~", {9737, 5004, 16777226u, 9738, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string r = Received(NetMessageType::lREL_PORT, c.body);
    RelayPortNetMessage m(r.data(), static_cast<int>(r.size()));
    EXPECT_EQ(m.GetTcpPort(), c.want.nTcp);
    EXPECT_EQ(m.GetUdpPort(), c.want.nUdp);
    EXPECT_EQ(m.GetAddress(), c.want.lAddr);
    EXPECT_EQ(m.GetSslTcpPort(), c.want.nSsl);
#if VORO_SERVERS_FORM
    EXPECT_EQ(m.GetPrivateAddr(), c.want.lPrivate);
#endif
  }
}

// Ports travel as plain numbers, addresses as the network-order value.
TEST(RelayPortFormsTest, PacksItsForm) {
#if VORO_SERVERS_FORM
  RelayPortNetMessage m(16777226u, 9737, 5004, 9738, 33554442u);
  EXPECT_EQ(BodyOf(m), "9737~5004~16777226~9738~33554442~");
#else
  RelayPortNetMessage m(16777226u, 9737, 5004, 9738);
  EXPECT_EQ(BodyOf(m), "9737~5004~16777226~9738~");
#endif
  // The two-port constructor leaves the other values at 0 and they are still written, as "0~0~"
  // plus one more "0~" in the servers' form. An empty field there would instead stop the reader at
  // that point.
  RelayPortNetMessage ports(9737, 5004);
  EXPECT_EQ(BodyOf(ports), "9737~5004~0~0~" + std::string(VORO_SERVERS_FORM ? "0~" : ""));
}

}  // namespace

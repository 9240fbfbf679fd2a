/*
 * Checks the address helpers: typed IP and port values that carry their byte order, and parsers
 * for dotted quads, prefix lengths and CIDR text. Most tests are tables that run one input through
 * related functions, so that their answers must agree as well as be right. Parsers report refused
 * text through false or an empty optional.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "NetAddress.h"

namespace {

// Takes the port in host order and stores it in network order, as the kernel expects.
sockaddr_in SocketAddress(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &address.sin_addr), 1);
  return address;
}

TEST(NetAddress, SocketAddressHelpersKeepByteOrderInTheType) {
  struct Case {
    const char* ip;
    uint16_t port;
    uint32_t hostOrderIp;
  };
  const Case kCases[] = {
      {"127.0.0.1", 4803, 0x7f000001u},        {"10.1.2.3", 9736, 0x0a010203u}, {"0.0.0.0", 0, 0u},
      {"255.255.255.255", 65535, 0xffffffffu}, {"192.168.0.1", 1, 0xc0a80001u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    const sockaddr_in address = SocketAddress(c.ip, c.port);
    const IpAddrInNetworkOrder ip = getIpFromAddr(address);
    EXPECT_EQ(ip.value(), address.sin_addr.s_addr);
    EXPECT_EQ(ip.toHostOrder().value(), c.hostOrderIp);
    EXPECT_EQ(static_cast<IpAddrInHostOrder>(ip), IpAddrInHostOrder(c.hostOrderIp));
    EXPECT_EQ(getIpStringFromAddr(address), c.ip);
    EXPECT_EQ(inet_ntoa_str(ip), c.ip);
    EXPECT_EQ(getPortFromAddrForLog(address), c.port);
    EXPECT_EQ(getPortFromAddr(address), PortInNetworkOrder(htons(c.port)));
    EXPECT_EQ(getPortFromAddr(address).toHostOrder().value(), c.port);
    EXPECT_EQ(PortInHostOrder(c.port).toNetworkOrder(), getPortFromAddr(address));
    EXPECT_EQ(static_cast<PortInNetworkOrder>(PortInHostOrder(c.port)).value(), address.sin_port);
  }
}

TEST(NetAddress, ValueTypesAssignAndCompare) {
  IpAddrInNetworkOrder ip;
  EXPECT_EQ(ip.value(), 0u);
  ip = 0x0100007fu;
  EXPECT_EQ(ip.value(), 0x0100007fu);
  PortInHostOrder port;
  EXPECT_EQ(port.value(), 0);
  port = 4803;
  EXPECT_TRUE(port > 4802);
  EXPECT_FALSE(port > 4803);
  // Read as a signed 16-bit number, 65535 would be -1 and the comparison would wrongly hold.
  EXPECT_FALSE(port > 65535);
}

TEST(NetAddress, StringToInAddrAcceptsOnlyDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t hostOrder;
  };
  const Case kCases[] = {
      {"127.0.0.1", true, 0x7f000001u},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xffffffffu},
      {"", false, 0},
      {"256.0.0.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"localhost", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"::1", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    in_addr out{};
    // A marker value that none of the accepted texts produce, so a write to the output on refusal
    // is noticed.
    out.s_addr = 0xdeadbeefu;
    EXPECT_EQ(stringToInAddr(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(ntohl(out.s_addr), c.hostOrder);
    } else {
      EXPECT_EQ(out.s_addr, 0xdeadbeefu) << "a refused text must leave the output alone";
    }
    // Must accept the same texts as stringToInAddr, but returns host order, so no ntohl is needed
    // here.
    const auto parsed = ipToInt(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->value(), c.hostOrder);
    }
  }
}

TEST(NetAddress, MaskFromCidrTakesPrefixesZeroToThirtyTwo) {
  struct Case {
    const char* text;
    std::optional<uint32_t> mask;
  };
  // A prefix of 24 sets the top 24 bits. Prefix 0 is an edge case because shifting a 32-bit value
  // by 32 is undefined in C++. A leading space or plus sign is accepted, trailing characters are
  // not.
  const Case kCases[] = {
      {"24", 0xffffff00u},
      {"0", 0u},
      {"32", 0xffffffffu},
      {"1", 0x80000000u},
      {"31", 0xfffffffeu},
      {"8", 0xff000000u},
      {"+16", 0xffff0000u},
      {" 16", 0xffff0000u},
      {"33", std::nullopt},
      {"-1", std::nullopt},
      {"24a", std::nullopt},
      {"", std::nullopt},
      {"24 ", std::nullopt},
      {"x", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"4294967320", std::nullopt},  // 2^32 + 24: would pass a check done after truncation
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(maskFromCidr(c.text), c.mask);
  }
}

TEST(NetAddress, ParseCidrParsesEachPartOnItsOwn) {
  struct Case {
    const char* text;
    bool hasAddr;
    bool hasMask;
  };
  const Case kCases[] = {
      {"192.168.0.0/16", true, true}, {"0.0.0.0/0", true, true},   {"10.1.2.3/8", true, true},
      {"192.168.0.0", false, false},  {"", false, false},          {"/24", false, true},
      {"1.2.3.4/", true, false},      {"1.2.3.4/33", true, false}, {"bad/24", false, true},
      {"1.2.3.4/24/8", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ParsedCidr parsed = parseCidr(c.text);
    EXPECT_EQ(parsed.addr.has_value(), c.hasAddr);
    EXPECT_EQ(parsed.mask.has_value(), c.hasMask);
    // Validity needs both parts, so bad/24 fails although its mask parses.
    EXPECT_EQ(isValidCidr(c.text), c.hasAddr && c.hasMask);
  }
}

}  // namespace

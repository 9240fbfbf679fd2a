// Byte orders of addresses and ports, pinned against Python's socket and
// struct modules: the connect order carries network order, the server list
// host order, the relay's port announcement network-order addresses and
// plain port numbers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "NetMessages.h"
#include "TestSupport.h"

using namespace DavAde;

namespace {

const char* const kAddrs[] = {"10.0.0.1", "10.0.0.2", "192.168.1.200", "1.2.3.4", "127.0.0.1", "255.255.255.255",
                              "0.0.0.0"};
// Swapping the two bytes turns 1 into 256, 256 into 1 and 255 into 65280, while 65535 stays the
// same. Neighbouring entries differ, so two ports packed in the wrong order show up.
const int kPorts[] = {9736, 9738, 5004, 1, 255, 256, 65535};

// What Python says: for an address, the network-order value read as a
// little-endian number and the host-order value; for a port, htons.
struct PythonPeer {
  // The numbers stay decimal text, ready to compare with message fields, under the dotted address
  // or the plain port.
  std::map<std::string, std::string> netOrder, hostOrder;
  std::map<int, std::string> htons;
};

const PythonPeer& Python() {
  // Python runs once, on the first call, and the tests share its answers. The lambda returns a
  // value, so it can't use ASSERT; if the run fails, the maps stay empty and the size check in the
  // connect order test catches it.
  static const PythonPeer peer = [] {
    std::string script =
        "import socket, struct, sys\n"
        "for a in sys.argv[1].split(','):\n"
        "    b = socket.inet_aton(a)\n"
        "    print('A', a, struct.unpack('<I', b)[0], struct.unpack('>I', b)[0])\n"
        "for p in sys.argv[2].split(','):\n"
        "    print('P', p, socket.htons(int(p)))\n";
    std::string addrs, ports;
    for (const char* a : kAddrs) addrs += (addrs.empty() ? "" : ",") + std::string(a);
    for (int p : kPorts) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    const auto r = voro_test::RunCommand("/usr/bin/python3 -c " + voro_test::ShellQuote(script) + " " + addrs + " " +
                                         ports, false);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    PythonPeer out;
    std::istringstream in(r.output);
    std::string kind, key, a, b;
    while (in >> kind >> key >> a) {
      // An A line has a fourth column and a P line does not, so b is read just here to keep the
      // stream in step with the lines.
      if (kind == "A") {
        in >> b;
        out.netOrder[key] = a;
        out.hostOrder[key] = b;
      } else {
        out.htons[std::stoi(key)] = a;
      }
    }
    return out;
  }();
  return peer;
}

// Splits a body at each unescaped tilde and undoes the escapes, so a\~b~c~ gives a~b and c. Text
// after the last tilde is dropped, because a field counts only once its delimiter is reached.
std::vector<std::string> Fields(const NetMessage& m) {
  std::vector<std::string> out;
  std::string cur;
  const std::string body = voro_test::BodyOf(m);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      cur += body[++i];
    } else if (body[i] == '~') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += body[i];
    }
  }
  return out;
}

TEST(ByteOrderTest, ConnectOrderCarriesNetworkOrder) {
  const PythonPeer& py = Python();
  ASSERT_EQ(py.netOrder.size(), std::size(kAddrs));
  // The ticket starts with the delimiter, the escape character and a NUL, so the count of seven
  // fields below holds only if they are escaped.
  const unsigned char ticket[16] = {'~', '\\', 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (const char* a : kAddrs) {
    // Takes three neighbouring ports at a time, five triples from the seven, so that the three
    // port fields differ within a message.
    for (size_t i = 0; i + 2 < std::size(kPorts); ++i) {
      SCOPED_TRACE(std::string(a) + " port " + std::to_string(kPorts[i]));
      // As the connection server gives them: straight from inet_addr and htons.
      ConnectOrderNetMessage m(7, inet_addr(a), htons(static_cast<uint16_t>(kPorts[i])),
                               htons(static_cast<uint16_t>(kPorts[i + 1])), ticket, 16,
                               RequestCode(RequestCode::lCONNECT), htons(static_cast<uint16_t>(kPorts[i + 2])));
      const auto f = Fields(m);
      ASSERT_EQ(f.size(), 7u);
      EXPECT_EQ(f[0], "7");
      EXPECT_EQ(f[1], py.netOrder.at(a));
      EXPECT_EQ(f[2], py.htons.at(kPorts[i]));
      EXPECT_EQ(voro_test::Hex(f[3]), voro_test::Hex(ticket, 16));
      EXPECT_EQ(f[4], "CONNECT");
      // The second port goes into the constructor before the ticket but is packed after the
      // request word.
      EXPECT_EQ(f[5], py.htons.at(kPorts[i + 1]));
      EXPECT_EQ(f[6], py.htons.at(kPorts[i + 2]));
    }
  }
  // The worked example: 10.0.0.1 as 2^24 + 10, port 9736 with its bytes swapped.
  EXPECT_EQ(py.netOrder.at("10.0.0.1"), "16777226");
  // 9736 is 0x2608, and 0x0826 is 2086.
  EXPECT_EQ(py.htons.at(9736), "2086");
}

TEST(ByteOrderTest, ServerListCarriesHostOrder) {
  const PythonPeer& py = Python();
  std::vector<uint32_t> list;
  for (const char* a : kAddrs) list.push_back(ntohl(inet_addr(a)));
  ServerListNetMessage m(list.data(), static_cast<int>(list.size()));
  const auto f = Fields(m);
  ASSERT_EQ(f.size(), 1 + std::size(kAddrs));
  EXPECT_EQ(f[0], std::to_string(std::size(kAddrs)));
  for (size_t i = 0; i < std::size(kAddrs); ++i) {
    SCOPED_TRACE(kAddrs[i]);
    EXPECT_EQ(f[i + 1], py.hostOrder.at(kAddrs[i]));
  }
  EXPECT_EQ(py.hostOrder.at("10.0.0.1"), std::to_string(10u * (1u << 24) + 1));
}

TEST(ByteOrderTest, RelayPortCarriesNetworkAddressesAndPlainPorts) {
  const PythonPeer& py = Python();
  for (const char* a : kAddrs) {
    SCOPED_TRACE(a);
    // The address goes in as inet_addr gives it, but the ports go in without htons and must come
    // out as the same decimal numbers.
    RelayPortNetMessage m(inet_addr(a), 9737, 5004, 9738);
    const auto f = Fields(m);
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(f[0], "9737");
    EXPECT_EQ(f[1], "5004");
    EXPECT_EQ(f[2], py.netOrder.at(a));
    EXPECT_EQ(f[3], "9738");
  }
}

}  // namespace

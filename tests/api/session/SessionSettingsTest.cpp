// Session settings: the settings records, the CC gateway port rule (checked
// against Python's hashlib), the relay ticket store on an injected clock, the
// servers file, the server queue and the public key file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "ClientFiles.h"
#include "ConnectOrderNetMessage.h"
#include "LinkTestSupport.h"
#include "RelayTicketStore.h"
#include "ServerQueues.h"
#include "TestSupport.h"
#include "VoroConnectionInfo.h"

namespace {

using namespace VoroAPI;

TEST(VoroConnectionInfoTest, TheServerTlsBitMovesOnlyTheDefaultPorts) {
  struct Case {
    const char* name;
    int port;
    std::vector<int> masks;  // applied in order after construction
    int wantPort;
    int wantMask;
  };
  const Case cases[] = {
      {"legacy port with the default mask", 9736, {}, 9738, 5},
      {"TLS off again", 9736, {0}, 9736, 0},
      {"relay-only TLS from the default", 9738, {4}, 9736, 4},
      {"other port never moves", 5000, {5, 0, 1}, 5000, 1},
      {"off then on", 9738, {0, 1}, 9738, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoroConnectionInfo info("10.0.0.5", c.port);
    for (int m : c.masks) info.SetSSLMode(m);
    EXPECT_EQ(info.GetRemotePort(), c.wantPort);
    EXPECT_EQ(info.GetSSLModeMask(), c.wantMask);
  }
  VoroConnectionInfo dflt;
  EXPECT_EQ(dflt.GetIPAddress(), "0.0.0.0");
  EXPECT_EQ(dflt.GetRemotePort(), 9738);
  EXPECT_EQ(dflt.GetSSLModeMask(), 5);
  EXPECT_FALSE(dflt.GetCCGatewayEnabled());
}

TEST(VoroConnectionInfoTest, OutsideTextIsLengthCheckedAndThePasswordNeverShown) {
  EXPECT_EQ(VoroLoginInfo("acme", "cap1", "pw").Problem(), "");
  const std::string longName(65, 'n');
  EXPECT_NE(VoroLoginInfo(longName, "cap1", "pw").Problem(), "");
  EXPECT_NE(VoroLoginInfo("acme", longName, "pw").Problem(), "");
  const std::string secret = "hunter2-" + std::string(300, 's');
  EXPECT_EQ(VoroLoginInfo("acme", "u", secret).Problem().find("hunter2"), std::string::npos);

  EXPECT_EQ(VoroConnectionInfo("cs.example.com", 9738).Problem(), "");
  EXPECT_NE(VoroConnectionInfo(std::string(254, 'h'), 9738).Problem(), "");
  EXPECT_NE(VoroConnectionInfo("cs", 70000).Problem(), "");
  VoroConnectionInfo gw("cs", 9738);
  gw.EnableCCGateway(true, std::string(300, 'g'), "");
  EXPECT_NE(gw.Problem(), "");
}

TEST(GatewayHashTest, AgreesWithAnIndependentComputation) {
  struct Case {
    const char* host;
    unsigned port;
    int known;  // 0: only cross-checked
  };
  const Case cases[] = {
      {"1.2.3.4", 9738, 14215}, {"1.2.3.4", 9736, 13598}, {"10.0.0.5", 9738, 12613},
      {"10.0.0.5", 9751, 0},    {"relay.example.com", 9753, 0}, {"", 0, 0},
      {"192.168.1.1", 65535, 0},
  };
  std::string script = "import hashlib\nfor h, p in [";
  for (const auto& c : cases) script += "('" + std::string(c.host) + "', " + std::to_string(c.port) + "),";
  script += "]:\n  print(12000 + int(hashlib.md5(('%s:%u' % (h, p)).encode()).hexdigest(), 16) % 3001)\n";
  voro_test::TempDir dir;
  ASSERT_TRUE(voro_test::WriteFile(dir.file("hash.py"), script));
  const auto r = voro_test::RunCommand(std::string(link_test::kPython) + " " + dir.file("hash.py"), false);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<int> python;
  for (size_t at = 0, nl; (nl = r.output.find('\n', at)) != std::string::npos; at = nl + 1) {
    python.push_back(std::stoi(r.output.substr(at, nl - at)));
  }
  ASSERT_EQ(python.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    const int port = get_gateway_hash(c.host, c.port);
    EXPECT_EQ(port, python[i]);
    if (c.known != 0) {
      EXPECT_EQ(port, c.known);
    }
    EXPECT_GE(port, 12000);
    EXPECT_LE(port, 15000);
  }
}

DavAde::ConnectOrderNetMessage Order(int relayId, const std::string& ticket = "T") {
  DavAde::ConnectOrderNetMessage m;
  m.SetToID(relayId);
  m.SetAddress(0x0100007f);
  m.SetTcpPort(0x1226);
  m.SetUdpPort(0x1326);
  m.SetTicket(reinterpret_cast<const unsigned char*>(ticket.data()), static_cast<int>(ticket.size()));
  int hdr = 0;
  m.Pack(&hdr);
  return m;
}

TEST(RelayTicketStoreTest, ExpiryNextTicketAndFrontFields) {
  time_t now = 1000;
  RelayTicketStore store;
  store.SetClock([&] { return now; });
  EXPECT_FALSE(store.bNextTicket());
  EXPECT_EQ(store.GetRelayID(), 0);

  // Old A, fresh B, old C, fresh D: expiry leaves B, D in order.
  auto a = Order(1), b = Order(2), c = Order(3), d = Order(4);
  store.Add(a);
  now = 1100;
  store.Add(b);
  now = 1000;
  store.Add(c);
  now = 1100;
  store.Add(d);
  now = 1300;  // A and C exactly 300 s old: still valid
  EXPECT_TRUE(store.bHasValidTicket());
  EXPECT_EQ(store.Size(), 4);
  now = 1301;
  EXPECT_EQ(store.Size(), 4);  // counted until the next check
  EXPECT_TRUE(store.bHasValidTicket());
  EXPECT_EQ(store.Size(), 2);
  EXPECT_EQ(store.GetRelayID(), 2);
  EXPECT_TRUE(store.bNextTicket());
  EXPECT_EQ(store.GetRelayID(), 4);
  EXPECT_EQ(store.GetRelayAddress(), 0x0100007fu);
  EXPECT_EQ(store.GetRelayTCPPort(), 0x1226);
  EXPECT_EQ(store.GetRelayUDPPort(), 0x1326);
  EXPECT_EQ(store.GetRelaySSLPort(), 0);
  now = 1401;
  EXPECT_FALSE(store.bHasValidTicket());
  EXPECT_EQ(store.Size(), 0);

  // The second of two tickets has expired: one step drops both.
  now = 2200;
  auto e = Order(5);
  store.Add(e);
  now = 1900;
  auto f = Order(6);
  store.Add(f);
  now = 2201;
  EXPECT_EQ(store.Size(), 2);
  EXPECT_FALSE(store.bNextTicket());
  EXPECT_EQ(store.Size(), 0);
}

TEST(RelayTicketStoreTest, TicketsAreCappedAtSixtyFourBytesAndSameRelayTicketsStayTwo) {
  RelayTicketStore store;
  auto big = Order(7, std::string(80, 'x'));
  auto again = Order(7, "second");
  store.Add(big);
  store.Add(again);
  ASSERT_TRUE(store.bHasValidTicket());
  unsigned char buf[RelayTicketStore::TICKET_MAX_BYTES];
  int len = -1;
  store.GetRelayTicket(buf, &len);
  EXPECT_EQ(len, 64);
  EXPECT_EQ(store.Size(), 2);
  ASSERT_TRUE(store.bNextTicket());
  store.GetRelayTicket(buf, &len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "second");
}

TEST(ClientFilesTest, ServersFileRoundTripsAndStopsAtTheFirstBadLine) {
  voro_test::TempDir dir;
  const std::string path = JoinPath(dir.path(), kServersFileName);
  const uint32_t addrs[] = {(192u << 24) | (168u << 16) | (1u << 8) | 1u, 10u << 24 | 1u};
  ASSERT_TRUE(SaveServerAddresses(path, addrs, 2));
  EXPECT_EQ(voro_test::ReadFile(path), "3232235777\n167772161\n");
  EXPECT_EQ(ReadServersFile(path, false), (std::vector<std::string>{"192.168.1.1", "10.0.0.1"}));

  ASSERT_TRUE(voro_test::WriteFile(path, "167772161\nnot a number\n3232235777\n"));
  EXPECT_EQ(ReadServersFile(path, false), (std::vector<std::string>{"10.0.0.1"}));
  ASSERT_TRUE(voro_test::WriteFile(path, "letters\n167772161\n"));
  EXPECT_TRUE(ReadServersFile(path, false).empty());
  ASSERT_TRUE(SaveServerAddresses(path, addrs, 0));
  EXPECT_TRUE(ReadServersFile(path, false).empty());
  EXPECT_FALSE(SaveServerAddresses(dir.file("no/such/dir/file"), addrs, 2));

  // The variable is a fallback for reading only.
  const std::string other = dir.file("elsewhere.conf");
  ASSERT_TRUE(voro_test::WriteFile(other, "167772161\n"));
  setenv(kServersFileEnvVar, other.c_str(), 1);
  EXPECT_EQ(ReadServersFile(dir.file("missing.conf"), true), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_TRUE(ReadServersFile(dir.file("missing.conf"), false).empty());
  unsetenv(kServersFileEnvVar);
}

TEST(ClientFilesTest, TheDataDirectoryIsNeverTheCurrentOneByAccident) {
  EXPECT_EQ(UserDataDirectory("/srv/voro"), "/srv/voro/");
  EXPECT_EQ(UserDataDirectory("/srv/voro/"), "/srv/voro/");
  EXPECT_EQ(JoinPath("/srv/voro", "pub.key"), "/srv/voro/pub.key");
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(UserDataDirectory(""), "/data/voro/");
  unsetenv("XDG_DATA_HOME");
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/cap", 1);
  EXPECT_EQ(UserDataDirectory(""), "/home/cap/.local/share/voro/");
  setenv("HOME", home.c_str(), 1);
}

TEST(ClientFilesTest, PublicKeyFileMustHoldAnRsaPublicKey) {
  voro_test::TempDir dir;
  const std::string rsa = dir.file("pub.key"), ec = dir.file("ec.key"), junk = dir.file("junk.key");
  ASSERT_EQ(voro_test::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
                                  "openssl pkey -pubout -out " + voro_test::ShellQuote(rsa))
                .exitCode,
            0);
  ASSERT_EQ(voro_test::RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 2>/dev/null | "
                                  "openssl pkey -pubout -out " + voro_test::ShellQuote(ec))
                .exitCode,
            0);
  ASSERT_TRUE(voro_test::WriteFile(junk, "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"));
  struct Case {
    const char* name;
    std::string path;
    bool bLoads;
  };
  const Case cases[] = {
      {"RSA public key", rsa, true},
      {"missing file", dir.file("absent.key"), false},
      {"EC key", ec, false},
      {"garbage between the markers", junk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto key = LoadServerPublicKey(c.path, &err);
    EXPECT_EQ(key != nullptr, c.bLoads);
    EXPECT_EQ(err.empty(), c.bLoads) << err;
  }
}

TEST(ServerQueueTest, CurrentServerFirstThenPrimaryAlternatesAndFile) {
  VoroConnectionInfo primary("A", 9738);
  std::vector<VoroConnectionInfo> alts = {VoroConnectionInfo("B"), VoroConnectionInfo("C"), VoroConnectionInfo("C")};
  const std::vector<std::string> file = {"10.0.0.1", "A"};
  EXPECT_EQ(BuildServerQueue("", primary, alts, file), (std::deque<std::string>{"A", "B", "C", "C", "10.0.0.1", "A"}));
  EXPECT_EQ(BuildServerQueue("B", primary, alts, {}), (std::deque<std::string>{"B", "A", "C", "C"}));
  EXPECT_EQ(BuildServerQueue("", VoroConnectionInfo(""), {}, {}), (std::deque<std::string>{}));

  VoroConnectionInfo gw("A");
  EXPECT_TRUE(BuildGatewayQueue("", gw).empty());
  gw.EnableCCGateway(true, "g1", "g2");
  EXPECT_EQ(BuildGatewayQueue("", gw), (std::deque<std::string>{"g1", "g2"}));
  EXPECT_EQ(BuildGatewayQueue("g2", gw), (std::deque<std::string>{"g2", "g1"}));
}

}  // namespace

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CidrMatch.h"
#include "TestSupport.h"

namespace {

const char* const kAddresses[] = {
    "192.168.5.7", "192.168.0.1",     "192.169.0.1", "10.9.9.9",       "11.0.0.0",   "0.0.0.0",   "0.0.0.1",
    "127.0.0.1",   "255.255.255.255", "172.16.0.1",  "172.31.255.255", "172.32.0.0", "128.0.0.0", "127.255.255.255",
};

const char* const kCidrs[] = {
    "192.168.0.0/16",
    "192.168.0.0/24",
    "0.0.0.0/0",
    "0.0.0.0/32",
    "10.1.2.3/8",
    "172.16.0.0/12",
    "255.255.255.255/32",
    "128.0.0.0/1",
    "0.0.0.0/1",
    "192.168.5.7/31",
    "127.0.0.1/32",
    "1.2.3.4/33",
    "1.2.3.4/-1",
    "192.168.0.0",
    "not-an-ip/8",
    "1.2.3.4/",
    "/8",
    "1.2.3/8",
    "1.2.3.4/24x",
    "",
};

// Python's ipaddress decides each pair: "1" inside, "0" outside, "E" not a subnet.
std::vector<std::string> PythonVerdicts() {
  std::string script =
      "import ipaddress, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    a, c = line.split('|')\n"
      "    try:\n"
      "        net = ipaddress.IPv4Network(c, strict=False)\n"
      "    except ValueError:\n"
      "        print('E'); continue\n"
      "    print('1' if ipaddress.IPv4Address(a) in net else '0')\n";
  voro_test::TempDir dir;
  std::string input;
  for (const char* a : kAddresses) {
    for (const char* c : kCidrs) input += std::string(a) + "|" + c + "\n";
  }
  EXPECT_TRUE(voro_test::WriteFile(dir.file("check.py"), script));
  EXPECT_TRUE(voro_test::WriteFile(dir.file("pairs.txt"), input));
  const auto result = voro_test::RunCommand("/usr/bin/python3 " + voro_test::ShellQuote(dir.file("check.py")) + " < " +
                                                voro_test::ShellQuote(dir.file("pairs.txt")),
                                            false);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::vector<std::string> verdicts;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) verdicts.push_back(line);
  return verdicts;
}

TEST(CidrMatch, AgreesWithPythonIpaddress) {
  const std::vector<std::string> verdicts = PythonVerdicts();
  ASSERT_EQ(verdicts.size(), std::size(kAddresses) * std::size(kCidrs));
  size_t i = 0;
  for (const char* a : kAddresses) {
    for (const char* c : kCidrs) {
      SCOPED_TRACE(std::string(a) + " in " + c + " (python: " + verdicts[i] + ")");
      const bool expected = verdicts[i++] == "1";
      in_addr raw{};
      ASSERT_EQ(inet_pton(AF_INET, a, &raw), 1);
      EXPECT_EQ(isInCidr(IpAddrInNetworkOrder(raw.s_addr), c), expected);
      EXPECT_EQ(isInCidr(IpAddrInHostOrder(ntohl(raw.s_addr)), c), expected);
      EXPECT_EQ(isInCidr(std::string(a), c), expected);
    }
  }
}

TEST(CidrMatch, TextAddressThatDoesNotParseIsOutside) {
  for (const char* a : {"", "1.2.3", "256.1.1.1", "x"}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(isInCidr(std::string(a), "0.0.0.0/0"));
  }
}

}  // namespace

#include "KTicket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PythonPeer.h"
#include "TestSupport.h"

using DavAde::KTicket;
using voro_test::Hex;
using voro_test::PythonBytes;

namespace {

int32_t AddrOf(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return static_cast<int32_t>(a.s_addr);
}

std::string Str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

struct TicketCase {
  const char* name;
  uint32_t id;
  const char* addr;
  int64_t stamp;
};

const TicketCase kTickets[] = {
    {"small id, ordinary time", 5, "10.1.2.3", 1700000000},
    {"all-ones id and address", 0xFFFFFFFFu, "255.255.255.255", 1},
    {"zero ticket", 0, "0.0.0.0", 0},
    {"time at 2^31 (January 2038)", 77, "192.168.0.1", 2147483648LL},
    {"largest 32-bit time", 77, "192.168.0.1", 4294967295LL},
    {"time beyond 32 bits keeps its low word", 9, "127.0.0.1", 4294967296LL + 7},
    {"negative time", 9, "127.0.0.1", -1},
};

// What Python's struct makes of the same values: id, address octets in
// network order, low word of the time, four zero bytes.
std::string PythonTicket(const TicketCase& c) {
  return PythonBytes(std::string("import socket, struct, sys\n") + "b = struct.pack('<I', " + std::to_string(c.id) +
                     ") + socket.inet_aton('" + c.addr + "') + struct.pack('<II', " + std::to_string(c.stamp) +
                     " & 0xffffffff, 0)\n" + "sys.stdout.write(b.hex())\n");
}

TEST(KTicketTest, SixteenByteFormMatchesPythonStruct) {
  for (const auto& c : kTickets) {
    SCOPED_TRACE(c.name);
    const KTicket t(c.id, AddrOf(c.addr), static_cast<time_t>(c.stamp));
    std::vector<unsigned char> out(16, 0xAA);
    int len = -1;
    t.SerializeToChars(out, &len);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(Hex(Str(out)), Hex(PythonTicket(c)));
  }
}

TEST(KTicketTest, ReadsPythonBytesBackWithUnsignedTime) {
  for (const auto& c : kTickets) {
    SCOPED_TRACE(c.name);
    const std::string wire = PythonTicket(c);
    ASSERT_EQ(wire.size(), 16u);
    for (size_t size : {size_t{12}, size_t{16}}) {
      SCOPED_TRACE(size);
      const KTicket t(gsl::span<const unsigned char>(reinterpret_cast<const unsigned char*>(wire.data()), size));
      uint32_t id = 0;
      int32_t addr = 0;
      time_t stamp = 0;
      t.GetClientID(id);
      t.GetClientAddr(addr);
      t.GetTimeStamp(stamp);
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(addr, AddrOf(c.addr));
      EXPECT_EQ(static_cast<int64_t>(stamp), c.stamp & 0xFFFFFFFFLL);
      EXPECT_GE(stamp, 0);
    }
  }
}

TEST(KTicketTest, TargetSizeDecidesLengthAndUntouchedBytes) {
  struct Case {
    const char* name;
    size_t size;
    int len;  // expected length
  };
  const Case kCases[] = {
      {"room for 20: 16 written, rest untouched", 20, 16},
      {"room for 16", 16, 16},
      {"room for 15: first 12 only", 15, 12},
      {"room for 12", 12, 12},
      {"room for 11: zeroed, no ticket", 11, 0},
      {"room for 1: zeroed, no ticket", 1, 0},
      {"empty target", 0, 0},
  };
  const TicketCase& src = kTickets[0];
  const KTicket t(src.id, AddrOf(src.addr), static_cast<time_t>(src.stamp));
  const std::string full = PythonTicket(src);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> out(c.size, 0xAA);
    int len = -1;
    t.SerializeToChars(out, &len);
    EXPECT_EQ(len, c.len);
    std::string expected;
    if (c.len == 0) {
      expected.assign(c.size, '\0');
    } else {
      expected = full.substr(0, static_cast<size_t>(c.len)) + std::string(c.size - static_cast<size_t>(c.len), '\xAA');
    }
    EXPECT_EQ(Hex(Str(out)), Hex(expected));
    // The length pointer is optional.
    std::vector<unsigned char> again(c.size, 0xAA);
    t.SerializeToChars(again, nullptr);
    EXPECT_EQ(again, out);
  }
}

TEST(KTicketTest, ShortInputReadsAsZeroTicket) {
  const std::string wire = PythonTicket(kTickets[0]);
  for (size_t size : {size_t{0}, size_t{1}, size_t{8}, size_t{11}}) {
    SCOPED_TRACE(size);
    const KTicket t(gsl::span<const unsigned char>(reinterpret_cast<const unsigned char*>(wire.data()), size));
    EXPECT_EQ(t, KTicket());
  }
}

}  // namespace

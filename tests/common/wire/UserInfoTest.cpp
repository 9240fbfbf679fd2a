/*
 * Checks how a user record is written to and read from its message field, and how its flag bits
 * are interpreted. The field is two little-endian 32-bit integers, id then flags, followed by
 * company, user name and reserved text with ";" between them. Python's struct module builds the
 * reference bytes, so the layout is not merely compared with itself. Further tests feed cut-off
 * fields and fields whose integers contain the delimiter byte.
 */
#include "UserInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "PythonPeer.h"
#include "TestSupport.h"

using DavAde::UserInfo;
using voro_test::Hex;
using voro_test::PythonBytes;

namespace {

// A Python bytes literal holding exactly the given bytes.
std::string PyBytes(const std::string& s) {
  // Hex avoids all quoting, so zero bytes, quotes and backslashes reach Python unchanged; an empty
  // string becomes bytes.fromhex(''), which is empty bytes.
  std::string out = "bytes.fromhex('" + Hex(s) + "')";
  return out;
}

// The user field as Python's struct builds it from the same values.
std::string PythonUserField(int32_t id, int32_t flags, const std::string& company, const std::string& name,
                            const std::string& reserved) {
  // "<ii" means little-endian without padding, eight bytes in all: id 1234 starts the field as d2
  // 04 00 00, and -2 as fe ff ff ff.
  return PythonBytes("import struct, sys\nb = struct.pack('<ii', " + std::to_string(id) + ", " +
                     std::to_string(flags) + ") + " + PyBytes(company) + " + b';' + " + PyBytes(name) + " + b';' + " +
                     PyBytes(reserved) + "\nsys.stdout.write(b.hex())\n");
}

TEST(UserInfoTest, FieldMatchesPythonStructAndReadsBack) {
  struct Case {
    const char* name;
    int32_t id;
    int32_t flags;
    std::string company, username, reserved;
  };
  // The binary row gives its string lengths explicitly, or the name would end at its zero byte.
  // Only reserved may contain ";", because it is the last part and nothing is split off after it.
  const Case kCases[] = {
      {"captioner", 1234, 0, "acme", "jane", ""},
      {"primary encoder offline", 7, 0x8000 | 0x2 | 0x1, "Broadcast Co", "enc-1", ""},
      {"negative id, all flags", -2, -1, "x", "y", ""},
      {"empty strings", 0, 0, "", "", ""},
      {"binary bytes in names", 0x3b3b3b3b, 0x7e5c0000, std::string("a\0~\\\xff", 5), std::string("\x01\x7f", 2), ""},
      {"reserved kept", 99, 0x800, "co", "user", "future;data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UserInfo u(c.id, c.company, c.username, c.flags);
    u.reserved = c.reserved;
    const std::string field = u.GetNetMsgField();
    EXPECT_EQ(Hex(field), Hex(PythonUserField(c.id, c.flags, c.company, c.username, c.reserved)));

    // Starts from a default record, so the values compared next must have come from the field.
    UserInfo back;
    back.SetFromNetMsgField(field);
    EXPECT_EQ(back, u);
  }
}

TEST(UserInfoTest, PartialFieldsKeepWhatTheyDoNotReach) {
  const std::string head = PythonBytes("import struct, sys\nsys.stdout.write(struct.pack('<ii', 42, 5).hex())\n");
  ASSERT_EQ(head.size(), 8u);
  struct Case {
    const char* name;
    std::string field;
    UserInfo expected;  // starting from cID 1, flags 2, "oldc", "oldu", "oldr"
  };
  // Builds both the starting record and the expected ones, so a row shows just what the field
  // should change.
  auto with = [](int32_t id, int32_t flags, const char* c, const char* u, const char* r) {
    UserInfo x(id, c, u, flags);
    x.reserved = r;
    return x;
  };
  // Below eight bytes nothing changes. Company and user are each taken only once their closing ";"
  // is found, so "company;user" sets the company and keeps "oldu". The second ";" also sets
  // reserved to whatever follows, even nothing, and later delimiters stay in it, as in "r1;r2".
  const Case kCases[] = {
      {"empty field", "", with(1, 2, "oldc", "oldu", "oldr")},
      {"seven bytes", head.substr(0, 7), with(1, 2, "oldc", "oldu", "oldr")},
      {"exactly eight bytes", head, with(42, 5, "oldc", "oldu", "oldr")},
      {"no delimiter", head + "company", with(42, 5, "oldc", "oldu", "oldr")},
      {"one delimiter", head + "company;user", with(42, 5, "company", "oldu", "oldr")},
      {"two delimiters, nothing after", head + "company;user;", with(42, 5, "company", "user", "")},
      {"four delimiters", head + "c;u;r1;r2", with(42, 5, "c", "u", "r1;r2")},
      {"empty company and user", head + ";;", with(42, 5, "", "", "")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row keeps one case's result out of the next.
    UserInfo u = with(1, 2, "oldc", "oldu", "oldr");
    u.SetFromNetMsgField(c.field);
    EXPECT_EQ(u, c.expected);
  }
}

TEST(UserInfoTest, DelimiterBytesInsideIdAndFlagsAreNotSeparators) {
  // 0x3b is ";": the fixed eight bytes must not be searched.
  const std::string field =
      PythonBytes("import struct, sys\nsys.stdout.write((struct.pack('<ii', 0x3b3b3b3b, 0x3b3b3b3b) + b'co;me;').hex())\n");
  // A search from the first byte would find ";" at once and give an empty company.
  UserInfo u;
  u.SetFromNetMsgField(field);
  EXPECT_EQ(u.cID, 0x3b3b3b3b);
  EXPECT_EQ(u.flags, 0x3b3b3b3b);
  EXPECT_EQ(u.company, "co");
  EXPECT_EQ(u.username, "me");
  EXPECT_EQ(u.reserved, "");
}

TEST(UserInfoTest, FlagPredicates) {
  struct Case {
    const char* name;
    int32_t flags;
    bool encoder, primary, active, waiting, offline;
  };
  // 0x3 sets the encoder and primary bits together, so two predicates hold. The "other bits only"
  // row catches a predicate that tests a neighbouring bit, and -1 sets all 32.
  const Case kCases[] = {
      {"none", 0, false, false, false, false, false},
      {"encoder", 0x1, true, false, false, false, false},
      {"primary encoder", 0x3, true, true, false, false, false},
      {"active captioner", 0x4, false, false, true, false, false},
      {"destination waiting", 0x800, false, false, false, true, false},
      {"offline", 0x8000, false, false, false, false, true},
      {"other bits only", 0x100 | 0x200 | 0x400 | 0x10000, false, false, false, false, false},
      {"all bits", -1, true, true, true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const UserInfo u(1, "c", "u", c.flags);
    EXPECT_EQ(u.IsEncoder(), c.encoder);
    EXPECT_EQ(u.IsPrimaryEncoder(), c.primary);
    EXPECT_EQ(u.IsActiveCaptioner(), c.active);
    EXPECT_EQ(u.IsDestinationWaiting(), c.waiting);
    EXPECT_EQ(u.IsDestinationOffline(), c.offline);
  }
}

}  // namespace

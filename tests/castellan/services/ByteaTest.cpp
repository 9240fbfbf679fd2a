/*
 * Checks the conversions between raw bytes and PostgreSQL bytea text: ArrayToBytea, whose output
 * goes inside an E'' literal, and ByteaToArray, which reads the escape and hex forms. Two table
 * tests pin exact results and edge cases without a database; the last test sends all 256 byte
 * values through a real column and back. A decoded count of zero stands for an empty value as well
 * as for rejected input.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "Bytea.h"
#include "PgCluster.h"
#include "TestSupport.h"

namespace {

// Decodes into a buffer of exactly room bytes and returns the first count of them. The 0xee fill
// makes a byte that was counted but never written show up as a mismatch. The count is checked
// before it serves as a length, so a bad one yields the marker text instead of a read past the
// buffer.
std::string Decode(const std::string& text, size_t room, int& count) {
  std::vector<unsigned char> out(room, 0xee);
  ByteaToArray(text, gsl::span<unsigned char>(out.data(), out.size()), count);
  if (count < 0 || static_cast<size_t>(count) > room) return "<count out of range>";
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(count));
}

TEST(Bytea, ArrayToByteaWritesEveryByteAsDoubledBackslashAndOctal) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Each byte becomes two backslashes and three octal digits: 'A' is 65, octal 101. The E''
  // literal parser turns the pair into one backslash, and the bytea input then reads the octal
  // escape.
  const Case kCases[] = {
      {"printable byte is escaped too", "A", "\\\\101"},
      {"zero byte", std::string(1, '\0'), "\\\\000"},
      {"backslash", "\\", "\\\\134"},
      {"quote", "'", "\\\\047"},
      {"top byte", "\xff", "\\\\377"},
      {"several", "a\x01\x80", "\\\\141\\\\001\\\\200"},
      {"nothing", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Old content shows whether the call replaces the string rather than appending to it.
    std::string out = "stale";
    ArrayToBytea(out, reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(out, c.text);
  }
  std::string out = "stale";
  // Null data with a positive length, and below a negative length with valid data, must both leave
  // an empty string.
  ArrayToBytea(out, nullptr, 5);
  EXPECT_EQ(out, "");
  const unsigned char one = 1;
  ArrayToBytea(out, &one, -1);
  EXPECT_EQ(out, "");
}

TEST(Bytea, ByteaToArrayDecodesEscapeAndHexForms) {
  struct Case {
    const char* name;
    std::string text;
    size_t room;
    std::string bytes;  // expected result; empty means count 0
  };
  // An octal escape takes exactly three digits: in \0617, 061 is 49, the character '1', and the 7
  // stays as text, giving "17". \777 would be 511, more than a byte holds, so only its backslash
  // goes.
  const Case kCases[] = {
      {"plain characters are themselves", "abc", 16, "abc"},
      {"doubled backslash is one backslash", "a\\\\b", 16, "a\\b"},
      {"octal escape", "\\000\\001\\377", 16, std::string("\0\x01\xff", 3)},
      {"octal escape next to digits", "\\0617", 16, "17"},
      {"backslash before a non-octal is dropped", "\\q12", 16, "q12"},
      {"octal above a byte is no escape", "\\777", 16, "777"},
      {"escape cut after one digit keeps the digit", "ab\\1", 16, "ab1"},
      {"escape cut after two digits keeps the digits", "ab\\12", 16, "ab12"},
      {"lone trailing backslash is dropped", "ab\\", 16, "ab"},
      {"empty text", "", 16, ""},
      {"exactly fits", "abcd", 4, "abcd"},
      {"one byte too many gives nothing", "abcde", 4, ""},
      {"escapes counted as bytes when fitting", "\\001\\002", 2, "\x01\x02"},
      {"no room at all", "a", 0, ""},
      {"hex form", "\\x00017fff", 16, std::string("\0\x01\x7f\xff", 4)},
      {"hex form upper case", "\\xABcd", 16, "\xab\xcd"},
      {"empty hex value", "\\x", 16, ""},
      {"hex with odd digit count gives nothing", "\\x123", 16, ""},
      {"hex with a bad digit gives nothing", "\\x12zz", 16, ""},
      {"hex too long for the room gives nothing", "\\x010203", 2, ""},
      {"escaped backslash then x is escape form", "\\\\x41", 16, "\\x41"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No case expects -7, so a call that leaves the count unset fails.
    int count = -7;
    const std::string got = Decode(c.text, c.room, count);
    EXPECT_EQ(voro_test::Hex(got), voro_test::Hex(c.bytes));
    EXPECT_EQ(count, static_cast<int>(c.bytes.size()));
  }
}

struct PgConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultDeleter {
  void operator()(PGresult* res) const { PQclear(res); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// Runs one statement and hands its result to the caller, who owns it. A failure is recorded with
// EXPECT, so the test goes on and the result is returned even then.
PgResultPtr Exec(PGconn* conn, const std::string& sql) {
  PgResultPtr res(PQexec(conn, sql.c_str()));
  const auto status = PQresultStatus(res.get());
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
  return res;
}

// Every byte value goes in through the escape literal and comes back through
// the text the server prints in either output format.
TEST(Bytea, AllByteValuesRoundTripThroughARealByteaColumn) {
  voro_test::PgCluster* pg = voro_test::PgCluster::Shared();
  ASSERT_NE(pg, nullptr) << voro_test::PgCluster::StartError();
  std::string err;
  ASSERT_TRUE(pg->CreateDatabase("bytea_roundtrip", &err)) << err;
  PgConnPtr conn(PQconnectdb(pg->ConnInfo("bytea_roundtrip").c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  std::string literal;
  ArrayToBytea(literal, all.data(), static_cast<int>(all.size()));
  Exec(conn.get(), "CREATE TABLE keys (id int PRIMARY KEY, k bytea)");
  // The literal can be pasted between quotes because a quote byte is itself written as octal 047
  // and cannot end the string early.
  Exec(conn.get(), "INSERT INTO keys VALUES (1, E'" + literal + "')");
  Exec(conn.get(), "INSERT INTO keys VALUES (2, E'')");
  // Confirms that the server stored 256 bytes, so a mismatch further down points to the decoding
  // side.
  ASSERT_EQ(pg->Scalar("bytea_roundtrip", "SELECT length(k) FROM keys WHERE id = 1"), "256");

  for (const char* format : {"escape", "hex"}) {
    SCOPED_TRACE(format);
    // The setting belongs to the session, so the SELECT has to run on this same connection.
    Exec(conn.get(), std::string("SET bytea_output = ") + format);
    PgResultPtr res = Exec(conn.get(), "SELECT k FROM keys ORDER BY id");
    ASSERT_EQ(PQntuples(res.get()), 2);
    // More room than the value needs, so the count of 256 has to come from the text and not from
    // the buffer size.
    std::vector<unsigned char> back(300, 0);
    int count = -1;
    ByteaToArray(PQgetvalue(res.get(), 0, 0), gsl::span<unsigned char>(back.data(), back.size()), count);
    ASSERT_EQ(count, 256);
    // Drops the 44 unused bytes so that both sides of the comparison have the same length.
    back.resize(256);
    EXPECT_EQ(voro_test::Hex(back.data(), back.size()), voro_test::Hex(all.data(), all.size()));

    ByteaToArray(PQgetvalue(res.get(), 0, 0), gsl::span<unsigned char>(back.data(), 255), count);
    EXPECT_EQ(count, 0) << "a value one byte larger than the room must give nothing";

    // The empty value of row 2 arrives as empty text in escape format and as a bare \x in hex
    // format; both must decode to nothing.
    ByteaToArray(PQgetvalue(res.get(), 1, 0), gsl::span<unsigned char>(back.data(), back.size()), count);
    EXPECT_EQ(count, 0);
  }
}

}  // namespace

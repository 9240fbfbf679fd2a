/*
 * Checks the conversions between numeric codes and their words, and the one-byte form of a message
 * type. Tables of expected pairs are run through ToString and through the constructors that take a
 * string; a word that is not known reads as -1. One test sends words through a TwoFieldMessage and
 * back, as they would travel between two ends.
 */
#include "NetMessageType.h"

#include <gtest/gtest.h>

#include <string>

#include "TwoFieldMessage.h"

using namespace DavAde;

namespace {

// Code must be constructible from a long and have a ToString that fills a string; the three code
// classes tested here share that shape.
template <class Code>
std::string Word(long v) {
  std::string s;
  Code(v).ToString(s);
  return s;
}

TEST(CodeWordTest, ReturnCodeWords) {
  const std::pair<long, const char*> kRows[] = {
      {-1, "INVALID"},         {0, "OK"},          {1, "NOT LOGGED IN"}, {2, "UNAUTHORIZED"},
      {3, "NO CONTINUE"},      {4, "UDP UNAUTHORIZED"}, {5, "SERVICE2 OK"}, {6, "SERVICE3 OK"},
      {7, "SERVICE4 OK"},      {8, "REDIRECT"},    {9, "SERVICE5 OK"},   {10, "SERVICE6 OK"},
      {11, "INVALID"},
  };
  for (const auto& [value, word] : kRows) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Word<ReturnCode>(value), word);
    // -1 and 11 both print as INVALID, so that word cannot lead back to a number. Only 0 to 10
    // make the round trip.
    if (value >= 0 && value <= 10) {
      EXPECT_EQ(ReturnCode(std::string(word)).lValue, value);
    }
  }
}

TEST(CodeWordTest, RequestAndFunctionWords) {
  EXPECT_EQ(Word<RequestCode>(0), "CONNECT");
  EXPECT_EQ(Word<RequestCode>(1), "DISCONNECT");
  EXPECT_EQ(Word<RequestCode>(2), "UDP_REG");
  EXPECT_EQ(RequestCode(std::string("UDP_REG")).ToInt(), 2);
  const std::pair<long, const char*> kFunctions[] = {
      {1, "ENCODE"}, {2, "CAPTION"}, {4, "MONITOR"}, {5, "RELAY"}, {6, "CONTINUE"}, {7, "MARQUEE"},
      {3, "INVALID"}, {8, "INVALID"}, {9, "INVALID"}, {10, "INVALID"},
  };
  for (const auto& [value, word] : kFunctions) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Word<Function>(value), word);
  }
}

TEST(CodeWordTest, OnlyTheExactWordReads) {
  const char* kUnknown[] = {"ok", "Ok", " OK", "OK ", "", "INVALID", "OK\n", "SERVICE7 OK"};
  for (const char* w : kUnknown) {
    SCOPED_TRACE(w);
    EXPECT_EQ(ReturnCode(std::string(w)).lValue, -1);
    EXPECT_EQ(RequestCode(std::string(w)).lValue, -1);
    EXPECT_EQ(Function(std::string(w)).lValue, -1);
  }
  EXPECT_EQ(ReturnCode(std::string("OK")).lValue, 0);
}

TEST(CodeWordTest, ProxyFunctionsArriveInvalid) {
  // These constants have numbers, but the receiving end must see -1: the word that ToString writes
  // for them is not one that the Function constructor reads.
  for (long v : {Function::lTELNET_PROXY, Function::lDIALUP_PROXY, Function::lQUILLON_PROXY}) {
    SCOPED_TRACE(v);
    std::string word;
    Function(v).ToString(word);
    voro_test::TwoFieldMessage m(word, "");
    voro_test::TwoFieldMessage back(m.Data(), m.Length());
    EXPECT_EQ(Function(back.GetA()).lValue, -1);
  }
}

TEST(NetMessageTypeTest, TypeByteAndGroups) {
  char b = 0;
  int len = 0;
  // Only the low eight bits go out, so -1 becomes 0xFF, which is 255.
  NetMessageType(-1).ToChars(&b, &len);
  EXPECT_EQ(static_cast<unsigned char>(b), 255);
  EXPECT_EQ(len, 1);
  // The length pointer is optional; the byte is written without it.
  NetMessageType(NetMessageType::lSTATUS_POST).ToChars(&b, nullptr);
  EXPECT_EQ(static_cast<unsigned char>(b), 232);

  // The group is the type's top three bits. For example 109 is 0x6D, and 0x6D & 0xE0 gives 0x60.
  const std::pair<long, long> kGroups[] = {
      {0, 0x00}, {24, 0x00}, {65, 0x40}, {97, 0x60}, {109, 0x60}, {129, 0x80},
      {160, 0xA0}, {161, 0xA0}, {192, 0xC0}, {193, 0xC0}, {225, 0xE0}, {232, 0xE0},
  };
  for (const auto& [type, group] : kGroups) {
    SCOPED_TRACE(type);
    EXPECT_EQ(NetMessageType(type).Group(), group);
  }
  EXPECT_TRUE(NetMessageType(12) == NetMessageType::lHEARTBEAT);
  EXPECT_TRUE(NetMessageType(12) == NetMessageType(12));
}

}  // namespace

#include "NetMessage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RSACrypt.h"
#include "TestSupport.h"
#include "TwoFieldMessage.h"

using DavAde::NetMessage;
using DavAde::NetMessageType;
using voro_test::Hex;
using voro_test::TwoFieldMessage;

namespace {

class SenderIdScope {
 public:
  explicit SenderIdScope(uint32_t id) : _nSaved(DavAde::nSenderID.load()) { DavAde::nSenderID = id; }
  ~SenderIdScope() { DavAde::nSenderID = _nSaved; }

 private:
  uint32_t _nSaved;
};

std::string Bytes(const NetMessage& m) { return std::string(m.Data(), static_cast<size_t>(m.Length())); }

std::string Frame(NetMessage& m) {
  std::string out;
  m.GetSendBuffer(true, out);
  return out;
}

TEST(NetMessageFrameTest, ChatExampleByteForByte) {
  SenderIdScope id(7);
  TwoFieldMessage m("ab", "cd");
  const std::string expected = std::string("\x03\x07\x00\x00\x00\x00\x00\x00\x00", 9) + "ab~cd~";
  EXPECT_EQ(Hex(Bytes(m)), Hex(expected));
  EXPECT_EQ(Hex(Frame(m)), Hex("\x08" + expected));
}

TEST(NetMessageFrameTest, EscapedDelimiterGrowsBodyAndGetsPad) {
  SenderIdScope id(7);
  TwoFieldMessage m("ab", "c~");
  const std::string expected = std::string("\x03\x07\x00\x00\x00\x00\x00\x00\x00", 9) + "ab~c\\~~";
  EXPECT_EQ(m.Length(), 16);
  EXPECT_EQ(Hex(Frame(m)), Hex("\x09" + expected + "~"));
}

TEST(NetMessageFrameTest, FrameLengthByteAndPad) {
  struct Case {
    const char* name;
    int bodyLen;  // bytes of body in the message
    int frameByte;
    bool pad;
  };
  const Case kCases[] = {
      {"no fields", 0, 5, false},
      {"one body byte", 1, 6, true},
      {"two body bytes", 2, 6, false},
      {"full body", 499, 255, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NetMessage m(NetMessageType::lHEARTBEAT);
    std::string raw(m.Data(), 9);
    raw += std::string(static_cast<size_t>(c.bodyLen), 'x');
    NetMessage received(raw.data(), static_cast<int>(raw.size()));
    const std::string f = Frame(received);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(static_cast<unsigned char>(f[0]), c.frameByte);
    EXPECT_EQ(f.size(), 2u * static_cast<unsigned>(c.frameByte));
    EXPECT_EQ(f.substr(1, raw.size()), raw);
    EXPECT_EQ(f.back() == '~' && f.size() == raw.size() + 2, c.pad);
  }
}

TEST(NetMessageFrameTest, BareBytesWithoutLength) {
  TwoFieldMessage m("a", "b");
  std::string out = "prefix";
  m.GetSendBuffer(false, out);
  EXPECT_EQ(out, "prefix" + Bytes(m));
}

TEST(NetMessageFieldTest, EscapingRoundTrips) {
  struct Case {
    const char* name;
    std::string value;
    std::string packed;  // the field as packed, delimiter included
  };
  const Case kCases[] = {
      {"empty", "", "~"},
      {"delimiter", "~", "\\~~"},
      {"backslash", "\\", "\\\\~"},
      {"two backslashes", "\\\\", "\\\\\\\\~"},
      {"nul byte", std::string("a\0b", 3), std::string("a\\\0b~", 5)},
      {"high bytes", "\xff\x80\x7f", "\xff\x80\x7f~"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFieldMessage m(c.value, "z");
    EXPECT_EQ(Hex(Bytes(m).substr(9)), Hex(c.packed + "z~"));
    TwoFieldMessage back(m.Data(), m.Length());
    EXPECT_EQ(Hex(back.GetA()), Hex(c.value));
    EXPECT_EQ(back.GetB(), "z");
  }
}

TEST(NetMessageFieldTest, ReadingIsLenient) {
  struct Case {
    const char* name;
    std::string body;
    std::string a, b;
  };
  const Case kCases[] = {
      {"last field without delimiter", "one~two", "one", "two"},
      {"pad after last field", "one~two~~", "one", "two"},
      {"missing second field", "one~", "one", ""},
      {"empty body", "", "", ""},
      {"escape keeps any byte", "\\a\\\\~\\~x~", "a\\", "~x"},
      {"trailing lone escape", "one~tw\\", "one", "tw"},
      {"escaped delimiter does not end field", "a\\~b~c~", "a~b", "c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string raw = std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00", 9) + c.body;
    TwoFieldMessage m(raw.data(), static_cast<int>(raw.size()));
    EXPECT_EQ(m.GetA(), c.a);
    EXPECT_EQ(m.GetB(), c.b);
  }
}

TEST(NetMessageFieldTest, LongValueIsCutWithTraceLine) {
  testing::internal::CaptureStdout();
  TwoFieldMessage m(std::string(600, 'x'), "after");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(TRACE) Data passed into a net message field with too much data to encode - 600 bytes with "
                     "498 space (pre-escaped it was 600 bytes). Will try to truncate\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m.Length(), 508);
  EXPECT_EQ(Bytes(m).substr(9), std::string(498, 'x') + "~");
  TwoFieldMessage back(m.Data(), m.Length());
  EXPECT_EQ(back.GetA(), std::string(498, 'x'));
  EXPECT_EQ(back.GetB(), "");  // no room was left for it
}

TEST(NetMessageFieldTest, CutBetweenEscapeAndEscapedByteDropsTheEscape) {
  // 497 letters then "~": escaped it is 497 + 2 bytes; the cut at 498 splits the pair.
  testing::internal::CaptureStdout();
  TwoFieldMessage m(std::string(497, 'x') + "~", "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(TRACE) in truncation, needed to tear off an extra unpaired esc char\n"), std::string::npos);
  // The second, empty field still fits after the cut one.
  EXPECT_EQ(Bytes(m).substr(9), std::string(497, 'x') + "~~");
  TwoFieldMessage back(m.Data(), m.Length());
  EXPECT_EQ(back.GetA(), std::string(497, 'x'));
}

TEST(NetMessageFieldTest, EscapedPairsThatFitAreKept) {
  // 496 letters then "~~": the cut at 498 keeps one whole pair.
  testing::internal::CaptureStdout();
  TwoFieldMessage m(std::string(496, 'x') + "~~", "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("unpaired"), std::string::npos);
  TwoFieldMessage back(m.Data(), m.Length());
  EXPECT_EQ(back.GetA(), std::string(496, 'x') + "~");
}

TEST(NetMessageFieldTest, FullBodyReceivedAndKept) {
  TwoFieldMessage m(std::string(498, 'y'), "");
  const std::string f = Frame(m);
  ASSERT_EQ(f.size(), 510u);
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 255);
  // A receiver hands the 509 bytes after the length byte to the parse constructor.
  TwoFieldMessage back(f.data() + 1, 509);
  EXPECT_EQ(back.Length(), 508);
  EXPECT_EQ(back.GetA(), std::string(498, 'y'));
}

TEST(NetMessageFieldTest, DecimalFieldsReadLikeGlibc) {
  const char* kInputs[] = {"0x10", "010", "-1", " 42abc", "", "4294967296", "2147483648", "-2147483649",
                           "99999999999999999999", "\t\n 7", "+5", "0X1f", "-0x1", "abc", "08", "1e3"};
  for (const char* in : kInputs) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NetMessage::ParseSigned(in), std::atoi(in));
    EXPECT_EQ(NetMessage::ParseUnsigned(in), static_cast<uint32_t>(std::strtoul(in, nullptr, 0)));
  }
}

TEST(NetMessageHeaderTest, TypeByteAndIds) {
  SenderIdScope id(0x01020304);
  NetMessage m(NetMessageType::lROUTE_UPDATE);
  m.SetDestID(0xA0B0C0D0);
  EXPECT_EQ(Hex(Bytes(m)), "11" "04030201" "d0c0b0a0");
  uint32_t v = 0;
  m.GetSenderID(v);
  EXPECT_EQ(v, 0x01020304u);
  m.ChangeSenderID(9);
  m.GetSenderID(v);
  EXPECT_EQ(v, 9u);
  m.GetDestID(v);
  EXPECT_EQ(v, 0xA0B0C0D0u);

  NetMessage invalid;
  EXPECT_EQ(static_cast<unsigned char>(invalid.Data()[0]), 255);
  EXPECT_EQ(invalid.GetNetMsgType(), NetMessageType::lINVALID);
  const char b254[] = {static_cast<char>(254)};
  EXPECT_EQ(NetMessageType(b254, 1), 254);
}

TEST(NetMessageHeaderTest, SenderIdOfRawBuffer) {
  const char raw[9] = {3, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(DavAde::GetNetMessageSenderID(raw, 9), 5u);
  EXPECT_EQ(DavAde::GetNetMessageSenderID(raw, 8), 0xFFFFFFFFu);
  EXPECT_EQ(DavAde::GetNetMessageSenderID(nullptr, 9), 0xFFFFFFFFu);
}

TEST(NetMessageHeaderTest, ShortAndNegativeInputsReadAsEmpty) {
  const char raw[4] = {3, 1, 2, 3};
  for (int len : {-5, 0, 1, 4}) {
    SCOPED_TRACE(len);
    TwoFieldMessage m(raw, len);
    EXPECT_EQ(m.Length(), len < 0 ? 0 : len);
    EXPECT_EQ(m.GetA(), "");
    EXPECT_EQ(m.GetB(), "");
  }
  TwoFieldMessage null(nullptr, 20);
  EXPECT_EQ(null.Length(), 0);
}

TEST(NetMessageSyncTest, SetterAfterPackReachesOnlyTheStreamFrame) {
  TwoFieldMessage m("old", "x");
  const std::string before = Bytes(m);
  m.SetA("new");
  EXPECT_FALSE(m.isInSync());
  char buf[600];
  int len = 0;
  m.ToChars(buf, &len);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), before);
  const std::string f = Frame(m);
  EXPECT_NE(f.find("new~"), std::string::npos);
  EXPECT_TRUE(m.isInSync());
}

TEST(NetMessageCopyTest, CreateFromOtherMessage) {
  TwoFieldMessage src("hello", "world");
  NetMessage plain(src.Data(), src.Length());

  TwoFieldMessage dst;
  EXPECT_TRUE(dst.bCreateFromNetMsg(plain));
  EXPECT_EQ(dst.GetA(), "hello");
  EXPECT_EQ(dst.GetB(), "world");

  NetMessage other(NetMessageType::lHEARTBEAT);
  TwoFieldMessage keep("keep", "me");
  EXPECT_FALSE(keep.bCreateFromNetMsg(other));
  EXPECT_EQ(keep.GetA(), "keep");

  NetMessage any;  // type -1 takes any message
  EXPECT_TRUE(any.bCreateFromNetMsg(src));
  EXPECT_EQ(Bytes(any), Bytes(src));
}

TEST(NetMessageDatagramTest, PrefixAndRoom) {
  SenderIdScope id(0x11223344);
  TwoFieldMessage m("a", "b");
  m.ChangeSenderID(0x55667788);

  char rtp[600];
  int rtpLen = 0;
  m.ToRTPFormatChars(rtp, &rtpLen);
  ASSERT_EQ(rtpLen, m.Length() + 16);
  EXPECT_EQ(Hex(rtp, 16), "000000000000000000000000" "88776655");
  EXPECT_EQ(std::string(rtp + 16, static_cast<size_t>(m.Length())), Bytes(m));

  std::vector<char> out(600, 'q');
  int room = 523;
  EXPECT_EQ(m.GetUdpSendToBuffer(out.data(), &room), 0);
  EXPECT_EQ(room, 0);
  EXPECT_EQ(out[0], 'q');
  room = 524;
  EXPECT_EQ(m.GetUdpSendToBuffer(out.data(), &room), m.Length() + 16);
  EXPECT_EQ(room, m.Length() + 16);
  EXPECT_EQ(Hex(out.data(), 16), "000000000000000000000000" "44332211");
}

TEST(NetMessagePrintTest, DumpForms) {
  const std::string raw = std::string("\x03\x01\x00\x00\x00\x00\x00\x00\x00", 9) + "A~\x81\xc1\x1f";
  NetMessage m(raw.data(), static_cast<int>(raw.size()));
  struct Case {
    int field;
    bool hex;
    const char* expected;
  };
  const Case kCases[] = {
      {0, false, "^C^A[00][00][00][00][00][00][00]A~^AA[1f]"},
      {1, false, "^C^A[00][00][00][00][00][00][00]A~[1f]"},
      {2, false, "^AA"},
      {2, true, "[81][c1]"},
      {3, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    std::ostringstream os;
    m.Print(os, c.field, c.hex);
    EXPECT_EQ(os.str(), c.expected);
    os << 255;  // the dump leaves the stream's number format alone
    EXPECT_EQ(os.str(), std::string(c.expected) + "255");
  }
}

class FakeSocket {
 public:
  explicit FakeSocket(int accept) : _nAccept(accept) {}
  int getMsgSockFileDesc() const { return 42; }
  int write_n_with_timeout(int fd, const void* addr, int n, int secs, int usecs) {
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(secs, 0);
    EXPECT_EQ(usecs, 1000);
    const int taken = _nAccept < 0 ? n : std::min(n, _nAccept);
    _sWritten.append(static_cast<const char*>(addr), static_cast<size_t>(taken));
    ++_nCalls;
    return taken;
  }
  std::string _sWritten;
  int _nCalls = 0;
  int _nAccept;
};

TEST(NetMessageSendTest, GathersFramesIntoOneWrite) {
  TwoFieldMessage a("a", "1"), b("bb", "2");
  NetMessage* msgs[] = {&a, &b};
  FakeSocket sock(-1);
  const int n = NetMessage::Send(msgs, 2, true, sock);
  EXPECT_EQ(sock._nCalls, 1);
  EXPECT_EQ(sock._sWritten, Frame(a) + Frame(b));
  EXPECT_EQ(n, static_cast<int>(sock._sWritten.size()));

  FakeSocket shortSock(3);
  EXPECT_EQ(a.Send(true, shortSock), -1);
}

class XorCrypter : public DavAde::RSAEncrypter, public DavAde::RSADecrypter {
 public:
  int encrypt(int flen, const unsigned char* from, unsigned char* to) override {
    if (flen > 214) return -1;
    for (int i = 0; i < flen; ++i) to[i] = from[i] ^ 0x5A;
    return flen;
  }
  int decrypt(int flen, const unsigned char* from, unsigned char* to) override {
    if (flen == 0 || (from[0] ^ 0x5A) == '!') return -1;
    for (int i = 0; i < flen; ++i) to[i] = from[i] ^ 0x5A;
    return flen;
  }
};

TEST(NetMessageRsaTest, BodyReplacedAndFieldsReadBack) {
  XorCrypter crypter;
  TwoFieldMessage m("user", "secret");
  const std::string plain = Bytes(m);
  ASSERT_TRUE(m.RSAEncrypt(&crypter));
  EXPECT_EQ(Bytes(m).substr(0, 9), plain.substr(0, 9));
  EXPECT_NE(Bytes(m), plain);
  EXPECT_TRUE(m.isInSync());  // so the ciphertext is what gets sent

  TwoFieldMessage received(m.Data(), m.Length());
  ASSERT_TRUE(received.RSADecrypt(&crypter));
  EXPECT_EQ(received.GetA(), "user");
  EXPECT_EQ(received.GetB(), "secret");

  testing::internal::CaptureStdout();
  TwoFieldMessage tooLong(std::string(214, 'p'), "");  // body of 215 bytes
  const std::string before = Bytes(tooLong);
  EXPECT_FALSE(tooLong.RSAEncrypt(&crypter));
  EXPECT_EQ(Bytes(tooLong), before);
  TwoFieldMessage bad("!x", "");
  ASSERT_TRUE(bad.RSAEncrypt(&crypter));  // the decrypter refuses a body starting with "!" once unmasked
  TwoFieldMessage badCopy(bad.Data(), bad.Length());
  const std::string badBefore = Bytes(badCopy);
  EXPECT_FALSE(badCopy.RSADecrypt(&crypter));
  EXPECT_EQ(Bytes(badCopy), badBefore);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("RSA encryption failed\n"), std::string::npos);
  EXPECT_NE(out.find("RSA decryption failed\n"), std::string::npos);

  testing::internal::CaptureStdout();
  NetMessage empty(NetMessageType::lLOGIN);
  EXPECT_FALSE(empty.RSADecrypt(&crypter));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

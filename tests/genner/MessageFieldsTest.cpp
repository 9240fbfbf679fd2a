// Field by field: the bytes each class packs, what it reads from bodies that
// are short, long or malformed, and the caps its setters apply.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "NetMessages.h"
#include "TestSupport.h"

using namespace DavAde;
using voro_test::BodyOf;
using voro_test::Bytes;
using voro_test::Hex;
using voro_test::Received;

namespace {

// A literal with its embedded NULs.
template <size_t N>
std::string B(const char (&s)[N]) {
  // N counts the NUL the compiler adds at the end, so N - 1 keeps the bytes as written. A string
  // built from the pointer alone would end at the first embedded NUL.
  return std::string(s, N - 1);
}

// What n zero bytes look like once packed: each becomes a backslash and a NUL, so 88 zeros take
// 176 bytes.
std::string EscapedZeros(int n) {
  std::string z;
  for (int i = 0; i < n; ++i) z += B("\\\0");
  return z;
}

// Returns the message as its base type, so that one table can hold builders for different classes.
template <class M, class... A>
std::unique_ptr<NetMessage> Make(A&&... args) {
  return std::make_unique<M>(std::forward<A>(args)...);
}

// Sets the page marker on a finished message. The bytes packed by the constructor still hold the
// old marker, so Pack has to run again before BodyOf can show the new one.
template <class M>
std::unique_ptr<NetMessage> Marked(std::unique_ptr<M> m, unsigned char page, unsigned char total) {
  EXPECT_TRUE(m->SetPageMarker(page, total));
  m->Pack(nullptr);
  return m;
}

// Each case builds a message and compares its body twice: as the object holds it, and as
// GetSendBuffer hands it out.
TEST(MessageFieldsTest, PacksBodiesByteForByte) {
  // Holds the three bytes that need an escape: NUL, 0x7E (the tilde) and 0x5C (the backslash). The
  // eight key bytes therefore take eleven in the body.
  const unsigned char key[8] = {'k', 0x00, 'e', 0x7E, 'y', 0x5C, '1', '2'};
  // The NUL in the middle tells the classes apart: some send just ab, others all five bytes with
  // the NUL escaped.
  const char cmd[5] = {'a', 'b', '\0', 'c', 'd'};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<NetMessage>()> build;
    std::string body;
  };
  // The paging field is page * 256 + total: page 1 of 1 is 257, page 1 of 2 is 258 and page 2 of 3
  // is 2 * 256 + 3 = 515.
  const Case kCases[] = {
      {"challenge -5", [] { return Make<ChallengeNetMessage>(-5); }, "-5~"},
      {"challenge 0", [] { return Make<ChallengeNetMessage>(0); }, "0~"},
      {"heartbeat has no body", [] { return Make<HeartbeatNetMessage>(); }, ""},
      {"log-in: key bytes NUL, ~ and \\ escaped",
       [key] { return Make<LogInNetMessage>("u", "p", Function(Function::lENCODE), "a", key, 42); },
       B("u~p~ENCODE~a~k\\\0e\\~y\\\\12~42~")},
      {"a proxy function has no word",
       [key] { return Make<LogInNetMessage>("u", "p", Function(Function::lTELNET_PROXY), "a", key, 1); },
       B("u~p~INVALID~a~k\\\0e\\~y\\\\12~1~")},
      {"response with the largest id", [] { return Make<ResponseNetMessage>(4294967295u, ReturnCode(ReturnCode::lOK)); },
       "4294967295~OK~"},
      {"return code 8 is REDIRECT", [] { return Make<ResponseNetMessage>(1u, ReturnCode(8)); }, "1~REDIRECT~"},
      {"return code 9 is SERVICE5 OK", [] { return Make<ResponseNetMessage>(1u, ReturnCode(9)); }, "1~SERVICE5 OK~"},
      {"log-out: the user name first", [] { return Make<LogOutNetMessage>("U", "C"); }, "U~C~"},
      {"redirect: two parameters stay empty", [] { return Make<RedirectRequestNetMessage>("cs", "rs"); }, "cs~rs~~~"},
      {"relay identify", [] { return Make<RelayIdentifyNetMessage>(std::vector<int>{11, 12, 13}); }, "3~11~12~13~"},
      {"empty relay identify", [] { return Make<RelayIdentifyNetMessage>(std::vector<int>{}); }, "0~"},
      {"proxy connect",
       [] { return Make<ProxyConnectNetMessage>(RequestCode(RequestCode::lCONNECT), std::vector<std::string>{"d", "x"}); },
       "CONNECT~2~d~x~"},
      {"ticket request", [] { return Make<TicketRequestNetMessage>(0, RequestCode(RequestCode::lCONNECT)); },
       "0~CONNECT~"},
      {"premium response", [] { return Make<PremiumFeatureResponseNetMessage>(5, 6, 65, ReturnCode(ReturnCode::lOK)); },
       "5~6~65~OK~"},
      {"routing update", [] {
         return Make<RoutingUpdateNetMessage>(RequestCode(RequestCode::lDISCONNECT), 5u, 0u, 128);
       }, "DISCONNECT~5~0~128~"},
      {"access-code list page 1 of 1 with an empty name",
       [] { return Marked(std::make_unique<ACListResponseNetMessage>("co", std::vector<std::string>{"a", ""}), 1, 1); },
       "257~co~2~a~~"},
      {"access-code list page 2 of 3",
       [] { return Marked(std::make_unique<ACListResponseNetMessage>("co", std::vector<std::string>{}), 2, 3); },
       "515~co~0~"},
      {"member list of one user",
       [] {
         // Each of the user's two numbers is packed as four raw bytes, lowest first: 0x41 gives A
         // and three NULs, and each NUL is escaped. The company and the user name follow, each
         // ended by a semicolon, and a tilde closes the user.
         return Make<ACInfoResponseNetMessage>("co", "ac", 2, std::vector<UserInfo>{UserInfo(0x41, "c", "u", 0x42)});
       },
       B("257~co~ac~2~1~A\\\0\\\0\\\0B\\\0\\\0\\\0c;u;~")},
      {"default monitor control asks to monitor", [] { return Make<MultiACControlNetMessage>(); }, "~~~INVALID~1~"},
      {"caption command stops at its NUL", [cmd] { return Make<CaptionCommandNetMessage>(true, cmd, 5); }, "ab~"},
      {"encoder response stops at its NUL", [cmd] { return Make<EncoderResponseNetMessage>(true, cmd, 5); }, "ab~"},
      {"chat stops at its NUL", [cmd] { return Make<ChatNetMessage>("n", cmd, 5); }, "n~ab~"},
      {"caption sends every byte", [cmd] { return Make<CaptionNetMessage>(true, cmd, 5); },
       B("ab\\\0cd~")},
      {"multi-service command sends every byte and its service",
       [cmd] { return Make<MultiServiceCaptionCommandNetMessage>(true, cmd, 5, 3); }, B("ab\\\0cd~3~")},
      {"multi-service response sends every byte and its service",
       [cmd] { return Make<MultiServiceEncoderResponseNetMessage>(true, cmd, 5, 6); }, B("ab\\\0cd~6~")},
      {"audio contribution",
       [] { return Make<AudioContributionNetMessage>(1, 2, 16000, 1, B("o\0~"), "opus"); },
       B("1~2~16000~1~o\\\0\\~~opus~")},
      {"video page", [] {
         return Marked(std::make_unique<VideoFeedbackNetMessage>(7u, "jpg", "a~", 2), 1, 2);
       }, "258~7~jpg~a\\~~"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = c.build();
    // Both sides go through Hex so that NULs and other unprintable bytes can be read when a case
    // fails.
    EXPECT_EQ(Hex(BodyOf(*m)), Hex(c.body));
    // What GetSendBuffer sends is what the message holds.
    std::string bare;
    m->GetSendBuffer(false, bare);
    // The body starts after the 9 bytes of the header.
    EXPECT_EQ(Hex(bare.substr(9)), Hex(c.body));
  }
}

TEST(MessageFieldsTest, FullVideoPageFillsTheBodyExactly) {
  // The longest other fields leave exactly this much room: 65535~ takes 6 bytes, 4294967295~ 11
  // and 123456789~ 10, and 471 bytes of payload with their delimiter take 472, which makes 499.
  // The letter v needs no escape, so the payload doesn't grow.
  const std::string payload(471, 'v');
  VideoFeedbackNetMessage m(4294967295u, "123456789", payload.data(), 471);
  ASSERT_TRUE(m.SetPageMarker(255, 255));
  m.Pack(nullptr);
  EXPECT_EQ(m.Length(), 9 + 499);
  // Parses the full message back, to show that nothing was cut at the limit.
  VideoFeedbackNetMessage back(m.Data(), m.Length());
  EXPECT_EQ(back.GetPayloadStr(), payload);
  EXPECT_EQ(back.GetPageNumber(), 255);
  EXPECT_EQ(back.GetSequenceNum(), 4294967295u);
}

// What each class reads from bodies that are short, malformed or longer than
// the caps. Every case parses a received message of its type.
TEST(MessageFieldsTest, ReadsReceivedBodies) {
  struct Case {
    const char* name;
    long lType;
    std::string body;
    std::function<void(const std::string& msg)> check;
  };
  // Reads a server list the way a receiver does. The array has 16 places, the most addresses a
  // list yields, and the result has as many entries as GetAddresses reports.
  auto addrs = [](const std::string& msg) {
    ServerListNetMessage m(msg.data(), static_cast<int>(msg.size()));
    uint32_t out[16];
    int n = -1;
    m.GetAddresses(out, &n);
    return std::vector<uint32_t>(out, out + n);
  };
  std::string sixteen;
  // Holds twenty addresses in spite of its name, so that reading stops at 16 because of the cap
  // and not because the body runs out.
  for (int i = 1; i <= 20; ++i) sixteen += std::to_string(i) + "~";
  const std::vector<uint32_t> first16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Case kCases[] = {
      {"client id in hexadecimal", NetMessageType::lRESPONSE, "0x10~OK~",
       [](const std::string& r) {
         // The 0x prefix is honoured, so 0x10 is read as 16.
         ResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetClientID(), 16u);
         EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lOK));
       }},
      {"return code without its word", NetMessageType::lRESPONSE, "5~",
       [](const std::string& r) {
         // An absent word must come out as INVALID and not as some usable code.
         ResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lINVALID));
       }},
      {"OK in lower case", NetMessageType::lRESPONSE, "5~ok~",
       [](const std::string& r) {
         // The words are matched with their case, so ok is not OK.
         ResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lINVALID));
       }},
      {"log-in key of 7 bytes reads as zeros", NetMessageType::lLOGIN, "u~p~CAPTION~a~1234567~9~",
       [](const std::string& r) {
         // A key with fewer than 8 bytes is not filled up or used in part: all of it reads as
         // zeros. The fields around it, the function and the log-in number, are still read.
         LogInNetMessage m(r.data(), static_cast<int>(r.size()));
         unsigned char k[8];
         m.GetDESKey(k);
         EXPECT_EQ(Hex(k, 8), Hex(std::string(8, '\0')));
         EXPECT_EQ(m.GetLoginNumber(), 9);
         EXPECT_EQ(m.GetFunction(), Function(Function::lCAPTION));
       }},
      {"log-in key of 9 bytes keeps the first 8", NetMessageType::lLOGIN, "u~p~CAPTION~a~123456789~9~",
       [](const std::string& r) {
         // A key that is too long is cut instead: 123456789 is read as 12345678.
         LogInNetMessage m(r.data(), static_cast<int>(r.size()));
         unsigned char k[8];
         m.GetDESKey(k);
         EXPECT_EQ(Bytes(k, 8), "12345678");
       }},
      {"log-in cut after the agency", NetMessageType::lLOGIN, "u~p~CONTINUE~a~",
       [](const std::string& r) {
         LogInNetMessage m(r.data(), static_cast<int>(r.size()));
         // Filled with ones first, so that the zeros checked below must have been written by
         // GetDESKey.
         unsigned char k[8] = {1, 1, 1, 1, 1, 1, 1, 1};
         m.GetDESKey(k);
         EXPECT_EQ(Hex(k, 8), Hex(std::string(8, '\0')));
         EXPECT_EQ(m.GetLoginNumber(), 0);
         EXPECT_EQ(m.GetFunction(), Function(Function::lCONTINUE));
       }},
      {"server list count 40 reads 16", NetMessageType::lSERVER_LIST, "40~" + sixteen,
       [&](const std::string& r) { EXPECT_EQ(addrs(r), first16); }},
      {"server list count -3 is empty", NetMessageType::lSERVER_LIST, "-3~1~2~",
       [&](const std::string& r) { EXPECT_TRUE(addrs(r).empty()); }},
      {"server list count 3 with one address", NetMessageType::lSERVER_LIST, "3~167772161~",
       [&](const std::string& r) { EXPECT_EQ(addrs(r), (std::vector<uint32_t>{167772161u, 0, 0})); }},
      {"server list address above 2^31", NetMessageType::lSERVER_LIST, "1~4294967295~",
       [&](const std::string& r) { EXPECT_EQ(addrs(r), (std::vector<uint32_t>{4294967295u})); }},
      {"relay list count 3 with one id", NetMessageType::lRELAY_IDENTIFY, "3~11~",
       [](const std::string& r) {
         // The server list fills missing addresses with 0, so its count of 3 with one address
         // gives three entries. The relay list keeps just the ids that are there, here the single
         // 11.
         RelayIdentifyNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetRelayList(), std::vector<int>{11});
       }},
      {"relay list count -1", NetMessageType::lRELAY_IDENTIFY, "-1~11~",
       [](const std::string& r) {
         // A negative count gives an empty list even though an id follows it.
         RelayIdentifyNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_TRUE(m.GetRelayList().empty());
       }},
      {"relay list last id without its delimiter", NetMessageType::lRELAY_IDENTIFY, "2~11~12",
       [](const std::string& r) {
         // The body may end without a delimiter: the 12 still counts as the second id.
         RelayIdentifyNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetRelayList(), (std::vector<int>{11, 12}));
       }},
      {"proxy parameters fewer than the count", NetMessageType::lPROXY_CONNECT, "DISCONNECT~5~a~b~",
       [](const std::string& r) {
         // The count is an upper limit: of the 5 promised parameters just the two present are
         // returned, without empty ones in place of the rest.
         ProxyConnectNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lDISCONNECT));
         EXPECT_EQ(m.GetParamsList(), (std::vector<std::string>{"a", "b"}));
       }},
      {"access-code list count 3 with two names", NetMessageType::lAC_LIST_RESP, "257~co~3~a~b~",
       [](const std::string& r) {
         ACListResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetACList(), (std::vector<std::string>{"a", "b"}));
       }},
      {"access-code list with an empty last name", NetMessageType::lAC_LIST_RESP, "257~co~2~a~~",
       [](const std::string& r) {
         // An empty name is a real entry when its delimiter is there: a~~ holds a and an empty
         // name. In the case before, a~b~ has no third delimiter, so the count of 3 gives two
         // names.
         ACListResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetACList(), (std::vector<std::string>{"a", ""}));
       }},
      {"access-code list count not a number", NetMessageType::lAC_LIST_RESP, "257~co~x~a~",
       [](const std::string& r) {
         // A count that is not a number is taken as no names, and the name behind it is ignored.
         ACListResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_TRUE(m.GetACList().empty());
       }},
      {"access-code list negative count", NetMessageType::lAC_LIST_RESP, "257~co~-2~a~",
       [](const std::string& r) {
         ACListResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_TRUE(m.GetACList().empty());
       }},
      {"missing paging field reads page 0 of 0", NetMessageType::lAC_LIST_RESP, "",
       [](const std::string& r) {
         // Without a paging field the message still counts as the last page, so code that collects
         // pages until the last one does not wait for more.
         ACListResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetPageNumber(), 0);
         EXPECT_EQ(m.GetTotalPages(), 0);
         EXPECT_TRUE(m.bIsLast());
       }},
      {"member list count 5 with one user", NetMessageType::lAC_INFO_RESP,
       B("514~co~ac~3~5~\x07\\\0\\\0\\\0\x04\\\0\\\0\\\0c;u;~"),
       [](const std::string& r) {
         // 514 is 2 * 256 + 2, page 2 of 2. The count says 5 but one user follows, and that one is
         // returned. Its numbers are read lowest byte first, as 7 and 4, and a 4 in the last one
         // makes the user an active captioner.
         ACInfoResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetPageNumber(), 2);
         EXPECT_EQ(m.GetTotalPages(), 2);
         EXPECT_EQ(m.GetServiceNum(), 3);
         ASSERT_EQ(m.GetUserList().size(), 1u);
         EXPECT_EQ(m.GetUserList()[0], UserInfo(7, "c", "u", 4));
         EXPECT_TRUE(m.GetUserList()[0].IsActiveCaptioner());
       }},
      {"monitor control without flags asks for nothing", NetMessageType::lMULTI_AC_CTL, "n~a~ac~CONNECT~",
       [](const std::string& r) {
         // A received control without flags reads as 0, unlike a default-built one, which has the
         // monitor bit set.
         MultiACControlNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetFlags(), 0);
         EXPECT_FALSE(m.IsMonitorRequest());
         EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lCONNECT));
       }},
      {"access response with a 7-byte DES key", NetMessageType::lACC_RESP,
       "n~a~ac~OK~1234567~" + std::string(88, 'A') + "~",
       [](const std::string& r) {
         // A bad key spoils just itself: the 7-byte DES key reads as zeros while the 88 bytes of
         // the AES key behind it come through.
         AccessResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         unsigned char des[8], aes[88];
         m.GetAudioDESKey(des);
         m.GetAudioAESKey(aes);
         EXPECT_EQ(Hex(des, 8), Hex(std::string(8, '\0')));
         EXPECT_EQ(Bytes(aes, 88), std::string(88, 'A'));
       }},
      {"multi response with a short AES key", NetMessageType::lMULTI_AC_RESP, "ac~OKX~4~12345678~short~",
       [](const std::string& r) {
         // The reverse of the case above: the short AES key reads as zeros and the DES key before
         // it is kept. OKX is INVALID, because the whole word has to match.
         MultiACResponseNetMessage m(r.data(), static_cast<int>(r.size()));
         unsigned char des[8], aes[88];
         m.GetAudioDESKey(des);
         m.GetAudioAESKey(aes);
         EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lINVALID));
         EXPECT_EQ(m.GetPrimaryEncoderID(), 4);
         EXPECT_EQ(Bytes(des, 8), "12345678");
         EXPECT_EQ(Hex(aes, 88), Hex(std::string(88, '\0')));
       }},
      {"multi-service response without its service", NetMessageType::lMULTILANGENC_RESPONSE, "resp~",
       [](const std::string& r) {
         // With false as its first argument the constructor parses the bytes as a received
         // message. The 5 passed last does not stand in for the missing field, so the service
         // reads as 0.
         MultiServiceEncoderResponseNetMessage m(false, r.data(), static_cast<int>(r.size()), 5);
         EXPECT_EQ(m.GetServiceNum(), 0);
         char b[433];
         int n = 0;
         m.GetEncoderResponse(b, n);
         EXPECT_EQ(Bytes(b, static_cast<size_t>(n)), "resp");
       }},
      {"audio program index in hexadecimal", NetMessageType::lAUD_CONF, "0x1F~",
       [](const std::string& r) {
         // Hexadecimal works here as it does for the client id: 0x1F is 31.
         AudioConfirmNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetProgramIdx(), 31u);
       }},
      {"ticket of 70 bytes keeps 64", NetMessageType::lREL_CONN, "9~" + std::string(70, 't') + "~",
       [](const std::string& r) {
         // Bytes past the 64th are dropped, so the ticket fits the caller's array of 64.
         RelayConnectNetMessage m(r.data(), static_cast<int>(r.size()));
         unsigned char t[64];
         int n = 0;
         m.GetTicket(t, n);
         EXPECT_EQ(n, 64);
         EXPECT_EQ(m.GetClientID(), 9u);
       }},
      {"connect order without its last fields", NetMessageType::lCONN_ORDER, "3~4~5~tt~",
       [](const std::string& r) {
         // Fields missing at the end take neutral values, INVALID for the request and 0 for the
         // ports, while those before the cut are kept.
         ConnectOrderNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetToID(), 3);
         EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lINVALID));
         EXPECT_EQ(m.GetUdpPort(), 0);
         EXPECT_EQ(m.GetSslTcpPort(), 0);
       }},
      {"caption longer than its cap", NetMessageType::lCAPTION, std::string(460, 'c') + "~",
       [](const std::string& r) {
         CaptionNetMessage m(false, r.data(), static_cast<int>(r.size()));
         // The array has exactly the capped size with no place for a closing NUL, so the text is
         // used by its length n.
         char b[449];
         int n = 0;
         m.GetCaption(b, n);
         EXPECT_EQ(n, 449);
       }},
      {"multi-service command longer than its cap", NetMessageType::lMULTILANGCAP_COMMAND,
       std::string(440, 'c') + "~2~",
       [](const std::string& r) {
         // The 440 bytes are cut to 433 after the body has been split into fields, so the service
         // behind them is still found.
         MultiServiceCaptionCommandNetMessage m(false, r.data(), static_cast<int>(r.size()), 0);
         char b[433];
         int n = 0;
         m.GetMultiServiceCaptionCommand(b, n);
         EXPECT_EQ(n, 433);
         EXPECT_EQ(m.GetServiceNum(), 2);
       }},
      {"chat text after an escaped NUL", NetMessageType::lCHAT, B("SERVER~hi\\\0there\r\n~"),
       [](const std::string& r) {
         ChatNetMessage m(r.data(), static_cast<int>(r.size()));
         char b[449];
         int n = 0;
         m.GetChat(b, n);
         // The receiver keeps every byte it got; only a sender cuts at NUL.
         EXPECT_EQ(Bytes(b, static_cast<size_t>(n)), B("hi\0there\r\n"));
         EXPECT_EQ(m.GetName(), "SERVER");
       }},
      {"video page without a payload", NetMessageType::lVIDEO_FEEDBACK, "258~7~jpg~",
       [](const std::string& r) {
         // The marker 258 is page 1 of 2, and the missing payload reads as empty, not as an error.
         VideoFeedbackNetMessage m(r.data(), static_cast<int>(r.size()));
         EXPECT_EQ(m.GetPageNumber(), 1);
         EXPECT_EQ(m.GetTotalPages(), 2);
         EXPECT_EQ(m.GetPayloadSize(), 0);
       }},
      {"message shorter than its header", NetMessageType::lCHAT, "",
       [](const std::string& r) {
         // Passes just 4 bytes, fewer than the 9 of a header. The message must then come out
         // empty, and n starts at -1 so that the 0 has to be written by GetChat.
         ChatNetMessage m(r.data(), 4);
         EXPECT_EQ(m.GetName(), "");
         int n = -1;
         char b[449];
         m.GetChat(b, n);
         EXPECT_EQ(n, 0);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Received wraps the body in a message of the given type, so each check parses bytes as if
    // they had arrived.
    c.check(Received(c.lType, c.body));
  }
}

TEST(MessageFieldsTest, PayloadSettersApplyTheirCaps) {
  // Longer than each of the byte caps tested here, so a setter that is told to take 500 bytes
  // reads real ones.
  const std::string big(500, 'b');
  struct Case {
    const char* name;
    int len;  // length passed to the setter
    int capped;
    std::function<int(int)> set;  // sets len bytes of big, returns the stored length
  };
  const Case kCases[] = {
      {"caption 500", 500, 449,
       [&](int n) {
         CaptionNetMessage m;
         m.SetCaption(big.data(), n);
         char b[449];
         // No getter reports -1, so a length left unwritten can't pass for a result.
         int got = -1;
         m.GetCaption(b, got);
         return got;
       }},
      {"caption negative", -1, 0,
       [&](int n) {
         // Starts with a payload of one byte, so the expected 0 shows that a negative length
         // empties the caption and does not leave the old one in place.
         CaptionNetMessage m(true, "x", 1);
         m.SetCaption(big.data(), n);
         char b[449];
         int got = -1;
         m.GetCaption(b, got);
         return got;
       }},
      {"multi-service command 500", 500, 433,
       [&](int n) {
         // The cap is 433 here, 16 less than the 449 of a plain caption.
         MultiServiceCaptionCommandNetMessage m;
         m.SetMultiServiceCaptionCommand(big.data(), n);
         char b[433];
         int got = -1;
         m.GetMultiServiceCaptionCommand(b, got);
         return got;
       }},
      {"chat 449 stays", 449, 449,
       [&](int n) {
         // Exactly at the cap nothing may be cut, which guards against a limit that is one too
         // low.
         ChatNetMessage m;
         m.SetChat(big.data(), n);
         char b[449];
         int got = -1;
         m.GetChat(b, got);
         return got;
       }},
      {"ticket 65", 65, 64,
       [&](int n) {
         ConnectOrderNetMessage m;
         m.SetTicket(reinterpret_cast<const unsigned char*>(big.data()), n);
         unsigned char b[64];
         int got = -1;
         m.GetTicket(b, got);
         return got;
       }},
      {"ticket negative", -5, 0,
       [&](int n) {
         // A negative ticket length is stored as 0, so it can't reach a copy as a huge size.
         RelayConnectNetMessage m;
         m.SetTicket(reinterpret_cast<const unsigned char*>(big.data()), n);
         unsigned char b[64];
         int got = -1;
         m.GetTicket(b, got);
         return got;
       }},
      {"server list 17", 17, 16,
       [](int n) {
         // Has more entries than the 17 asked for, so reading one past the cap of 16 would still
         // stay inside the vector.
         const std::vector<uint32_t> v(32, 7);
         ServerListNetMessage m;
         m.SetAddresses(v.data(), n);
         uint32_t out[16];
         int got = -1;
         m.GetAddresses(out, &got);
         return got;
       }},
      {"video payload negative", -1, 0,
       [&](int n) {
         // As with the caption, the three bytes stored first must be gone afterwards.
         VideoFeedbackNetMessage m(1u, "f", "abc", 3);
         m.SetPayload(big.data(), n);
         return m.GetPayloadSize();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set(c.len), c.capped);
  }
}

TEST(MessageFieldsTest, CStringPayloadKeepsItsNulInMemory) {
  const char cmd[5] = {'a', 'b', '\0', 'c', 'd'};
  CaptionCommandNetMessage m(true, cmd, 5);
  char out[449];
  int n = 0;
  m.GetCaptionCommand(out, n);
  // The getter still returns all five bytes, because the cut at the NUL happens when the message
  // is packed and not when the command is stored.
  EXPECT_EQ(Bytes(out, static_cast<size_t>(n)), Bytes(cmd, 5));
  const std::string r = voro_test::Transmit(m);
  CaptionCommandNetMessage back(false, r.data(), static_cast<int>(r.size()));
  back.GetCaptionCommand(out, n);
  // After the trip through the wire form just the part before the NUL is left.
  EXPECT_EQ(Bytes(out, static_cast<size_t>(n)), "ab");
}

// The flags field is a sum of bits: 1 for monitor, 2 for audio and 4 for received commands. Each
// request method changes its own bit and leaves the others alone.
TEST(MessageFieldsTest, MonitorRequestBits) {
  MultiACControlNetMessage m("n", "a", "ac", RequestCode(RequestCode::lCONNECT));
  EXPECT_EQ(m.GetFlags(), 1);
  EXPECT_TRUE(m.IsMonitorRequest());
  m.RequestAudio(true);
  // The monitor bit set by the constructor stays: 1 + 2 = 3.
  EXPECT_EQ(m.GetFlags(), 3);
  EXPECT_FALSE(m.isInSync());
  m.RequestMonitor(false);
  m.RequestRxCommands(true);
  // Dropping monitor and adding commands turns 3 into 2 + 4 = 6.
  EXPECT_EQ(m.GetFlags(), 6);
  EXPECT_EQ(BodyOf(m), "n~a~ac~CONNECT~1~") << "bits change the members, not yet the bytes";
  std::string frame;
  // GetSendBuffer packs again because the members have changed, so the 6 reaches the frame.
  m.GetSendBuffer(false, frame);
  EXPECT_EQ(frame.substr(9), "n~a~ac~CONNECT~6~");
}

// A change must do three things: mark the message as out of sync, leave the packed bytes alone,
// and appear in what GetSendBuffer gives out, which also puts the message back in sync.
TEST(MessageFieldsTest, ChangedFieldsAreSentAfterRepacking) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<NetMessage>()> build;
    std::function<void(NetMessage&)> change;
    std::string body;
  };
  const Case kCases[] = {
      {"setter", [] { return Make<ListenStatusNetMessage>(1); },
       [](NetMessage& m) { static_cast<ListenStatusNetMessage&>(m).SetNumListeners(2); }, "2~"},
      {"page marker", [] { return Make<ACListResponseNetMessage>("c", std::vector<std::string>{}); },
       [](NetMessage& m) { EXPECT_TRUE(static_cast<ACListResponseNetMessage&>(m).SetPageMarker(2, 2)); },
       "514~c~0~"},
      {"list", [] { return Make<RelayIdentifyNetMessage>(std::vector<int>{1}); },
       [](NetMessage& m) { static_cast<RelayIdentifyNetMessage&>(m).SetRelayList({4, 5}); }, "2~4~5~"},
      {"key", [] { return Make<MultiACResponseNetMessage>("", ReturnCode(), 0); },
       [](NetMessage& m) {
         // The DES key is read as 8 bytes. The AES key was not set, so its 88 zero bytes are sent,
         // each one escaped.
         static_cast<MultiACResponseNetMessage&>(m).SetAudioDESKey(reinterpret_cast<const unsigned char*>("ABCDEFGH"));
       },
       "~INVALID~0~ABCDEFGH~" + EscapedZeros(88) + "~"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = c.build();
    // Copied before the change, to compare with the bytes the message holds after it.
    const std::string before = BodyOf(*m);
    c.change(*m);
    EXPECT_FALSE(m->isInSync());
    EXPECT_EQ(BodyOf(*m), before) << "only GetSendBuffer repacks";
    std::string sent;
    m->GetSendBuffer(false, sent);
    EXPECT_EQ(Hex(sent.substr(9)), Hex(c.body));
    EXPECT_TRUE(m->isInSync());
  }
}

TEST(MessageFieldsTest, VideoPayloadArrayNeedsRoomForThePayload) {
  VideoFeedbackNetMessage m(1u, "f", "abcde", 5);
  char out[8] = {};
  // It is all or nothing: with room for 4 of the 5 bytes the call returns 0 and leaves the array
  // untouched, where a partial copy would have set out[0] to a.
  EXPECT_EQ(m.GetPayloadArray(out, 4), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(m.GetPayloadArray(out, 5), 5);
  EXPECT_EQ(Bytes(out, 5), "abcde");
}

TEST(MessageFieldsTest, TakingOverAReceivedMessage) {
  ChatNetMessage sent("n", "hello", 5);
  // A plain message made from the raw bytes, as a receiver has it before it knows which class to
  // use.
  NetMessage plain(sent.Data(), sent.Length());
  ChatNetMessage chat;
  ASSERT_TRUE(chat.bCreateFromNetMsg(plain));
  EXPECT_EQ(chat.GetName(), "n");
  ListenStatusNetMessage other;
  // The types must agree: a chat message can't be taken over as a listen status, and the caller
  // learns this from the return value.
  EXPECT_FALSE(other.bCreateFromNetMsg(plain));
}

}  // namespace

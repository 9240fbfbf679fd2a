// Every message class: build -> frame -> dequeue -> parse, and every getter
// gives back what was set, with values that need escaping ("~", "\", NUL)
// and values over the caps. Compiled for both forms of the catalogue.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "NetMessages.h"
#include "TestSupport.h"

using namespace DavAde;
using voro_test::Bytes;
using voro_test::Hex;

namespace {

// Delimiters, escapes and NULs, alone and in runs.
const std::string kNasty("~\\\0~~\\\\\0z", 9);
// Ends the tag with kNasty, so a NUL sits two bytes after the tag. T("pw") is 11 bytes long; a
// class that stopped at the NUL would give back the 4 bytes "pw~\" and fail the comparison.
std::string T(const std::string& tag) { return tag + kNasty; }
// Filler with no byte that needs escaping, so in the cap cases the cut falls at the class's own
// limit and the expected result is simply a shorter Plain().
std::string Plain(size_t n) { return std::string(n, 'p'); }

// A NUL comes first, so treating the key as a C string would lose all of it. 0x7E and 0x5C are "~"
// and "\" again in ASCII, which puts both special characters in the key twice.
const unsigned char kDes[8] = {0x00, '~', '\\', 0xFF, 0x7E, 0x5C, 0x00, 0x01};

// Returns a static buffer, so the pointer stays valid after the call and the caller must not free
// it. A second call writes the same bytes again, which lets build pass the key and check call
// Aes() later for the expected value.
const unsigned char* Aes() {
  static unsigned char key[88];
  // Positions divisible by 3 alternate between "~" (even) and "\" (odd): 0 is "~", 3 is "\", 6 is
  // "~". The others hold i * 37 cut to a byte, so position 7 is 259 - 256 = 3. The cast is needed
  // because the products pass 255 from position 7 on.
  for (int i = 0; i < 88; ++i) key[i] = static_cast<unsigned char>(i % 3 == 0 ? "~\\"[i % 2] : i * 37);
  // The formula gives no zero byte, so this is the one NUL in the key. Being last, it shows a
  // parser that drops a trailing NUL.
  key[87] = 0;
  return key;
}

// Repeats "~", "\", NUL, "t" up to n bytes. Ticket(16) is four full rounds; Ticket(70) is
// seventeen rounds plus "~\". The first NUL is at index 2, so any handling as a C string shows at
// once.
std::string Ticket(size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t.push_back("~\\\0t"[i % 4]);
  return t;
}
// Gives a view of the string's own bytes, not a copy. The string must outlive the use of the
// pointer, and the length has to be passed separately because the bytes contain NULs.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The bytes before the first NUL: what a C-string field carries.
std::string UpToNul(const std::string& s) { return s.substr(0, s.find('\0')); }

// The top bit is set and all four bytes differ, so sign extension, truncation or swapped bytes
// would change the value read back.
constexpr uint32_t kDest = 0xABCDEF01u;
// Differs from kDest, so mixing up sender and destination cannot pass.
constexpr uint32_t kSender = 4242;

// One row of the table. The round-trip test calls build, sends the message, and hands the bytes
// that arrive to check. To cover a new message class, add a row in Cases() and its number in
// TableCoversEveryTypeWithAClass.
struct Case {
  std::string name;
  // Compared twice: with the message as built, and with the header read back from the received
  // bytes.
  long lType;
  // Makes a new message on every call. All three tests call it, so it must not use up or change
  // what it captured.
  std::function<std::unique_ptr<NetMessage>()> build;
  // Gets the received bytes, not the message that was sent, so it has to parse them and cannot
  // read values left in the sender's object.
  std::function<void(const std::string& received)> check;
};

// Turns a check on a parsed M into a check on raw bytes, so that rows for different classes fit in
// one vector. M must be named at the call because it cannot be deduced from a lambda; the lambda's
// "const auto&" then becomes const M&.
template <class M>
std::function<void(const std::string&)> Parsed(std::function<void(const M&)> f) {
  // f is captured by value because the returned function is called long after Parsed has returned.
  // The parsed message is a temporary that lives until f returns, so a check must not keep
  // references to it.
  return [f](const std::string& r) { f(M(r.data(), static_cast<int>(r.size()))); };
}
// For classes whose constructor takes a bool before the data and size. The rows that use it build
// with true and parse with false. The two calls otherwise look alike, so a wrong flag would still
// compile.
template <class M>
std::function<void(const std::string&)> ParsedPayload(std::function<void(const M&)> f) {
  return [f](const std::string& r) { f(M(false, r.data(), static_cast<int>(r.size()))); };
}
// Like ParsedPayload, with a fourth argument for the service number. -99 matches none of the
// numbers the rows send (4, 6, 2 and 3), so a parser that kept the argument would fail the
// GetServiceNum checks.
template <class M>
std::function<void(const std::string&)> ParsedService(std::function<void(const M&)> f) {
  // The service number given here is overwritten by the one received.
  return [f](const std::string& r) { f(M(false, r.data(), static_cast<int>(r.size()), -99)); };
}

// M is named by the caller and the argument types are deduced, then forwarded unchanged to M's
// constructor. The result is held as a NetMessage, the common type that build returns, and is
// destroyed through that type.
template <class M, class... A>
std::unique_ptr<NetMessage> Make(A&&... args) {
  return std::make_unique<M>(std::forward<A>(args)...);
}

// Copies the payload out through the getter and returns it with its exact length, NULs included.
// The getter is not told how big the buffer is, so the array takes its size from the class's own
// constant. The helpers below follow the same pattern.
std::string Caption(const CaptionNetMessage& m) {
  char b[CaptionNetMessage::nMAX_CAP_LEN];
  // -1 is not a valid length, so a getter that forgot to set the count could not pass for one that
  // returned an empty payload.
  int n = -1;
  m.GetCaption(b, n);
  return Bytes(b, static_cast<size_t>(n));
}
// The two Command overloads let the checks use one name for both classes; the type M given to the
// Parsed wrapper decides which one runs. The getters have different names, so a single template
// would not do.
std::string Command(const CaptionCommandNetMessage& m) {
  char b[CaptionCommandNetMessage::nMAX_CAP_COM_LEN];
  int n = -1;
  m.GetCaptionCommand(b, n);
  return Bytes(b, static_cast<size_t>(n));
}
std::string Command(const MultiServiceCaptionCommandNetMessage& m) {
  char b[MultiServiceCaptionCommandNetMessage::nMAX_CAP_COM_LEN];
  int n = -1;
  m.GetMultiServiceCaptionCommand(b, n);
  return Bytes(b, static_cast<size_t>(n));
}
// Response is overloaded like Command. Both getters share a name here, but the buffer size still
// comes from each class's own constant.
std::string Response(const EncoderResponseNetMessage& m) {
  char b[EncoderResponseNetMessage::nMAX_ENC_RESP_LEN];
  int n = -1;
  m.GetEncoderResponse(b, n);
  return Bytes(b, static_cast<size_t>(n));
}
std::string Response(const MultiServiceEncoderResponseNetMessage& m) {
  char b[MultiServiceEncoderResponseNetMessage::nMAX_ENC_RESP_LEN];
  int n = -1;
  m.GetEncoderResponse(b, n);
  return Bytes(b, static_cast<size_t>(n));
}
// Returns the chat text alone; the sender's name has its own getter and is checked separately.
std::string Chat(const ChatNetMessage& m) {
  char b[ChatNetMessage::nMAX_CHAT_LEN];
  int n = -1;
  m.GetChat(b, n);
  return Bytes(b, static_cast<size_t>(n));
}
// Works for both ConnectOrderNetMessage and RelayConnectNetMessage. The buffer holds exactly the
// 64 bytes that the over-the-cap rows expect back; if that cap is raised, raise this size too,
// since the getter is given no limit.
template <class M>
std::string TicketOf(const M& m) {
  unsigned char b[64];
  int n = -1;
  m.GetTicket(b, n);
  return Bytes(b, static_cast<size_t>(n));
}
// The key getters report no length, so the size is fixed at 8. The buffer is not initialised here:
// the rows without a key pass because the getter itself writes zeros.
template <class M>
std::string DesKey(const M& m) {
  unsigned char b[8];
  m.GetAudioDESKey(b);
  return Bytes(b, 8);
}
// Same contract as DesKey with 88 bytes: the getter has to fill the whole buffer, whether or not
// the message was built with this key.
template <class M>
std::string AesKey(const M& m) {
  unsigned char b[88];
  m.GetAudioAESKey(b);
  return Bytes(b, 88);
}
// GetAddresses takes the count by pointer, unlike the getters above, which take a reference. The
// array has room for MAX_SLEN entries, the most the getter may write.
std::vector<uint32_t> Addresses(const ServerListNetMessage& m) {
  uint32_t b[ServerListNetMessage::MAX_SLEN];
  int n = -1;
  m.GetAddresses(b, &n);
  return std::vector<uint32_t>(b, b + n);
}

// What the key getters are expected to give for a response built without that key. Made from a
// count, because a string literal would end at its first NUL.
const std::string kZero8(8, '\0');
const std::string kZero88(88, '\0');

// Builds the whole table anew on each call. The lambdas run after this function has returned, so
// they capture its local values by copy; a capture by reference would dangle. File-level constants
// such as kDes need no capture.
std::vector<Case> Cases() {
  std::vector<Case> c;
  // Sixteen addresses, exactly the cap. Zero comes first, so it cannot be taken for the end of the
  // list, and 0x7FFFFFFF, 0x80000000 and UINT32_MAX cover the edges of the signed and unsigned
  // ranges.
  const std::vector<uint32_t> addrs = {0, 1, 0x0A000001u, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX, 5, 6,
                                       7, 8, 9, 10, 11, 12, 13, 14};
  // Four more than the cap. The values run from 0xC0A80000 to 0xC0A80013 without repeats, so the
  // first sixteen, which end at 0xC0A8000F, cannot be confused with any other sixteen.
  const std::vector<uint32_t> addrs20 = [] {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < 20; ++i) v.push_back(0xC0A80000u + i);
    return v;
  }();
  const std::string ticket16 = Ticket(16);
  // Six bytes over the 64 that come back.
  const std::string ticket70 = Ticket(70);
  // 14 bytes: 3 for "cap", 9 from kNasty and 2 with the high bit set. The first NUL is at index 5,
  // so UpToNul gives the five bytes "cap~\" and everything after them is lost in the classes that
  // carry a C string.
  const std::string nastyPayload = "cap" + kNasty + "\x80\xff";
  // The first entry has a negative number and awkward strings, the second is plain, so damage in
  // one entry that spills into the next is noticed.
  const std::vector<UserInfo> users = {UserInfo(-5, T("co1"), T("alice"), 0x8807), UserInfo(7, "co2", "bob", 4)};
  // 209 bytes, of which 158 are "~", "\" or NUL: 150 from the repeated pattern and 8 from kNasty.
  // Heavy escaping is the point, and the received message must still be within the 509 bytes that
  // the round-trip test allows.
  const std::string video = Ticket(200) + kNasty;

  // --- log-in and connection ---
  c.push_back({"Challenge", NetMessageType::lCHALLENGE, [] { return Make<ChallengeNetMessage>(INT_MIN); },
               Parsed<ChallengeNetMessage>([](const auto& m) { EXPECT_EQ(m.GetLoginNumber(), INT_MIN); })});
  // INT_MAX here and INT_MIN in the Challenge row cover both ends of the login number.
  c.push_back({"LogIn", NetMessageType::lLOGIN,
               [] { return Make<LogInNetMessage>(T("user"), T("pw"), Function(Function::lMARQUEE), T("agency"), kDes, INT_MAX); },
               Parsed<LogInNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("user"));
                 EXPECT_EQ(m.GetPassword(), T("pw"));
                 EXPECT_EQ(m.GetFunction(), Function(Function::lMARQUEE));
                 EXPECT_EQ(m.GetAgency(), T("agency"));
                 unsigned char k[8];
                 m.GetDESKey(k);
                 // Keys and payloads are compared as hex, so a failure prints readable digits
                 // instead of NULs and high bytes.
                 EXPECT_EQ(Hex(k, 8), Hex(kDes, 8));
                 EXPECT_EQ(m.GetLoginNumber(), INT_MAX);
                 // The out-parameter forms give the same values.
                 std::string s;
                 m.GetName(s);
                 EXPECT_EQ(s, T("user"));
                 Function f;
                 m.GetFunction(f);
                 EXPECT_EQ(f, Function(Function::lMARQUEE));
                 // Starts at a value other than the expected one, so a getter that writes nothing
                 // is caught.
                 int n = 0;
                 m.GetLoginNumber(n);
                 EXPECT_EQ(n, INT_MAX);
               })});
  c.push_back({"Response", NetMessageType::lRESPONSE,
               [] { return Make<ResponseNetMessage>(UINT32_MAX, ReturnCode(ReturnCode::lOKS6)); },
               Parsed<ResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetClientID(), UINT32_MAX);
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lOKS6));
               })});
  c.push_back({"ServerList", NetMessageType::lSERVER_LIST,
               [addrs] { return Make<ServerListNetMessage>(addrs.data(), 16); },
               Parsed<ServerListNetMessage>([addrs](const auto& m) { EXPECT_EQ(Addresses(m), addrs); })});
  // The constructor accepts 20 addresses without an error and the message carries the first 16 in
  // order. A sender with a longer list has to split it itself.
  c.push_back({"ServerList over the cap", NetMessageType::lSERVER_LIST,
               [addrs20] { return Make<ServerListNetMessage>(addrs20.data(), 20); },
               Parsed<ServerListNetMessage>([addrs20](const auto& m) {
                 EXPECT_EQ(Addresses(m), std::vector<uint32_t>(addrs20.begin(), addrs20.begin() + 16));
               })});
  c.push_back({"LogOut", NetMessageType::lLOGOUT, [] { return Make<LogOutNetMessage>(T("u"), T("org")); },
               Parsed<LogOutNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("u"));
                 EXPECT_EQ(m.GetOrg(), T("org"));
               })});
  // Built without arguments, so there is no field to read back and the parsed length is checked
  // instead.
  c.push_back({"Heartbeat", NetMessageType::lHEARTBEAT, [] { return Make<HeartbeatNetMessage>(); },
               Parsed<HeartbeatNetMessage>([](const auto& m) { EXPECT_EQ(m.Length(), 9); })});
  c.push_back({"VersionQuery", NetMessageType::lVERSION_Q,
               [] { return Make<VersionQueryNetMessage>(T("pkg"), T("1.2")); },
               Parsed<VersionQueryNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetPackage(), T("pkg"));
                 EXPECT_EQ(m.GetVersion(), T("1.2"));
               })});
  c.push_back({"VersionAnswer", NetMessageType::lVERSION_A,
               [] { return Make<VersionAnswerNetMessage>(T("pkg"), T("3.4")); },
               Parsed<VersionAnswerNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetPackage(), T("pkg"));
                 EXPECT_EQ(m.GetVersion(), T("3.4"));
               })});
  // The third and fourth parameters are not constructor arguments, so they are set on the concrete
  // type before it is handed over as a NetMessage, which is why Make is not used.
  c.push_back({"RedirectRequest", NetMessageType::lREDIRECT_REQ,
               [] {
                 auto m = std::make_unique<RedirectRequestNetMessage>(T("cs"), T("rs"));
                 m->SetParam3(T("p3"));
                 m->SetParam4(T("p4"));
                 return std::unique_ptr<NetMessage>(std::move(m));
               },
               Parsed<RedirectRequestNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetCSAddress(), T("cs"));
                 EXPECT_EQ(m.GetRSAddress(), T("rs"));
                 EXPECT_EQ(m.GetParam3(), T("p3"));
                 EXPECT_EQ(m.GetParam4(), T("p4"));
               })});

  // --- relay control ---
  c.push_back({"ConnectOrder", NetMessageType::lCONN_ORDER,
               [ticket16] {
                 // 65535 is the highest port, and 40000 is above 32767: read as a signed 16-bit
                 // number it would come back as 40000 - 65536 = -25536.
                 return Make<ConnectOrderNetMessage>(-7, UINT32_MAX, 65535, 40000, U(ticket16), 16,
                                                     RequestCode(RequestCode::lUDP_REG), 443);
               },
               Parsed<ConnectOrderNetMessage>([ticket16](const auto& m) {
                 EXPECT_EQ(m.GetToID(), -7);
                 EXPECT_EQ(m.GetAddress(), UINT32_MAX);
                 EXPECT_EQ(m.GetTcpPort(), 65535);
                 EXPECT_EQ(m.GetUdpPort(), 40000);
                 EXPECT_EQ(Hex(TicketOf(m)), Hex(ticket16));
                 EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lUDP_REG));
                 EXPECT_EQ(m.GetSslTcpPort(), 443);
               })});
  // The 70-byte ticket is cut to its first 64 bytes without an error. The request code and the
  // last port are checked as well, to show that the cut leaves the other fields alone.
  c.push_back({"ConnectOrder ticket over the cap", NetMessageType::lCONN_ORDER,
               [ticket70] {
                 return Make<ConnectOrderNetMessage>(1, 2, 3, 4, U(ticket70), 70, RequestCode(RequestCode::lCONNECT), 5);
               },
               Parsed<ConnectOrderNetMessage>([ticket70](const auto& m) {
                 EXPECT_EQ(Hex(TicketOf(m)), Hex(ticket70.substr(0, 64)));
                 EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lCONNECT));
                 EXPECT_EQ(m.GetSslTcpPort(), 5);
               })});
  c.push_back({"RelayConnect", NetMessageType::lREL_CONN,
               [ticket16] { return Make<RelayConnectNetMessage>(UINT32_MAX - 1, U(ticket16), 16); },
               Parsed<RelayConnectNetMessage>([ticket16](const auto& m) {
                 EXPECT_EQ(m.GetClientID(), UINT32_MAX - 1);
                 EXPECT_EQ(Hex(TicketOf(m)), Hex(ticket16));
               })});
  // The same 64-byte cut as in ConnectOrder; TicketOf relies on both classes keeping to it.
  c.push_back({"RelayConnect ticket over the cap", NetMessageType::lREL_CONN,
               [ticket70] { return Make<RelayConnectNetMessage>(3u, U(ticket70), 70); },
               Parsed<RelayConnectNetMessage>([ticket70](const auto& m) {
                 EXPECT_EQ(Hex(TicketOf(m)), Hex(ticket70.substr(0, 64)));
               })});
  c.push_back({"ConnectConfirm", NetMessageType::lCONN_CONF, [] { return Make<ConnectConfirmNetMessage>(-1); },
               Parsed<ConnectConfirmNetMessage>([](const auto& m) { EXPECT_EQ(m.GetClientID(), -1); })});
  c.push_back({"LostConnection", NetMessageType::lLOST_CONN, [] { return Make<LostConnectionNetMessage>(INT_MAX); },
               Parsed<LostConnectionNetMessage>([](const auto& m) { EXPECT_EQ(m.GetClientID(), INT_MAX); })});
  c.push_back({"TicketRequest", NetMessageType::lTICK_REQ,
               [] { return Make<TicketRequestNetMessage>(12345, RequestCode(RequestCode::lUDP_REG)); },
               Parsed<TicketRequestNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetClientID(), 12345);
                 EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lUDP_REG));
               })});
#if VORO_SERVERS_FORM
  // In this form of the catalogue the constructor takes a fifth argument, the private address.
  // With its bytes reversed 0x0100000A would read 0x0A000001, so a byte-order mistake fails the
  // check. The other branch has a row with the same name and type, so a change to the shared
  // fields belongs in both.
  c.push_back({"RelayPort", NetMessageType::lREL_PORT,
               [] { return Make<RelayPortNetMessage>(UINT32_MAX, 9737, 5004, 9738, 0x0100000Au); },
               Parsed<RelayPortNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetAddress(), UINT32_MAX);
                 EXPECT_EQ(m.GetTcpPort(), 9737);
                 EXPECT_EQ(m.GetUdpPort(), 5004);
                 EXPECT_EQ(m.GetSslTcpPort(), 9738);
                 EXPECT_EQ(m.GetPrivateAddr(), 0x0100000Au);
               })});
#else
  // The form without a private address: four constructor arguments and no GetPrivateAddr check.
  c.push_back({"RelayPort", NetMessageType::lREL_PORT,
               [] { return Make<RelayPortNetMessage>(UINT32_MAX, 9737, 5004, 9738); },
               Parsed<RelayPortNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetAddress(), UINT32_MAX);
                 EXPECT_EQ(m.GetTcpPort(), 9737);
                 EXPECT_EQ(m.GetUdpPort(), 5004);
                 EXPECT_EQ(m.GetSslTcpPort(), 9738);
               })});
#endif
  // The two-argument constructor sets the ports alone. The address and the other port must then
  // read as 0, not as leftover memory. The row sits outside the #if, so both forms have to provide
  // this constructor.
  c.push_back({"RelayPort ports only", NetMessageType::lREL_PORT, [] { return Make<RelayPortNetMessage>(1, 2); },
               Parsed<RelayPortNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetTcpPort(), 1);
                 EXPECT_EQ(m.GetUdpPort(), 2);
                 EXPECT_EQ(m.GetAddress(), 0u);
                 EXPECT_EQ(m.GetSslTcpPort(), 0);
               })});
  // The zero lies between other values, so a parser that took it for the end of the list would
  // lose the last two entries.
  c.push_back({"RelayIdentify", NetMessageType::lRELAY_IDENTIFY,
               [] { return Make<RelayIdentifyNetMessage>(std::vector<int>{INT_MIN, 0, 42, INT_MAX}); },
               Parsed<RelayIdentifyNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetRelayList(), (std::vector<int>{INT_MIN, 0, 42, INT_MAX}));
               })});
  c.push_back({"RoutingUpdate", NetMessageType::lROUTE_UPDATE,
               [] { return Make<RoutingUpdateNetMessage>(RequestCode(RequestCode::lDISCONNECT), UINT32_MAX, 5u, 224); },
               Parsed<RoutingUpdateNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lDISCONNECT));
                 EXPECT_EQ(m.GetFromID(), UINT32_MAX);
                 EXPECT_EQ(m.GetToID(), 5u);
                 EXPECT_EQ(m.GetMsgClass(), 224);
               })});
  c.push_back({"ProxyConnect", NetMessageType::lPROXY_CONNECT,
               [] {
                 // The empty string in the middle must survive as an entry of its own. If empty
                 // entries were skipped, the list would come back with two items and the last
                 // would move from index 2 to index 1.
                 return Make<ProxyConnectNetMessage>(RequestCode(RequestCode::lCONNECT),
                                                     std::vector<std::string>{T("dest"), "", T("p2")});
               },
               Parsed<ProxyConnectNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lCONNECT));
                 EXPECT_EQ(m.GetParamsList(), (std::vector<std::string>{T("dest"), "", T("p2")}));
               })});
  c.push_back({"PremiumFeatureRequest", NetMessageType::lPREMIUM_REQ,
               [] { return Make<PremiumFeatureRequestNetMessage>(5, -6, 65); },
               Parsed<PremiumFeatureRequestNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetTransmitID(), 5);
                 EXPECT_EQ(m.GetReceiveID(), -6);
                 EXPECT_EQ(m.GetMessageType(), 65);
               })});
  c.push_back({"PremiumFeatureResponse", NetMessageType::lPREMIUM_RESP,
               [] { return Make<PremiumFeatureResponseNetMessage>(5, 6, 65, ReturnCode(ReturnCode::lUNAUTHORIZED)); },
               Parsed<PremiumFeatureResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetTransmitID(), 5);
                 EXPECT_EQ(m.GetReceiveID(), 6);
                 EXPECT_EQ(m.GetMessageType(), 65);
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lUNAUTHORIZED));
               })});

  // --- access codes ---
  c.push_back({"AccessControl", NetMessageType::lACC_CMD,
               [] { return Make<AccessControlNetMessage>(T("n"), T("pw"), T("ag"), T("ac")); },
               Parsed<AccessControlNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("n"));
                 EXPECT_EQ(m.GetPassword(), T("pw"));
                 EXPECT_EQ(m.GetAgency(), T("ag"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
               })});
  // First of three rows for the three ways to build this message: no key, the DES key, or both.
  // All share one type number and one parser, so the receiver must be able to tell from the
  // message which keys are there.
  c.push_back({"AccessResponse without keys", NetMessageType::lACC_RESP,
               [] { return Make<AccessResponseNetMessage>(T("n"), T("ag"), T("ac"), ReturnCode(ReturnCode::lOKS2)); },
               Parsed<AccessResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("n"));
                 EXPECT_EQ(m.GetAgency(), T("ag"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lOKS2));
                 EXPECT_EQ(DesKey(m), kZero8);
                 EXPECT_EQ(AesKey(m), kZero88);
               })});
  c.push_back({"AccessResponse with the DES key", NetMessageType::lACC_RESP,
               [] { return Make<AccessResponseNetMessage>(T("n"), T("ag"), T("ac"), kDes, ReturnCode(ReturnCode::lOKS3)); },
               Parsed<AccessResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lOKS3));
                 EXPECT_EQ(Hex(DesKey(m)), Hex(kDes, 8));
                 EXPECT_EQ(AesKey(m), kZero88);
               })});
  c.push_back({"AccessResponse with both keys", NetMessageType::lACC_RESP,
               [] {
                 // The DES key goes before the return code and the AES key after it.
                 // MultiACResponseNetMessage differs: there both keys follow the encoder ID.
                 return Make<AccessResponseNetMessage>(T("n"), T("ag"), T("ac"), kDes, ReturnCode(ReturnCode::lREDIRECT),
                                                       Aes());
               },
               Parsed<AccessResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("n"));
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lREDIRECT));
                 EXPECT_EQ(Hex(DesKey(m)), Hex(kDes, 8));
                 EXPECT_EQ(Hex(AesKey(m)), Hex(Aes(), 88));
               })});
  c.push_back({"MultiACControl", NetMessageType::lMULTI_AC_CTL,
               [] {
                 // The request flags are not constructor arguments; they are set one by one before
                 // the message is sent.
                 auto m = std::make_unique<MultiACControlNetMessage>(T("n"), T("ag"), T("ac"),
                                                                     RequestCode(RequestCode::lDISCONNECT));
                 m->RequestAudio(true);
                 m->RequestRxCommands(true);
                 m->RequestMonitor(false);
                 return std::unique_ptr<NetMessage>(std::move(m));
               },
               Parsed<MultiACControlNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("n"));
                 EXPECT_EQ(m.GetAgency(), T("ag"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
                 EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lDISCONNECT));
                 // The three requests travel as one number. With audio and command reception on
                 // and the monitor off it is 6, binary 110: two bits set and the monitor's clear.
                 // The Is... getters below must agree with it.
                 EXPECT_EQ(m.GetFlags(), 6);
                 EXPECT_FALSE(m.IsMonitorRequest());
                 EXPECT_TRUE(m.IsAudioRequest());
                 EXPECT_TRUE(m.IsCommandRxRequest());
               })});
  // The same three variants as for AccessResponse, with the primary encoder ID sent as a negative
  // number here to show that the sign survives.
  c.push_back({"MultiACResponse without keys", NetMessageType::lMULTI_AC_RESP,
               [] { return Make<MultiACResponseNetMessage>(T("ac"), ReturnCode(ReturnCode::lOK), -9); },
               Parsed<MultiACResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lOK));
                 EXPECT_EQ(m.GetPrimaryEncoderID(), -9);
                 EXPECT_EQ(DesKey(m), kZero8);
                 EXPECT_EQ(AesKey(m), kZero88);
               })});
  c.push_back({"MultiACResponse with the DES key", NetMessageType::lMULTI_AC_RESP,
               [] { return Make<MultiACResponseNetMessage>(T("ac"), ReturnCode(ReturnCode::lOKS4), 9, kDes); },
               Parsed<MultiACResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetPrimaryEncoderID(), 9);
                 EXPECT_EQ(Hex(DesKey(m)), Hex(kDes, 8));
                 EXPECT_EQ(AesKey(m), kZero88);
               })});
  c.push_back({"MultiACResponse with both keys", NetMessageType::lMULTI_AC_RESP,
               [] { return Make<MultiACResponseNetMessage>(T("ac"), ReturnCode(ReturnCode::lOKS5), 10, kDes, Aes()); },
               Parsed<MultiACResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lOKS5));
                 EXPECT_EQ(Hex(DesKey(m)), Hex(kDes, 8));
                 EXPECT_EQ(Hex(AesKey(m)), Hex(Aes(), 88));
               })});
  c.push_back({"ACListRequest", NetMessageType::lAC_LIST_REQ, [] { return Make<ACListRequestNetMessage>(T("co")); },
               Parsed<ACListRequestNetMessage>([](const auto& m) { EXPECT_EQ(m.GetCompany(), T("co")); })});
  c.push_back({"ACListResponse", NetMessageType::lAC_LIST_RESP,
               [] {
                 auto m = std::make_unique<ACListResponseNetMessage>(T("co"),
                                                                     std::vector<std::string>{T("ac1"), "", T("ac3")});
                 // The page marker is set after construction, and its result tells whether it was
                 // accepted. The expectation sits in build, so it is tested again in each test
                 // that builds this row.
                 EXPECT_TRUE(m->SetPageMarker(2, 3));
                 return std::unique_ptr<NetMessage>(std::move(m));
               },
               Parsed<ACListResponseNetMessage>([](const auto& m) {
                 // The page and the total differ (2 of 3), so swapping them would fail.
                 EXPECT_EQ(m.GetPageNumber(), 2);
                 EXPECT_EQ(m.GetTotalPages(), 3);
                 EXPECT_EQ(m.GetCompany(), T("co"));
                 // An empty access code keeps its place in the list, as in ProxyConnect.
                 EXPECT_EQ(m.GetACList(), (std::vector<std::string>{T("ac1"), "", T("ac3")}));
               })});
  c.push_back({"ACInfoRequest", NetMessageType::lAC_INFO_REQ,
               [] { return Make<ACInfoRequestNetMessage>(T("co"), T("ac")); },
               Parsed<ACInfoRequestNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetCompany(), T("co"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
               })});
  c.push_back({"ACInfoResponse", NetMessageType::lAC_INFO_RESP,
               [users] {
                 auto m = std::make_unique<ACInfoResponseNetMessage>(T("co"), T("ac"), 6, users);
                 EXPECT_TRUE(m->SetPageMarker(3, 3));
                 return std::unique_ptr<NetMessage>(std::move(m));
               },
               Parsed<ACInfoResponseNetMessage>([users](const auto& m) {
                 EXPECT_EQ(m.GetPageNumber(), 3);
                 // Page 3 of 3, so the message must report itself as the last one.
                 EXPECT_TRUE(m.bIsLast());
                 EXPECT_EQ(m.GetCompany(), T("co"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
                 EXPECT_EQ(m.GetServiceNum(), 6);
                 // Compares the whole list, so the number of users, their order and the fields
                 // that UserInfo's comparison covers must all match.
                 EXPECT_EQ(m.GetUserList(), users);
               })});
  c.push_back({"ListenStatus", NetMessageType::lLISTEN, [] { return Make<ListenStatusNetMessage>(-3); },
               Parsed<ListenStatusNetMessage>([](const auto& m) { EXPECT_EQ(m.GetNumListeners(), -3); })});
  c.push_back({"StatusKeyPost", NetMessageType::lSTATUS_POST,
               [] { return Make<StatusKeyPostNetMessage>(T("k"), T("v")); },
               Parsed<StatusKeyPostNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetKey(), T("k"));
                 EXPECT_EQ(m.GetValue(), T("v"));
               })});
  c.push_back({"MarqueeEventRequest", NetMessageType::lEVENTCODE_REQ,
               [] { return Make<MarqueeEventRequestNetMessage>(T("ev")); },
               Parsed<MarqueeEventRequestNetMessage>([](const auto& m) { EXPECT_EQ(m.GetEventCode(), T("ev")); })});
  c.push_back({"MarqueeEventResponse", NetMessageType::lEVENTCODE_RESP,
               [] {
                 return Make<MarqueeEventResponseNetMessage>(T("ev"), ReturnCode(ReturnCode::lNO_CONTINUE), T("co"),
                                                             T("ac"), T("custom"));
               },
               Parsed<MarqueeEventResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetEventCode(), T("ev"));
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lNO_CONTINUE));
                 EXPECT_EQ(m.GetCompany(), T("co"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
                 EXPECT_EQ(m.GetCustomString(), T("custom"));
               })});

  // --- captions, encoders and media ---
  c.push_back({"Caption", NetMessageType::lCAPTION,
               [nastyPayload] {
                 return Make<CaptionNetMessage>(true, nastyPayload.data(), static_cast<int>(nastyPayload.size()));
               },
               ParsedPayload<CaptionNetMessage>([nastyPayload](const auto& m) {
                 // A caption carries its length, so all 14 bytes come back, including those after
                 // the first NUL.
                 EXPECT_EQ(Hex(Caption(m)), Hex(nastyPayload));
               })});
  // 500 bytes go in and the first 449 come back; the rest is dropped without an error.
  c.push_back({"Caption over the cap", NetMessageType::lCAPTION,
               [] { return Make<CaptionNetMessage>(true, Plain(500).data(), 500); },
               ParsedPayload<CaptionNetMessage>([](const auto& m) { EXPECT_EQ(Caption(m), Plain(449)); })});
  c.push_back({"CaptionCommand", NetMessageType::lCAP_COMMAND,
               [nastyPayload] {
                 return Make<CaptionCommandNetMessage>(true, nastyPayload.data(), static_cast<int>(nastyPayload.size()));
               },
               ParsedPayload<CaptionCommandNetMessage>([nastyPayload](const auto& m) {
                 // A caption command is a C-string field: the five bytes before the first NUL
                 // arrive and the other nine do not. Do not send binary data in this class.
                 EXPECT_EQ(Hex(Command(m)), Hex(UpToNul(nastyPayload)));
               })});
  c.push_back({"CaptionCommand over the cap", NetMessageType::lCAP_COMMAND,
               [] { return Make<CaptionCommandNetMessage>(true, Plain(500).data(), 500); },
               ParsedPayload<CaptionCommandNetMessage>([](const auto& m) { EXPECT_EQ(Command(m), Plain(449)); })});
  c.push_back({"MultiServiceCaptionCommand", NetMessageType::lMULTILANGCAP_COMMAND,
               [nastyPayload] {
                 return Make<MultiServiceCaptionCommandNetMessage>(true, nastyPayload.data(),
                                                                   static_cast<int>(nastyPayload.size()), 4);
               },
               ParsedService<MultiServiceCaptionCommandNetMessage>([nastyPayload](const auto& m) {
                 // Unlike the single-service command, this class gives back the full payload, NULs
                 // included.
                 EXPECT_EQ(Hex(Command(m)), Hex(nastyPayload));
                 EXPECT_EQ(m.GetServiceNum(), 4);
               })});
  // The cap is 433, which is 16 bytes lower than the 449 of the single-service class. The service
  // number is checked too, since it must survive when the payload is cut.
  c.push_back({"MultiServiceCaptionCommand over the cap", NetMessageType::lMULTILANGCAP_COMMAND,
               [] { return Make<MultiServiceCaptionCommandNetMessage>(true, Plain(500).data(), 500, 6); },
               ParsedService<MultiServiceCaptionCommandNetMessage>([](const auto& m) {
                 EXPECT_EQ(Command(m), Plain(433));
                 EXPECT_EQ(m.GetServiceNum(), 6);
               })});
  c.push_back({"EncoderResponse", NetMessageType::lENC_RESPONSE,
               [nastyPayload] {
                 return Make<EncoderResponseNetMessage>(true, nastyPayload.data(), static_cast<int>(nastyPayload.size()));
               },
               ParsedPayload<EncoderResponseNetMessage>([nastyPayload](const auto& m) {
                 // Encoder responses follow the caption commands: the single-service class stops
                 // at the first NUL, the multi-service one keeps everything.
                 EXPECT_EQ(Hex(Response(m)), Hex(UpToNul(nastyPayload)));
               })});
  c.push_back({"EncoderResponse over the cap", NetMessageType::lENC_RESPONSE,
               [] { return Make<EncoderResponseNetMessage>(true, Plain(500).data(), 500); },
               ParsedPayload<EncoderResponseNetMessage>([](const auto& m) { EXPECT_EQ(Response(m), Plain(449)); })});
  c.push_back({"MultiServiceEncoderResponse", NetMessageType::lMULTILANGENC_RESPONSE,
               [nastyPayload] {
                 return Make<MultiServiceEncoderResponseNetMessage>(true, nastyPayload.data(),
                                                                    static_cast<int>(nastyPayload.size()), 2);
               },
               ParsedService<MultiServiceEncoderResponseNetMessage>([nastyPayload](const auto& m) {
                 EXPECT_EQ(Hex(Response(m)), Hex(nastyPayload));
                 EXPECT_EQ(m.GetServiceNum(), 2);
               })});
  // The same lower cap of 433 as for the multi-service command.
  c.push_back({"MultiServiceEncoderResponse over the cap", NetMessageType::lMULTILANGENC_RESPONSE,
               [] { return Make<MultiServiceEncoderResponseNetMessage>(true, Plain(500).data(), 500, 3); },
               ParsedService<MultiServiceEncoderResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(Response(m), Plain(433));
                 EXPECT_EQ(m.GetServiceNum(), 3);
               })});
  c.push_back({"Chat", NetMessageType::lCHAT,
               [nastyPayload] {
                 return Make<ChatNetMessage>(T("SERVER"), nastyPayload.data(), static_cast<int>(nastyPayload.size()));
               },
               Parsed<ChatNetMessage>([nastyPayload](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("SERVER"));
                 // The name comes back whole although it contains NULs, while the chat text ends
                 // at its first NUL. The two fields follow different rules within one message.
                 EXPECT_EQ(Hex(Chat(m)), Hex(UpToNul(nastyPayload)));
               })});
  c.push_back({"Chat over the cap", NetMessageType::lCHAT,
               [] { return Make<ChatNetMessage>("me", Plain(500).data(), 500); },
               Parsed<ChatNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), "me");
                 EXPECT_EQ(Chat(m), Plain(449));
               })});
  c.push_back({"CaptionControl", NetMessageType::lCAP_CTL,
               [] {
                 return Make<CaptionControlNetMessage>(T("n"), T("pw"), T("ag"), T("ac"),
                                                       RequestCode(RequestCode::lCONNECT));
               },
               Parsed<CaptionControlNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("n"));
                 EXPECT_EQ(m.GetPassword(), T("pw"));
                 EXPECT_EQ(m.GetAgency(), T("ag"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
                 EXPECT_EQ(m.GetRequestCode(), RequestCode(RequestCode::lCONNECT));
               })});
  c.push_back({"CaptionResponse", NetMessageType::lCAP_RESP,
               [] {
                 return Make<CaptionResponseNetMessage>(T("n"), T("ag"), T("ac"), ReturnCode(ReturnCode::lNOTLOGGEDIN));
               },
               Parsed<CaptionResponseNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetName(), T("n"));
                 EXPECT_EQ(m.GetAgency(), T("ag"));
                 EXPECT_EQ(m.GetAccessCode(), T("ac"));
                 EXPECT_EQ(m.GetReturnCode(), ReturnCode(ReturnCode::lNOTLOGGEDIN));
               })});
  c.push_back({"EncoderStatus", NetMessageType::lENC_STATUS,
               [] { return Make<EncoderStatusNetMessage>(T("co"), T("enc"), T("Audio OK")); },
               Parsed<EncoderStatusNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetEncoderCompany(), T("co"));
                 EXPECT_EQ(m.GetEncoderName(), T("enc"));
                 EXPECT_EQ(m.GetStatus(), T("Audio OK"));
               })});
  // EncoderTrigger and PeerTrigger carry the same two fields, so the type number is what tells
  // them apart.
  c.push_back({"EncoderTrigger", NetMessageType::lENCODER_TRIGGER,
               [] { return Make<EncoderTriggerNetMessage>(T("key"), T("value")); },
               Parsed<EncoderTriggerNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetKey(), T("key"));
                 EXPECT_EQ(m.GetValue(), T("value"));
               })});
  c.push_back({"PeerTrigger", NetMessageType::lPEER_TRIGGER,
               [] { return Make<PeerTriggerNetMessage>(T("key"), T("value")); },
               Parsed<PeerTriggerNetMessage>([](const auto& m) {
                 EXPECT_EQ(m.GetKey(), T("key"));
                 EXPECT_EQ(m.GetValue(), T("value"));
               })});
  c.push_back({"AudioConfirm", NetMessageType::lAUD_CONF, [] { return Make<AudioConfirmNetMessage>(UINT32_MAX); },
               Parsed<AudioConfirmNetMessage>([](const auto& m) { EXPECT_EQ(m.GetProgramIdx(), UINT32_MAX); })});
  c.push_back({"AudioContribution", NetMessageType::lAUDIO_CONTRIBUTION,
               [nastyPayload] { return Make<AudioContributionNetMessage>(1, 2, 48000, -1, nastyPayload, T("opus")); },
               Parsed<AudioContributionNetMessage>([nastyPayload](const auto& m) {
                 EXPECT_EQ(m.GetServiceNum(), 1);
                 EXPECT_EQ(m.GetSampleDepth(), 2);
                 EXPECT_EQ(m.GetSampleRate(), 48000);
                 EXPECT_EQ(m.GetChannels(), -1);
                 // The payload is passed and returned as a std::string with its own length, so all
                 // 14 bytes are expected, not just those before the NUL. The codec is checked
                 // after it to show that the payload's special bytes do not disturb its neighbour.
                 EXPECT_EQ(Hex(m.GetPayload()), Hex(nastyPayload));
                 EXPECT_EQ(m.GetCodec(), T("opus"));
               })});
  c.push_back({"VideoFeedback", NetMessageType::lVIDEO_FEEDBACK,
               [video] {
                 auto m = std::make_unique<VideoFeedbackNetMessage>(UINT32_MAX, T("jpg"), video.data(),
                                                                    static_cast<int>(video.size()));
                 EXPECT_TRUE(m->SetPageMarker(7, 9));
                 return std::unique_ptr<NetMessage>(std::move(m));
               },
               Parsed<VideoFeedbackNetMessage>([video](const auto& m) {
                 EXPECT_EQ(m.GetPageNumber(), 7);
                 EXPECT_EQ(m.GetTotalPages(), 9);
                 EXPECT_EQ(m.GetSequenceNum(), UINT32_MAX);
                 EXPECT_EQ(m.GetFormat(), T("jpg"));
                 EXPECT_EQ(Hex(m.GetPayloadStr()), Hex(video));
                 // The size is that of the raw payload, 209 bytes, not of its longer escaped form.
                 EXPECT_EQ(m.GetPayloadSize(), static_cast<int>(video.size()));
               })});
  return c;
}

// Sets the process-wide sender ID for the life of the object and puts the old one back in the
// destructor, so a test that leaves early through an ASSERT does not pass its ID on to the next.
// Reading the old value and storing the new one are separate steps, so scopes must nest and not
// overlap between threads.
class SenderIdScope {
 public:
  explicit SenderIdScope(uint32_t id) : _nSaved(DavAde::nSenderID.load()) { DavAde::nSenderID = id; }
  ~SenderIdScope() { DavAde::nSenderID = _nSaved; }

 private:
  uint32_t _nSaved;
};

// Takes each row through the full path: build, set the destination, transmit, read the header from
// the received bytes, then let the row check its own fields.
TEST(MessageRoundTripTest, EveryClassGivesBackWhatWasSet) {
  // Set before the first build and kept until the end, so it is in force both when a message is
  // made and when it is sent.
  SenderIdScope id(kSender);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NetMessage> m = c.build();
    EXPECT_EQ(m->GetNetMsgType(), c.lType);
    // Has to come before Transmit, or the destination would not be in the bytes that are sent.
    m->SetDestID(kDest);
    const std::string received = voro_test::Transmit(*m);
    // ASSERT instead of EXPECT, because the lines below parse these bytes. It ends the whole test,
    // so the rows after a failing one are not run.
    ASSERT_FALSE(received.empty());
    EXPECT_LE(received.size(), 509u);
    // Reads the sender straight from the raw bytes, without building a message object.
    EXPECT_EQ(DavAde::GetNetMessageSenderID(received.data(), static_cast<int>(received.size())), kSender);
    // The base class can parse the header of any message. A receiver needs this step to learn the
    // type before it can choose the class to parse with.
    NetMessage header(received.data(), static_cast<int>(received.size()));
    uint32_t dest = 0;
    header.GetDestID(dest);
    EXPECT_EQ(dest, kDest);
    EXPECT_EQ(header.GetNetMsgType(), c.lType);
    c.check(received);
  }
}

// Guards the table itself: a message class that nobody added to Cases() would otherwise go
// untested without notice.
TEST(MessageRoundTripTest, TableCoversEveryTypeWithAClass) {
  const std::set<long> kTypesWithClass = {
      0,   1,   2,   3,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
      17,  18,  19,  20,  24,  65,  97,  98,  99,  101, 102, 103, 104, 105, 106, 107,
      108, 129, 160, 161, 192, 193, 225, 226, 227, 228, 229, 230, 231, 232};
  // A set drops duplicates, so a number typed twice above would make the count fall short of 46.
  // Adding a class means changing both the list and this count.
  ASSERT_EQ(kTypesWithClass.size(), 46u);
  std::set<long> covered;
  // Takes the type from the built message and not from lType, so a wrong entry in the table cannot
  // hide a gap. Types with several rows count once.
  for (const Case& c : Cases()) covered.insert(c.build()->GetNetMsgType().lValue);
  // Equality works in both directions: it fails for a listed type without a row and for a row
  // whose type is not listed.
  EXPECT_EQ(covered, kTypesWithClass);
}

// Packing is a function of the fields: packing again gives the same bytes.
TEST(MessageRoundTripTest, RepackingABuiltMessageChangesNothing) {
  // No SenderIdScope is needed: both transmissions of a message run under the same sender ID,
  // whatever it is, and are compared with each other alone.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NetMessage> m = c.build();
    const std::string first = voro_test::Transmit(*m);
    // Marks the packed form as out of date so that the next Transmit packs the fields again.
    // Without it the second pass could reuse the first result and the comparison would prove
    // nothing.
    m->MarkNotInSync();
    EXPECT_EQ(Hex(voro_test::Transmit(*m)), Hex(first)) << "repacking changed the bytes";
  }
}

}  // namespace

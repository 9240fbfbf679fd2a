// A short scripted session against a running castellan: a stand-in relay
// logs in, an encoder logs in and attaches, a captioner logs in, joins the
// access code, takes caption control, sends a caption command and a chat,
// lets go, and everyone logs out. Each step and castellan's answers are
// printed; the exit status is 0 when every step got the answer it needs.
//
// Settings come from the environment and may be given as options instead
// (--name value, the lower-case name without the prefix, '_' as '-'):
//   VORO_CS_ADDRESS (127.0.0.1), VORO_CS_PORT (9736), VORO_PUBKEY (pub.key),
//   VORO_COMPANY (SampleCo), VORO_ACCESS_CODE (NEWS),
//   VORO_RELAY_USER (relay1), VORO_RELAY_PASSWORD,
//   VORO_ENCODER_USER (encoder1), VORO_ENCODER_PASSWORD,
//   VORO_CAPTIONER_USER (captioner1), VORO_CAPTIONER_PASSWORD.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "ACInfoResponseNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "CaptionResponseNetMessage.h"
#include "NetMessageType.h"
#include "StandIns.h"

namespace {

using DavAde::NetMessageType;
using voro_standins::Account;
using voro_standins::Describe;
using voro_standins::Received;
using voro_standins::StandInClient;
using voro_standins::StandInRelay;

// Seconds allowed for one expected answer or route change. The wait for the encoder to come online
// uses twice this number as its count of rounds.
constexpr int kWaitSecs = 15;

// Keys are the upper-case names without the VORO_ prefix, such as CS_PORT.
struct Settings {
  std::map<std::string, std::string> values;
  // Unlike the map's own operator this works on a const object and adds no entry; an unknown key
  // reads as an empty string.
  std::string operator[](const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

// Fills in the defaults, lets the environment replace them and then lets options replace both.
// False means that main prints the usage text and returns 2, also when help was asked for.
bool ReadSettings(int argc, char** argv, Settings& s) {
  // The keys of this table are also the complete list of accepted options, so a new setting needs
  // an entry here even if its default is empty.
  const std::map<std::string, std::string> defaults = {
      {"CS_ADDRESS", "127.0.0.1"}, {"CS_PORT", "9736"},          {"PUBKEY", "pub.key"},
      {"COMPANY", "SampleCo"},     {"ACCESS_CODE", "NEWS"},      {"RELAY_USER", "relay1"},
      {"RELAY_PASSWORD", ""},      {"ENCODER_USER", "encoder1"}, {"ENCODER_PASSWORD", ""},
      {"CAPTIONER_USER", "captioner1"}, {"CAPTIONER_PASSWORD", ""},
  };
  for (const auto& [key, value] : defaults) {
    // A variable that is set but empty still counts as set and replaces the default.
    const char* env = std::getenv(("VORO_" + key).c_str());
    s.values[key] = env != nullptr ? env : value;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return false;
    // An option in last place has no value and is refused here, which keeps the argv[++i] below
    // inside the array.
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "standin_session: unexpected argument %s\n", arg.c_str());
      return false;
    }
    std::string key = arg.substr(2);
    // Turns "cs-port" into "CS_PORT". The lambda takes unsigned char because std::toupper is
    // undefined for negative char values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return c == '-' ? '_' : std::toupper(c); });
    if (defaults.count(key) == 0) {
      std::fprintf(stderr, "standin_session: unknown option %s\n", arg.c_str());
      return false;
    }
    // The increment steps over the value, so a value that itself begins with "--" is not read as
    // an option. When an option is repeated, the last one wins.
    s.values[key] = argv[++i];
  }
  return true;
}

// Ends the process with status 1, apart from the 2 for bad arguments. std::exit does not unwind
// main, so the destructors of the relay and the clients do not run.
[[noreturn]] void Fail(const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  std::fflush(stdout);
  std::exit(1);
}

void Step(const std::string& text) {
  std::printf("\n== %s\n", text.c_str());
  std::fflush(stdout);
}

void Show(const std::string& who, const Received& m) {
  std::printf("   %-11s <- %s\n", who.c_str(), Describe(m).c_str());
  std::fflush(stdout);
}

// Messages read during the log-in stay in its outcome and are never put in an inbox, so ShowNew
// would not print them.
void ShowLogIn(const StandInClient& c) {
  for (const auto& m : c.logIn().messages) Show(c.account().name, m);
}

// Prints what arrived for the client and was not shown yet.
void ShowNew(StandInClient& c, int seconds = 0) {
  while (auto m = c.inbox().Take([](const Received&) { return true; }, seconds)) Show(c.account().name, *m);
}

// Takes the first untaken match and leaves earlier messages that do not match in the inbox, where
// a later ShowNew prints them. Fail does not return, so the result always holds a message.
Received Expect(StandInClient& c, const std::string& what, const voro_standins::Inbox::Match& match) {
  auto m = c.inbox().Take(match, kWaitSecs);
  if (!m) Fail(c.account().name + " got no " + what + " within " + std::to_string(kWaitSecs) + " s");
  Show(c.account().name, *m);
  return *m;
}

// Accepts zero bytes as well as the character '0', in any mix; an empty string counts as null too.
bool IsNull(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char ch) { return ch == 0 || ch == '0'; });
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ReadSettings(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: standin_session [--cs-address A] [--cs-port P] [--pubkey FILE] [--company C] "
                 "[--access-code CODE] [--relay-user U] [--relay-password PW] [--encoder-user U] "
                 "[--encoder-password PW] [--captioner-user U] [--captioner-password PW]\n"
                 "(or the same settings as VORO_CS_ADDRESS, VORO_CS_PORT, ... in the environment)\n");
    return 2;
  }
  const std::string address = s["CS_ADDRESS"];
  const uint16_t port = static_cast<uint16_t>(std::atoi(s["CS_PORT"].c_str()));
  const std::string company = s["COMPANY"];
  const std::string code = s["ACCESS_CODE"];
  std::string err;
  auto key = voro_standins::PublicKey::FromPemFile(s["PUBKEY"], &err);
  if (!key) Fail(err);

  Step("relay " + s["RELAY_USER"] + " logs in to " + address + ":" + std::to_string(port));
  // Declared before the clients and therefore destroyed after them: a client's destructor still
  // calls Drop on the relay it attached to.
  StandInRelay relay({company, s["RELAY_USER"], s["RELAY_PASSWORD"]}, key);
  if (!relay.Start(address, port, &err)) Fail(err);
  // All copies without taking, so these messages stay available to later waits on the relay's
  // record.
  for (const auto& m : relay.fromServer().All()) std::printf("   %-11s <- %s\n", "relay", Describe(m).c_str());
  std::printf("   relay session id %u\n", relay.id());

  Step("encoder " + s["ENCODER_USER"] + " logs in and attaches to the relay");
  StandInClient encoder({company, s["ENCODER_USER"], s["ENCODER_PASSWORD"]}, DavAde::Function::lENCODE, key);
  if (!encoder.LogIn(address, port, &err)) Fail(err);
  ShowLogIn(encoder);
  // Has to follow LogIn, because the connect order with the ticket is among the messages the
  // log-in collected.
  if (!encoder.AttachTo(relay, &err)) Fail(err);
  // Online once castellan lists it in the access code without the offline mark.
  bool online = false;
  // Each round asks again, since an answer shows only the state at that moment. That makes up to
  // 30 rounds; one without an answer costs its full 2 s and goes straight to the next request, so
  // castellan staying silent ends this after about a minute.
  for (int i = 0; i < 2 * kWaitSecs && !online; ++i) {
    encoder.AskACInfo(code);
    auto info = encoder.inbox().TakeType(NetMessageType::lAC_INFO_RESP, 2);
    if (!info) continue;
    for (const auto& u : info->As<DavAde::ACInfoResponseNetMessage>().GetUserList()) {
      if (u.cID == static_cast<int>(encoder.id()) && !u.IsDestinationOffline()) online = true;
    }
    if (!online) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (!online) Fail("castellan never listed the encoder online in " + company + " " + code);
  std::printf("   castellan lists encoder %u online in %s %s\n", encoder.id(), company.c_str(), code.c_str());
  ShowNew(encoder);

  Step("captioner " + s["CAPTIONER_USER"] + " logs in and attaches to the relay");
  StandInClient captioner({company, s["CAPTIONER_USER"], s["CAPTIONER_PASSWORD"]}, DavAde::Function::lCAPTION, key);
  if (!captioner.LogIn(address, port, &err)) Fail(err);
  ShowLogIn(captioner);
  if (!captioner.AttachTo(relay, &err)) Fail(err);
  // No join has been sent yet, so the type alone is enough to pick this answer. Taking it here
  // keeps it out of the later waits.
  Expect(captioner, "answer for defaultchat", [](const Received& m) { return m.type == NetMessageType::lACC_RESP; });
  // With 1 as the time, printing goes on until a whole second passes without a new message.
  ShowNew(captioner, 1);

  Step("captioner joins " + company + " " + code);
  captioner.Join(code);
  // The type is tested first so that only access responses are parsed as such; the code then rules
  // out a response for a different access code.
  Received joined = Expect(captioner, "access response for " + code, [&](const Received& m) {
    return m.type == NetMessageType::lACC_RESP && m.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == code;
  });
  auto answer = joined.As<DavAde::AccessResponseNetMessage>();
  if (answer.GetReturnCode().lValue != DavAde::ReturnCode::lOK) Fail("the join was refused");
  unsigned char des[8];
  answer.GetAudioDESKey(des);
  // The key arrives encrypted under the captioner's personal key, so the null test makes sense
  // only after unwrapping. The 8 bytes are a single DES block.
  const bool bKeys = !IsNull(captioner.Unwrap(des, sizeof des));
  std::printf("   the answer carries %s\n", bKeys ? "the encoder's audio keys" : "null audio keys");
  if (!bKeys) Fail("the join answer carries no audio keys");
  ShowNew(captioner, 1);
  ShowNew(encoder);

  Step("captioner takes caption control");
  captioner.CaptionControl(code, DavAde::RequestCode::lCONNECT);
  Received started = Expect(captioner, "caption response", [](const Received& m) { return m.type == NetMessageType::lCAP_RESP; });
  if (started.As<DavAde::CaptionResponseNetMessage>().GetReturnCode().lValue != DavAde::ReturnCode::lOK) {
    Fail("caption control was refused");
  }
  // The response to the captioner and the route update to the relay are separate messages, so the
  // first does not prove the second was applied. Without the route the caption command would be
  // switched to nobody, and CaptionCommand would still return true.
  if (!relay.WaitForRoute(captioner.id(), encoder.id(), 0xa0, true, kWaitSecs)) {
    Fail("no caption-command route from the captioner to the encoder");
  }
  std::printf("   relay has the caption-command route %u -> %u\n", captioner.id(), encoder.id());
  ShowNew(captioner, 1);

  Step("captioner sends a caption command and a chat");
  const std::string caption = "HELLO FROM THE STAND-IN CAPTIONER";
  captioner.CaptionCommand(caption);
  // Looks in the encoder's inbox, which shows that the relay really switched the command along the
  // new route.
  Expect(encoder, "caption command", [](const Received& m) { return m.type == NetMessageType::lCAP_COMMAND; });
  captioner.Chat("stand-in captioner here\r\n");
  ShowNew(captioner, 1);
  ShowNew(encoder);

  Step("captioner releases caption control");
  captioner.CaptionControl(code, DavAde::RequestCode::lDISCONNECT);
  // The response to the earlier request was already taken, so this can only match a new one.
  Expect(captioner, "caption response", [](const Received& m) { return m.type == NetMessageType::lCAP_RESP; });
  // Equal routes are counted, so this succeeds only once no copy of the route is left.
  if (!relay.WaitForRoute(captioner.id(), encoder.id(), 0xa0, false, kWaitSecs)) {
    Fail("the caption-command route stayed after the release");
  }
  std::printf("   the caption-command route is gone; the encoder gets its end-caption command in about a minute\n");
  ShowNew(captioner, 1);
  ShowNew(encoder);

  Step("everyone logs out");
  captioner.LogOut();
  encoder.LogOut();
  // Gives castellan a second to act on the log-outs, and the relay to deliver what comes back,
  // before the links go down.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ShowNew(encoder);
  captioner.CloseServerLink();
  encoder.CloseServerLink();
  // Comes last because the clients' log-outs travel over the relay's link to castellan.
  relay.Stop();
  std::printf("\nOK: the scripted session ran through\n");
  return 0;
}

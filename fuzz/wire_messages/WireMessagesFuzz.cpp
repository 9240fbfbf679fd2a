// Arbitrary bytes parsed as every message class: framing what was parsed and
// parsing the frame again must give a message that packs to the same bytes,
// and nothing may be read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "NetMessages.h"

using namespace DavAde;

namespace {

using Parse = std::unique_ptr<NetMessage> (*)(const char*, int);

template <class M>
std::unique_ptr<NetMessage> AsMessage(const char* p, int n) {
  return std::make_unique<M>(p, n);
}
template <class M>
std::unique_ptr<NetMessage> AsPayload(const char* p, int n) {
  return std::make_unique<M>(false, p, n);
}
template <class M>
std::unique_ptr<NetMessage> AsServicePayload(const char* p, int n) {
  return std::make_unique<M>(false, p, n, 0);
}

struct MessageClass {
  long lType;
  const char* name;
  Parse parse;
};

constexpr MessageClass kClasses[] = {
    {NetMessageType::lRESPONSE, "Response", AsMessage<ResponseNetMessage>},
    {NetMessageType::lLOGIN, "LogIn", AsMessage<LogInNetMessage>},
    {NetMessageType::lLOGOUT, "LogOut", AsMessage<LogOutNetMessage>},
    {NetMessageType::lCHAT, "Chat", AsMessage<ChatNetMessage>},
    {NetMessageType::lCAPTION, "Caption", AsPayload<CaptionNetMessage>},
    {NetMessageType::lCAP_COMMAND, "CaptionCommand", AsPayload<CaptionCommandNetMessage>},
    {NetMessageType::lENC_RESPONSE, "EncoderResponse", AsPayload<EncoderResponseNetMessage>},
    {NetMessageType::lACC_CMD, "AccessControl", AsMessage<AccessControlNetMessage>},
    {NetMessageType::lACC_RESP, "AccessResponse", AsMessage<AccessResponseNetMessage>},
    {NetMessageType::lCAP_CTL, "CaptionControl", AsMessage<CaptionControlNetMessage>},
    {NetMessageType::lCAP_RESP, "CaptionResponse", AsMessage<CaptionResponseNetMessage>},
    {NetMessageType::lHEARTBEAT, "Heartbeat", AsMessage<HeartbeatNetMessage>},
    {NetMessageType::lENC_STATUS, "EncoderStatus", AsMessage<EncoderStatusNetMessage>},
    {NetMessageType::lCHALLENGE, "Challenge", AsMessage<ChallengeNetMessage>},
    {NetMessageType::lCONN_ORDER, "ConnectOrder", AsMessage<ConnectOrderNetMessage>},
    {NetMessageType::lCONN_CONF, "ConnectConfirm", AsMessage<ConnectConfirmNetMessage>},
    {NetMessageType::lROUTE_UPDATE, "RoutingUpdate", AsMessage<RoutingUpdateNetMessage>},
    {NetMessageType::lLOST_CONN, "LostConnection", AsMessage<LostConnectionNetMessage>},
    {NetMessageType::lREL_CONN, "RelayConnect", AsMessage<RelayConnectNetMessage>},
    {NetMessageType::lTICK_REQ, "TicketRequest", AsMessage<TicketRequestNetMessage>},
    {NetMessageType::lRELAY_IDENTIFY, "RelayIdentify", AsMessage<RelayIdentifyNetMessage>},
    {NetMessageType::lVIDEO_FEEDBACK, "VideoFeedback", AsMessage<VideoFeedbackNetMessage>},
    {NetMessageType::lAUD_CONF, "AudioConfirm", AsMessage<AudioConfirmNetMessage>},
    {NetMessageType::lVERSION_A, "VersionAnswer", AsMessage<VersionAnswerNetMessage>},
    {NetMessageType::lSERVER_LIST, "ServerList", AsMessage<ServerListNetMessage>},
    {NetMessageType::lLISTEN, "ListenStatus", AsMessage<ListenStatusNetMessage>},
    {NetMessageType::lMULTI_AC_RESP, "MultiACResponse", AsMessage<MultiACResponseNetMessage>},
    {NetMessageType::lAC_LIST_RESP, "ACListResponse", AsMessage<ACListResponseNetMessage>},
    {NetMessageType::lAC_INFO_RESP, "ACInfoResponse", AsMessage<ACInfoResponseNetMessage>},
    {NetMessageType::lEVENTCODE_RESP, "MarqueeEventResponse", AsMessage<MarqueeEventResponseNetMessage>},
    {NetMessageType::lPREMIUM_RESP, "PremiumFeatureResponse", AsMessage<PremiumFeatureResponseNetMessage>},
    {NetMessageType::lPROXY_CONNECT, "ProxyConnect", AsMessage<ProxyConnectNetMessage>},
    {NetMessageType::lREDIRECT_REQ, "RedirectRequest", AsMessage<RedirectRequestNetMessage>},
    {NetMessageType::lPEER_TRIGGER, "PeerTrigger", AsMessage<PeerTriggerNetMessage>},
    {NetMessageType::lMULTILANGCAP_COMMAND, "MultiServiceCaptionCommand",
     AsServicePayload<MultiServiceCaptionCommandNetMessage>},
    {NetMessageType::lAUDIO_CONTRIBUTION, "AudioContribution", AsMessage<AudioContributionNetMessage>},
    {NetMessageType::lMULTILANGENC_RESPONSE, "MultiServiceEncoderResponse",
     AsServicePayload<MultiServiceEncoderResponseNetMessage>},
    {NetMessageType::lENCODER_TRIGGER, "EncoderTrigger", AsMessage<EncoderTriggerNetMessage>},
    {NetMessageType::lREL_PORT, "RelayPort", AsMessage<RelayPortNetMessage>},
    {NetMessageType::lVERSION_Q, "VersionQuery", AsMessage<VersionQueryNetMessage>},
    {NetMessageType::lMULTI_AC_CTL, "MultiACControl", AsMessage<MultiACControlNetMessage>},
    {NetMessageType::lAC_LIST_REQ, "ACListRequest", AsMessage<ACListRequestNetMessage>},
    {NetMessageType::lAC_INFO_REQ, "ACInfoRequest", AsMessage<ACInfoRequestNetMessage>},
    {NetMessageType::lEVENTCODE_REQ, "MarqueeEventRequest", AsMessage<MarqueeEventRequestNetMessage>},
    {NetMessageType::lPREMIUM_REQ, "PremiumFeatureRequest", AsMessage<PremiumFeatureRequestNetMessage>},
    {NetMessageType::lSTATUS_POST, "StatusKeyPost", AsMessage<StatusKeyPostNetMessage>},
};
static_assert(sizeof kClasses / sizeof kClasses[0] == 46, "one row per message class");

[[noreturn]] void Fail(const MessageClass& c, const char* what) {
  std::fprintf(stderr, "%s: %s\n", c.name, what);
  std::abort();
}

// Repacks the message and frames it; checks the frame's shape and returns
// the message bytes a receiver takes from it.
std::string FrameAndDequeue(const MessageClass& c, NetMessage& m) {
  m.MarkNotInSync();
  std::string frame;
  m.GetSendBuffer(true, frame);
  if (m.Length() < NetMessage::nMSG_HDR_LEN || m.Length() > NetMessage::nMAX_MSG_LEN) Fail(c, "length out of range");
  const size_t n = frame.empty() ? 0 : static_cast<unsigned char>(frame[0]);
  if (n < 5 || frame.size() != 2 * n) Fail(c, "malformed frame");
  if (frame.compare(1, static_cast<size_t>(m.Length()), m.Data(), static_cast<size_t>(m.Length())) != 0) {
    Fail(c, "frame does not carry the message");
  }
  return frame.substr(1);
}

std::string Packed(const NetMessage& m) { return std::string(m.Data(), static_cast<size_t>(m.Length())); }

void RoundTrip(const MessageClass& c, const char* data, size_t size) {
  // The header names the class being tried; the rest is as it came.
  std::string in(data, size);
  if (!in.empty()) in[0] = static_cast<char>(c.lType);
  std::unique_ptr<NetMessage> first = c.parse(in.data(), static_cast<int>(in.size()));
  std::string received = FrameAndDequeue(c, *first);
  const int nFirstBody = first->Length() - NetMessage::nMSG_HDR_LEN;

  std::unique_ptr<NetMessage> again = c.parse(received.data(), static_cast<int>(received.size()));
  std::string repacked = FrameAndDequeue(c, *again);
  // Nothing was cut when packing the first (a cut fills the body to 498 or
  // 499 bytes): then the frame's fields are exactly the first's fields.
  if (nFirstBody < 498 && Packed(*again) != Packed(*first)) Fail(c, "fields changed in a round trip");

  // When packing did cut, the message still settles within a few rounds.
  for (int round = 0; round < 8; ++round) {
    std::unique_ptr<NetMessage> next = c.parse(repacked.data(), static_cast<int>(repacked.size()));
    std::string nextBytes = FrameAndDequeue(c, *next);
    if (Packed(*next) == Packed(*again)) return;
    again = std::move(next);
    repacked = std::move(nextBytes);
  }
  Fail(c, "fields never settle");
}

}  // namespace

// Values too long for a body print their truncation traces on standard
// output; at fuzzing speed they would bury everything else.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  const auto* in = reinterpret_cast<const char*>(data);
  for (const MessageClass& c : kClasses) RoundTrip(c, in, size);
  return 0;
}

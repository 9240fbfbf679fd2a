/*
 * Runs the captioner's side of a connection: decodes incoming caption messages for display, picks
 * the audio program to play and keeps the list of fellow access code members. An access response
 * sets the decoder channel and the playout from the service number and asks for a fresh member
 * list. Caption messages then pass through the one decoder to the listener, while member answers
 * and peer triggers come in through the role dispatch table. Without a listener, callbacks are
 * skipped but decoding goes on.
 */
#include "VoroCaptionerConnection.h"

#include "ACInfoRequestNetMessage.h"
#include "CaptionNetMessage.h"
#include "ClientFiles.h"
#include "LogPrint.h"
#include "PeerTriggerNetMessage.h"
#include "RoleDispatch.h"
#include "Utf32ToUtf8.h"

namespace VoroAPI {

namespace {

// Decoder channel for a caption service while the application has chosen none.
struct ServiceChannel {
  int nService;
  int nChannel;
};
constexpr ServiceChannel kServiceChannels[] = {
    {1, 1},  // CC1
    {2, 3},  // CC3
    {3, 3},  // CC3, not CC2
    {4, 4},  // CC4
};

// Services missing from the table, such as 5 or 6, get channel 1; service 2 gets channel 3.
int ChannelForService(int nService) {
  for (const ServiceChannel& row : kServiceChannels) {
    if (row.nService == nService) return row.nChannel;
  }
  return 1;
}

}  // namespace

VoroCaptionerConnection::VoroCaptionerConnection(std::string sUserDataDirectory)
    : VoroConnection(std::move(sUserDataDirectory)) {
  InitCaptionerVars();
}

VoroCaptionerConnection::VoroCaptionerConnection(boost::asio::io_context& userIOS, std::string sUserDataDirectory)
    : VoroConnection(userIOS, std::move(sUserDataDirectory)) {
  InitCaptionerVars();
}

VoroCaptionerConnection::~VoroCaptionerConnection() = default;

void VoroCaptionerConnection::InitCaptionerVars() {
  _fProductFunction = DavAde::Function::lCAPTION;
  _cdec = std::make_unique<CaptionDecoder>(1);
  _cdec->EnableVoroFieldBitStripping(true);
}

// The pointer is kept twice, in the base class and in _vcel, so set it here to keep the two in
// step. Null turns the captioner callbacks off.
void VoroCaptionerConnection::SetVoroCaptionerEventListener(VoroCaptionerEventListener* listener) {
  SetVoroEventListener(listener);
  _vcel = listener;
}

void VoroCaptionerConnection::_setCCDecoderChannel(int channel) {
  // Keeps the decoder, and whatever it has decoded so far, when the channel does not change.
  if (_cdec && _cdec->GetChannel() == channel) return;
  log->printToLog("TRACE: setting caption decoder channel to %d\n", channel);
  _cdec = std::make_unique<CaptionDecoder>(channel);
  // The setting belongs to the decoder object, so each new one needs it again.
  _cdec->EnableVoroFieldBitStripping(true);
}

void VoroCaptionerConnection::SetCCDecoderChannel(int channel) {
  _setCCDecoderChannel(channel);
  // Set even when the channel stays the same: from here on, access responses no longer pick the
  // channel.
  _ccDecoderChannelExternallySet = true;
}

int VoroCaptionerConnection::GetCCDecoderChannel() {
  const int channel = _cdec ? _cdec->GetChannel() : -1;
  log->printToLog("TRACE: getting real caption decoder channel %d\n", channel);
  return channel;
}

std::string VoroCaptionerConnection::UTF32ToUTF8(const std::wstring& wsUTF32) { return Utf32ToUtf8(wsUTF32); }

void VoroCaptionerConnection::DoProcessCaptionNetMsg(DavAde::NetMessage msg) {
  const auto caption = ParsedCopy<DavAde::CaptionNetMessage>(msg);
  char bytes[DavAde::NetMessage::nMAX_MSG_LEN] = {};
  int nLen = 0;
  caption.GetCaption(bytes, nLen);
  // A negative length would become a huge size_t in the string below.
  if (nLen < 0) nLen = 0;
  if (_vcel != nullptr) _vcel->On608FeedbackData(VoroData(std::string(bytes, static_cast<size_t>(nLen))));
  if (!_cdec) return;
  // Decoded even without a listener, so the display state follows every message.
  std::string sText;
  std::wstring wsText;
  // One pass fills both the narrow and the wide text; _outEncoding then decides which is
  // delivered.
  _cdec->outtask608(bytes, sText, nLen, nullptr, &wsText, false);
  if (_vcel == nullptr) return;
  const std::string sOut = _outEncoding == DOE_UTF8 ? UTF32ToUTF8(wsText) : sText;
  if (!sOut.empty()) _vcel->OnCaptionFeedbackFormatted(VoroData(sOut));
}

void VoroCaptionerConnection::DoProcessAccessRespNetMsg(DavAde::NetMessage msg) {
  VoroConnection::DoProcessAccessRespNetMsg(msg);
  if (!_ccDecoderChannelExternallySet) _setCCDecoderChannel(ChannelForService(_nServiceType));
  _vFellowAcMembers.clear();
  // Drops pages of an unfinished answer, so they cannot mix with the new code's members.
  _vFellowAcMembersWorking.clear();
  // Zero counts as stale, so GetAccessCodeMembers asks again unless a complete answer has come in
  // first.
  _ttAcMembersUpdated = 0;
  GetCurrentAccessCodeUsers();
  // Last: a program without player or codec throws the audio error.
  ChoosePlayout();
}

void VoroCaptionerConnection::ChoosePlayout() {
  if (!IsConnectedToEnc()) {
    for (RTPConnection& prog : _rtpAudio) {
      if (prog.bAudioPlaying()) prog.StopAudioPlayout();
    }
    return;
  }
  // Here every enabled program is started and none is stopped.
  if (_bMultiChannelListen) {
    for (unsigned i = 0; i < kNumAudioPrograms; ++i) {
      if (_bAudioEnabled[i]) EnableAudioRx(i);
    }
    return;
  }
  if (_nServiceType < 1 || _nServiceType > kNumAudioPrograms) return;
  // Services count from 1 and programs from 0: service 3 plays index 2. The range check above
  // keeps the index inside the arrays.
  const auto p = static_cast<unsigned>(_nServiceType - 1);
  for (unsigned i = 0; i < kNumAudioPrograms; ++i) {
    if (i != p && _rtpAudio[i].bAudioPlaying()) _rtpAudio[i].StopAudioPlayout();
  }
  if (_bAudioEnabled[p]) {
    // Only p is started here. If p is not enabled but program 0 is, p first gets the default
    // player and codec; with neither enabled, nothing starts.
    EnableAudioRx(p);
  } else if (p != 0 && _bAudioEnabled[0]) {
    log->printToLog("TRACE: Switching audio playout to program idx %u\n", p);
    SetAudioPlayer(p, _dfltPlayerForNewPrograms, _dfltCodecForNewPrograms);
    EnableAudioRx(p);
  }
}

void VoroCaptionerConnection::GetCurrentAccessCodeUsers() {
  DavAde::ACInfoRequestNetMessage request(_vl._sCompanyName, _sCurrentAC);
  SendCustomNetMessage(&request, TARGET_RELAY);
}

// Returns the list as it stands; an answer to the request shows up in a later call. Stamping the
// time before asking limits requests to one per _nRefreshSecs.
std::vector<DavAde::UserInfo> VoroCaptionerConnection::GetAccessCodeMembers() {
  const std::time_t now = std::time(nullptr);
  if (now - _ttAcMembersUpdated >= _nRefreshSecs) {
    _ttAcMembersUpdated = now;
    GetCurrentAccessCodeUsers();
  }
  return _vFellowAcMembers;
}

void VoroCaptionerConnection::DoProcessACInfoResponseNetMsg(DavAde::ACInfoResponseNetMessage msg) {
  for (const DavAde::UserInfo& u : msg.GetUserList()) _vFellowAcMembersWorking.push_back(u);
  // Pages gather in the working list until the one whose number equals the total, say 3 of 3, so
  // callers keep seeing the previous list meanwhile.
  if (msg.GetPageNumber() != msg.GetTotalPages()) return;
  _vFellowAcMembers = std::move(_vFellowAcMembersWorking);
  // A moved-from vector has unspecified contents; clearing makes the next answer start empty.
  _vFellowAcMembersWorking.clear();
  _ttAcMembersUpdated = std::time(nullptr);
}

// Types without a row are ignored, as the lookup result is discarded.
void VoroCaptionerConnection::DoProcessExtendedNetMsg(DavAde::NetMessage msg) {
  using Cap = VoroCaptionerConnection;
  using DavAde::NetMessageType;
  static constexpr RoleDispatchRow<Cap> kRows[] = {
      {NetMessageType::lAC_INFO_RESP, "code members answer",
       &HandleParsed<Cap, DavAde::ACInfoResponseNetMessage, &Cap::DoProcessACInfoResponseNetMsg>},
      {NetMessageType::lPEER_TRIGGER, "peer trigger", &HandleRaw<Cap, &Cap::OnPeerTrigger>},
  };
  (void)DispatchRoleMessage(kRows, *this, msg);
}

void VoroCaptionerConnection::OnPeerTrigger(DavAde::NetMessage& msg) {
  const auto trigger = ParsedCopy<DavAde::PeerTriggerNetMessage>(msg);
  if (_vcel != nullptr) _vcel->OnPeerTrigger(trigger.GetKey(), trigger.GetValue());
}

void VoroCaptionerConnection::SendPeerTrigger(const std::string& sKey, const std::string& sValue) {
  DavAde::PeerTriggerNetMessage trigger(sKey, sValue);
  SendCustomNetMessage(&trigger, TARGET_RELAY);
}

// Zero can also mean that no valid service is selected.
double VoroCaptionerConnection::GetPacketLoss() {
  if (_nServiceType < 1 || _nServiceType > kNumAudioPrograms) return 0;
  return _rtpAudio[_nServiceType - 1].GetPacketLoss();
}

unsigned int VoroCaptionerConnection::GetPacketPlayCount() {
  if (_nServiceType < 1 || _nServiceType > kNumAudioPrograms) return 0;
  return _rtpAudio[_nServiceType - 1].GetPacketPlayCount();
}

}  // namespace VoroAPI

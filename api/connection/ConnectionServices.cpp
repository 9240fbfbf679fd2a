// The session services of a VoroConnection: joining access codes, caption
// control, caption commands and feedback, chat, the version query and the
// application's own messages; the base handling of access responses, chat
// and video stills; and the default session hooks.
#include <ctime>
#include <memory>
#include <vector>

#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "CaptionCommandSplitter.h"
#include "CaptionControlNetMessage.h"
#include "CaptionNetMessage.h"
#include "ChatNetMessage.h"
#include "LogPrint.h"
#include "MultiServiceCaptionCommandNetMessage.h"
#include "SessionKeys.h"
#include "SessionRequestGuards.h"
#include "VersionQueryNetMessage.h"
#include "VideoFeedbackNetMessage.h"
#include "VoroConnection.h"

namespace VoroAPI {

namespace {

// Carries the traffic of a session whose relay link is up. An access code request parks its code
// in _sPendingAC; the relay's answer makes it _sCurrentAC, installs the audio keys and then takes
// up the captioning a recovery left armed. Requests are checked against the pending flags before
// they are built, so a refused one changes nothing and is answered through the listener _vel. A
// relay link found broken while sending goes to ConnectionBroken_RS, which closes it and schedules
// the next attempt; the version query leaves that to its caller.
constexpr size_t kMaxChatCopy = 512;

template <class Msg>
Msg ParsedCopy(DavAde::NetMessage& msg) {
  Msg out;
  (void)out.bCreateFromNetMsg(msg);
  return out;
}

}  // namespace

// While a restore is pending the application is not told of success yet: it hears through
// DoReconnectComplete, once its access code, and caption control if it held it, are back.
void VoroConnection::DoConnectionSuccess() {
  if (!_recovery.RestorePending()) ReportConnectionSuccess();
}

void VoroConnection::DoReconnectComplete() {
  if (_vel != nullptr) _vel->OnReconnectComplete();
}

void VoroConnection::DoProcessCaptionNetMsg(DavAde::NetMessage) {}
void VoroConnection::DoProcessExtendedNetMsg(DavAde::NetMessage) {}
// OnCaptionResponse asks this when a request is granted: true would leave _bActiveCaptioner unset
// although the listener is told of the grant.
bool VoroConnection::inStandby() { return false; }
bool VoroConnection::bRelayHasUnsentData() { return _scRelay.HasUnsentData(); }

// ---------------------------------------------------------------- access codes

void VoroConnection::ChangeAccessCode(std::string sNewAccessCode) {
  SessionRequestState state;
  state.bAccessCodePending = !_sPendingAC.empty();
  if (!CheckChangeAccessCode(state)) {
    // Refused with or without a listener: a second request would leave two
    // answers racing for one pending code.
    log->printToLog("ERROR: access code change operation already pending\n");
    if (_vel != nullptr) {
      VoroOperationPendingException e;
      _vel->OnAccessCodeResponse(VoroResponse(false, &e));
    }
    return;
  }
  // The relay link carries no password: the connection server checked it at log-in.
  const VoroLoginInfo who = RelayLoginInfo();
  DavAde::AccessControlNetMessage request(who._sUserName, who._sPassword, who._sCompanyName, sNewAccessCode);
  try {
    SendToRS(request);
  } catch (VoroBrokenConnectionException&) {
    ConnectionBroken_RS();
    return;
  }
  // Set after the send has gone through, so a failed send leaves no pending code that would have
  // the next request refused.
  _sPendingAC = std::move(sNewAccessCode);
}

void VoroConnection::DoProcessAccessRespNetMsg(DavAde::NetMessage msg) {
  const auto response = ParsedCopy<DavAde::AccessResponseNetMessage>(msg);
  const std::string sAC = response.GetAccessCode();
  const long code = response.GetReturnCode().lValue;
  // Service number 0 means that nothing was granted. Any other number is kept as _nServiceType, by
  // which SendCaptionCommands chooses its message type.
  const int nService = ServiceNumberForReturnCode(code);
  if (nService == 0) {
    // The pending code is kept here, unlike after a denial, so that DoProcessRedirect can take it
    // over as the current one.
    if (code == DavAde::ReturnCode::lREDIRECT) {
      log->printToLog("INFO: access code requires a redirect\n");
      VoroRedirectRequiredException e;
      if (_vel != nullptr) _vel->OnAccessCodeResponse(VoroResponse(false, &e));
    } else {
      log->printToLog("TRACE: access code permission denied\n");
      _sPendingAC.clear();
      VoroPermissionDeniedException e;
      if (_vel != nullptr) _vel->OnAccessCodeResponse(VoroResponse(false, &e));
    }
    return;
  }
  // With no code in use yet, the default code is adopted without keys and without a call to the
  // listener. A different code still pending stays pending.
  if (sAC == kDefaultChatAC && _sCurrentAC.empty()) {
    if (_acConnectHandler) _acConnectHandler();
    _sCurrentAC = kDefaultChatAC;
    _bEncoderConnected = false;
    log->printToLog("TRACE: access code is DEFAULTAC, not processing keys\n");
    return;
  }
  // An answer for a code neither asked for nor in use is dropped here, before it can replace the
  // audio keys.
  if (sAC != _sPendingAC && sAC != _sCurrentAC) {
    log->printToLog("mismatched access code response!\n");
    return;
  }
  if (_acConnectHandler) _acConnectHandler();
  // An answer for the code already in use skips this step and goes on to renew the keys and the
  // encoder state; the service number keeps its value.
  if (sAC == _sPendingAC) {
    _sCurrentAC = _sPendingAC;
    _sPendingAC.clear();
    _nServiceType = nService;
  }
  const UnwrappedAudioKeys keys = UnwrapAudioKeys(response, _dksClientDESKey);
  (void)InstallDESKey(keys.desKey, _dksAudioDESKey);
  // All audio programs get the same keys, in use or not. The DES key kept in _dksAudioDESKey also
  // decrypts the video frames later.
  for (RTPConnection& prog : _rtpAudio) {
    prog.SetDESKey(_dksAudioDESKey);
    if (keys.bHasAesKey()) prog.SetAESKey(keys.sAesMasterKeyHex);
  }
  _bEncoderConnected = keys.bEncoderPresent;
  if (!_bEncoderConnected) log->printToLog("TRACE: no encoder on this access code\n");
  VoroSuccessException ok;
  if (_vel != nullptr) _vel->OnAccessCodeResponse(VoroResponse(true, &ok));

  // One request for each granted log-in: the mark stops a further access answer from asking again,
  // and OnLoginAnswer clears it at the next grant.
  if (_recovery.ContinueCaptioning() && !_recovery.TriedToContinueCaptioning()) {
    (void)StartCaptionControl();
    _recovery.MarkTriedToContinueCaptioning();
  }
  // A restore of the code alone is complete at this point. If captioning has to come back too, the
  // restore stays open until OnCaptionResponse sees the grant.
  if (_recovery.RestorePending() && _recovery.RestoreAccessCode() == _sCurrentAC) {
    if (_recovery.RestoreCaptioning()) {
      (void)StartCaptionControl();
    } else {
      _recovery.RestoreDone();
      DoReconnectComplete();
    }
  }
}

// ---------------------------------------------------------------- caption control

int VoroConnection::StartCaptionControl() { return RequestCaptionControl(true); }

int VoroConnection::EndCaptionControl() { return RequestCaptionControl(false); }

// Returns 0 when the request went out, 3 when the relay link broke during the send, and otherwise
// the number of the check that refused it. A 0 is no grant yet: the relay's answer comes to
// OnCaptionResponse.
int VoroConnection::RequestCaptionControl(bool bTake) {
  SessionRequestState state;
  state.bAccessCodePending = !_sPendingAC.empty();
  state.bCaptionControlPending = _bCaptionControlPending;
  state.bActiveCaptioner = _bActiveCaptioner;
  const CaptionControlCheck check = bTake ? CheckStartCaptionControl(state) : CheckEndCaptionControl(state);
  if (check != CaptionControlCheck::kSend) {
    if (_vel != nullptr) {
      const auto why = bTake ? StartRefusalReason(check) : EndRefusalReason(check);
      _vel->OnCaptionControlChange(VoroResponse(false, why.get()));
    }
    return static_cast<int>(check);
  }
  const VoroLoginInfo who = RelayLoginInfo();
  DavAde::CaptionControlNetMessage request(who._sUserName, who._sPassword, who._sCompanyName, _sCurrentAC,
                                           bTake ? DavAde::RequestCode::lCONNECT : DavAde::RequestCode::lDISCONNECT);
  try {
    SendToRS(request);
  } catch (VoroBrokenConnectionException&) {
    ConnectionBroken_RS();
    return 3;
  }
  // OnCaptionResponse reads this flag together with _bActiveCaptioner to tell an answer to our
  // request from a loss of control to someone else.
  _bCaptionControlPending = true;
  return 0;
}

// ---------------------------------------------------------------- captions and chat

void VoroConnection::SendCaptionCommands(const char* data, int len) {
  if (data == nullptr || len <= 0) return;
  const bool bSingleService = _nServiceType == 1;
  // The limit is that of the message type the service number selects, so that each piece fits into
  // one message.
  const size_t nMax = bSingleService ? DavAde::CaptionCommandNetMessage::nMAX_CAP_COM_LEN
                                     : DavAde::MultiServiceCaptionCommandNetMessage::nMAX_CAP_COM_LEN;
  // One message per piece, all sent in one write so nothing comes between them.
  std::vector<std::unique_ptr<DavAde::NetMessage>> owned;
  for (const std::string& piece : SplitCaptionCommand(data, static_cast<size_t>(len), nMax)) {
    if (bSingleService) {
      owned.push_back(
          std::make_unique<DavAde::CaptionCommandNetMessage>(true, piece.data(), static_cast<int>(piece.size())));
    } else {
      owned.push_back(std::make_unique<DavAde::MultiServiceCaptionCommandNetMessage>(
          true, piece.data(), static_cast<int>(piece.size()), _nServiceType));
    }
  }
  // SendNetMsgs takes plain pointers; owned holds the messages until it has returned.
  std::vector<DavAde::NetMessage*> msgs;
  for (auto& m : owned) msgs.push_back(m.get());
  try {
    _scRelay.SendNetMsgs(msgs.data(), static_cast<int>(msgs.size()));
  } catch (VoroBrokenConnectionException&) {
    ConnectionBroken_RS();
  }
}

// Unlike SendCaptionCommands this accepts a length of 0, and it sends the data as one message
// without splitting it.
void VoroConnection::SendCaptionFeedback(const char* data, int len) {
  if (data == nullptr || len < 0) return;
  DavAde::CaptionNetMessage feedback(true, data, len);
  try {
    SendToRS(feedback);
  } catch (VoroBrokenConnectionException&) {
    ConnectionBroken_RS();
  }
}

void VoroConnection::SendChatMessage(const std::string& sText) {
  // Without a NUL, find gives npos and substr keeps the whole text. A text of 600 bytes then goes
  // out as its first 512.
  std::string sCopy = sText.substr(0, sText.find('\0'));
  if (sCopy.size() > kMaxChatCopy) sCopy.resize(kMaxChatCopy);
  DavAde::ChatNetMessage chat(_vl._sUserName, sCopy.data(), static_cast<int>(sCopy.size()));
  try {
    SendToRS(chat);
  } catch (VoroBrokenConnectionException&) {
    ConnectionBroken_RS();
  }
}

void VoroConnection::DoProcessChatNetMsg(DavAde::NetMessage msg) {
  const auto chat = ParsedCopy<DavAde::ChatNetMessage>(msg);
  char bytes[DavAde::NetMessage::nMAX_MSG_LEN] = {};
  int nLen = 0;
  chat.GetChat(bytes, nLen);
  // A negative length counts as empty; cast to size_t it would become a huge one.
  if (nLen < 0) nLen = 0;
  std::string sText(bytes, static_cast<size_t>(nLen));
  sText = sText.substr(0, sText.find('\0'));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // A 12-hour local time: in the C locale 14:05:09 becomes 02:05:09PM, and the line reads "name
  // (02:05:09PM): text".
  std::strftime(stamp, sizeof stamp, "%I:%M:%S%p", &local);
  const std::string sLine = chat.GetName() + " (" + stamp + "): " + sText;
  if (_vel != nullptr) _vel->OnChatFormatted(VoroData(sLine));
}

// Exceptions of the send go to the caller. OnRelayAnswer logs them and carries on, since the
// session does not depend on this query.
void VoroConnection::SendVersionQuery() {
  DavAde::VersionQueryNetMessage query(_sProduct, _sVersion);
  SendToRS(query);
}

// A link that is not there costs the messages and a log line. A link that breaks during the send
// also goes through the same recovery as any other loss of that link.
void VoroConnection::SendCustomNetMessages(DavAde::NetMessage** msgs, int len, voro_server_target target) {
  if (msgs == nullptr || len <= 0) return;
  if (target == TARGET_AUTHENTICATION) {
    try {
      _scConn.SendNetMsgs(msgs, len);
    } catch (VoroBrokenConnectionException&) {
      log->printToLog("WARNING: CS connection broken: msg send\n");
      _scConn.CloseConnection();
      ConnectionBroken_CS();
    } catch (VoroNoConnectionException&) {
      log->printToLog("WARNING: No CS connection: msg send\n");
    }
    return;
  }
  try {
    _scRelay.SendNetMsgs(msgs, len);
  } catch (VoroBrokenConnectionException&) {
    log->printToLog("WARNING: RS connection broken: msg send\n");
    ConnectionBroken_RS();
  } catch (VoroNoConnectionException&) {
    log->printToLog("WARNING: No RS connection: msg send\n");
  }
}

void VoroConnection::SendCustomNetMessage(DavAde::NetMessage* msg, voro_server_target target) {
  DavAde::NetMessage* one[] = {msg};
  SendCustomNetMessages(one, 1, target);
}

// ---------------------------------------------------------------- video

void VoroConnection::DoProcessVideoNetMsg(DavAde::NetMessage msg) {
  if (!_bVideoDecodeEnabled) return;
  const auto page = ParsedCopy<DavAde::VideoFeedbackNetMessage>(msg);
  _videoAssembler.addNewMessage(page);
  // Pages gather in the assembler from call to call; the listener gets nothing until they make up
  // a frame.
  if (!_videoAssembler.bHasFrame()) return;
  std::shared_ptr<std::string> frame = DecryptVideoFrame(_videoAssembler.getFrameEncrypted(), _dksAudioDESKey);
  if (_vel != nullptr) _vel->OnDecodedVideoFrame(frame);
}

}  // namespace VoroAPI

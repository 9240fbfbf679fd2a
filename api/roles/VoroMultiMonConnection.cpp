/*
 * Watches several access codes over one connection and tells the listener which code or captioner
 * a piece of caption data comes from. Incoming data is matched by sender id, so _acSet ties each
 * code to an encoder id and a captioner id and holds a decoder for it. Requests go out first and
 * answers fill in the set: a join answer adds the code with its encoder, and the members answer
 * that follows supplies the captioner. Data from an id the set doesn't know leads to a new,
 * rate-limited query for all codes. A code list given before the connection is ready waits for the
 * connect or reconnect hook.
 */
#include "VoroMultiMonConnection.h"

#include <algorithm>

#include "ACInfoRequestNetMessage.h"
#include "ACListRequestNetMessage.h"
#include "CaptionNetMessage.h"
#include "ClientFiles.h"
#include "LogPrint.h"
#include "MultiACControlNetMessage.h"
#include "RoleDispatch.h"
#include "SessionKeys.h"

namespace VoroAPI {

namespace {

// The flags are combined with OR: joining feedback and commands gives 1 + 4 = 5, and adding audio
// gives 7.
constexpr int kFlagFeedback = 1;  // bit 0
constexpr int kFlagAudio = 2;     // bit 1
constexpr int kFlagCommands = 4;  // bit 2
constexpr size_t kUpdateLogEvery = 1000;

// The id starts at 0, which is also the result if GetSenderID writes nothing.
uint32_t SenderOf(const DavAde::NetMessage& msg) {
  uint32_t sender = 0;
  msg.GetSenderID(sender);
  return sender;
}

}  // namespace

// Decoding starts on channel 1; a join answer for service 2 changes it to 3 later.
void ACInfo::InitVars(std::string sAC, int nCapSource, int nAudioSource) {
  sAccessCode = std::move(sAC);
  nCapSourceID = nCapSource;
  nAudioSourceID = nAudioSource;
  SetDecoderChannel(1);
  bRegisteredForFeedback = bRegisteredForCommands = bRegisteredForAudio = false;
}

void ACInfo::SetDecoderChannel(int cc_channel) {
  // Replaces the whole decoder, so whatever it had collected is lost and bit stripping, an option
  // of the old object, has to be switched on again.
  _cdec = CaptionDecoder(cc_channel);
  _cdec.EnableVoroFieldBitStripping(true);
}

// Runs the bytes through this entry's own decoder, so the captions of different codes don't mix.
// The result may be empty, for example when the bytes produce no text.
std::string ACInfo::RunCaptionDecoder(const char* cpInData, int nLen) {
  std::string sText;
  _cdec.outtask608(cpInData, sText, nLen, nullptr, nullptr, false);
  return sText;
}

VoroMultiMonConnection::VoroMultiMonConnection(std::string sUserDataDirectory)
    : VoroConnection(std::move(sUserDataDirectory)) {
  InitMonVars();
}

VoroMultiMonConnection::VoroMultiMonConnection(boost::asio::io_context& ios, std::string sUserDataDirectory)
    : VoroConnection(ios, std::move(sUserDataDirectory)) {
  InitMonVars();
}

VoroMultiMonConnection::~VoroMultiMonConnection() = default;

void VoroMultiMonConnection::InitMonVars() {
  _vmml = nullptr;
  _fProductFunction = DavAde::Function::lMONITOR;
  // Zero lets the first unknown sender start a query at once, with no interval to wait out.
  _ttLastRequestedACUsers = 0;
  _loadAllListed = false;
  _nUserUpdatesProcessed = 0;
}

void VoroMultiMonConnection::SetVoroMultiMonEventListener(VoroMultiMonEventListener* listener) {
  SetVoroEventListener(listener);
  _vmml = listener;
}

// Searches from front to back and returns end() for an unknown code. The iterator must not be used
// after the set has been added to or erased from.
AcCollect::iterator VoroMultiMonConnection::FindACInSet(const std::string& sAC) {
  return std::find_if(_acSet.begin(), _acSet.end(), [&](const ACInfo& i) { return i.sAccessCode == sAC; });
}

bool VoroMultiMonConnection::IsRegisteredForFeedbackOnAC(const std::string& sAC) {
  auto it = FindACInSet(sAC);
  return it != _acSet.end() && it->bRegisteredForFeedback;
}

std::vector<std::string> VoroMultiMonConnection::GetACListForCaptionerSource(int capID) {
  std::vector<std::string> out;
  for (const ACInfo& i : _acSet) {
    if (i.nCapSourceID == capID) out.push_back(i.sAccessCode);
  }
  return out;
}

std::vector<std::string> VoroMultiMonConnection::GetACListForEncoderSource(int encID) {
  std::vector<std::string> out;
  for (const ACInfo& i : _acSet) {
    if (i.nAudioSourceID == encID) out.push_back(i.sAccessCode);
  }
  return out;
}

// Feedback is part of each join, whatever the arguments. The marks are set without waiting for the
// answer, and only on a code already in the set; a new code enters the set once the relay accepts
// it.
void VoroMultiMonConnection::SendMultiACRequest(std::string sAC, bool bRxAudio, bool bRxCmds) {
  DavAde::MultiACControlNetMessage request(_vl._sUserName, _vl._sCompanyName, sAC, DavAde::RequestCode::lCONNECT);
  request.SetFlags(kFlagFeedback | (bRxAudio ? kFlagAudio : 0) | (bRxCmds ? kFlagCommands : 0));
  SendCustomNetMessage(&request, TARGET_RELAY);
  // Looked up after the send because a failing send may change the set, which would leave an
  // earlier iterator invalid.
  auto it = FindACInSet(sAC);
  if (it != _acSet.end()) {
    it->bRegisteredForFeedback = true;
    it->bRegisteredForAudio = bRxAudio;
    it->bRegisteredForCommands = bRxCmds;
  }
}

// Tells the relay which streams to end and leaves the set alone; RemoveAccessCode erases the entry
// itself. Stopping audio sends flag 2, removing a code sends 7.
void VoroMultiMonConnection::SendMultiACDisconnect(std::string sAC, bool bRxCaptions, bool bRxAudio, bool bRxCmds) {
  DavAde::MultiACControlNetMessage request(_vl._sUserName, _vl._sCompanyName, sAC, DavAde::RequestCode::lDISCONNECT);
  request.SetFlags((bRxCaptions ? kFlagFeedback : 0) | (bRxAudio ? kFlagAudio : 0) | (bRxCmds ? kFlagCommands : 0));
  SendCustomNetMessage(&request, TARGET_RELAY);
}

void VoroMultiMonConnection::AddAccessCode(const std::string& sCode) {
  SendMultiACRequest(sCode, false, true);
  log->printToLog("Requesting to join caption feedback AND command monitoring for AC %s\n", sCode.c_str());
}

void VoroMultiMonConnection::GetAudioFromAccessCode(const std::string& sCode) { SendMultiACRequest(sCode, true, true); }

void VoroMultiMonConnection::StopAudioFromAccessCode(const std::string& sCode) {
  SendMultiACDisconnect(sCode, false, true, false);
}

// The disconnect goes out even when the code is not in the set, so the relay is told in either
// case.
void VoroMultiMonConnection::RemoveAccessCode(const std::string& sCode) {
  SendMultiACDisconnect(sCode, true, true, true);
  auto it = FindACInSet(sCode);
  if (it == _acSet.end()) {
    log->printToLog("WARNING: disconnected AC %s was not registered in set\n", sCode.c_str());
    return;
  }
  log->printToLog("Removing AC %s\n", sCode.c_str());
  _acSet.erase(it);
}

void VoroMultiMonConnection::DoProcessMultiACResponse(DavAde::MultiACResponseNetMessage msg) {
  const std::string sAC = msg.GetAccessCode();
  const int nService = ServiceNumberForReturnCode(msg.GetReturnCode().lValue);
  auto it = FindACInSet(sAC);
  // Service 0 stands for any answer that is not an acceptance. It also removes a code that was in
  // the set before, so its captions are no longer matched.
  if (nService == 0) {
    if (it != _acSet.end()) _acSet.erase(it);
    log->printToLog("Access code denied or other return code for AC '%s'\n", sAC.c_str());
    return;
  }
  if (it != _acSet.end()) {
    log->printToLog("Update on access code already in set - %s\n", sAC.c_str());
  } else {
    log->printToLog("New access code feedback joined OK - %s\n", sAC.c_str());
    _acSet.emplace_back(sAC);
    // Adding an element invalidates the old iterator, so it is taken again from the end, where the
    // new entry sits.
    it = _acSet.end() - 1;
  }
  // Caption feedback is matched against this id, so text for the code can flow from here on.
  it->nAudioSourceID = msg.GetPrimaryEncoderID();
  if (nService == 2) {
    it->SetDecoderChannel(3);
    log->printToLog("Recognized %s as an S2 access code\n", sAC.c_str());
  }
  log->printToLog("Set encoder %d as source for AC %s\n", it->nAudioSourceID, sAC.c_str());
  // The answer names the encoder but not the captioner; the members list asked for here supplies
  // the captioner's id.
  GetAccessCodeUsers(sAC);
}

void VoroMultiMonConnection::GetAccessCodeUsers(const std::string& sAC) {
  DavAde::ACInfoRequestNetMessage request(_vl._sCompanyName, sAC);
  SendCustomNetMessage(&request, TARGET_RELAY);
}

void VoroMultiMonConnection::GetAllAccessCodeUsers() {
  log->printToLog("requesting user updates for all %zu registered ACs\n", _acSet.size());
  // Copied first: a send that fails may run recovery hooks that touch the set.
  std::vector<std::string> codes;
  for (const ACInfo& i : _acSet) codes.push_back(i.sAccessCode);
  for (const std::string& c : codes) GetAccessCodeUsers(c);
}

// Takes the source ids from the members list. If several users qualify for a role, the last one in
// the list wins; if none does, the old id stays. A user who is an active captioner is not tested
// as primary encoder.
void VoroMultiMonConnection::DoProcessACInfoResponseNetMsg(DavAde::ACInfoResponseNetMessage msg) {
  const std::string sAC = msg.GetAccessCode();
  auto it = FindACInSet(sAC);
  if (it == _acSet.end()) {
    log->printToLog("Received AC Info for unregistered AC %s\n", sAC.c_str());
  } else {
    for (const DavAde::UserInfo& u : msg.GetUserList()) {
      if (u.IsActiveCaptioner()) {
        it->nCapSourceID = u.cID;
        log->printToLog("Updated captioner %u to AC %s\n", static_cast<unsigned>(u.cID), sAC.c_str());
      } else if (u.IsPrimaryEncoder()) {
        it->nAudioSourceID = u.cID;
        log->printToLog("Updated primary encoder %u to AC %s\n", static_cast<unsigned>(u.cID), sAC.c_str());
      }
    }
  }
  // Answers for unregistered codes count too. The log line appears at 1000, 2000 and so on.
  ++_nUserUpdatesProcessed;
  if (_nUserUpdatesProcessed % kUpdateLogEvery == 0) {
    log->printToLog("INFO: Processed %zu total ac info updates\n", _nUserUpdatesProcessed);
  }
}

void VoroMultiMonConnection::GetCompanyAccessCodeListFromServer(bool bLoadFeedbackForAll) {
  // Remembered until the list arrives, since the choice is acted on in
  // DoProcessACListResponseNetMsg.
  _loadAllListed = bLoadFeedbackForAll;
  DavAde::ACListRequestNetMessage request(_vl._sCompanyName);
  SendCustomNetMessage(&request, TARGET_RELAY);
}

// Codes already in the set are left as they are. For a new one the flag decides: either a join
// request is sent and the entry comes with the relay's acceptance, or the code is entered right
// away without being joined. The listener gets the full list, known codes included.
void VoroMultiMonConnection::DoProcessACListResponseNetMsg(DavAde::ACListResponseNetMessage msg) {
  const std::vector<std::string> codes = msg.GetACList();
  for (const std::string& c : codes) {
    if (FindACInSet(c) != _acSet.end()) continue;
    if (_loadAllListed) {
      AddAccessCode(c);
    } else {
      _acSet.emplace_back(c);
    }
  }
  if (_vmml != nullptr) _vmml->DoProcessACListNetMsg(codes);
}

// Limits both the warning and the queries, with one timer for captions and commands alike. The
// comparison includes the boundary: with an interval of 10 and a last query at 1000, time 1010 is
// still skipped and 1011 goes through. The warning text is used as a format and needs exactly one
// %d.
void VoroMultiMonConnection::RefreshForUnknownSender(const char* warning, int nSender) {
  const std::time_t now = std::time(nullptr);
  if (_ttLastRequestedACUsers + _kRequestIntervalSecs >= now) return;
  log->printToLog(warning, nSender);
  GetAllAccessCodeUsers();
  _ttLastRequestedACUsers = now;
}

void VoroMultiMonConnection::DoProcessCaptionNetMsg(DavAde::NetMessage msg) {
  const auto caption = ParsedCopy<DavAde::CaptionNetMessage>(msg);
  char bytes[DavAde::NetMessage::nMAX_MSG_LEN] = {};
  int nLen = 0;
  caption.GetCaption(bytes, nLen);
  if (nLen < 0) nLen = 0;
  const int sender = static_cast<int>(SenderOf(msg));
  bool bMatched = false;
  // One encoder can be the source of several codes, so the loop goes on after a match and each
  // code decodes the bytes for itself.
  for (ACInfo& i : _acSet) {
    if (i.nAudioSourceID != sender) continue;
    bMatched = true;
    const std::string sText = i.RunCaptionDecoder(bytes, nLen);
    // The listener is called while the set is being walked, so it must not cause codes to be added
    // or removed from inside this call.
    if (!sText.empty() && _vmml != nullptr) _vmml->OnCaptionFeedbackRcv(i.sAccessCode, VoroData(sText));
  }
  // The caption that started the query is not kept; captions reach the listener once the answers
  // have filled in the id.
  if (!bMatched) RefreshForUnknownSender("WARNING: caption data received from source %d, not in AC set yet\n", sender);
}

void VoroMultiMonConnection::DoProcessCaptionCommandNetMsg(DavAde::CaptionCommandNetMessage msg) {
  char bytes[DavAde::CaptionCommandNetMessage::nMAX_CAP_COM_LEN + 1] = {};
  int nLen = 0;
  msg.GetCaptionCommand(bytes, nLen);
  const int sender = static_cast<int>(SenderOf(msg));
  // An unknown captioner starts a query, but the command is still delivered below, because the
  // listener receives the sender id and not an access code.
  if (GetACListForCaptionerSource(sender).empty()) {
    RefreshForUnknownSender("WARNING: caption cmds received from source %d, not in AC set yet\n", sender);
  }
  if (_vmml != nullptr) _vmml->OnCaptionCommandRcv(sender, 1, VoroData(std::string(bytes, std::max(nLen, 0))));
}

// Works like the single-service handler, but takes the service number from the message instead of
// reporting 1.
void VoroMultiMonConnection::DoProcessMultiServiceCapCmdNetMsg(DavAde::MultiServiceCaptionCommandNetMessage msg) {
  char bytes[DavAde::MultiServiceCaptionCommandNetMessage::nMAX_CAP_COM_LEN + 1] = {};
  int nLen = 0;
  msg.GetMultiServiceCaptionCommand(bytes, nLen);
  const int sender = static_cast<int>(SenderOf(msg));
  if (GetACListForCaptionerSource(sender).empty()) {
    RefreshForUnknownSender("WARNING: m-caption cmds received from source %d, not in AC set yet\n", sender);
  }
  if (_vmml != nullptr) {
    _vmml->OnCaptionCommandRcv(sender, msg.GetServiceNum(), VoroData(std::string(bytes, std::max(nLen, 0))));
  }
}

void VoroMultiMonConnection::DoProcessExtendedNetMsg(DavAde::NetMessage msg) {
  using Mon = VoroMultiMonConnection;
  using DavAde::NetMessageType;
  // Answers to this class's own requests arrive here next to the caption commands; each row parses
  // its message before calling the handler.
  static constexpr RoleDispatchRow<Mon> kRows[] = {
      {NetMessageType::lCAP_COMMAND, "caption command",
       &HandleParsed<Mon, DavAde::CaptionCommandNetMessage, &Mon::DoProcessCaptionCommandNetMsg>},
      {NetMessageType::lMULTILANGCAP_COMMAND, "multi-service caption command",
       &HandleParsed<Mon, DavAde::MultiServiceCaptionCommandNetMessage, &Mon::DoProcessMultiServiceCapCmdNetMsg>},
      {NetMessageType::lMULTI_AC_RESP, "multi-code answer",
       &HandleParsed<Mon, DavAde::MultiACResponseNetMessage, &Mon::DoProcessMultiACResponse>},
      {NetMessageType::lAC_INFO_RESP, "code members answer",
       &HandleParsed<Mon, DavAde::ACInfoResponseNetMessage, &Mon::DoProcessACInfoResponseNetMsg>},
      {NetMessageType::lAC_LIST_RESP, "code list answer",
       &HandleParsed<Mon, DavAde::ACListResponseNetMessage, &Mon::DoProcessACListResponseNetMsg>},
  };
  (void)DispatchRoleMessage(kRows, *this, msg);
}

// Makes the set follow the given list. With A and B in the set and a list of B and C, C is
// requested, B is left alone and A is removed. Before the connection is ready the list is only
// stored, replacing one stored earlier.
void VoroMultiMonConnection::LoadNewAccessCodeList(const std::vector<std::string>& vCodes) {
  if (!bConnectionReady()) {
    _vCodesWaiting = vCodes;
    return;
  }
  for (const std::string& c : vCodes) {
    if (FindACInSet(c) == _acSet.end()) AddAccessCode(c);
  }
  // Collected first, because RemoveAccessCode erases from the set and would break the loop over
  // it.
  std::vector<std::string> gone;
  for (const ACInfo& i : _acSet) {
    if (std::find(vCodes.begin(), vCodes.end(), i.sAccessCode) == vCodes.end()) gone.push_back(i.sAccessCode);
  }
  for (const std::string& c : gone) RemoveAccessCode(c);
}

// Asks for feedback and commands again for each code in the set, working from a copy because the
// sends may alter the set. Audio is not part of this request.
void VoroMultiMonConnection::ReregisterAccessCodes() {
  std::vector<std::string> codes;
  for (const ACInfo& i : _acSet) codes.push_back(i.sAccessCode);
  for (const std::string& c : codes) AddAccessCode(c);
}

void VoroMultiMonConnection::LoadWaitingCodes(bool bReconnect) {
  if (!_vCodesWaiting.empty()) {
    std::vector<std::string> waiting;
    // Emptied before loading, because LoadNewAccessCodeList stores the list again if the
    // connection is still not ready. Finding codes here afterwards is how the warning below
    // detects that.
    waiting.swap(_vCodesWaiting);
    LoadNewAccessCodeList(waiting);
    if (!_vCodesWaiting.empty()) {
      log->printToLog("WARNING: connection reported complete, but waiting ACs not registered\n");
    }
  } else if (bReconnect) {
    ReregisterAccessCodes();
  }
}

// A first connection has nothing to renew, so false is passed and just a waiting list is loaded,
// ahead of the base class's own handling.
void VoroMultiMonConnection::DoConnectionSuccess() {
  LoadWaitingCodes(false);
  VoroConnection::DoConnectionSuccess();
}

// After a reconnect the codes in the set are requested again, unless a list is waiting, which then
// takes precedence.
void VoroMultiMonConnection::DoReconnectComplete() {
  LoadWaitingCodes(true);
  VoroConnection::DoReconnectComplete();
}

}  // namespace VoroAPI

// The session hooks' defaults and the two session services the state
// machines call: joining an access code (also to restore one after a loss)
// and the version query after a relay connect.
#include "AccessControlNetMessage.h"
#include "LogPrint.h"
#include "VersionQueryNetMessage.h"
#include "VoroConnection.h"

namespace VoroAPI {

void VoroConnection::DoConnectionSuccess() {
  if (!_bReconnectDataAvailable) ReportConnectionSuccess();
}

void VoroConnection::DoReconnectComplete() {
  if (_vel != nullptr) _vel->OnReconnectComplete();
}

void VoroConnection::DoProcessCaptionNetMsg(DavAde::NetMessage) {}
void VoroConnection::DoProcessChatNetMsg(DavAde::NetMessage) {}
void VoroConnection::DoProcessAccessRespNetMsg(DavAde::NetMessage) {}
void VoroConnection::DoProcessVideoNetMsg(DavAde::NetMessage) {}
void VoroConnection::DoProcessExtendedNetMsg(DavAde::NetMessage) {}
bool VoroConnection::inStandby() { return false; }

void VoroConnection::ChangeAccessCode(std::string sNewAccessCode) {
  // The relay link carries no password: the connection server checked it at log-in.
  const VoroLoginInfo who = RelayLoginInfo();
  DavAde::AccessControlNetMessage request(who._sUserName, who._sPassword, who._sCompanyName, sNewAccessCode);
  _sPendingAC = std::move(sNewAccessCode);
  SendToRS(request);
}

void VoroConnection::SendVersionQuery() {
  DavAde::VersionQueryNetMessage query(_sProduct, _sVersion);
  SendToRS(query);
}

}  // namespace VoroAPI

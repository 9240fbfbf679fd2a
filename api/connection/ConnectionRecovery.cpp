// What a VoroConnection does when a link is lost, when the relay logs it
// out, when it is redirected and when the application closes it; and the
// rotation of the server and gateway queues.
#include "LogPrint.h"
#include "RedirectRequestNetMessage.h"
#include "VoroConnection.h"

namespace VoroAPI {

void VoroConnection::SwitchServers() {
  if (_vci._bCCGatewayEnable && _ccGatewayQ.size() > 1) {
    if (_bCCGatewaySwitchToggle) {
      _ccGatewayQ.push_back(_ccGatewayQ.front());
      _ccGatewayQ.pop_front();
      _bCCGatewaySwitchToggle = false;
      return;
    }
    _bCCGatewaySwitchToggle = true;
  }
  if (_serverQ.empty()) return;
  _serverQ.push_back(_serverQ.front());
  _serverQ.pop_front();
}

void VoroConnection::ConnectionBroken_CS() {
  // A server with no relay to offer closes the link right after granting
  // the log-in, before any ticket, or after saying so in place of an
  // answer: the application hears why it waits, not only that it does.
  const bool bNoRelay = (_cs.state() == CsState::kLoginAnswerWait && _bNoticeAtLogin) ||
                        (_cs.state() == CsState::kActive && !_bTicketSinceLogin);
  _bNoticeAtLogin = false;
  // A ticket request goes with the link: the next log-in asks again, or a
  // client whose relay refused its ticket would wait for an answer that never comes.
  CloseCSLink(CsEvent::kLost);
  if (_rs.state() != RsState::kStart) {
    log->printToLog("TRACE: Relay active, allowing auth server connection to lapse\n");
    return;
  }
  if (_recovery.phase() == SessionRecovery::Phase::kIdle) return;
  _recovery.OnSessionLost("connection-server link lost, no relay in use");
  if (bNoRelay) {
    log->printToLog(
        "WARNING: the connection server closed the link at the log-in without a relay ticket: it may have no relay "
        "server to offer; trying again\n");
    VoroNoRelayException e;
    ReportConnectionError(e);
    if (_recovery.phase() == SessionRecovery::Phase::kIdle) return;
  }
  SwitchServers();
  log->printToLog("TRACE: launching attempt at re-connection\n");
  ScheduleResume();
}

void VoroConnection::ConnectionBroken_RS() {
  const bool bWasUp = _rs.state() == RsState::kActive;
  CloseRSLink(RsEvent::kLost);
  // With the connection server lapsed too, every failed attempt from here
  // on must bring the next.
  if (bWasUp) _recovery.OnSessionLost("relay link lost");
  // The next ticket, or new ones, in any phase: the relay machine moves on
  // from a relay that failed it.
  ScheduleResume();
}

void VoroConnection::ScheduleResume() {
  _recovery.Schedule(Alive([this] { ResumeSession(); }));
}

void VoroConnection::ResumeSession() {
  if (_rs.state() != RsState::kStart) return;
  if (ValidTicket()) {
    ConnectToRS();
  } else if (_cs.state() == CsState::kActive) {
    RequestNewConnectionTickets();
  } else if (_cs.state() == CsState::kStart) {
    ReconnectToCS();
  }
  // Otherwise a log-in is under way: its connect order brings the relay.
}

void VoroConnection::ReconnectToCS() {
  if (_cs.state() != CsState::kStart || _rs.state() != RsState::kStart) return;
  if (_bInBlockingLoop) {
    // The blocking loop that runs us goes on with the new attempt.
    try {
      ConnectToCS();
    } catch (VoroException& e) {
      ReportConnectionError(e);
      if (_recovery.Recovering()) ScheduleResume();
    }
    return;
  }
  Open(_bUsingBlockingOpens);
}

void VoroConnection::_sessionStateLost() {
  if (!_sCurrentAC.empty()) {
    log->printToLog("INFO: session reset. But will try to reconnect to AC %s when able\n", _sCurrentAC.c_str());
    // A relay link dropped just before (forced log-out) has already armed
    // caption control for this code and cleared _bActiveCaptioner: keep it.
    const bool bArmed = _recovery.RestorePending() && _recovery.RestoreCaptioning() &&
                        _recovery.RestoreAccessCode() == _sCurrentAC;
    _recovery.ArmRestore(_sCurrentAC, _bActiveCaptioner || _recovery.ContinueCaptioning() || bArmed);
  }
  _sCurrentAC.clear();
  _sPendingAC.clear();
  _bActiveCaptioner = false;
  _bCaptionControlPending = false;
  _bEncoderConnected = false;
  _recovery.ContinueCaptioningDone();
  _relayTickets.Clear();
}

void VoroConnection::ForcedLogout() {
  log->printToLog("TRACE: received logout command from relay server\n");
  _relayTickets.Clear();
  if (_bAutoReconnectOnForcedLogout) {
    log->printToLog("TRACE: going to close connections, then try to connect again\n");
    DisconnectFromRS();
    DisconnectFromCS();
    _recovery.OnSessionLost("logged out by the relay");
    Post([this] { ReconnectToCS(); });
    return;
  }
  Close();
  VoroForcedLogoutException e;
  ReportConnectionError(e);
}

void VoroConnection::DoProcessRedirect(DavAde::NetMessage msg) {
  DavAde::RedirectRequestNetMessage redirect;
  (void)redirect.bCreateFromNetMsg(msg);
  const std::string sAddress = redirect.GetCSAddress();
  log->printToLog("INFO: server suggests redirect to %s\n", sAddress.c_str());
  if (sAddress.empty()) return;
  if (sAddress.size() > VoroConnectionInfo::kMaxHostLength) {
    log->printToLog("WARNING: redirect address too long, ignored\n");
    return;
  }
  log->printToLog("Closing existing server connection\n");
  if (!_sPendingAC.empty()) _sCurrentAC = _sPendingAC;
  _bIDContinue = false;
  DisconnectFromCS();
  DisconnectFromRS();
  _relayTickets.Clear();
  VoroConnectionInfo old = _vci;
  _vci = VoroConnectionInfo(sAddress);
  if (old._bCCGatewayEnable) _vci.EnableCCGateway(true, old._sCCGatewayPrimaryAddr, old._sCCGatewayBackupAddr);
  AddAlternateServer(old);
  _recovery.OnSessionLost("redirected");
  Post([this] { ReconnectToCS(); });
}

void VoroConnection::Close() {
  DisconnectFromRS();
  DisconnectFromCS();
  _recovery.OnClose();
  _relayTickets.Clear();
  _bActiveCaptioner = false;
  _bCaptionControlPending = false;
  _bEncoderConnected = false;
  _bIDContinue = false;
  _sPendingAC.clear();
  _sCurrentAC.clear();
}

}  // namespace VoroAPI

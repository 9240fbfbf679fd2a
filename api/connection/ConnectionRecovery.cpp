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
  _bCSAsyncActive = false;
  ++_nCSReadGen;
  _connState = vcs_START;
  _scConn.CloseConnection();
  // A ticket request goes with the link: the next log-in asks again, or a
  // client whose relay refused its ticket would wait for an answer that never comes.
  _relayTicketRequestPending = false;
  if (_relayState != vrs_START) {
    log->printToLog("TRACE: Relay active, allowing auth server connection to lapse\n");
    return;
  }
  _bReconnecting = true;
  _reconnectBackoff.OnSessionLost();
  SwitchServers();
  log->printToLog("TRACE: launching attempt at re-connection\n");
  ScheduleReconnect([this] { ReconnectToCS(); });
}

void VoroConnection::ReconnectToCS() {
  if (_connState != vcs_START || _relayState != vrs_START) return;
  if (_bInBlockingLoop) {
    // The blocking loop that runs us goes on with the new attempt.
    try {
      ConnectToCS();
    } catch (VoroException& e) {
      ReportConnectionError(e);
    }
    return;
  }
  Open(_bUsingBlockingOpens);
}

void VoroConnection::ConnectionBroken_RS() {
  DisconnectFromRS();
  _reconnectBackoff.OnSessionLost();
  ScheduleReconnect([this] {
    if (_relayState != vrs_START) return;
    try {
      ConnectToRS();
    } catch (VoroException& e) {
      ReportConnectionError(e);
    }
  });
}

void VoroConnection::ScheduleReconnect(std::function<void()> task) {
  // A timer between attempts: a server that drops every client at once
  // sees them spaced out, and no open ever nests inside another.
  if (!_reconnectTimer) _reconnectTimer = std::make_unique<boost::asio::steady_timer>(_ios);
  const std::chrono::milliseconds delay = _reconnectBackoff.NextDelay();
  log->printToLog("TRACE: next connection attempt in %lld ms\n", static_cast<long long>(delay.count()));
  _reconnectTimer->expires_after(delay);
  _bReconnectScheduled = true;
  _reconnectTimer->async_wait(Alive([this, delay, task = std::move(task)](const boost::system::error_code& ec) {
    if (ec) return;
    _bReconnectScheduled = false;
    log->printToLog("TRACE: connection attempt after waiting %lld ms\n", static_cast<long long>(delay.count()));
    task();
  }));
}

void VoroConnection::_sessionStateLost() {
  if (!_sCurrentAC.empty()) {
    log->printToLog("INFO: session reset. But will try to reconnect to AC %s when able\n", _sCurrentAC.c_str());
    // A relay link dropped just before (forced log-out) has already armed
    // caption control for this code and cleared _bActiveCaptioner: keep it.
    const bool bArmed = _bReconnectDataAvailable && _bReconnectCaptioning && _sReconnectAC == _sCurrentAC;
    _bReconnectDataAvailable = true;
    _sReconnectAC = _sCurrentAC;
    _bReconnectCaptioning = _bActiveCaptioner || _bContinueCaptioning || bArmed;
  }
  _sCurrentAC.clear();
  _sPendingAC.clear();
  _bActiveCaptioner = false;
  _bCaptionControlPending = false;
  _bEncoderConnected = false;
  _bContinueCaptioning = false;
  _bTriedToContinueCaptioning = false;
  _relayTickets.Clear();
}

void VoroConnection::ForcedLogout() {
  log->printToLog("TRACE: received logout command from relay server\n");
  _relayTickets.Clear();
  if (_bAutoReconnectOnForcedLogout) {
    log->printToLog("TRACE: going to close connections, then try to connect again\n");
    DisconnectFromRS();
    DisconnectFromCS();
    Post([this] { Open(_bUsingBlockingOpens); });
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
  Post([this] { Open(_bUsingBlockingOpens); });
}

void VoroConnection::Close() {
  if (_reconnectTimer) _reconnectTimer->cancel();
  _bReconnectScheduled = false;
  _reconnectBackoff.Reset();
  DisconnectFromRS();
  DisconnectFromCS();
  _relayTickets.Clear();
  _bActiveCaptioner = false;
  _bCaptionControlPending = false;
  _bReconnectDataAvailable = false;
  _bTriedToContinueCaptioning = false;
  _bReconnecting = false;
  _bContinueCaptioning = false;
  _bEncoderConnected = false;
  _bIDContinue = false;
  _nTicketRefusals = 0;
  _sPendingAC.clear();
  _sCurrentAC.clear();
}

}  // namespace VoroAPI

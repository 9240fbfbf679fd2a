// The connection-server and relay state machines of VoroConnection: open,
// connect, challenge and log-in, relay tickets, the relay connect with the
// front ticket, UDP registration and the dispatch of each link's messages.
#include <arpa/inet.h>

#include <boost/asio/error.hpp>

#include "CaptionResponseNetMessage.h"
#include "ChatNetMessage.h"
#include "ChallengeNetMessage.h"
#include "ClientFiles.h"
#include "ConnectOrderNetMessage.h"
#include "EncoderResponseNetMessage.h"
#include "Ipv4Text.h"
#include "LogPrint.h"
#include "LoginMessage.h"
#include "MultiServiceEncoderResponseNetMessage.h"
#include "NetUtils.h"
#include "RelayConnectNetMessage.h"
#include "ResponseNetMessage.h"
#include "ServerListNetMessage.h"
#include "StatusKeyPostNetMessage.h"
#include "TicketRequestNetMessage.h"
#include "VersionAnswerNetMessage.h"
#include "VoroConnection.h"

namespace VoroAPI {

namespace {

using DavAde::NetMessageType;
using DavAde::ReturnCode;
namespace asio = boost::asio;

// Runs the two links of a session as state machines: _cs goes from a connect through the challenge
// to the log-in answer, _rs from a connect to the relay's answer to a ticket. After a granted
// log-in a connect order brings a ticket into _relayTickets, ConnectToRS presents the front one to
// the relay it names, and RegisterUDP uses the stored ticket again for the audio programs.
// Failures are reported to the listener, and while _recovery is recovering they lead to another
// attempt through ScheduleResume. Incoming messages are dispatched by type from one table for each
// link, and several handlers check the state or the sender before they act.
std::string DottedAddress(uint32_t addrNetworkOrder) { return DavAde::Ipv4Text(addrNetworkOrder); }

// The ticket store gives ports in network order inside an int; the cast keeps the low 16 bits,
// which ntohs then turns. On a little-endian host 0x5000 becomes 0x0050, which is port 80.
uint16_t HostPort(int portNetworkOrder) { return ntohs(static_cast<uint16_t>(portNetworkOrder)); }

long TypeOf(const DavAde::NetMessage& msg) { return msg.GetNetMsgType().lValue; }

// The raw message stays usable afterwards: OnServerNotice reads it through this and then hands the
// same message to DoProcessChatNetMsg, which parses it again.
template <class Msg>
Msg Parsed(DavAde::NetMessage& msg) {
  Msg out;
  (void)out.bCreateFromNetMsg(msg);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- opening

void VoroConnection::Open(bool bBlocking) {
  // Kept because ReconnectToCS opens again in the same manner, blocking or not.
  _bUsingBlockingOpens = bBlocking;
  // Taken before the checks throw. An Open refused because an attempt is already under way must
  // not schedule a resume of its own; that attempt takes care of its own failure.
  const bool bIdle = _cs.state() == CsState::kStart && _rs.state() == RsState::kStart;
  try {
    if (!bIdle) {
      // Any other state that is not idle counts as a connect still pending, including a granted
      // log-in that waits for its relay ticket.
      if (_rs.state() == RsState::kActive) throw VoroAlreadyConnectedException();
      throw VoroConnectPendingException();
    }
    if (_vl._sCompanyName.empty() || _vl._sUserName.empty() || _vl._sPassword.empty()) {
      throw VoroUnauthorizedException();
    }
    // Outside text is checked before it reaches a fixed-size field.
    if (std::string p = _vl.Problem(); !p.empty()) {
      log->printToLog("ERROR: log-in refused before sending: %s\n", p.c_str());
      throw VoroUnauthorizedException();
    }
    if (std::string p = _vci.Problem(); !p.empty()) {
      log->printToLog("ERROR: connection settings refused: %s\n", p.c_str());
      throw VoroInvalidAddressException();
    }
    // A key file put in place after construction is picked up here.
    if (!rsaPublicKey && !_bReadPublicKey()) throw VoroInvalidKeyException();
  } catch (VoroException& e) {
    ReportConnectionError(e);
    // A recovery's own open (a key file not yet in place, say) tries again.
    if (bIdle && _recovery.Recovering()) ScheduleResume();
    return;
  }
  // Comes after the checks, so a refused open leaves the recovery as it was, and before
  // ConnectToCS, which asks it whether a session is being recovered.
  _recovery.OnOpen();
  try {
    ConnectToCS();
  } catch (VoroException& e) {
    ReportConnectionError(e);
    // When the connect itself failed, ConnectToCS has already closed the link and called
    // SwitchServers, so the resume does not simply repeat the same attempt if there is another
    // address to use.
    if (_recovery.Recovering()) {
      ScheduleResume();
    } else {
      _recovery.OnGiveUp("the connection server could not be reached");
    }
    return;
  }
  // A non-blocking open returns with the connect still under way; its result comes to the connect
  // handler.
  if (bBlocking) BlockingConnectionLoop();
}

// Starts a connect to the server at the front of the queue; the outcome comes later through
// _csConnectHandler. A return without an exception does not prove that a connect was started,
// since the listener may have called the attempt off.
void VoroConnection::ConnectToCS() {
  // Thrown outside the try block below: no link has been touched yet, and there is no queue entry
  // to move on from.
  if (_serverQ.empty()) {
    log->printToLog("ERROR: no connection server address to connect to\n");
    throw VoroInvalidAddressException();
  }
  const std::string sServer = _serverQ.front();
  const int nPort = _vci._nRemotePort;
  // The listener is asked during a recovery with no relay in use, and true from it calls the
  // attempt off. A connect that renews tickets beside a working relay is not put to it.
  if (_rs.state() == RsState::kStart && _recovery.Recovering() && _vel != nullptr && _vel->OnReconnectAttempt()) {
    log->printToLog("WARNING - API reconnection attempt called off. Waiting.\n");
    _recovery.OnGiveUp("the application called the attempt off");
    return;
  }
  try {
    if (!_csReach.InRun()) {
      log->printToLog_str(DavAde::string_format("connecting to authentication server %s(%d)\n", sServer.c_str(), nPort));
    }
    if (_vel != nullptr) _vel->OnNewOutboundAttempt(VoroData(sServer));
    ApplyLinkSettings(_scConn);
    if (_vci._bCCGatewayEnable && !_ccGatewayQ.empty()) {
      // The port to use on the gateway is computed from the server's address and port, so it has
      // to be worked out again whenever another server reaches the front of the queue.
      const uint16_t nGatewayPort = get_gateway_hash(sServer, static_cast<unsigned>(nPort));
      log->printToLog("Using CCGateway %s:%d\n", _ccGatewayQ.front().c_str(), nGatewayPort);
      _scConn.SetAddress(_ccGatewayQ.front(), nGatewayPort);
      // The certificate is the server's, not the gateway's.
      if (_sVerifyHostName.empty()) _scConn.SetVerifyHostName(sServer);
    } else {
      _scConn.SetAddress(sServer, nPort);
    }
    _scConn.SetBindAddress(_vci._sLocalBindAddr);
    // A fresh log-in has no id until the server grants one. A heartbeat
    // stamped with the last session's id could reach the server after the
    // new log-in is granted, and the server drops a client naming another.
    if (!_bIDContinue) _scConn.SetNetMsgID(0);
    if ((_vci._nSSLMask & VoroConnectionInfo::kSSLModeCS) != 0) {
      try {
        _scConn.UseSSL();
      } catch (const boost::system::system_error& e) {
        log->printToLog("ERROR: TLS set-up failed: %s\n", e.what());
        // Turned into a VoroException so that the outer catch closes the link and moves the queue
        // on, and callers have one family of exceptions to handle.
        throw VoroSocketException();
      }
    }
    // The state moves on after this call has returned; a throw from it skips that step and goes to
    // the clean-up below.
    _scConn.OpenConnection(_csConnectHandler);
    (void)_cs.OnEvent(CsEvent::kConnectStarted);
  } catch (VoroException&) {
    DisconnectFromCS();
    // With two or more gateways enabled, successive calls alternate between turning the server
    // queue and turning the gateway queue, so servers and gateways are both tried in other
    // pairings. With fewer, each call turns the server queue.
    SwitchServers();
    throw;
  }
}

void VoroConnection::defaultCSConnectHandler(const boost::system::error_code& ec, bool bTimedOut) {
  // A connect aborted by our own close (Close, a destroyed attempt) is no failure.
  if (!bTimedOut && ec == asio::error::operation_aborted) return;
  if (!bTimedOut && !ec) {
    // Ends the run of failures before the logging is made audible again, so that the next loss is
    // logged in full.
    _csReach.Succeeded();
    QuietRepeatedAttempts(false);
    log->printToLog("TRACE: Socket established to CS, waiting for challenge number\n");
    (void)_cs.OnEvent(CsEvent::kConnected);
    // Without automatic looping nothing is read here, and the challenge waits until a read is
    // started elsewhere.
    if (_bAutoAsyncLooping) (void)BeginAsyncRead();
    return;
  }
  (void)_csReach.Failed(bTimedOut ? "CS connection timeout\n" : "Error connecting to CS\n");
  // The link is closed and the queue moved on before the listener hears of the failure. A listener
  // that calls Open from its error callback then finds _cs back at its start and the next address
  // in front.
  CloseCSLink(CsEvent::kConnectFailed);
  // A working relay carries the session without the connection server, so this failure is neither
  // reported nor followed by another attempt here.
  if (_rs.state() == RsState::kActive) return;
  SwitchServers();
  // A timeout is reported as an unreachable server, just as a refused connection or a missing
  // route is. A name that does not resolve is an invalid address, and what remains is searched for
  // a TLS reason.
  if (bTimedOut) {
    VoroServerUnreachableException e;
    ReportConnectionError(e);
  } else if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    VoroInvalidAddressException e;
    ReportConnectionError(e);
  } else if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
             ec == asio::error::network_unreachable) {
    VoroServerUnreachableException e;
    ReportConnectionError(e);
  } else {
    ReportSocketFailure();
  }
  // A failed attempt of a recovery brings the next one; a failed open is over.
  if (_recovery.Recovering()) {
    ScheduleResume();
  } else if (_rs.state() == RsState::kStart) {
    _recovery.OnGiveUp("the connection server could not be reached");
  }
  // This attempt's steps were said; the next ones, while they fail alike, are not.
  QuietRepeatedAttempts(_csReach.InRun());
}

// The link, the state machine and the recovery are switched together, so that one attempt is not
// half logged. A successful connect passes false, a failed one passes whether the run of failures
// goes on.
void VoroConnection::QuietRepeatedAttempts(bool bQuiet) {
  _scConn.SetQuietAttempts(bQuiet);
  _cs.SetQuiet(bQuiet);
  _recovery.SetQuiet(bQuiet);
}

void VoroConnection::ReportSocketFailure() {
  // The handshake's own reason, when it has one, rather than "socket error".
  switch (_scConn.LastTlsFailure()) {
    case ServerConnection::TlsFailure::kCertificateUntrusted: {
      VoroCertificateUntrustedException e;
      ReportConnectionError(e);
      return;
    }
    case ServerConnection::TlsFailure::kHostNameMismatch: {
      VoroHostNameMismatchException e;
      ReportConnectionError(e);
      return;
    }
    case ServerConnection::TlsFailure::kNotTls: {
      VoroNotTlsException e;
      ReportConnectionError(e);
      return;
    }
    // The cases above return after their own report, so the application gets one exception for
    // each failure; these two have nothing more exact to say and go on to the plain socket error.
    case ServerConnection::TlsFailure::kNone:
    case ServerConnection::TlsFailure::kOther:
      break;
  }
  VoroSocketException e;
  ReportConnectionError(e);
}

// ---------------------------------------------------------------- log-in

void VoroConnection::OnChallenge(DavAde::NetMessage& msg) {
  // A challenge in any other state must not start a second log-in; it goes to the extended hook
  // instead.
  if (_cs.state() != CsState::kChallengeWait) {
    DoProcessExtendedNetMsg(msg);
    return;
  }
  const auto challenge = Parsed<DavAde::ChallengeNetMessage>(msg);
  uint32_t sender = 0;
  msg.GetSenderID(sender);
  // IsFromServer compares the senders of relay-link messages with this id. A challenge without a
  // sender stores 0, which stands for unknown there until the log-in answer supplies one.
  _nServerSenderID = sender;
  log->printToLog("received challenge message with number %d\n", challenge.GetLoginNumber());
  SendLogin(challenge.GetLoginNumber());
}

void VoroConnection::SendLogin(int nChallenge) {
  // After a granted log-in the next one asks to continue that session. A refusal, a redirect or
  // Close clears _bIDContinue, and the log-in is then a fresh one with the product's own function.
  const DavAde::Function function = _bIDContinue ? DavAde::Function(DavAde::Function::lCONTINUE) : _fProductFunction;
  // Open makes sure of the key, but ConnectToCS does not, and it is also reached without Open, for
  // example when tickets are requested.
  if (!rsaPublicKey) throw VoroInvalidKeyException();
  DavAde::LogInNetMessage login;
  std::string sError;
  if (!BuildEncryptedLogin(_vl, function, _achClientDESKey, nChallenge, rsaPublicKey.get(), login, &sError)) {
    // Nothing unencrypted goes out; the attempt ends as a refused log-in.
    log->printToLog("ERROR: log-in not sent: %s\n", sError.c_str());
    DisconnectFromCS();
    VoroUnauthorizedException e;
    ReportConnectionError(e);
    // With a relay still connecting or in use the session goes on without this link, so the
    // recovery is not ended.
    if (_rs.state() == RsState::kStart) _recovery.OnGiveUp("the log-in could not be encrypted");
    return;
  }
  _scConn.SendNetMsg(&login);
  // Forgets notices that came before this log-in: ConnectionBroken_CS takes a notice followed by a
  // lost link as the server's reason for giving no answer.
  _bNoticeAtLogin = false;
  log->printToLog("Sending login credentials to Voro server, waiting for response\n");
  (void)_cs.OnEvent(CsEvent::kLoginSent);
}

void VoroConnection::OnLoginAnswer(DavAde::NetMessage& msg) {
  if (_cs.state() != CsState::kLoginAnswerWait) {
    DoProcessExtendedNetMsg(msg);
    return;
  }
  const auto answer = Parsed<DavAde::ResponseNetMessage>(msg);
  uint32_t sender = 0;
  msg.GetSenderID(sender);
  // An answer without a sender keeps the id learned from the challenge.
  if (sender != 0) _nServerSenderID = sender;
  switch (answer.GetReturnCode().lValue) {
    case ReturnCode::lOK: {
      log->printToLog("Voro login accepted\n");
      // The granted id goes to both links and all audio programs, and tickets are presented under
      // it. It has to be in place before the steps below, which may ask for tickets or start a
      // relay connect.
      _nID = answer.GetClientID();
      _scConn.SetNetMsgID(static_cast<int>(_nID));
      _scRelay.SetNetMsgID(static_cast<int>(_nID));
      DavAde::nSenderID = _nID;
      for (auto& prog : _rtpAudio) prog.SetNetMsgID(static_cast<int>(_nID));
      // The relay link is not active, so control of captions has to be asked for again. The flag
      // becomes a wish to continue, which DoProcessAccessRespNetMsg acts on once the relay grants
      // the access code.
      if (_rs.state() != RsState::kActive && _bIDContinue && _bActiveCaptioner) {
        log->printToLog("CS connection restored, but need to restore active captioning state\n");
        _bActiveCaptioner = false;
        _recovery.SetContinueCaptioning();
      }
      // The relay link outlived the connection server's, so nothing is reconnected, but without a
      // valid ticket the audio could not be registered again.
      if (_rs.state() == RsState::kActive && _bIDContinue && !ValidTicket()) {
        log->printToLog("Asking server to provide refreshed UDP registration ticket for continued session\n");
        RequestNewUDPTickets();
      }
      _recovery.ClearTriedToContinueCaptioning();
      _recovery.OnLoginGranted();
      // Starts afresh with each grant. If the link is lost while this is still false and no relay
      // is in use, ConnectionBroken_CS reads it as a server with no relay to offer.
      _bTicketSinceLogin = false;
      _bIDContinue = true;
      (void)_cs.OnEvent(CsEvent::kLoginAccepted);
      // Back in with the relay still to reach and a ticket in hand: no
      // connect order will come for it, and a relay attempt that was waiting
      // gave way to this log-in, so go on to the relay now.
      if (_rs.state() == RsState::kStart && _recovery.Recovering() && ValidTicket()) ConnectToRS();
      return;
    }
    case ReturnCode::lNO_CONTINUE:
      log->printToLog("Voro server denied request to continue previous session\n");
      // Arms the restore from the current code and the captioner flag, then clears both.
      // CloseRSLink, reached below, so finds no captioning to arm and does not replace the restore
      // with an empty code.
      _sessionStateLost();
      _bIDContinue = false;
      _relayTickets.Clear();
      CloseCSLink(CsEvent::kLoginRefused);
      if (_rs.state() != RsState::kStart) {
        log->printToLog("Removing relay server connection since session continue failed to CS\n");
        // ReconnectToCS does nothing unless both machines are at their start, so the relay link
        // has to go before the reconnect posted below runs.
        DisconnectFromRS();
      }
      _recovery.OnSessionLost("the server would not continue the session");
      // Posted: a blocking re-open must not run nested in this dispatch.
      Post([this] { ReconnectToCS(); });
      return;
    default: {
      // The next attempt asks for a new session instead of continuing the refused one, and
      // ConnectToCS then stamps id 0 on the link until it is granted.
      _bIDContinue = false;
      log->printToLog("Voro server rejected login credentials\n");
      CloseCSLink(CsEvent::kLoginRefused);
      VoroUnauthorizedException e;
      ReportConnectionError(e);
      // The relay link still carries the session or is on its way up, so the refusal costs no more
      // than this link.
      if (_rs.state() != RsState::kStart) return;
      if (!_recovery.Recovering()) {
        _recovery.OnGiveUp("the log-in was refused");
        return;
      }
      // The server answers a database fault as it answers a wrong password,
      // so a session being recovered is never given up for it: it waits
      // longer after each refusal and tries again.
      const auto delay = _recovery.ScheduleAfterRefusal(Alive([this] { ResumeSession(); }));
      // The delay counts milliseconds, and adding 500 rounds it to the nearest second: 1499 is
      // logged as 1 and 1500 as 2.
      log->printToLog(
          "WARNING: log-in refused: check the company, user name and password (and pub.key), or the connection "
          "server's database may be failing; trying again in %lld s\n",
          static_cast<long long>((delay.count() + 500) / 1000));
      return;
    }
  }
}

// ---------------------------------------------------------------- tickets

void VoroConnection::RequestNewConnectionTickets() {
  try {
    // The inner block deals with a missing or broken link by connecting again, since the log-in
    // that follows can bring a ticket without this request. The outer one handles a failure of
    // that connect as well.
    try {
      DavAde::TicketRequestNetMessage request(0, DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
      _scConn.SendNetMsg(&request);
      log->printToLog("TRACE: sent ticket request message\n");
      _relayTicketRequestPending = true;
    } catch (const VoroNoConnectionException&) {
      log->printToLog("INFO: need to establish CS connection to send ticket request message\n");
      // In any other state a connect or log-in is already under way, and a second one would
      // disturb it.
      if (_cs.state() == CsState::kStart) ConnectToCS();
    } catch (const VoroBrokenConnectionException&) {
      log->printToLog("WARNING: failure sending ticket request message to CS\n");
      // A broken link still has its old state; closing it brings _cs back to its start before the
      // new connect.
      DisconnectFromCS();
      ConnectToCS();
    }
  } catch (VoroException& e) {
    log->printToLog("WARNING: exception trying to reconnect to auth server for tickets\n");
    // With the relay working, the missing tickets do no harm yet, so the application is not
    // troubled with the error.
    if (_rs.state() == RsState::kActive) return;
    log->printToLog("TRACE: will trigger connect error callback if available\n");
    ReportConnectionError(e);
    if (_recovery.Recovering()) ScheduleResume();
  }
}

void VoroConnection::RequestNewUDPTickets() {
  try {
    // Names the relay in use, where RequestNewConnectionTickets passes 0. The answer is a connect
    // order with the UDP request code, which OnConnectOrder passes on to RegisterUDP.
    DavAde::TicketRequestNetMessage request(_nConnectedToRelayID, DavAde::RequestCode(DavAde::RequestCode::lUDP_REG));
    _scConn.SendNetMsg(&request);
  } catch (const VoroNoConnectionException&) {
    try {
      // The request itself is not kept for later. When the continued log-in is granted,
      // OnLoginAnswer asks again if the relay is still up and no valid ticket has come.
      if (_cs.state() == CsState::kStart) ConnectToCS();
    } catch (VoroException& e) {
      log->printToLog("WARNING: exception trying to reconnect to auth server for audio tickets\n");
      if (_rs.state() == RsState::kActive) return;
      log->printToLog("TRACE: will trigger connect error callback if available\n");
      ReportConnectionError(e);
    }
  }
}

void VoroConnection::OnConnectOrder(DavAde::NetMessage& msg) {
  _relayTicketRequestPending = false;
  auto order = Parsed<DavAde::ConnectOrderNetMessage>(msg);
  switch (order.GetRequestCode().lValue) {
    case DavAde::RequestCode::lCONNECT:
      log->printToLog("saving relay ticket\n");
      _relayTickets.Add(order);
      _bTicketSinceLogin = true;
      // With a relay connecting or in use the new ticket is left in the store, at hand for a
      // refusal or a lost link.
      if (_rs.state() != RsState::kStart) return;
      // A wait armed during an outage that a granted log-in has since ended
      // holds nothing back: the fresh ticket is used now. A wait armed after
      // that (relays refusing tickets) is sat out, and the ticket with it.
      if (_recovery.GrantedSinceScheduled()) {
        log->printToLog("TRACE: fresh relay ticket after the outage: connecting now, not after the wait\n");
        _recovery.CancelWait();
      }
      // CancelWait above has ended an outdated wait, so a wait still found here is one to be sat
      // out; ResumeSession uses the ticket when it ends.
      if (!_recovery.Scheduled()) ConnectToRS();
      return;
    case DavAde::RequestCode::lUDP_REG:
      log->printToLog("received ticket for udp re-registration\n");
      // Does not set _bTicketSinceLogin: a ticket for audio registration does not show that the
      // server has a relay to connect to.
      _relayTickets.Add(order);
      RegisterUDP();
      return;
    default:
      log->printToLog("WARNING: connect order with request code %ld ignored\n", order.GetRequestCode().lValue);
      return;
  }
}

void VoroConnection::OnServerList(DavAde::NetMessage& msg) {
  const auto list = Parsed<DavAde::ServerListNetMessage>(msg);
  uint32_t addrs[16] = {};
  int n = 0;
  list.GetAddresses(addrs, &n);
  if (n < 0) n = 0;
  // The count is held between 0 and 16, the size of addrs, before it is used as a length for
  // saving.
  if (n > 16) n = 16;
  (void)SaveServerAddresses(ServersFilePath(), addrs, n);
  PopulateServerList();
}

// A ticket request that got no answer so counts as pending until the next heartbeat at the latest,
// and not for as long as the link lasts.
void VoroConnection::OnCSHeartbeat(DavAde::NetMessage&) { _relayTicketRequestPending = false; }

void VoroConnection::OnServerNotice(DavAde::NetMessage& msg) {
  // Only the connection server writes on this link: what it says before it
  // answers the log-in is why it will not.
  if (_cs.state() == CsState::kLoginAnswerWait) _bNoticeAtLogin = true;
  const auto chat = Parsed<DavAde::ChatNetMessage>(msg);
  char bytes[DavAde::NetMessage::nMAX_MSG_LEN] = {};
  int nLen = 0;
  chat.GetChat(bytes, nLen);
  std::string sText(bytes, static_cast<size_t>(std::max(nLen, 0)));
  // The length 3 makes the NUL one of the characters searched for; a plain literal would end
  // before it. The text is cut at the first CR, LF or NUL, so "closing\r\nbye" is logged as
  // "closing" on one line.
  sText = sText.substr(0, sText.find_first_of(std::string("\r\n\0", 3)));
  log->printToLog("INFO: the connection server says: %s\n", printableStr(sText.data(), static_cast<int>(sText.size()), DavAde::asciiAndHex).c_str());
  // The listener gets the notice as an ordinary chat line, in full up to a NUL.
  DoProcessChatNetMsg(msg);
}

// ---------------------------------------------------------------- relay

void VoroConnection::ConnectToRS() {
  // Nothing is lost by returning here: the connect order that answers the request calls this
  // method again, directly or after a wait.
  if (!ValidTicket()) {
    log->printToLog("waiting for relay tickets\n");
    RequestNewConnectionTickets();
    return;
  }
  try {
    const uint32_t addr = _relayTickets.GetRelayAddress();
    const std::string sRelay = DottedAddress(addr);
    const int nMask = _vci._nSSLMask;
    const int nSslPort = _relayTickets.GetRelaySSLPort();
    int nPort = _relayTickets.GetRelayTCPPort();  // network order
    bool bTls = false;
    if ((nMask & VoroConnectionInfo::kSSLModeRsForce) != 0) {
      bTls = true;
      if (nSslPort != 0) {
        nPort = nSslPort;
      } else {
        // A relay that advertises no TLS port is tried two above its TCP port, so 5000 gives 5002.
        // The sum is made in host order and turned back, because adding 2 to the swapped value
        // would change the high byte on a little-endian host.
        nPort = htons(static_cast<uint16_t>(HostPort(nPort) + 2));
      }
    } else if ((nMask & VoroConnectionInfo::kSSLModeRsWhenAdvertised) != 0) {
      // The milder mode uses TLS when the relay advertises a port for it and otherwise stays with
      // the open link on the TCP port; the forced mode above has no such fallback.
      if (nSslPort != 0) {
        bTls = true;
        nPort = nSslPort;
      } else {
        log->printToLog("SSL mode supported by this client, but not advertised by the relay\n");
      }
    }
    const uint16_t nHostPort = HostPort(nPort);
    log->printToLog_str(DavAde::string_format("TRACE: opening new %s connection to relay server %s(%d)\n",
                                              bTls ? "SSL" : "open", sRelay.c_str(), nHostPort));
    if (_vel != nullptr) _vel->OnNewOutboundAttempt(VoroData(sRelay));
    ApplyLinkSettings(_scRelay);
    if (_vci._bCCGatewayEnable && !_ccGatewayQ.empty()) {
      const uint16_t nGatewayPort = get_gateway_hash(sRelay, nHostPort);
      log->printToLog("Using CCGateway %s:%d\n", _ccGatewayQ.front().c_str(), nGatewayPort);
      _scRelay.SetAddress(_ccGatewayQ.front(), nGatewayPort);
      // As on the other link, the certificate has to name the relay and not the gateway, unless
      // the application has set a name of its own.
      if (_sVerifyHostName.empty()) _scRelay.SetVerifyHostName(sRelay);
    } else {
      // This call gets the address and port as the ticket holds them, in network order; the
      // gateway hash above takes the port in host order.
      _scRelay.SetAddress(static_cast<long>(addr), nPort);
    }
    if (bTls) {
      try {
        _scRelay.UseSSL();
      } catch (const boost::system::system_error& e) {
        log->printToLog("ERROR: TLS set-up failed: %s\n", e.what());
        throw VoroSocketException();
      }
    }
    _scRelay.SetBindAddress(_vci._sLocalBindAddr);
    _scRelay.OpenConnection(_rsConnectHandler);
    (void)_rs.OnEvent(RsEvent::kConnectStarted);
  } catch (VoroException& e) {
    // The front ticket is given up before ConnectionBroken_RS schedules the next attempt. With two
    // tickets in store the second relay is tried next, and with none left ResumeSession asks for
    // new ones.
    log->printToLog("relay connection failed: %s\n", e.what());
    (void)_relayTickets.bNextTicket();
    ConnectionBroken_RS();
  }
}

void VoroConnection::defaultRSConnectHandler(const boost::system::error_code& ec, bool bTimedOut) {
  if (!bTimedOut && ec == asio::error::operation_aborted) return;
  if (!bTimedOut && !ec) {
    log->printToLog("TRACE: Socket established to RS\n");
    try {
      // The store may have changed while the connect was under way, so the ticket is checked again
      // before it is read.
      if (!ValidTicket()) throw VoroNoConnectionException();
      // Read from the same ticket that is presented below. IsFromServer and the request for UDP
      // tickets rely on this id until the link is closed.
      _nConnectedToRelayID = _relayTickets.GetRelayID();
      unsigned char ticket[RelayTicketStore::TICKET_MAX_BYTES];
      int nLen = 0;
      _relayTickets.GetRelayTicket(ticket, &nLen);
      DavAde::RelayConnectNetMessage connect(_nID, ticket, nLen);
      (void)_rs.OnEvent(RsEvent::kTicketPresented);
      // The state has moved to waiting for the answer before the send, because OnRelayAnswer
      // treats a response as the ticket's answer in that state alone.
      _scRelay.SendNetMsg(&connect);
      log->printToLog("TRACE: waiting for relay ticket resp\n");
      if (_bAutoAsyncLooping) (void)BeginAsyncRead();
    } catch (VoroException&) {
      log->printToLog("WARNING: error sending relay ticket\n");
      // The ticket is not given up here, unlike after a failed connect: the relay was reached and
      // has refused nothing.
      ConnectionBroken_RS();
    }
    return;
  }
  if (bTimedOut) {
    log->printToLog("WARNING: RS connection timeout\n");
  } else {
    log->printToLog("Error: connecting to RS: %s\n", ec.message().c_str());
  }
  (void)_rs.OnEvent(RsEvent::kConnectFailed);
  (void)_relayTickets.bNextTicket();
  ConnectionBroken_RS();
}

void VoroConnection::OnRelayAnswer(DavAde::NetMessage& msg) {
  const auto answer = Parsed<DavAde::ResponseNetMessage>(msg);
  const long code = answer.GetReturnCode().lValue;
  // The relay answers a presented ticket and a UDP registration with the same message type; the
  // state tells which of the two is meant.
  if (_rs.state() == RsState::kTicketAnswerWait) {
    if (code == ReturnCode::lOK) {
      log->printToLog("TRACE: successfully connected to relay\n");
      (void)_rs.OnEvent(RsEvent::kTicketAccepted);
      _recovery.OnRelayAccepted();
      // The session is up whatever the steps below meet: it is announced
      // first, and none of them throws past here.
      DoConnectionSuccess();
      if (_rs.state() != RsState::kActive) return;  // the listener closed it
      RegisterUDP();
      if (!_sVersion.empty() || !_sProduct.empty()) {
        try {
          SendVersionQuery();
        } catch (VoroException& e) {
          log->printToLog("WARNING: version query not sent: %s\n", e.what());
        }
      }
      if (_recovery.RestorePending()) {
        // The default code needs no request to be restored, so the restore ends here. For any
        // other code it goes on in DoProcessAccessRespNetMsg when the relay answers.
        if (_recovery.RestoreAccessCode() == kDefaultChatAC) {
          _recovery.RestoreDone();
          DoReconnectComplete();
        } else {
          log->printToLog("TRACE: automatic reconnect to AC %s\n", _recovery.RestoreAccessCode().c_str());
          ChangeAccessCode(_recovery.RestoreAccessCode());
        }
      }
    } else if (code == ReturnCode::lUNAUTHORIZED) {
      log->printToLog("ticket not accepted by relay\n");
      // Brings _rs back to its start, without which ResumeSession would do nothing after the wait.
      CloseRSLink(RsEvent::kTicketRefused);
      switch (_recovery.OnTicketRefused()) {
        // The next ticket is tried without a wait; ConnectToRS asks for new ones when the store
        // has run out.
        case SessionRecovery::Refusal::kNextTicket:
          (void)_relayTickets.bNextTicket();
          ConnectToRS();
          return;
        case SessionRecovery::Refusal::kBackOff:
          // New tickets, after a wait, rather than asking for them without end.
          _relayTickets.Clear();
          // With the store empty, ResumeSession asks the connection server for new tickets, or
          // logs in again if that link has lapsed.
          ScheduleResume();
          return;
        case SessionRecovery::Refusal::kGiveUp: {
          log->printToLog("ERROR: giving up on the relays\n");
          _relayTickets.Clear();
          DisconnectFromCS();
          _recovery.OnGiveUp("relays refused the tickets");
          VoroUnauthorizedException e;
          // Comes last, with both links closed and the recovery ended, so that a listener calling
          // Open from this callback is not refused as already connecting.
          ReportConnectionError(e);
          return;
        }
      }
    }
    // Any other code while the ticket's answer is awaited changes nothing, and the wait goes on.
    return;
  }
  if (code == ReturnCode::lUNAUTH_UDP) {
    log->printToLog("TRACE: relay rejected a UDP ticket, probably just needs refresh\n");
    // Once with the same ticket first: a refusal may answer a registration
    // that was not ours, and the connection server ends a session that
    // asks for tickets without end.
    if (!_bUdpRefusalRetried) {
      _bUdpRefusalRetried = true;
      RegisterUDP();
      return;
    }
    // Cleared so that the next ticket gets its second try too. With tickets A and B, the first
    // refusal repeats A, the second moves to B, the third repeats B, and the fourth asks for new
    // tickets.
    _bUdpRefusalRetried = false;
    if (_relayTickets.bNextTicket()) {
      RegisterUDP();
    } else {
      RequestNewUDPTickets();
    }
  }
}

void VoroConnection::RegisterUDP() {
  if (!ValidTicket()) {
    log->printToLog("Must request a new UDP registration ticket from Voro to complete registration request\n");
    // The registration is not forgotten: the connect order that brings the ticket calls
    // RegisterUDP again.
    RequestNewUDPTickets();
    return;
  }
  const uint32_t addr = _relayTickets.GetRelayAddress();
  const std::string sRelay = DottedAddress(addr);
  const uint16_t nBase = HostPort(_relayTickets.GetRelayUDPPort());
  unsigned char ticket[RelayTicketStore::TICKET_MAX_BYTES];
  int nLen = 0;
  _relayTickets.GetRelayTicket(ticket, &nLen);
  // One message with the session's id and the relay's ticket serves all programs; they differ in
  // the port it is sent to.
  DavAde::RelayConnectNetMessage registration(_nID, ticket, nLen);
  // The audio goes where the relay link goes, from the same address: an
  // engine on a host of several addresses listens on that one alone.
  const asio::ip::address_v4 local = RelayLinkAddress();
  // Each program on its own: one that cannot register leaves the others,
  // and the session, as they are.
  for (unsigned i = 0; i < kNumAudioPrograms; ++i) {
    try {
      // The programs take every second port from the ticket's UDP port up: with a base of 7000,
      // programs 0, 1 and 2 register on 7000, 7002 and 7004.
      RegisterProgram(i, addr, sRelay, static_cast<uint16_t>(nBase + 2 * i), local, registration);
    } catch (VoroException& e) {
      log->printToLog("register UDP failed on prog %u: %s\n", i, e.what());
    } catch (const boost::system::system_error& e) {
      log->printToLog("register UDP failed on prog %u: %s\n", i, e.what());
    }
  }
}

asio::ip::address_v4 VoroConnection::RelayLinkAddress() {
  const asio::ip::address a = _scRelay.LocalAddress();
  return a.is_v4() ? a.to_v4() : asio::ip::address_v4();
}

void VoroConnection::RegisterProgram(unsigned i, uint32_t addr, const std::string& sRelay, uint16_t nPort,
                                     const asio::ip::address_v4& local, DavAde::RelayConnectNetMessage& registration) {
  RTPConnection& prog = _rtpAudio[i];
  prog.BindToLinkAddress(local);
  if (_vci._bCCGatewayEnable && !_ccGatewayQ.empty()) {
    const uint16_t nGatewayPort = get_gateway_hash(sRelay, nPort);
    log->printToLog("Registering audio through CCGateway %s:%d\n", _ccGatewayQ.front().c_str(), nGatewayPort);
    // What the gateway answers from is its own affair: only its address
    // is known.
    prog.LockToRemotePort(false);
    prog.SetRemoteAddress(_ccGatewayQ.front(), nGatewayPort);
  } else {
    // The relay sends each program from the socket it takes that
    // program's registrations on.
    prog.LockToRemotePort(true);
    // The port was computed in host order and is turned back to match the address, which is still
    // in network order from the ticket.
    prog.SetRemoteAddress(addr, htons(nPort));
  }
  // A program that neither plays nor transmits sends nothing now and keeps the registration
  // instead. For program 0, the default one, that is unusual enough for a warning.
  if (_bAudioEnabled[i] || prog.bAudioTransmitting()) {
    log->printToLog("TRACE - VoroConnection: sending udp registration on prog %u, id=%d\n", i, static_cast<int>(_nID));
    prog.SendUDPRegistration(registration);
  } else {
    prog.StoreUDPTicket(registration);
    if (i == 0) log->printToLog("WARNING - default audio program not initialized or transmitting!\n");
  }
}

// ---------------------------------------------------------------- disconnecting

void VoroConnection::DisconnectFromCS() { CloseCSLink(CsEvent::kClosed); }

// Ends the link, its flags and its state together. The event says why, so that the state machine
// can tell a loss or a refusal from a plain close.
void VoroConnection::CloseCSLink(CsEvent ev) {
  _scConn.CloseConnection();
  _relayTicketRequestPending = false;
  _bCSAsyncActive = false;
  // Reads begun on the closed link belong to an earlier generation and can be told apart from
  // those of the next one.
  ++_nCSReadGen;
  // An event the present state does not accept falls back to a plain close, so the machine is not
  // left in a state whose link is gone.
  if (!_cs.OnEvent(ev)) (void)_cs.OnEvent(CsEvent::kClosed);
}

void VoroConnection::DisconnectFromRS() { CloseRSLink(RsEvent::kClosed); }

void VoroConnection::CloseRSLink(RsEvent ev) {
  for (auto& prog : _rtpAudio) prog.StopAudioPlayout();
  _scRelay.CloseConnection();
  if (!_rs.OnEvent(ev)) (void)_rs.OnEvent(RsEvent::kClosed);
  _bRSAsyncActive = false;
  ++_nRSReadGen;
  // Captioning that was held, or was still to be continued, is turned into an armed restore.
  // Clearing the flag keeps OnCaptionResponse from taking the first answer on the next link for a
  // loss of control.
  if (_bActiveCaptioner || _recovery.ContinueCaptioning()) {
    _bActiveCaptioner = false;
    // Reads the current code, so a caller that clears it has to do so after closing the link, as
    // Close does.
    _recovery.ArmRestore(_sCurrentAC, true);
    log->printToLog("Will be trying to resume active captioning on access code %s\n", _sCurrentAC.c_str());
  }
  _nConnectedToRelayID = 0;
  _relayTicketRequestPending = false;
  // The request went with the link; a code left pending would have the next ChangeAccessCode
  // refused. DoProcessRedirect copies the pending code out before it closes the links.
  _sPendingAC.clear();
}

// ---------------------------------------------------------------- dispatch

bool VoroConnection::IsFromServer(const DavAde::NetMessage& msg) const {
  // Until a challenge or a relay connect has supplied an id, both stored ids are 0 and a message
  // passes with sender 0 alone.
  uint32_t sender = 0;
  msg.GetSenderID(sender);
  // The relay only passes a client's message on under that client's own id,
  // so these ids cannot be a client's.
  return sender == 0 || (_nServerSenderID != 0 && sender == _nServerSenderID) ||
         (_nConnectedToRelayID != 0 && sender == static_cast<uint32_t>(_nConnectedToRelayID));
}

namespace {

using Conn = VoroConnection;

}  // namespace

bool VoroConnection::Dispatch(const DispatchRow* rows, size_t nRows, const std::map<long, AddedHandler>& added,
                              DavAde::NetMessage& msg) {
  const long type = TypeOf(msg);
  for (size_t i = 0; i < nRows; ++i) {
    if (rows[i].type == type) {
      (this->*rows[i].handler)(msg);
      return true;
    }
  }
  // Looked up after the built-in rows, so a handler added for a type that the table holds is not
  // called. A false return sends the message to the extended hook.
  if (auto it = added.find(type); it != added.end()) {
    it->second.handler(msg);
    return true;
  }
  return false;
}

// Each link has a table of its own because the same type means different things on them: a
// response is the log-in answer here and the relay's answer there, and chat is a server notice
// here.
void VoroConnection::ProcessCSMessage(DavAde::NetMessage msg) {
  static constexpr DispatchRow kRows[] = {
      {NetMessageType::lCHALLENGE, "challenge", &Conn::OnChallenge},
      {NetMessageType::lRESPONSE, "log-in answer", &Conn::OnLoginAnswer},
      {NetMessageType::lCONN_ORDER, "connect order", &Conn::OnConnectOrder},
      {NetMessageType::lSERVER_LIST, "server list", &Conn::OnServerList},
      {NetMessageType::lACC_RESP, "access response", &Conn::OnAccessResponse},
      {NetMessageType::lHEARTBEAT, "heartbeat", &Conn::OnCSHeartbeat},
      {NetMessageType::lCHAT, "server notice", &Conn::OnServerNotice},
  };
  if (!Dispatch(kRows, std::size(kRows), _csAdded, msg)) DoProcessExtendedNetMsg(msg);
}

void VoroConnection::ProcessRSMessage(DavAde::NetMessage msg) {
  static constexpr DispatchRow kRows[] = {
      {NetMessageType::lRESPONSE, "relay answer", &Conn::OnRelayAnswer},
      {NetMessageType::lLOGOUT, "forced logout", &Conn::OnForcedLogout},
      {NetMessageType::lCHAT, "chat", &Conn::OnChat},
      {NetMessageType::lCAPTION, "caption", &Conn::OnCaption},
      {NetMessageType::lENC_RESPONSE, "encoder response", &Conn::OnEncoderResponse},
      {NetMessageType::lACC_RESP, "access response", &Conn::OnAccessResponse},
      {NetMessageType::lCAP_RESP, "caption-control answer", &Conn::OnCaptionResponse},
      {NetMessageType::lHEARTBEAT, "heartbeat", &Conn::OnRSHeartbeat},
      {NetMessageType::lVIDEO_FEEDBACK, "video feedback", &Conn::OnVideoFeedback},
      {NetMessageType::lVERSION_A, "version notice", &Conn::OnVersionNotice},
      {NetMessageType::lREDIRECT_REQ, "redirect", &Conn::OnRedirect},
      {NetMessageType::lMULTILANGENC_RESPONSE, "multi-service encoder response",
       &Conn::OnMultiServiceEncoderResponse},
      {NetMessageType::lSTATUS_POST, "status post", &Conn::OnStatusPost},
  };
  // Connect orders reach a client on its connection-server link only.
  if (TypeOf(msg) == NetMessageType::lCONN_ORDER && !IsFromServer(msg)) {
    log->printToLog("WARNING: connect order from a client on the relay link dropped\n");
    return;
  }
  // A connect order that passed the sender test has no row in this table, so it goes to an added
  // handler or to the extended hook.
  if (!Dispatch(kRows, std::size(kRows), _rsAdded, msg)) DoProcessExtendedNetMsg(msg);
}

void VoroConnection::OnAccessResponse(DavAde::NetMessage& msg) { DoProcessAccessRespNetMsg(msg); }
void VoroConnection::OnChat(DavAde::NetMessage& msg) { DoProcessChatNetMsg(msg); }
void VoroConnection::OnCaption(DavAde::NetMessage& msg) { DoProcessCaptionNetMsg(msg); }
void VoroConnection::OnVideoFeedback(DavAde::NetMessage& msg) { DoProcessVideoNetMsg(msg); }
// Does nothing, but its row in the table keeps heartbeats away from added handlers and the
// extended hook.
void VoroConnection::OnRSHeartbeat(DavAde::NetMessage&) {}

void VoroConnection::OnForcedLogout(DavAde::NetMessage& msg) {
  // A logout closes both links, so one passed on from another client must not reach ForcedLogout.
  if (!IsFromServer(msg)) {
    log->printToLog("WARNING: logout from a client on the relay link ignored\n");
    return;
  }
  ForcedLogout();
}

void VoroConnection::OnRedirect(DavAde::NetMessage& msg) {
  // A redirect replaces the server address and drops both links, so it is accepted from the
  // servers alone.
  if (!IsFromServer(msg)) {
    log->printToLog("WARNING: redirect from a client on the relay link ignored\n");
    return;
  }
  DoProcessRedirect(msg);
}

void VoroConnection::OnStatusPost(DavAde::NetMessage& msg) {
  if (!IsFromServer(msg)) {
    log->printToLog("WARNING: status notice from a client on the relay link ignored\n");
    return;
  }
  const auto post = Parsed<DavAde::StatusKeyPostNetMessage>(msg);
  if (_vel != nullptr) _vel->OnNewStatusMessage(post.GetKey(), post.GetValue());
}

void VoroConnection::OnVersionNotice(DavAde::NetMessage& msg) {
  const auto answer = Parsed<DavAde::VersionAnswerNetMessage>(msg);
  if (_vel != nullptr) _vel->OnNewVersionNotice(VoroData(answer.GetVersion()));
}

void VoroConnection::OnEncoderResponse(DavAde::NetMessage& msg) {
  // Encoder answers concern the client in control of captions. This message type is used for
  // service 1; the others are answered through the multi-service message below.
  if (!IsActiveCaptioner() || getServiceType() != 1) return;
  const auto response = Parsed<DavAde::EncoderResponseNetMessage>(msg);
  char bytes[DavAde::NetMessage::nMAX_MSG_LEN] = {};
  int nLen = 0;
  response.GetEncoderResponse(bytes, nLen);
  if (nLen < 0) nLen = 0;
  if (_vel != nullptr) _vel->OnEncoderResponse(VoroData(std::string(bytes, static_cast<size_t>(nLen))));
}

void VoroConnection::OnMultiServiceEncoderResponse(DavAde::NetMessage& msg) {
  const auto response = Parsed<DavAde::MultiServiceEncoderResponseNetMessage>(msg);
  // The service number comes with the message, hence the parse before this test. An answer meant
  // for another service's captioner is dropped.
  if (!IsActiveCaptioner() || response.GetServiceNum() != getServiceType()) return;
  char bytes[DavAde::NetMessage::nMAX_MSG_LEN] = {};
  int nLen = 0;
  response.GetEncoderResponse(bytes, nLen);
  if (nLen < 0) nLen = 0;
  if (_vel != nullptr) _vel->OnEncoderResponse(VoroData(std::string(bytes, static_cast<size_t>(nLen))));
}

void VoroConnection::OnCaptionResponse(DavAde::NetMessage& msg) {
  const auto answer = Parsed<DavAde::CaptionResponseNetMessage>(msg);
  log->printToLog("708/709 TRACE: {2}\n");
  // Both flags are read before either changes, and together they say what the message means: both
  // set, it answers our request to end control; active alone, control was taken away; neither, it
  // was not expected; pending alone, it answers our request to start.
  const bool bPending = _bCaptionControlPending, bActive = _bActiveCaptioner;
  // Control is given up whatever return code the answer carries, and the listener is not called
  // for it.
  if (bPending && bActive) {
    _bCaptionControlPending = false;
    _bActiveCaptioner = false;
    return;
  }
  if (!bPending && bActive) {
    _bActiveCaptioner = false;
    VoroPreemptionException e;
    if (_vel != nullptr) _vel->OnCaptionControlChange(VoroResponse(false, &e));
    return;
  }
  if (!bPending) {
    log->printToLog("WARNING: unexpected caption control net msg\n");
    return;
  }
  log->printToLog("708/709 TRACE: {3}\n");
  if (answer.GetReturnCode().lValue == ReturnCode::lOK) {
    log->printToLog("708/709 TRACE: {4}\n");
    const bool bStandby = inStandby();
    // In standby the request is granted and reported as a success, but the client does not count
    // as the active captioner.
    if (!bStandby) _bActiveCaptioner = true;
    log->printToLog("TRACE: standby %d, active captioner %d\n", bStandby ? 1 : 0, _bActiveCaptioner ? 1 : 0);
    _bCaptionControlPending = false;
    VoroSuccessException ok;
    if (_vel != nullptr) _vel->OnCaptionControlChange(VoroResponse(true, &ok));
    if (_recovery.ContinueCaptioning()) _recovery.ContinueCaptioningDone();
    // The access code came back earlier and left the restore open for captioning, so this grant
    // completes it and the application is told.
    if (_recovery.RestorePending()) {
      _recovery.RestoreDone();
      DoReconnectComplete();
    }
    return;
  }
  // A refusal clears the request and leaves a pending restore as it is, so a later grant can still
  // complete it.
  _bCaptionControlPending = false;
  VoroUnauthorizedException e;
  if (_vel != nullptr) _vel->OnCaptionControlChange(VoroResponse(false, &e));
}

}  // namespace VoroAPI

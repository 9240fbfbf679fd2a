#include "RelayDispatch.h"

#include <arpa/inet.h>

#include <string>

#include "AccessCodeMembership.h"
#include "CaptionControl.h"
#include "CaptionControlNetMessage.h"
#include "CastellanGlobals.h"
#include "ChatNetMessage.h"
#include "Client.h"
#include "ConnectConfirmNetMessage.h"
#include "Disconnect.h"
#include "EncoderStatusNetMessage.h"
#include "EventLog.h"
#include "HeartbeatNetMessage.h"
#include "LogOutNetMessage.h"
#include "LostConnectionNetMessage.h"
#include "MainLoop.h"
#include "MarqueeEventRequestNetMessage.h"
#include "MarqueeEventResponseNetMessage.h"
#include "MessageSocket.h"
#include "MessageWorkers.h"
#include "NetMessageType.h"
#include "NetUtils.h"
#include "PremiumFeatureRequestNetMessage.h"
#include "PremiumFeatureResponseNetMessage.h"
#include "RelayPortNetMessage.h"
#include "RelayTickets.h"
#include "RoutingLinks.h"
#include "LogLimit.h"
#include "ServerLog.h"
#include "RelayOutbox.h"
#include "StatusKeyPostNetMessage.h"
#include "TicketRequestNetMessage.h"
#include "VoroDBConn.h"

namespace {

using DavAde::Client;
using DavAde::NetMessageType;
using DavAde::RequestCode;
using DavAde::ReturnCode;

// What one read event of a relay carries from message to message.
struct RelayEvent {
  MainThreadContext& ctx;
  const std::shared_ptr<Client>& relay;
  uint32_t nThisRelayID;
  uint32_t nNumLost = 0;
  bool bValid = true;
  VoroDBConn& db() { return *ctx.db_mainthread; }
};

struct RxMessage {
  const char* data;
  int len;
  uint32_t sender;
  std::string Bytes() const { return std::string(data, static_cast<size_t>(len)); }
};

void QueueChatAs(uint32_t relay, const std::string& name, const std::string& text, uint32_t asSender) {
  DavAde::ChatNetMessage chat(name, text.data(), static_cast<int>(text.size()));
  chat.ChangeSenderID(asSender);
  QueueRelayMessage(static_cast<int>(relay), &chat);
}

void OnConnectConfirm(RelayEvent& ev, const RxMessage& m) {
  DavAde::ConnectConfirmNetMessage msg(m.data, m.len);
  QueueRelayAttachProcessing(static_cast<uint32_t>(msg.GetClientID()), ev.nThisRelayID);
}

void OnWorkerRequest(RelayEvent& ev, const RxMessage& m) { PostRelayMessageToWorkerThreads(m.Bytes(), ev.nThisRelayID); }

void OnCaptionControl(RelayEvent& ev, const RxMessage& m) {
  DavAde::CaptionControlNetMessage msg(m.data, m.len);
  ProcessCaptionControl(ev.db(), msg, m.sender, static_cast<int>(ev.nThisRelayID));
}

void OnTicketRequest(RelayEvent& ev, const RxMessage& m) {
  DavAde::TicketRequestNetMessage msg(m.data, m.len);
  const uint32_t wanted = static_cast<uint32_t>(msg.GetClientID());
  std::string word;
  msg.GetRequestCode().ToString(word);
  writeToLog(true, "relay %u requests tickets for relay %u with request code %s\n", ev.nThisRelayID, wanted,
             word.c_str());
  if (wanted == ev.nThisRelayID) {
    writeToLog(true, "ERROR: relay %u requesting ticket to itself - ignoring self-connection request\n",
               ev.nThisRelayID);
    return;
  }
  const int rc = SendRelayTickets(ev.db(), ev.relay, static_cast<int>(wanted), msg.GetRequestCode());
  // No ticket (0) goes on with the next message: what was read already must
  // not wait for the relay's next bytes.
  if (rc < 0) ev.bValid = false;
}

void OnLogOut(RelayEvent& ev, const RxMessage& m) {
  DavAde::LogOutNetMessage msg(m.data, m.len);
  const std::string name = msg.GetName();
  client_info ci(m.sender);
  if (!ev.db().GetClientDataByID(ci)) {
    writeToLog(true, "WARNING: could not process logout, client %d not in our db\n", static_cast<int>(m.sender));
    return;
  }
  if (ci.name != name) {
    writeToLog(true, "%s has had a logout error.\n", name.c_str());
    return;
  }
  // Queued before the links go, so that the access code's members still get it.
  QueueServerChat(static_cast<int>(ev.nThisRelayID), DavAde::string_format("%s has logged out.\r\n", name.c_str()), 0,
                  m.sender);
  DisconnectFromRS(ev.db(), ci);
  writeToLog(true, "%s %s has logged out.\n", ci.company.c_str(), name.c_str());
  DBLog(ci.company, ci.accesscode, name, "LOGOUT", false, false);
}

void RepairLostTrunk(RelayEvent& ev, const client_info& lost) {
  const uint32_t other = lost.id;
  DBLog(lost.company, lost.accesscode, lost.name,
        DavAde::string_format("Relay-Relay connection broken: %d and %d", static_cast<int>(ev.nThisRelayID),
                              static_cast<int>(other)),
        false, false);
  if (ev.db().bFullRelayToRelayConnectExists(other, ev.nThisRelayID)) {
    ev.db().BreakRelayToRelayConnection(other, ev.nThisRelayID);
  }
  if (other == ev.nThisRelayID) {
    writeToLog(true, "ERROR: relay %d reporting lost connection to itself - ignoring (likely stale DB entry)\n",
               static_cast<int>(other));
    return;
  }
  if (ev.db().bPendingRelayToRelayConnectExists(other, ev.nThisRelayID)) {
    writeToLog(true, "not sending an r-to-r ticket- connect already pending\n");
    return;
  }
  writeToLog(true, "sending a new relay-to-relay ticket\n");
  const int rc = SendRelayTickets(ev.db(), ev.relay, static_cast<int>(other), RequestCode(RequestCode::lCONNECT));
  if (rc == 0) {
    writeToLog(true, "WARNING: think we lost client %d while sending a new relay ticket\n", static_cast<int>(other));
  } else if (rc < 0) {
    ev.bValid = false;
  }
  ev.db().startPendingRelayConnection(other, ev.nThisRelayID);
}

void OnLostConnection(RelayEvent& ev, const RxMessage& m) {
  DavAde::LostConnectionNetMessage msg(m.data, m.len);
  ++ev.nNumLost;
  const uint32_t lostId = static_cast<uint32_t>(msg.GetClientID());
  writeToLog(true, "relay %u reported lost connection to client %u - now %u clients lost in this message loop\n",
             ev.nThisRelayID, lostId, ev.nNumLost);
  client_info ci(lostId);
  if (!ev.db().GetClientDataByID(ci)) {
    writeToLog(true, "Client %d reported as disconnected by the relay, but that id isn't in our db any longer at all\n",
               static_cast<int>(lostId));
    return;
  }
  if (ci.relay_id != 0 && ci.relay_id != ev.nThisRelayID) {
    writeToLog(true, "But client %d has more recently been reported attached to relay %d\n", static_cast<int>(lostId),
               static_cast<int>(ci.relay_id));
    return;
  }
  if (ci.relay_id == 0) {
    if (!VoroDBConn::IsRelay(ci.usertype)) {
      writeToLog(true,
                 "Extra message from relay %u reporting client %u not attached - already detached according to our "
                 "DB, not processing further.\n",
                 ev.nThisRelayID, lostId);
      return;
    }
    RepairLostTrunk(ev, ci);
    return;
  }
  // A relay that loses many clients at once does not flood the codes with notices.
  if (ev.nNumLost <= 2) {
    QueueServerChat(static_cast<int>(ev.nThisRelayID), DavAde::string_format("%s disconnected.\r\n", ci.name.c_str()),
                    0, lostId);
  }
  QueueRelayDisconnectProcessing(lostId);
  DBLog(ci.company, ci.accesscode, ci.name, DavAde::string_format("Connection to relay server %u lost", ci.relay_id),
        false, false);
}

void OnRelayPort(RelayEvent& ev, const RxMessage& m) {
  DavAde::RelayPortNetMessage msg(m.data, m.len);
  const int tcpPort = msg.GetTcpPort();
  const int udpPort = msg.GetUdpPort();
  const int sslPort = msg.GetSslTcpPort();
  uint32_t publicAddress = msg.GetAddress();
  const uint32_t privateAddress = msg.GetPrivateAddr();
  if (tcpPort == 0 || udpPort == 0) {
    writeToLog(true, "ERROR: relay port message with port or listen IP set to 0\n");
    writeToLog(true, "Sent by relay %d; originating client id %d\n", static_cast<int>(ev.nThisRelayID),
               static_cast<int>(m.sender));
    return;
  }
  if (publicAddress == 0) {
    sockaddr_in si{};
    ev.relay->GetAddress(si);
    publicAddress = si.sin_addr.s_addr;
  }
  writeToLog(true,
             "Relay %u requesting connect at public IP %u (network-order) ports plain tcp=%d, ssl=%d and udp=%d\n",
             ev.nThisRelayID, publicAddress, tcpPort, sslPort, udpPort);
  if (privateAddress != 0) {
    writeToLog(true, "Relay %u has additionally given private listen address %u\n", ev.nThisRelayID, privateAddress);
  }
  ev.db().DB_UpdateRelayPorts(ev.nThisRelayID, publicAddress, static_cast<uint16_t>(tcpPort),
                              static_cast<uint16_t>(udpPort), static_cast<uint16_t>(sslPort), privateAddress);
}

struct EncoderStatusRow {
  const char* status;
  uint32_t set;
  uint32_t clear;
  const char* chat;  // null: none
  bool proxyReset;
};
constexpr EncoderStatusRow kEncoderStatuses[] = {
    {"Audio OK", 0x20, 0x40, nullptr, false},
    {"No Packets", 0x40, 0x20, "Audio packets not reaching server and being acknowledged\r\n", false},
    {"Proxy Disconnected", 0x400, 0xa00, "Proxy disconnect\r\n", true},
    {"Proxy Connected", 0x200, 0xc00, "Proxy fully connected\r\n", false},
    {"Proxy Waiting", 0x800, 0x600, "Proxy attempting connection...\r\n", false},
};

// The flags change for the sender's own session (a proxy's destination for
// the chat), never for an account the message body names.
void OnEncoderStatus(RelayEvent& ev, const RxMessage& m) {
  DavAde::EncoderStatusNetMessage msg(m.data, m.len);
  const std::string status = msg.GetStatus();
  const uint32_t encoderId = m.sender;
  const EncoderStatusRow* row = nullptr;
  for (const auto& r : kEncoderStatuses) {
    if (status == r.status) row = &r;
  }
  if (row == nullptr) {
    writeToLog(true, "encoder %s %s reports status %s\n", msg.GetEncoderCompany().c_str(),
               msg.GetEncoderName().c_str(), status.c_str());
    return;
  }
  client_info ci(encoderId);
  if (!ev.db().GetClientDataByID(ci)) {
    writeToLog(true, "WARNING: encoder status %s from %u, which is not in our db\n", status.c_str(), encoderId);
    return;
  }
  if (row->set == 0x40) {
    writeToLog(true, "Encoder %u reporting audio confirm issue with relay %u\n", encoderId, ev.nThisRelayID);
  }
  ev.db().WriteStatusFlags(ci.company, ci.name, row->set, row->clear);
  if (row->chat != nullptr) {
    std::string name = ci.name;
    if (VoroDBConn::IsProxyAccountType(ci.usertype)) name = ev.db().DB_GetDestinationForProxy(encoderId).second;
    QueueChatAs(ev.nThisRelayID, "Destination " + name, row->chat, encoderId);
  }
  if (row->proxyReset) {
    ProcessEncoderQuit(ev.db(), static_cast<int>(encoderId));
    ev.db().DB_CancelProxyAssociation(encoderId);
    RemoveLinks(ev.db(), encoderId, 0, 0);
  }
}

void OnEventCodeRequest(RelayEvent& ev, const RxMessage& m) {
  DavAde::MarqueeEventRequestNetMessage msg(m.data, m.len);
  const std::string code = msg.GetEventCode();
  std::string company, accessCode, banner;
  const bool found = ev.db().GetEventCodeMapping(code, company, accessCode, banner);
  DavAde::MarqueeEventResponseNetMessage answer(code, found ? ReturnCode::lOK : ReturnCode::lUNAUTHORIZED,
                                                found ? company : "", found ? accessCode : "", found ? banner : "");
  if (found) {
    writeToLog(true, "marquee event code %s mapped to %s %s\n", code.c_str(), company.c_str(), accessCode.c_str());
  } else {
    writeToLog(true, "marquee event code %s not found\n", code.c_str());
  }
  QueueToClient(static_cast<int>(ev.nThisRelayID), m.sender, answer);
}

void OnPremiumRequest(RelayEvent& ev, const RxMessage& m) {
  DavAde::PremiumFeatureRequestNetMessage msg(m.data, m.len);
  const int tx = msg.GetTransmitID();
  const int rx = msg.GetReceiveID();
  const int type = msg.GetMessageType();
  const bool grant = ev.db().DB_GetPremiumPermission(static_cast<uint32_t>(tx), static_cast<uint32_t>(rx), type);
  writeToLog(true, grant ? "granting premium permission %d on link from %d to %d\n"
                         : "denying premium permission %d on link from %d to %d\n",
             type, tx, rx);
  // Destination 0: the relay itself asked.
  DavAde::PremiumFeatureResponseNetMessage answer(tx, rx, type, grant ? ReturnCode::lOK : ReturnCode::lUNAUTHORIZED);
  QueueRelayMessage(static_cast<int>(ev.nThisRelayID), &answer);
}

void OnStatusPost(RelayEvent& ev, const RxMessage& m) {
  DavAde::StatusKeyPostNetMessage msg(m.data, m.len);
  writeToLog(true, "INFO: status key from client %u on relay %u : %s=%s\n", m.sender, ev.nThisRelayID,
             msg.GetKey().c_str(), msg.GetValue().c_str());
}

void OnHeartbeat(RelayEvent& ev, const RxMessage& /*m*/) {
  DavAde::HeartbeatNetMessage beat;
  QueueRelayMessage(static_cast<int>(ev.nThisRelayID), &beat);
}

struct RelayHandler {
  long type;
  const char* name;
  void (*handle)(RelayEvent&, const RxMessage&);
};
constexpr RelayHandler kRelayHandlers[] = {
    {NetMessageType::lCONN_CONF, "connect confirm", &OnConnectConfirm},
    {NetMessageType::lACC_CMD, "access code command", &OnWorkerRequest},
    {NetMessageType::lMULTI_AC_CTL, "multi access code control", &OnWorkerRequest},
    {NetMessageType::lCAP_CTL, "caption control", &OnCaptionControl},
    {NetMessageType::lTICK_REQ, "ticket request", &OnTicketRequest},
    {NetMessageType::lLOGOUT, "log-out", &OnLogOut},
    {NetMessageType::lLOST_CONN, "lost connection", &OnLostConnection},
    {NetMessageType::lREL_PORT, "relay port", &OnRelayPort},
    {NetMessageType::lENC_STATUS, "encoder status", &OnEncoderStatus},
    {NetMessageType::lVERSION_Q, "version report", &OnWorkerRequest},
    {NetMessageType::lAC_LIST_REQ, "access code list request", &OnWorkerRequest},
    {NetMessageType::lAC_INFO_REQ, "access code info request", &OnWorkerRequest},
    {NetMessageType::lEVENTCODE_REQ, "event code request", &OnEventCodeRequest},
    {NetMessageType::lPREMIUM_REQ, "premium feature request", &OnPremiumRequest},
    {NetMessageType::lSTATUS_POST, "status key post", &OnStatusPost},
    {NetMessageType::lHEARTBEAT, "heartbeat", &OnHeartbeat},
};

void DispatchRelayMessage(RelayEvent& ev, const RxMessage& m) {
  const long type = static_cast<uint8_t>(m.data[0]);
  for (const auto& h : kRelayHandlers) {
    if (h.type == type) {
      h.handle(ev, m);
      return;
    }
  }
  static LogLimit limit("unrecognized message type from relay");
  if (!limit.Allow()) return;
  writeToLog(true, "unrecognized message type from relay %u:\n", ev.nThisRelayID);
  printchars(m.data, m.len);
  writeToLog(false, "\n");
}

void RelayConnectionLost(RelayEvent& ev) {
  client_info ci(ev.nThisRelayID);
  if (ev.db().GetClientDataByID(ci)) {
    writeToLog(true, "Connection lost to relay %u (%s %s) : error '%s'\n", ev.nThisRelayID, ci.company.c_str(),
               ci.name.c_str(), ev.relay->GetMessageSocket()->getErrorString().c_str());
    DBLog(ci.company, "", ci.name, "RELAY SERVER CONNECTION LOST", false, false);
  } else {
    writeToLog(true, "WARNING: error on relay server socket, but id %d not in db\n",
               static_cast<int>(ev.nThisRelayID));
  }
  DisconnectFromCS(ev.db(), ev.relay);
  ev.bValid = false;
}

}  // namespace

void HandleRelayMessages(MainThreadContext& ctx, const std::shared_ptr<Client>& relay, bool* pbValid) {
  RelayEvent ev{ctx, relay, static_cast<uint32_t>(relay->GetClientID())};
  DavAde::MessageSocket* socket = relay->GetMessageSocket();
  if (socket->nReadNonBlockingSocket() < 0) {
    RelayConnectionLost(ev);
    *pbValid = false;
    return;
  }
  char buf[512];
  int len = 0;
  while (ev.bValid && socket->bDequeueNetMessage(buf, &len)) {
    relay->SetLastMessageTime(ctx.ttThisLoop);
    const uint32_t sender = DavAde::GetNetMessageSenderID(buf, len);
    if (static_cast<int32_t>(sender) < 0) {
      static LogLimit limit("invalid sender id from relay");
      if (limit.Allow()) {
        writeToLog(true, "Message with invalid sender id string and len %d passed by relay %d, ignoring message\n",
                   len, static_cast<int>(ev.nThisRelayID));
      }
      continue;
    }
    incrementRxCounter(static_cast<uint8_t>(buf[0]));
    DispatchRelayMessage(ev, RxMessage{buf, len, sender});
  }
  if (!ev.bValid) *pbValid = false;
}

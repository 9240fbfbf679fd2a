#include "DirectClientMessages.h"

#include <algorithm>
#include <vector>

#include "CastellanGlobals.h"
#include "Client.h"
#include "Disconnect.h"
#include "MainLoop.h"
#include "NetAddress.h"
#include "RelayTickets.h"
#include "ResponseNetMessage.h"
#include "LogLimit.h"
#include "ServerLog.h"
#include "TicketRequestNetMessage.h"
#include "VoroDBConn.h"

uint64_t nBadMessages = 0;

namespace {

using DavAde::Client;
using DavAde::NetMessageType;

constexpr uint64_t kBadMessageReportEvery = 1000;

// A client may name its relay, but not one its company is kept away from:
// the named relay must be among those the database would offer it.
bool RelayAllowedFor(VoroDBConn& dbc, uint32_t clientId, int relayId) {
  if (relayId == 0) return true;
  const std::vector<uint32_t> choices = dbc.DB_GetRelayChoices(clientId);
  return std::find(choices.begin(), choices.end(), static_cast<uint32_t>(relayId)) != choices.end();
}

// False when the event must end (no ticket, or the client was dropped).
bool ServeTicketRequest(MainThreadContext& ctx, const std::shared_ptr<Client>& client, const char* msg, int len,
                        bool* pbValid) {
  time_t& lastGranted = client->GetLastTicketGranted();
  if (!(lastGranted < ctx.ttThisLoop)) return true;
  DavAde::TicketRequestNetMessage request(msg, len);
  VoroDBConn& db = *ctx.db_mainthread;
  const uint32_t id = static_cast<uint32_t>(client->GetClientID());
  if (!RelayAllowedFor(db, id, request.GetClientID())) {
    writeToLog(true, "Ticket request of client %u for relay %d refused, relay not available to it\n", id,
               request.GetClientID());
    return false;
  }
  const int rc = SendRelayTickets(db, client, request.GetClientID(), request.GetRequestCode());
  if (rc < 0) {
    *pbValid = false;
    return false;
  }
  if (rc == 0) return false;
  lastGranted = ctx.ttThisLoop;
  return true;
}

// A client may send any number of these; the log takes a few a second.
void LogUnrecognizedMessage(int id, const char* msg, int len) {
  static LogLimit limit("unrecognized message type from client");
  if (!limit.Allow()) return;
  writeToLog(true, "unrecognized message type from client %d:\n", id);
  printchars(msg, len);
  writeToLog(false, "\n");
}

}  // namespace

void HandleAuthenticatedClient(MainThreadContext& ctx, const std::shared_ptr<Client>& client, bool* pbValid) {
  VoroDBConn& db = *ctx.db_mainthread;
  const int id = client->GetClientID();
  const int fd = client->getMsgSockFileDesc();
  DavAde::MessageSocket* socket = client->GetMessageSocket();
  if (socket->nReadNonBlockingSocket() < 0) {
    sockaddr_in si{};
    client->GetAddress(si);
    writeToLog(true, "CS connection lapsed to auth client %u at %s(%d)\n", static_cast<unsigned>(id),
               getIpStringFromAddr(si).c_str(), getPortFromAddrForLog(si));
    DisconnectFromCS(db, client);
    *pbValid = false;
    return;
  }
  char msg[512];
  int len = 0;
  while (*pbValid && socket->bDequeueNetMessage(msg, &len)) {
    client->SetLastMessageTime(ctx.ttThisLoop);
    const int32_t sender = static_cast<int32_t>(DavAde::GetNetMessageSenderID(msg, len));
    if (sender < 0 || sender != id) {
      writeToLog(true,
                 "Message with invalid sender id string %d and len %d passed from logged in client %d, ignoring "
                 "message and closing client\n",
                 sender, len, id);
      CleanBadSocket(db, fd);
      *pbValid = false;
      return;
    }
    const uint8_t type = static_cast<uint8_t>(msg[0]);
    incrementRxCounter(type);
    switch (type) {
      case NetMessageType::lTICK_REQ:
        if (!ServeTicketRequest(ctx, client, msg, len, pbValid)) return;
        break;
      case NetMessageType::lVERSION_Q:
      case NetMessageType::lHEARTBEAT:
        break;
      default:
        LogUnrecognizedMessage(id, msg, len);
        break;
    }
  }
}

void HandleUnauthenticatedMessage(MainThreadContext& ctx, const std::shared_ptr<Client>& client, const char* msg,
                                  int len, bool* pbValid) {
  if (len < 1 || static_cast<uint8_t>(msg[0]) == NetMessageType::lHEARTBEAT) return;
  ++nBadMessages;
  if (nBadMessages % kBadMessageReportEvery != 0) return;
  writeToLog(true, "Messages being received from unauthorized client - discarded\n");
  writeToLog(true, "type = %d, length = %d\n", static_cast<int>(static_cast<int8_t>(msg[0])), len);
  DavAde::ResponseNetMessage answer(0, DavAde::ReturnCode(DavAde::ReturnCode::lNOTLOGGEDIN));
  if (answer.Send(true, *client->GetMessageSocket()) <= 0) {
    CleanBadSocket(*ctx.db_mainthread, client->getMsgSockFileDesc());
    *pbValid = false;
  }
}

#include "ClientMessages.h"

#include <set>
#include <string>

#include "CaptionArchiveHook.h"
#include "CaptionNetMessage.h"
#include "ClientRemoval.h"
#include "LogLimit.h"
#include "LogOutNetMessage.h"
#include "NetMessage.h"
#include "RelayPeering.h"
#include "RelayState.h"
#include "ResponseNetMessage.h"
#include "Routing.h"
#include "ServerLog.h"
#include "Switching.h"

namespace ferryman {

namespace {

using DavAde::NetMessageType;
using DavAde::RelayClient;

CaptionArchiveHooks& Hooks() {
  static CaptionArchiveHooks hooks;
  return hooks;
}

std::set<int>& Leftovers() {
  static std::set<int> fds;
  return fds;
}

ClientMessageOutcome OnResponse(RelayClient& client, const char* data, int len) {
  const DavAde::ResponseNetMessage response(data, len);
  const long code = response.GetReturnCode().lValue;
  // Only a relay that the connection server told us to dial answers us.
  const bool bOurPeer = client.IsRelayPeer() || client.bDialledPeer;
  if (code == DavAde::ReturnCode::lOK && bOurPeer) {
    OnPeerAccepted(client);
    return ClientMessageOutcome::kNext;
  }
  if (code == DavAde::ReturnCode::lUNAUTH_UDP && bOurPeer) {
    OnPeerRefusedUdpTicket(client);
    return ClientMessageOutcome::kNext;
  }
  std::string word;
  response.GetReturnCode().ToString(word);
  writeToLog(true, "recieved response message with code %s from client %d\n", word.c_str(), client.GetClientID());
  if (client.IsRelayPeer()) return ClientMessageOutcome::kNext;
  const int id = client.GetClientID();
  DeleteClient(Relay().ctAuthClientTable, client.getMsgSockFileDesc());
  ReportLostClient(static_cast<uint32_t>(id));
  return ClientMessageOutcome::kRemoved;
}

// A client that sends nothing but frames no client of ours would send.
void DropMalformedClient(RelayClient& client) {
  const int id = client.GetClientID();
  static LogLimit malformed("client closed after malformed frames");
  if (malformed.Allow()) {
    writeToLog(true, "WARNING: closing connection of client %d after %u malformed frames in a row\n", id,
               DavAde::RelayMessageSocket::kMalformedRunLimit);
  }
  DeleteClient(Relay().ctAuthClientTable, client.getMsgSockFileDesc());
  ReportLostClient(static_cast<uint32_t>(id));
}

}  // namespace

void SetCaptionArchiveHooks(const CaptionArchiveHooks& hooks) { Hooks() = hooks; }
const CaptionArchiveHooks& GetCaptionArchiveHooks() { return Hooks(); }

ClientMessageOutcome HandleClientMessage(RelayClient& client, const char* data, int len) {
  client.SetLastMessageTime(ClientTime());
  client.IncrementTcpInputByteCounter(static_cast<uint32_t>(len));
  const uint32_t sender = DavAde::GetNetMessageSenderID(data, len);
  const bool bPeer = client.IsRelayPeer();
  if (len <= 8 || (sender & 0x80000000u) != 0 || (!bPeer && sender != static_cast<uint32_t>(client.GetClientID()))) {
    client.GetMessageSocket().NoteMalformed();
    static LogLimit invalidSender("message with an invalid sender id");
    if (invalidSender.Allow()) {
      writeToLog(true, "Message with invalid sender id string %d and len %d passed from client %d, ignoring message\n",
                 static_cast<int>(sender), len, client.GetClientID());
    }
    return ClientMessageOutcome::kNext;
  }
  DavAde::NetMessage msg(data, len);
  const long type = msg.GetNetMsgType().lValue;
  // Answers, redirects and proxy orders reach a client only from the
  // connection server; a client cannot address them to another.
  if (RoutingClassOf(type) == kClassServerAnswer) {
    client.GetMessageSocket().NoteMalformed();
    static LogLimit serverAnswer("server answer type from a client");
    if (serverAnswer.Allow()) {
      writeToLog(true, "WARNING: server answer type 0x%02x from client %d dropped\n",
                 static_cast<unsigned>(type & 0xFF), client.GetClientID());
    }
    return ClientMessageOutcome::kNext;
  }
  client.GetMessageSocket().NoteWellFormed();
  switch (type) {
    case NetMessageType::lRESPONSE:
      return OnResponse(client, data, len);
    case NetMessageType::lLOGOUT: {
      const int id = client.GetClientID();
      DeleteClient(Relay().ctAuthClientTable, client.getMsgSockFileDesc());
      writeToLog(true, "received logout from client %d\n", id);
      (void)SwitchPacket(&msg, 0, false);
      return ClientMessageOutcome::kRemoved;
    }
    case NetMessageType::lHEARTBEAT:
      return ClientMessageOutcome::kNext;
    case NetMessageType::lCAPTION: {
      const auto& hooks = Hooks();
      if (!bPeer && Relay().settings.bArchiveEnable && hooks.capture != nullptr) {
        const DavAde::CaptionNetMessage caption(false, data, len);
        char bytes[DavAde::NetMessage::nMAX_MSG_LEN];
        int n = 0;
        caption.GetCaption(bytes, n);
        // An empty caption still starts the sender's archive buffer.
        hooks.capture(sender, bytes, n);
      }
      break;
    }
    default:
      break;
  }
  const int fd = client.getMsgSockFileDesc();
  const bool bSent = SwitchPacket(&msg, 0, bPeer);
  if (Relay().ctAuthClientTable.Find(fd) == nullptr) return ClientMessageOutcome::kRemoved;
  return bSent ? ClientMessageOutcome::kNext : ClientMessageOutcome::kLater;
}

bool ServeBufferedMessages(int fd) { return ServeBufferedMessages(fd, Relay().ctAuthClientTable.Find(fd)); }

bool ServeBufferedMessages(int fd, RelayClient* c) {
  DavAde::RelayClientTable& table = Relay().ctAuthClientTable;
  char buf[DavAde::RelayMessageSocket::kDequeueRoom];
  int len = 0;
  // The record stays put until the table changes; only then is it looked
  // up again (a message's handling may have removed it).
  uint64_t nChanges = table.Changes();
  for (;;) {
    if (table.Changes() != nChanges) {
      nChanges = table.Changes();
      c = table.Find(fd);
    }
    if (c == nullptr) {
      Leftovers().erase(fd);
      return false;
    }
    const bool bGot = c->GetMessageSocket().bDequeueNetMessage(buf, &len);
    c->IncrementTcpInputByteCounter(c->GetMessageSocket().TakeDroppedBytes());
    if (c->GetMessageSocket().bTooManyMalformed()) {
      Leftovers().erase(fd);
      DropMalformedClient(*c);
      return false;
    }
    if (!bGot) {
      Leftovers().erase(fd);
      return true;
    }
    // A frame carries an even-length message with one pad byte.
    const int msgLen = len > DavAde::NetMessage::nMAX_MSG_LEN ? DavAde::NetMessage::nMAX_MSG_LEN : len;
    switch (HandleClientMessage(*c, buf, msgLen)) {
      case ClientMessageOutcome::kNext:
        break;
      case ClientMessageOutcome::kLater:
        Leftovers().insert(fd);
        return true;
      case ClientMessageOutcome::kRemoved:
        Leftovers().erase(fd);
        return false;
    }
  }
}

void ServeLeftoverMessages() {
  if (Leftovers().empty()) return;
  const std::set<int> fds = Leftovers();
  for (const int fd : fds) (void)ServeBufferedMessages(fd);
}

}  // namespace ferryman

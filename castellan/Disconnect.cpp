#include "Disconnect.h"

#include "CastellanGlobals.h"
#include "Client.h"
#include "EpollSet.h"
#include "MessageSocket.h"
#include "NetAddress.h"
#include "NetMessage.h"
#include "ServerLog.h"

void CleanBadSocket(VoroDBConn& dbc, int fd) {
  auto client = ctClients.bFileDescLookUp(fd);
  if (!client) {
    writeToLog(true, "CleanBadSocket:: could not identify client by ID - fd %d is not ours, not closing it\n", fd);
    removeFromEpoll(fd);
    return;
  }
  writeToLog(true, "removing client %d, socket FD %d detected closed, msg '%s'\n", client->GetClientID(), fd,
             client->GetMessageSocket()->getErrorString().c_str());
  DisconnectFromCS(dbc, client);
}

void DisconnectFromCS(VoroDBConn& /*dbc*/, const std::shared_ptr<DavAde::Client>& client) {
  const int fd = client->getMsgSockFileDesc();
  sockaddr_in si{};
  client->GetAddress(si);
  writeToLog(true, "Disconnecting client entry for fd %d, address %s(%d).\n", fd, getIpStringFromAddr(si).c_str(),
             getPortFromAddrForLog(si));
  // Sessions (a client with an id) are settled in the database by the log-in
  // logic; a connection that never logged in has nothing there.
  removeFromEpoll(fd);
  ctClients.bRemoveFromTableByFileDesc(fd);
}

// What the loss means for captioning, encoders and routing comes with the
// session logic; until then the purge that follows removes the rows.
void DisconnectFromRS(VoroDBConn& /*dbc*/, client_info /*ci*/) {}

int QueueRelayMessage(int relayId, DavAde::NetMessage* msg) {
  if (relayId == 0) {
    writeToLog(true, "DEBUG: asked to forward message to ID-less relay\n");
    return 0;
  }
  nmQueue.copyToQueue(relayId, msg);
  return 0;
}

int SendRelayQueue(VoroDBConn& dbc, int relayId, DavAde::MessageSocket* socket) {
  while (nmQueue.getQueueSize(relayId) > 0) {
    auto msg = nmQueue.frontMsgQueue(relayId);
    if (!msg) break;
    if (msg->Send(true, *socket) < 1) {
      writeToLog(true, "Socket broken sending messages to relay %d\n", relayId);
      CleanBadSocket(dbc, socket->getMsgSockFileDesc());
      return -1;
    }
    nmQueue.popMsgQueue(relayId);
  }
  return 0;
}

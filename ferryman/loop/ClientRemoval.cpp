#include "ClientRemoval.h"

#include "Admission.h"
#include "CastellanLink.h"
#include "EpollSet.h"
#include "LostConnectionNetMessage.h"
#include "NetAddress.h"
#include "RelayState.h"
#include "Routing.h"
#include "ServerLog.h"

namespace ferryman {

void DeleteClient(DavAde::RelayClientTable& table, int fd) {
  DavAde::RelayClient* c = table.Find(fd);
  if (c == nullptr) return;
  sockaddr_in peer{};
  c->GetAddress(peer);
  if (!bHoldBackLine(*c)) {
    writeToLog(true, "Removing client table entry for address %s(%d).\n", getIpStringFromAddr(peer).c_str(),
               static_cast<int>(getPortFromAddrForLog(peer)));
  }
  if (c->GetClientID() > 0) ForgetClientRoutingState(*c);
  (void)removeFromEpoll(fd);
  // The record owns the descriptor and the TLS session: both go with it.
  table.bDelete(fd);
  // Listeners that rested for lack of a descriptor can have this one.
  ResumeListeners(true);
}

void ReportLostClient(uint32_t nClientID) {
  DavAde::LostConnectionNetMessage lost(static_cast<int>(nClientID));
  (void)Link().ForwardToCS(lost);
  Link().AddToRecentlyLost(nClientID);
}

void CleanBadSocket(int fd) {
  if (!bHoldBackLine(fd)) writeToLog(true, "cleaning up socket fd %d\n", fd);
  if (fd >= 0 && fd == Link().fd()) {
    Link().CleanLinkSocket();
    return;
  }
  RelayState& rs = Relay();
  for (DavAde::RelayClientTable* table : {&rs.ctAuthClientTable, &rs.ctLooseClientTable, &rs.ctSslHandshakingTable}) {
    DavAde::RelayClient* c = table->Find(fd);
    if (c == nullptr) continue;
    const int id = c->GetClientID();
    DeleteClient(*table, fd);
    if (id != 0) {
      writeToLog(true, "removing socket for client %u, and notifying CS\n", static_cast<unsigned>(id));
      ReportLostClient(static_cast<uint32_t>(id));
    }
    return;
  }
  if (rs.ctOutboundConnectsPending.Find(fd) != nullptr) {
    DeleteClient(rs.ctOutboundConnectsPending, fd);
    return;
  }
  // Not ours to close: listeners and audio sockets stay, and a number that
  // was already closed may belong to someone else by now.
  writeToLog(true, "WARNING: could not identify client for fd %d - removing it from the watch list\n", fd);
  (void)removeFromEpoll(fd);
}

void MopupCS() {
  writeToLog(true, "Mopping up CS! Client connections being cancelled\n");
  RelayState& rs = Relay();
  int n = 0;
  for (DavAde::RelayClientTable* table : {&rs.ctAuthClientTable, &rs.ctLooseClientTable}) {
    for (const int fd : table->Descriptors()) {
      DeleteClient(*table, fd);
      ++n;
    }
  }
  DBCleanup();
  writeToLog(true, "Cancelled %d client connections\n", n);
}

}  // namespace ferryman

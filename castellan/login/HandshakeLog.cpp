#include "HandshakeLog.h"

#include "Client.h"
#include "LogLimit.h"
#include "NetAddress.h"
#include "ServerLog.h"

namespace {

LogLimit& HandshakeLines() {
  static LogLimit limit("line of a TLS connection that has not finished its handshake", LogLimit::kPeerLinesPerWindow,
                        LogLimit::kPeerWindowSecs, LogLimit::kPeerMaxWindowSecs);
  return limit;
}

void LogAccept(int fd, const sockaddr_in& si) {
  writeToLog(true, "New SSL client request received from %s(%d), on fd %u\n", getIpStringFromAddr(si).c_str(),
             getPortFromAddrForLog(si), static_cast<unsigned>(fd));
}

}  // namespace

bool bHoldBackNewTlsConnection(int fd, const sockaddr_in& si) {
  if (!HandshakeLines().Allow()) return true;
  LogAccept(fd, si);
  return false;
}

bool bHoldBackLine(const DavAde::Client& client) {
  if (!client.bLogHeldBack()) return false;
  HandshakeLines().Suppress();
  return true;
}

void ReleaseHeldBackLines(DavAde::Client& client) {
  if (!client.bLogHeldBack()) return;
  client.SetLogHeldBack(false);
  sockaddr_in si{};
  client.GetAddress(si);
  LogAccept(client.getMsgSockFileDesc(), si);
}

#include "ClientLogin.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>

#include "CastellanGlobals.h"
#include "ChallengeNetMessage.h"
#include "Client.h"
#include "Disconnect.h"
#include "EpollSet.h"
#include "MainLoop.h"
#include "ServerLog.h"
#include "TlsSetup.h"

namespace {

using DavAde::Client;

// 1 to 2^31-1: a stored challenge of 0 means "none issued".
int DrawChallenge() {
  for (;;) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return -1;
    const int n = static_cast<int>(r & 0x7fffffffu);
    if (n != 0) return n;
  }
}

// Messages before log-in. Only the main loop reads sockets.
void ReadUnauthenticated(MainThreadContext& ctx, const std::shared_ptr<Client>& client) {
  DavAde::MessageSocket* socket = client->GetMessageSocket();
  if (socket->nReadNonBlockingSocket() < 0) {
    DisconnectFromCS(*ctx.db_mainthread, client);
    return;
  }
  char msg[512];
  int len = 0;
  while (socket->bDequeueNetMessage(msg, &len)) {
    if (len < 1) continue;
    incrementRxCounter(static_cast<uint8_t>(msg[0]));
  }
}

}  // namespace

int IssueChallenge(const std::shared_ptr<Client>& client) {
  const int challenge = DrawChallenge();
  if (challenge < 0) {
    writeToLog(true, "ERROR: no random bytes for a log-in challenge\n");
    return -1;
  }
  client->SetChallengeNum(challenge);
  DavAde::ChallengeNetMessage msg(challenge);
  return msg.Send(true, *client->GetMessageSocket());
}

void AdvanceTlsHandshake(MainThreadContext& ctx, const std::shared_ptr<Client>& client) {
  const int fd = client->getMsgSockFileDesc();
  SSL* ssl = client->GetMessageSocket()->getSSLPtr();
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) {
    writeToLog(true, "Completed SSL handshake on socket %u\n", static_cast<unsigned>(fd));
    if (IssueChallenge(client) <= 0) {
      CleanBadSocket(*ctx.db_mainthread, fd);
      return;
    }
    removeFromEpoll(fd);
    if (!addToEpollForRead(fd)) {
      CleanBadSocket(*ctx.db_mainthread, fd);
      return;
    }
    client->SetClientState(Client::VCS_WAITING_FOR_AUTHENTICATION);
    return;
  }
  removeFromEpoll(fd);
  const int code = SSL_get_error(ssl, rc);
  if (code == SSL_ERROR_WANT_WRITE) {
    if (!addToEpollForWrite(fd)) CleanBadSocket(*ctx.db_mainthread, fd);
    return;
  }
  if (code == SSL_ERROR_WANT_READ) {
    if (!addToEpollForRead(fd)) CleanBadSocket(*ctx.db_mainthread, fd);
    return;
  }
  writeToLog(true, "SSL handshake failed on socket %u\n", static_cast<unsigned>(fd));
  writeToLog(true, "SSL error on handshake is %s\n", sslErrorToString(code).c_str());
  ERR_print_errors_cb(sslErrorCallback, nullptr);
  DisconnectFromCS(*ctx.db_mainthread, client);
}

void HandleReadyDescriptor(MainThreadContext& ctx, uint32_t events, int fd, unsigned eventIndex) {
  if (events & (EPOLLERR | EPOLLHUP)) {
    writeToLog(true, "socket %u will be closed, epoll error status 0x%x, event num %u processed in this loop\n",
               static_cast<unsigned>(fd), events, eventIndex);
    CleanBadSocket(*ctx.db_mainthread, fd);
    return;
  }
  auto client = ctClients.bFileDescLookUp(fd);
  if (!client) {
    writeToLog(true, "Warning: socket %u not found in our connected clients list for processing epoll\n",
               static_cast<unsigned>(fd));
    return;
  }
  switch (client->GetClientState()) {
    case Client::VCS_SSL_HANDSHAKE:
      AdvanceTlsHandshake(ctx, client);
      break;
    case Client::VCS_AUTHENTICATED_RELAY:
    case Client::VCS_AUTHENTICATED:
    case Client::VCS_INVALID:
    case Client::VCS_WAITING_FOR_AUTHENTICATION:
    case Client::VCS_OUTBOUND_CONNECTION_PENDING:
      ReadUnauthenticated(ctx, client);
      break;
  }
}

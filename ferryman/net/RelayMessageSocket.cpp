#include "RelayMessageSocket.h"

#include <arpa/inet.h>

#include <cstdio>

#include "MessageSocketImpl.h"
#include "MessageSocketSSL.h"
#include "NetMessage.h"

namespace DavAde {

RelayMessageSocket::RelayMessageSocket() : _pImpl(std::make_unique<MessageSocketImpl>()) {}

RelayMessageSocket::RelayMessageSocket(int fd, const sockaddr_in& siPeer)
    : _pImpl(std::make_unique<MessageSocketImpl>(fd, siPeer)) {}

RelayMessageSocket::RelayMessageSocket(int fd, const sockaddr_in& siPeer, SSL* ssl) {
  if (ssl == nullptr) {
    _pImpl = std::make_unique<MessageSocketImpl>(fd, siPeer);
  } else {
    _pImpl = std::make_unique<MessageSocketSSL>(fd, siPeer, ssl);
  }
}

RelayMessageSocket::RelayMessageSocket(RelayMessageSocket&&) noexcept = default;
RelayMessageSocket& RelayMessageSocket::operator=(RelayMessageSocket&&) noexcept = default;
RelayMessageSocket::~RelayMessageSocket() = default;

void RelayMessageSocket::GetAddress(sockaddr_in& siOut) const {
  if (_pImpl) {
    _pImpl->GetAddress(siOut);
  } else {
    siOut = sockaddr_in{};
  }
}

int RelayMessageSocket::getMsgSockFileDesc() const { return _pImpl ? _pImpl->getMsgSockFileDesc() : -1; }

SSL* RelayMessageSocket::getSSLPtr() const { return _pImpl ? _pImpl->getSSLPtr() : nullptr; }

std::string RelayMessageSocket::getErrorString() const { return _pImpl ? _pImpl->getErrorString() : "not connected"; }

bool RelayMessageSocket::bCheckSocket() { return _pImpl && _pImpl->bCheckSocket(); }

int RelayMessageSocket::nReadSocket(bool bForce) { return _pImpl ? _pImpl->nReadSocket(bForce) : -1; }

int RelayMessageSocket::nReadNonBlockingSocket() { return _pImpl ? _pImpl->nReadNonBlockingSocket() : -1; }

bool RelayMessageSocket::bDequeueNetMessage(char* chpOutNetMsg, int* npOutNetMsgLen) {
  if (!_pImpl) return false;
  while (_pImpl->bDequeueNetMessage(chpOutNetMsg, npOutNetMsgLen)) {
    // Length bytes 1 to 4 frame fewer bytes than a header: no message can be
    // built from them, and none is.
    if (*npOutNetMsgLen >= NetMessage::nMSG_HDR_LEN) return true;
    sockaddr_in peer{};
    _pImpl->GetAddress(peer);
    char achAddr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, achAddr, sizeof achAddr);
    std::printf("WARNING: dropping a %d-byte frame from %s(%u), shorter than a message header\n", *npOutNetMsgLen,
                achAddr, static_cast<unsigned>(ntohs(peer.sin_port)));
  }
  return false;
}

int RelayMessageSocket::write_n_with_timeout(int fd, const void* data, int n, int timeoutSecs, int timeoutMicroSecs) {
  return _pImpl ? _pImpl->write_n_with_timeout(fd, data, n, timeoutSecs, timeoutMicroSecs) : -1;
}

void RelayMessageSocket::Close() { _pImpl = std::make_unique<MessageSocketImpl>(); }

}  // namespace DavAde

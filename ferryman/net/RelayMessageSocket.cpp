#include "RelayMessageSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "LogLimit.h"
#include "MessageSocketImpl.h"
#include "MessageSocketSSL.h"
#include "NetAddress.h"
#include "NetMessage.h"
#include "ServerLog.h"

namespace DavAde {

RelayMessageSocket::RelayMessageSocket() : _pImpl(std::make_unique<MessageSocketImpl>()) {}

RelayMessageSocket::RelayMessageSocket(int fd, const sockaddr_in& siPeer)
    : _pImpl(std::make_unique<MessageSocketImpl>(fd, siPeer)), _fd(fd), _bPlain(true) {}

RelayMessageSocket::RelayMessageSocket(int fd, const sockaddr_in& siPeer, SSL* ssl) : _fd(fd), _bPlain(ssl == nullptr) {
  if (ssl == nullptr) {
    _pImpl = std::make_unique<MessageSocketImpl>(fd, siPeer);
  } else {
    _pImpl = std::make_unique<MessageSocketSSL>(fd, siPeer, ssl);
  }
}

RelayMessageSocket::RelayMessageSocket(RelayMessageSocket&& other) noexcept
    : _pImpl(std::move(other._pImpl)),
      _fd(std::exchange(other._fd, -1)),
      _bPlain(std::exchange(other._bPlain, false)),
      _nDroppedBytes(other._nDroppedBytes),
      _nMalformedRun(other._nMalformedRun) {}

RelayMessageSocket& RelayMessageSocket::operator=(RelayMessageSocket&& other) noexcept {
  if (this == &other) return *this;
  _pImpl = std::move(other._pImpl);
  _fd = std::exchange(other._fd, -1);
  _bPlain = std::exchange(other._bPlain, false);
  _nDroppedBytes = other._nDroppedBytes;
  _nMalformedRun = other._nMalformedRun;
  return *this;
}

RelayMessageSocket::~RelayMessageSocket() = default;

void RelayMessageSocket::GetAddress(sockaddr_in& siOut) const {
  if (_pImpl) {
    _pImpl->GetAddress(siOut);
  } else {
    siOut = sockaddr_in{};
  }
}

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
    _nDroppedBytes += static_cast<uint32_t>(*npOutNetMsgLen) + 1;
    ++_nMalformedRun;
    // Any peer, admitted or not, can send these at any rate.
    static LogLimit shortFrames("dropping a frame shorter than a message header", LogLimit::kPeerLinesPerWindow,
                                LogLimit::kPeerWindowSecs, LogLimit::kPeerMaxWindowSecs);
    if (!shortFrames.Allow()) continue;
    sockaddr_in peer{};
    _pImpl->GetAddress(peer);
    writeToLog(true, "WARNING: dropping a %d-byte frame from %s(%u), shorter than a message header\n",
               *npOutNetMsgLen, getIpStringFromAddr(peer).c_str(), getPortFromAddrForLog(peer));
  }
  return false;
}

uint32_t RelayMessageSocket::TakeDroppedBytes() {
  const uint32_t n = _nDroppedBytes;
  _nDroppedBytes = 0;
  return n;
}

int RelayMessageSocket::write_n_with_timeout(int fd, const void* data, int n, int timeoutSecs, int timeoutMicroSecs) {
  if (!_pImpl) return -1;
  if (_bPlain && fd == _fd && fd >= 0 && n > 0 && data != nullptr) {
    ssize_t w;
    do {
      w = send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (w < 0 && errno == EINTR);
    if (w == n) return n;
    // Part of it taken: the rest waits for room as any timed write does.
    if (w > 0) {
      const int rest = _pImpl->write_n_with_timeout(fd, static_cast<const char*>(data) + w, n - static_cast<int>(w),
                                                    timeoutSecs, timeoutMicroSecs);
      return rest < 0 ? -1 : static_cast<int>(w) + rest;
    }
  }
  return _pImpl->write_n_with_timeout(fd, data, n, timeoutSecs, timeoutMicroSecs);
}

void RelayMessageSocket::Close() {
  _pImpl = std::make_unique<MessageSocketImpl>();
  _fd = -1;
  _bPlain = false;
}

}  // namespace DavAde

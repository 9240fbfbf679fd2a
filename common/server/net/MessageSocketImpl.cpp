#include "MessageSocketImpl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include "NetAddress.h"
#include "NetUtils.h"

namespace DavAde {

namespace {

std::string Format(const char* format, int value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

MessageSocketImpl::MessageSocketImpl() = default;

MessageSocketImpl::MessageSocketImpl(int fd, const sockaddr_in& siPeer) : sckMsgSockFileDesc(fd), siAddress(siPeer) {}

MessageSocketImpl::~MessageSocketImpl() {
  if (sckMsgSockFileDesc >= 0) close(sckMsgSockFileDesc);
}

bool MessageSocketImpl::operator==(const MessageSocket& other) const {
  return other.getMsgSockFileDesc() == sckMsgSockFileDesc;
}

bool MessageSocketImpl::operator!=(const MessageSocket& other) const { return !(*this == other); }

void MessageSocketImpl::GetAddress(sockaddr_in& siOut) const { siOut = siAddress; }

void MessageSocketImpl::GetMsgSockFileDesc(int& nOut) const { nOut = sckMsgSockFileDesc; }

int MessageSocketImpl::getMsgSockFileDesc() const { return sckMsgSockFileDesc; }

bool MessageSocketImpl::bUseSSL() const { return false; }

SSL* MessageSocketImpl::getSSLPtr() const { return nullptr; }

bool MessageSocketImpl::bCheckSocket() {
  // poll, not select: descriptors of a busy server pass 1024.
  pollfd pfd{sckMsgSockFileDesc, POLLIN, 0};
  int r;
  do {
    r = poll(&pfd, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    _lastErrorString = Format("poll failed with code %d", r);
    return false;
  }
  return r > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

MessageSocketImpl::ReadResult MessageSocketImpl::ReadOnce(int& nOut) {
  nOut = 0;
  ssize_t r;
  do {
    r = read(sckMsgSockFileDesc, FreeSpace(), static_cast<size_t>(FreeSpaceLen()));
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    nOut = static_cast<int>(r);
    Appended(nOut);
    return ReadResult::kData;
  }
  if (r == 0) {
    _lastErrorString = "read returned EOF";
    return ReadResult::kEndOfStream;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kWouldBlock;
  _lastErrorString = Format("read returned error code %d", errno);
  return ReadResult::kError;
}

int MessageSocketImpl::nReadSocket(bool bBlockNotCheck) {
  if (!bBlockNotCheck && !bCheckSocket()) return 0;
  if (_bStreamCorrupt) return -1;
  if (FreeSpaceLen() == 0) return 0;
  int n = 0;
  switch (ReadOnce(n)) {
    case ReadResult::kData:
      return n;
    case ReadResult::kEndOfStream:
      return 0;
    case ReadResult::kWouldBlock:
    case ReadResult::kError:
      return -1;
  }
  return -1;
}

int MessageSocketImpl::nReadNonBlockingSocket() {
  if (_bStreamCorrupt) return -1;
  int nTotal = 0;
  // A full buffer means the caller has frames to cut first; the rest waits
  // in the kernel and the descriptor stays readable.
  while (nTotal < kNonBlockingReadMax && FreeSpaceLen() > 0) {
    const int nRoom = FreeSpaceLen();
    int n = 0;
    switch (ReadOnce(n)) {
      case ReadResult::kData:
        nTotal += n;
        // Less than the room: the kernel held no more just now. What comes
        // later (or the end of the stream) keeps the descriptor readable
        // for the next wait, so the read that would only say "nothing
        // more" is saved: with many idle clients it was one system call
        // in three. (A TLS session may hold decrypted bytes the descriptor
        // does not show: it reads on.)
        if (n < nRoom && !bUseSSL()) return nTotal;
        break;
      case ReadResult::kWouldBlock:
        return nTotal;
      case ReadResult::kEndOfStream:
      case ReadResult::kError:
        return -1;
    }
  }
  return nTotal;
}

bool MessageSocketImpl::bHoldsWholeFrame() const {
  if (nNetMsgBufLen <= 0) return false;
  const int nFrameLen = 2 * static_cast<unsigned char>(achNetMsgBuf[0]);
  return nFrameLen >= 2 && nFrameLen <= nNetMsgBufLen;
}

void MessageSocketImpl::RejectCorruptStream() {
  std::printf("davade read - frame length byte 0 from %s:%u, dropping %d buffered bytes and closing the connection\n",
              getIpStringFromAddr(siAddress).c_str(), static_cast<unsigned>(ntohs(siAddress.sin_port)), nNetMsgBufLen);
  nNetMsgBufLen = 0;
  _bStreamCorrupt = true;
  _lastErrorString = "read a frame of length 0, stream corrupt";
  // The descriptor turns readable with end of stream, so the event loop's
  // next read drops the client even if the peer sends nothing more.
  if (sckMsgSockFileDesc >= 0) shutdown(sckMsgSockFileDesc, SHUT_RDWR);
}

bool MessageSocketImpl::bDequeueNetMessage(char* chpOutNetMsg, int* nrOutNetMsgLen) {
  if (nNetMsgBufLen <= 0) return false;
  const int nLenByte = static_cast<unsigned char>(achNetMsgBuf[0]);
  if (nLenByte == 0) {
    RejectCorruptStream();
    return false;
  }
  const int nFrameLen = 2 * nLenByte;
  if (nFrameLen > nNetMsgBufLen || chpOutNetMsg == nullptr || nrOutNetMsgLen == nullptr) return false;
  std::memcpy(chpOutNetMsg, achNetMsgBuf + 1, static_cast<size_t>(nFrameLen - 1));
  *nrOutNetMsgLen = nFrameLen - 1;
  nNetMsgBufLen -= nFrameLen;
  std::memmove(achNetMsgBuf, achNetMsgBuf + nFrameLen, static_cast<size_t>(nNetMsgBufLen));
  return true;
}

std::string MessageSocketImpl::getErrorString() const { return _lastErrorString; }

void MessageSocketImpl::freeSSL() {}

int MessageSocketImpl::write_n_with_timeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs) {
  if (n <= 0 || addr == nullptr) return WriteWithTimeout(f, addr, n, timeoutSecs, timeoutMicroSecs);
  // Most messages fit the socket's buffer at once: one send, without the
  // flag and readiness calls of the timed write (a server heartbeats every
  // client, so those calls were most of the cost of an idle one).
  ssize_t w;
  do {
    w = send(f, addr, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (w < 0 && errno == EINTR);
  if (w == n) return n;
  if (w > 0) {
    const int rest = WriteWithTimeout(f, static_cast<const char*>(addr) + w, n - static_cast<int>(w), timeoutSecs,
                                      timeoutMicroSecs);
    return rest < 0 ? -1 : static_cast<int>(w) + rest;
  }
  const int nErr = errno;
  // No room yet, no socket (a pipe) or no descriptor: the timed write
  // waits, writes or reports it.
  if (w == 0 || nErr == EAGAIN || nErr == EWOULDBLOCK || nErr == ENOTSOCK || nErr == EBADF) {
    return WriteWithTimeout(f, addr, n, timeoutSecs, timeoutMicroSecs);
  }
  // The connection failed: reported as the timed write reports it.
  std::printf("davade msg write - errno = %s\n", DavAde::get_strerror(nErr).c_str());
  _lastErrorString = "write failed: " + DavAde::get_strerror(nErr);
  errno = nErr;
  ReportWriteFailure();
  return -1;
}

int MessageSocketImpl::WriteWithTimeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs) {
  if (n <= 0) return 0;
  if (addr == nullptr) return -1;
  const int nSavedFlags = fcntl(f, F_GETFL);
  if (nSavedFlags < 0) {
    _lastErrorString = "fcntl failed: " + DavAde::get_strerror(errno);
    std::printf("davade write msg returning error - strerror=%s\n", DavAde::get_strerror(errno).c_str());
    return -1;
  }
  // Castellan's sockets are non-blocking already; the flag calls are skipped then.
  const bool bSetFlags = (nSavedFlags & O_NONBLOCK) == 0;
  if (bSetFlags) fcntl(f, F_SETFL, nSavedFlags | O_NONBLOCK);
  PrepareWrite();

  const char* data = static_cast<const char*>(addr);
  int nWritten = 0;
  int nFailErrno = 0;
  const int nTimeoutMs = timeoutSecs * 1000 + timeoutMicroSecs / 1000;
  const bool bOk = WriteWhileReady(f, data, n, nWritten, nFailErrno) &&
                   (nWritten == n || WaitAndWrite(f, data, n, nTimeoutMs, nWritten, nFailErrno));
  if (bSetFlags) fcntl(f, F_SETFL, nSavedFlags);
  if (!bOk) {
    errno = nFailErrno;
    ReportWriteFailure();
    return -1;
  }
  return nWritten;
}

// While the socket takes data at once, write without setting up a wait:
// a relay's queue is written message by message, and an epoll instance per
// message made the main loop's writing cost several system calls each.
bool MessageSocketImpl::WriteWhileReady(int f, const char* data, int n, int& nWritten, int& nFailErrno) {
  while (nWritten < n) {
    pollfd p{f, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return true;
    const int w = WriteOnce(f, data + nWritten, n - nWritten);
    if (w < 1) {
      nFailErrno = errno;
      return false;
    }
    nWritten += w;
  }
  return true;
}

bool MessageSocketImpl::WaitAndWrite(int f, const char* data, int n, int nTimeoutMs, int& nWritten, int& nFailErrno) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event reg{};
  reg.events = EPOLLOUT;
  reg.data.fd = f;
  bool bFailed = ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, f, &reg) != 0;
  nFailErrno = bFailed ? errno : 0;
  if (bFailed) std::printf("davade write msg - epoll return code %d, error=%s\n", -1, DavAde::get_strerror(nFailErrno).c_str());

  while (!bFailed && nWritten < n) {
    epoll_event events[2];
    const int r = epoll_wait(ep, events, 2, nTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      nFailErrno = errno;
      std::printf("davade write msg - epoll return code %d, error=%s\n", r, DavAde::get_strerror(nFailErrno).c_str());
      bFailed = true;
      break;
    }
    if (r == 0) {
      std::printf("davade write msg to TCP buffer timed out\n");
      break;
    }
    if (events[0].data.fd != f) continue;
    if ((events[0].events & EPOLLOUT) == 0) {
      std::printf("unexpected epoll return %u\n", events[0].events);
      break;
    }
    const int w = WriteOnce(f, data + nWritten, n - nWritten);
    if (w < 1) {
      nFailErrno = errno;
      bFailed = true;
      break;
    }
    nWritten += w;
  }
  if (ep >= 0) close(ep);
  return !bFailed;
}

int MessageSocketImpl::WriteOnce(int f, const char* data, int n) {
  ssize_t w;
  do {
    // MSG_NOSIGNAL: a peer that went away is a failed write, not a SIGPIPE.
    w = send(f, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(f, data, static_cast<size_t>(n));
  } while (w < 0 && errno == EINTR);
  if (w >= 1) return static_cast<int>(w);
  const int nErr = w < 0 ? errno : EIO;
  if (nErr == EAGAIN || nErr == EWOULDBLOCK) {
    std::printf("davade write - EAGAIN/EINTR\n");
  } else {
    std::printf("davade msg write - errno = %s\n", DavAde::get_strerror(nErr).c_str());
  }
  _lastErrorString = "write failed: " + DavAde::get_strerror(nErr);
  errno = nErr;
  return -1;
}

void MessageSocketImpl::ReportWriteFailure() {
  std::printf("davade write msg returning error - strerror=%s\n", DavAde::get_strerror(errno).c_str());
}

}  // namespace DavAde

#include "MessageSocketSSL.h"

#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace DavAde {

namespace {

// OpenSSL writes to the descriptor with plain write(), so a peer that has
// gone would raise SIGPIPE and end the process unless every thread blocks
// it. Around each TLS call SIGPIPE is blocked for this thread, and one that
// the call raised is taken before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
    sigset_t pending;
    sigemptyset(&pending);
    _bWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    const int saved = errno;
    if (!_bWasPending) {
      const timespec zero{0, 0};
      while (sigtimedwait(&_pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t _pipe;
  sigset_t _old;
  bool _bWasPending = false;
};

}  // namespace

MessageSocketSSL::MessageSocketSSL(int fd, const sockaddr_in& siPeer, SSL* ssl)
    : MessageSocketImpl(fd, siPeer), pSSL(ssl) {
  if (pSSL == nullptr) return;
  SSL_set_min_proto_version(pSSL, TLS1_2_VERSION);
  if (SSL_get_fd(pSSL) < 0 && fd >= 0) SSL_set_fd(pSSL, fd);
}

MessageSocketSSL::~MessageSocketSSL() { freeSSL(); }

bool MessageSocketSSL::bUseSSL() const { return pSSL != nullptr; }

SSL* MessageSocketSSL::getSSLPtr() const { return pSSL; }

bool MessageSocketSSL::bCheckSocket() {
  if (pSSL != nullptr && SSL_pending(pSSL) > 0) return true;
  return MessageSocketImpl::bCheckSocket();
}

MessageSocketImpl::ReadResult MessageSocketSSL::ReadOnce(int& nOut) {
  nOut = 0;
  if (pSSL == nullptr) {
    _lastErrorString = "SSL lib error";
    return ReadResult::kError;
  }
  ERR_clear_error();
  int r;
  {
    SigpipeGuard guard;
    r = SSL_read(pSSL, FreeSpace(), FreeSpaceLen());
  }
  if (r > 0) {
    nOut = r;
    Appended(r);
    return ReadResult::kData;
  }
  if (r == 0) {
    _lastErrorString = "SSL read returned EOF";
    return ReadResult::kEndOfStream;
  }
  const int e = SSL_get_error(pSSL, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ReadResult::kWouldBlock;
  _lastErrorString = "SSL lib error";
  return ReadResult::kError;
}

bool MessageSocketSSL::bDequeueNetMessage(char* chpOutNetMsg, int* nrOutNetMsgLen) {
  while (!_bStreamCorrupt && !bHoldsWholeFrame() && pSSL != nullptr && SSL_pending(pSSL) > 0 && FreeSpaceLen() > 0) {
    int n = 0;
    if (ReadOnce(n) != ReadResult::kData) break;
  }
  return MessageSocketImpl::bDequeueNetMessage(chpOutNetMsg, nrOutNetMsgLen);
}

void MessageSocketSSL::freeSSL() {
  if (pSSL != nullptr) SSL_free(pSSL);
  pSSL = nullptr;
}

int MessageSocketSSL::write_n_with_timeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs) {
  if (pSSL == nullptr) {
    _lastErrorString = "SSL lib error on write, unrecoverable";
    return -1;
  }
  return WriteWithTimeout(f, addr, n, timeoutSecs, timeoutMicroSecs);
}

void MessageSocketSSL::PrepareWrite() { SSL_set_mode(pSSL, SSL_MODE_ENABLE_PARTIAL_WRITE); }

int MessageSocketSSL::WriteOnce(int /*f*/, const char* data, int n) {
  ERR_clear_error();
  int w;
  {
    SigpipeGuard guard;
    w = SSL_write(pSSL, data, n);
  }
  if (w >= 1) return w;
  switch (SSL_get_error(pSSL, w)) {
    case SSL_ERROR_WANT_WRITE:
      _lastErrorString = "SSL_ERROR_WANT_WRITE during SSL write, choosing close";
      break;
    case SSL_ERROR_WANT_READ:
      _lastErrorString = "SSL_ERROR_WANT_READ during SSL write, choosing close";
      break;
    default:
      _lastErrorString = "SSL lib error on write, unrecoverable";
      break;
  }
  return -1;
}

}  // namespace DavAde

#include "NetUtils.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace DavAde {

namespace {

constexpr size_t kFormatStackBuffer = 1024;
constexpr size_t kStrerrorBuffer = 1024;

// Locale-independent on purpose: a log line must not change with the
// program's locale.
bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// strerror_r comes in a GNU form (returns the text) and an XSI form (returns
// a status and fills the buffer); accept whichever the headers declare.
[[maybe_unused]] const char* StrerrorText(const char* result, const char* /*buf*/) { return result; }
[[maybe_unused]] const char* StrerrorText(int result, const char* buf) { return result == 0 ? buf : nullptr; }

constexpr int kMaxEpollEvents = 2;

int TimeoutMillis(int timeoutSecs, int timeoutMicroSecs) {
  const int64_t ms = static_cast<int64_t>(timeoutSecs) * 1000 + timeoutMicroSecs / 1000;
  // A negative time-out waits without limit, as epoll does.
  return static_cast<int>(std::clamp<int64_t>(ms, -1, INT_MAX));
}

// Blocks until f is ready for the given poll events (or reports an error or
// hang-up, which the next read or write then returns). False when poll fails.
bool WaitReady(int f, short events) {
  pollfd p{};
  p.fd = f;
  p.events = events;
  for (;;) {
    if (poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool IsRetryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Adds O_NONBLOCK for the duration of one call and puts the flags back on
// every path, keeping the caller's errno intact.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(int f) : _nFd(f), _nSavedFlags(fcntl(f, F_GETFL)) {
    if (_nSavedFlags >= 0) fcntl(_nFd, F_SETFL, _nSavedFlags | O_NONBLOCK);
  }
  ~NonBlockingScope() {
    const int saved = errno;
    if (_nSavedFlags >= 0) fcntl(_nFd, F_SETFL, _nSavedFlags);
    errno = saved;
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  int _nFd;
  int _nSavedFlags;
};

// An epoll instance watching one descriptor for writability; closed on every path.
class WritabilityWatch {
 public:
  explicit WritabilityWatch(int f) : _nFd(f), _nEpoll(epoll_create1(EPOLL_CLOEXEC)) {
    if (_nEpoll < 0) return;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = f;
    if (epoll_ctl(_nEpoll, EPOLL_CTL_ADD, f, &ev) == 0) _bReady = true;
  }
  ~WritabilityWatch() {
    const int saved = errno;
    if (_nEpoll >= 0) close(_nEpoll);
    errno = saved;
  }
  WritabilityWatch(const WritabilityWatch&) = delete;
  WritabilityWatch& operator=(const WritabilityWatch&) = delete;

  bool ready() const { return _bReady; }

  // Waits once; a signal restarts the wait rather than counting as a failure.
  // The events for our descriptor, 0 after a time-out, -1 when the wait failed
  // (nWaitResult holds epoll's result then).
  int64_t Wait(int timeoutMs, int& nWaitResult) {
    epoll_event events[kMaxEpollEvents];
    for (;;) {
      nWaitResult = epoll_wait(_nEpoll, events, kMaxEpollEvents, timeoutMs);
      if (nWaitResult < 0 && errno == EINTR) continue;
      if (nWaitResult < 0) return -1;
      if (nWaitResult == 0) return 0;
      for (int i = 0; i < nWaitResult; ++i) {
        if (events[i].data.fd == _nFd) return events[i].events;
      }
      // Only our descriptor is registered; anything else is not ours to act on.
    }
  }

 private:
  int _nFd;
  int _nEpoll;
  bool _bReady = false;
};

}  // namespace

std::string printableStr(const char* cpChars, int nLen, PrintableStrFormat form) {
  std::string out;
  if (cpChars == nullptr || nLen < 1) return out;
  const bool bKeepAscii = form == asciiAndHex || form == asciiAndDecimal;
  const bool bHex = form == allHex || form == asciiAndHex;
  out.reserve(static_cast<size_t>(nLen) * 2);
  for (int i = 0; i < nLen; ++i) {
    const auto c = static_cast<unsigned char>(cpChars[i]);
    if (bKeepAscii && IsPrintableAscii(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char item[8];
    std::snprintf(item, sizeof item, bHex ? "[%02x]" : "[%u]", static_cast<unsigned>(c));
    out += item;
  }
  return out;
}

std::string vstring_format(const char* format, va_list args) {
  char stackBuf[kFormatStackBuffer];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof stackBuf) return std::string(stackBuf, static_cast<size_t>(n));

  std::vector<char> heapBuf(static_cast<size_t>(n) + 1);
  const int m = std::vsnprintf(heapBuf.data(), heapBuf.size(), format, args);
  if (m < 0) return std::string();
  return std::string(heapBuf.data(), std::min(static_cast<size_t>(m), static_cast<size_t>(n)));
}

std::string string_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstring_format(format, args);
  va_end(args);
  return out;
}

std::string get_strerror(int error_num) {
  char buf[kStrerrorBuffer];
  buf[0] = '\0';
  const char* text = StrerrorText(strerror_r(error_num, buf, sizeof buf), buf);
  if (text == nullptr) text = std::strerror(error_num);
  return text != nullptr ? std::string(text) : std::string();
}


int util_write_n(int f, const void* addr, int n) {
  if (n < 1) return 0;
  const auto* p = static_cast<const char*>(addr);
  int done = 0;
  while (done < n) {
    const ssize_t r = write(f, p + done, static_cast<size_t>(n - done));
    if (r > 0) {
      done += static_cast<int>(r);
      continue;
    }
    if (r < 0 && IsRetryable(errno)) {
      if (errno != EINTR && !WaitReady(f, POLLOUT)) return -1;
      continue;
    }
    return -1;
  }
  return done;
}

int util_read_n(int f, void* addr, int n) {
  if (n < 1) return 0;
  auto* p = static_cast<char*>(addr);
  int done = 0;
  while (done < n) {
    const ssize_t r = read(f, p + done, static_cast<size_t>(n - done));
    if (r > 0) {
      done += static_cast<int>(r);
      continue;
    }
    if (r == 0) return done;
    if (IsRetryable(errno)) {
      if (errno != EINTR && !WaitReady(f, POLLIN)) return -1;
      continue;
    }
    return -1;
  }
  return done;
}

int write_n_with_timeout_ssl(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs, SSL* pSSL) {
  NonBlockingScope nonBlocking(f);
  if (pSSL != nullptr) SSL_set_mode(pSSL, SSL_MODE_ENABLE_PARTIAL_WRITE);

  WritabilityWatch watch(f);
  if (!watch.ready()) {
    std::printf("davade write_n_with_timeout_ssl, epoll_ctl returning error - strerror=%s\n",
                get_strerror(errno).c_str());
    return -1;
  }

  const int timeoutMs = TimeoutMillis(timeoutSecs, timeoutMicroSecs);
  const auto* p = static_cast<const char*>(addr);
  int written = 0;
  bool bError = false;
  while (written < n) {
    int nWaitResult = 0;
    const int64_t events = watch.Wait(timeoutMs, nWaitResult);
    if (events < 0) {
      std::printf("davade write msg - epoll return code %d, error=%s", nWaitResult, get_strerror(errno).c_str());
      bError = true;
      break;
    }
    if (events == 0) {
      std::printf("davade write msg to TCP buffer timed out\n");
      break;
    }
    if ((events & EPOLLOUT) == 0) {
      std::printf("unexpected epoll return %u\n", static_cast<unsigned>(events));
      break;
    }

    int r;
    if (pSSL != nullptr) {
      ERR_clear_error();
      r = SSL_write(pSSL, p + written, n - written);
      if (r < 1) {
        const int sslError = SSL_get_error(pSSL, r);
        // A record that only partly fitted is held by OpenSSL; wait for room
        // and retry with the same bytes, as OpenSSL requires.
        if (sslError == SSL_ERROR_WANT_WRITE) continue;
        std::printf("ssl error from write: %d\n", sslError);
      }
    } else {
      r = static_cast<int>(write(f, p + written, static_cast<size_t>(n - written)));
      if (r < 1) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) std::printf("davade write - EAGAIN/EINTR\n");
        else std::printf("davade msg write - errno = %s\n", get_strerror(errno).c_str());
      }
    }
    if (r < 1) {
      bError = true;
      break;
    }
    written += r;
  }

  if (bError) {
    std::printf("davade write msg returning error - strerror=%s\n", get_strerror(errno).c_str());
    return -1;
  }
  return written;
}

int write_n_with_timeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs) {
  return write_n_with_timeout_ssl(f, addr, n, timeoutSecs, timeoutMicroSecs, nullptr);
}

int connect_with_timeout(int f, sockaddr* sa, int timeoutSecs, int timeoutMicroSecs) {
  NonBlockingScope nonBlocking(f);
  if (connect(f, sa, sizeof(sockaddr_in)) == 0) return 0;
  if (errno != EINPROGRESS) return -1;

  WritabilityWatch watch(f);
  if (!watch.ready()) {
    std::printf("davade connect_with_timeout, epoll_ctl returning error - strerror=%s\n",
                get_strerror(errno).c_str());
    return -1;
  }
  int nWaitResult = 0;
  const int64_t events = watch.Wait(TimeoutMillis(timeoutSecs, timeoutMicroSecs), nWaitResult);
  if (events == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (events < 0 || (events & EPOLLOUT) == 0) return -1;

  // Writability also signals a refused or failed connection; the socket's
  // pending error tells them apart.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (getsockopt(f, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return -1;
  if (soError != 0) {
    errno = soError;
    return -1;
  }
  return 0;
}

int accept_nonblock(int f, sockaddr* sa) {
  NonBlockingScope nonBlocking(f);
  socklen_t len = sizeof(sockaddr_in);
  const int fd = accept(f, sa, sa != nullptr ? &len : nullptr);
  return fd >= 0 ? fd : -1;
}

}  // namespace DavAde

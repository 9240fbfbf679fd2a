#include "EpollSet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int ep_fd = -1;
std::atomic<int> ep_wake_fd{-1};

namespace {

bool AddToEpoll(int fd, uint32_t events, const char* prefix) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(ep_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  if (errno == EEXIST) return true;
  std::perror(prefix);
  return false;
}

}  // namespace

bool addToEpollForRead(int fd) { return AddToEpoll(fd, EPOLLIN, "epoll_ctl add read"); }

bool addToEpollForWrite(int fd) { return AddToEpoll(fd, EPOLLOUT, "epoll_ctl add write"); }

bool removeFromEpoll(int fd) {
  epoll_event ev{};  // ignored by the kernel, but older ones want a pointer
  if (epoll_ctl(ep_fd, EPOLL_CTL_DEL, fd, &ev) == 0) return true;
  if (errno == ENOENT) return false;
  std::perror("epoll_ctl del");
  return false;
}

namespace {
// Set by the first wake-up after a drain: a worker queueing thousands of
// messages wakes the loop once, not once per message.
std::atomic<bool> gWakePending{false};
}  // namespace

bool OpenMainLoopWake() {
  if (ep_wake_fd >= 0) return true;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    std::perror("eventfd");
    return false;
  }
  if (!addToEpollForRead(fd)) {
    close(fd);
    return false;
  }
  gWakePending.store(false);
  ep_wake_fd = fd;
  return true;
}

void CloseMainLoopWake() {
  if (ep_wake_fd < 0) return;
  const int fd = ep_wake_fd.exchange(-1);
  (void)removeFromEpoll(fd);
  close(fd);
}

void WakeMainLoop() {
  const int fd = ep_wake_fd;
  if (fd < 0) return;
  if (gWakePending.exchange(true)) return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) already means a pending wake-up.
  (void)!write(fd, &one, sizeof one);
}

void DrainMainLoopWake() {
  uint64_t count = 0;
  (void)!read(ep_wake_fd, &count, sizeof count);
  // Cleared after the read: cleared before it, a wake-up written in between
  // would be read here and leave the flag set with nothing to wake the loop
  // next time. What was queued before this point is seen by the pass that
  // follows the drain; a wake-up from now on writes again.
  gWakePending.store(false);
}

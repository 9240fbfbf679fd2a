#include "EpollSet.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdio>

int ep_fd = -1;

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

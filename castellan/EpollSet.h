// The process's one epoll instance and its registration helpers. Every
// registration is level-triggered and carries the descriptor as its data, so
// the main loop finds a client by descriptor. The kernel calls may be made
// from any thread; castellan makes them on the main thread.
#pragma once

// 49,999 events per wait: the size hint and the size of the event array.
constexpr int kEpollMaxEvents = 49999;

// Created at start-up; -1 until then.
extern int ep_fd;

// Registers fd for readability. An existing registration counts as success
// and stays as it was. Other failures print "epoll_ctl add read: ..." on
// standard error.
[[nodiscard]] bool addToEpollForRead(int fd);
// The same for writability ("epoll_ctl add write").
[[nodiscard]] bool addToEpollForWrite(int fd);
// False without a message when fd was not registered; other failures print
// "epoll_ctl del: ..." on standard error.
bool removeFromEpoll(int fd);

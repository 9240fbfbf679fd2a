// The process's one epoll instance and its registration helpers. Every
// registration is level-triggered and carries the descriptor as its data, so
// the main loop finds a client by descriptor. The kernel calls may be made
// from any thread; castellan makes them on the main thread.
#pragma once

#include <atomic>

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
// The main loop's wake-up: an eventfd in the epoll set, so that answers other
// threads queue for relays go out without waiting for the epoll time-out.
// OpenMainLoopWake registers it (false on failure); WakeMainLoop may be called
// from any thread and does nothing before the open; DrainMainLoopWake is for
// the main loop when the wake descriptor is ready.
extern std::atomic<int> ep_wake_fd;
[[nodiscard]] bool OpenMainLoopWake();
void CloseMainLoopWake();
void WakeMainLoop();
void DrainMainLoopWake();

// False without a message when fd was not registered; other failures print
// "epoll_ctl del: ..." on standard error.
bool removeFromEpoll(int fd);

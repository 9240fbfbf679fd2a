// The servers' view of wall-clock time: database time stamps, the log's time
// prefix and its daily switch all read it, so tests can move time by hand.
#pragma once

#include <chrono>
#include <string>

using ServerClockFn = std::chrono::system_clock::time_point (*)();

// Replaces the clock for the whole process; nullptr restores the system clock.
void setServerClock(ServerClockFn clock);
std::chrono::system_clock::time_point serverNow();

// Local time as "%Y-%m-%d %H:%M:%S.uuuuuu" (microseconds zero-filled), for
// time-stamp columns.
std::string getTimestampString();

// Sleeps whole seconds; a signal that interrupts the sleep is followed by
// another sleep for the rest while at least one second remains.
void sleeper(unsigned seconds);

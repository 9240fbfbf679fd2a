// The two clocks of castellan. Idle, log-in and worker time-outs and the
// periodic checks count monotonic seconds, so a step of the wall clock drops
// nobody and delays no check; the wall clock serves only what names a time of
// day (load reports, the daily log switch, database time stamps).
#pragma once

#include <ctime>

// Whole seconds of CLOCK_MONOTONIC.
[[nodiscard]] time_t MonotonicSeconds();
// Whole seconds since the epoch.
[[nodiscard]] time_t WallSeconds();

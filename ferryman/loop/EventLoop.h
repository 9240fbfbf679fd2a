// The relay's one event loop: each pass takes the time, runs the periodic
// duties, waits up to 500 ms on the epoll instance, hands each ready event
// to the part of the relay that owns its descriptor, and on 4-second
// boundaries runs the timer pass (time limits, heartbeats, input policing,
// load figures). Runs on the main thread until the exit flag is set.
#pragma once

#include <cstdint>

namespace ferryman {

constexpr int ep_millis_timeout = 500;
constexpr double dLogInTimeOut = 15.0;
constexpr double dIdleTimeOut = 15.0;
constexpr double dHeartbeatPeriod = 3.0;
constexpr double kMaxAllowedTcpBytesPerSecond = 2000000.0;
constexpr double kRateReportThreshold = 12500.0;
constexpr double kOutboundConnectLimit = 5.0;
constexpr long nArchiveSendCheckInterval = 15;
constexpr long _kLossClearInterval = 10800;

// Runs passes until exitRequested is set.
void RunEventLoop();
// One pass (exposed for the shut-down path and tests).
void RunOnePass();

// Opens the loop thread's scheduler count before any client is served, so
// that the relay's descriptors stay as they were from its first client on.
// Call on the thread that will run the loop.
void PrepareCoreWaitStamp();

}  // namespace ferryman

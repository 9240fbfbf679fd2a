// The threads main starts (accept threads, message workers, heartbeat) and
// their orderly stop. Stopping is cooperative: each thread is asked to end,
// woken and joined against a deadline of about a second; none is cancelled.
#pragma once

#include <cstddef>

#include "CastellanConfig.h"
#include "SupervisedThread.h"

struct heartbeat_thread_args;

extern SupervisedThread plain_accept_thread;
extern SupervisedThread ssl_accept_thread;
extern SupervisedThread heartbeat_thread;
extern SupervisedThread msg_worker_thread[kMaxMessageWorkerThreads];

// Thread body: one step of the cluster protocol every 200 ms until
// args->requestClose is set.
void heartbeat_thread_func(heartbeat_thread_args* args);

// Stops every thread that was started, closes the listeners whose threads
// ended, then closes the event log and the replication spool. Returns false
// when some thread did not end in time: what it uses must then stay alive.
[[nodiscard]] bool thread_wait_close(size_t nMessageWorkerThreads);

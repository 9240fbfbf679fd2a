// The message-answer workers: 1 to 8 threads that take the entries the main
// loop posts into one shared inbox and answer them, each over a database
// connection of its own.
#pragma once

#include <semaphore.h>

#include <cstddef>

#include "CastellanGlobals.h"

// The shared inbox, its lock (a binary semaphore) and its entry count.
extern worker_thread_inbound_queue shared_message_answer_inbox;
extern sem_t shared_message_answer_inbox_lock;
extern sem_t shared_message_answer_inbox_msg_waiting;
// Guards the per-client order of the workers' entries.
extern sem_t lockedClientSem;

// Thread body of one worker; ends when its requestClose is set and it is
// woken with WakeMessageWorkers().
void message_answer_worker_thread(message_answer_worker_thread_args* in);

// Wakes the first n workers, so that each sees its close request.
void WakeMessageWorkers(size_t n);

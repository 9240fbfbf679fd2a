// The message-answer workers: 1 to 8 threads that take the entries the main
// loop posts into one shared inbox and answer them, each over a database
// connection of its own. Entries that concern one client (its access-code
// commands and multi-access-code requests, its attachment and its clean-up)
// take effect in posting order even when different workers take them: each
// such entry registers its worker in the client's queue while the inbox lock
// is held, and a worker acts only when it is at the front of that queue.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "CastellanGlobals.h"

class VoroDBConn;

// The shared inbox, its lock (a binary semaphore) and its entry count.
extern worker_thread_inbound_queue shared_message_answer_inbox;
extern sem_t shared_message_answer_inbox_lock;
extern sem_t shared_message_answer_inbox_msg_waiting;
// Guards the per-client order of the workers' entries.
extern sem_t lockedClientSem;

// Above this many waiting entries, list and information requests are dropped.
constexpr std::size_t kMessageBacklogShedSize = 2000;
// The backlog warning threshold starts here and never goes below it.
constexpr std::size_t kMessageBacklogWarnFloor = 1000;

// Thread body of one worker; ends when its requestClose is set and it is
// woken with WakeMessageWorkers().
void message_answer_worker_thread(message_answer_worker_thread_args* in);

// Wakes the first n workers, so that each sees its close request.
void WakeMessageWorkers(size_t n);

// Posting, main thread: each appends one entry and returns at once.
void PostRelayMessageToWorkerThreads(const std::string& sMsgData, uint32_t nRelayFromID);
void QueueRelayAttachProcessing(uint32_t target_id, uint32_t nRelay);
void QueueRelayDisconnectProcessing(uint32_t target_id);

// Drops every entry not yet taken, so that work from before a wipe of the
// live state cannot bring it back. Main thread.
void DiscardMessageWorkerInbox();

// Per-client order, used by the workers. Register returns the worker's place
// in the client's queue (0: it may act at once); a worker with a nonzero
// place calls WaitClientLock before acting, and every registered worker calls
// PostClientLock when done.
int RegisterClientSequence(uint32_t client_id, uint32_t thread_num);
void WaitClientLock(uint32_t client_id, uint32_t thread_num);
void PostClientLock(uint32_t client_id, uint32_t thread_num);

// Releases every worker among the first n that has waited for its turn more
// than 20 s at `now` (monotonic seconds); returns how many it released.
// Main loop, about once a second.
std::size_t ForceProgressOfStuckWorkers(std::size_t n, time_t now);

// The backlog warning of worker 0: logs the growth line and doubles
// warn_size when numWaiting has reached it, or logs the shrink line and
// divides it by 1.5 (not below 1000) when numWaiting fell under half of it.
enum class BacklogNote { kNone, kGrown, kShrunk };
BacklogNote UpdateBacklogWarnSize(std::size_t numWaiting, std::size_t& warn_size);

// Whether a message of this type byte is dropped at this backlog.
[[nodiscard]] bool bShedUnderBacklog(uint8_t type, std::size_t numWaiting);

// Handles one inbox entry on the calling worker's connection; numWaiting is
// the backlog seen when it was taken.
void HandleInboxEntry(VoroDBConn& db, const worker_thread_inbound_type& entry, std::size_t numWaiting);

// Replaces HandleInboxEntry for the workers (an empty function restores it).
// Set before the workers start.
using InboxEntryHandler = std::function<void(VoroDBConn&, const worker_thread_inbound_type&, std::size_t)>;
void SetInboxEntryHandler(InboxEntryHandler handler);

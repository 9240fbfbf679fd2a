#include "MessageWorkers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "CastellanSettings.h"
#include "DBConnImpl.h"
#include "RedundancySpool.h"
#include "ServerLog.h"
#include "SignalThread.h"
#include "VoroDBConn.h"

worker_thread_inbound_queue shared_message_answer_inbox;
sem_t shared_message_answer_inbox_lock;
sem_t shared_message_answer_inbox_msg_waiting;
sem_t lockedClientSem;

namespace {

void TakeSemaphore(sem_t* s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

bool ConnectWorkerDatabase(VoroDBConn& db) {
  return db.mConnect(sPostgresHost, sPostgresDatabaseName, sPostgresUser, sPostgresPassword);
}

// Retries once a second, but looks at the close request in between.
bool ConnectUntilClosed(VoroDBConn& db, message_answer_worker_thread_args* in) {
  if (ConnectWorkerDatabase(db)) return true;
  writeToLog(true,
             "Failed initial SQL connect in worker thread %u, will retry until established... handling of some "
             "messages likely to be affected in meantime\n",
             in->thread_num);
  while (!in->requestClose) {
    for (int i = 0; i < 10 && !in->requestClose; ++i) usleep(100 * 1000);
    if (in->requestClose) break;
    if (ConnectWorkerDatabase(db)) return true;
  }
  return false;
}

// Answers come with the session logic; until then an entry is only reported.
void HandleInboxEntry(VoroDBConn& /*db*/, const worker_thread_inbound_type& entry) {
  if (entry.op_type == MESSAGE_ANSWER && !entry.op_data.sMsgData.empty()) {
    writeToLog(true, "Message queued to worker thread that has no handler for it: type 0x%x\n",
               static_cast<unsigned>(static_cast<unsigned char>(entry.op_data.sMsgData[0])));
  }
}

void WorkerLoop(message_answer_worker_thread_args* in) {
  writeToLog(true, "Opening new message answer worker thread - number %u\n", in->thread_num);
  FileSystemOpsImpl ops;
  VoroDBConn db(DBConnImpl::Create(), &ops);
  (void)ConnectUntilClosed(db, in);
  while (!in->requestClose) {
    if (sem_wait(in->inbox_msg_waiting_ptr) != 0) continue;
    if (in->requestClose) break;
    TakeSemaphore(in->inbox_lock_ptr);
    if (in->inbox_ptr->empty()) {
      sem_post(in->inbox_lock_ptr);
      continue;
    }
    worker_thread_inbound_type entry = in->inbox_ptr->front();
    in->inbox_ptr->pop_front();
    sem_post(in->inbox_lock_ptr);
    HandleInboxEntry(db, entry);
  }
  db.mDisconnectFromSQL();
  writeToLog(true, "Message answer worker thread %u closing\n", in->thread_num);
}

}  // namespace

void message_answer_worker_thread(message_answer_worker_thread_args* in) {
  try {
    WorkerLoop(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: Exception in message_answer_worker_thread %u: %s\n", in->thread_num, e.what());
    std::fflush(stderr);
    exitRequested = 1;
  }
}

void WakeMessageWorkers(size_t n) {
  for (size_t i = 0; i < n; ++i) sem_post(&shared_message_answer_inbox_msg_waiting);
}

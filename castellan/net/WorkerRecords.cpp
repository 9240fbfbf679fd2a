#include "WorkerRecords.h"

accept_thread_args plain_ata;
accept_thread_args ssl_ata;
message_answer_worker_thread_args msg_worker_args[kMaxMessageAnswerWorkers];
msg_deli_sync mw_deli[kMaxMessageAnswerWorkers];
heartbeat_thread_args hb_args;

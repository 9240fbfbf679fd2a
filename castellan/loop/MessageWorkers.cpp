#include "MessageWorkers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "ACInfoRequestNetMessage.h"
#include "ACListRequestNetMessage.h"
#include "AccessCodeMembership.h"
#include "AccessCodePages.h"
#include "AccessControlNetMessage.h"
#include "AutoClearQuery.h"
#include "CastellanSettings.h"
#include "ClientInfo.h"
#include "DBConnImpl.h"
#include "Disconnect.h"
#include "EventLog.h"
#include "LogOutNetMessage.h"
#include "LoopClock.h"
#include "MultiACControlNetMessage.h"
#include "NetMessage.h"
#include "NetMessageType.h"
#include "NetUtils.h"
#include "RedundancySpool.h"
#include "RelayAttachment.h"
#include "RelayOutbox.h"
#include "RelayTickets.h"
#include "ServerLog.h"
#include "SignalThread.h"
#include "UserInfo.h"
#include "VersionQueryNetMessage.h"
#include "VoroDBConn.h"
#include "SemaphoreLock.h"

worker_thread_inbound_queue shared_message_answer_inbox;
sem_t shared_message_answer_inbox_lock;
sem_t shared_message_answer_inbox_msg_waiting;
sem_t lockedClientSem;

namespace {

// Usable from program start, so that code run before or without the workers
// (a clean slate, the tests) finds working locks; start-up initialises them
// again before any thread runs.
struct InboxSemaphoresAtLoad {
  InboxSemaphoresAtLoad() {
    sem_init(&shared_message_answer_inbox_lock, 0, 1);
    sem_init(&shared_message_answer_inbox_msg_waiting, 0, 0);
    sem_init(&lockedClientSem, 0, 1);
  }
} inboxSemaphoresAtLoad;

using DavAde::NetMessageType;

constexpr double kWorkerWaitTimeOut = 20.0;

using DeliQueueMap = std::map<uint32_t, std::deque<uint32_t>>;
DeliQueueMap lockedClientSequencing;  // guarded by lockedClientSem

InboxEntryHandler entryHandler;  // set before the workers start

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

void PostEntry(const worker_thread_inbound_type& entry) {
  SemaphoreLock lock(shared_message_answer_inbox_lock);
  shared_message_answer_inbox.push_back(entry);
  sem_post(&shared_message_answer_inbox_msg_waiting);
}

uint8_t TypeByte(const std::string& msg) { return msg.empty() ? 0 : static_cast<uint8_t>(msg[0]); }

uint32_t SenderOf(const std::string& msg) {
  return DavAde::GetNetMessageSenderID(msg.data(), static_cast<int>(msg.size()));
}

// A member's joins and its further access codes build on each other's links.
bool IsMembershipChange(uint8_t type) {
  return type == NetMessageType::lACC_CMD || type == NetMessageType::lMULTI_AC_CTL;
}

// The client whose order the entry keeps, or 0 for entries answered in any order.
uint32_t OrderingClient(const worker_thread_inbound_type& entry) {
  switch (entry.op_type) {
    case MESSAGE_ANSWER:
      return IsMembershipChange(TypeByte(entry.op_data.sMsgData)) ? SenderOf(entry.op_data.sMsgData) : 0;
    case SESSION_RELAY_ATTACH:
    case SESSION_RELAY_CLEANUP:
      return entry.op_data.client_target;
  }
  return 0;
}

template <class Msg>
void QueueAnswer(uint32_t relay, uint32_t requester, Msg& msg) {
  int len = 0;
  msg.Pack(&len);
  msg.SetDestID(requester);
  QueueRelayMessage(static_cast<int>(relay), &msg);
}

// Only the requester's own company, or one that the code is shared with it by.
bool bMayReadAccessCode(VoroDBConn& db, const client_info& requester, const std::string& company,
                        const std::string& accessCode) {
  if (requester.company == company) return true;
  AutoClearQuery q(&db, "SELECT 1 FROM sharedsessions WHERE owner=$1 AND sharedcode=$2 AND reader=$3 LIMIT 1",
                   {company, accessCode, requester.company});
  return q.mNumTuples() > 0;
}

void AnswerACInfoRequest(VoroDBConn& db, const std::string& bytes, uint32_t relay) {
  DavAde::ACInfoRequestNetMessage req(bytes.data(), static_cast<int>(bytes.size()));
  const uint32_t requester = SenderOf(bytes);
  const std::string company = req.GetCompany();
  const std::string accessCode = req.GetAccessCode();
  client_info ci(requester);
  if (!db.GetClientDataByID(ci)) {
    writeToLog(true, "Could not process acinfo request, client %u not in db\n", requester);
    return;
  }
  if (!bMayReadAccessCode(db, ci, company, accessCode)) {
    writeToLog(true, "Refusing acinfo request of client %u (%s) for access code %s %s of another company\n",
               requester, ci.company.c_str(), company.c_str(), accessCode.c_str());
    return;
  }
  const int service = db.GetLanguageNumber(company, accessCode);
  const std::vector<DavAde::UserInfo> userList = db.GetACUserInfo(company, accessCode);
  for (auto& page : DavAde::PageACInfo(company, accessCode, service, userList)) QueueAnswer(relay, requester, page);
}

void AnswerACListRequest(VoroDBConn& db, const std::string& bytes, uint32_t relay) {
  const uint32_t requester = SenderOf(bytes);
  client_info ci(requester);
  if (!db.GetClientDataByID(ci)) {
    writeToLog(true, "Could not process aclist request, client %u not in db\n", requester);
    return;
  }
  const std::vector<std::string> acList = db.GetCompanyACList(ci.company);
  for (auto& page : DavAde::PageACList(ci.company, acList)) QueueAnswer(relay, requester, page);
}

void RecordVersionReport(VoroDBConn& db, const std::string& bytes, uint32_t /*relay*/) {
  DavAde::VersionQueryNetMessage msg(bytes.data(), static_cast<int>(bytes.size()));
  const uint32_t id = SenderOf(bytes);
  client_info ci(id);
  if (!db.GetClientDataByID(ci)) {
    writeToLog(true, "WARNING: could not process version message, id %d not found in db\n", static_cast<int>(id));
    return;
  }
  const std::string package = msg.GetPackage();
  const std::string version = msg.GetVersion();
  writeToLog(true, "user %u (%s %s) reported version %s %s\n", id, ci.company.c_str(), ci.name.c_str(),
             package.c_str(), version.c_str());
  DBLog(ci.company, "", ci.name, DavAde::string_format("Reported version %s %s (id %u)", package.c_str(), version.c_str(), id),
        false, false);
}

void JoinAccessCode(VoroDBConn& db, const std::string& bytes, uint32_t relay) {
  const DavAde::AccessControlNetMessage msg(bytes.data(), static_cast<int>(bytes.size()));
  ProcessAccessCodeJoin(db, msg, SenderOf(bytes), static_cast<int>(relay));
}

void ChangeFurtherAccessCodes(VoroDBConn& db, const std::string& bytes, uint32_t relay) {
  const DavAde::MultiACControlNetMessage msg(bytes.data(), static_cast<int>(bytes.size()));
  ProcessMultiACControl(db, msg, SenderOf(bytes), static_cast<int>(relay));
}

struct WorkerHandler {
  long type;
  const char* name;
  void (*handle)(VoroDBConn&, const std::string& bytes, uint32_t relay);
};
constexpr WorkerHandler kWorkerHandlers[] = {
    {NetMessageType::lAC_INFO_REQ, "access code info request", &AnswerACInfoRequest},
    {NetMessageType::lAC_LIST_REQ, "access code list request", &AnswerACListRequest},
    {NetMessageType::lVERSION_Q, "version report", &RecordVersionReport},
    {NetMessageType::lACC_CMD, "access code command", &JoinAccessCode},
    {NetMessageType::lMULTI_AC_CTL, "multi access code control", &ChangeFurtherAccessCodes},
};

void AnswerRelayMessage(VoroDBConn& db, const std::string& bytes, uint32_t relay, std::size_t numWaiting) {
  if (bytes.empty()) return;
  const uint8_t type = TypeByte(bytes);
  if (bShedUnderBacklog(type, numWaiting)) return;
  for (const auto& h : kWorkerHandlers) {
    if (h.type == type) {
      h.handle(db, bytes, relay);
      return;
    }
  }
  writeToLog(true, "Message queued to worker thread that has no handler for it: type 0x%x\n",
             static_cast<unsigned>(type));
}

void AttachConfirmedClient(VoroDBConn& db, uint32_t clientId, uint32_t relay) {
  client_info ci(clientId);
  if (db.GetClientDataByID(ci)) {
    (void)AttachClientToRelay(db, ci, static_cast<int>(relay));
    return;
  }
  writeToLog(true, "Look up failed on client %u in ConnectConfirm report from relay %u\n", clientId, relay);
  // The relay drops a client it is told has logged out.
  DavAde::LogOutNetMessage bye("", "");
  QueueAnswer(relay, clientId, bye);
}

void CleanUpLostClient(VoroDBConn& db, uint32_t clientId) {
  client_info ci(clientId);
  if (!db.GetClientDataByID(ci)) {
    writeToLog(true, "Look up failed on client %u in SESSION_RELAY_CLEANUP\n", clientId);
    return;
  }
  DisconnectFromRS(db, ci);
}

void TakeOneEntry(VoroDBConn& db, message_answer_worker_thread_args* in, std::size_t& warn_size) {
  if (sem_wait(in->inbox_msg_waiting_ptr) != 0) return;
  if (in->requestClose) return;
  if (sem_wait(in->inbox_lock_ptr) != 0) return;
  if (in->inbox_ptr->empty()) {  // discarded by a wipe of the live state
    sem_post(in->inbox_lock_ptr);
    return;
  }
  worker_thread_inbound_type entry = in->inbox_ptr->front();
  in->inbox_ptr->pop_front();
  const uint32_t client = OrderingClient(entry);
  // Registered under the inbox lock: places in a client's queue follow inbox order.
  const int place = client != 0 ? RegisterClientSequence(client, in->thread_num) : 0;
  const std::size_t numWaitingInQueue = in->inbox_ptr->size();
  if (in->thread_num == 0) (void)UpdateBacklogWarnSize(numWaitingInQueue, warn_size);
  sem_post(in->inbox_lock_ptr);
  if (place != 0) WaitClientLock(client, in->thread_num);
  if (entryHandler) {
    entryHandler(db, entry, numWaitingInQueue);
  } else {
    HandleInboxEntry(db, entry, numWaitingInQueue);
  }
  if (client != 0) PostClientLock(client, in->thread_num);
}

void WorkerLoop(message_answer_worker_thread_args* in) {
  writeToLog(true, "Opening new message answer worker thread - number %u\n", in->thread_num);
  FileSystemOpsImpl ops;
  VoroDBConn db(DBConnImpl::Create(), &ops);
  (void)ConnectUntilClosed(db, in);
  std::size_t warn_size = kMessageBacklogWarnFloor;
  while (!in->requestClose) TakeOneEntry(db, in, warn_size);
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

void PostRelayMessageToWorkerThreads(const std::string& sMsgData, uint32_t nRelayFromID) {
  worker_thread_inbound_type entry;
  entry.op_type = MESSAGE_ANSWER;
  entry.op_data.sMsgData = sMsgData;
  entry.op_data.relay_from = nRelayFromID;
  PostEntry(entry);
}

void QueueRelayAttachProcessing(uint32_t target_id, uint32_t nRelay) {
  worker_thread_inbound_type entry;
  entry.op_type = SESSION_RELAY_ATTACH;
  entry.op_data.client_target = target_id;
  entry.op_data.relay_from = nRelay;
  PostEntry(entry);
}

void QueueRelayDisconnectProcessing(uint32_t target_id) {
  worker_thread_inbound_type entry;
  entry.op_type = SESSION_RELAY_CLEANUP;
  entry.op_data.client_target = target_id;
  PostEntry(entry);
}

void DiscardMessageWorkerInbox() {
  std::size_t n = 0;
  {
    SemaphoreLock lock(shared_message_answer_inbox_lock);
    n = shared_message_answer_inbox.size();
    shared_message_answer_inbox.clear();
  }
  if (n > 0) writeToLog(true, "Discarded %zu queued worker entries\n", n);
}

int RegisterClientSequence(uint32_t client_id, uint32_t thread_num) {
  SemaphoreLock lock(lockedClientSem);
  std::deque<uint32_t>& queue = lockedClientSequencing[client_id];
  queue.push_back(thread_num);
  const int place = static_cast<int>(queue.size()) - 1;
  if (place != 0) {
    // Held until the wait, so that the predecessor's wake-up cannot come
    // between this registration and the wait and be lost.
    msg_deli_sync& slot = mw_deli[thread_num];
    slot.mw_mutex.lock();
    slot.mw_ready = false;
  }
  return place;
}

void WaitClientLock(uint32_t client_id, uint32_t thread_num) {
  bool bGoOn = false;
  {
    SemaphoreLock sequencing(lockedClientSem);
    auto it = lockedClientSequencing.find(client_id);
    if (it == lockedClientSequencing.end()) {
      writeToLog(true, "Warning unexpected client lock case, no entry, client id %u thread number %u\n", client_id,
                 thread_num);
      lockedClientSequencing[client_id].push_back(thread_num);
      bGoOn = true;
    } else if (it->second.empty()) {
      writeToLog(true, "Warning unexpected client lock case, empty queue, client id %u thread number %u\n",
                 client_id, thread_num);
      it->second.push_back(thread_num);
      bGoOn = true;
    } else if (it->second.front() == thread_num) {
      writeToLog(true,
                 "Warning unexpected client lock case, in wait but seems like our thread number is at front of "
                 "queue already, client id %u, thread number %u\n",
                 client_id, thread_num);
      bGoOn = true;
    }
  }
  msg_deli_sync& slot = mw_deli[thread_num];
  std::unique_lock<std::mutex> lock(slot.mw_mutex, std::adopt_lock);
  if (bGoOn) return;
  writeToLog(true, "Have to wait for condvar, client id %u thread number %u\n", client_id, thread_num);
  slot.mw_wait_start = MonotonicSeconds();
  slot.mw_condvar.wait(lock, [&slot] { return slot.mw_ready; });
  slot.mw_wait_start = 0;
  writeToLog(true, "Finished waiting for condvar, client id %u thread number %u\n", client_id, thread_num);
}

void PostClientLock(uint32_t client_id, uint32_t thread_num) {
  bool bWake = false;
  uint32_t next = 0;
  {
    SemaphoreLock sequencing(lockedClientSem);
    auto it = lockedClientSequencing.find(client_id);
    if (it == lockedClientSequencing.end()) {
      writeToLog(true, "Warning: unexpected postclientlock with no entry found for client id %u\n", client_id);
    } else if (it->second.empty()) {
      lockedClientSequencing.erase(it);
      writeToLog(true, "Warning: unexpected postclientlock with empty queue found for client id %u\n", client_id);
    } else {
      if (it->second.front() != thread_num) {
        writeToLog(true, "Warning: queue for client id %u expected thread number %u, got %u\n", client_id, thread_num,
                   it->second.front());
      }
      it->second.pop_front();
      if (it->second.empty()) {
        lockedClientSequencing.erase(it);
      } else {
        next = it->second.front();
        bWake = true;
      }
    }
  }
  if (!bWake || next >= kMaxMessageAnswerWorkers) return;
  writeToLog(true, "Thread %u must notify thread %u, for client id %u, waiting on mutex\n", thread_num, next,
             client_id);
  msg_deli_sync& slot = mw_deli[next];
  {
    std::lock_guard<std::mutex> lock(slot.mw_mutex);
    slot.mw_ready = true;
    slot.mw_condvar.notify_one();
  }
  writeToLog(true, "Thread %u has done notify for thread %u, for client id %u\n", thread_num, next, client_id);
}

std::size_t ForceProgressOfStuckWorkers(std::size_t n, time_t now) {
  std::size_t released = 0;
  for (std::size_t i = 0; i < n && i < kMaxMessageAnswerWorkers; ++i) {
    msg_deli_sync& slot = mw_deli[i];
    // Held by the worker itself between registering and starting to wait;
    // it is not waiting yet then, so there is nothing to release.
    std::unique_lock<std::mutex> lock(slot.mw_mutex, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (slot.mw_wait_start == 0 || static_cast<double>(now - slot.mw_wait_start) <= kWorkerWaitTimeOut) continue;
    writeToLog(true, "thread %zu timed out - waited too long for condvar. Forcing it to go on.\n", i);
    slot.mw_ready = true;
    slot.mw_condvar.notify_one();
    ++released;
  }
  return released;
}

BacklogNote UpdateBacklogWarnSize(std::size_t numWaiting, std::size_t& warn_size) {
  if (numWaiting >= warn_size) {
    writeToLog(true,
               "INFO: shared message answer thread queue has grown to %zu items (current warn size is %zu). "
               "Non-critical messages may be ignored past backlogs of %zu\n",
               numWaiting, warn_size, kMessageBacklogShedSize);
    warn_size *= 2;
    return BacklogNote::kGrown;
  }
  if (numWaiting < warn_size / 2 && warn_size > kMessageBacklogWarnFloor) {
    writeToLog(true, "shared message answer thread queue down to %zu items, less than half current warn size\n",
               numWaiting);
    warn_size = static_cast<std::size_t>(static_cast<double>(warn_size) / 1.5);
    if (warn_size < kMessageBacklogWarnFloor) warn_size = kMessageBacklogWarnFloor;
    return BacklogNote::kShrunk;
  }
  return BacklogNote::kNone;
}

bool bShedUnderBacklog(uint8_t type, std::size_t numWaiting) {
  return numWaiting > kMessageBacklogShedSize && (type == NetMessageType::lAC_INFO_REQ || type == NetMessageType::lAC_LIST_REQ);
}

void HandleInboxEntry(VoroDBConn& db, const worker_thread_inbound_type& entry, std::size_t numWaiting) {
  // A join reads the same sessions and accounts many times over.
  const VoroDBConn::RequestCacheScope remembered(db);
  switch (entry.op_type) {
    case MESSAGE_ANSWER:
      AnswerRelayMessage(db, entry.op_data.sMsgData, entry.op_data.relay_from, numWaiting);
      return;
    case SESSION_RELAY_ATTACH:
      AttachConfirmedClient(db, entry.op_data.client_target, entry.op_data.relay_from);
      return;
    case SESSION_RELAY_CLEANUP:
      CleanUpLostClient(db, entry.op_data.client_target);
      return;
  }
}

void SetInboxEntryHandler(InboxEntryHandler handler) { entryHandler = std::move(handler); }

// The message-answer workers over a real session database: per-client order
// across four workers, release of a worker stuck waiting for its turn, the
// backlog warning, shedding, and the paged answers queued for the relay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ACInfoResponseNetMessage.h"
#include "ACListRequestNetMessage.h"
#include "ACInfoRequestNetMessage.h"
#include "ACListResponseNetMessage.h"
#include "CastellanGlobals.h"
#include "CastellanSettings.h"
#include "MessageWorkers.h"
#include "MultiACControlNetMessage.h"
#include "MultiACResponseNetMessage.h"
#include "NetMessage.h"
#include "SessionTestKit.h"

namespace {

using voro_test::SessionDatabase;

SessionDatabase& Db() {
  static std::unique_ptr<SessionDatabase> db = [] {
    std::string err;
    auto d = SessionDatabase::Create("castellan_workers", &err);
    if (!d) ADD_FAILURE() << err;
    return d;
  }();
  return *db;
}

void InitWorkerSemaphores() {
  static bool done = false;
  if (done) return;
  sem_init(&shared_message_answer_inbox_lock, 0, 1);
  sem_init(&shared_message_answer_inbox_msg_waiting, 0, 0);
  sem_init(&lockedClientSem, 0, 1);
  done = true;
}

// Header only: type byte, sender id, destination 0 (little-endian).
std::string RawMessage(uint8_t type, uint32_t sender) {
  std::string s(9, '\0');
  s[0] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>((sender >> (8 * i)) & 0xff);
  return s;
}

std::string Bytes(DavAde::NetMessage& msg) {
  int len = 0;
  msg.Pack(&len);
  return std::string(msg.Data(), static_cast<size_t>(msg.Length()));
}

class WorkerPool {
 public:
  explicit WorkerPool(size_t n) : _n(n) {
    for (size_t i = 0; i < n; ++i) {
      auto& a = msg_worker_args[i];
      a.inbox_ptr = &shared_message_answer_inbox;
      a.inbox_lock_ptr = &shared_message_answer_inbox_lock;
      a.inbox_msg_waiting_ptr = &shared_message_answer_inbox_msg_waiting;
      a.requestClose = false;
      a.thread_num = static_cast<uint32_t>(i);
      _threads.emplace_back([&a] { message_answer_worker_thread(&a); });
    }
  }
  ~WorkerPool() {
    for (size_t i = 0; i < _n; ++i) msg_worker_args[i].requestClose = true;
    WakeMessageWorkers(_n);
    for (auto& t : _threads) t.join();
  }

 private:
  size_t _n;
  std::vector<std::thread> _threads;
};

class MessageWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitWorkerSemaphores();
    Db().SetAsDefaults();
    sPostgresHost = Db().cluster().host();
    sPostgresDatabaseName = Db().name();
    sPostgresUser = SessionDatabase::kServerRole;
    sPostgresPassword = SessionDatabase::kServerPassword;
    nmQueue.clear();
  }
  void TearDown() override { SetInboxEntryHandler(nullptr); }
};

TEST_F(MessageWorkersTest, OneClientsEntriesTakeEffectInPostingOrderAcrossFourWorkers) {
  struct Case {
    const char* name;
    size_t workers;
    int perClient;
  };
  const Case cases[] = {{"one worker", 1, 30}, {"four workers", 4, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    std::map<uint32_t, std::vector<uint32_t>> seen;  // client -> sequence numbers as handled
    size_t handled = 0;
    SetInboxEntryHandler([&](VoroDBConn&, const worker_thread_inbound_type& e, size_t) {
      uint32_t client = e.op_data.client_target;
      uint32_t seq = e.op_data.relay_from;
      if (e.op_type == MESSAGE_ANSWER) client = DavAde::GetNetMessageSenderID(e.op_data.sMsgData.data(), 9);
      // Uneven work, so that later entries are often ready first.
      thread_local std::minstd_rand rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
      std::lock_guard<std::mutex> lock(m);
      // Clean-ups carry no sequence number; they only take their turns.
      if (e.op_type != SESSION_RELAY_CLEANUP) seen[client].push_back(seq);
      ++handled;
      cv.notify_all();
    });
    size_t total = 0;
    {
      WorkerPool pool(c.workers);
      // Client 7 is ordered; clients 100.. are unordered requests and other
      // clients' ordered work interleaved with it.
      for (int i = 0; i < c.perClient; ++i) {
        const uint32_t seq = static_cast<uint32_t>(i);
        switch (i % 3) {
          case 0: QueueRelayAttachProcessing(7, seq); break;
          // Joins and multi-access-code requests alike.
          case 1: PostRelayMessageToWorkerThreads(RawMessage(i % 2 ? 8 : 227, 7), seq); break;
          case 2: QueueRelayDisconnectProcessing(7); break;
        }
        QueueRelayAttachProcessing(8, seq);
        PostRelayMessageToWorkerThreads(RawMessage(228, 100 + seq), seq);
        total += 3;
      }
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return handled == total; });
    }
    const std::vector<uint32_t>& ordered = seen[7];
    for (size_t i = 1; i < ordered.size(); ++i) EXPECT_LT(ordered[i - 1], ordered[i]) << "at " << i;
    EXPECT_EQ(ordered.size(), static_cast<size_t>((c.perClient * 2 + 2) / 3));
    for (size_t i = 1; i < seen[8].size(); ++i) EXPECT_LT(seen[8][i - 1], seen[8][i]);
    EXPECT_EQ(seen[8].size(), static_cast<size_t>(c.perClient));
  }
}

TEST_F(MessageWorkersTest, AWorkerWaitingMoreThanTwentySecondsIsForcedOn) {
  voro_test::LogCapture log;
  const uint32_t client = 4242;
  ASSERT_EQ(RegisterClientSequence(client, 0), 0);
  std::atomic<bool> done{false};
  // A worker registers and waits on its own thread: the registration holds
  // the worker's mutex until the wait.
  std::thread waiter([&] {
    EXPECT_EQ(RegisterClientSequence(client, 1), 1);
    WaitClientLock(client, 1);
    done = true;
  });
  time_t started = 0;
  while (started == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mw_deli[1].mw_mutex);
    started = mw_deli[1].mw_wait_start;
  }
  struct Case {
    time_t after;
    size_t released;
  };
  const Case cases[] = {{0, 0}, {20, 0}, {21, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    EXPECT_EQ(ForceProgressOfStuckWorkers(2, started + c.after), c.released);
  }
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(log.Contains("thread 1 timed out - waited too long for condvar. Forcing it to go on.\n"));
  PostClientLock(client, 0);
  PostClientLock(client, 1);
  // The client's queue is gone: a new registration is first again.
  EXPECT_EQ(RegisterClientSequence(client, 2), 0);
  PostClientLock(client, 2);
}

TEST_F(MessageWorkersTest, BacklogWarningGrowsAndShrinksWithinItsFloor) {
  struct Step {
    size_t waiting;
    BacklogNote note;
    size_t warnAfter;
  };
  const Step steps[] = {
      {999, BacklogNote::kNone, 1000},    {1000, BacklogNote::kGrown, 2000}, {1500, BacklogNote::kNone, 2000},
      {999, BacklogNote::kShrunk, 1333},  {700, BacklogNote::kNone, 1333},   {665, BacklogNote::kShrunk, 1000},
      {0, BacklogNote::kNone, 1000},      {1000, BacklogNote::kGrown, 2000}, {2000, BacklogNote::kGrown, 4000},
  };
  voro_test::LogCapture log;
  size_t warn = kMessageBacklogWarnFloor;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.waiting);
    EXPECT_EQ(UpdateBacklogWarnSize(s.waiting, warn), s.note);
    EXPECT_EQ(warn, s.warnAfter);
  }
  EXPECT_TRUE(log.Contains(
      "INFO: shared message answer thread queue has grown to 1000 items (current warn size is 1000). Non-critical "
      "messages may be ignored past backlogs of 2000\n"));
  EXPECT_TRUE(log.Contains("shared message answer thread queue down to 999 items, less than half current warn size\n"));
}

class AnswersTest : public MessageWorkersTest {
 protected:
  void SetUp() override {
    MessageWorkersTest::SetUp();
    voro_test::AdminConn admin(Db());
    ASSERT_TRUE(admin.Exec(
        "DELETE FROM connclients; DELETE FROM sessions; DELETE FROM sharedsessions;"
        "INSERT INTO connclients (cid, organization, username, accesscode, relayid) VALUES "
        "(501, 'Many', 'asker', 'none', 90), (502, 'Empty', 'asker', 'none', 90), (503, 'Other', 'x', 'none', 90);"
        "INSERT INTO sessions (agency, accesscode) SELECT 'Many', 'code' || g FROM generate_series(1, 50) g;"
        "INSERT INTO sessions (agency, accesscode) VALUES ('Many', 'crowd'), ('Many', 'quiet');"
        "INSERT INTO connclients (cid, organization, username, accesscode, relayid) "
        "SELECT 600 + g, 'Many', 'user' || g, 'crowd', 90 FROM generate_series(1, 17) g;"));
    _db = Db().Connect();
    ASSERT_TRUE(_db);
  }
  size_t Answer(const std::string& bytes, size_t backlog) {
    worker_thread_inbound_type e;
    e.op_type = MESSAGE_ANSWER;
    e.op_data.sMsgData = bytes;
    e.op_data.relay_from = 90;
    HandleInboxEntry(*_db, e, backlog);
    return nmQueue.getQueueSize(90);
  }
  std::unique_ptr<VoroDBConn> _db;
};

std::string ListRequest(uint32_t sender) {
  DavAde::ACListRequestNetMessage m;
  m.ChangeSenderID(sender);
  return Bytes(m);
}

std::string InfoRequest(uint32_t sender, const std::string& company, const std::string& code) {
  DavAde::ACInfoRequestNetMessage m(company, code);
  m.ChangeSenderID(sender);
  return Bytes(m);
}

TEST_F(AnswersTest, ListAndInformationAnswersComeInPagesToTheRequester) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<size_t> pageSizes;
  };
  const Case cases[] = {
      {"52 codes", ListRequest(501), {25, 25, 2}},
      {"no codes", ListRequest(502), {}},
      {"17 users", InfoRequest(501, "Many", "crowd"), {8, 8, 1}},
      {"no users", InfoRequest(501, "Many", "quiet"), {0}},
      {"another company's code", InfoRequest(503, "Many", "crowd"), {}},
      {"unknown requester", ListRequest(999), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nmQueue.clear();
    ASSERT_EQ(Answer(c.request, 0), c.pageSizes.size());
    const uint32_t requester = DavAde::GetNetMessageSenderID(c.request.data(), 9);
    for (size_t i = 0; i < c.pageSizes.size(); ++i) {
      auto msg = nmQueue.frontMsgQueue(90);
      uint32_t dest = 0;
      msg->GetDestID(dest);
      EXPECT_EQ(dest, requester);
      size_t entries = 0;
      unsigned page = 0, total = 0;
      if (c.request[0] == static_cast<char>(228)) {
        DavAde::ACListResponseNetMessage r(msg->Data(), msg->Length());
        entries = r.GetACList().size();
        page = r.GetPageNumber();
        total = r.GetTotalPages();
      } else {
        DavAde::ACInfoResponseNetMessage r(msg->Data(), msg->Length());
        entries = r.GetUserList().size();
        page = r.GetPageNumber();
        total = r.GetTotalPages();
      }
      EXPECT_EQ(entries, c.pageSizes[i]);
      EXPECT_EQ(page, i + 1);
      EXPECT_EQ(total, c.pageSizes.size());
      nmQueue.popMsgQueue(90);
    }
  }
}

TEST_F(AnswersTest, ListAndInformationRequestsAreShedAboveTheBacklog) {
  struct Case {
    const char* name;
    std::string request;
    size_t backlog;
    bool answered;
  };
  const Case cases[] = {
      {"list at 2000", ListRequest(501), 2000, true},
      {"list at 2001", ListRequest(501), 2001, false},
      {"info at 2000", InfoRequest(501, "Many", "quiet"), 2000, true},
      {"info at 5000", InfoRequest(501, "Many", "quiet"), 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nmQueue.clear();
    EXPECT_EQ(Answer(c.request, c.backlog) > 0, c.answered);
  }
  EXPECT_FALSE(bShedUnderBacklog(DavAde::NetMessageType::lVERSION_Q, 5000));
  EXPECT_FALSE(bShedUnderBacklog(DavAde::NetMessageType::lACC_CMD, 5000));
  EXPECT_FALSE(bShedUnderBacklog(DavAde::NetMessageType::lMULTI_AC_CTL, 5000));
}

TEST_F(AnswersTest, MultiAccessCodeRequestsAreAnsweredByTheWorkers) {
  // Another company's code: refused, and the refusal goes to the requester
  // through its relay.
  DavAde::MultiACControlNetMessage request("asker", "Other", "news", DavAde::RequestCode(DavAde::RequestCode::lCONNECT));
  request.ChangeSenderID(501);
  ASSERT_EQ(Answer(Bytes(request), 5000), 1u);
  auto msg = nmQueue.frontMsgQueue(90);
  ASSERT_EQ(msg->GetNetMsgType().lValue, DavAde::NetMessageType::lMULTI_AC_RESP);
  uint32_t dest = 0;
  msg->GetDestID(dest);
  EXPECT_EQ(dest, 501u);
  DavAde::MultiACResponseNetMessage answer(msg->Data(), msg->Length());
  EXPECT_EQ(answer.GetReturnCode().lValue, DavAde::ReturnCode::lUNAUTHORIZED);
  EXPECT_EQ(answer.GetAccessCode(), "news");
}

}  // namespace

#include "NetMsgQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "NetMessage.h"

using DavAde::NetMessage;

namespace {

// A chat-shaped message with one text field, packed lazily as the generated
// messages are: a setter marks it out of sync, sending repacks.
class OneFieldMessage : public NetMessage {
 public:
  explicit OneFieldMessage(const std::string& s) : NetMessage(DavAde::NetMessageType::lCHAT) {
    Set(s);
    Pack(nullptr);
  }
  void Set(const std::string& s) {
    _sText = s;
    MarkNotInSync();
  }

 protected:
  void doPack(int* npMsgHdrLen) override {
    int idx = 0;
    PutField(_sText, idx);
    UpdateLength(idx);
    if (npMsgHdrLen != nullptr) *npMsgHdrLen = idx;
  }

 private:
  std::string _sText;
};

std::string Frame(NetMessage& m) {
  std::string out;
  m.GetSendBuffer(true, out);
  return out;
}

struct ManualClock {
  time_t now = 1000000;
  NetMsgQueue::Clock fn() {
    return [this] { return now; };
  }
};

TEST(NetMsgQueueTest, RelaysKeepSeparateFifos) {
  NetMsgQueue q;
  OneFieldMessage a("a"), b("b"), c("c");
  q.copyToQueue(7, &a);
  q.copyToQueue(3, &b);
  q.copyToQueue(7, &c);
  EXPECT_EQ(q.getQueueSize(), 3u);
  EXPECT_EQ(q.getQueueSize(7), 2u);
  EXPECT_EQ(q.getQueueSize(3), 1u);
  EXPECT_EQ(q.getQueueSize(99), 0u);

  ASSERT_TRUE(q.frontMsgQueue(3));
  EXPECT_EQ(Frame(*q.frontMsgQueue(3)), Frame(b));
  q.popMsgQueue(3);
  EXPECT_EQ(q.getQueueSize(3), 0u);
  EXPECT_FALSE(q.frontMsgQueue(3));
  q.popMsgQueue(3);  // nothing left: no effect
  EXPECT_EQ(q.getQueueSize(7), 2u) << "relay 7 untouched";
  EXPECT_EQ(Frame(*q.frontMsgQueue(7)), Frame(a));
  q.popMsgQueue(7);
  EXPECT_EQ(Frame(*q.frontMsgQueue(7)), Frame(c));
  EXPECT_EQ(q.getQueueSize(), 1u);
  EXPECT_FALSE(q.frontMsgQueue(12345)) << "a relay that never had messages";
}

TEST(NetMsgQueueTest, QueuedCopyIsIndependentOfTheCallersMessage) {
  NetMsgQueue q;
  auto mine = std::make_unique<OneFieldMessage>("before");
  q.copyToQueue(5, mine.get());
  const std::string queuedFrame = Frame(*q.frontMsgQueue(5));
  mine->Set("after, and longer");
  (void)Frame(*mine);
  EXPECT_EQ(Frame(*q.frontMsgQueue(5)), queuedFrame);
  mine.reset();
  EXPECT_EQ(Frame(*q.frontMsgQueue(5)), queuedFrame);
}

TEST(NetMsgQueueTest, FieldsChangedSinceTheLastPackAreQueued) {
  NetMsgQueue q;
  OneFieldMessage m("old");
  m.Set("new");  // not packed yet, as a sender that sets fields and queues
  q.copyToQueue(5, &m);
  OneFieldMessage expected("new");
  EXPECT_EQ(Frame(*q.frontMsgQueue(5)), Frame(expected));
}

TEST(NetMsgQueueTest, StaleEntriesArePurgedAtMostEveryInterval) {
  // Times are seconds after the clock's start; each step queues one message
  // for relay 1 (which triggers the purge check) and then looks at relay 2.
  struct Case {
    const char* name;
    std::vector<time_t> relay2Stamps;  // entries queued for relay 2 at these times
    time_t lastPurge;                  // a message queued at this time (purges when 1020 s have passed)
    time_t at;                         // the message that may purge again
    size_t relay2Left;
  };
  const Case kCases[] = {
      {"3601 s old is purged", {0}, 0, 3601, 0},
      {"3600 s old stays", {1}, 0, 3601, 1},
      {"3599 s old stays", {2}, 0, 3601, 1},
      {"purge only after more than 1020 s since the last", {0}, 2600, 3620, 1},
      {"purge at 1021 s since the last", {0}, 2600, 3621, 0},
      {"only the stale head goes", {0, 1, 100, 1000}, 1000, 3601, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const time_t t0 = clock.now;
    NetMsgQueue q(clock.fn());
    OneFieldMessage m("x");
    for (time_t s : c.relay2Stamps) {
      clock.now = t0 + s;
      q.copyToQueue(2, &m);
    }
    clock.now = t0 + c.lastPurge;
    q.copyToQueue(1, &m);
    clock.now = t0 + c.at;
    q.copyToQueue(1, &m);
    EXPECT_EQ(q.getQueueSize(2), c.relay2Left);
  }
}

TEST(NetMsgQueueTest, PurgeBetweenFrontAndPopSparesTheMessageBeingSent) {
  ManualClock clock;
  NetMsgQueue q(clock.fn());
  OneFieldMessage first("first"), second("second"), fresh("fresh");
  q.copyToQueue(4, &first);
  q.copyToQueue(4, &second);
  // The event loop takes the head and sends it without the lock...
  std::shared_ptr<NetMessage> sending = q.frontMsgQueue(4);
  const std::string sendingFrame = Frame(*sending);
  // ...while a worker queues an hour later and the purge runs.
  clock.now += 3700;
  q.copyToQueue(4, &fresh);
  EXPECT_EQ(Frame(*sending), sendingFrame);
  q.popMsgQueue(4);
  ASSERT_EQ(q.getQueueSize(4), 1u) << "the stale second entry went, the fresh one stays";
  EXPECT_EQ(Frame(*q.frontMsgQueue(4)), Frame(fresh));
}

// The event loop writes a batch with one call and pops what went out whole;
// the rest of the batch is still the queue's head and is never purged.
TEST(NetMsgQueueTest, ABatchComesOutInOrderAndItsUnsentRestIsKept) {
  ManualClock clock;
  NetMsgQueue q(clock.fn());
  for (int i = 0; i < 5; ++i) {
    OneFieldMessage m("m" + std::to_string(i));
    q.copyToQueue(6, &m);
  }
  EXPECT_TRUE(q.frontMsgBatch(6, 0).empty());
  EXPECT_TRUE(q.frontMsgBatch(99, 10).empty()) << "a relay that never had messages";
  auto batch = q.frontMsgBatch(6, 4);
  ASSERT_EQ(batch.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    OneFieldMessage expected("m" + std::to_string(i));
    EXPECT_EQ(Frame(*batch[static_cast<size_t>(i)]), Frame(expected)) << i;
  }
  q.popMsgQueue(6, 2);  // only two went out whole
  // An hour later a purge runs: the two handed out and unsent stay, m4 goes.
  clock.now += 3700;
  OneFieldMessage fresh("fresh");
  q.copyToQueue(6, &fresh);
  batch = q.frontMsgBatch(6, 10);
  ASSERT_EQ(batch.size(), 3u);
  OneFieldMessage m2("m2"), m3("m3");
  EXPECT_EQ(Frame(*batch[0]), Frame(m2));
  EXPECT_EQ(Frame(*batch[1]), Frame(m3));
  EXPECT_EQ(Frame(*batch[2]), Frame(fresh));
  q.popMsgQueue(6, 10);  // more than are queued: empties it
  EXPECT_EQ(q.getQueueSize(6), 0u);
  q.popMsgQueue(6, 1);  // nothing left: no effect
}

TEST(NetMsgQueueTest, ClearingARelayDropsOnlyItsEntries) {
  NetMsgQueue q;
  OneFieldMessage m("routing order");
  q.copyToQueue(8, &m);
  q.copyToQueue(8, &m);
  q.copyToQueue(9, &m);
  q.clearMsgQueue(8);
  EXPECT_EQ(q.getQueueSize(8), 0u);
  EXPECT_FALSE(q.frontMsgQueue(8));
  EXPECT_EQ(q.getQueueSize(9), 1u);
  q.clear();
  EXPECT_EQ(q.getQueueSize(), 0u);
}

// Workers queue while the event loop drains; under ThreadSanitizer this
// shows the queue's locking. Every message arrives once, in each producer's
// order.
TEST(NetMsgQueueTest, ProducersAndTheDrainingLoopMeetSafely) {
  NetMsgQueue q;
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        OneFieldMessage m(std::to_string(p) + ":" + std::to_string(i));
        q.copyToQueue(10 + p, &m);
      }
    });
  }
  int received[2] = {0, 0};
  bool bInOrder = true;
  while (received[0] + received[1] < 2 * kPerProducer) {
    for (int p = 0; p < 2; ++p) {
      while (q.getQueueSize(10 + p) > 0) {
        auto msg = q.frontMsgQueue(10 + p);
        OneFieldMessage expected(std::to_string(p) + ":" + std::to_string(received[p]));
        bInOrder &= Frame(*msg) == Frame(expected);
        q.popMsgQueue(10 + p);
        ++received[p];
      }
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(bInOrder);
  EXPECT_EQ(q.getQueueSize(), 0u);
}

}  // namespace

// Messages waiting for a relay. Any thread queues a copy for a relay id; only
// the event loop drains a relay's queue onto that relay's socket, in order,
// many messages to one write:
//
//   for (auto batch = nmQueue.frontMsgBatch(id, n); !batch.empty(); ...) {
//     write the frames of batch; nmQueue.popMsgQueue(id, frames written);
//   }
//
// Entries older than an hour are purged (looked for at most every 17 minutes,
// when something is queued). Entries handed out by frontMsgQueue() or
// frontMsgBatch() are never purged before their pop, so a purge between front
// and pop can neither free a message being sent nor make the pop drop an
// unsent one. A dropped relay's
// queue stays until the age limit; clearMsgQueue empties one at once.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "NetMessage.h"

class NetMsgQueueItem {
 public:
  NetMsgQueueItem() = default;
  NetMsgQueueItem(std::shared_ptr<DavAde::NetMessage> pMsg, time_t ttCreated)
      : _pMsg(std::move(pMsg)), _ttCreated(ttCreated) {}
  // Stamped with the current time.
  explicit NetMsgQueueItem(std::shared_ptr<DavAde::NetMessage> pMsg)
      : NetMsgQueueItem(std::move(pMsg), std::time(nullptr)) {}

  const std::shared_ptr<DavAde::NetMessage>& getNetMsgPtr() const { return _pMsg; }
  time_t getCreateTime() const { return _ttCreated; }

 private:
  std::shared_ptr<DavAde::NetMessage> _pMsg;
  time_t _ttCreated = 0;
};

class NetMsgQueue {
 public:
  using Clock = std::function<time_t()>;

  static constexpr time_t _nMaxLifetime = 3600;
  static constexpr time_t _nTimeSearchInterval = 1020;

  // The clock is the system's unless a test gives one.
  explicit NetMsgQueue(Clock clock = nullptr);
  NetMsgQueue(const NetMsgQueue&) = delete;
  NetMsgQueue& operator=(const NetMsgQueue&) = delete;
  ~NetMsgQueue();

  // Queues a copy; the caller keeps its own message. A message whose fields
  // changed since its last pack is packed first, so the copy carries them.
  void copyToQueue(int relayId, DavAde::NetMessage* msg);
  std::size_t getQueueSize();
  std::size_t getQueueSize(int relayId);
  // The oldest message for the relay, still queued; null when there is none.
  std::shared_ptr<DavAde::NetMessage> frontMsgQueue(int relayId);
  // Up to maxCount of the oldest messages for the relay, oldest first, still
  // queued.
  std::vector<std::shared_ptr<DavAde::NetMessage>> frontMsgBatch(int relayId, std::size_t maxCount);
  // Removes the oldest entry; nothing when the relay has none.
  void popMsgQueue(int relayId);
  // Removes the oldest count entries (fewer when fewer are queued).
  void popMsgQueue(int relayId, std::size_t count);
  // Drops every entry of the relay, and its queue.
  void clearMsgQueue(int relayId);
  void clear();

 private:

  void _copyToQueueLocked(int relayId, DavAde::NetMessage* msg);
  void _purgeStaleLocked(time_t now);
  void _clearMsgQueueLocked(int relayId);

  time_t _ttLastTimeoutSearch = 0;
  std::map<int, std::deque<NetMsgQueueItem>> _msgMap;
  // Per relay, how many of the oldest entries were handed out and not yet
  // popped.
  std::map<int, std::size_t> _inFlight;
  sem_t queueLock;
  Clock _clock;
};

// The connection server's one relay out-queue.
extern NetMsgQueue nmQueue;

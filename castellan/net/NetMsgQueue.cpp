#include "NetMsgQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "SemaphoreLock.h"
#include "ServerLog.h"

NetMsgQueue nmQueue;

NetMsgQueue::NetMsgQueue(Clock clock) : _clock(std::move(clock)) {
  if (!_clock) _clock = [] { return std::time(nullptr); };
  sem_init(&queueLock, 0, 1);
}

NetMsgQueue::~NetMsgQueue() {
  clear();
  sem_destroy(&queueLock);
}

void NetMsgQueue::copyToQueue(int relayId, DavAde::NetMessage* msg) {
  SemaphoreLock g(queueLock);
  _copyToQueueLocked(relayId, msg);
}

void NetMsgQueue::_copyToQueueLocked(int relayId, DavAde::NetMessage* msg) {
  if (msg == nullptr) return;
  if (!msg->isInSync()) msg->Pack(nullptr);
  auto copy = std::make_shared<DavAde::NetMessage>();
  if (!copy->bCreateFromNetMsg(*msg)) {
    writeToLog(true, "WARNING: could not create queue copy of net message!\n");
    return;
  }
  const time_t now = _clock();
  _msgMap[relayId].emplace_back(std::move(copy), now);
  if (now - _ttLastTimeoutSearch > _nTimeSearchInterval) {
    _purgeStaleLocked(now);
    _ttLastTimeoutSearch = now;
  }
}

void NetMsgQueue::_purgeStaleLocked(time_t now) {
  for (auto& [relayId, fifo] : _msgMap) {
    auto it = fifo.begin();
    const auto inFlight = _inFlight.find(relayId);
    const std::size_t handedOut = inFlight == _inFlight.end() ? 0 : inFlight->second;
    it += static_cast<std::ptrdiff_t>(std::min(handedOut, fifo.size()));
    // Entries are in stamp order: stop at the first young one.
    while (it != fifo.end() && now - it->getCreateTime() > _nMaxLifetime) it = fifo.erase(it);
  }
}

std::size_t NetMsgQueue::getQueueSize() {
  SemaphoreLock g(queueLock);
  std::size_t n = 0;
  for (const auto& entry : _msgMap) n += entry.second.size();
  return n;
}

std::size_t NetMsgQueue::getQueueSize(int relayId) {
  SemaphoreLock g(queueLock);
  const auto it = _msgMap.find(relayId);
  return it == _msgMap.end() ? 0 : it->second.size();
}

std::shared_ptr<DavAde::NetMessage> NetMsgQueue::frontMsgQueue(int relayId) {
  SemaphoreLock g(queueLock);
  const auto it = _msgMap.find(relayId);
  if (it == _msgMap.end() || it->second.empty()) return nullptr;
  const auto& msg = it->second.front().getNetMsgPtr();
  // One consumer: what it was last handed is what it is sending.
  _inFlight[relayId] = 1;
  return msg;
}

std::vector<std::shared_ptr<DavAde::NetMessage>> NetMsgQueue::frontMsgBatch(int relayId, std::size_t maxCount) {
  std::vector<std::shared_ptr<DavAde::NetMessage>> batch;
  SemaphoreLock g(queueLock);
  const auto it = _msgMap.find(relayId);
  if (it == _msgMap.end() || it->second.empty() || maxCount == 0) return batch;
  const std::size_t n = std::min(maxCount, it->second.size());
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) batch.push_back(it->second[i].getNetMsgPtr());
  _inFlight[relayId] = n;
  return batch;
}

void NetMsgQueue::popMsgQueue(int relayId) { popMsgQueue(relayId, 1); }

void NetMsgQueue::popMsgQueue(int relayId, std::size_t count) {
  SemaphoreLock g(queueLock);
  const auto it = _msgMap.find(relayId);
  const std::size_t n = it == _msgMap.end() ? 0 : std::min(count, it->second.size());
  const auto inFlight = _inFlight.find(relayId);
  if (inFlight != _inFlight.end()) {
    // The rest of a batch stays protected until it is popped too.
    inFlight->second = inFlight->second > count ? inFlight->second - count : 0;
    if (inFlight->second == 0) _inFlight.erase(inFlight);
  }
  if (n == 0) return;
  it->second.erase(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n));
}

void NetMsgQueue::clearMsgQueue(int relayId) {
  SemaphoreLock g(queueLock);
  _clearMsgQueueLocked(relayId);
}

void NetMsgQueue::_clearMsgQueueLocked(int relayId) {
  _inFlight.erase(relayId);
  _msgMap.erase(relayId);
}

void NetMsgQueue::clear() {
  SemaphoreLock g(queueLock);
  _inFlight.clear();
  _msgMap.clear();
}

#include "NetMsgQueue.h"

#include <cerrno>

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
    if (it != fifo.end() && inFlight != _inFlight.end() && it->getNetMsgPtr().get() == inFlight->second) ++it;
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
  _inFlight[relayId] = msg.get();
  return msg;
}

void NetMsgQueue::popMsgQueue(int relayId) {
  SemaphoreLock g(queueLock);
  _inFlight.erase(relayId);
  const auto it = _msgMap.find(relayId);
  if (it != _msgMap.end() && !it->second.empty()) it->second.pop_front();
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

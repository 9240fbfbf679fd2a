#include "RelayOutbox.h"

#include <atomic>
#include <thread>

#include "CastellanGlobals.h"
#include "ChatNetMessage.h"
#include "EpollSet.h"
#include "ServerLog.h"

namespace {
std::atomic<std::thread::id> gMainThread{std::thread::id()};
}

void MarkMainThread() { gMainThread.store(std::this_thread::get_id()); }

bool OnMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

void QueueRelayMessage(int relayId, DavAde::NetMessage* msg) {
  if (relayId == 0) {
    writeToLog(true, "DEBUG: asked to forward message to ID-less relay\n");
    return;
  }
  nmQueue.copyToQueue(relayId, msg);
  if (!OnMainThread()) WakeMainLoop();
}

void QueueToClient(int relayId, uint32_t destId, DavAde::NetMessage& msg) {
  msg.SetDestID(destId);
  QueueRelayMessage(relayId, &msg);
}

void QueueServerChat(int relayId, const std::string& text, uint32_t destId, uint32_t asSender) {
  DavAde::ChatNetMessage chat("SERVER", text.data(), static_cast<int>(text.size()));
  if (asSender != 0) chat.ChangeSenderID(asSender);
  chat.SetDestID(destId);
  QueueRelayMessage(relayId, &chat);
}

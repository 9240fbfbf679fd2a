#include "ServerNotices.h"

#include "ChatNetMessage.h"
#include "Disconnect.h"

void QueueServerChat(int relayId, const std::string& text, uint32_t destId, uint32_t asSender) {
  DavAde::ChatNetMessage chat("SERVER", text.data(), static_cast<int>(text.size()));
  if (asSender != 0) chat.ChangeSenderID(asSender);
  chat.SetDestID(destId);
  QueueRelayMessage(relayId, &chat);
}

void QueueToClient(int relayId, uint32_t destId, DavAde::NetMessage& msg) {
  msg.SetDestID(destId);
  QueueRelayMessage(relayId, &msg);
}

// Chat lines from the name "SERVER" through a relay's out-queue, and the
// small wrappers the session logic shares for sending answers to members.
#pragma once

#include <cstdint>
#include <string>

namespace DavAde {
class NetMessage;
}

// A notice for one member: destination that member. A notice for an access
// code: no destination, sent as `asSender` so that the relay carries it
// along that member's chat links. asSender 0 keeps this server's own id.
void QueueServerChat(int relayId, const std::string& text, uint32_t destId, uint32_t asSender = 0);

// Addresses msg to destId and queues it to the relay.
void QueueToClient(int relayId, uint32_t destId, DavAde::NetMessage& msg);

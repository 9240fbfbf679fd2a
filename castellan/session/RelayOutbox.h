// The relay outbox at the bottom of the session logic: every message the
// session logic sends to a client on a relay is copied into that relay's
// out-queue, which only the main thread writes to the relay's socket.
#pragma once

#include <cstdint>
#include <string>

namespace DavAde {
class NetMessage;
}

// Called once by the thread that runs the main loop: only that thread writes
// sockets; others wake it after queueing.
void MarkMainThread();
[[nodiscard]] bool OnMainThread();

// Queues a copy of msg for the relay; the caller keeps its own. Any thread.
// A relay id of 0 queues nothing.
void QueueRelayMessage(int relayId, DavAde::NetMessage* msg);

// msg addressed to destId and queued for the relay.
void QueueToClient(int relayId, uint32_t destId, DavAde::NetMessage& msg);

// A chat line from "SERVER" with the text: for one client (destId), or, with
// asSender set and destId 0, along that member's chat links.
void QueueServerChat(int relayId, const std::string& text, uint32_t destId, uint32_t asSender = 0);

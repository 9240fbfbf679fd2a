// The messages of admitted clients and relay peers, one at a time in arrival
// order: the sender check, then by type (peer answers, log-out, heartbeat,
// captions for the archive, and everything else to the switch).
// Event-loop thread only.
#pragma once

namespace DavAde {
class RelayClient;
}

namespace ferryman {

enum class ClientMessageOutcome {
  kNext,     // go on with the client's next message
  kLater,    // a delivery failed: the rest waits for the client's next turn
  kRemoved,  // the client is gone
};

ClientMessageOutcome HandleClientMessage(DavAde::RelayClient& client, const char* data, int len);

// Hands every complete message buffered in the client's socket to
// HandleClientMessage; true while the client is still there. Messages left
// after kLater keep the client on the list of ServeLeftoverMessages.
[[nodiscard]] bool ServeBufferedMessages(int fd);
// The same for a record the caller has just looked up (null: not there).
[[nodiscard]] bool ServeBufferedMessages(int fd, DavAde::RelayClient* client);
// Serves the clients whose buffers still hold messages from an earlier turn.
void ServeLeftoverMessages();

}  // namespace ferryman

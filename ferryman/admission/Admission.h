// Everything between a new TCP or TLS connection and an admitted client:
// accepting under the per-address limit, the TLS handshake, the messages of
// connections that have not yet presented a ticket, the ticket check and the
// admission replies. Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "LogLimit.h"

namespace DavAde {
class RelayClient;
}

namespace ferryman {

constexpr uint32_t kPreloginMaxAllowedTcpBytes = 20000;
// Connections in their handshake or before their ticket, all addresses
// together; a new one beyond closes the oldest.
constexpr size_t kMaxPreLoginConnections = 10000;
// Descriptors kept free once the limit was met: the relay's own needs (the
// link, the database, a TLS file) must not find none left.
constexpr size_t kDescriptorHeadroom = 16;
// Connections that never show a ticket can come by the thousand, at any
// rate: the first few of each window are logged in full, the others only
// counted until they show one, and the window stretches while they come.
constexpr unsigned kTicketlessLogWindowSecs = LogLimit::kPeerWindowSecs;
constexpr unsigned kTicketlessLoggedPerWindow = LogLimit::kPeerLinesPerWindow;
constexpr unsigned kTicketlessLogMaxWindowSecs = LogLimit::kPeerMaxWindowSecs;
// Listeners left unwatched for lack of descriptors come back after this
// long, or as soon as a connection goes.
constexpr time_t kListenerPauseSecs = 1;

// The plain or TLS listener is readable.
void AcceptPlain();
void AcceptTls();
// Watches the listeners again after a pause for lack of descriptors: at
// once when force is set (a descriptor was freed), else once the pause is
// over. Nothing when they are watched.
void ResumeListeners(bool bForce);
// An event on a connection in ctSslHandshakingTable.
void StepTlsHandshake(int fd);
// An event on a connection in ctLooseClientTable.
void ReadPreLogin(int fd, uint32_t events);

// True when a line about this connection is to be held back (and counts
// it): the connection's lines are held back until it shows a ticket. By
// descriptor: a connection in its handshake or before its ticket.
bool bHoldBackLine(DavAde::RelayClient& client);
bool bHoldBackLine(int fd);

}  // namespace ferryman

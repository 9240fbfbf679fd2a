// The lines of TLS connections that have not finished their handshake. A
// flood of them (idle, or failing) would write a few lines each, at any
// rate: the first few of each window are logged in full and the others only
// counted, the window stretching while they come; one of those that
// finishes its handshake has its accept told then. Main thread only.
#pragma once

#include <netinet/in.h>

namespace DavAde {
class Client;
}

// For a new TLS connection: whether its lines are to be held back; when
// not, its accept is logged.
[[nodiscard]] bool bHoldBackNewTlsConnection(int fd, const sockaddr_in& si);

// True when the client's lines are held back (the line is then counted, not
// written).
[[nodiscard]] bool bHoldBackLine(const DavAde::Client& client);

// Its handshake finished: a held-back connection's accept is told now and
// its lines are written from here on.
void ReleaseHeldBackLines(DavAde::Client& client);

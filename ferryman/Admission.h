// Everything between a new TCP or TLS connection and an admitted client:
// accepting under the per-address limit, the TLS handshake, the messages of
// connections that have not yet presented a ticket, the ticket check and the
// admission replies. Event-loop thread only.
#pragma once

#include <cstdint>

namespace ferryman {

constexpr uint32_t kPreloginMaxAllowedTcpBytes = 20000;

// The plain or TLS listener is readable.
void AcceptPlain();
void AcceptTls();
// An event on a connection in ctSslHandshakingTable.
void StepTlsHandshake(int fd);
// An event on a connection in ctLooseClientTable.
void ReadPreLogin(int fd, uint32_t events);

}  // namespace ferryman
